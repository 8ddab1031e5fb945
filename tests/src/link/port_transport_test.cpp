// The port transport against a scripted register device, where the exact order of register
// accesses is the point, on the virtual clock so that deadlines pass instantly.
#include "link/port_transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "nt/clock.h"
#include "support/reader_context.h"
#include "support/scripted_port_device.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using vktest::ccidReply;

// Plays prepared reply bytes from a scripted device to the transport, then compares the control
// writes, the number of data reads and the bytes left in the queue with the expected sequence.
// Simple tests use the fixture's device, while table tests build a device and context per row so
// that each log starts empty. Time comes from the virtual clock, and conditions that compare
// host::now() with a fixed time need it restarted at zero first.
constexpr std::uint8_t kSlotStatus = 0x81;
// The sequence byte is 7, so the scripted replies are built with 7 as well.
const Bytes kGetSlotStatus = {0x65, 0, 0, 0, 0, 0, 7, 0, 0, 0};

class PortTransport : public ::testing::Test {
protected:
    void SetUp() override { host::useVirtualClock(); }

    // Presets length with a marker, so a call that never stores a length can be told from one that
    // stores 0. The transport gets a mutable copy of the constant command.
    NTSTATUS exchange(ULONG replySize = sizeof(reply)) {
        Bytes cmd = kGetSlotStatus;
        length = 0xDEADBEEF;
        return BusSpecificCCIDSendReceive(ctx.ext(), cmd.data(), static_cast<ULONG>(cmd.size()), reply, replySize,
                                          &length);
    }
    // Valid only after a successful exchange: after a failure length may still be 0xDEADBEEF, and
    // the range would run far past the reply array.
    Bytes replyBytes() const { return Bytes(reply, reply + length); }
    std::size_t count(const Bytes& values, std::uint8_t v) const { return std::count(values.begin(), values.end(), v); }

    vktest::ScriptedPortDevice dev;
    // Built on dev, so it has to be declared after it.
    vktest::ReaderContext ctx{dev};
    UCHAR reply[64] = {};
    ULONG length = 0;
};

TEST_F(PortTransport, OneExchangeFollowsTheRegisterSequence) {
    dev.queueReply(ccidReply(kSlotStatus, 7, 0x00, 0));
    ASSERT_EQ(exchange(), STATUS_SUCCESS);
    EXPECT_EQ(length, 10u);  // dwLength 0
    EXPECT_EQ(dev.dataWrites(), kGetSlotStatus);
    // The first 0x08 acknowledges the reply and the second closes the exchange.
    EXPECT_EQ(dev.controlWrites(), (Bytes{0x80, 0x04, 0x08, 0x08}));
    EXPECT_EQ(dev.dataReads(), 11u);  // ten reply bytes and the closing read
    EXPECT_EQ(+ctx.reader->UseShortTimeout, 1);

    // Control and data writes are each preceded by a status poll.
    const auto& log = dev.log();
    for (std::size_t i = 0; i < log.size(); ++i) {
        if (!log[i].write) continue;
        // A write at index 0 could have no poll before it; stopping here also keeps log[i - 1]
        // within bounds.
        ASSERT_GT(i, 0u);
        EXPECT_FALSE(log[i - 1].write);
        EXPECT_EQ(log[i - 1].reg, 1u) << "write " << i << " without a status poll before it";
    }
}

// The whole reply is dwLength + 10 bytes. In 32 bits 0xFFFFFFFF + 10 gives 9 and 0xFFFFFFF6 + 10
// gives 0, both of which would seem to fit into 64 bytes, so the comparison must not depend on
// that sum.
TEST_F(PortTransport, ReplyLengthIsCheckedAgainstTheBufferWithoutWrapAround) {
    struct Case {
        std::uint32_t dwLength;
        ULONG size;
        NTSTATUS expected;
    };
    const Case cases[] = {
        {54, 64, STATUS_SUCCESS},           // exactly the buffer
        {55, 64, STATUS_BUFFER_TOO_SMALL},  // one byte over
        {0xFFFFFFFFu, 64, STATUS_BUFFER_TOO_SMALL},
        {0xFFFFFFF6u, 64, STATUS_BUFFER_TOO_SMALL},  // + 10 would wrap to 0
        {0, 9, STATUS_BUFFER_TOO_SMALL},             // not even a header fits
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dwLength);
        vktest::ScriptedPortDevice d;
        vktest::ReaderContext context{d, 0x310};
        Bytes r = ccidReply(kSlotStatus, 7, 0, 0);
        // Overwrites the length field, low byte first, with a value the queued data need not
        // match: 0xFFFFFFF6 becomes F6 FF FF FF.
        r[1] = static_cast<std::uint8_t>(c.dwLength);
        r[2] = static_cast<std::uint8_t>(c.dwLength >> 8);
        r[3] = static_cast<std::uint8_t>(c.dwLength >> 16);
        r[4] = static_cast<std::uint8_t>(c.dwLength >> 24);
        // Only the accepted row needs real data: 10 + 54 fills the 64-byte buffer exactly.
        if (c.expected == STATUS_SUCCESS) r.resize(10 + c.dwLength, 0x5A);
        d.queueReply(r);
        Bytes cmd = kGetSlotStatus;
        UCHAR buf[64];
        ULONG len = 0xDEADBEEF;
        EXPECT_EQ(BusSpecificCCIDSendReceive(context.ext(), cmd.data(), 10, buf, c.size, &len), c.expected);
        if (c.expected == STATUS_SUCCESS) {
            EXPECT_EQ(len, 64u);
            continue;
        }
        EXPECT_EQ(len, 0xDEADBEEFu) << "length must stay unset";
        EXPECT_EQ(d.dataReads(), 5u) << "only the type and dwLength are read";
        EXPECT_EQ(d.controlWrites(), (Bytes{0x80, 0x04, 0x08})) << "no abort, one closing reply-done";
    }
}

