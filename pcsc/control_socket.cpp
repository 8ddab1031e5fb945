/*
 * Serves a Unix stream socket on a thread of its own, one client at a time: accept, check who is
 * connecting, read one line, pass it to the handler, send the answer and hang up. start() prepares
 * the path and the descriptors before the thread exists. The destructor stops the thread through a
 * pipe that both the accept loop and the line reader poll, then closes the descriptors and removes
 * the socket file if it is still the one this server made.
 */
#include "control_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vk7310::pcsc {
namespace {

// A client that connects and says nothing must not keep the others out for long, nor hold up
// the channel's close.
constexpr int kRequestPatienceMs = 5000;
// Clients are served in turn, so others wait in the kernel's queue meanwhile.
constexpr int kListenBacklog = 4;

// Reads errno, so it must come before any cleanup call that could change it, such as the close()
// calls in start().
std::string errnoText(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

bool fillAddress(const std::string& path, sockaddr_un* address, std::string* error) {
    std::memset(address, 0, sizeof(*address));
    address->sun_family = AF_UNIX;
    // The limit is strict to keep room for the terminating zero, which the memset has already put
    // there: with a 108-byte sun_path the longest path is 107 bytes.
    if (path.empty() || path.size() >= sizeof(address->sun_path)) {
        *error = "control socket path '" + path + "' is empty or longer than " +
                 std::to_string(sizeof(address->sun_path) - 1) + " bytes";
        return false;
    }
    std::memcpy(address->sun_path, path.data(), path.size());
    return true;
}

// Ours, a directory and not a link to one, and no one else may put a file in it.
bool prepareDirectory(const std::string& directory, std::string* error) {
    // Only the last component is created, so its parent must exist. An entry already there is no
    // error yet; the checks below decide whether it will do.
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = errnoText(("cannot create " + directory).c_str());
        return false;
    }
    struct stat st {};
    // lstat looks at a link itself, where stat would report the directory behind it.
    if (::lstat(directory.c_str(), &st) != 0) {
        *error = errnoText(directory.c_str());
        return false;
    }
    if (S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) {
        *error = directory + " is not a directory (a symbolic link is not followed)";
        return false;
    }
    // 022 is the write bit of group and others: mode 0755 passes, 0775 is refused.
    if (st.st_uid != ::geteuid() || (st.st_mode & 022) != 0) {
        *error = directory + " is not a private directory of this user";
        return false;
    }
    return true;
}

// A connection succeeds only while some process listens. The probe hangs up without sending, which
// a server like this one takes as no request.
bool someoneAnswers(const sockaddr_un& address) {
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return false;
    const bool answered = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
    ::close(probe);
    return answered;
}

// Nothing at `path`, or a socket no one serves (left by a daemon that died), removed.
bool clearPath(const std::string& path, const sockaddr_un& address, std::string* error) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return true;
        *error = errnoText(path.c_str());
        return false;
    }
    if (!S_ISSOCK(st.st_mode)) {
        *error = path + " exists and is not a socket: left alone";
        return false;
    }
    // Must come before the unlink: removing a live server's socket file would leave it running
    // where no new client could reach it.
    if (someoneAnswers(address)) {
        *error = "another server answers on " + path;
        return false;
    }
    if (::unlink(path.c_str()) != 0) {
        *error = errnoText(("cannot remove the stale socket " + path).c_str());
        return false;
    }
    return true;
}

bool peerAllowed(int connection) {
    ucred peer{};
    socklen_t length = sizeof(peer);
    // The kernel recorded these credentials when the client connected; nothing the client sends
    // can alter them.
    if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || length != sizeof(peer)) return false;
    return peer.uid == ::geteuid() || peer.uid == 0;
}

void sendLine(int connection, std::string text) {
    text += '\n';
    std::size_t sent = 0;
    // The answer is short and the socket's buffer takes it; a client that does not read loses
    // what does not fit rather than stalling the server.
    while (sent < text.size()) {
        // MSG_NOSIGNAL turns a client that has hung up into an error return; otherwise SIGPIPE
        // could end the whole process.
        const ssize_t n = ::send(connection, text.data() + sent, text.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        sent += static_cast<std::size_t>(n);
    }
}

bool hasControlBytes(std::string_view line) {
    // The bytes are taken as unsigned so that those from 0x80 up, as in UTF-8 names, are not
    // negative and pass. Tab passes too.
    for (const unsigned char c : line) {
        if ((c < 0x20 && c != '\t') || c == 0x7F) return true;
    }
    return false;
}

}  // namespace

std::optional<DefaultControlPath> defaultControlPath(unsigned unit) {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::string base;
    // A relative value is ignored as if unset. Root then gets /run, so unit 0 becomes
    // /run/vk7310/0.sock; other users get no default.
    if (runtime && runtime[0] == '/') {
        base = runtime;
    } else if (::geteuid() == 0) {
        base = "/run";
    } else {
        return std::nullopt;
    }
    DefaultControlPath where;
    where.directory = base + "/vk7310";
    where.path = where.directory + "/" + std::to_string(unit) + ".sock";
    return where;
}

