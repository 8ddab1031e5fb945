// The remote card through the whole emulated reader: a small program of the test's own plays
// the card over a real loopback socket. Its connection and departure are an insertion and a
// removal; its ATR is the card's; APDUs reach it through the reader's T=0 and T=1; a program
// that breaks the protocol or falls silent is let go with a reason, and the next one is served.
#include "emu/card/remote_card.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "emu/ccid/ccid.h"
#include "nt/clock.h"
#include "tests/emu/firmware_fixture.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace ccid = emu::ccid;

constexpr auto kAnswerLimit = std::chrono::milliseconds(1000);

Bytes frame(const Bytes& payload) {
    Bytes out = {static_cast<std::uint8_t>(payload.size() >> 8), static_cast<std::uint8_t>(payload.size())};
    for (std::uint8_t b : payload) out.push_back(b);
    return out;
}

// 3B 80 81 31 TA3 45 TCK: T=1 only, IFSC TA3.
Bytes t1Atr(std::uint8_t ifsc) {
    Bytes atr = {0x3B, 0x80, 0x81, 0x31, ifsc, 0x45};
    std::uint8_t tck = 0;
    for (std::size_t i = 1; i < atr.size(); ++i) tck ^= atr[i];
    atr.push_back(tck);
    return atr;
}
const Bytes kT0Atr = {0x3B, 0x02, 0x14, 0x50};

