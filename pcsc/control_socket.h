// The handler's control socket: a Unix stream socket on which the owner of the daemon (or
// root) inserts and removes cards and arms faults while clients are connected. One server
// thread takes one connection at a time and one request line from each; what the line means
// is the caller's (control_requests.h), the socket knows only lines.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace vk7310::pcsc {

// The longest request line taken, its newline not counted.
inline constexpr std::size_t kMostRequestBytes = 4096;

// Where the socket of `unit` goes when the device name does not say: under $XDG_RUNTIME_DIR
// when it is set, else under /run for root; none for anyone else.
struct DefaultControlPath {
    std::string directory;  // created 0700 when missing
    std::string path;
};
std::optional<DefaultControlPath> defaultControlPath(unsigned unit);

class ControlServer {
public:
    // Answers one request line with one answer line (without its newline).
    using Handler = std::function<std::string(std::string_view line)>;

    // Listening at `path`, or null with `error` saying why: a path too long for a socket, a
    // file there that is not a socket, a socket there that another server answers on.
    // `directory`, when not empty, is created 0700 first and must be a directory of ours,
    // not a symbolic link.
    static std::unique_ptr<ControlServer> start(const std::string& path, const std::string& directory,
                                                Handler handler, std::string* error);
    // Stops the thread (a request being answered is finished first) and removes the socket.
    ~ControlServer();
    ControlServer(const ControlServer&) = delete;
    ControlServer& operator=(const ControlServer&) = delete;

    const std::string& path() const { return path_; }

private:
    ControlServer(std::string path, int listener, int wakeRead, int wakeWrite, Handler handler);
    bool stillOurs() const;
    void serve();
    void answer(int connection);
    // The request line, or an error answer for what came instead.
    bool readLine(int connection, std::string* line, std::string* refusal);

    std::string path_;
    int listener_;
    int wakeRead_;
    int wakeWrite_;
    Handler handler_;
    std::thread thread_;
    // The socket file as bound, so that close removes it only if no one has put another there.
    unsigned long long device_ = 0;
    unsigned long long inode_ = 0;
};

}  // namespace vk7310::pcsc
