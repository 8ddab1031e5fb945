// The reader's escape sub-commands through the registers: the reader information as each
// configuration has it, the settings and the state they leave, the card clock, raw transfers,
// the T=1 block carrier, and the answers to malformed or unknown sub-commands.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <vector>

#include "emu/card/sync_card.h"
#include "emu/card/t1_block.h"
#include "emu/reader/firmware.h"
#include "firmware_fixture.h"

namespace {

using emutest::Bytes;
namespace ccid = emu::ccid;

constexpr std::uint8_t kEscape = ccid::RDR_to_PC_Escape;

class EmuEscape : public emutest::FirmwareTest {
protected:
    void TearDown() override { EXPECT_TRUE(reader.registers().misuse().empty()); }

    void configure(const std::function<void(emu::ReaderConfig&)>& change) {
        auto config = reader.firmware().config();
        change(config);
        reader.firmware().setConfig(config);
    }
};

TEST_F(EmuEscape, ReaderInformationReportsTheConfiguration) {
    struct Case {
        const char* name;
        emu::ReaderConfig config;
        Bytes payload;
    };
    auto with = [](auto change) {
        emu::ReaderConfig c;
        change(c);
        return c;
    };
    const Case cases[] = {
        {"defaults", {}, {0x00, 1, 0x03, 2, 0x02, 7, 0x00}},
        {"every capability, two-digit minors",
         with([](emu::ReaderConfig& c) {
             c.libraryMinor = 0x19;
             c.firmwareMajor = 3;
             c.firmwareMinor = 0x10;
             c.firmwareBuild = 0xFE;
             c.capabilities = emu::kCapVariantA | emu::kCapSpi | emu::kCapEject | emu::kCapReducedClock;
         }),
         {0x00, 1, 0x19, 3, 0x10, 0xFE, 0x1D}},
        {"all-zero versions",
         with([](emu::ReaderConfig& c) {
             c.libraryMajor = c.libraryMinor = c.firmwareMajor = c.firmwareMinor = c.firmwareBuild = 0;
         }),
         {0x00, 0, 0, 0, 0, 0, 0x00}},
        {"6 bytes: no capability byte",
         with([](emu::ReaderConfig& c) { c.readerInformationLength = 6; }),
         {0x00, 1, 0x03, 2, 0x02, 7}},
        {"17 bytes: zeros after the capabilities",
         with([](emu::ReaderConfig& c) {
             c.readerInformationLength = 17;
             c.capabilities = emu::kCapSpi;
         }),
         {0x00, 1, 0x03, 2, 0x02, 7, 0x04, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"no payload at all", with([](emu::ReaderConfig& c) { c.readerInformationLength = 0; }), {}},
        {"given bytes, whatever the fields say",
         with([](emu::ReaderConfig& c) {
             c.readerInformation = Bytes{0x00, 1, 0x1F, 1, 0xA5};
             c.capabilities = emu::kCapSpi;
             c.readerInformationLength = 17;
         }),
         {0x00, 1, 0x1F, 1, 0xA5}},
        {"given bytes beyond the longest reply are cut",
         with([](emu::ReaderConfig& c) { c.readerInformation = Bytes(emu::kMaxReplyData + 5, 0x33); }),
         Bytes(emu::kMaxReplyData, 0x33)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reader.firmware().setConfig(c.config);
        // No card needed: bmICCStatus says there is none.
        EXPECT_EQ(escape({0x01}), expected(kEscape, 0x02, 0, 0, c.payload));
    }
}

TEST_F(EmuEscape, SettingsAreKeptAndAnsweredWithOneByte) {
    struct Case {
        Bytes payload;
        std::function<bool(const emu::ReaderState&)> kept;
    };
    const Case cases[] = {
        {{0x02, 0x05}, [](const emu::ReaderState& s) { return s.activeMode == 0x05; }},
        {{0x04, 0x96}, [](const emu::ReaderState& s) { return s.fiDi == 0x96; }},
        {{0x0C, 32}, [](const emu::ReaderState& s) { return s.clockCode == 32 && s.clockKhz == 3000; }},
        {{0x0C, 42}, [](const emu::ReaderState& s) { return s.clockCode == 42 && s.clockKhz == 8000; }},
        {{0x0D, 0x01, 0x2C}, [](const emu::ReaderState& s) { return s.guardTime == 300; }},
        {{0x0D, 0xFF, 0xFE}, [](const emu::ReaderState& s) { return s.guardTime == 0xFFFE; }},
        {{0x1C, 0x07}, [](const emu::ReaderState& s) { return s.wtxMultiplier == 7; }},
    };
    powerOn();
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.payload));
        // The driver leaves room for one byte after the guard time, 16 after the others.
        EXPECT_EQ(escape(c.payload), expected(kEscape, 0x00, 0, 0, {0x00}));
        EXPECT_TRUE(c.kept(state()));
    }
    EXPECT_TRUE(state().slot.powered) << "settings leave the card as it was";
}

