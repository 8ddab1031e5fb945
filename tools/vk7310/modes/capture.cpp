/*
 * Opens the capture file a run may ask for and, once the run is over, lets a failed write to it
 * change the exit code.
 */
#include <cstdio>

#include "modes/modes.h"
#include "output/printer.h"

namespace vk7310 {

std::shared_ptr<capture::CcidCapture> openCapture(const ModeOptions& options, bool* failed) {
    *failed = false;
    if (options.pcap.empty()) return nullptr;
    std::string error;
    std::shared_ptr<capture::CcidCapture> capture = capture::CcidCapture::open(options.pcap, &error);
    if (!capture) {
        *failed = true;
        std::fprintf(stderr, "vk7310: --pcap: %s\n", terminalText(error).c_str());
    }
    return capture;
}

int captureVerdict(const std::shared_ptr<capture::CcidCapture>& capture, int code) {
    if (!capture || !capture->failed()) return code;
    std::fprintf(stderr, "vk7310: --pcap: %s; the capture stops there\n", terminalText(capture->error()).c_str());
    // Only a success is turned into 1; a code that already reports a failure is passed on
    // unchanged.
    return code == 0 ? 1 : code;
}

}  // namespace vk7310
