// The listener thread and the exchanges. The core's lock guards the connection and the
// exchange under way; the card's presence changes under it too (core, then card: the card
// never calls into the core holding its own lock), so a late "gone" cannot undo the arrival of
// the next program. Only the listener closes the peer's socket; an exchange that gives up
// shuts it down, and the listener then closes it.
#include "emu/card/remote_card.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "nt/clock.h"

namespace emu {

namespace {

using Bytes = Card::Bytes;
using Clock = std::chrono::steady_clock;

constexpr std::uint8_t kPowerOff = 0x00;
constexpr std::uint8_t kPowerOn = 0x01;
constexpr std::uint8_t kReset = 0x02;
constexpr std::uint8_t kGetAtr = 0x04;
constexpr std::size_t kMaxMessage = 0xFFFF;

Bytes framed(std::span<const std::uint8_t> payload) {
    Bytes frame;
    frame.reserve(payload.size() + 2);
    frame.push_back(static_cast<std::uint8_t>(payload.size() >> 8));
    frame.push_back(static_cast<std::uint8_t>(payload.size() & 0xFF));
    frame.insert(frame.end(), payload.begin(), payload.end());
    return frame;
}

std::string plural(std::size_t n, const char* unit) {
    return std::to_string(n) + " " + unit + (n == 1 ? "" : "s");
}

Bytes wrongLength() {
    return {0x67, 0x00};
}

}  // namespace

struct RemoteLink::Core {
    mutable std::mutex mutex;
    std::condition_variable answered;
    std::mutex exchanging;  // one exchange at a time, whoever asks
    int listenFd = -1;
    int peerFd = -1;
    int wakeRead = -1;
    int wakeWrite = -1;
    std::uint16_t port = 0;
    std::chrono::milliseconds limit{3000};
    bool stopping = false;
    std::weak_ptr<Card> card;
    std::string error;
    std::string givenUp;  // the exchange's reason for shutting the peer down, if it did
    Bytes inbox;          // a message still arriving
    bool awaiting = false;
    std::optional<Bytes> answer;
    bool failed = false;

    ~Core() {
        for (int fd : {listenFd, peerFd, wakeRead, wakeWrite}) {
            if (fd >= 0) ::close(fd);
        }
    }

    void setPresent_locked(bool present) {
        if (const auto owner = card.lock()) owner->setPresent(present);
    }

    // --- the listener's side ---

    void run() {
        for (;;) {
            pollfd fds[3] = {{wakeRead, POLLIN, 0}, {listenFd, POLLIN, 0}, {-1, POLLIN, 0}};
            {
                std::lock_guard lock(mutex);
                if (stopping) return;
                fds[2].fd = peerFd;
            }
            if (::poll(fds, 3, -1) < 0 && errno != EINTR) return;
            // Whatever lets the card go in this round lets it go here, with no lock held: the
            // card's end may be the link's, which takes the core's lock.
            const std::shared_ptr<Card> hold = card.lock();
            if (fds[0].revents) drainWake();
            // The program that left goes before the next one comes.
            if (fds[2].fd >= 0 && fds[2].revents) readPeer();
            if (fds[1].revents & POLLIN) acceptPeer();
        }
    }

    void drainWake() {
        char buffer[64];
        while (::read(wakeRead, buffer, sizeof(buffer)) > 0) {
        }
    }

