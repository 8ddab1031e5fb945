// The contact-level primitives against the emulated reader: the register escapes, the
// register-level transparent exchange with its exact traffic and sample packing, and the bit
// reversal.
#include "memcard/sync_primitives.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "emu/card/sync_card.h"
#include "sync_card_fixture.h"

namespace {

using synctest::Bytes;

// The escapes MyTranparentIo should send for these steps, the register's hold bit starting at
// `hold`: per phase the reset, clock and data bits, the read, and the hold bit only if it differs.
std::vector<Bytes> registerTraffic(const Bytes& steps, bool hold) {
    // The low nibble is a step's first phase, the high nibble its second. In each, bits 0, 1 and 2
    // go out under the register masks 0x02, 0x04 and 0x08, and bit 3 is the level wanted for mask
    // 0x01. The phases of step 0xEC differ in the clock bit alone, 0 then 1, so the step is one
    // rising clock edge with the data line released.
    std::vector<Bytes> out;
    for (std::uint8_t step : steps) {
        for (const std::uint8_t nibble :
             {static_cast<std::uint8_t>(step & 0x0F), static_cast<std::uint8_t>(step >> 4)}) {
            out.push_back({0x0B, 0xAC, 0x02, static_cast<std::uint8_t>(nibble & 1)});
            out.push_back({0x0B, 0xAC, 0x04, static_cast<std::uint8_t>(nibble >> 1 & 1)});
            out.push_back({0x0B, 0xAC, 0x08, static_cast<std::uint8_t>(nibble >> 2 & 1)});
            out.push_back({0x14, 0xAC});
            const bool wanted = (nibble & 0x08) != 0;
            // The hold write follows the phase's read, so that read still sees the old hold level.
            if (wanted != hold) out.push_back({0x0B, 0xAC, 0x01, static_cast<std::uint8_t>(wanted)});
            hold = wanted;
        }
    }
    return out;
}

// The same bytes serve as input for MyTranparentIo and as an escape to the reader itself, which
// lets the tests compare both results. The two leading bytes are not steps: 41 steps make a
// payload of 43 bytes.
Bytes payloadOf(const Bytes& steps) {
    Bytes p;
    p.reserve(steps.size() + 2);
    p.push_back(0x06);
    p.push_back(0x00);
    p.insert(p.end(), steps.begin(), steps.end());
    return p;
}

// The 41 answer steps of the transparent power-ups.
Bytes answerSteps() {
    // Eight lead-in steps, 32 clocks and one idle step. 0xCC keeps reset and clock low, 0xDD
    // raises reset, 0xFF holds the clock high while reset is high, and 0xEC raises the clock in
    // its second phase.
    Bytes s = {0xCC, 0xCC, 0xCC, 0xCC, 0xDD, 0xFF, 0xDD, 0xCC};
    s.insert(s.end(), 32, 0xEC);
    s.push_back(0xCC);
    return s;
}

class SyncPrimitives : public synctest::SyncReaderTest {
protected:
    struct Transparent {
        NTSTATUS status;
        ULONG count;
        Bytes out;
    };
    // The payload is taken by value because the call gets a non-const pointer to it. The count and
    // out byte 0 start with marker values, so a test can tell whether they were written. The
    // marker needs a room of at least 1.
    Transparent transparent(Bytes payload, std::size_t room = 64) {
        Transparent t{0, 0xABCD, Bytes(room, 0x00)};
        t.out[0] = 0x5E;
        t.status = MyTranparentIo(ext(), payload.data(), static_cast<ULONG>(payload.size()), t.out.data(),
                                  static_cast<ULONG>(room), &t.count);
        return t;
    }
};

// 0x12 is 0001 0010 and reads 0100 1000, 0x48, from the other end. 0xA5, 0x00 and 0xFF are their
// own mirror image, so it takes the asymmetric pairs to catch a function that returns its input.
TEST(MirrorByte, ReversesTheBitOrder) {
    const std::pair<UCHAR, UCHAR> cases[] = {{0x01, 0x80}, {0x12, 0x48}, {0xA5, 0xA5}, {0x00, 0x00},
                                             {0xFF, 0xFF}, {0xF0, 0x0F}, {0x80, 0x01}, {0x85, 0xA1}};
    for (const auto& [in, out] : cases) EXPECT_EQ(MirrorByte(in), out) << int(in);
    for (int b = 0; b < 256; ++b) ASSERT_EQ(MirrorByte(MirrorByte(static_cast<UCHAR>(b))), b);
}

TEST_F(SyncPrimitives, RegisterEscapesSendTheirBytesAndTakeTheValueOnlyOnSuccess) {
    EXPECT_EQ(WriteBit(ext(), 0xAC, 0x04, 1), STATUS_SUCCESS);
    UCHAR value = 0x77;
    EXPECT_EQ(ReadRegisterRDCHIP(ext(), 0xAC, &value), STATUS_SUCCESS);
    EXPECT_EQ(value, 0x0D) << "hold, clock and the released data line";
    EXPECT_EQ(escapes(), (std::vector<Bytes>{{0x0B, 0xAC, 0x04, 0x01}, {0x14, 0xAC}}));

    struct Case {
        const char* name;
        std::uint8_t bStatus;
        std::uint8_t bError;
        Bytes data;
        NTSTATUS status;
    };
    // One byte of reply data is the leading byte with no value behind it, and 17 bytes are more
    // than the call has room for. Both replies report success, so the length alone must stop them.
    const Case cases[] = {
        {"reader error", 0x40, emu::ccid::HW_ERROR, {}, CCIDErrorToNtStatus(0xFB)},
        {"reply without the value", 0x00, 0, {0x00}, STATUS_INVALID_PARAMETER},
        {"reply beyond its room", 0x00, 0, Bytes(17, 0x0D), STATUS_BUFFER_TOO_SMALL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        intercept([&](std::size_t, std::span<const std::uint8_t> command, emu::ReplyPlan& plan) {
            synctest::planReply(command, plan, c.bStatus, c.bError, c.data);
            return true;
        });
        value = 0x77;
        EXPECT_EQ(ReadRegisterRDCHIP(ext(), 0xAC, &value), c.status);
        EXPECT_EQ(value, 0x77);
    }
}

TEST_F(SyncPrimitives, EachPhaseIsThreeLineWritesAReadAndTheHoldLineOnlyWhenItDiffers) {
    struct Case {
        const char* name;
        bool clearHoldFirst;
        Bytes steps;
        std::vector<Bytes> traffic;
    };
    // 0x7D runs its D first, with hold and reset high and the clock low, then 7 with hold low, so
    // the hold write is the ninth and last escape. In the 0xCC case the cleared hold line is
    // raised after the first read, and the second phase needs no further write.
    const Case cases[] = {
        {"EC with hold already set",
         false,
         {0xEC},
         {{0x0B, 0xAC, 0x02, 0},
          {0x0B, 0xAC, 0x04, 0},
          {0x0B, 0xAC, 0x08, 1},
          {0x14, 0xAC},
          {0x0B, 0xAC, 0x02, 0},
          {0x0B, 0xAC, 0x04, 1},
          {0x0B, 0xAC, 0x08, 1},
          {0x14, 0xAC}}},
        {"CC after hold was cleared",
         true,
         {0xCC},
         {{0x0B, 0xAC, 0x02, 0},
          {0x0B, 0xAC, 0x04, 0},
          {0x0B, 0xAC, 0x08, 1},
          {0x14, 0xAC},
          {0x0B, 0xAC, 0x01, 1},
          {0x0B, 0xAC, 0x02, 0},
          {0x0B, 0xAC, 0x04, 0},
          {0x0B, 0xAC, 0x08, 1},
          {0x14, 0xAC}}},
        {"hold low in the second phase only",
         false,
         {0x7D},
         {{0x0B, 0xAC, 0x02, 1},
          {0x0B, 0xAC, 0x04, 0},
          {0x0B, 0xAC, 0x08, 1},
          {0x14, 0xAC},
          {0x0B, 0xAC, 0x02, 1},
          {0x0B, 0xAC, 0x04, 1},
          {0x0B, 0xAC, 0x08, 1},
          {0x14, 0xAC},
          {0x0B, 0xAC, 0x01, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The expected hold writes depend on the level before the exchange, so each case sets it
        // first. The traffic of this escape is then dropped and does not enter the comparison.
        escape({0x0B, 0xAC, 0x01, static_cast<std::uint8_t>(c.clearHoldFirst ? 0 : 1)});
        clearTraffic();
        const Transparent t = transparent(payloadOf(c.steps));
        EXPECT_EQ(t.status, STATUS_SUCCESS);
        EXPECT_EQ(t.count, 1u);
        EXPECT_EQ(escapes(), c.traffic);
    }
}

TEST_F(SyncPrimitives, TheFixedSequencesGiveTheirExactTrafficAndAgreeWithTheTransparentEscape) {
    struct Case {
        const char* name;
        std::shared_ptr<emu::SyncCard> card;
        Bytes before;  // escapes that set the lines up, each after a reset-and-answer
        Bytes steps;
        ULONG count;
        Bytes samples;  // out bytes 1 on
    };
    Bytes type2Steps(64, 0xEC);
    type2Steps.push_back(0xCC);
    // The first sample of a byte ends up in bit 0, so seven ones and a zero give 0x7F. The 41st
    // sample is alone in the last byte and sits in bit 7, hence 0x80. For the type-2 card, 0xA1 is
    // 0x85 mirrored.
    const Case cases[] = {
        // Seven released samples, the first answer bit (0), the 32 bits, released once more.
        {"41 steps, two-wire card",
         std::make_shared<emu::TwoWireCard>(),
         {0x0B, 0xAC, 0x01, 0},
         answerSteps(),
         6,
         {0x7F, 0xA2, 0x13, 0x10, 0x91, 0x80}},
        {"41 steps, three-wire card",
         std::make_shared<emu::ThreeWireCard>(),
         {0x0B, 0xAC, 0x01, 0},
         answerSteps(),
         6,
         {0x7F, 0x92, 0x23, 0x10, 0x91, 0x80}},
        // The card's bits arrive most significant first: each packed byte is the answer byte
        // mirrored.
        {"65 steps, type-2 card",
         std::make_shared<emu::Type2Card>(),
         {0x0B, 0xAC, 0x10, 1},
         type2Steps,
         9,
         {0xA1, 0x0C, 0x20, 0x48, 0x56, 0x3A, 0x80, 0xCF, 0x80}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        insert(c.card);
        escape({0x07});
        escape(c.before);
        // before[2] is the mask that was written. The cases with mask 0x01 cleared the hold line,
        // so one hold write is expected in the first phase. The type-2 case writes mask 0x10
        // instead and starts with hold high.
        const bool hold = c.before[2] != 0x01;
        clearTraffic();
        const Transparent t = transparent(payloadOf(c.steps));
        EXPECT_EQ(t.status, STATUS_SUCCESS);
        EXPECT_EQ(t.count, c.count);
        EXPECT_EQ(t.out[0], 0x5E) << "out byte 0 is not written";
        EXPECT_EQ(Bytes(t.out.begin() + 1, t.out.begin() + 1 + c.count), c.samples);
        EXPECT_EQ(escapes(), registerTraffic(c.steps, hold));

        // The first run has clocked the card through its answer, so card and lines are brought
        // back to the same start before the reader performs the steps itself.
        escape({0x07});
        escape(c.before);
        const Bytes reply = escape(payloadOf(c.steps));
        EXPECT_EQ(Bytes(reply.begin() + 1, reply.end()), c.samples) << "the reader's own exchange";
    }
}

TEST_F(SyncPrimitives, SamplesPackEightToAByteFirstSampleInBitZero) {
    struct Case {
        const char* name;
        Bytes steps;  // 0x88 pulls the data line low in both phases, 0xCC leaves it released
        Bytes samples;
    };
    // A sample enters at bit 7 and moves down one place with each later one, so after eight the
    // first is in bit 0. An incomplete byte is not moved down further: 0, 1 stays in bits 6 and 7
    // and gives 0x80, not 0x02.
    const Case cases[] = {
        {"1, 0, 0, 0, 0, 0, 0, 0", {0xCC, 0x88, 0x88, 0x88, 0x88, 0x88, 0x88, 0x88}, {0x01}},
        {"0, 1: entered at bit 7", {0x88, 0xCC}, {0x80}},
        {"nine samples, the ninth alone",
         {0x88, 0x88, 0x88, 0x88, 0x88, 0x88, 0x88, 0xCC, 0xCC},
         {0x80, 0x80}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Transparent t = transparent(payloadOf(c.steps));
        ASSERT_EQ(t.status, STATUS_SUCCESS);
        EXPECT_EQ(Bytes(t.out.begin() + 1, t.out.begin() + 1 + t.count), c.samples);
        const Bytes reply = escape(payloadOf(c.steps));
        EXPECT_EQ(Bytes(reply.begin() + 1, reply.end()), c.samples) << "as the reader packs them";
    }
}

TEST_F(SyncPrimitives, AFailingExchangeEndsTheExchangeAtOnceWithItsStatus) {
    struct Case {
        const char* name;
        // Exchanges 0 to 8 belong to step 1, 9 to 16 to step 2 and 17 to 24 to step 3. The hold
        // write follows three line writes and a read, so it is number 4. Step 2 writes its lines
        // in 9 to 11 and reads in 12.
        std::size_t failing;  // counted from the first exchange of MyTranparentIo
    };
    // Steps CC CC CC with the hold line cleared: step 1 takes 5 + 4 exchanges, the others 4 + 4.
    const Case cases[] = {
        {"the first line write", 0},
        {"the hold write", 4},
        {"the register read of step 2", 12},
        {"the last read", 24},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        escape({0x0B, 0xAC, 0x01, 0});
        clearTraffic();
        // Returning false leaves an exchange to the emulated reader, so those before the chosen
        // number succeed.
        intercept([&](std::size_t number, std::span<const std::uint8_t> command, emu::ReplyPlan& plan) {
            if (number != c.failing) return false;
            synctest::planReply(command, plan, 0x40, emu::ccid::HW_ERROR);
            return true;
        });
        const Transparent t = transparent(payloadOf({0xCC, 0xCC, 0xCC}));
        // Removed before the next round, whose hold write would otherwise pass through it as well.
        intercept(nullptr);
        EXPECT_EQ(t.status, CCIDErrorToNtStatus(0xFB));
        EXPECT_EQ(t.count, 0xABCDu) << "out count not set";
        EXPECT_EQ(escapes().size(), c.failing + 1) << "nothing after the failure";
    }
}

TEST_F(SyncPrimitives, MyTranparentIoRefusesWhatItCannotHoldBeforeSendingAnything) {
    struct Case {
        const char* name;
        Bytes payload;
        std::size_t room;
        NTSTATUS status;
    };
    // 41 steps need 6 packed bytes and the leading one, 7 in all, so 6 is one short and the call
    // with 7 further down succeeds. A single step needs 2.
    const Case cases[] = {
        {"41 steps into 6 bytes", payloadOf(answerSteps()), 6, STATUS_BUFFER_TOO_SMALL},
        {"one step into its leading byte only", payloadOf({0xCC}), 1, STATUS_BUFFER_TOO_SMALL},
        {"no mode byte", {0x06}, 64, STATUS_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clearTraffic();
        EXPECT_EQ(transparent(c.payload, c.room).status, c.status);
        EXPECT_TRUE(escapes().empty());
    }
    EXPECT_EQ(transparent(payloadOf(answerSteps()), 7).status, STATUS_SUCCESS) << "exactly enough";
}

}  // namespace
