// The synchronous card models driven line by line, and the reader's contact-level escapes that
// drive them: the register, the transparent steps, the card protocols the firmware runs, and the
// payload checks.
#include "emu/card/sync_card.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "emu/card/card.h"
#include "emu/ccid/escape.h"
#include "emu/reader/sync_contacts.h"
#include "firmware_fixture.h"

namespace {

using emu::SyncCommand;
using emu::SyncLines;
using emutest::Bytes;
namespace ccid = emu::ccid;

// The host's end of a card's lines, for the card tests: each change one line at a time.
class Bench {
public:
    // Powers the card at once with the default levels, so a test's first set() is already a change
    // against levels the card has seen.
    explicit Bench(emu::SyncCard& card) : card_(card) { card_.powerOn(lines_); }

    // The member pointer picks the one line to change. The card is driven after each change, so it
    // sees a single edge per call and can tell a start or stop from a data bit by the order of
    // calls.
    void set(bool SyncLines::*line, bool level) {
        lines_.*line = level;
        card_.drive(lines_);
    }
    // The data line is shared: it reads high only while both the bench and the card let it go. A
    // bench that leaves data low would therefore read 0 whatever the card answers.
    bool line() const { return lines_.data && card_.data(); }

    void pulse() {
        set(&SyncLines::clock, true);
        set(&SyncLines::clock, false);
    }
    // A two-wire command ends with the clock high, a three-wire command with it low. Raising the
    // clock only when it is low gives exactly one falling edge in both cases.
    void fall() {
        if (!lines_.clock) set(&SyncLines::clock, true);
        set(&SyncLines::clock, false);
    }
    void resetPulse() {
        set(&SyncLines::reset, true);
        // The clock pulse while reset is high is what makes this a reset. Without it the same
        // reset edges are a break, as brk() sends them.
        pulse();
        set(&SyncLines::reset, false);
    }
    void brk() {
        set(&SyncLines::clock, false);
        set(&SyncLines::reset, true);
        set(&SyncLines::reset, false);
    }
    // `bits` bits as the card puts them out: the first on the line now, each next one after a
    // clock pulse; least significant bit first into each byte.
    Bytes clockOut(std::size_t bytes, bool msbFirst = false) {
        Bytes out(bytes, 0);
        for (std::size_t bit = 0; bit < bytes * 8; ++bit) {
            // No pulse comes before the first bit, so n bytes take 8n - 1 pulses, 31 for a
            // four-byte answer. The last bit is still on the line on return, and the caller needs
            // one more pulse to see it released.
            if (bit > 0) pulse();
            if (line()) out[bit / 8] |= static_cast<std::uint8_t>(1u << (msbFirst ? 7 - bit % 8 : bit % 8));
        }
        return out;
    }
    // Bytes of outgoing data after a read command: each bit after a falling edge.
    Bytes read(std::size_t bytes) {
        Bytes out(bytes, 0);
        for (std::size_t bit = 0; bit < bytes * 8; ++bit) {
            // Here the edge comes before every bit, the first included, so n bytes take 8n falling
            // edges. The last bit stays on the line, and a read that ends there needs one more
            // fall() or a break before the next command.
            fall();
            if (line()) out[bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));
        }
        return out;
    }
    // Sends control, address and data as one 24-bit word, least significant bit first: {0x30,
    // 0xFC, 0} becomes 0x00FC30, so the control byte leaves first. Fewer bits than 24 make a
    // deliberately incomplete command. On return clock and data are both high, which read() and
    // process() need to see the card's own level.
    void twoWire(const SyncCommand& c, unsigned bits = 24) {
        const std::uint32_t word = c.control | c.address << 8 | static_cast<std::uint32_t>(c.data) << 16;
        set(&SyncLines::clock, true);
        set(&SyncLines::data, false);  // start
        set(&SyncLines::clock, false);
        // Within the loop data changes only while the clock is low. A change while it is high
        // would be taken for a start or a stop.
        for (unsigned i = 0; i < bits; ++i) {
            set(&SyncLines::data, ((word >> i) & 1) != 0);
            pulse();
        }
        set(&SyncLines::data, false);
        set(&SyncLines::clock, true);
        set(&SyncLines::data, true);  // stop
    }
    // The same 24-bit word as in twoWire(), but framed by reset staying high instead of by start
    // and stop. Data is released before reset falls, so that the card alone decides the level
    // afterwards.
    void threeWire(const SyncCommand& c) {
        const std::uint32_t word = c.control | c.address << 8 | static_cast<std::uint32_t>(c.data) << 16;
        set(&SyncLines::reset, true);
        for (unsigned i = 0; i < 24; ++i) {
            set(&SyncLines::data, ((word >> i) & 1) != 0);
            pulse();
        }
        set(&SyncLines::data, true);
        set(&SyncLines::reset, false);
    }
    // Falling edges until the card lets the data line go.
    unsigned process() {
        unsigned clocks = 0;
        // A line that is already high gives 0, so the count is right only if the card pulls low as
        // soon as the command ends. The limit turns a card that never lets go into a failed
        // comparison instead of an endless loop.
        while (!line() && clocks < 10000) {
            fall();
            ++clocks;
        }
        return clocks;
    }

private:
    // Not owned: the card must outlive the bench. Tests change the card's memory and code directly
    // while the bench drives its lines.
    emu::SyncCard& card_;
    SyncLines lines_;
};