    void acceptPeer() {
        sockaddr_in address{};
        socklen_t size = sizeof(address);
        const int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&address), &size, SOCK_CLOEXEC);
        if (fd < 0) return;
        std::lock_guard lock(mutex);
        const bool local = address.sin_family == AF_INET && ntohl(address.sin_addr.s_addr) == INADDR_LOOPBACK;
        if (local && peerFd >= 0 && hasLeft_locked()) drop_locked("the program left");
        if (!local || peerFd >= 0) {
            ::close(fd);
            error = local ? "a second program was refused: one card at a time"
                          : "a connection from another address than 127.0.0.1 was refused";
            return;
        }
        peerFd = fd;
        inbox.clear();
        givenUp.clear();
        error.clear();
        setPresent_locked(true);
    }

    // Whether the connected program has gone, though the listener has not read its end yet.
    bool hasLeft_locked() const {
        std::uint8_t byte;
        const ssize_t n = ::recv(peerFd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
        return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
    }

    void readPeer() {
        std::uint8_t buffer[4096];
        const ssize_t n = ::recv(peerFd, buffer, sizeof(buffer), 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) return;
        std::lock_guard lock(mutex);
        if (n <= 0) {
            drop_locked(inbox.empty() ? "the program left" : "the program left in the middle of a message");
            return;
        }
        inbox.insert(inbox.end(), buffer, buffer + n);
        while (peerFd >= 0 && inbox.size() >= 2) {
            const std::size_t length = (std::size_t{inbox[0]} << 8) | inbox[1];
            if (length == 0) {
                drop_locked("the program sent a message of length 0");
                return;
            }
            if (inbox.size() < 2 + length) return;
            Bytes message(inbox.begin() + 2, inbox.begin() + 2 + static_cast<std::ptrdiff_t>(length));
            inbox.erase(inbox.begin(), inbox.begin() + 2 + static_cast<std::ptrdiff_t>(length));
            deliver_locked(std::move(message));
        }
    }

    void deliver_locked(Bytes message) {
        if (!awaiting || answer) {
            drop_locked("the program sent " + plural(message.size(), "byte") + " when no answer was due");
            return;
        }
        answer = std::move(message);
        answered.notify_all();
    }

    void drop_locked(const std::string& reason) {
        if (peerFd < 0) return;
        ::close(peerFd);
        peerFd = -1;
        inbox.clear();
        error = givenUp.empty() ? reason : givenUp;
        givenUp.clear();
        if (awaiting) {
            failed = true;
            answered.notify_all();
        }
        setPresent_locked(false);
    }

    // --- the exchanges' side ---

    // Lets the program go from an exchange: the card leaves now, the socket when the listener
    // sees it shut.
    void giveUp_locked(const std::string& reason) {
        if (peerFd < 0) return;
        ::shutdown(peerFd, SHUT_RDWR);
        givenUp = reason;
        error = reason;
        setPresent_locked(false);
    }

    bool sendAll_locked(std::span<const std::uint8_t> bytes, Clock::time_point deadline) {
        std::size_t sent = 0;
        while (sent < bytes.size()) {
            const ssize_t n = ::send(peerFd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return false;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return false;
            pollfd out{peerFd, POLLOUT, 0};
            ::poll(&out, 1, static_cast<int>(left.count()));
        }
        return true;
    }

    // Sends the messages; the last one's answer, or nothing (the program is then let go).
    std::optional<Bytes> exchange(std::initializer_list<std::span<const std::uint8_t>> messages) {
        // Before the exchange lock: a platform thread that waits for it must not hold the
        // processor meanwhile.
        host::ExternalWait waiting;
        std::lock_guard one(exchanging);
        std::unique_lock lock(mutex);
        // A program given up on is gone, though the listener may not have closed it yet.
        if (peerFd < 0 || !givenUp.empty()) return std::nullopt;
        const auto deadline = Clock::now() + limit;
        awaiting = true;
        answer.reset();
        failed = false;
        for (const auto message : messages) {
            if (!sendAll_locked(framed(message), deadline)) {
                awaiting = false;
                giveUp_locked("the program took no message within " + std::to_string(limit.count()) + " ms");
                return std::nullopt;
            }
        }
        answered.wait_until(lock, deadline, [this] { return answer || failed || stopping; });
        awaiting = false;
        if (answer) return std::exchange(answer, std::nullopt);
        if (!failed) giveUp_locked("the program did not answer within " + std::to_string(limit.count()) + " ms");
        return std::nullopt;
    }

    void tell(std::uint8_t control) {
        std::lock_guard lock(mutex);
        if (peerFd < 0 || !givenUp.empty()) return;
        const Bytes frame = framed(std::span(&control, 1));
        // Nothing is answered; a program that reads nothing more misses it and no more.
        (void)::send(peerFd, frame.data(), frame.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }

    std::optional<Bytes> activate(bool powered) {
        const std::uint8_t start = powered ? kReset : kPowerOn;
        const std::uint8_t ask = kGetAtr;
        auto atr = exchange({std::span(&start, 1), std::span(&ask, 1)});
        if (!atr) return std::nullopt;
        std::string fault;
        if (atr->size() < 2 || atr->size() > kMaxRemoteAtrSize) {
            fault = "an answer to reset of " + plural(atr->size(), "byte") + " (2 to " +
                    std::to_string(kMaxRemoteAtrSize) + ")";
        } else if ((*atr)[0] != 0x3B && (*atr)[0] != 0x3F) {
            char ts[8];
            std::snprintf(ts, sizeof(ts), "%02X", (*atr)[0]);
            fault = std::string("an answer to reset starting with ") + ts + ", neither 3B nor 3F";
        }
        if (fault.empty()) return atr;
        std::lock_guard lock(mutex);
        giveUp_locked("the program sent " + fault);
        return std::nullopt;
    }

    Bytes command(std::span<const std::uint8_t> apdu) {
        // One byte would read as a control message, and the length field holds no more.
        if (apdu.size() < 2 || apdu.size() > kMaxMessage) return wrongLength();
        auto response = exchange({apdu});
        if (!response) return {};
        if (response->size() >= 2) return std::move(*response);
        std::lock_guard lock(mutex);
        giveUp_locked("the program sent a response of 1 byte, without a status word");
        return {};
    }
};

RemoteLink::RemoteLink(std::shared_ptr<Core> core) : core_(std::move(core)) {
    listener_ = std::thread([core = core_] { core->run(); });
}

RemoteLink::~RemoteLink() {
    {
        std::lock_guard lock(core_->mutex);
        core_->stopping = true;
        core_->answered.notify_all();
    }
    const char wake = 1;
    (void)::write(core_->wakeWrite, &wake, 1);
    // The listener never waits for the platform, so the join is short; and the last holder of
    // the card may be the listener itself (it held the card while the slot let it go).
    if (listener_.get_id() == std::this_thread::get_id()) {
        listener_.detach();
    } else {
        listener_.join();
    }
}

RemoteLink::Opened RemoteLink::open(const RemoteCardOptions& options) {
    auto core = std::make_shared<Core>();
    core->limit = options.answerLimit;
    const auto failure = [&options](const char* what) {
        return Opened{nullptr, nullptr,
                      std::string("remote card: cannot ") + what + " 127.0.0.1 port " + std::to_string(options.port) +
                          ": " + std::strerror(errno)};
    };
    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC | O_NONBLOCK) != 0) return failure("make a wake-up pipe for");
    core->wakeRead = pipeFds[0];
    core->wakeWrite = pipeFds[1];
    core->listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (core->listenFd < 0) return failure("open a socket for");
    const int on = 1;
    ::setsockopt(core->listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(options.port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(core->listenFd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
        return failure("listen on");
    }
    if (::listen(core->listenFd, 1) != 0) return failure("listen on");
    socklen_t size = sizeof(address);
    ::getsockname(core->listenFd, reinterpret_cast<sockaddr*>(&address), &size);
    core->port = ntohs(address.sin_port);

    auto card = std::make_shared<Card>();
    card->setPresent(false);
    core->card = card;
    std::shared_ptr<RemoteLink> link(new RemoteLink(core));
    // The card holds the link (so the listener lives as long as the card); the link's core
    // holds the card weakly.
    card->setContacts({[link](bool powered) { return link->core_->activate(powered); },
                       [link] { link->core_->tell(kPowerOff); }});
    card->setBlockAnswer([link](std::span<const std::uint8_t> apdu) { return link->core_->command(apdu); });
    return {card, link, {}};
}

std::uint16_t RemoteLink::port() const {
    return core_->port;
}

bool RemoteLink::connected() const {
    std::lock_guard lock(core_->mutex);
    return core_->peerFd >= 0 && core_->givenUp.empty();
}

std::string RemoteLink::lastError() const {
    std::lock_guard lock(core_->mutex);
    return core_->error;
}

}  // namespace emu
