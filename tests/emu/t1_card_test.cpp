// The card's side of T=1 on its own: block sequences as an interface device sends them, each
// with the block the card must answer (or its silence) and the command it must assemble;
// chaining both ways, R-blocks for damaged blocks, repetition, resynchronisation, IFS, abort,
// the faults on demand, and both error detection codes. Then the codes against known values,
// and the card taking its framing from its ATR.
#include "emu/card/t1_card.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "emu/card/card.h"
#include "emu/card/t1_block.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using emu::T1Fault;
namespace t1 = emu::t1;

Bytes filled(std::size_t n, std::uint8_t first) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(first + i);
    return b;
}
Bytes slice(const Bytes& b, std::size_t from, std::size_t n) {
    return Bytes(b.begin() + static_cast<std::ptrdiff_t>(from),
                 b.begin() + static_cast<std::ptrdiff_t>(from + n));
}
// The last byte belongs to the error detection code in both framings, so flipping it leaves the
// header and LEN intact and the card reports a code error, not a length error. b must not be
// empty.
Bytes damaged(Bytes b) {
    b.back() ^= 0xFF;
    return b;
}

// Blocks in the framing of one case.
struct Framing {
    t1::Edc edc = t1::Edc::Lrc;
    Bytes i(std::uint8_t ns, bool more, const Bytes& inf) const {
        return t1::makeBlock(0, t1::iPcb(ns, more), inf, edc);
    }
    // nr is the number of the I-block the sender expects next: after an I-block numbered 0, r(1)
    // accepts it and r(0) asks for it again.
    Bytes r(std::uint8_t nr, t1::RError e = t1::RError::None) const {
        return t1::makeBlock(0, t1::rPcb(nr, e), {}, edc);
    }
    Bytes sReq(t1::SType type, Bytes inf = {}) const {
        return t1::makeBlock(0, t1::sPcb(type, false), inf, edc);
    }
    Bytes sResp(t1::SType type, Bytes inf = {}) const {
        return t1::makeBlock(0, t1::sPcb(type, true), inf, edc);
    }
};

// One block to the card and what must come of it. With command set, reply is what answer() returns
// once it has the response; otherwise it is what receive() returns by itself.
struct Step {
    Bytes sent;
    std::optional<Bytes> reply;         // nothing: the card stays silent
    std::optional<Bytes> command = {};  // the command the block completes
};

struct Case {
    std::string name;
    emu::T1Settings settings;
    // The members are kind, value, count and the number of blocks that pass first; those left out
    // take their defaults. Ifs 16 listed before Wtx 2 makes the card send the IFS request, then
    // the WTX request, then its answer.
    std::vector<T1Fault> faults;
    Bytes response;  // what the card answers every command with
    std::vector<Step> steps;
};

const Bytes kCommand = {0x00, 0xB0, 0x00, 0x00, 0x10};
const Bytes kShort = {0x01, 0x02, 0x90, 0x00};
const Bytes kLong = filled(70, 0x10);  // three blocks at IFSD 32, two at 64
// Ten bytes make blocks of 4, 4 and 2 at an IFSC of 4, the first two with the chaining bit.
// kCommand with its 5 bytes would not fit that IFSC in one block.
const Bytes kChained = filled(10, 0x40);