// ---- The cards on their own ----

TEST(SyncCardAnswer, EachFamilyClocksItsAnswerOutInItsOrderThenReleasesTheLine) {
    struct Case {
        const char* name;
        std::shared_ptr<emu::SyncCard> card;
        Bytes answer;  // as configured, or empty for the default
        bool select;
        bool msbFirst;
        Bytes expected;
    };
    // Bits come out in the order the family uses: 0xA2 least significant bit first starts with 0,
    // while 0x85 most significant bit first starts with 1. The answer ending in 0x00 is the one
    // whose last bit is 0, so there the release shows as a change from low to high.
    const Case cases[] = {
        {"two-wire default",
         std::make_shared<emu::TwoWireCard>(),
         {},
         false,
         false,
         {0xA2, 0x13, 0x10, 0x91}},
        {"two-wire FF FF FF 00",
         std::make_shared<emu::TwoWireCard>(),
         {0xFF, 0xFF, 0xFF, 0x00},
         false,
         false,
         {0xFF, 0xFF, 0xFF, 0x00}},
        {"three-wire default",
         std::make_shared<emu::ThreeWireCard>(),
         {},
         false,
         false,
         {0x92, 0x23, 0x10, 0x91}},
        {"type-2, most significant bit first",
         std::make_shared<emu::Type2Card>(),
         {},
         true,
         true,
         {0x85, 0x30, 0x04, 0x12, 0x6A, 0x5C, 0x01, 0xF3}},
        {"type-2 with its control line low says nothing",
         std::make_shared<emu::Type2Card>(),
         {},
         false,
         true,
         Bytes(8, 0xFF)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.answer.empty()) c.card->setAnswer(c.answer);
        Bench bench(*c.card);
        bench.resetPulse();
        // Select is raised only after the reset pulse, and a type-2 card still answers. Left low,
        // the same card gives eight bytes of 0xFF, which is just the released line.
        bench.set(&SyncLines::select, c.select);
        EXPECT_EQ(bench.clockOut(c.expected.size(), c.msbFirst), c.expected);
        bench.pulse();
        EXPECT_TRUE(bench.line()) << "released after the last bit";
    }
}

TEST(SyncCardAnswer, NeedsPowerAndAClockPulseDuringReset) {
    emu::TwoWireCard card;
    // With an answer of zeros only, any bit the card puts out pulls the line low, so a high line
    // proves that it is silent.
    card.setAnswer({0x00, 0x00, 0x00, 0x00});
    {
        // Power comes on with reset and clock high: no edge, no armed reset.
        SyncLines high;
        high.reset = high.clock = true;
        // The levels are passed with power-on itself, past the Bench, because a Bench starts from
        // the default levels and would produce the edges this step must avoid.
        card.powerOn(high);
        high.reset = false;
        card.drive(high);
        EXPECT_TRUE(card.data());
    }
    card.deactivate();
    Bench bench(card);
    bench.set(&SyncLines::reset, true);
    bench.set(&SyncLines::reset, false);
    EXPECT_TRUE(bench.line()) << "reset without a clock pulse is a break";
    bench.resetPulse();
    EXPECT_FALSE(bench.line());
    card.deactivate();
    EXPECT_TRUE(card.data()) << "an unpowered card leaves the line alone";
}

