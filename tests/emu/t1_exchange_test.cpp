// The reader's T=1 with the card: for APDUs against cards with given framing, answers and
// faults, the blocks that crossed the line (as the card logs them, decoded) and what the host
// gets; the IFSD announced once per reset, chaining both ways, the card's S-requests, damaged
// and lost blocks asked for again, the bound on tries, the reader's maximum message; then the
// reader's CCID answers for each outcome.
#include "emu/reader/t1_exchange.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "emu/card/card.h"
#include "emu/reader/firmware.h"
#include "tests/emu/firmware_fixture.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Outcome = emu::T1Exchange::Outcome;
using emu::T1Fault;
namespace t1 = emu::t1;

// 3B 80 81 31|71 TA3 TB3 [TC3] TCK: T=1 only, IFSC TA3, CRC when TC3 says so.
Bytes t1Atr(std::uint8_t ifsc, bool crc = false) {
    Bytes atr = {0x3B, 0x80, 0x81, static_cast<std::uint8_t>(crc ? 0x71 : 0x31), ifsc, 0x45};
    if (crc) atr.push_back(0x01);
    std::uint8_t tck = 0;
    // TCK is the XOR of the bytes from T0 on, so the loop starts at 1 and leaves out the initial
    // 0x3B. For IFSC 32 without CRC that is 80 ^ 81 ^ 31 ^ 20 ^ 45 = 55.
    for (std::size_t i = 1; i < atr.size(); ++i) tck ^= atr[i];
    atr.push_back(tck);
    return atr;
}

Bytes filled(std::size_t n, std::uint8_t value) {
    return Bytes(n, value);
}

// Appends the status word 90 00, so lengths on the line are two above the data: withSw({}) gives 2
// bytes, and 300 bytes of data become 302, which cross as 254 + 48.
Bytes withSw(Bytes data) {
    data.push_back(0x90);
    data.push_back(0x00);
    return data;
}

// ">" from the reader, "<" from the card; "I1+:16" an I-block N(S) 1 with M and 16 bytes,
// "R0e" an R-block N(R) 0 reporting an EDC error ("o" other), "S(IFS 254)" a request and
// "S(IFS 254)r" its response; "bad" a block that fails its checks.
std::string describe(const emu::T0Card::LogEntry& entry, t1::Edc edc) {
    std::string s = entry.fromReader ? ">" : "<";
    const t1::ParsedBlock parsed = t1::parseBlock(entry.bytes, edc);
    // Without a parsed block there are no fields to print. The edc passed in has to be the kind
    // the card frames with, or sound blocks would show as bad too.
    if (!parsed.block) return s + "bad";
    const t1::Block& b = *parsed.block;
    switch (b.kind()) {
        case t1::BlockKind::I:
            return s + "I" + std::to_string(b.ns()) + (b.more() ? "+" : "") + ":" +
                   std::to_string(b.inf.size());
        case t1::BlockKind::R: {
            // The low two bits of an R-block's PCB hold the error code; 1 and 2 get a suffix,
            // anything else prints bare.
            const int error = b.pcb & 0x03;
            return s + "R" + std::to_string(b.nr()) + (error == 1 ? "e" : error == 2 ? "o" : "");
        }
        case t1::BlockKind::S:
            break;
    }
    // Indexed by the numeric value of sType(), so the order here must match it: 0 RESYNCH, 1 IFS,
    // 2 ABORT, 3 WTX.
    static const char* const kNames[] = {"RESYNCH", "IFS", "ABORT", "WTX"};
    s += std::string("S(") + kNames[static_cast<int>(b.sType())];
    // RESYNCH and ABORT requests come without an information field and print as a bare name; for
    // IFS and WTX the first byte is the size or the multiplier.
    if (!b.inf.empty()) s += " " + std::to_string(b.inf[0]);
    return s + ")" + (b.isResponse() ? "r" : "");
}