// The escape reply filter sees the payload and the whole reply; whatever it leaves, the reply
// keeps a whole header and a dwLength that counts its data, and without it the reader answers
// for itself again.
TEST_F(EmuEscape, AReplyFilterRewritesEscapeAnswersAndDwLengthFollows) {
    const Bytes information = {0x00, 1, 0x03, 2, 0x02, 7, 0x00};
    struct Case {
        const char* name;
        std::function<void(Bytes&)> rewrite;
        Bytes data;
        std::uint8_t status;
        std::uint8_t error;
    };
    const Case cases[] = {
        {"longer data", [](Bytes& r) { r.insert(r.end(), {0xAA, 0xBB}); }, {0x00, 1, 0x03, 2, 0x02, 7, 0x00, 0xAA, 0xBB},
         0x02, 0},
        {"data cut short", [](Bytes& r) { r.resize(ccid::kHeaderSize + 2); }, {0x00, 1}, 0x02, 0},
        {"less than a header", [](Bytes& r) { r.resize(3); }, {}, 0x00, 0},
        {"a failed command", [](Bytes& r) { r[7] = 0x42; r[8] = 0xFE; }, information, 0x42, 0xFE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes seenPayload;
        reader.firmware().setEscapeReplyFilter([&](std::span<const std::uint8_t> payload, Bytes& reply) {
            seenPayload.assign(payload.begin(), payload.end());
            c.rewrite(reply);
        });
        const Bytes reply = escape({0x01});
        EXPECT_EQ(seenPayload, Bytes{0x01});
        if (c.status == 0x00) {
            // Padded with zeros to a header, which then says it has no data.
            ASSERT_EQ(reply.size(), ccid::kHeaderSize);
            EXPECT_EQ(Bytes(reply.begin() + 1, reply.end()), Bytes(ccid::kHeaderSize - 1, 0x00));
            continue;
        }
        EXPECT_EQ(reply, expected(kEscape, c.status, c.error, 0, c.data));
    }
    reader.firmware().setEscapeReplyFilter({});
    EXPECT_EQ(escape({0x01}), expected(kEscape, 0x02, 0, 0, information));
}

// The ETU escape retimes the reader alone; a power-on brings back the ATR's speed.
TEST_F(EmuEscape, EtuRetimesTheReaderUntilThePowerOn) {
    powerOn();
    escape({0x04, 0x95});
    EXPECT_EQ(state().fiDi, 0x95);
    EXPECT_EQ(state().parameters.fiDi(), 0x11) << "the parameter block is not told";
    EXPECT_EQ(state().slot.cardFiDi, 0x11) << "nor the card";
    powerOn();
    EXPECT_EQ(state().fiDi, 0x11);
}

TEST_F(EmuEscape, RawPpsIsAnsweredByTheCardsPolicy) {
    insertCard()->setPpsPolicy(emu::PpsPolicy::acceptOnly({0x94}));
    powerOn();
    // FF 11 94 7A: a request for T=1 at Fi/Di 94.
    EXPECT_EQ(escape({0x15, 0x00, 0x04, 0x00, 0x04, 0xFF, 0x11, 0x94, 0x7A}),
              expected(kEscape, 0x00, 0, 0, {0x15, 0x00, 0x04, 0x00, 0x04, 0xFF, 0x11, 0x94, 0x7A}));
    EXPECT_EQ(state().slot.cardFiDi, 0x94);
    EXPECT_EQ(state().fiDi, 0x11) << "the reader learns of it only from the host";

    powerOn();
    EXPECT_EQ(escape({0x15, 0x00, 0x04, 0x00, 0x04, 0xFF, 0x11, 0x95, 0x7B}),
              expected(kEscape, 0x00, 0, 0, {0x15, 0x00, 0x04, 0x00, 0x00}));
    EXPECT_TRUE(state().slot.silent);
}

TEST_F(EmuEscape, MalformedOrUnknownSubCommandsChangeNothing) {
    struct Case {
        const char* name;
        Bytes payload;
        std::uint8_t error;
    };
    const Case cases[] = {
        {"clock code below 32", {0x0C, 31}, 11},
        {"clock code above 42", {0x0C, 43}, 11},
        {"clock code 0", {0x0C, 0}, 11},
        {"no sub-command", {}, 1},
        {"setting without its value", {0x02}, 1},
        {"setting with a byte too many", {0x1C, 0x02, 0x03}, 1},
        {"guard time with one byte", {0x0D, 0x01}, 1},
        {"reader information with a parameter", {0x01, 0x00}, 1},
        {"code the reader lacks", {0x05}, ccid::CMD_NOT_SUPPORTED},
        {"T=1 carrier without a block", {0x1A}, 11},
        {"code 0xFF", {0xFF}, ccid::CMD_NOT_SUPPORTED},
    };
    insertCard();
    const auto before = state();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(escape(c.payload), expected(kEscape, 0x41, c.error));
    }
    const auto after = state();
    EXPECT_EQ(after.clockCode, before.clockCode);
    EXPECT_EQ(after.activeMode, before.activeMode);
    EXPECT_EQ(after.guardTime, before.guardTime);
    EXPECT_EQ(after.wtxMultiplier, before.wtxMultiplier);
}