// Each side numbers its I-blocks 0 and 1 in turn, so a step depends on the ones before it. In the
// abort fault the card sends I-block 0, r(1) accepts it, and S(ABORT request) goes out in place of
// I-block 1. That number is still unused, so the next answer starts its chain from the first 32
// bytes with number 1.
std::vector<Case> cases() {
    const Framing f;
    // The CRC case also sends one block framed with f: 3 + 5 + 1 = 9 bytes where CRC framing needs
    // 10, so the length is wrong and the refusal is RError::Other. The damaged CRC block has the
    // right length and gets RError::Edc.
    const Framing crc{t1::Edc::Crc};
    using t1::RError;
    using t1::SType;
    using K = T1Fault::Kind;
    // How refusals are told apart: a wrong code or a block of two bytes gets RError::Edc. A block
    // whose code is right but whose length contradicts LEN (05 with two data bytes), whose PCB
    // does not fit, or which exceeds the IFSC gets RError::Other. The number in the R-block is the
    // one the card was already expecting, so the right I-block may still follow. While the card
    // waits for an S-response, r(0) makes it repeat its request, and an IFS response of 15 to a
    // request of 16 is refused.
    return {
        {"one I-block each way",
         {},
         {},
         kShort,
         {{f.i(0, false, kCommand), f.i(0, false, kShort), kCommand},
          {f.i(1, false, kCommand), f.i(1, false, kShort), kCommand}}},
        {"a chained command, acknowledged block by block",
         {4, t1::Edc::Lrc},
         {},
         kShort,
         {{f.i(0, true, slice(kChained, 0, 4)), f.r(1)},
          {f.i(1, true, slice(kChained, 4, 4)), f.r(0)},
          {f.i(0, false, slice(kChained, 8, 2)), f.i(0, false, kShort), kChained}}},
        {"a block beyond IFSC is refused and may come again",
         {4, t1::Edc::Lrc},
         {},
         kShort,
         {{f.i(0, true, slice(kChained, 0, 5)), f.r(0, RError::Other)},
          {f.i(0, false, slice(kChained, 0, 4)), f.i(0, false, kShort), slice(kChained, 0, 4)}}},
        {"a response longer than IFSD is chained",
         {},
         {},
         kLong,
         {{f.i(0, false, kCommand), f.i(0, true, slice(kLong, 0, 32)), kCommand},
          {f.r(1), f.i(1, true, slice(kLong, 32, 32))},
          {f.r(0), f.i(0, false, slice(kLong, 64, 6))}}},
        {"S(IFS request) sets the IFSD the response is chained by",
         {},
         {},
         kLong,
         {{f.sReq(SType::Ifs, {64}), f.sResp(SType::Ifs, {64})},
          {f.i(0, false, kCommand), f.i(0, true, slice(kLong, 0, 64)), kCommand},
          {f.r(1), f.i(1, false, slice(kLong, 64, 6))}}},
        {"S(IFS request) of 0 or FF is refused",
         {},
         {},
         kShort,
         {{f.sReq(SType::Ifs, {0x00}), f.r(0, RError::Other)},
          {f.sReq(SType::Ifs, {0xFF}), f.r(0, RError::Other)}}},
        {"damaged blocks get an R-block and change nothing",
         {},
         {},
         kShort,
         {{damaged(f.i(0, false, kCommand)), f.r(0, RError::Edc)},
          {Bytes{0x00, 0x00}, f.r(0, RError::Edc)},
          {Bytes{0x00, 0x00, 0x05, 0x01, 0x02, 0x06}, f.r(0, RError::Other)},
          {t1::makeBlock(0, 0x01, kCommand, t1::Edc::Lrc), f.r(0, RError::Other)},
          {t1::makeBlock(0, 0x80, Bytes{0x01}, t1::Edc::Lrc), f.r(0, RError::Other)},
          {t1::makeBlock(0, 0xC1, {}, t1::Edc::Lrc), f.r(0, RError::Other)},
          {f.i(0, false, kCommand), f.i(0, false, kShort), kCommand}}},
        {"the card repeats its block when asked, and names the one it expects",
         {},
         {},
         kShort,
         {{f.i(0, false, kCommand), f.i(0, false, kShort), kCommand},
          {f.r(0), f.i(0, false, kShort)},
          {f.r(1), f.r(1)},
          {f.i(1, false, kCommand), f.i(1, false, kShort), kCommand}}},
        {"in a chain the card repeats a lost block or acknowledgement",
         {4, t1::Edc::Lrc},
         {},
         kLong,
         {{f.i(0, true, slice(kChained, 0, 4)), f.r(1)},
          {f.r(0), f.r(1)},
          {f.i(0, true, slice(kChained, 0, 4)), f.r(1)},
          {f.i(1, false, slice(kChained, 4, 1)), f.i(0, true, slice(kLong, 0, 32)), slice(kChained, 0, 5)},
          {f.r(0), f.i(0, true, slice(kLong, 0, 32))},
          {f.r(1, RError::Edc), f.i(1, true, slice(kLong, 32, 32))}}},
        {"S(RESYNCH) sets the sequence numbers and IFSD back",
         {},
         {},
         kLong,
         {{f.sReq(SType::Ifs, {254}), f.sResp(SType::Ifs, {254})},
          {f.i(0, false, kCommand), f.i(0, false, kLong), kCommand},
          {f.sReq(SType::Resynch), f.sResp(SType::Resynch)},
          {f.i(0, false, kCommand), f.i(0, true, slice(kLong, 0, 32)), kCommand},
          {f.sReq(SType::Resynch), f.sResp(SType::Resynch)},
          {f.r(0), f.r(0)}}},
        {"S(ABORT) from the interface device drops its chain",
         {8, t1::Edc::Lrc},
         {},
         kShort,
         {{f.i(0, true, slice(kChained, 0, 4)), f.r(1)},
          {f.sReq(SType::Abort), f.sResp(SType::Abort)},
          {f.i(1, false, kCommand), f.i(0, false, kShort), kCommand}}},
        {"blocks out of turn are errors",
         {},
         {},
         kLong,
         {{f.sReq(SType::Wtx, {2}), f.r(0, RError::Other)},
          {f.sResp(SType::Wtx, {2}), f.r(0, RError::Other)},
          {f.sResp(SType::Abort), f.r(0, RError::Other)},
          {f.i(0, false, kCommand), f.i(0, true, slice(kLong, 0, 32)), kCommand},
          {f.i(1, false, kCommand), f.r(1, RError::Other)},
          {f.r(1), f.i(1, true, slice(kLong, 32, 32))}}},
        {"fault: S(WTX request) before the answer",
         {},
         {{K::Wtx, 3}},
         kShort,
         {{f.i(0, false, kCommand), f.sReq(SType::Wtx, {3}), kCommand},
          {f.r(0), f.sReq(SType::Wtx, {3})},
          {f.sResp(SType::Wtx, {3}), f.i(0, false, kShort)},
          {f.i(1, false, kCommand), f.i(1, false, kShort), kCommand}}},
        {"fault: S(IFS request) of its own, then IFS and WTX in turn",
         {},
         {{K::Ifs, 16}, {K::Wtx, 2}},
         kShort,
         {{f.i(0, false, kCommand), f.sReq(SType::Ifs, {16}), kCommand},
          {f.sResp(SType::Ifs, {15}), f.r(1, RError::Other)},
          {f.sResp(SType::Ifs, {16}), f.sReq(SType::Wtx, {2})},
          {f.sResp(SType::Wtx, {2}), f.i(0, false, kShort)},
          {f.i(1, false, filled(17, 0)), f.r(1, RError::Other)}}},
        {"fault: S(ABORT request) in the middle of the response chain",
         {},
         {{K::Abort, 0}},
         kLong,
         {{f.i(0, false, kCommand), f.i(0, true, slice(kLong, 0, 32)), kCommand},
          {f.r(1), f.sReq(SType::Abort)},
          {f.sResp(SType::Abort), f.r(1)},
          {f.i(1, false, kCommand), f.i(1, true, slice(kLong, 0, 32)), kCommand}}},
        {"fault: abort waits for a chained response",
         {},
         {{K::Abort, 0}},
         kShort,
         {{f.i(0, false, kCommand), f.i(0, false, kShort), kCommand}}},
        {"fault: EDC errors on the next two blocks",
         {},
         {{K::EdcErrors, 0, 2}},
         kShort,
         {{f.i(0, false, kCommand), damaged(f.i(0, false, kShort)), kCommand},
          {f.r(0, RError::Edc), damaged(f.i(0, false, kShort))},
          {f.r(0, RError::Edc), f.i(0, false, kShort)}}},
        {"fault: EDC error after one block passes",
         {4, t1::Edc::Lrc},
         {{K::EdcErrors, 0, 1, 1}},
         kShort,
         {{f.i(0, true, slice(kChained, 0, 4)), f.r(1)},
          {f.i(1, false, slice(kChained, 4, 1)), damaged(f.i(0, false, kShort)), slice(kChained, 0, 5)}}},
        {"fault: a lost block leaves the state untouched",
         {},
         {{K::LoseBlocks, 0, 1}},
         kShort,
         {{f.i(0, false, kCommand), std::nullopt},
          {f.r(0), f.r(0)},
          {f.i(0, false, kCommand), f.i(0, false, kShort), kCommand}}},
        {"CRC: blocks framed and checked with two bytes",
         {32, t1::Edc::Crc},
         {},
         kLong,
         {{f.i(0, false, kCommand), crc.r(0, RError::Other)},
          {damaged(crc.i(0, false, kCommand)), crc.r(0, RError::Edc)},
          {crc.i(0, false, kCommand), crc.i(0, true, slice(kLong, 0, 32)), kCommand},
          {crc.r(1), crc.i(1, true, slice(kLong, 32, 32))}}},
    };
}