TEST(TwoWireCard, ReadCommandsStreamTheirMemoryUntilTheEndOrABreak) {
    auto card = std::make_shared<emu::TwoWireCard>();
    Bytes memory(256);
    // Multiplying by an odd number makes all 256 values different, so a read from a wrong address
    // cannot pass. Address 0xFC holds 0xF5, for example.
    for (std::size_t i = 0; i < memory.size(); ++i) memory[i] = static_cast<std::uint8_t>(i * 3 + 1);
    card->setMainMemory(0, memory);
    card->setProtection(0xFFFFFF0F);
    card->setErrorCounter(0x03);
    Bench bench(*card);
    bench.resetPulse();
    // Runs the answer to its end: 31 pulses here and one more below, after which the card has
    // released the line and the first command starts from idle.
    bench.clockOut(4);
    bench.pulse();

    // Four bytes are left from 0xFC on, F5 F8 FB FE, and the fifth byte read must be 0xFF. A card
    // that wrapped to address 0 would give 0x01 instead.
    bench.twoWire({emu::TwoWireCard::kReadMainMemory, 0xFC, 0});
    Bytes tail(memory.end() - 4, memory.end());
    tail.push_back(0xFF);  // released after the last byte
    EXPECT_EQ(bench.read(5), tail);

    bench.twoWire({emu::TwoWireCard::kReadProtectionMemory, 0, 0});
    // The protection bits come as a 32-bit word, lowest byte first, so 0xFFFFFF0F starts with
    // 0x0F. A 0 bit marks a protected byte, here bytes 4 to 7.
    EXPECT_EQ(bench.read(4), (Bytes{0x0F, 0xFF, 0xFF, 0xFF}));
    bench.fall();  // one more falling edge after the last bit ends the read
    bench.twoWire({emu::TwoWireCard::kReadSecurityMemory, 0, 0});
    EXPECT_EQ(bench.read(4), (Bytes{0x03, 0x00, 0x00, 0x00})) << "the code stays hidden";
    bench.fall();

    bench.twoWire({emu::TwoWireCard::kReadMainMemory, 0x10, 0});
    // The second byte is 0x34, whose last bit is 0, so the card is holding the line low when the
    // break comes. The high line after it therefore shows that the read was ended.
    EXPECT_EQ(bench.read(2), (Bytes{memory[0x10], memory[0x11]}));
    bench.brk();
    EXPECT_TRUE(bench.line());
    bench.twoWire({emu::TwoWireCard::kReadMainMemory, 0x80, 0});
    EXPECT_EQ(bench.read(1), (Bytes{memory[0x80]})) << "a new command after the break";

    // 23 bits between start and stop are no command.
    bench.brk();
    bench.twoWire({emu::TwoWireCard::kReadMainMemory, 0x20, 0}, 23);
    // Address 0x20 holds 0x61, so 0xFF means that no read started. The command list below confirms
    // it: it has no entry for 0x20.
    EXPECT_EQ(bench.read(1), (Bytes{0xFF}));
    EXPECT_EQ(card->commands(),
              (std::vector<SyncCommand>{
                  {0x30, 0xFC, 0}, {0x34, 0, 0}, {0x31, 0, 0}, {0x30, 0x10, 0}, {0x30, 0x80, 0}}));
}

TEST(TwoWireCard, ChangesNeedTheCodeAndKeepProtectedBytes) {
    auto card = std::make_shared<emu::TwoWireCard>();
    card->setReferenceData({0x11, 0x22, 0x33});
    card->setMainMemory(0x05, {0x55});
    card->setProtection(~(1u << 0x06));  // byte 6 protected
    Bench bench(*card);
    // Clocks each command to the end of its processing, so the next one meets an idle card, and
    // returns how many falling edges that took.
    const auto write = [&](std::uint8_t control, std::uint8_t address, std::uint8_t data) {
        bench.twoWire({control, address, data});
        return bench.process();
    };
    using C = emu::TwoWireCard;

    // Refusal does not show on the lines: an unverified write takes as many clocks as a real one.
    // Only the memory tells them apart.
    EXPECT_EQ(write(C::kUpdateMainMemory, 0x40, 0xAB), C::kWriteClocks) << "processed, but";
    EXPECT_EQ(card->mainMemory()[0x40], 0xFF) << "nothing changes before verification";

    // A wrong code costs an attempt.
    EXPECT_EQ(write(C::kUpdateSecurityMemory, 0, 0x06), C::kWriteClocks);
    EXPECT_EQ(write(C::kCompareVerificationData, 1, 0x11), C::kCompareClocks);
    write(C::kCompareVerificationData, 2, 0x99);
    write(C::kCompareVerificationData, 3, 0x33);
    EXPECT_FALSE(card->verified());
    EXPECT_EQ(card->errorCounter(), 0x06);
    // Comparing without clearing a counter bit first does not verify either.
    write(C::kCompareVerificationData, 1, 0x11);
    write(C::kCompareVerificationData, 2, 0x22);
    write(C::kCompareVerificationData, 3, 0x33);
    EXPECT_FALSE(card->verified());

    // Clears the next counter bit, 0x06 to 0x04, which opens a new attempt; the same three
    // compares that failed just above now verify.
    write(C::kUpdateSecurityMemory, 0, 0x04);
    write(C::kCompareVerificationData, 1, 0x11);
    write(C::kCompareVerificationData, 2, 0x22);
    write(C::kCompareVerificationData, 3, 0x33);
    ASSERT_TRUE(card->verified());
    // The counter keeps three bits, so writing 0xFF reads back as 0x07.
    write(C::kUpdateSecurityMemory, 0, 0xFF);
    EXPECT_EQ(card->errorCounter(), 0x07) << "attempts restored";

    // The order matters. Protecting a byte needs data equal to what it holds: byte 5 holds 0x55
    // and is offered 0x54, so its bit stays 1, while byte 7 still holds 0xFF and matches. The
    // later update of byte 7 then has to fail.
    write(C::kUpdateMainMemory, 0x40, 0xAB);
    write(C::kUpdateMainMemory, 0x06, 0x00);
    write(C::kWriteProtectionMemory, 0x05, 0x54);  // data differs: stays unprotected
    write(C::kWriteProtectionMemory, 0x07, 0xFF);
    write(C::kUpdateMainMemory, 0x07, 0x00);
    const Bytes memory = card->mainMemory();
    EXPECT_EQ(memory[0x40], 0xAB);
    EXPECT_EQ(memory[0x06], 0xFF) << "protected";
    EXPECT_EQ(memory[0x07], 0xFF) << "protected by the write with matching data";
    EXPECT_EQ(card->protection(), ~(1u << 0x06) & ~(1u << 0x07));

    // A break during processing leaves the memory as it was.
    bench.twoWire({C::kUpdateMainMemory, 0x41, 0x12});
    // One clock into processing, then the break: the new value must not have reached the memory by
    // then.
    bench.fall();
    bench.brk();
    EXPECT_TRUE(bench.line());
    EXPECT_EQ(card->mainMemory()[0x41], 0xFF);

    card->deactivate();
    EXPECT_FALSE(card->verified()) << "power off forgets the code";
}

