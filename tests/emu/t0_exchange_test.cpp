// The reader's T=0 with the card: for APDUs of each case against cards with given answers, the
// units that crossed the I/O line (as the card's T=0 layer records them) and the response the
// host gets; 61xx answered with GET RESPONSE, also chained, 6Cxx with the command sent again,
// NULL bytes and byte-by-byte acknowledgements, from the card's settings and from faults; then
// the malformed APDUs, a card that falls silent, and the reader's CCID answers for each.
#include "emu/reader/t0_exchange.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "emu/card/card.h"
#include "emu/reader/firmware.h"
#include "tests/emu/firmware_fixture.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Entry = emu::T0Card::LogEntry;
using Outcome = emu::T0Exchange::Outcome;

Entry fromReader(Bytes b) {
    return {true, std::move(b)};
}
Entry fromCard(Bytes b) {
    return {false, std::move(b)};
}
Bytes concat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
Bytes counting(std::size_t n) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(i);
    return b;
}
Bytes slice(const Bytes& b, std::size_t from, std::size_t n) {
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
                 b.begin() + static_cast<std::ptrdiff_t>(from + n));
}

const Bytes kSw9000 = {0x90, 0x00};
const Bytes kThree = {0x11, 0x22, 0x33};

// The answer rule captures this, so a Fixture has to stay where it was built: a copy would share
// the card while its rule still wrote into the first object's seen.
struct Fixture {
    explicit Fixture(Bytes answer, emu::T0Settings settings = {}) {
        // Every command gets the same answer, data and status word in one vector. The 61xx, 6Cxx
        // and procedure bytes the tests expect are therefore added by the card's T=0 layer. The
        // command is copied because a span does not own its bytes.
        card->setBlockAnswer([this, answer](std::span<const std::uint8_t> command) {
            seen.emplace_back(command.begin(), command.end());
            return answer;
        });
        card->setT0Settings(settings);
        card->activate(emu::VoltageClass::A5V);
    }
    emu::T0Exchange run(const Bytes& apdu) { return emu::exchangeT0Apdu(*card, apdu, emu::kMaxReplyData); }

    std::shared_ptr<emu::Card> card = std::make_shared<emu::Card>();
    std::vector<Bytes> seen;  // what the card's answer rules were asked
};