TEST_F(PortTransport, TimeExtensionsAreAcknowledgedAndOnlyTheLastReplyIsKept) {
    for (int i = 0; i < 3; ++i) dev.queueReply(ccidReply(kSlotStatus, 7, 0x80, 1));
    const Bytes final = ccidReply(kSlotStatus, 7, 0x00, 0, {0xAA, 0xBB});
    dev.queueReply(final);
    ASSERT_EQ(exchange(), STATUS_SUCCESS);
    EXPECT_EQ(replyBytes(), final);
    // Three extensions take 10 + 1 reads each, and the final reply takes 10 + 2 + 1, which makes
    // 46.
    EXPECT_EQ(dev.dataReads(), 3 * 11u + 13u);  // four replies, four closing reads
    // One reply-done for each of the four replies, then the closing one.
    EXPECT_EQ(dev.controlWrites(), (Bytes{0x80, 0x04, 0x08, 0x08, 0x08, 0x08, 0x08}));
}

// The whole status byte is compared with 0x80. A reply with 0x81 therefore ends the exchange and
// is handed to the caller as it is.
TEST_F(PortTransport, OnlyStatusExactly0x80AsksForMoreTime) {
    const Bytes first = ccidReply(kSlotStatus, 7, 0x81, 1);
    dev.queueReply(first);
    dev.queueReply(ccidReply(kSlotStatus, 7, 0x00, 0));
    ASSERT_EQ(exchange(), STATUS_SUCCESS);
    EXPECT_EQ(replyBytes(), first);
    // A queued reply counts 11 bytes, since queueReply adds one for the closing read.
    EXPECT_EQ(dev.queuedBytes(), 11u) << "the second reply stays unread";
}

TEST_F(PortTransport, TimeExtensionLimitEndsTheExchangeAtThe1002ndReply) {
    ctx.reader->bLimitTimeExtension = 1;
    for (int i = 0; i < 1100; ++i) dev.queueReply(ccidReply(kSlotStatus, 7, 0x80, 1));
    EXPECT_EQ(exchange(), STATUS_IO_TIMEOUT);
    // 98 untouched replies of 11 bytes make 1078, plus the closing byte of reply 1002, which is
    // not read because that reply is never acknowledged.
    EXPECT_EQ(dev.queuedBytes(), (1100 - 1002) * 11u + 1) << "1002 replies read, the last not acknowledged";
    auto control = dev.controlWrites();
    // One abort writes 0x40 twice, so two runs leave four.
    EXPECT_EQ(count(control, 0x40), 4u) << "the abort sequence runs twice";
    EXPECT_EQ(control.back(), 0x08);
}

TEST_F(PortTransport, WithoutTheLimitALongRunOfTimeExtensionsGoesOn) {
    ctx.reader->bLimitTimeExtension = 0;
    // More than the 1002 replies at which the limit would have stepped in.
    for (int i = 0; i < 1500; ++i) dev.queueReply(ccidReply(kSlotStatus, 7, 0x80, 1));
    dev.queueReply(ccidReply(kSlotStatus, 7, 0x00, 0));
    EXPECT_EQ(exchange(), STATUS_SUCCESS);
    EXPECT_EQ(count(dev.controlWrites(), 0x40), 0u);
    EXPECT_EQ(dev.queuedBytes(), 0u);
}