TEST(ThreeWireCard, CommandsCarryTenAddressBitsAndNeedTheCode) {
    auto card = std::make_shared<emu::ThreeWireCard>();
    Bytes memory(1021);
    // The page number is added because 256 * 5 is a multiple of 256, and without it all pages
    // would look alike. With it 0x020 holds 0xA0 and 0x120 holds 0xA1, so dropped upper address
    // bits show.
    for (std::size_t i = 0; i < memory.size(); ++i) memory[i] = static_cast<std::uint8_t>(i * 5 + i / 256);
    card->setMemory(0, memory);
    card->setCode({0xA1, 0xB2});
    card->setProtected(0x1F1, true);
    Bench bench(*card);
    using C = emu::ThreeWireCard;

    // The top two bits of the control byte are address bits 9 and 8, the low six the command. 0x4E
    // is 01 001110, so with 0xF0 the address is 0x1F0; 0xCC is 11 001100, so with 0xFF it is
    // 0x3FF.
    bench.threeWire({0x4E, 0xF0, 0});  // read 8 bits from 0x1F0
    EXPECT_EQ(bench.read(3), (Bytes{memory[0x1F0], memory[0x1F1], memory[0x1F2]}));
    bench.brk();
    bench.threeWire({0xCC, 0xFF, 0});  // read 9 bits from 0x3FF: the code byte, hidden, then released
    EXPECT_EQ(bench.read(2), (Bytes{0x00, 0xFF})) << "code reads 0, protection bit 1, then released";
    bench.brk();
    // 9-bit read at 0x1F1: the byte, then its protection bit 0.
    bench.threeWire({0x4C, 0xF1, 0});
    // Sixteen clocks cover eight data bits, the protection bit and seven bits of the next byte.
    // With 0xBB at 0x1F2 the second byte is 0x3B shifted up by one, plus the 0 for protected:
    // 0x76.
    const Bytes nine = bench.read(2);
    EXPECT_EQ(nine[0], memory[0x1F1]);
    EXPECT_EQ(nine[1] & 0x01, 0) << "protected";
    EXPECT_EQ(nine[1] >> 1 & 0x7F, memory[0x1F2] & 0x7F) << "the next byte follows at once";
    bench.brk();

    const auto write = [&](std::uint8_t control, std::uint8_t address, std::uint8_t data) {
        bench.threeWire({control, address, data});
        return bench.process();
    };
    EXPECT_EQ(write(0x73, 0x20, 0x5A), C::kWriteClocks);
    EXPECT_EQ(card->memory()[0x120], memory[0x120]) << "not verified";

    // The counter and the two code bytes sit at the top of the address space, 0x3FD to 0x3FF,
    // right after the 1021 bytes set above. The order is as on the two-wire card: spend a counter
    // bit, compare both bytes, then restore the counter.
    write(0xF2, 0xFD, 0xFE);  // error counter at 1021: one bit cleared
    EXPECT_EQ(write(0xCD, 0xFE, 0xA1), C::kCompareClocks);
    write(0xCD, 0xFF, 0xB2);
    ASSERT_TRUE(card->verified());
    EXPECT_EQ(card->errorCounter(), 0xFE);
    write(0xF3, 0xFD, 0xFF);
    EXPECT_EQ(card->errorCounter(), 0xFF);

    write(0x73, 0x20, 0x5A);  // 0x120
    write(0x71, 0xF1, 0x00);  // 0x1F1 is protected
    write(0x71, 0x22, 0x77);  // 0x122, protected afterwards
    // The write to 0x122 just before also set its protection, so this one must be ignored and 0x77
    // must remain.
    write(0x73, 0x22, 0x78);
    write(0x30, 0x30, memory[0x030]);  // protect 0x030 with matching data
    const Bytes after = card->memory();
    EXPECT_EQ(after[0x120], 0x5A);
    EXPECT_EQ(after[0x1F1], memory[0x1F1]);
    EXPECT_EQ(after[0x122], 0x77);
    EXPECT_TRUE(card->isProtected(0x122));
    EXPECT_TRUE(card->isProtected(0x030));
}