// Waits, for real (the program is real), until the condition holds; at most 10 s.
bool eventually(const std::function<bool()>& condition) {
    for (int i = 0; i < 10000; ++i) {
        if (condition()) return true;
        host::ExternalWait waiting;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
}

// The card's program: connects, records every message and answers as its behaviour says
// (raw bytes, framed or not; then perhaps leaves).
class Peer {
public:
    struct Action {
        Bytes raw;
        bool leave = false;
    };
    using Behaviour = std::function<std::optional<Action>(const Bytes& message)>;

    // A program that behaves: the ATR on request, `answer` to every APDU.
    static Behaviour card(Bytes atr, std::function<Bytes(const Bytes&)> answer) {
        return [atr, answer](const Bytes& m) -> std::optional<Action> {
            if (m.size() == 1) return m[0] == 0x04 ? std::optional<Action>(Action{frame(atr)}) : std::nullopt;
            return Action{frame(answer(m))};
        };
    }

    ~Peer() { leave(); }

    bool connect(std::uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    void serve(Behaviour behaviour) {
        thread_ = std::thread([this, behaviour] { run(behaviour); });
    }
    void send(const Bytes& raw) { (void)::send(fd_, raw.data(), raw.size(), MSG_NOSIGNAL); }
    // Whether the reader closed this connection (reads end).
    bool closedByReader() {
        std::uint8_t b;
        return ::recv(fd_, &b, 1, 0) == 0;
    }
    void leave() {
        if (fd_ < 0) return;
        ::shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) {
            host::ExternalWait joining;
            thread_.join();
        }
        ::close(fd_);
        fd_ = -1;
    }
    std::vector<Bytes> messages() {
        std::lock_guard lock(mutex_);
        return messages_;
    }
    void forget() {
        std::lock_guard lock(mutex_);
        messages_.clear();
    }

private:
    bool readAll(std::uint8_t* into, std::size_t n) {
        return n == 0 || ::recv(fd_, into, n, MSG_WAITALL) == static_cast<ssize_t>(n);
    }
    void run(const Behaviour& behaviour) {
        for (;;) {
            std::uint8_t head[2];
            if (!readAll(head, 2)) return;
            Bytes message((std::size_t{head[0]} << 8) | head[1]);
            if (!readAll(message.data(), message.size())) return;
            {
                std::lock_guard lock(mutex_);
                messages_.push_back(message);
            }
            const auto action = behaviour(message);
            if (!action) continue;
            send(action->raw);
            if (action->leave) ::shutdown(fd_, SHUT_RDWR);
        }
    }

    int fd_ = -1;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<Bytes> messages_;
};

class RemoteCard : public emutest::FirmwareTest {
protected:
    void SetUp() override {
        emu::RemoteCardOptions options;
        options.port = 0;
        options.answerLimit = kAnswerLimit;
        auto opened = emu::RemoteLink::open(options);
        ASSERT_TRUE(opened.card) << opened.error;
        link = opened.link;
        card = opened.card;
        reader.insertCard(card);
    }
    // A program of that behaviour, connected and seen as the card. The one before must have
    // been seen to leave, or the new one would be a second program.
    void connect(Peer& peer, Peer::Behaviour behaviour) {
        ASSERT_TRUE(eventually([this] { return !link->connected(); }));
        ASSERT_TRUE(peer.connect(link->port()));
        peer.serve(std::move(behaviour));
        ASSERT_TRUE(eventually([this] { return card->present(); }));
    }
    std::uint8_t slotStatus() { return send(ccid::PC_to_RDR_GetSlotStatus)[ccid::kOffsetStatus]; }
    Bytes powerOnReply() { return send(ccid::PC_to_RDR_IccPowerOn, {}, 1); }
    Bytes xfr(const Bytes& apdu) { return send(ccid::PC_to_RDR_XfrBlock, apdu); }

    std::shared_ptr<emu::RemoteLink> link;
};

constexpr std::uint8_t kNoCard = 0x02;
constexpr std::uint8_t kInactive = 0x01;

// The program's connection and departure are what the slot reports; activation is power on
// (reset once powered) and the ATR request, deactivation power off.
TEST_F(RemoteCard, ConnectionIsInsertionAndTheProgramAnswersToReset) {
    EXPECT_EQ(slotStatus(), kNoCard);
    EXPECT_EQ(powerOnReply(), expected(ccid::RDR_to_PC_DataBlock, 0x40 | kNoCard, ccid::ICC_MUTE));
    const Bytes atr = t1Atr(0x20);
    for (int visit = 0; visit < 2; ++visit) {
        SCOPED_TRACE(visit);
        Peer peer;
        connect(peer, Peer::card(atr, [](const Bytes&) { return Bytes{0x90, 0x00}; }));
        EXPECT_EQ(slotStatus(), kInactive);
        EXPECT_EQ(powerOnReply(), expected(ccid::RDR_to_PC_DataBlock, 0x00, 0, 0, atr));
        EXPECT_EQ(powerOnReply(), expected(ccid::RDR_to_PC_DataBlock, 0x00, 0, 0, atr));
        EXPECT_EQ(send(ccid::PC_to_RDR_IccPowerOff)[ccid::kOffsetStatus], kInactive);
        ASSERT_TRUE(eventually([&] { return peer.messages().size() == 5; }));
        EXPECT_EQ(peer.messages(), (std::vector<Bytes>{{0x01}, {0x04}, {0x02}, {0x04}, {0x00}}));
        peer.leave();
        ASSERT_TRUE(eventually([this] { return !card->present(); }));
        EXPECT_EQ(slotStatus(), kNoCard);
        EXPECT_EQ(link->lastError(), "the program left");
    }
}

// The reader's own T=0 and T=1 carry the APDUs; only the answers are the program's. Under
// T=0 the card never sees Le of a command with data, and the reader fetches long answers
// with GET RESPONSE; under T=1 an answer longer than the IFSC comes chained.
TEST_F(RemoteCard, ApdusReachTheProgramThroughT0AndT1) {
    const Bytes select = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};
    const Bytes selectWithLe = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00, 0x00};
    const Bytes read = {0x00, 0xB0, 0x00, 0x00, 0x04};
    Bytes longAnswer(300, 0x5A);
    longAnswer.push_back(0x90);
    longAnswer.push_back(0x00);
    const struct {
        const char* name;
        Bytes atr;
        Bytes command;
        Bytes answer;
        Bytes programSees;
    } cases[] = {
        {"T=0, data in", kT0Atr, select, {0x90, 0x00}, select},
        {"T=0, data out", kT0Atr, read, {1, 2, 3, 4, 0x90, 0x00}, read},
        {"T=0, both ways", kT0Atr, selectWithLe, {0x6F, 0x01, 0xAA, 0x90, 0x00}, select},
        {"T=1, data in", t1Atr(0x20), select, {0x90, 0x00}, select},
        {"T=1, both ways", t1Atr(0x20), selectWithLe, {0x6F, 0x01, 0xAA, 0x90, 0x00}, selectWithLe},
        {"T=1, chained answer", t1Atr(0x20), read, longAnswer, read},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Peer peer;
        connect(peer, Peer::card(c.atr, [&c](const Bytes&) { return c.answer; }));
        ASSERT_EQ(powerOnReply()[ccid::kOffsetStatus], 0x00);
        peer.forget();
        EXPECT_EQ(xfr(c.command), expected(ccid::RDR_to_PC_DataBlock, 0x00, 0, 0, c.answer));
        EXPECT_EQ(peer.messages(), std::vector<Bytes>{c.programSees});
        peer.leave();
        ASSERT_TRUE(eventually([this] { return !card->present(); }));
    }
}