std::unique_ptr<ControlServer> ControlServer::start(const std::string& path, const std::string& directory,
                                                    Handler handler, std::string* error) {
    sockaddr_un address{};
    if (!fillAddress(path, &address, error)) return nullptr;
    // An empty `directory` skips this step and leaves the state of the parent directory to the
    // caller.
    if (!directory.empty() && !prepareDirectory(directory, error)) return nullptr;
    if (!clearPath(path, address, error)) return nullptr;
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) {
        *error = errnoText("socket");
        return nullptr;
    }
    // Between bind and chmod the socket has the umask's mode: the peer check covers that moment.
    if (::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        *error = errnoText(("cannot bind " + path).c_str());
        ::close(listener);
        return nullptr;
    }
    int wake[2] = {-1, -1};
    // The pipe comes last, so on any failure here there are no pipe ends to close. The socket file
    // exists since bind and has to be removed as well.
    if (::chmod(path.c_str(), 0600) != 0 || ::listen(listener, kListenBacklog) != 0 ||
        ::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        *error = errnoText(("cannot listen on " + path).c_str());
        ::close(listener);
        ::unlink(path.c_str());
        return nullptr;
    }
    // From here the object owns the three descriptors, and its destructor does the cleanup.
    std::unique_ptr<ControlServer> server(new ControlServer(path, listener, wake[0], wake[1], std::move(handler)));
    struct stat bound {};
    if (::lstat(path.c_str(), &bound) == 0) {
        // Device and inode identify the file just bound, for stillOurs() to compare at shutdown.
        server->device_ = bound.st_dev;
        server->inode_ = bound.st_ino;
    }
    // Started last, once the members are set. The raw pointer stays valid because the destructor
    // joins the thread.
    server->thread_ = std::thread([s = server.get()] { s->serve(); });
    return server;
}

ControlServer::ControlServer(std::string path, int listener, int wakeRead, int wakeWrite, Handler handler)
    : path_(std::move(path)), listener_(listener), wakeRead_(wakeRead), wakeWrite_(wakeWrite),
      handler_(std::move(handler)) {}

ControlServer::~ControlServer() {
    const char stop = 1;
    // The byte's value is irrelevant; it only makes the pipe readable.
    while (::write(wakeWrite_, &stop, 1) < 0 && errno == EINTR) {
    }
    // The descriptors are closed only after the join, since the thread may still be polling them.
    // A handler call in progress finishes first, so whatever it uses must live until then.
    if (thread_.joinable()) thread_.join();
    ::close(listener_);
    ::close(wakeRead_);
    ::close(wakeWrite_);
    if (stillOurs()) ::unlink(path_.c_str());
}

// The path may meanwhile hold another server's socket, which must survive our shutdown.
bool ControlServer::stillOurs() const {
    struct stat st {};
    return ::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == device_ && st.st_ino == inode_;
}

void ControlServer::serve() {
    for (;;) {
        pollfd fds[2] = {{listener_, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // The byte is never read out, so the pipe stays readable: a stop seen inside readLine is
        // seen again here and ends the loop.
        if (fds[1].revents != 0) return;
        if ((fds[0].revents & POLLIN) == 0) continue;
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) continue;
        answer(connection);
        ::close(connection);
    }
}

void ControlServer::answer(int connection) {
    if (!peerAllowed(connection)) {
        sendLine(connection, "error not permitted: the control socket serves its owner and root");
        return;
    }
    std::string line;
    std::string refusal;
    if (!readLine(connection, &line, &refusal)) {
        // An empty refusal means there is no one to tell or the server is closing, so the
        // connection just ends.
        if (!refusal.empty()) sendLine(connection, refusal);
        return;
    }
    // The handler runs on this thread, and the next client waits until it returns.
    sendLine(connection, handler_(line));
}

bool ControlServer::readLine(int connection, std::string* line, std::string* refusal) {
    using Clock = std::chrono::steady_clock;
    // One deadline covers the whole request. A client sending a byte every second still gets 5 s
    // in all, not 5 s per byte.
    const auto deadline = Clock::now() + std::chrono::milliseconds(kRequestPatienceMs);
    char chunk[512];
    std::string text;
    for (;;) {
        // Only the first line counts; bytes received after its newline are dropped.
        const auto newline = text.find('\n');
        if (newline != std::string::npos) {
            text.resize(newline);
            break;
        }
        if (text.size() > kMostRequestBytes) {
            *refusal = "error request longer than " + std::to_string(kMostRequestBytes) + " bytes";
            return false;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            *refusal = "error no request line within " + std::to_string(kRequestPatienceMs / 1000) + " s";
            return false;
        }
        pollfd fds[2] = {{connection, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
        const int ready = ::poll(fds, 2, static_cast<int>(left));
        if (ready < 0 && errno != EINTR) return false;
        if (fds[1].revents != 0) return false;  // closing: the client learns it from the hang-up
        // A timeout or an interrupted poll goes back to the top, where the deadline decides.
        if (ready <= 0) continue;
        // The check above keeps text within kMostRequestBytes, so room is at least 2 and a recv of
        // 0 can only mean the end of the stream. The two extra bytes make space for "\r\n" after a
        // longest line.
        const std::size_t room = std::min(sizeof(chunk), kMostRequestBytes + 2 - text.size());
        const ssize_t n = ::recv(connection, chunk, room, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) {
            // A last line without its newline is still a line; nothing at all is no request.
            if (text.empty()) return false;
            break;
        }
        text.append(chunk, static_cast<std::size_t>(n));
    }
    if (!text.empty() && text.back() == '\r') text.pop_back();
    // A line that arrived with its newline left the loop before the length check there: one byte
    // too many plus '\n' still fits the room and is caught here.
    if (text.size() > kMostRequestBytes) {
        *refusal = "error request longer than " + std::to_string(kMostRequestBytes) + " bytes";
        return false;
    }
    if (hasControlBytes(text)) {
        *refusal = "error the request holds control bytes";
        return false;
    }
    *line = std::move(text);
    return true;
}

}  // namespace vk7310::pcsc
