// A remote card through the handler, as the daemon sees it: the channel opens with the slot
// empty, and a program connecting and leaving (a small one of the test's own, over a real
// loopback socket) is what the presence calls report, through the driver's card tracking. So
// this test waits, bounded, for the tracking thread's polls on the real clock.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <debuglog.h>
#include <ifdhandler.h>
#include <reader.h>
}

#include "handler_library.h"

namespace {

using vk7310::pcsc::test::handler;
using vk7310::pcsc::test::logHas;
using vk7310::pcsc::test::runtimeDirectory;
using vk7310::pcsc::test::takeLog;
using Bytes = std::vector<unsigned char>;

// The upper half of a Lun numbers the reader and the lower half the slot, so this is reader 1,
// slot 0.
constexpr DWORD kLun = 0x10000;
const Bytes kAtr = {0x3B, 0x02, 0x14, 0x50};  // T=0 at the default rate

// A loopback port nobody listens on now.
std::uint16_t freePort() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed port asks the kernel to pick one at bind, and getsockname then tells which.
    // Nothing is bound once the function returns, so the driver can listen there itself.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t size = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

// The card's program: the ATR on request, every APDU answered with its INS and 90 00.
class Program {
public:
    bool connect(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return false;
        // The thread starts only once the connection stands, so fd_ is already set when serve()
        // first reads it.
        thread_ = std::thread([this] { serve(); });
        return true;
    }
    // The shutdown ends a recv that serve() is blocked in, and without it the join would wait for
    // ever. The descriptor is closed only after the join, so the thread cannot use a number that
    // has been given out again. Setting fd_ to -1 makes the destructor's later call do nothing.
    void leave() {
        if (fd_ < 0) return;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
        fd_ = -1;
    }
    ~Program() { leave(); }
    std::vector<Bytes> apdus() {
        std::lock_guard lock(mutex_);
        return apdus_;
    }

private:
    bool readAll(unsigned char* into, std::size_t n) {
        // MSG_WAITALL gathers a message that arrives in pieces. A short count means the connection
        // ended, which ends serve(). A zero length succeeds without touching the socket.
        return n == 0 || ::recv(fd_, into, n, MSG_WAITALL) == static_cast<ssize_t>(n);
    }
    // A frame is a two-byte length, high byte first, and then the payload: the ATR goes out as 00
    // 04 3B 02 14 50.
    void reply(const Bytes& payload) {
        Bytes frame = {static_cast<unsigned char>(payload.size() >> 8), static_cast<unsigned char>(payload.size())};
        frame.insert(frame.end(), payload.begin(), payload.end());
        (void)::send(fd_, frame.data(), frame.size(), MSG_NOSIGNAL);
    }
    void serve() {
        for (;;) {
            unsigned char head[2];
            if (!readAll(head, 2)) return;
            Bytes message((std::size_t{head[0]} << 8) | head[1]);
            if (!readAll(message.data(), message.size())) return;
            // One-byte messages are requests to the program itself. Only 0x04 is answered, and the
            // others are read and dropped with no reply.
            if (message.size() == 1) {
                if (message[0] == 0x04) reply(kAtr);
                continue;
            }
            {
                // The APDU is recorded before the reply is sent, so once a transmit has returned
                // its answer, apdus() already holds the command.
                std::lock_guard lock(mutex_);
                apdus_.push_back(message);
            }
            reply({message[1], 0x90, 0x00});
        }
    }

    int fd_ = -1;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<Bytes> apdus_;
};

// Whether the presence call comes to answer `wanted` within 10 s (the driver looks every
// 500 ms).
bool presenceBecomes(RESPONSECODE wanted) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < end) {
        if (handler().presence(kLun) == wanted) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TEST(IfdHandlerRemoteCard, TheProgramsArrivalAndDepartureAreWhatTheDaemonSees) {
    const auto& h = handler();
    ASSERT_NE(h.library, nullptr);
    takeLog();
    const std::uint16_t port = freePort();
    const std::string file = runtimeDirectory() + "/remote-card.json";
    // The stream is a temporary, closed at the end of this statement, so the whole file is on disk
    // before the channel is created from it.
    std::ofstream(file) << R"({"name": "far", "kind": "remote", "remote": {"port": )" << port << "}}";
    std::string name = "vk7310:card=" + file;
    ASSERT_EQ(h.createByName(kLun, name.data()), IFD_SUCCESS) << ::testing::PrintToString(takeLog());
    EXPECT_EQ(h.presence(kLun), IFD_ICC_NOT_PRESENT);

    // The second visit uses the same open channel, which shows that a departure leaves the slot
    // ready for another program.
    for (int visit = 0; visit < 2; ++visit) {
        SCOPED_TRACE(visit);
        Program program;
        ASSERT_TRUE(program.connect(port));
        ASSERT_TRUE(presenceBecomes(IFD_ICC_PRESENT));
        unsigned char atr[MAX_ATR_SIZE] = {};
        // The length carries the buffer's capacity in and the ATR's size out, here 4.
        DWORD length = sizeof(atr);
        ASSERT_EQ(h.power(kLun, IFD_POWER_UP, atr, &length), IFD_SUCCESS);
        EXPECT_EQ(Bytes(atr, atr + length), kAtr);
        ASSERT_EQ(h.setProtocol(kLun, SCARD_PROTOCOL_T0, 0, 0, 0, 0), IFD_SUCCESS);
        const Bytes read = {0x00, 0xB0, 0x00, 0x00, 0x01};
        unsigned char reply[64];
        DWORD replyLength = sizeof(reply);
        SCARD_IO_HEADER send{SCARD_PROTOCOL_T0, 8};
        SCARD_IO_HEADER receive{};
        ASSERT_EQ(h.transmit(kLun, send, const_cast<unsigned char*>(read.data()), static_cast<DWORD>(read.size()),
                             reply, &replyLength, &receive),
                  IFD_SUCCESS);
        EXPECT_EQ(Bytes(reply, reply + replyLength), (Bytes{0xB0, 0x90, 0x00}));
        EXPECT_EQ(program.apdus(), std::vector<Bytes>{read});
        program.leave();
        // Waiting for the empty slot keeps the next visit's wait for a card from being met by this
        // visit's card.
        ASSERT_TRUE(presenceBecomes(IFD_ICC_NOT_PRESENT));
    }

    EXPECT_EQ(h.close(kLun), IFD_SUCCESS);
    const auto log = takeLog();
    EXPECT_TRUE(logHas(log, "driver unloaded")) << ::testing::PrintToString(log);
    EXPECT_FALSE(logHas(log, "verifier:")) << ::testing::PrintToString(log);
}

}  // namespace