TEST(EmuT0Exchange, EachCaseCrossesTheLineAsTpdusAndProcedureBytes) {
    const Bytes long300 = counting(300);
    struct Case {
        const char* name;
        Bytes apdu;
        Bytes answer;  // of the card's answer rules
        emu::T0Settings settings;
        // Successive bytes from one side make one entry: the ACK, data and status word of a read
        // stand together, and a new entry starts where the direction turns. A change in that
        // grouping fails these cases even if the bytes are right.
        std::vector<Entry> line;
        Bytes response;
        // The commands as the answer rule got them, which differ from the line: case 1 arrives
        // without the added P3 00, case 4 without its Le, and GET RESPONSE does not arrive at all.
        // The 6Cxx case has two entries because the repeated command asks the rule again.
        std::vector<Bytes> seen;
    };
    // Worked numbers for the table: a procedure byte equal to INS releases all remaining data and
    // INS xor FF releases one byte, so D6 gives 29 and B0 gives 4F. A count byte of 00 stands for
    // 256, so 300 bytes are announced as 61 00, and after the first 256 there are 44 left, hence
    // 61 2C. A read with Le 10 finds 3 bytes and is told 6C 03. In the settings the first value is
    // the number of NULL bytes (60) and the second turns on byte-by-byte transfer.
    const Case cases[] = {
        {"case 1: P3 00 and the status word at once",
         {0x00, 0x70, 0x00, 0x00},
         kSw9000,
         {},
         {fromReader({0x00, 0x70, 0x00, 0x00, 0x00}), fromCard(kSw9000)},
         kSw9000,
         {{0x00, 0x70, 0x00, 0x00}}},
        {"case 2: Le as P3, one ACK for the data",
         {0x00, 0xB0, 0x00, 0x00, 0x03},
         concat(kThree, kSw9000),
         {},
         {fromReader({0x00, 0xB0, 0x00, 0x00, 0x03}), fromCard(concat({0xB0}, concat(kThree, kSw9000)))},
         concat(kThree, kSw9000),
         {{0x00, 0xB0, 0x00, 0x00, 0x03}}},
        {"case 2 with an error: no ACK, no data",
         {0x00, 0xB0, 0x00, 0x00, 0x03},
         {0x6A, 0x82},
         {},
         {fromReader({0x00, 0xB0, 0x00, 0x00, 0x03}), fromCard({0x6A, 0x82})},
         {0x6A, 0x82},
         {{0x00, 0xB0, 0x00, 0x00, 0x03}}},
        {"case 2 with the wrong Le: 6Cxx, then the command again with P3 xx",
         {0x00, 0xB0, 0x00, 0x00, 0x10},
         concat(kThree, kSw9000),
         {},
         {fromReader({0x00, 0xB0, 0x00, 0x00, 0x10}), fromCard({0x6C, 0x03}),
          fromReader({0x00, 0xB0, 0x00, 0x00, 0x03}), fromCard(concat({0xB0}, concat(kThree, kSw9000)))},
         concat(kThree, kSw9000),
         {{0x00, 0xB0, 0x00, 0x00, 0x10}, {0x00, 0xB0, 0x00, 0x00, 0x03}}},
        {"case 3: Lc as P3, the data after the ACK",
         {0x00, 0xD6, 0x00, 0x00, 0x02, 0xAA, 0xBB},
         kSw9000,
         {},
         {fromReader({0x00, 0xD6, 0x00, 0x00, 0x02}), fromCard({0xD6}), fromReader({0xAA, 0xBB}),
          fromCard(kSw9000)},
         kSw9000,
         {{0x00, 0xD6, 0x00, 0x00, 0x02, 0xAA, 0xBB}}},
        {"case 4: the command part, 61xx, GET RESPONSE",
         {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00, 0x00},
         concat(kThree, kSw9000),
         {},
         {fromReader({0x00, 0xA4, 0x04, 0x00, 0x02}), fromCard({0xA4}), fromReader({0x3F, 0x00}),
          fromCard({0x61, 0x03}), fromReader({0x00, 0xC0, 0x00, 0x00, 0x03}),
          fromCard(concat({0xC0}, concat(kThree, kSw9000)))},
         concat(kThree, kSw9000),
         {{0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00}}},
        {"case 4 whose answer is a status word alone: no GET RESPONSE",
         {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00, 0x00},
         kSw9000,
         {},
         {fromReader({0x00, 0xA4, 0x04, 0x00, 0x02}), fromCard({0xA4}), fromReader({0x3F, 0x00}),
          fromCard(kSw9000)},
         kSw9000,
         {{0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00}}},
        {"case 4 with 300 bytes: 61 00, then 61 2C after the first 256",
         {0x00, 0x88, 0x00, 0x00, 0x01, 0x55, 0x00},
         concat(long300, kSw9000),
         {},
         {fromReader({0x00, 0x88, 0x00, 0x00, 0x01}), fromCard({0x88}), fromReader({0x55}),
          fromCard({0x61, 0x00}), fromReader({0x00, 0xC0, 0x00, 0x00, 0x00}),
          fromCard(concat(concat({0xC0}, slice(long300, 0, 256)), {0x61, 0x2C})),
          fromReader({0x00, 0xC0, 0x00, 0x00, 0x2C}),
          fromCard(concat(concat({0xC0}, slice(long300, 256, 44)), kSw9000))},
         concat(long300, kSw9000),
         {{0x00, 0x88, 0x00, 0x00, 0x01, 0x55}}},
        {"NULL bytes before each procedure byte after a wait",
         {0x00, 0xD6, 0x00, 0x00, 0x01, 0xAA},
         kSw9000,
         {2, false},
         {fromReader({0x00, 0xD6, 0x00, 0x00, 0x01}), fromCard({0x60, 0x60, 0xD6}), fromReader({0xAA}),
          fromCard({0x60, 0x60, 0x90, 0x00})},
         kSw9000,
         {{0x00, 0xD6, 0x00, 0x00, 0x01, 0xAA}}},
        {"incoming data byte by byte after INS xor FF",
         {0x00, 0xD6, 0x00, 0x00, 0x02, 0xAA, 0xBB},
         kSw9000,
         {0, true},
         {fromReader({0x00, 0xD6, 0x00, 0x00, 0x02}), fromCard({0x29}), fromReader({0xAA}), fromCard({0x29}),
          fromReader({0xBB}), fromCard(kSw9000)},
         kSw9000,
         {{0x00, 0xD6, 0x00, 0x00, 0x02, 0xAA, 0xBB}}},
        {"outgoing data byte by byte after INS xor FF",
         {0x00, 0xB0, 0x00, 0x00, 0x02},
         {0x11, 0x22, 0x90, 0x00},
         {0, true},
         {fromReader({0x00, 0xB0, 0x00, 0x00, 0x02}), fromCard({0x4F, 0x11, 0x4F, 0x22, 0x90, 0x00})},
         {0x11, 0x22, 0x90, 0x00},
         {{0x00, 0xB0, 0x00, 0x00, 0x02}}},
        {"GET RESPONSE from the host with nothing waiting: 6985",
         {0x00, 0xC0, 0x00, 0x00, 0x05},
         concat(kThree, kSw9000),
         {},
         {fromReader({0x00, 0xC0, 0x00, 0x00, 0x05}), fromCard({0x69, 0x85})},
         {0x69, 0x85},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new card for each case keeps the log, the recorded commands and any data waiting for
        // GET RESPONSE from reaching the next one; the 6985 case depends on nothing waiting.
        Fixture f(c.answer, c.settings);
        const emu::T0Exchange exchange = f.run(c.apdu);
        EXPECT_EQ(exchange.outcome, Outcome::Done);
        // The host sees neither 61xx nor 6Cxx: in the 300 byte case the response is both parts
        // joined plus the last status word, without the 61 2C between them.
        EXPECT_EQ(exchange.response, c.response);
        EXPECT_EQ(f.card->t0Log(), c.line);
        EXPECT_EQ(f.seen, c.seen);
    }
}

TEST(EmuT0Exchange, FaultsChangeTheNextCommandsOnlyAndStayOverResets) {
    Fixture f(concat(kThree, kSw9000));
    // The members are kind, value and count: one NULL byte, for one command. The next fault has
    // the same count, and both act on the same command, not one after the other.
    f.card->injectT0Fault({emu::T0Fault::Kind::Nulls, 1, 1});
    f.card->injectT0Fault({emu::T0Fault::Kind::OneByte, 0, 1});
    f.card->activate(emu::VoltageClass::A5V);
    const Bytes apdu = {0x00, 0xB0, 0x00, 0x00, 0x03};
    EXPECT_EQ(f.run(apdu).response, concat(kThree, kSw9000));
    // 60 is the one NULL byte, then 4F (B0 xor FF) comes before each of 11, 22 and 33. The next
    // run finds both counts used up, so a single B0 releases all three bytes.
    EXPECT_EQ(f.card->t0Log().back(), fromCard({0x60, 0x4F, 0x11, 0x4F, 0x22, 0x4F, 0x33, 0x90, 0x00}));

    f.card->clearT0Log();
    EXPECT_EQ(f.run(apdu).response, concat(kThree, kSw9000));
    EXPECT_EQ(f.card->t0Log().back(), fromCard(concat({0xB0}, concat(kThree, kSw9000))));

    f.card->injectT0Fault({emu::T0Fault::Kind::Nulls, 3, emu::T0Fault{}.count});
    f.card->clearT0Faults();
    f.card->clearT0Log();
    f.run(apdu);
    EXPECT_EQ(f.card->t0Log().back().bytes.front(), 0xB0) << "cleared faults add nothing";
}

TEST(EmuT0Exchange, MalformedApdusSilentCardsAndAnswersThatAreNoStatusWord) {
    struct Case {
        const char* name;
        Bytes apdu;
        Outcome outcome;
    };
    // The length rules behind the table: four bytes are the least, a fifth byte alone is Le, and
    // otherwise it is Lc, followed by exactly Lc bytes and at most one Le. With Lc 01 and three
    // bytes after it, one is data, one may be Le and the third has no place. The last entry has a
    // valid shape, so its exchange runs to the end.
    const Case malformed[] = {
        {"three bytes", {0x00, 0xA4, 0x00}, Outcome::BadApdu},
        {"Lc 0 with data", {0x00, 0xA4, 0x04, 0x00, 0x00, 0x3F}, Outcome::BadApdu},
        {"fewer bytes than Lc", {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F}, Outcome::BadApdu},
        {"two bytes more than Lc", {0x00, 0xA4, 0x04, 0x00, 0x01, 0x3F, 0x00, 0x00}, Outcome::BadApdu},
        {"an INS that reads as a status byte", {0x00, 0x6A, 0x00, 0x00}, Outcome::Done},
    };
    for (const Case& c : malformed) {
        SCOPED_TRACE(c.name);
        Fixture f(kSw9000);
        const emu::T0Exchange exchange = f.run(c.apdu);
        EXPECT_EQ(exchange.outcome, c.outcome);
        if (c.outcome == Outcome::BadApdu) {
            EXPECT_TRUE(f.card->t0Log().empty());
        }
    }
    {
        Fixture f(kSw9000);
        // The answer rule would give 9000, so 6D00 comes from elsewhere in the card. A byte such
        // as 6A begins a status word, and as an acknowledgement it could not be told from one.
        EXPECT_EQ(f.run({0x00, 0x6A, 0x00, 0x00}).response, (Bytes{0x6D, 0x00}));
    }
    {
        SCOPED_TRACE("an answer rule whose last bytes are no status word");
        Fixture f({0x01, 0x42, 0x42});
        EXPECT_EQ(f.run({0x00, 0x70, 0x00, 0x00}).outcome, Outcome::BadProcedure);
        EXPECT_EQ(f.run({0x00, 0x70, 0x00, 0x00}).outcome, Outcome::BadProcedure) << "and stays usable";
    }
    {
        SCOPED_TRACE("a card deactivated");
        Fixture f(kSw9000);
        f.card->deactivate();
        EXPECT_EQ(f.run({0x00, 0x70, 0x00, 0x00}).outcome, Outcome::Mute);
    }
    {
        SCOPED_TRACE("more than one reply holds");
        // kMaxReplyData - 1 data bytes and two of status word come to one byte more than the limit
        // that run passes on.
        Fixture f(concat(counting(emu::kMaxReplyData - 1), kSw9000));
        EXPECT_EQ(f.run({0x00, 0xB0, 0x00, 0x00, 0x00}).outcome, Outcome::Overrun);
        // The oversized answer has to be replaced first, or a later command could overrun too. The
        // GET RESPONSE below then shows that nothing of the abandoned answer is handed out late.
        f.card->setBlockAnswer(emu::Card::successAnswer);
        EXPECT_EQ(f.run({0x00, 0x70, 0x00, 0x00}).response, kSw9000);
        EXPECT_EQ(f.run({0x00, 0xC0, 0x00, 0x00, 0x00}).response, (Bytes{0x69, 0x85}))
            << "the data the reader gave up on is gone";
    }
}

// The CCID answers: the data and status word in a data block, and an error naming the APDU
// (the first byte of abData) or the card.
class EmuT0Firmware : public emutest::FirmwareTest {};

TEST_F(EmuT0Firmware, XfrBlockAnswersEachOutcome) {
    namespace ccid = emu::ccid;
    powerOn();
    card->setBlockAnswer([](std::span<const std::uint8_t>) { return concat(kThree, kSw9000); });
    EXPECT_EQ(send(ccid::PC_to_RDR_XfrBlock, {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00, 0x00}),
              expected(ccid::RDR_to_PC_DataBlock, 0x00, 0, 0, concat(kThree, kSw9000)));
    // Three bytes are too few for a command header. The error value is the position of the field
    // at fault in the CCID message, and abData starts right after the header, so that position
    // equals kHeaderSize.
    EXPECT_EQ(send(ccid::PC_to_RDR_XfrBlock, {0x00, 0xA4, 0x04}),
              expected(ccid::RDR_to_PC_DataBlock, 0x40, ccid::kHeaderSize));
    // 42 42 is no status word, as in the BadProcedure test above. The host gets the same failed
    // status, 0x40, with a transfer error in place of a field position.
    card->setBlockAnswer([](std::span<const std::uint8_t>) { return Bytes{0x42, 0x42}; });
    EXPECT_EQ(send(ccid::PC_to_RDR_XfrBlock, {0x00, 0x70, 0x00, 0x00}),
              expected(ccid::RDR_to_PC_DataBlock, 0x40, ccid::XFR_PARITY_ERROR));
}

}  // namespace
