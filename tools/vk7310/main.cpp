// vk7310: the command people run to put an emulated reader, its card and the driver together.
#include <cstdio>
#include <cstring>

#include "demo.h"

namespace {

void usage(std::FILE* out) {
    std::fputs(
        "usage: vk7310 demo [--trace]   run the built-in demonstration on the embedded default set-up;\n"
        "                               --trace prints every CCID message that crossed the wire\n"
        "       vk7310 --help           this text\n",
        out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        usage(stderr);
        return 2;
    }
    if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        usage(stdout);
        return 0;
    }
    if (std::strcmp(argv[1], "demo") == 0) {
        vk7310::DemoOptions options;
        for (int i = 2; i < argc; ++i) {
            if (std::strcmp(argv[i], "--trace") == 0) {
                options.trace = true;
                continue;
            }
            std::fprintf(stderr, "vk7310 demo: unknown option '%s'\n", argv[i]);
            usage(stderr);
            return 2;
        }
        return vk7310::runDemo(options);
    }
    std::fprintf(stderr, "vk7310: unknown command '%s'\n", argv[1]);
    usage(stderr);
    return 2;
}