// The bit the host waits for shows only on status reads at or after the deadline (a time-out
// although the condition was seen), or shortly before it (success).
TEST_F(PortTransport, AStatusReadAfterTheDeadlineCountsAsTimeOut) {
    for (host::Nanos readyAfter : {990 * host::kMillisecond, 1000 * host::kMillisecond}) {
        SCOPED_TRACE(readyAfter);
        // readyAfter is an absolute time, so the clock must start again from zero for each row.
        host::useVirtualClock();
        vktest::ScriptedPortDevice d;
        vktest::ReaderContext context{d, 0x320};
        // Bit 0 of the status means busy here: it is forced on until readyAfter and forced off
        // from then on.
        d.statusFilter = [&](std::uint8_t s) {
            return static_cast<std::uint8_t>(host::now() >= readyAfter ? s & ~0x01 : s | 0x01);
        };
        // Selects the one-second deadline that both rows are measured against. At 990 ms a poll
        // still sees the bit clear in time; at 1000 ms the first poll that sees it clear is
        // already too late.
        context.reader->UseShortTimeout = 1;
        NTSTATUS expected = readyAfter < 1000 * host::kMillisecond ? STATUS_SUCCESS : STATUS_IO_TIMEOUT;
        EXPECT_EQ(WaitUntilBulkOutIsReady(context.ext()), expected);
    }
}

TEST_F(PortTransport, FirstReplyByteMayTakeReplyTimeoutSeconds) {
    ctx.reader->ReplyTimeout = 50;
    const host::Nanos start = host::now();
    EXPECT_EQ(exchange(), STATUS_IO_TIMEOUT);  // the reader never answers
    const host::Nanos waited = host::now() - start;
    EXPECT_GE(waited, 50 * host::kSecond);
    // The extra 2 s leave room for the abort and the close, which must not wait for ReplyTimeout
    // again.
    EXPECT_LT(waited, 52 * host::kSecond);
    EXPECT_EQ(dev.controlWrites(), (Bytes{0x80, 0x04, 0x40, 0x40, 0x08}));
}

// Each failure of the exchange's table, with what the reader sees afterwards.
TEST_F(PortTransport, FailuresAbortAndCloseTheExchange) {
    struct Case {
        const char* name;
        std::function<void(vktest::ScriptedPortDevice&)> arrange;
        Bytes control;
    };
    const Bytes full = ccidReply(kSlotStatus, 7, 0x00, 0, {1, 2, 3});
    // The writes before the first 0x40 show how far the exchange got: none when the command could
    // not start, 0x80 and 0x04 once it was sent, and 0x08 once the reply was complete. From there
    // all rows end alike, with the two abort writes and a closing reply-done.
    const Case cases[] = {
        {"out-handshake stuck at command start",
         [](auto& d) {
             // Busy for 1.5 s: the start times out, the abort's own wait then succeeds.
             d.statusFilter = [](std::uint8_t s) {
                 return static_cast<std::uint8_t>(host::now() < 1500 * host::kMillisecond ? s | 0x01 : s);
             };
         },
         {0x40, 0x40, 0x08}},
        {"a later reply byte missing",
         [&](auto& d) { d.queueBytes(Bytes(full.begin(), full.begin() + 7)); },
         {0x80, 0x04, 0x40, 0x40, 0x08}},
        {"no BulkInReady after the final reply", [&](auto& d) { d.queueReply(full, false); },
         {0x80, 0x04, 0x08, 0x40, 0x40, 0x08}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The first row's filter compares with an absolute 1.5 s, which is right only if the clock
        // restarts here.
        host::useVirtualClock();
        vktest::ScriptedPortDevice d;
        vktest::ReaderContext context{d, 0x330};
        c.arrange(d);
        Bytes cmd = kGetSlotStatus;
        UCHAR buf[64];
        ULONG len = 0;
        EXPECT_EQ(BusSpecificCCIDSendReceive(context.ext(), cmd.data(), 10, buf, sizeof(buf), &len),
                  STATUS_IO_TIMEOUT);
        EXPECT_EQ(d.controlWrites(), c.control);
    }
}

TEST_F(PortTransport, AbortWaitsTenMillisecondsBetweenItsTwoWrites) {
    const host::Nanos start = host::now();
    EXPECT_EQ(Abort(ctx.ext()), STATUS_SUCCESS);
    // Has to be an ASSERT, because at[0] and at[1] are read below.
    ASSERT_EQ(dev.controlWrites(), (Bytes{0x40, 0x40}));
    std::vector<host::Nanos> at;
    for (const auto& a : dev.log())
        if (a.write) at.push_back(a.at);
    EXPECT_GE(at[1] - at[0], 10 * host::kMillisecond);
    EXPECT_LT(at[0] - start, host::kMillisecond) << "the first write needs no handshake";
}

}  // namespace