TEST(ThreeWireCard, AWrongCodeByteEndsTheAttempt) {
    emu::ThreeWireCard card;
    card.setCode({0x01, 0x02});
    Bench bench(card);
    // Clears bit 7, where the test above clears bit 0: the attempt does not depend on which bit is
    // spent.
    bench.threeWire({0xF2, 0xFD, 0x7F});
    bench.process();
    bench.threeWire({0xCD, 0xFE, 0x01});
    bench.process();
    bench.threeWire({0xCD, 0xFF, 0x03});
    bench.process();
    // The right second byte comes too late. The mismatch closed the attempt, and a new one would
    // need another counter bit, so the counter stays at 0x7F.
    bench.threeWire({0xCD, 0xFF, 0x02});
    bench.process();
    EXPECT_FALSE(card.verified());
    EXPECT_EQ(card.errorCounter(), 0x7F);
}

// ---- The escapes ----

constexpr std::uint8_t kEscape = ccid::RDR_to_PC_Escape;
// These are bStatus values: the low two bits give the card state, 0 active, 1 inactive, 2 absent,
// and 0x40 is added when the command failed. 0x41 is thus a failure with an inactive card.
constexpr std::uint8_t kActive = 0x00;
constexpr std::uint8_t kInactive = 0x01;
constexpr std::uint8_t kNoCard = 0x02;
constexpr std::uint8_t kFailedInactive = 0x41;
constexpr std::uint8_t kFailedActive = 0x40;
constexpr std::uint8_t kFailedNoCard = 0x42;

// Sends escapes through the reader and checks both the reply and the card model behind it. The
// first payload byte selects the escape: 0x07 resets and reads the answer, 0x14 and 0x0B read and
// write the register, 0x06 runs transparent steps, 0x08 and 0x11 read and write card memory, 0x13
// handles the auxiliary contacts. An inserted card stays unpowered until a reset escape.
class EmuSyncEscapes : public emutest::FirmwareTest {
protected:
    template <class Kind>
    std::shared_ptr<Kind> insertMemoryCard() {
        auto memoryCard = std::make_shared<Kind>();
        // The reader shares the card with the test, which keeps the concrete type to set its
        // contents and look at the commands it received.
        reader.insertCard(std::shared_ptr<emu::MemoryCard>(memoryCard));
        return memoryCard;
    }
    // The escape's reply data, the reply's status checked.
    Bytes data(const Bytes& payload, std::uint8_t status = kActive) {
        const Bytes r = escape(payload);
        EXPECT_EQ(r[ccid::kOffsetStatus], status);
        return Bytes(r.begin() + ccid::kHeaderSize, r.end());
    }
    // The two-wire verification through block writes, one byte each.
    void verifyTwoWire(const std::array<std::uint8_t, 3>& code) {
        // After the escape code come the number of wires, a two-byte count with the high byte
        // first, control, address and data. This one clears bit 0 of the error counter through
        // control 0x39. The outcome is not checked here, so callers assert verified() themselves.
        data({0x11, 2, 0, 1, 0x39, 0x00, 0xFE});
        for (std::uint8_t i = 0; i < 3; ++i)
            data({0x11, 2, 0, 1, 0x33, static_cast<std::uint8_t>(i + 1), code[i]});
        data({0x11, 2, 0, 1, 0x39, 0x00, 0xFF});
    }
};