TEST(EmuT1Card, BlockSequences) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        emu::T1Card card;
        card.reset(c.settings);
        for (const T1Fault& fault : c.faults) card.inject(fault);
        for (std::size_t n = 0; n < c.steps.size(); ++n) {
            SCOPED_TRACE("step " + std::to_string(n + 1));
            const Step& s = c.steps[n];
            emu::T1Card::Step step = card.receive(s.sent);
            EXPECT_EQ(step.command, s.command);
            // A completed command leaves the reply to answer(), which needs the response first.
            // Without one, the block's own reply counts, and that is empty for a lost block.
            const std::optional<Bytes> reply = step.command ? card.answer(c.response) : step.reply;
            EXPECT_EQ(reply, s.reply);
        }
    }
}

TEST(EmuT1Card, FaultsCountAndClear) {
    const Framing f;
    emu::T1Card card;
    card.reset({});
    card.inject({T1Fault::Kind::Wtx, 5, T1Fault::kEndless});
    // Two rounds bring both sequence numbers back to 0, so the command after clearFaults() starts
    // with 0 again. The WTX exchange uses up no number: the answer after it still carries ns.
    for (std::uint8_t ns = 0; ns < 2; ++ns) {
        ASSERT_TRUE(card.receive(f.i(ns, false, kCommand)).command);
        EXPECT_EQ(card.answer(kShort), f.sReq(t1::SType::Wtx, {5})) << "every answer, until cleared";
        EXPECT_EQ(card.receive(f.sResp(t1::SType::Wtx, {5})).reply, f.i(ns, false, kShort));
    }
    card.clearFaults();
    ASSERT_TRUE(card.receive(f.i(0, false, kCommand)).command);
    EXPECT_EQ(card.answer(kShort), f.i(0, false, kShort));

    // A reset keeps what is armed.
    card.inject({T1Fault::Kind::LoseBlocks, 0, 1});
    // The answer above moved both numbers to 1. The reset takes them back to 0, so an I-block
    // numbered 0 is in turn again; losing it does not advance the number, and the same block is
    // then accepted.
    card.reset({});
    EXPECT_EQ(card.receive(f.i(0, false, kCommand)).reply, std::nullopt);
    EXPECT_TRUE(card.receive(f.i(0, false, kCommand)).command);
    EXPECT_EQ(card.answer(kShort), f.i(0, false, kShort));
    // An answer with no command handed out gives nothing.
    EXPECT_EQ(card.answer(kShort), std::nullopt);
}

