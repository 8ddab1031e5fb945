// The checks on a card's answer to reset: the quick walk and the summary it leaves, the 1.8 V
// permission, the repair of the two malformed families, and the card-specific settings as the
// emulated reader receives them.
#include "async/atr_checks.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <vector>

#include "emu/card/card.h"
#include "emu/ccid/ccid.h"
#include "emu/ccid/escape.h"
#include "emu/reader/reader.h"
#include "emu/reader/reply_faults.h"
#include "link/ccid_commands.h"
#include "nt/clock.h"
#include "nt/registry.h"
#include "records/reader_extension.h"
#include "support/reader_context.h"

namespace {

using Bytes = std::vector<UCHAR>;
// AtrTA2Present, AtrTA2, AtrTA1Present, AtrTA1, AtrClassA, AtrClassB, AtrClassC.
using Summary = std::array<UCHAR, 7>;

constexpr UCHAR kUnset = 0xFF;  // what a power request leaves in every summary byte
// Expected where an answer is refused before the walk writes anything: too short, too long, or
// with a wrong first byte.
constexpr Summary kAllUnset = {kUnset, kUnset, kUnset, kUnset, kUnset, kUnset, kUnset};
constexpr const char* kDriverKey = "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Veskarn";

// The result has exactly the given length, head included: zeros({0x3B, 0x0F}, 33) is those two
// bytes and 31 zeros.
Bytes zeros(Bytes head, std::size_t length) {
    head.resize(length, 0x00);
    return head;
}

// The high half of T0 and of each TD byte says which interface bytes follow. In 3B 90 13 8F 1F 03,
// T0 = 90 announces TA1 = 13 and TD1 = 8F, TD1 announces TD2 = 1F, and TD2 announces TA3 with
// T=15. TA3 = 03 has the bits for classes A and B, so the summary ends in 1, 1, 0.
TEST(AtrWalk, SummaryOfEachAnswer) {
    struct Case {
        const char* name;
        Bytes atr;
        NTSTATUS status;
        Summary summary;
    };
    // Without a class indicator the summary says class A only. Answers of 2 to 33 bytes are
    // walked. One that breaks off midway is refused but keeps what was found before: 3B 90 11
    // fails for its missing TD1, yet its TA1 of 0x11 stays in the summary. A caller must therefore
    // go by the status, not by the summary.
    const Case cases[] = {
        {"no interface bytes", {0x3B, 0x00}, STATUS_SUCCESS, {0, kUnset, 0, kUnset, 1, 0, 0}},
        {"TA1, then a class indicator in TA3",
         {0x3B, 0x90, 0x13, 0x8F, 0x1F, 0x03},
         STATUS_SUCCESS,
         {0, kUnset, 1, 0x13, 1, 1, 0}},
        {"0x3F walked as 0x3B",
         {0x3F, 0x90, 0x13, 0x8F, 0x1F, 0x03},
         STATUS_SUCCESS,
         {0, kUnset, 1, 0x13, 1, 1, 0}},
        {"class C only, high bits ignored",
         {0x3B, 0x80, 0x8F, 0x1F, 0xFC},
         STATUS_SUCCESS,
         {0, kUnset, 0, kUnset, 0, 0, 1}},
        {"TA2 after a T=15 TD1 is TA2, not the class",
         {0x3B, 0x80, 0x1F, 0x07},
         STATUS_SUCCESS,
         {1, 0x07, 0, kUnset, 1, 0, 0}},
        {"TA1 and TA2", {0x3B, 0x90, 0x18, 0x11, 0x80}, STATUS_SUCCESS, {1, 0x80, 1, 0x18, 1, 0, 0}},
        // The walk ends at the class indicator: what TD3 announces is not looked for.
        {"bytes announced after the class are not needed",
         {0x3B, 0x80, 0x8F, 0x9F, 0x02, 0x81},
         STATUS_SUCCESS,
         {0, kUnset, 0, kUnset, 0, 1, 0}},
        // The whole group is read before the class counts.
        {"class group cut short",
         {0x3B, 0x80, 0x8F, 0x9F, 0x02},
         STATUS_UNRECOGNIZED_MEDIA,
         {0, kUnset, 0, kUnset, 1, 0, 0}},
        {"TD1 announced but missing",
         {0x3B, 0x90, 0x11},
         STATUS_UNRECOGNIZED_MEDIA,
         {0, kUnset, 1, 0x11, 1, 0, 0}},
        {"33 bytes", zeros({0x3B, 0x0F}, 33), STATUS_SUCCESS, {0, kUnset, 0, kUnset, 1, 0, 0}},
        {"34 bytes", zeros({0x3B, 0x00}, 34), STATUS_UNRECOGNIZED_MEDIA, kAllUnset},
        {"first byte 0x03", {0x03, 0x00}, STATUS_UNRECOGNIZED_MEDIA, kAllUnset},
        {"one byte", {0x3B}, STATUS_UNRECOGNIZED_MEDIA, kAllUnset},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Summary summary;
        // Starting from 0xFF shows which bytes the walk left alone: the value byte of an absent
        // TA1 or TA2 stays unset while its presence byte becomes 0.
        summary.fill(kUnset);
        EXPECT_EQ(GetCardCapabilities(c.atr.data(), static_cast<ULONG>(c.atr.size()), summary.data()),
                  c.status);
        EXPECT_EQ(summary, c.summary);
    }
}

TEST(AtrWalk, SummaryLandsInTheReaderRecord) {
    READER_EXTENSION reader;
    std::memset(&reader, 0, sizeof(reader));
    // The function gets a bare pointer to the first summary byte and writes seven bytes from it,
    // so these fields must stay adjacent and in this order. The fill reaches beyond them, which
    // lets bProtocolNum reveal a write that goes too far.
    std::memset(&reader.AtrTA2Present, kUnset, READER_EXTENSION_CARD_STATE_LENGTH);
    const Bytes atr = {0x3B, 0x90, 0x18, 0x11, 0x80};
    ASSERT_EQ(GetCardCapabilities(atr.data(), static_cast<ULONG>(atr.size()), &reader.AtrTA2Present),
              STATUS_SUCCESS);
    EXPECT_EQ(reader.AtrTA2Present, 1);
    EXPECT_EQ(reader.AtrTA2, 0x80);
    EXPECT_EQ(reader.AtrTA1Present, 1);
    EXPECT_EQ(reader.AtrTA1, 0x18);
    EXPECT_EQ(reader.AtrClassA, 1);
    EXPECT_EQ(reader.AtrClassB, 0);
    EXPECT_EQ(reader.AtrClassC, 0);
    EXPECT_EQ(reader.bProtocolNum, kUnset) << "the walk writes nothing past the summary";
}

TEST(PowerUpVoltage, LowerVoltagesByReaderVariantAndFirmware) {
    struct Case {
        UCHAR variantA, variantB;
        ULONG firmware;
        BOOLEAN allowed;
    };
    // Variant A needs firmware 104 or later: 103 is refused. Variant B is refused at 100 but
    // allowed at 99 and 101, so that check is for one version and not a minimum. With neither
    // variant, 100 is allowed.
    const Case cases[] = {
        {1, 0, 103, FALSE}, {1, 0, 104, TRUE}, {1, 0, 100, FALSE}, {0, 1, 100, FALSE},
        {0, 1, 101, TRUE},  {0, 1, 99, TRUE},  {0, 0, 100, TRUE},
    };
    for (const auto& c : cases) {
        // The unary plus makes the UCHAR values print as numbers rather than as characters.
        SCOPED_TRACE(testing::Message()
                     << "A " << +c.variantA << " B " << +c.variantB << " firmware " << c.firmware);
        READER_EXTENSION reader;
        std::memset(&reader, 0, sizeof(reader));
        SMARTCARD_EXTENSION smartcard{};
        smartcard.ReaderExtension = &reader;
        reader.ReaderVariantA = c.variantA;
        reader.ReaderVariantB = c.variantB;
        reader.FirmwareVersion = c.firmware;
        EXPECT_EQ(IsPowerUp1_8VAllowed(&smartcard), c.allowed);
        // The 3 V permission is expected in every row, whatever the variant or firmware.
        EXPECT_EQ(IsPowerUp3VAllowed(&smartcard), TRUE);
    }
}

// The first byte is left out of the sum. Over a whole answer, check byte included, the result is 0
// when the check byte is right.
UCHAR xorFromT0(const Bytes& atr) {
    UCHAR x = 0;
    for (std::size_t i = 1; i < atr.size(); ++i) x ^= atr[i];
    return x;
}

TEST(DamagedAtr, TwoFamiliesAreRepairedAndNothingElse) {
    // The heads differ only in the low half of T0, the number of historical bytes announced: 4 or
    // 15. After these eight bytes come the historical bytes and one check byte.
    const Bytes head4 = {0x3B, 0xB4, 0x11, 0x00, 0x81, 0x31, 0x90, 0x73};
    const Bytes headF = {0x3B, 0xBF, 0x11, 0x00, 0x81, 0x31, 0x90, 0x73};
    // Both arguments are taken by value, so the shared heads stay unchanged from row to row.
    auto with = [](Bytes head, Bytes tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    struct Case {
        const char* name;
        Bytes atr;
        Bytes repaired;  // empty: left as it is
    };
    // With 15 announced, the repair writes the real count into T0 and then recomputes the check
    // byte. Thirteen bytes less the head and the check byte leave 4, so BF becomes B4, and the
    // exclusive-or from B4 to the last historical byte is F2. Lengths 9, 13 and 20 are repaired
    // this way, while 14 is left alone. With 4 announced, only the check byte is corrected, and
    // only at the right length.
    const Case cases[] = {
        {"wrong check byte", with(head4, {1, 2, 3, 4, 0x00}), with(head4, {1, 2, 3, 4, 0xF2})},
        {"right check byte", with(head4, {1, 2, 3, 4, 0xF2}), {}},
        {"15 announced, 4 sent", with(headF, {1, 2, 3, 4, 0x00}), with(head4, {1, 2, 3, 4, 0xF2})},
        {"15 announced, none sent", with(headF, {0x55}),
         with({0x3B, 0xB0, 0x11, 0x00, 0x81, 0x31, 0x90, 0x73}, {0xF2})},
        {"15 announced, 11 sent", with(headF, Bytes(12, 0x20)),
         with({0x3B, 0xBB, 0x11, 0x00, 0x81, 0x31, 0x90, 0x73},
              {0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0x20, 0xD9})},
        {"15 announced, length 14", with(headF, Bytes(6, 0x20)), {}},
        {"bad check byte, length 14", with(head4, {1, 2, 3, 4, 5, 0x00}), {}},
        {"first byte 0x3F", with({0x3F, 0xBF, 0x11, 0x00, 0x81, 0x31, 0x90, 0x73}, {1, 2, 3, 4, 0}), {}},
        {"eight bytes", headF, {}},
        {"another card", {0x3B, 0x80, 0x81, 0x31, 0xFE, 0x45, 0x8A, 0x00, 0x00}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The repair works in place and cannot change the length, so it gets a copy and the row
        // keeps the original for comparison.
        Bytes atr = c.atr;
        CheckForDamagedAtr(atr.data(), static_cast<ULONG>(atr.size()));
        const Bytes& expected = c.repaired.empty() ? c.atr : c.repaired;
        EXPECT_EQ(atr, expected);
        if (!c.repaired.empty()) {
            EXPECT_EQ(xorFromT0(atr), 0) << "the check byte now holds";
        }
    }
}

// A card in the emulated slot, powered with the ATR under test, which the driver has stored
// and whose parameters it has read, as activation leaves things before the settings.
class CardSettings : public ::testing::Test {
protected:
    // The registry values outlive a test object, so they are cleared before and after each test. A
    // guard time left behind would add a command to the next test's traffic.
    void SetUp() override {
        host::useVirtualClock();
        host::registry::clear();
    }
    void TearDown() override {
        host::registry::clear();
        // Wrong use of the emulated registers is only recorded while the test runs, and becomes a
        // failure here even if every other expectation held.
        for (const auto& m : reader_->registers().misuse())
            ADD_FAILURE() << emu::misuseName(m.kind) << ": " << m.detail;
    }

    std::shared_ptr<emu::Card> powered(const Bytes& atr) {
        // The context was built on the old reader, so it has to go before that reader is replaced.
        context_.reset();
        reader_ = std::make_unique<emu::Reader>();
        context_ = std::make_unique<vktest::ReaderContext>(*reader_);
        auto card = std::make_shared<emu::Card>();
        card->setAtr(atr);
        reader_->insertCard(card);
        // The slot is powered directly instead of through the driver's activation, so CheckForATR
        // has not yet run for this card.
        EXPECT_TRUE(reader_->slot().setPowered(true));
        // The fill must come before the parameters are read: bProtocolNum lies in the same block,
        // and filling afterwards would wipe what the reader reported.
        std::memset(&r().AtrTA2Present, 0xFF, READER_EXTENSION_CARD_STATE_LENGTH);
        EXPECT_EQ(PC_to_RDR_GetParameters(ext()), STATUS_SUCCESS);
        auto& stored = ext()->CardCapabilities.ATR;
        // CheckForATR is handed only the extension, so the answer under test is stored there by
        // hand, with its length.
        std::memcpy(stored.Buffer, atr.data(), atr.size());
        stored.Length = static_cast<UCHAR>(atr.size());
        // Forgetting the parameter request lets tests count exchanges exactly: what is recorded
        // from here on comes from the call under test.
        reader_->registers().clearExchanges();
        return card;
    }

    PSMARTCARD_EXTENSION ext() { return context_->ext(); }
    // The reference belongs to the current context and is no longer valid after the next
    // powered().
    READER_EXTENSION& r() { return *context_->reader; }

    std::vector<Bytes> received(UCHAR type) const {
        std::vector<Bytes> out;
        for (const auto& e : reader_->registers().exchanges()) {
            // A CCID command starts with its message type and has a 10-byte header, so only the
            // data after the header is kept.
            if (!e.command.empty() && e.command[0] == type)
                out.emplace_back(e.command.begin() + 10, e.command.end());
        }
        return out;
    }
    std::vector<Bytes> escapes(UCHAR code) const {
        std::vector<Bytes> out;
        for (const auto& payload : received(emu::ccid::PC_to_RDR_Escape)) {
            // The first payload byte of an escape is its code, and it stays in the result: a guard
            // time of 5 appears as 0D 00 05.
            if (!payload.empty() && payload[0] == code) out.push_back(payload);
        }
        return out;
    }
    std::vector<Bytes> guardTimes() const { return escapes(emu::ccid::ESC_GUARD_TIME); }

    std::unique_ptr<emu::Reader> reader_ = std::make_unique<emu::Reader>();
    // The context is declared after the reader it is built on, so it is constructed later and
    // destroyed earlier.
    std::unique_ptr<vktest::ReaderContext> context_ = std::make_unique<vktest::ReaderContext>(*reader_);
};

Bytes tpduCardAtr() {
    // Apart from the first two bytes and the five copied to offset 17, this is all zeros, so the
    // card can only be recognised by what little is set.
    Bytes atr = zeros({0x3B, 0xFF}, 25);
    const UCHAR tail[] = {0x44, 0x4B, 0x33, 0x33, 0x30};
    std::memcpy(atr.data() + 17, tail, sizeof(tail));
    return atr;
}

TEST_F(CardSettings, KnownCardsGetTheirSettingsAndTheRegistryGuardTimeComesLast) {
    struct Case {
        const char* name;
        Bytes atr;
        // A row with 0 leaves the value out of the registry instead of writing a zero.
        ULONG registryGuardTime;  // 0: no value
        ULONG transmitDelayBefore;
        // The escapes are compared in the order sent: for the card's 10 and the registry's 5,
        // first 0D 00 0A and then 0D 00 05, so the registry's value is the one left in force.
        std::vector<Bytes> guardTimes;
        UCHAR delayBeforeT0, tpdu;
        ULONG transmitDelay;
    };
    const Bytes slowT0Card = {0x3B, 0xE2, 0x00, 0x00, 0x40, 0x20, 0x99, 0x01};
    const Bytes guardTime10Card = {0x3B, 0x75, 0x15, 0x00, 0x00, 0x61, 0x01, 0x01, 0x01, 0x01};
    const Bytes slowTransmitCard = {0x3B, 0x98, 0x94, 0x40, 0x0A, 0xA5, 0x03,
                                    0x01, 0x01, 0x01, 0xAD, 0x13, 0x11};
    // Near misses sit beside the matches: changing the last byte of the slow T=0 card from 01 to
    // 02 loses its setting. A registry value of 0x1FE goes out as FE, its low 8 bits. A transmit
    // delay of 0 becomes 100 for a matching card, but a configured 250 is kept.
    const Case cases[] = {
        {"slow T=0 card", slowT0Card, 0, 0, {}, 1, 0, 0},
        {"one byte off the slow T=0 card",
         {0x3B, 0xE2, 0x00, 0x00, 0x40, 0x20, 0x99, 0x02},
         0,
         0,
         {},
         0,
         0,
         0},
        {"guard time 2",
         {0x3B, 0x7E, 0x13, 0x00, 0x00, 0x80, 0x53, 0xFF, 0xFF, 0xFF, 0x62, 0x00, 0xFF, 0x71, 0xBF, 0x83,
          0x03, 0x90, 0x00},
         0,
         0,
         {{0x0D, 0x00, 0x02}},
         0,
         0,
         0},
        {"guard time 10", guardTime10Card, 0, 0, {{0x0D, 0x00, 0x0A}}, 0, 0, 0},
        {"guard time 10, then the registry's 5",
         guardTime10Card,
         5,
         0,
         {{0x0D, 0x00, 0x0A}, {0x0D, 0x00, 0x05}},
         0,
         0,
         0},
        {"registry only, low 8 bits", {0x3B, 0x00}, 0x1FE, 0, {{0x0D, 0x00, 0xFE}}, 0, 0, 0},
        {"guard time 10, any byte 8",
         {0x3B, 0x79, 0x94, 0x00, 0x00, 0x59, 0x01, 0x01, 0x77, 0x01, 0x00, 0x01, 0x04, 0xA9},
         0,
         0,
         {{0x0D, 0x00, 0x0A}},
         0,
         0,
         0},
        {"guard time 10, first seven of nine",
         {0x3B, 0x16, 0x94, 0x81, 0x10, 0x06, 0x01, 0xAA, 0xBB},
         0,
         0,
         {{0x0D, 0x00, 0x0A}},
         0,
         0,
         0},
        {"T=1 blocks, bytes 17 to 21", tpduCardAtr(), 0, 0, {}, 0, 1, 0},
        {"transmit delay", slowTransmitCard, 0, 0, {}, 0, 0, 100},
        {"transmit delay other alternatives",
         {0x3B, 0x98, 0x13, 0x40, 0x0A, 0xA5, 0x03, 0x01, 0x01, 0x01, 0xAD, 0x13, 0x10},
         0,
         0,
         {},
         0,
         0,
         100},
        {"transmit delay already configured", slowTransmitCard, 0, 250, {}, 0, 0, 250},
        {"transmit delay, last byte neither",
         {0x3B, 0x98, 0x13, 0x40, 0x0A, 0xA5, 0x03, 0x01, 0x01, 0x01, 0xAD, 0x13, 0x12},
         0,
         0,
         {},
         0,
         0,
         0},
        {"T=1 blocks, tail counted from the end",
         {0x3B, 0xD6, 0x18, 0x00, 0x81, 0xB1, 0x80, 0x51, 0x00, 0x61, 0x10, 0x20, 0x30},
         0,
         0,
         {},
         0,
         1,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host::registry::clear();
        if (c.registryGuardTime != 0) host::registry::setDword(kDriverKey, "GuardTime", c.registryGuardTime);
        powered(c.atr);
        // The stale 1 shows that the flag is decided anew for each card: rows expecting 0 would
        // fail if CheckForATR only ever set it.
        r().DelayBeforeT0 = 1;  // from the previous card
        r().dwTransmitDelay = c.transmitDelayBefore;
        EXPECT_EQ(CheckForATR(ext()), STATUS_SUCCESS);
        EXPECT_EQ(guardTimes(), c.guardTimes);
        // The T=0 delay, the T=1 block mode and the transmit delay are kept in the reader record
        // and cause no traffic, so guard times are the only commands here.
        EXPECT_EQ(reader_->registers().exchanges().size(), c.guardTimes.size()) << "nothing else is sent";
        EXPECT_EQ(r().DelayBeforeT0, c.delayBeforeT0);
        EXPECT_EQ(r().T1TpduMode, c.tpdu);
        EXPECT_EQ(+r().dwTransmitDelay, c.transmitDelay);
        EXPECT_EQ(r().HighSpeedCard, 0);
    }
}

TEST_F(CardSettings, TheResultIsThatOfTheLastCommand) {
    const Bytes guardTime10Card = {0x3B, 0x75, 0x15, 0x00, 0x00, 0x61, 0x01, 0x01, 0x01, 0x01};
    powered(guardTime10Card);
    // The fault goes in after powered(), which makes a new reader and sends a command of its own.
    // It spoils one reply, and the guard time is the only command, so its error is returned.
    reader_->firmware().injectReplyFault(emu::ReplyFault::withError(emu::ccid::HW_ERROR));
    EXPECT_EQ(CheckForATR(ext()), CCIDErrorToNtStatus(emu::ccid::HW_ERROR));

    host::registry::setDword(kDriverKey, "GuardTime", 5);
    powered(guardTime10Card);
    reader_->firmware().injectReplyFault(emu::ReplyFault::withError(emu::ccid::HW_ERROR));
    // The card's guard time fails first and the registry's then succeeds, so the earlier error is
    // not reported. A caller cannot conclude from success that every setting was accepted.
    EXPECT_EQ(CheckForATR(ext()), STATUS_SUCCESS) << "the registry's guard time went through after it";
    EXPECT_EQ(guardTimes().size(), 2u);
}

// The two high-speed answers differ in two bytes, 08 against 09 and 01 against 03, and both lead
// to the switch.
const Bytes kHighSpeed9 = {0x3B, 0xA7, 0x00, 0x40, 0x18, 0x80, 0x65, 0xA2, 0x08, 0x01, 0x01, 0x52};
const Bytes kHighSpeed10 = {0x3B, 0xA7, 0x00, 0x40, 0x18, 0x80, 0x65, 0xA2, 0x09, 0x01, 0x03, 0x52};
// The third byte, 95, is the speed asked for: the same value goes to the reader in the ETU escape
// and shows up as its fiDi.
const Bytes kSwitchCommand = {0x80, 0x14, 0x95, 0x00, 0x00};

TEST_F(CardSettings, SpeedSwitchAfterTheRegistryGuardTime) {
    host::registry::setDword(kDriverKey, "GuardTime", 5);
    powered(kHighSpeed9);
    // The card must be on T=0 here, because the protocol decides which parameter block is sent
    // after the switch.
    ASSERT_EQ(r().bProtocolNum, 0);
    EXPECT_EQ(CheckForATR(ext()), STATUS_SUCCESS);

    std::vector<UCHAR> order;
    for (const auto& e : reader_->registers().exchanges()) order.push_back(e.command[0]);
    // The card is asked first and the reader is adjusted only after it agrees, or the two would
    // run at different speeds. The registry's guard time of 5 goes out before the switch and the
    // switch's own 4 after it, so 4 is what remains.
    EXPECT_EQ(order,
              (Bytes{emu::ccid::PC_to_RDR_Escape, emu::ccid::PC_to_RDR_XfrBlock, emu::ccid::PC_to_RDR_Escape,
                     emu::ccid::PC_to_RDR_SetParameters, emu::ccid::PC_to_RDR_Escape}));
    EXPECT_EQ(guardTimes(), (std::vector<Bytes>{{0x0D, 0x00, 0x05}, {0x0D, 0x00, 0x04}}));
    EXPECT_EQ(received(emu::ccid::PC_to_RDR_XfrBlock), std::vector<Bytes>{kSwitchCommand});
    // The block still gives speed 11, since the new rate travels in the ETU escape. Its fourth
    // byte, the waiting integer, is FF here, against the 0A that stays when a card refuses.
    EXPECT_EQ(received(emu::ccid::PC_to_RDR_SetParameters),
              (std::vector<Bytes>{{0x11, 0x00, 0x00, 0xFF, 0x00}}));
    EXPECT_EQ(escapes(emu::ccid::ESC_SET_ETU), (std::vector<Bytes>{{0x04, 0x95}}));
    // This checks that the reader took the new speed, not merely that the message was sent.
    EXPECT_EQ(reader_->firmware().state().fiDi, 0x95);
    EXPECT_EQ(r().HighSpeedCard, 1);
}

TEST_F(CardSettings, SpeedSwitchKeepsAT1Block) {
    powered(kHighSpeed10);
    const UCHAR t1[7] = {0x13, 0x10, 0x00, 0x4D, 0x00, 0x20, 0x00};
    // The protocol and its seven-byte block are set by hand after powered(), which would overwrite
    // them. The switch must send this block back unchanged, with no waiting integer raised as for
    // T=0.
    r().bProtocolNum = 1;
    std::memcpy(r().ProtocolDataT1, t1, sizeof(t1));
    EXPECT_EQ(CheckForATR(ext()), STATUS_SUCCESS);
    EXPECT_EQ(received(emu::ccid::PC_to_RDR_SetParameters), std::vector<Bytes>{Bytes(t1, t1 + 7)});
    // With no registry value set, the switch's own guard time is the only one.
    EXPECT_EQ(guardTimes(), (std::vector<Bytes>{{0x0D, 0x00, 0x04}}));
    EXPECT_EQ(r().HighSpeedCard, 1);
}

TEST_F(CardSettings, CardThatRefusesTheSwitchStaysAtItsSpeed) {
    struct Case {
        const char* name;
        Bytes answer;
    };
    // Only a full 90 00 counts as agreement, so a lone 90 or an empty answer is a refusal just as
    // 6D 00 is.
    const Case cases[] = {{"6D 00", {0x6D, 0x00}}, {"90 alone", {0x90}}, {"nothing", {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto card = powered(kHighSpeed9);
        const Bytes answer = c.answer;
        // The answer is captured by value, so the card does not depend on a variable of this loop
        // pass.
        card->setBlockAnswer([answer](std::span<const std::uint8_t>) { return answer; });
        // A refusal is an ordinary outcome and not an error: the exchange itself worked, and the
        // card goes on at its old speed.
        EXPECT_EQ(CheckForATR(ext()), STATUS_SUCCESS);
        EXPECT_EQ(received(emu::ccid::PC_to_RDR_XfrBlock), std::vector<Bytes>{kSwitchCommand});
        EXPECT_EQ(reader_->registers().exchanges().size(), 1u) << "no guard time, parameters or ETU";
        EXPECT_EQ(r().HighSpeedCard, 0);
        EXPECT_EQ(r().ProtocolDataT0[T0_bWaitingIntegerT0], 0x0A);
    }
}

TEST_F(CardSettings, FailedSwitchExchangeIsTheResult) {
    powered(kHighSpeed9);
    reader_->firmware().injectReplyFault(emu::ReplyFault::withError(emu::ccid::ICC_MUTE));
    // Unlike a refusal, an exchange that fails is returned to the caller as its error. Nothing is
    // sent after it, so the reader's speed and parameters stay as they were.
    EXPECT_EQ(CheckForATR(ext()), CCIDErrorToNtStatus(emu::ccid::ICC_MUTE));
    EXPECT_EQ(reader_->registers().exchanges().size(), 1u);
    EXPECT_EQ(r().HighSpeedCard, 0);
}

}  // namespace