TEST_F(EmuEscape, CardClockIsTheClockCodesFrequencyInKhz) {
    const std::pair<std::uint8_t, std::uint32_t> codes[] = {
        {32, 3000}, {35, 3692}, {37, 4363}, {39, 5333}, {41, 6857}, {42, 8000},
    };
    auto khz = [](std::uint32_t v) {
        return Bytes{0x00, static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), 0, 0};
    };
    EXPECT_EQ(escape({0x03}), expected(kEscape, 0x02, 0, 0, khz(4800))) << "before any change";
    for (const auto& [code, frequency] : codes) {
        SCOPED_TRACE(static_cast<int>(code));
        escape({0x0C, code});
        EXPECT_EQ(escape({0x03}), expected(kEscape, 0x02, 0, 0, khz(frequency)));
    }

    configure([](emu::ReaderConfig& c) { c.capabilities = emu::kCapReducedClock; });
    EXPECT_EQ(escape({0x03}), expected(kEscape, 0x02, 0, 0, khz(3692)));
    escape({0x0C, 38});
    EXPECT_EQ(escape({0x03}), expected(kEscape, 0x02, 0, 0, khz(3692)))
        << "the reduced variant's clock is fixed";
    EXPECT_EQ(state().clockKhz, 3692u);

    configure([](emu::ReaderConfig& c) {
        c.capabilities = 0;
        c.cardClockLength = 3;
    });
    EXPECT_EQ(escape({0x03}), expected(kEscape, 0x02, 0, 0, {0x00, 0xC0, 0x12}));
    configure([](emu::ReaderConfig& c) { c.cardClockLength = 7; });
    EXPECT_EQ(escape({0x03}), expected(kEscape, 0x02, 0, 0, {0x00, 0xC0, 0x12, 0, 0, 0, 0}));
}