TEST_F(EmuSyncEscapes, RegisterBitWritesDriveTheLinesAndTheReadShowsTheDataLine) {
    auto two = insertMemoryCard<emu::TwoWireCard>();
    // Only the first bit of this answer is 0, so the line is low for one bit and high again after
    // the next falling edge.
    two->setAnswer({0xFE, 0xFF, 0xFF, 0xFF});
    EXPECT_EQ(data({0x14, 0xAC}, kInactive), (Bytes{0x00, 0x09})) << "at rest: hold up, data released";
    EXPECT_EQ(data({0x0B, 0xAC, 0x10, 1}, kInactive), (Bytes{0x00}));
    EXPECT_EQ(data({0x0B, 0xAC, 0x01, 0}, kInactive), (Bytes{0x00}));
    EXPECT_EQ(data({0x14, 0xAC}, kInactive), (Bytes{0x00, 0x18}));

    // The card pulls the line low with its first answer bit; the register bit still says released.
    data({0x07});
    // The reset sequence by hand, as in Bench::resetPulse(): bit 0x02 is reset and bit 0x04 the
    // clock, which has to go up and down while reset is high.
    data({0x0B, 0xAC, 0x02, 1});
    data({0x0B, 0xAC, 0x04, 1});
    data({0x0B, 0xAC, 0x04, 0});
    data({0x0B, 0xAC, 0x02, 0});
    EXPECT_EQ(data({0x14, 0xAC}), (Bytes{0x00, 0x01}));
    data({0x0B, 0xAC, 0x04, 1});
    EXPECT_EQ(data({0x14, 0xAC}), (Bytes{0x00, 0x05})) << "the bit holds while the clock is high";
    data({0x0B, 0xAC, 0x04, 0});
    EXPECT_EQ(data({0x14, 0xAC}), (Bytes{0x00, 0x09})) << "bit 1 of the answer is 1";
    // Bit 0x08 is the reader's side of the data line. The card has released it at this point, so
    // the low level comes from the reader alone.
    data({0x0B, 0xAC, 0x08, 0});
    EXPECT_EQ(data({0x14, 0xAC}), (Bytes{0x00, 0x01})) << "the reader's own pull reads low too";
}

TEST_F(EmuSyncEscapes, ResetAndAnswerPowersTheCardAndClocksThirtyTwoBits) {
    struct Case {
        const char* name;
        std::function<void()> insert;
        Bytes reply;
        std::uint8_t status;
    };
    // The cards are inserted by the functions when the loop calls them, each replacing the one
    // before, so building the table leaves the reader unchanged. Each reply is a leading 0x00 and
    // four bytes for the 32 bits.
    const Case cases[] = {
        {"two-wire", [&] { insertMemoryCard<emu::TwoWireCard>(); }, {0x00, 0xA2, 0x13, 0x10, 0x91}, kActive},
        {"three-wire",
         [&] { insertMemoryCard<emu::ThreeWireCard>(); },
         {0x00, 0x92, 0x23, 0x10, 0x91},
         kActive},
        {"type-2: silent with its line low",
         [&] { insertMemoryCard<emu::Type2Card>(); },
         {0x00, 0xFF, 0xFF, 0xFF, 0xFF},
         kActive},
        {"asynchronous card: not reached", [&] { insertCard(); }, {0x00, 0xFF, 0xFF, 0xFF, 0xFF}, kInactive},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.insert();
        EXPECT_EQ(data({0x07}, c.status), c.reply);
    }
    reader.removeCard();
    // An empty slot is an error here, while an asynchronous card above gives a successful reply
    // filled with released bits.
    EXPECT_EQ(escape({0x07}), expected(kEscape, kFailedNoCard, ccid::ICC_MUTE));

    // Power off switches the card off; the next reset powers it again.
    auto two = insertMemoryCard<emu::TwoWireCard>();
    data({0x07});
    EXPECT_TRUE(two->powered());
    send(ccid::PC_to_RDR_IccPowerOff);
    EXPECT_FALSE(two->powered());
}

