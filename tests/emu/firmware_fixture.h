// The whole emulated reader, a card model in its slot when a test wants one, and the host's
// side of the registers: what the firmware's tests send commands through. Each command gets
// the next sequence number, so that a reply can be checked whole against the one expected.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <ostream>

#include "emu/card/card.h"
#include "emu/ccid/ccid.h"
#include "emu/reader/reader.h"
#include "host_side.h"

namespace emutest {

// A reply as expected for the last command sent. Its bSeq is read when it is compared, so that
// EXPECT_EQ(send(...), expected(...)) holds in whichever order the two are evaluated.
struct ExpectedReply {
    const std::uint8_t* seq;
    std::uint8_t type;
    std::uint8_t status;
    std::uint8_t error;
    std::uint8_t byte9;
    Bytes data;

    Bytes bytes() const {
        Bytes r(emu::ccid::kHeaderSize);
        emu::ccid::writeReplyHeader(
            r.data(), {type, static_cast<std::uint32_t>(data.size()), 0, *seq, status, error, byte9});
        r.insert(r.end(), data.begin(), data.end());
        return r;
    }
    friend bool operator==(const Bytes& reply, const ExpectedReply& e) { return reply == e.bytes(); }
    friend void PrintTo(const ExpectedReply& e, std::ostream* os) {
        *os << ::testing::PrintToString(e.bytes());
    }
};

class FirmwareTest : public ::testing::Test {
protected:
    // The next command of `type`, with `byte7` as its byte 7.
    Bytes next(std::uint8_t type, const Bytes& data = {}, std::uint8_t byte7 = 0) {
        Bytes c = command(type, ++seq, data);
        c[7] = byte7;
        return c;
    }
    // Sends it and returns its reply, which must arrive.
    Bytes send(std::uint8_t type, const Bytes& data = {}, std::uint8_t byte7 = 0) {
        return sendCommand(next(type, data, byte7));
    }
    Bytes sendCommand(const Bytes& cmd) {
        const Result r = hostSide.exchange(cmd);
        EXPECT_EQ(r.outcome, Outcome::Ok);
        return r.reply;
    }
    Bytes escape(const Bytes& payload) { return send(emu::ccid::PC_to_RDR_Escape, payload); }

    // The reply the last command should have got.
    ExpectedReply expected(std::uint8_t type, std::uint8_t status, std::uint8_t error = 0,
                           std::uint8_t byte9 = 0, const Bytes& data = {}) const {
        return {&seq, type, status, error, byte9, data};
    }

    std::shared_ptr<emu::Card> insertCard() {
        card = std::make_shared<emu::Card>();
        reader.insertCard(card);
        return card;
    }
    // A card powered through PC_to_RDR_IccPowerOn at 5 V.
    void powerOn() {
        if (!card) insertCard();
        const Bytes reply = send(emu::ccid::PC_to_RDR_IccPowerOn, {}, 1);
        ASSERT_EQ(reply[emu::ccid::kOffsetStatus], 0x00) << "power-on failed";
    }
    emu::Firmware::State state() { return reader.firmware().state(); }

    TestClock clock;
    emu::Reader reader;
    HostSide hostSide{reader, clock};
    std::shared_ptr<emu::Card> card;
    std::uint8_t seq = 0;
};

}  // namespace emutest
