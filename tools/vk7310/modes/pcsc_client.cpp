// `vk7310 pcsc ...`: one request to the PC/SC handler's control socket, its answer printed.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "cards/profile.h"
#include "modes/modes.h"
#include "output/printer.h"

namespace vk7310 {
namespace {

// The handler answers between two of the daemon's calls; one slowed by a latency fault may
// hold it up for a while, but not for this long.
constexpr int kAnswerPatienceMs = 30000;
// Checked before each read, so the buffer can pass this limit by at most one chunk of 512 bytes
// before reading stops.
constexpr std::size_t kMostAnswerBytes = 8192;

// Where the handler puts its socket when its device name does not say.
std::string defaultSocket(unsigned unit) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string base;
    // Only an absolute XDG_RUNTIME_DIR counts; an empty or relative one is treated as unset. With
    // /run/user/1000 and unit 0 the path becomes /run/user/1000/vk7310/0.sock.
    if (runtime && runtime[0] == '/') {
        base = runtime;
    } else if (::geteuid() == 0) {
        base = "/run";
    } else {
        // Without a usable directory the path stays empty, which runPcscClient reports instead of
        // trying to connect.
        return {};
    }
    return base + "/vk7310/" + std::to_string(unit) + ".sock";
}

bool isBuiltin(const std::string& name) {
    const auto builtins = builtinProfiles();
    return std::any_of(builtins.begin(), builtins.end(), [&](const BuiltinProfile& p) { return p.name == name; });
}

// The daemon's working directory is not ours: a profile file goes by its absolute path.
std::string requestLine(std::vector<std::string> words) {
    // Only a two-word insert is rewritten, and a built-in profile's name wins over a file of the
    // same name in the working directory. If no absolute path can be formed, the word goes out as
    // typed.
    if (words.size() == 2 && words[0] == "insert" && !isBuiltin(words[1])) {
        std::error_code error;
        const auto absolute = std::filesystem::absolute(words[1], error);
        if (!error) words[1] = absolute.string();
    }
    std::string line;
    for (const auto& w : words) line += (line.empty() ? "" : " ") + w;
    return line;
}

// Shared ending for failures to get an answer: it returns 2, where 1 is kept for a handler that
// did answer, but with an error.
int unreachable(const std::string& path, const std::string& why) {
    std::fprintf(stderr, "vk7310: cannot reach the handler's control socket %s: %s\n", terminalText(path).c_str(),
                 terminalText(why).c_str());
    return 2;
}

bool sendAll(int fd, const std::string& text) {
    std::size_t sent = 0;
    while (sent < text.size()) {
        // send may take only part of the text, so the loop goes on from what was accepted.
        // MSG_NOSIGNAL turns a closed peer into an error return; without it SIGPIPE would end the
        // process before a message could be printed.
        const ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// The answer's first line; false when none came whole within the patience.
bool receiveLine(int fd, std::string* line, std::string* why) {
    using Clock = std::chrono::steady_clock;
    // One deadline covers the whole answer. The time left is worked out anew on each pass, so
    // neither interrupted calls nor an answer arriving in small pieces can stretch the 30 seconds.
    const auto deadline = Clock::now() + std::chrono::milliseconds(kAnswerPatienceMs);
    std::string text;
    char chunk[512];
    while (text.find('\n') == std::string::npos) {
        if (text.size() > kMostAnswerBytes) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            *why = "no answer within " + std::to_string(kAnswerPatienceMs / 1000) + " s";
            return false;
        }
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left));
        if (ready < 0 && errno != EINTR) break;
        // Covers a poll that ran out and one interrupted by a signal; both go back to the deadline
        // check, which decides whether to wait again.
        if (ready <= 0) continue;
        const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    const auto newline = text.find('\n');
    if (newline == std::string::npos) {
        *why = "the handler hung up without an answer";
        return false;
    }
    *line = text.substr(0, newline);
    return true;
}

}  // namespace

int runPcscClient(const std::vector<std::string>& request, const std::string& socketPath, unsigned unit) {
    const std::string path = socketPath.empty() ? defaultSocket(unit) : socketPath;
    if (path.empty()) return unreachable("(none)", "no --socket, and neither XDG_RUNTIME_DIR nor root gives a default");
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The path must leave room for a terminating zero, which the zeroed address supplies after the
    // copy. On Linux sun_path has 108 bytes, so 107 characters is the longest path accepted.
    if (path.size() >= sizeof(address.sun_path)) return unreachable(path, "the path is too long for a socket");
    std::memcpy(address.sun_path, path.data(), path.size());
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return unreachable(path, std::strerror(errno));
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        // The reason is taken before close, which may overwrite errno.
        const std::string why = std::strerror(errno);
        ::close(fd);
        return unreachable(path, why);
    }
    std::string answer;
    std::string why;
    // The newline ends the request for the handler. If sending fails, receiveLine is not called
    // and why stays empty, so the line after the close supplies a reason of its own.
    const bool answered = sendAll(fd, requestLine(request) + "\n") && receiveLine(fd, &answer, &why);
    ::close(fd);
    if (!answered) return unreachable(path, why.empty() ? "the handler hung up" : why);
    // Success is the bare word "ok" or "ok" followed by a blank and details; an answer such as
    // "okay" counts as an error. Good answers go to stdout and errors to stderr, so a caller can
    // separate them.
    const bool ok = answer == "ok" || answer.rfind("ok ", 0) == 0;
    std::FILE* out = ok ? stdout : stderr;
    std::fprintf(out, "%s\n", terminalText(answer).c_str());
    return ok ? 0 : 1;
}

}  // namespace vk7310