TEST(EmuT1Block, ErrorDetectionCodes) {
    const Bytes digits = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(t1::crc(digits), 0x906E);
    // The LRC is the xor of all bytes. For '1' to '9' (31 to 39) the nine high halves of 3 leave 3
    // and the low halves 1 to 9 leave 1, hence 0x31.
    EXPECT_EQ(t1::lrc(digits), 0x31);
    EXPECT_EQ(t1::makeBlock(0x00, 0xC0, {}, t1::Edc::Lrc), (Bytes{0x00, 0xC0, 0x00, 0xC0}));
    const Bytes crcBlock = t1::makeBlock(0x00, 0xC0, {}, t1::Edc::Crc);
    const std::uint16_t code = t1::crc(Bytes{0x00, 0xC0, 0x00});
    // The code covers the three header bytes and goes out low byte first. The byte order is
    // spelled out here because a swap made in both makeBlock and parseBlock would still pass the
    // parse below.
    EXPECT_EQ(crcBlock, (Bytes{0x00, 0xC0, 0x00, static_cast<std::uint8_t>(code),
                               static_cast<std::uint8_t>(code >> 8)}));
    EXPECT_TRUE(t1::parseBlock(crcBlock, t1::Edc::Crc).block);
    // Of the 300 bytes 254 are kept: 3 of header, 254 of data and 1 of LRC make 258. The rest is
    // cut off, so longer data has to be split before it gets here.
    EXPECT_EQ(t1::makeBlock(0, 0, Bytes(300, 0xAA), t1::Edc::Lrc).size(), 3u + 254u + 1u)
        << "LEN stops at 254";
}

