// The port transport against the emulated reader: the same exchanges as a real reader would
// see them, with the reader's own latencies and faults, and no protocol misuse on its side.
#include <gtest/gtest.h>

#include "emu/reader/reader.h"
#include "link/port_transport.h"
#include "nt/clock.h"
#include "support/reader_context.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using emu::RegisterInterface;

// Runs slot status exchanges through BusSpecificCCIDSendReceive against an emulated reader, whose
// delays and faults a test injects through the register interface before the call. SetUp selects
// the virtual clock, so waits of many seconds cost no real time. Tests that provoke a failure run
// a further exchange that must succeed, which checks the state left behind on both sides. TearDown
// turns the protocol misuse recorded by the reader into failures, so a test can fail although its
// own expectations held.
class TransportWithReader : public ::testing::Test {
protected:
    void SetUp() override {
        host::useVirtualClock();
        reader.insertCard();
        reader.slot().setPowered(true);  // time extensions carry card status 0
    }
    void TearDown() override {
        for (const auto& m : reader.registers().misuse()) ADD_FAILURE() << emu::misuseName(m.kind) << ": " << m.detail;
    }

    // The sequence byte advances with each call, starting at 0 for a test's first exchange. The
    // reply buffer is not cleared in between, so after a failure it may still hold the previous
    // answer.
    NTSTATUS exchange() {
        UCHAR command[10] = {0x65, 0, 0, 0, 0, 0, seq++, 0, 0, 0};
        length = 0;
        return BusSpecificCCIDSendReceive(ctx.ext(), command, sizeof(command), reply, sizeof(reply), &length);
    }

    emu::Reader reader;
    // Must stay below reader: members are constructed in declaration order and destroyed in
    // reverse, and the context is built on the reader.
    vktest::ReaderContext ctx{reader};
    UCHAR reply[64] = {};
    ULONG length = 0;
    UCHAR seq = 0;
};

TEST_F(TransportWithReader, SlotStatusExchangeFollowsTheHandshake) {
    reader.registers().setTraceEnabled(true);
    ASSERT_EQ(exchange(), STATUS_SUCCESS);
    ASSERT_EQ(length, 10u);
    EXPECT_EQ(reply[0], 0x81);
    EXPECT_EQ(reply[6], 0);     // bSeq echoed
    EXPECT_EQ(reply[7], 0x00);  // card present and active

    Bytes control;
    std::size_t dataReads = 0;
    for (const auto& a : reader.registers().trace()) {
        if (a.write && a.reg == emu::kRegControl) control.push_back(a.value);
        dataReads += !a.write && a.reg == emu::kRegData;
    }
    EXPECT_EQ(control, (Bytes{0x80, 0x04, 0x08, 0x08}));
    // Ten bytes of reply plus one closing read of the data register.
    EXPECT_EQ(dataReads, 11u);
    EXPECT_EQ(reader.registers().phase(), emu::Phase::Idle);
}

// Five extensions and the final reply take 2 s each, 12 s in all against a ReplyTimeout of 3 s.
// One deadline spanning the whole exchange would expire at the second reply.
TEST_F(TransportWithReader, LatencyAndTimeExtensionsAreWaitedOut) {
    ctx.reader->ReplyTimeout = 3;
    reader.registers().addLatency(2 * host::kSecond);
    reader.registers().addTimeExtensions(5);
    const host::Nanos start = host::now();
    ASSERT_EQ(exchange(), STATUS_SUCCESS);
    // Each of the six replies came after 2 s; each wait had its own 3 s deadline.
    EXPECT_GE(host::now() - start, 12 * host::kSecond);
    EXPECT_EQ(reply[7], 0x00);
    EXPECT_EQ(exchange(), STATUS_SUCCESS) << "the next exchange is unaffected";
}

TEST_F(TransportWithReader, ReplyLatencyBeyondReplyTimeoutTimesOut) {
    ctx.reader->ReplyTimeout = 3;
    reader.registers().addLatency(4 * host::kSecond);
    EXPECT_EQ(exchange(), STATUS_IO_TIMEOUT);
    EXPECT_EQ(reader.registers().phase(), emu::Phase::Idle) << "the abort dropped the exchange";
    // Still under the 3 s limit, so this passes only if the 4 s latency went away with the aborted
    // exchange.
    EXPECT_EQ(exchange(), STATUS_SUCCESS);
}

TEST_F(TransportWithReader, ReaderFaultsEndInTimeOutAndTheReaderRecovers) {
    struct Case {
        const char* name;
        std::function<void(RegisterInterface&)> inject;
    };
    const Case cases[] = {
        {"no reply", [](RegisterInterface& r) { r.withholdReply(); }},
        {"reply cut after 7 bytes", [](RegisterInterface& r) { r.truncateReply(7); }},
        {"no BulkInReady before reply-done", [](RegisterInterface& r) { r.hideReplyDoneReady(); }},
        {"BulkOutBusy held 1.5 s", [](RegisterInterface& r) { r.holdBulkOutBusy(1500 * host::kMillisecond); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // All cases share one reader, so a fault that outlived its exchange would break the
        // success expected below and the cases after it.
        c.inject(reader.registers());
        EXPECT_EQ(exchange(), STATUS_IO_TIMEOUT);
        EXPECT_EQ(exchange(), STATUS_SUCCESS);
    }
}

TEST_F(TransportWithReader, TooLongAReplyIsLeftAndTheNextExchangeWorks) {
    UCHAR command[10] = {0x65, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    // One byte less than a reply header, so even a reply without data cannot fit.
    UCHAR small[9];
    ULONG len = 0;
    EXPECT_EQ(BusSpecificCCIDSendReceive(ctx.ext(), command, 10, small, sizeof(small), &len), STATUS_BUFFER_TOO_SMALL);
    auto events = reader.registers().takeEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, emu::Event::ReplyAbandoned);
    EXPECT_EQ(exchange(), STATUS_SUCCESS);
}

TEST_F(TransportWithReader, TimeExtensionLimitAgainstAnEndlessReader) {
    ctx.reader->bLimitTimeExtension = 1;
    // Replies keep arriving in time here, so ReplyTimeout never ends the exchange; the limit on
    // the number of extensions has to.
    reader.registers().addTimeExtensions(RegisterInterface::kEndless);
    EXPECT_EQ(exchange(), STATUS_IO_TIMEOUT);
    EXPECT_EQ(reader.registers().phase(), emu::Phase::Idle);
    EXPECT_EQ(exchange(), STATUS_SUCCESS);
}

}  // namespace