TEST_F(EmuEscape, RawTransferCarriesTheCardsRawAnswer) {
    powerOn();
    // The default card echoes; at most `expected` bytes come back.
    EXPECT_EQ(escape({0x15, 0x00, 0x03, 0x00, 0x10, 0xA1, 0xA2, 0xA3}),
              expected(kEscape, 0x00, 0, 0, {0x15, 0x00, 0x03, 0x00, 0x03, 0xA1, 0xA2, 0xA3}));
    EXPECT_EQ(escape({0x15, 0x00, 0x03, 0x00, 0x02, 0xA1, 0xA2, 0xA3}),
              expected(kEscape, 0x00, 0, 0, {0x15, 0x00, 0x03, 0x00, 0x02, 0xA1, 0xA2}));
    EXPECT_EQ(escape({0x15, 0x00, 0x00, 0x00, 0x00}), expected(kEscape, 0x00, 0, 0, {0x15, 0, 0, 0, 0}));

    std::vector<Bytes> seen;
    card->setRawAnswer([&](std::span<const std::uint8_t> bytes) {
        seen.emplace_back(bytes.begin(), bytes.end());
        return Bytes(300, 0x5A);
    });
    Bytes payload = {0x15, 0x01, 0x00, 0x01, 0x2C};  // 256 bytes out, 300 expected
    payload.resize(5 + 256, 0x11);
    Bytes answer = {0x15, 0x01, 0x00, 0x01, 0x2C};
    answer.resize(5 + 300, 0x5A);
    EXPECT_EQ(escape(payload), expected(kEscape, 0x00, 0, 0, answer));
    EXPECT_EQ(seen, std::vector<Bytes>{Bytes(256, 0x11)});

    // However much is expected, one reply holds no more than its maximum.
    card->setRawAnswer([](std::span<const std::uint8_t>) { return Bytes(1000, 0x5A); });
    const Bytes longest = escape({0x15, 0x00, 0x00, 0xFF, 0xFF});
    ASSERT_EQ(longest.size(), emu::kDefaultMaxMessageLength);
    EXPECT_EQ(Bytes(longest.begin() + 10, longest.begin() + 15), (Bytes{0x15, 0x00, 0x00, 0x01, 0xA0}));
}