// The card frames its blocks as its ATR says: TA3 for the IFSC, TC3 bit 1 for CRC.
TEST(EmuT1Card, CardTakesItsFramingFromItsAtr) {
    // Reading the first ATR: T0 80 announces TD1, TD1 81 names T=1 and announces TD2, and TD2 51
    // announces TA3 and TC3. So FE is the IFSC, 01 selects CRC, and AF is the check byte, the xor
    // of everything from T0 on. In the second, TD1 80 names T=0 and TD2 11 names T=1 with TA3
    // alone, so LRC stays. A changed ATR byte needs the check byte worked out again for the ATR to
    // stay valid.
    const struct {
        const char* name;
        Bytes atr;
        std::uint8_t ifsc;
        t1::Edc edc;
    } cases[] = {
        {"T=1 with IFSC FE and CRC", {0x3B, 0x80, 0x81, 0x51, 0xFE, 0x01, 0xAF}, 0xFE, t1::Edc::Crc},
        {"T=0 then T=1, IFSC 80, LRC", {0x3B, 0x80, 0x80, 0x11, 0x80, 0x91}, 0x80, t1::Edc::Lrc},
        {"no T=1 bytes: the defaults", {0x3B, 0x80, 0x01, 0x81}, 32, t1::Edc::Lrc},
        {"IFSC FF is reserved", {0x3B, 0x80, 0x81, 0x11, 0xFF, 0xEF}, 32, t1::Edc::Lrc},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        emu::Card card;
        card.setAtr(c.atr);
        card.setBlockAnswer([](std::span<const std::uint8_t>) { return Bytes{0x90, 0x00}; });
        // The same block, numbered 0, is sent again after activation and accepted, so the attempt
        // without power has used up no sequence number.
        EXPECT_EQ(card.exchangeT1Block(Framing{c.edc}.i(0, false, kCommand)), std::nullopt) << "unpowered";
        ASSERT_TRUE(card.activate(emu::VoltageClass::A5V));
        EXPECT_EQ(card.t1State().ifsc, c.ifsc);
        EXPECT_EQ(card.t1State().edc, c.edc);
        EXPECT_EQ(card.exchangeT1Block(Framing{c.edc}.i(0, false, kCommand)),
                  Framing{c.edc}.i(0, false, {0x90, 0x00}));
        // One I-block sent moves the card's number from 0 to 1, so the check after deactivate()
        // has a value to see set back.
        EXPECT_EQ(card.t1State().sendSeq, 1);
        card.deactivate();
        EXPECT_EQ(card.t1State().sendSeq, 0);
    }
}

}  // namespace