// One card after a cold reset together with the reader's side of the link. The session lives as
// long as the fixture, so sequence numbers, the card's IFSC and the fact that the IFSD was
// announced carry from one run() to the next. The card's answer rule captures this, so a fixture
// must not be copied or moved while its card is in use.
struct Fixture {
    explicit Fixture(Bytes atr, Bytes answer = withSw({})) {
        card->setAtr(std::move(atr));
        card->setBlockAnswer([this, answer](std::span<const std::uint8_t> command) {
            // One entry for each time the rule runs, which is how a test tells a repeated block
            // from a repeated command. Replacing the rule with setBlockAnswer ends this record.
            seen.emplace_back(command.begin(), command.end());
            return answer;
        });
        // The reset has to follow setAtr, because the framing below is worked out from the answer
        // the card gives here: NAD, IFSC and the kind of EDC.
        activation = card->coldReset(emu::VoltageClass::A5V).atr;
        const auto parameters = emu::ProtocolParameters::afterAtr(activation);
        framing = {parameters.t1Nad(), parameters.t1Ifsc(), parameters.t1Crc() ? t1::Edc::Crc : t1::Edc::Lrc};
    }
    emu::T1Exchange run(const Bytes& apdu) {
        // Clearing first makes line() show the blocks of the latest run and nothing from before
        // it.
        card->clearT1Log();
        return emu::exchangeT1Apdu(*card, session, framing, apdu, emu::kMaxReplyData);
    }
    std::vector<std::string> line() const {
        std::vector<std::string> out;
        for (const auto& entry : card->t1Log()) out.push_back(describe(entry, framing.edc));
        return out;
    }

    std::shared_ptr<emu::Card> card = std::make_shared<emu::Card>();
    Bytes activation;
    emu::T1Session session;
    emu::T1Framing framing;
    std::vector<Bytes> seen;
};

const Bytes kSelect = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00};  // 7 bytes