// Every way a program can break the protocol leaves the card removed with a reason, and the
// next program is served as if nothing had happened.
TEST_F(RemoteCard, AProgramThatBreaksTheProtocolIsLetGo) {
    const Bytes read = {0x00, 0xB0, 0x00, 0x00, 0x02};
    const auto atrThen = [](std::function<std::optional<Peer::Action>(const Bytes&)> onApdu) {
        return [onApdu](const Bytes& m) -> std::optional<Peer::Action> {
            if (m.size() != 1) return onApdu(m);
            if (m[0] == 0x04) return Peer::Action{frame(kT0Atr)};
            return std::nullopt;
        };
    };
    const auto onAtr = [](Peer::Action action) {
        return [action](const Bytes& m) -> std::optional<Peer::Action> {
            if (m == Bytes{0x04}) return action;
            return std::nullopt;
        };
    };
    const auto silent = [](const Bytes&) -> std::optional<Peer::Action> { return std::nullopt; };
    const struct {
        const char* name;
        Peer::Behaviour behaviour;
        bool atApdu;  // else at activation
        const char* error;
    } cases[] = {
        {"ATR of length 0", onAtr({{0x00, 0x00}}), false, "the program sent a message of length 0"},
        {"ATR too long", onAtr({frame(Bytes(40, 0x3B))}), false,
         "the program sent an answer to reset of 40 bytes (2 to 33)"},
        {"ATR of one byte", onAtr({frame({0x3B})}), false, "the program sent an answer to reset of 1 byte (2 to 33)"},
        {"ATR of garbage", onAtr({frame({0x12, 0x34, 0x56})}), false,
         "the program sent an answer to reset starting with 12, neither 3B nor 3F"},
        {"ATR cut off", onAtr({{0x00, 0x04, 0x3B}, true}), false, "the program left in the middle of a message"},
        {"no ATR", silent, false, "the program did not answer within 1000 ms"},
        {"response without status word", atrThen([](const Bytes&) { return Peer::Action{frame({0x90})}; }), true,
         "the program sent a response of 1 byte, without a status word"},
        {"response of length 0", atrThen([](const Bytes&) { return Peer::Action{{0x00, 0x00}}; }), true,
         "the program sent a message of length 0"},
        {"response cut off", atrThen([](const Bytes&) { return Peer::Action{{0x00, 0x10, 0x01, 0x02}, true}; }),
         true, "the program left in the middle of a message"},
        {"leaves instead of answering", atrThen([](const Bytes&) { return Peer::Action{{}, true}; }), true,
         "the program left"},
        {"no response", atrThen([](const Bytes&) { return std::nullopt; }), true,
         "the program did not answer within 1000 ms"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            Peer peer;
            connect(peer, c.behaviour);
            if (c.atApdu) {
                ASSERT_EQ(powerOnReply()[ccid::kOffsetStatus], 0x00);
                EXPECT_EQ(xfr(read), expected(ccid::RDR_to_PC_DataBlock, 0x40 | kNoCard, ccid::ICC_MUTE));
            } else {
                EXPECT_EQ(powerOnReply(), expected(ccid::RDR_to_PC_DataBlock, 0x40 | kNoCard, ccid::ICC_MUTE));
            }
            EXPECT_TRUE(eventually([this] { return !link->connected(); }));
            EXPECT_FALSE(card->present());
            EXPECT_EQ(link->lastError(), c.error);
            EXPECT_EQ(slotStatus(), kNoCard);
        }
        Peer next;
        connect(next, Peer::card(kT0Atr, [](const Bytes&) { return Bytes{0x12, 0x34, 0x90, 0x00}; }));
        ASSERT_EQ(powerOnReply(), expected(ccid::RDR_to_PC_DataBlock, 0x00, 0, 0, kT0Atr));
        EXPECT_EQ(xfr(read), expected(ccid::RDR_to_PC_DataBlock, 0x00, 0, 0, {0x12, 0x34, 0x90, 0x00}));
    }
}

// A message nobody asked for is garbage too; a second program is refused while the first
// one stays the card.
TEST_F(RemoteCard, UnaskedMessagesAndSecondProgramsAreRefused) {
    {
        Peer chatty;
        connect(chatty, [](const Bytes&) { return std::nullopt; });
        chatty.send(frame({0x90, 0x00}));
        EXPECT_TRUE(eventually([this] { return !card->present(); }));
        EXPECT_EQ(link->lastError(), "the program sent 2 bytes when no answer was due");
    }
    Peer first;
    connect(first, Peer::card(kT0Atr, [](const Bytes&) { return Bytes{0x90, 0x00}; }));
    Peer second;
    ASSERT_TRUE(second.connect(link->port()));
    EXPECT_TRUE(second.closedByReader());
    EXPECT_EQ(link->lastError(), "a second program was refused: one card at a time");
    EXPECT_TRUE(card->present());
    EXPECT_EQ(powerOnReply(), expected(ccid::RDR_to_PC_DataBlock, 0x00, 0, 0, kT0Atr));
}

// The port is the card's alone while it lives, and free again once the card is gone.
TEST(RemoteLink, HoldsItsPortForTheCardsLife) {
    emu::RemoteCardOptions options;
    options.port = 0;
    auto first = emu::RemoteLink::open(options);
    ASSERT_TRUE(first.card) << first.error;
    options.port = first.link->port();
    const auto taken = emu::RemoteLink::open(options);
    EXPECT_FALSE(taken.card);
    EXPECT_NE(taken.error.find("remote card: cannot listen on 127.0.0.1 port " + std::to_string(options.port)),
              std::string::npos)
        << taken.error;
    first = {};
    const auto again = emu::RemoteLink::open(options);
    EXPECT_TRUE(again.card) << again.error;
}

}  // namespace