TEST_F(EmuSyncEscapes, TransparentStepsSampleTheDataLineAndPackEightToAByte) {
    // Each step byte yields one sample. Samples shift in from the top, so a full byte has its
    // first sample in bit 0, while an incomplete last byte is filled from bit 7 down: nine ones
    // give FF 80. No card is inserted, and the steps still succeed.
    struct Case {
        const char* name;
        Bytes steps;
        Bytes reply;
    };
    // 0x88 pulls the data line low (nibble bit 2 clear); 0xCC leaves it released.
    const Case cases[] = {
        {"first sample in bit 0", {0xCC, 0x88, 0x88, 0x88, 0x88, 0x88, 0x88, 0x88}, {0x00, 0x01}},
        {"samples enter at bit 7", {0x88, 0xCC}, {0x00, 0x80}},
        {"nine samples", {0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC, 0xCC}, {0x00, 0xFF, 0x80}},
        {"no steps", {}, {0x00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes payload = {0x06, 0x00};
        payload.insert(payload.end(), c.steps.begin(), c.steps.end());
        EXPECT_EQ(data(payload, kNoCard), c.reply);
    }
}

TEST_F(EmuSyncEscapes, TheAnswerStepsReadTheSameAnswerAsTheResetEscape) {
    auto two = insertMemoryCard<emu::TwoWireCard>();
    data({0x07});
    // In each nibble bit 0 is reset, bit 1 the clock and bit 2 releases data. CC DD FF DD CC is
    // therefore a reset with one clock pulse inside it, and each EC that follows is a single clock
    // pulse.
    Bytes payload = {0x06, 0x00, 0xCC, 0xCC, 0xCC, 0xCC, 0xDD, 0xFF, 0xDD, 0xCC};
    payload.insert(payload.end(), 32, 0xEC);
    // This makes 41 samples, five full bytes and one bit over. The first answer bit is sampled
    // twice, by the step that ends the reset and by the first EC, which is why the answer starts
    // on a byte boundary.
    payload.push_back(0xCC);
    // Samples 0 to 6 released, 7 the first answer bit (0 of A2); then the 32 bits; then released.
    EXPECT_EQ(data(payload), (Bytes{0x00, 0x7F, 0xA2, 0x13, 0x10, 0x91, 0x80}));
    EXPECT_EQ(data({0x14, 0xAC}), (Bytes{0x00, 0x09})) << "the last step's levels";
}

TEST_F(EmuSyncEscapes, ReadsRunTheCardProtocolAtTheAddressGiven) {
    auto two = insertMemoryCard<emu::TwoWireCard>();
    Bytes memory(256);
    for (std::size_t i = 0; i < memory.size(); ++i) memory[i] = static_cast<std::uint8_t>(0x40 + i);
    two->setMainMemory(0, memory);
    EXPECT_EQ(escape({0x08, 2, 0, 3, 0x30, 0x10, 0x00}), expected(kEscape, kFailedInactive, ccid::ICC_MUTE))
        << "the card is not powered yet";
    data({0x07});
    EXPECT_EQ(data({0x08, 2, 0, 3, 0x30, 0x10, 0x00}),
              (Bytes{0x00, memory[0x10], memory[0x11], memory[0x12]}));
    // Address 0 holds 0x40, so the 0xFF in third place shows that the read did not wrap.
    EXPECT_EQ(data({0x08, 2, 0, 3, 0x30, 0xFE, 0x00}), (Bytes{0x00, memory[0xFE], memory[0xFF], 0xFF}))
        << "past the end the line stays released";
    // A count of 0 still sends the command, as the list below shows, unlike a write with count 0.
    // The failed read before power-on is not in that list.
    EXPECT_EQ(data({0x08, 2, 0, 0, 0x30, 0x20, 0x00}), (Bytes{0x00}));
    EXPECT_EQ(two->commands(), (std::vector<SyncCommand>{{0x30, 0x10, 0}, {0x30, 0xFE, 0}, {0x30, 0x20, 0}}));

    auto three = insertMemoryCard<emu::ThreeWireCard>();
    Bytes big(1021);
    // Mixing in the page number makes the same offset differ between pages: 0x1F0 holds 0xC5 where
    // 0x0F0 holds 0xF0.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i ^ (i >> 8) * 0x35);
    three->setMemory(0, big);
    data({0x07});
    EXPECT_EQ(data({0x08, 3, 0, 2, 0x4E, 0xF0, 0x00}), (Bytes{0x00, big[0x1F0], big[0x1F1]}));
    EXPECT_EQ(data({0x08, 2, 0, 1, 0x4E, 0xF0, 0x00}), (Bytes{0x00, 0xFF}))
        << "the two-wire protocol does not reach a three-wire card";
    EXPECT_EQ(three->commands(), (std::vector<SyncCommand>{{0x4E, 0xF0, 0}}));
}

TEST_F(EmuSyncEscapes, WritesGoByteByByteWithTheAddressMovingOn) {
    auto two = insertMemoryCard<emu::TwoWireCard>();
    two->setReferenceData({0x01, 0x02, 0x03});
    data({0x07});
    verifyTwoWire({0x01, 0x02, 0x03});
    ASSERT_TRUE(two->verified());
    // Drops the verification's own commands, so the list checked next holds only those of the
    // block write.
    two->clearCommands();
    EXPECT_EQ(data({0x11, 2, 0, 3, 0x38, 0xFE, 0xA1, 0xA2, 0xA3}), (Bytes{0x00}));
    EXPECT_EQ(two->commands(),
              (std::vector<SyncCommand>{{0x38, 0xFE, 0xA1}, {0x38, 0xFF, 0xA2}, {0x38, 0x00, 0xA3}}))
        << "the 8-bit address wraps";
    const Bytes memory = two->mainMemory();
    EXPECT_EQ((Bytes{memory[0xFE], memory[0xFF], memory[0x00]}), (Bytes{0xA1, 0xA2, 0xA3}));
    EXPECT_EQ(data({0x11, 2, 0, 0, 0x38, 0x40}), (Bytes{0x00}));
    EXPECT_EQ(two->commands().size(), 3u) << "nothing to write, nothing sent";

    auto three = insertMemoryCard<emu::ThreeWireCard>();
    three->setCode({0x0A, 0x0B});
    data({0x07});
    data({0x11, 3, 0, 1, 0xF2, 0xFD, 0xFE});
    // One escape covers both code bytes: the address moves from 0xFE to 0xFF after the first
    // compare.
    data({0x11, 3, 0, 2, 0xCD, 0xFE, 0x0A, 0x0B});
    ASSERT_TRUE(three->verified());
    three->clearCommands();
    // 0x73 is 01 110011, which with 0xFF addresses 0x1FF. The next address, 0x200, needs the upper
    // bits 10, so the control byte becomes 10 110011, or 0xB3.
    data({0x11, 3, 0, 2, 0x73, 0xFF, 0x61, 0x62});
    EXPECT_EQ(three->commands(), (std::vector<SyncCommand>{{0x73, 0xFF, 0x61}, {0xB3, 0x00, 0x62}}))
        << "address 0x1FF, then 0x200: the carry goes into the control byte";
    EXPECT_EQ(three->memory()[0x1FF], 0x61);
    EXPECT_EQ(three->memory()[0x200], 0x62);
}

TEST_F(EmuSyncEscapes, AuxiliaryContactsKeepTheLevelsWritten) {
    insertMemoryCard<emu::TwoWireCard>();
    // Operations 1 and 3 set a contact, 2 and 4 read it back, and the reply repeats the operation
    // with the level. Reads ignore their third byte, hence the 0x5A. The pairs run in order and
    // share state: the last one shows that setting the second contact to 0 left the first at 1.
    const std::pair<Bytes, Bytes> steps[] = {
        {{0x13, 2, 0x00}, {0x00, 2, 0}}, {{0x13, 1, 1}, {0x00, 1, 1}}, {{0x13, 2, 0x00}, {0x00, 2, 1}},
        {{0x13, 4, 0x5A}, {0x00, 4, 0}}, {{0x13, 3, 1}, {0x00, 3, 1}}, {{0x13, 3, 0}, {0x00, 3, 0}},
        {{0x13, 2, 0x00}, {0x00, 2, 1}},
    };
    for (const auto& [payload, reply] : steps) EXPECT_EQ(data(payload, kInactive), reply);
}

TEST_F(EmuSyncEscapes, MalformedPayloadsFailAtTheirFirstBadByteAndChangeNothing) {
    struct Case {
        const char* name;
        Bytes payload;
        std::uint8_t error;
    };
    // The error is the offset of the first bad byte in the whole message, so payload byte n is
    // reported as 10 + n: a bad bit mask in byte 2 gives 12. A wrong total length in a fixed-size
    // escape gives 1, where dwLength starts. A variable-length payload that ends early reports the
    // byte it lacks.
    const Case cases[] = {
        {"bit write: short", {0x0B, 0xAC, 0x02}, 1},
        {"bit write: another register", {0x0B, 0xAB, 0x02, 1}, 11},
        {"bit write: no bit", {0x0B, 0xAC, 0x00, 1}, 12},
        {"bit write: a bit without a line", {0x0B, 0xAC, 0x20, 1}, 12},
        {"bit write: value 2", {0x0B, 0xAC, 0x02, 2}, 13},
        {"register read: long", {0x14, 0xAC, 0x00}, 1},
        {"register read: another register", {0x14, 0x00}, 11},
        {"transparent: no mode", {0x06}, 11},
        {"transparent: unknown mode", {0x06, 0x01, 0xCC}, 11},
        {"reset: with a parameter", {0x07, 0x00}, 1},
        {"read: short", {0x08, 2, 0, 1, 0x30, 0x00}, 1},
        {"read: four wires", {0x08, 4, 0, 1, 0x30, 0x00, 0x00}, 11},
        {"read: more than a reply holds", {0x08, 2, 0x01, 0xA5, 0x30, 0x00, 0x00}, 12},
        {"write: no wires", {0x11}, 11},
        {"write: no count", {0x11, 2, 0}, 12},
        {"write: no control", {0x11, 2, 0, 0}, 14},
        {"write: no address", {0x11, 2, 0, 0, 0x38}, 15},
        {"write: one wire", {0x11, 1, 0, 0, 0x38, 0x00}, 11},
        {"write: count above the data", {0x11, 2, 0, 2, 0x38, 0x00, 0x01}, 12},
        {"write: count below the data", {0x11, 2, 0, 0, 0x38, 0x00, 0x01}, 12},
        {"contacts: short", {0x13, 1}, 1},
        {"contacts: operation 0", {0x13, 0, 1}, 11},
        {"contacts: operation 5", {0x13, 5, 1}, 11},
        {"contacts: level 2", {0x13, 1, 2}, 12},
    };
    // The card is powered first, so that the failures carry the active status, and its command
    // list is emptied, so that a single command leaking through would show at the end.
    auto two = insertMemoryCard<emu::TwoWireCard>();
    data({0x07});
    two->clearCommands();
    const Bytes registerBefore = data({0x14, 0xAC});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(escape(c.payload), expected(kEscape, kFailedActive, c.error));
    }
    EXPECT_EQ(data({0x14, 0xAC}), registerBefore);
    EXPECT_EQ(data({0x13, 2, 0}), (Bytes{0x00, 2, 0}));
    EXPECT_TRUE(two->commands().empty());
}

}  // namespace