TEST(EmuT1Exchange, BlocksOnTheLineForEachKindOfExchange) {
    using Lines = std::vector<std::string>;
    // Every case builds a new fixture and so a new session, whose first exchange opens with this
    // pair; the loop below puts it in front of the case's own blocks.
    const Lines kAnnounce = {">S(IFS 254)", "<S(IFS 254)r"};
    struct Case {
        const char* name;
        Bytes atr;
        Bytes answer;
        std::vector<T1Fault> faults;
        Bytes apdu;
        Outcome outcome;
        Lines line;                // after the IFSD announcement
        // Two where a resynchronisation made the reader send the command afresh, so the card
        // carried it out twice; zero where the command block never arrived. The card with endless
        // EDC errors still counts one: it ran the command and its answers were what got damaged.
        std::size_t answered = 1;  // times the card's answer rules ran the command
    };
    // With IFSC 16 these 40 bytes go out as 16 + 16 + 8, a chain long enough for N(S) to run 0, 1,
    // 0.
    const Bytes long40 = filled(40, 0x11);
    // After its kind a fault gives a value, how many blocks it hits and how many pass first.
    // EdcErrors counts the card's blocks and LoseBlocks the reader's, and the IFSD announcement is
    // among them: a skip of 1 lets that pair through and hits the command or its answer, and a
    // skip of 2 also passes the command and hits the reader's R1. The bound shows as one block
    // plus three R-blocks, then at most three S(RESYNCH). In the overrun case 254 bytes still fit,
    // but the second block makes 508 and the reader aborts.
    const Case cases[] = {
        {"one block each way", t1Atr(32), withSw({}), {}, kSelect, Outcome::Done, {">I0:7", "<I0:2"}},
        {"CRC framing", t1Atr(32, true), withSw({}), {}, kSelect, Outcome::Done, {">I0:7", "<I0:2"}},
        {"the command chained by IFSC 16, each block acknowledged",
         t1Atr(16),
         withSw({}),
         {},
         long40,
         Outcome::Done,
         {">I0+:16", "<R1", ">I1+:16", "<R0", ">I0:8", "<I0:2"}},
        {"the response chained by IFSD 254, acknowledged by the reader",
         t1Atr(32),
         withSw(filled(300, 0x5A)),
         {},
         kSelect,
         Outcome::Done,
         {">I0:7", "<I0+:254", ">R1", "<I1:48"}},
        {"the card asks for more time",
         t1Atr(32),
         withSw({}),
         {{T1Fault::Kind::Wtx, 3}},
         kSelect,
         Outcome::Done,
         {">I0:7", "<S(WTX 3)", ">S(WTX 3)r", "<I0:2"}},
        {"the card announces its IFSC",
         t1Atr(32),
         withSw({}),
         {{T1Fault::Kind::Ifs, 8}},
         kSelect,
         Outcome::Done,
         {">I0:7", "<S(IFS 8)", ">S(IFS 8)r", "<I0:2"}},
        {"a damaged answer asked for again with an EDC error",
         t1Atr(32),
         withSw({}),
         {{T1Fault::Kind::EdcErrors, 0, 1, 1}},
         kSelect,
         Outcome::Done,
         {">I0:7", "<bad", ">R0e", "<I0:2"}},
        {"a damaged chain acknowledgement: the card repeats it",
         t1Atr(16),
         withSw({}),
         {{T1Fault::Kind::EdcErrors, 0, 1, 1}},
         long40,
         Outcome::Done,
         {">I0+:16", "<bad", ">R0e", "<R1", ">I1+:16", "<R0", ">I0:8", "<I0:2"}},
        {"a lost command block: the card names the block it waits for and gets it again",
         t1Atr(32),
         withSw({}),
         {{T1Fault::Kind::LoseBlocks, 0, 1, 1}},
         kSelect,
         Outcome::Done,
         {">I0:7", ">R0o", "<R0", ">I0:7", "<I0:2"}},
        {"a lost acknowledgement of the reader's in a response chain",
         t1Atr(32),
         withSw(filled(300, 0x5A)),
         {{T1Fault::Kind::LoseBlocks, 0, 1, 2}},
         kSelect,
         Outcome::Done,
         {">I0:7", "<I0+:254", ">R1", ">R1o", "<I1:48"}},
        {"four damaged answers: resynchronised, and the command runs again from the start",
         t1Atr(32),
         withSw({}),
         {{T1Fault::Kind::EdcErrors, 0, 4, 1}},
         kSelect,
         Outcome::Done,
         {">I0:7", "<bad", ">R0e", "<bad", ">R0e", "<bad", ">R0e", "<bad", ">S(RESYNCH)", "<S(RESYNCH)r",
          ">S(IFS 254)", "<S(IFS 254)r", ">I0:7", "<I0:2"},
         2},
        {"a card gone silent: the bound of tries, then three resynchronisations",
         t1Atr(32),
         withSw({}),
         {{T1Fault::Kind::LoseBlocks, 0, T1Fault::kEndless, 1}},
         kSelect,
         Outcome::Mute,
         {">I0:7", ">R0o", ">R0o", ">R0o", ">S(RESYNCH)", ">S(RESYNCH)", ">S(RESYNCH)"},
         0},
        {"a card whose blocks all come damaged",
         t1Atr(32),
         withSw({}),
         {{T1Fault::Kind::EdcErrors, 0, T1Fault::kEndless, 1}},
         kSelect,
         Outcome::Damaged,
         {">I0:7", "<bad", ">R0e", "<bad", ">R0e", "<bad", ">R0e", "<bad", ">S(RESYNCH)", "<bad",
          ">S(RESYNCH)", "<bad", ">S(RESYNCH)", "<bad"}},
        {"more response than the reader's message: the chain aborted",
         t1Atr(32),
         withSw(filled(600, 0x5A)),
         {},
         kSelect,
         Outcome::Overrun,
         {">I0:7", "<I0+:254", ">R1", "<I1+:254", ">S(ABORT)", "<S(ABORT)r"}},
        {"the card aborts its own chain",
         t1Atr(32),
         withSw(filled(300, 0x5A)),
         {{T1Fault::Kind::Abort}},
         kSelect,
         Outcome::Aborted,
         {">I0:7", "<I0+:254", ">R1", "<S(ABORT)", ">S(ABORT)r", "<R1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(c.atr, c.answer);
        // Faults go in after the constructor's cold reset, so their counts start with the IFSD
        // announcement.
        for (const auto& fault : c.faults) f.card->injectT1Fault(fault);
        const emu::T1Exchange result = f.run(c.apdu);
        EXPECT_EQ(result.outcome, c.outcome);
        Lines expected = kAnnounce;
        expected.insert(expected.end(), c.line.begin(), c.line.end());
        EXPECT_EQ(f.line(), expected);
        EXPECT_EQ(f.seen.size(), c.answered);
        if (c.outcome == Outcome::Done) {
            EXPECT_EQ(result.response, c.answer);
            // The card must have put a chained command together again: the rule sees the full 40
            // bytes, not the blocks of 16, 16 and 8.
            for (const auto& command : f.seen) EXPECT_EQ(command, c.apdu);
        } else {
            // A failed exchange hands over no partial data, even where blocks had already arrived,
            // as in the overrun and abort cases.
            EXPECT_TRUE(result.response.empty());
        }
    }
}

TEST(EmuT1Exchange, StateCarriesOverCommandsAndStartsAgainAtReset) {
    Fixture f(t1Atr(32), withSw({0x01}));
    f.card->injectT1Fault({T1Fault::Kind::Ifs, 8});
    ASSERT_EQ(f.run(kSelect).outcome, Outcome::Done);
    EXPECT_EQ(f.session.cardIfsc, 8);
    // One I-block went each way, so both numbers moved from 0 to 1; the S(IFS) blocks do not
    // count.
    EXPECT_EQ(f.session.sendSeq, 1);
    EXPECT_EQ(f.session.receiveSeq, 1);
    // No second announcement; the command goes by the IFSC the card asked for.
    f.card->clearT1Faults();
    ASSERT_EQ(f.run(filled(10, 0x22)).outcome, Outcome::Done);
    // Ten bytes at IFSC 8 make 8 + 2, numbered 1 and 0 as the session left off. The card's 3-byte
    // answer is its second I-block, hence N(S) 1.
    EXPECT_EQ(f.line(), (std::vector<std::string>{">I1+:8", "<R0", ">I0:2", "<I1:3"}));
    const auto card = f.card->t1State();
    EXPECT_EQ(card.ifsd, emu::kReaderIfsd);
    // Each side's next number to send must equal the one the other side expects, or the next
    // I-block would be taken for a repeat.
    EXPECT_EQ(card.sendSeq, f.session.receiveSeq);
    EXPECT_EQ(card.receiveSeq, f.session.sendSeq);

    // A response of exactly the reader's maximum message fits; the card stays in step after
    // an overrun and the next command runs.
    f.card->setBlockAnswer(
        [](std::span<const std::uint8_t>) { return withSw(filled(emu::kMaxReplyData - 2, 7)); });
    // withSw adds two bytes, so kMaxReplyData - 2 of data fill the message exactly, and the - 1
    // below is the smallest response that overruns it.
    EXPECT_EQ(f.run(kSelect).response.size(), emu::kMaxReplyData);
    f.card->setBlockAnswer(
        [](std::span<const std::uint8_t>) { return withSw(filled(emu::kMaxReplyData - 1, 7)); });
    EXPECT_EQ(f.run(kSelect).outcome, Outcome::Overrun);
    f.card->setBlockAnswer([](std::span<const std::uint8_t>) { return withSw({}); });
    EXPECT_EQ(f.run(kSelect).response, withSw({}));

    // The time extensions the card asked for are reported.
    f.card->injectT1Fault({T1Fault::Kind::Wtx, 5, 2});
    const auto extended = f.run(kSelect);
    // The fault has a count of 2 and each command uses up one, so the third run reports none: the
    // figure belongs to a single exchange and does not add up over the session.
    EXPECT_EQ(extended.timeExtensions, 1u);
    EXPECT_EQ(extended.wtxMultiplier, 5);
    EXPECT_EQ(f.run(kSelect).timeExtensions, 1u);
    EXPECT_EQ(f.run(kSelect).timeExtensions, 0u);
}

class EmuT1Reader : public emutest::FirmwareTest {
protected:
    void SetUp() override {
        // The ATR must be set before powerOn, since the reader takes the protocol and framing from
        // the answer to that reset.
        insertCard()->setAtr(t1Atr(32));
        powerOn();
    }
    Bytes xfr(const Bytes& apdu) { return send(emu::ccid::PC_to_RDR_XfrBlock, apdu); }
};

// The IFSD goes once per answer to reset, and the CCID answer names what went wrong.
TEST_F(EmuT1Reader, AnnouncesOncePerResetAndReportsEachOutcome) {
    for (int reset = 0; reset < 2; ++reset) {
        card->clearT1Log();
        EXPECT_EQ(xfr(kSelect), expected(emu::ccid::RDR_to_PC_DataBlock, 0x00, 0, 0, {0x90, 0x00}));
        EXPECT_EQ(xfr(kSelect), expected(emu::ccid::RDR_to_PC_DataBlock, 0x00, 0, 0, {0x90, 0x00}));
        const auto log = card->t1Log();
        // Two blocks for the announcement and two for each command. Entry 4 is therefore the
        // second command, whose N(S) is 1 because the session went on.
        ASSERT_EQ(log.size(), 6u);
        EXPECT_EQ(describe(log[0], t1::Edc::Lrc), ">S(IFS 254)");
        EXPECT_EQ(describe(log[4], t1::Edc::Lrc), ">I1:7");
        // The first pass ends with a reset, so the second must see the announcement again; the
        // last one leaves a new session for the fault cases below.
        powerOn();
    }
    struct Case {
        const char* name;
        T1Fault fault;
        std::uint8_t error;
    };
    const Case cases[] = {
        {"silent", {T1Fault::Kind::LoseBlocks, 0, T1Fault::kEndless}, emu::ccid::ICC_MUTE},
        {"damaged", {T1Fault::Kind::EdcErrors, 0, T1Fault::kEndless}, emu::ccid::XFR_PARITY_ERROR},
        {"aborted by the card", {T1Fault::Kind::Abort}, emu::ccid::CMD_ABORTED},
    };
    // 302 bytes do not fit one block of 254, so the card answers with a chain, which the abort
    // fault needs in order to have something to break off.
    card->setBlockAnswer([](std::span<const std::uint8_t>) { return withSw(filled(300, 1)); });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        card->clearT1Faults();
        card->injectT1Fault(c.fault);
        // Status 0x40 means the command failed while the card is still active; the error byte
        // tells the outcomes apart.
        EXPECT_EQ(xfr(kSelect), expected(emu::ccid::RDR_to_PC_DataBlock, 0x40, c.error));
        // Endless faults would also hit the blocks after the reset, so they go first; powerOn then
        // gives both ends new sequence numbers after the failed exchange.
        card->clearT1Faults();
        powerOn();
    }
    // 502 bytes come as 254 + 248, so here the block that goes over the limit is the last of its
    // chain, unlike the 600-byte case above.
    card->setBlockAnswer([](std::span<const std::uint8_t>) { return withSw(filled(500, 1)); });
    EXPECT_EQ(xfr(kSelect), expected(emu::ccid::RDR_to_PC_DataBlock, 0x40, emu::ccid::XFR_OVERRUN));
}

// The card's S(WTX request) reaches the host as the reader's time-extension reply.
TEST_F(EmuT1Reader, CardTimeExtensionsReachTheHost) {
    card->injectT1Fault({T1Fault::Kind::Wtx, 4});
    // Calls the host side directly rather than through xfr, because the interim replies are needed
    // as well as the final one.
    const auto result = hostSide.exchange(next(emu::ccid::PC_to_RDR_XfrBlock, kSelect));
    ASSERT_EQ(result.outcome, emutest::Outcome::Ok);
    ASSERT_EQ(result.extensions.size(), 1u);
    EXPECT_EQ(result.extensions[0][emu::ccid::kOffsetStatus], 0x80);
    // In a time-extension reply bError is no error code but carries the multiplier, here the
    // card's 4.
    EXPECT_EQ(result.extensions[0][emu::ccid::kOffsetError], 4);
    EXPECT_EQ(result.reply, expected(emu::ccid::RDR_to_PC_DataBlock, 0x00, 0, 0, {0x90, 0x00}));
}

}  // namespace