TEST_F(EmuEscape, RawTransferErrors) {
    struct Case {
        const char* name;
        std::function<void()> setup;
        Bytes payload;
        std::uint8_t status;
        std::uint8_t error;
    };
    const Case cases[] = {
        {"length says 4, 3 bytes follow", [] {}, {0x15, 0x00, 0x04, 0x00, 0x04, 1, 2, 3}, 0x40, 11},
        {"length says 2, 3 bytes follow", [] {}, {0x15, 0x00, 0x02, 0x00, 0x04, 1, 2, 3}, 0x40, 11},
        {"length field cut", [] {}, {0x15, 0x00}, 0x40, 11},
        {"expected field cut", [] {}, {0x15, 0x00, 0x00, 0x00}, 0x40, 13},
        {"card not powered",
         [this] { reader.slot().setPowered(false); },
         {0x15, 0, 1, 0, 1, 9},
         0x41,
         ccid::ICC_MUTE},
        {"no card", [this] { reader.removeCard(); }, {0x15, 0, 1, 0, 1, 9}, 0x42, ccid::ICC_MUTE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        card.reset();
        powerOn();
        c.setup();
        EXPECT_EQ(escape(c.payload), expected(kEscape, c.status, c.error));
    }
}

// A T=1-only card (TD1 names T=1; TA3 IFSC 254, TB3 45) answering with a fixed response.
const Bytes kT1Atr = {0x3B, 0x81, 0x81, 0x31, 0xFE, 0x45, 0x54, 0xDE};
const Bytes kSelect = {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00};

Bytes block(std::uint8_t pcb, const Bytes& inf = {}) {
    return emu::t1::makeBlock(0x00, pcb, inf, emu::t1::Edc::Lrc);
}
Bytes carried(const Bytes& b) {
    Bytes payload = {0x1A};
    payload.insert(payload.end(), b.begin(), b.end());
    return payload;
}
class EmuT1Carrier : public EmuEscape {
protected:
    void SetUp() override {
        insertCard()->setAtr(kT1Atr);
        card->setBlockAnswer([](std::span<const std::uint8_t> c) {
            Bytes r(c.begin(), c.end());
            r.insert(r.end(), {0x90, 0x00});
            return r;
        });
        powerOn();
    }
    // The reply payload: the reader byte, then the card's block.
    Bytes reply(const Bytes& cardBlock) const {
        Bytes r = {0x00};
        r.insert(r.end(), cardBlock.begin(), cardBlock.end());
        return r;
    }
};

TEST_F(EmuT1Carrier, CarriesBlocksBetweenHostAndCard) {
    Bytes response = kSelect;
    response.insert(response.end(), {0x90, 0x00});
    EXPECT_EQ(escape(carried(block(0x00, kSelect))), expected(kEscape, 0x00, 0, 0, reply(block(0x00, response))));
    // A damaged block goes to the card as it came, and the card asks for it again.
    Bytes bad = block(0x40, kSelect);
    bad.back() ^= 0x01;
    EXPECT_EQ(escape(carried(bad)), expected(kEscape, 0x00, 0, 0, reply(block(0x91))));
    EXPECT_EQ(escape(carried(block(0x40, kSelect))), expected(kEscape, 0x00, 0, 0, reply(block(0x40, response))));
    // The resynchronisation block the host sends as it switches to blocks.
    EXPECT_EQ(escape({0x1A, 0x00, 0xC0, 0x00, 0xC0}), expected(kEscape, 0x00, 0, 0, reply(block(0xE0))));
    EXPECT_EQ(card->t1State().sendSeq, 0);
    EXPECT_EQ(card->t1State().ifsc, 0xFE) << "from the ATR's TA3";
}

// The card's block filter: the card takes the block as usual (its sequence moves on) and the
// reader carries what the filter gives in place of the answer; nothing from it is a lost block.
TEST_F(EmuT1Carrier, ABlockFilterReplacesTheCardsAnswer) {
    Bytes response = kSelect;
    response.insert(response.end(), {0x90, 0x00});
    std::vector<Bytes> answers;
    std::optional<Bytes> replacement = block(0x81);
    card->setT1BlockFilter([&](std::span<const std::uint8_t> received, std::optional<Bytes> answer) {
        EXPECT_EQ(Bytes(received.begin(), received.end()), block(0x00, kSelect));
        answers.push_back(answer.value_or(Bytes{}));
        return replacement;
    });
    EXPECT_EQ(escape(carried(block(0x00, kSelect))), expected(kEscape, 0x00, 0, 0, reply(block(0x81))));
    EXPECT_EQ(answers, std::vector<Bytes>{block(0x00, response)}) << "the card's own answer";
    EXPECT_EQ(card->t1State().sendSeq, 1) << "the card took the block";
    replacement.reset();
    EXPECT_EQ(escape(carried(block(0x00, kSelect))), expected(kEscape, 0x40, ccid::ICC_MUTE));
    card->setT1BlockFilter({});
    EXPECT_EQ(escape(carried(block(0x40, kSelect))), expected(kEscape, 0x00, 0, 0, reply(block(0x40, response))));
}

TEST_F(EmuT1Carrier, Failures) {
    struct Case {
        const char* name;
        std::function<void()> setup;
        Bytes payload;
        std::uint8_t status;
        std::uint8_t error;
    };
    const Case cases[] = {
        {"no block", [] {}, {0x1A}, 0x40, 11},
        {"no card: the host sees a slot without one", [this] { reader.removeCard(); }, carried(block(0x00)), 0x42,
         ccid::ICC_MUTE},
        {"card not powered", [this] { reader.slot().setPowered(false); }, carried(block(0x00)), 0x41, 0xCF},
        {"a memory card hears no block",
         [this] { reader.insertCard(std::make_shared<emu::TwoWireCard>()); }, carried(block(0x00)), 0x41,
         ccid::ICC_MUTE},
        {"a lost block: the card says nothing",
         [this] { reader.injectCardT1Fault({emu::T1Fault::Kind::LoseBlocks, 0, 1}); }, carried(block(0x00)), 0x40,
         ccid::ICC_MUTE},
        {"a card silent after a refused PPS",
         [this] {
             card->setPpsPolicy(emu::PpsPolicy::refuseAll());
             card->answerPps(emu::ppsRequest(1, 0x96));
         },
         carried(block(0x00)), 0x40, ccid::ICC_MUTE},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        c.setup();
        EXPECT_EQ(escape(c.payload), expected(kEscape, c.status, c.error));
    }
    reader.insertCard(std::make_shared<emu::TwoWireCard>());
    EXPECT_FALSE(reader.injectCardT1Fault({emu::T1Fault::Kind::Wtx, 2})) << "a memory card has no T=1 layer";
}

// Short-APDU mode leaves the card's T=1 state where the reader's own blocks did; after the
// host's S(RESYNCH) the blocks start from 0 whatever went before.
TEST_F(EmuT1Carrier, ShortApduModeKeepsTheSequenceState) {
    EXPECT_EQ(send(ccid::PC_to_RDR_GetParameters)[ccid::kOffsetSpecific], 1) << "T=1 in force from the ATR";
    send(ccid::PC_to_RDR_XfrBlock, kSelect);
    EXPECT_EQ(card->t1State().sendSeq, 1);
    EXPECT_EQ(card->t1State().receiveSeq, 1);
    EXPECT_EQ(card->t1State().ifsd, 254) << "the reader announced its IFSD";
    // Without a resynchronisation a block numbered from 0 is one the card has had: it takes
    // it for a repetition and sends its last I-block, the reader's response, again.
    Bytes response = kSelect;
    response.insert(response.end(), {0x90, 0x00});
    EXPECT_EQ(escape(carried(block(0x00, kSelect))), expected(kEscape, 0x00, 0, 0, reply(block(0x00, response))));
    EXPECT_EQ(escape({0x1A, 0x00, 0xC0, 0x00, 0xC0}), expected(kEscape, 0x00, 0, 0, reply(block(0xE0))));
    EXPECT_EQ(escape(carried(block(0x00, kSelect))), expected(kEscape, 0x00, 0, 0, reply(block(0x00, response))));

    // Under T=0 parameters the reader runs no T=1 blocks.
    send(ccid::PC_to_RDR_SetParameters, {0x11, 0x00, 0x00, 0x0A, 0x00}, 0);
    send(ccid::PC_to_RDR_XfrBlock, kSelect);
    EXPECT_EQ(card->t1State().sendSeq, 1);
}

// The card's faults through the carrier: a WTX request before the answer, then the answer.
TEST_F(EmuT1Carrier, CardFaultsReachTheHost) {
    ASSERT_TRUE(reader.injectCardT1Fault({emu::T1Fault::Kind::Wtx, 4}));
    EXPECT_EQ(escape(carried(block(0x00, kSelect))), expected(kEscape, 0x00, 0, 0, reply(block(0xC3, {0x04}))));
    Bytes response = kSelect;
    response.insert(response.end(), {0x90, 0x00});
    EXPECT_EQ(escape(carried(block(0xE3, {0x04}))), expected(kEscape, 0x00, 0, 0, reply(block(0x00, response))));
    reader.injectCardT1Fault({emu::T1Fault::Kind::EdcErrors, 0, 1});
    reader.clearCardT1Faults();
    EXPECT_EQ(escape(carried(block(0x40, kSelect))), expected(kEscape, 0x00, 0, 0, reply(block(0x40, response))));

    // An aborted response chain: the card's S(ABORT request) comes as a block, the end of the
    // chain after the host's S(ABORT response) in the reader's own three bytes.
    card->setBlockAnswer([](std::span<const std::uint8_t>) { return Bytes(300, 0x61); });
    reader.injectCardT1Fault({emu::T1Fault::Kind::Abort});
    EXPECT_EQ(escape(carried(block(0x00, kSelect))),
              expected(kEscape, 0x00, 0, 0, reply(block(0x20, Bytes(32, 0x61)))));
    EXPECT_EQ(escape(carried(block(0x90))), expected(kEscape, 0x00, 0, 0, reply(block(0xC2))));
    EXPECT_EQ(escape(carried(block(0xE2))), expected(kEscape, 0x00, 0, 0, {0x00, 0x90, 0x00}));
    // A host's own abort is answered as a block.
    EXPECT_EQ(escape(carried(block(0xC2))), expected(kEscape, 0x00, 0, 0, reply(block(0xE2))));
}

}  // namespace
