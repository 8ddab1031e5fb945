// The card clock and the ATR-driven reader settings against the emulated reader: where the
// clock search starts for each FI and clock mode, the rate test at the reader's limit, the
// precedence of the registry's and the card families' fixed clocks, the fixed ETU, the waiting
// integer and the forced speed, each judged by what the reader received.
#include "async/card_clock.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "config/registry_config.h"
#include "emu/card/card.h"
#include "emu/reader/reader.h"
#include "emu/reader/reply_faults.h"
#include "link/ccid_commands.h"
#include "link/reader_escapes.h"
#include "nt/clock.h"
#include "nt/registry.h"
#include "support/reader_context.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Codes = std::vector<int>;

// The tests write driver values such as MhzRequired and WI under this key. Registry contents
// outlive a reader, so SetUp and TearDown both clear them.
constexpr const char* kKey = "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Veskarn";
// With this flag the clock search is skipped, and the C6 and C7 clocks are not sent. C1's clock
// and C2's ETU still go out, as the cases below show.
constexpr std::uint8_t kReducedVariant = 0x10;  // capability flag of the reader information
// This is the rate of FI 1 and DI 6 at 4.8 MHz: 4 800 000 * 32 / 372 = 412 903 bit/s, rounded
// down. It puts code 38 exactly on the limit for 0x16, so the neighbouring codes show which way
// the comparison falls.
constexpr ULONG kFullMaxDataRate = 412903;

// The card families' ATRs as the cards send them, and a card of no family.
const Bytes kOrdinary = {0x3B, 0x02, 0x14, 0x50};
// C1 is compared to its last byte: the family table changes byte 17 and expects the fixed clock to
// disappear.
const Bytes kC1 = {0x3B, 0x9D, 0x94, 0x40, 0x23, 0x00, 0x68, 0x10, 0x11,
                   0x4D, 0x69, 0x6F, 0x43, 0x4F, 0x53, 0x00, 0x90, 0x00};
// C2 is the one family here that gets two settings, by separate calls: clock code 36 from
// ScSetOptimalCardClock and ETU 0x95 from CheckForATRSetEtuAndClockFrequency.
const Bytes kC2 = {0x3B, 0xFF, 0x18, 0x00, 0x02, 0x10, 0x80, 0x20, 0x20, 0x00, 0x61,
                   0x86, 0x38, 0x07, 0x09, 0x02, 0x50, 0x04, 0x99, 0x03, 0x15, 0x28};
const Bytes kC3 = {0x3B, 0xB8, 0x13, 0x00, 0x81, 0x31, 0x20, 0x5D, 0x00,
                   0x57, 0x69, 0x6E, 0x43, 0x61, 0x72, 0x64, 0x02};
// Only the first 12 bytes are the family's.
const Bytes kC4 = {0x3B, 0xDC, 0x13, 0x00, 0x40, 0x3A, 0x49, 0x54, 0x47,
                   0x5F, 0x4D, 0x53, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
// The length is part of the match: the same eight bytes with a 0x00 appended get no fixed clock.
const Bytes kC5 = {0x3B, 0x25, 0x00, 0x80, 0x53, 0x41, 0x52, 0x01};
const Bytes kC6 = {0x3B, 0x95, 0x15, 0x40, 0xFF, 0x68, 0x01, 0x02, 0x45, 0x47};
// Only the first 10 bytes are the family's.
const Bytes kC7 = {0x3B, 0xFE, 0x11, 0x00, 0xFF, 0x81, 0x31, 0x80, 0x75, 0x53, 0x10, 0x20,
                   0x30, 0x40, 0x50, 0x60, 0x70, 0x80, 0x90, 0xA0, 0xB0, 0xC0, 0xD0, 0xE0};
// The first ten bytes alone do not make a W1 card: the waiting integer test cuts the ATR there and
// expects nothing to be sent. Changing byte 9 has the same result.
const Bytes kW1 = {0x3B, 0x6F, 0x00, 0x00, 0x80, 0x55, 0x53, 0x34, 0x31, 0x35,
                   0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99};

// The ATR is taken by value, so the shared constant stays intact and only the copy is altered. The
// index is not checked and must lie inside the ATR.
Bytes with(Bytes atr, std::size_t index, std::uint8_t value) {
    atr[index] = value;
    return atr;
}

// A PC_to_RDR_SetParameters as the reader received it.
struct SentParameters {
    int protocol;
    Bytes block;
    // Lets whole vectors be compared at once, so the number and order of the messages are checked
    // along with protocol and block.
    bool operator==(const SentParameters&) const = default;
};

// Holds one emulated reader and one driver context on top of it. Tests set driver fields through
// r() and ext(), call the driver function directly, and then judge it by the commands the reader
// recorded. The recording keeps growing until forget() or start(), so a test that counts commands
// in a loop must call one of them in each round.
class CardClockChoice : public ::testing::Test {
protected:
    void SetUp() override {
        host::useVirtualClock();
        host::registry::clear();
        start(0);
    }
    void TearDown() override {
        host::registry::clear();
        // Each misuse the reader recorded becomes a failure of its own, so a test can fail here
        // although all its expectations held.
        for (const auto& m : reader->registers().misuse())
            ADD_FAILURE() << emu::misuseName(m.kind) << ": " << m.detail;
    }

    // A reader as device start leaves it: it has told the driver about itself.
    void start(std::uint8_t capabilities) {
        // The context is built on a reference to the reader, so the old context has to go before
        // the assignment below destroys the old reader.
        context.reset();
        emu::ReaderConfig config;
        config.capabilities = capabilities;
        reader = std::make_unique<emu::Reader>(config);
        context = std::make_unique<vktest::ReaderContext>(*reader);
        ASSERT_EQ(GetCCIDReaderCapabilities(ext()), STATUS_SUCCESS);
        // Asking for the capabilities sends commands of its own. They are dropped here so that a
        // test's counts begin at zero.
        reader->registers().clearExchanges();
    }

    // Puts the ATR only into the driver's card capabilities, with no card in the emulated slot.
    // That is enough for the clock and ETU functions, which choose by the stored ATR. The length
    // check keeps the copy inside the driver's fixed buffer.
    void setAtr(const Bytes& atr) {
        ASSERT_LE(atr.size(), sizeof(ext()->CardCapabilities.ATR.Buffer));
        memcpy(ext()->CardCapabilities.ATR.Buffer, atr.data(), atr.size());
        ext()->CardCapabilities.ATR.Length = static_cast<UCHAR>(atr.size());
    }

    // A powered card with that ATR, and the parameter block the reader reported after it.
    void powerCard(const Bytes& atr, UCHAR protocol) {
        card = std::make_shared<emu::Card>();
        card->setAtr(atr);
        reader->insertCard(card);
        // The slot is powered directly in the emulation, not by a driver command, so nothing is
        // recorded and later checks can demand exactly one exchange.
        ASSERT_TRUE(reader->slot().setPowered(true));
        setAtr(atr);
        // Both blocks are filled whatever the protocol, with different waiting integers (0x0A and
        // 0x4D, at index 3 in each), so a test can tell which block a function touched and which
        // it left alone. Index 0 holds FI and DI, 0x11 being the default speed.
        const UCHAR t0[5] = {0x11, 0x00, 0x00, 0x0A, 0x00};
        const UCHAR t1[7] = {0x11, 0x10, 0x00, 0x4D, 0x00, 0x20, 0x00};
        r().bProtocolNum = protocol;
        memcpy(r().ProtocolDataT0, t0, sizeof(t0));
        memcpy(r().ProtocolDataT1, t1, sizeof(t1));
    }

    std::vector<Bytes> escapes() const {
        std::vector<Bytes> payloads;
        for (const auto& e : reader->registers().exchanges()) {
            // A CCID message starts with a 10-byte header and the escape's own bytes follow it. An
            // escape without payload is left out, so p[0] is valid in clockCodes().
            if (e.command.size() > 10 && e.command[0] == CCID_PC_to_RDR_Escape) {
                payloads.emplace_back(e.command.begin() + 10, e.command.end());
            }
        }
        return payloads;
    }
    // The codes of every ManualClockChange the reader received, in order.
    Codes clockCodes() const {
        Codes codes;
        for (const auto& p : escapes()) {
            if (p.size() == 2 && p[0] == ESC_MANUAL_CLOCK_CHANGE) codes.push_back(p[1]);
        }
        return codes;
    }
    std::vector<SentParameters> parametersSent() const {
        std::vector<SentParameters> sent;
        for (const auto& e : reader->registers().exchanges()) {
            if (e.command.size() >= 10 && e.command[0] == CCID_PC_to_RDR_SetParameters) {
                // Byte 7 of the SetParameters header is the protocol number, and the block starts
                // after the 10-byte header. Its length shows which structure was sent: 5 bytes for
                // T=0, 7 for T=1.
                sent.push_back({e.command[7], Bytes(e.command.begin() + 10, e.command.end())});
            }
        }
        return sent;
    }
    std::size_t exchangeCount() const { return reader->registers().exchanges().size(); }
    void forget() { reader->registers().clearExchanges(); }

    PSMARTCARD_EXTENSION ext() { return context->ext(); }
    READER_EXTENSION& r() { return *context->reader; }

    // Members are destroyed in reverse order, so the context declared below goes before the reader
    // it refers to. Keep this order.
    std::unique_ptr<emu::Reader> reader;
    std::unique_ptr<vktest::ReaderContext> context;
    std::shared_ptr<emu::Card> card;
};

// With D 2 every starting code passes the rate test, so the code sent is the starting code.
TEST_F(CardClockChoice, StartingCodeForEveryFiInEachMode) {
    struct Mode {
        const char* name;
        UCHAR clkSource;
        ULONG cardInterface;
        int codeByFi[16];
    };
    // Clock source 0 climbs 36, 38, 40, 42 with FI and starts again at 38 for FI 9, where the
    // second row of FI values begins. EMV holds every FI above 0 at 38. Clock source 0x10 knows
    // only 36 and 42, changes over at FI 3, and takes no notice of EMV.
    const Mode modes[] = {
        {"clock source 0, standard",
         0x00,
         0,
         {36, 38, 40, 42, 42, 42, 42, 42, 42, 38, 40, 42, 42, 42, 42, 42}},
        {"clock source 0, interface 1",
         0x00,
         1,
         {36, 38, 40, 42, 42, 42, 42, 42, 42, 38, 40, 42, 42, 42, 42, 42}},
        {"clock source 0, EMV", 0x00, 2, {36, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38, 38}},
        {"clock source 0x10, standard",
         0x10,
         0,
         {36, 36, 36, 42, 42, 42, 42, 42, 42, 42, 42, 42, 42, 42, 42, 42}},
        {"clock source 0x10, EMV", 0x10, 2, {36, 36, 36, 42, 42, 42, 42, 42, 42, 42, 42, 42, 42, 42, 42, 42}},
    };
    setAtr(kOrdinary);
    for (const auto& mode : modes) {
        r().bClkSource = mode.clkSource;
        r().dwCardInterface = mode.cardInterface;
        for (int fi = 0; fi < 16; ++fi) {
            SCOPED_TRACE(testing::Message() << mode.name << ", FI " << fi);
            forget();
            // The low nibble is 2 because DI 1 would make FI 1 into 0x11, the default speed, for
            // which no clock is sent at all. For FI 9 the argument is 0x92.
            ASSERT_EQ(ScSetOptimalCardClock(ext(), static_cast<UCHAR>(fi << 4 | 2)), STATUS_SUCCESS);
            EXPECT_EQ(clockCodes(), Codes{mode.codeByFi[fi]});
            // The recorded command shows what was sent; the firmware state shows that the reader
            // also accepted it.
            EXPECT_EQ(reader->firmware().state().clockCode, mode.codeByFi[fi]);
        }
    }
}

TEST_F(CardClockChoice, RateTestAtTheReadersLimit) {
    struct Case {
        const char* name;
        UCHAR fidi;
        UCHAR code;
        ULONG maxDataRate;
        bool supported;
    };
    // The rate is clock * D / F, and both sides are compared in units of 100 bit/s. At 4.8 MHz
    // 0x16 gives 412 903, so 4129 against 4129 passes, while a limit of 412 899 counts as 4128 and
    // fails. DI 9 gives 6 000 000 * 20 / 372 = 322 580 at code 40, but 430 107 at code 42. The
    // clocks named here fit 48 MHz / (48 - code): 36 is 4 MHz, 42 is 8 MHz, and 48 would divide by
    // zero.
    const Case cases[] = {
        {"0x16 at 4.8 MHz: both sides 4129", 0x16, 38, kFullMaxDataRate, true},
        {"0x16 at 5.33 MHz", 0x16, 39, kFullMaxDataRate, false},
        {"0x16 at 4.8 MHz, one step below the rate", 0x16, 38, 412899, false},
        {"0x96 at 8 MHz: 500 000 bit/s", 0x96, 42, kFullMaxDataRate, false},
        {"0x96 at 4 MHz", 0x96, 36, kFullMaxDataRate, true},
        {"FI 7 counts as 372", 0x76, 38, kFullMaxDataRate, true},
        {"DI 7 counts as 1, not 64", 0x17, 42, kFullMaxDataRate, true},
        {"DI 9 is 20", 0x19, 40, kFullMaxDataRate, true},
        {"DI 9 at 8 MHz", 0x19, 42, kFullMaxDataRate, false},
        {"no reader rate at all", 0x11, 32, 0, false},
        {"code 48 names no clock", 0x11, 48, kFullMaxDataRate, false},
        {"code 255 names no clock", 0x11, 255, kFullMaxDataRate, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        r().dwMaxDataRate = c.maxDataRate;
        EXPECT_EQ(IsBaudrateSupported(ext(), c.fidi, c.code) != FALSE, c.supported);
    }
}

TEST_F(CardClockChoice, SearchSendsOnlyTheFirstCodeTheReaderCanCarry) {
    struct Case {
        const char* name;
        UCHAR fidi;
        UCHAR clkSource;
        ULONG cardInterface;
        ULONG maxDataRate;
        NTSTATUS status;
        Codes sent;
    };
    // With clock source 0 the search steps down one code at a time and gives up below 32. For 0x16
    // code 32 gives 3 000 000 * 32 / 372 = 258 064 bit/s, which a limit of 258 100 admits and 250
    // 000 does not. Clock source 0x10 tries 42 and then 36 only: 0x96 at 36 needs 250 000, so a
    // limit of 240 000 ends in failure, although a slower code would have fitted.
    const Case cases[] = {
        {"0x13: 4.8 MHz at once", 0x13, 0x00, 0, kFullMaxDataRate, STATUS_SUCCESS, {38}},
        {"0x16: 4.8 MHz is just in reach", 0x16, 0x00, 0, kFullMaxDataRate, STATUS_SUCCESS, {38}},
        {"0x76: 42 down to 39 fail", 0x76, 0x00, 0, kFullMaxDataRate, STATUS_SUCCESS, {38}},
        {"0x96 from 38", 0x96, 0x00, 0, kFullMaxDataRate, STATUS_SUCCESS, {38}},
        {"0x96, EMV", 0x96, 0x00, 2, kFullMaxDataRate, STATUS_SUCCESS, {38}},
        {"0x96, clock source 0x10: 42 fails, 36", 0x96, 0x10, 0, kFullMaxDataRate, STATUS_SUCCESS, {36}},
        {"0x36, clock source 0x10: 42 passes", 0x36, 0x10, 0, kFullMaxDataRate, STATUS_SUCCESS, {42}},
        {"0x16 down to 32 all fail", 0x16, 0x00, 0, 250000, STATUS_UNSUCCESSFUL, {}},
        {"0x16 at the lowest clock", 0x16, 0x00, 0, 258100, STATUS_SUCCESS, {32}},
        // Code 36 too fast for the reader: the proposal fails rather than set a clock that
        // could not work.
        {"0x96, clock source 0x10, 36 fails too", 0x96, 0x10, 0, 240000, STATUS_UNSUCCESSFUL, {}},
    };
    setAtr(kOrdinary);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        forget();
        r().bClkSource = c.clkSource;
        r().dwCardInterface = c.cardInterface;
        r().dwMaxDataRate = c.maxDataRate;
        EXPECT_EQ(ScSetOptimalCardClock(ext(), c.fidi), c.status);
        EXPECT_EQ(clockCodes(), c.sent);
        // Codes that fail the rate test are rejected by calculation alone; the reader must never
        // see them. A failed search therefore leaves the clock as it was.
        EXPECT_EQ(exchangeCount(), c.sent.size()) << "nothing else went to the reader";
    }
}

TEST_F(CardClockChoice, DefaultSpeedAndReducedReaderLeaveTheClock) {
    setAtr(kOrdinary);
    EXPECT_EQ(ScSetOptimalCardClock(ext(), 0x11), STATUS_SUCCESS);
    // The default speed is tested again with the other clock source, because the two modes choose
    // their codes differently and both must leave 0x11 alone.
    r().bClkSource = 0x10;
    EXPECT_EQ(ScSetOptimalCardClock(ext(), 0x11), STATUS_SUCCESS);
    EXPECT_EQ(exchangeCount(), 0u);

    start(kReducedVariant);
    setAtr(kOrdinary);
    // On a reader without the flag 0x96 sends code 38, so the silence here comes from the
    // capability flag and not from the speed.
    EXPECT_EQ(ScSetOptimalCardClock(ext(), 0x96), STATUS_SUCCESS);
    EXPECT_EQ(exchangeCount(), 0u);
}

TEST_F(CardClockChoice, RegistryClockWinsOverFamilyAndSpeed) {
    struct Case {
        ULONG mhzRequired;
        int code;
    };
    // The hexadecimal digits read as the clock in tenths of a MHz: 0x40 is 4.0 MHz and code 36,
    // 0x80 is 8.0 MHz and code 42.
    const Case cases[] = {{0x34, 34}, {0x37, 35}, {0x40, 36}, {0x60, 40}, {0x69, 41}, {0x80, 42}};
    // 0x11 shows that the registry's clock is sent even at the default speed. 0x96 shows that it
    // skips the rate test: code 42 would need 500 000 bit/s, more than the limit, and is sent all
    // the same.
    const UCHAR fidis[] = {0x11, 0x96, 0x76};
    for (const auto& c : cases) {
        ASSERT_TRUE(host::registry::setDword(kKey, "MhzRequired", c.mhzRequired));
        // ScSetOptimalCardClock works from what this call stored in the reader extension, so it
        // has to be repeated after each registry change. The new value must also displace the one
        // from the previous round.
        BV_GetMhzRequired(ext());
        for (const Bytes& atr : {kOrdinary, kC1, kC5}) {
            setAtr(atr);
            for (UCHAR fidi : fidis) {
                SCOPED_TRACE(testing::Message()
                             << "MhzRequired " << std::hex << c.mhzRequired << ", FIDI " << +fidi
                             << ", ATR of " << std::dec << atr.size() << " bytes");
                forget();
                EXPECT_EQ(ScSetOptimalCardClock(ext(), fidi), STATUS_SUCCESS);
                EXPECT_EQ(clockCodes(), Codes{c.code});
            }
        }
    }
    // Not one of the six values: no fixed clock, and the default speed sends nothing.
    ASSERT_TRUE(host::registry::setDword(kKey, "MhzRequired", 40));
    BV_GetMhzRequired(ext());
    setAtr(kOrdinary);
    forget();
    EXPECT_EQ(ScSetOptimalCardClock(ext(), 0x11), STATUS_SUCCESS);
    EXPECT_EQ(exchangeCount(), 0u);
}

TEST_F(CardClockChoice, CardFamiliesGetTheirClockEvenAtTheDefaultSpeed) {
    struct Case {
        const char* name;
        Bytes atr;
        bool reduced;
        UCHAR fidi;
        Codes sent;
    };
    // A family's clock comes before both the default-speed shortcut and the search: C1 at 0x96
    // gets 36, where the search would have sent 38. C4 needs its first 12 bytes and its full
    // length of 18, so other trailing bytes are accepted but a missing one is not.
    const Case cases[] = {
        {"C1", kC1, false, 0x11, {36}},
        {"C1 ahead of the search", kC1, false, 0x96, {36}},
        {"C2", kC2, false, 0x11, {36}},
        {"C3", kC3, false, 0x11, {36}},
        {"C4: the first 12 bytes", kC4, false, 0x11, {36}},
        {"C4 with other trailing bytes", with(kC4, 17, 0xEE), false, 0x11, {36}},
        {"C5", kC5, false, 0x11, {35}},
        {"C6", kC6, false, 0x11, {35}},
        {"C1 on the reduced reader", kC1, true, 0x11, {36}},
        {"C6 on the reduced reader: no fixed clock", kC6, true, 0x11, {}},
        {"C6 on the reduced reader, faster speed", kC6, true, 0x96, {}},
        {"ordinary card", kOrdinary, false, 0x11, {}},
        {"C1 with its last byte changed", with(kC1, 17, 0x01), false, 0x11, {}},
        {"C4 with byte 11 changed", with(kC4, 11, 0x00), false, 0x11, {}},
        {"C4 one byte short", Bytes(kC4.begin(), kC4.end() - 1), false, 0x11, {}},
        {"C5 one byte long",
         [] {
             Bytes b = kC5;
             b.push_back(0x00);
             return b;
         }(),
         false,
         0x11,
         {}},
        {"C7 is not a clock family here", kC7, false, 0x11, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.reduced ? kReducedVariant : 0);
        setAtr(c.atr);
        EXPECT_EQ(ScSetOptimalCardClock(ext(), c.fidi), STATUS_SUCCESS);
        EXPECT_EQ(clockCodes(), c.sent);
        EXPECT_EQ(exchangeCount(), c.sent.size()) << "nothing else went to the reader";
    }
}

TEST_F(CardClockChoice, EtuAndClockAfterTheAtr) {
    struct Case {
        const char* name;
        Bytes atr;
        bool reduced;
        std::vector<Bytes> escapes;
    };
    // The ETU for C2 is sent whatever the reader variant, whereas the C7 clock is held back on the
    // reduced reader. C7 is recognised by bytes 0 to 9, so changing byte 23 makes no difference
    // and changing byte 9 does.
    const Case cases[] = {
        {"C2: ETU 0x95", kC2, false, {{ESC_SET_ETU, 0x95}}},
        {"C2 on the reduced reader", kC2, true, {{ESC_SET_ETU, 0x95}}},
        {"C7: 3.69 MHz", kC7, false, {{ESC_MANUAL_CLOCK_CHANGE, 35}}},
        {"C7 with other trailing bytes", with(kC7, 23, 0x00), false, {{ESC_MANUAL_CLOCK_CHANGE, 35}}},
        {"C7 on the reduced reader", kC7, true, {}},
        {"C7 with byte 9 changed", with(kC7, 9, 0x54), false, {}},
        {"C1 gets nothing here", kC1, false, {}},
        {"ordinary card", kOrdinary, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.reduced ? kReducedVariant : 0);
        setAtr(c.atr);
        EXPECT_EQ(CheckForATRSetEtuAndClockFrequency(ext()), STATUS_SUCCESS);
        EXPECT_EQ(escapes(), c.escapes);
    }
    // This looks at the reader of the last case only, the ordinary card, because start() builds a
    // new one for each case.
    EXPECT_EQ(reader->firmware().state().fiDi, 0x11) << "the last reader was never sent an ETU";
}

class CardClockAtrSettings : public CardClockChoice {};

TEST_F(CardClockAtrSettings, RegistryWaitingIntegerGoesToBothBlocks) {
    struct Case {
        UCHAR protocol;
        Bytes atr;
        SentParameters sent;
    };
    // Only the block of the active protocol is sent, yet the value is stored in both blocks, as
    // the checks in the loop show. A later change of protocol then finds it already in place.
    const Case cases[] = {
        {0, kOrdinary, {0, {0x11, 0x00, 0x00, 0x20, 0x00}}},
        {1, kOrdinary, {1, {0x11, 0x10, 0x00, 0x20, 0x00, 0x20, 0x00}}},
        {0, kW1, {0, {0x11, 0x00, 0x00, 0x20, 0x00}}},  // the registry's value wins over the family's
    };
    ASSERT_TRUE(host::registry::setDword(kKey, "WI", 0x20));
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "T=" << +c.protocol << ", ATR of " << c.atr.size() << " bytes");
        start(0);
        powerCard(c.atr, c.protocol);
        ASSERT_EQ(CheckForATRSetWI(ext()), STATUS_SUCCESS);
        EXPECT_EQ(+r().bWI, 0x20);
        EXPECT_EQ(parametersSent(), std::vector<SentParameters>{c.sent});
        EXPECT_EQ(r().ProtocolDataT0[T0_bWaitingIntegerT0], 0x20);
        EXPECT_EQ(r().ProtocolDataT1[T1_bmWaitingIntegersT1], 0x20);
        const auto applied = reader->firmware().state().parameters;
        EXPECT_EQ(applied.protocol, c.protocol);
        EXPECT_EQ(applied.block()[3], 0x20);
    }
}

TEST_F(CardClockAtrSettings, FamilyW1GetsItsWaitingIntegerAndNoOtherCardAnything) {
    powerCard(kW1, 0);
    ASSERT_EQ(CheckForATRSetWI(ext()), STATUS_SUCCESS);
    // The family's 0xFE goes into the T=0 block alone, unlike the registry's value, which reaches
    // both.
    EXPECT_EQ(parametersSent(), (std::vector<SentParameters>{{0, {0x11, 0x00, 0x00, 0xFE, 0x00}}}));
    EXPECT_EQ(r().ProtocolDataT1[T1_bmWaitingIntegersT1], 0x4D)
        << "the T=1 block is the family's no business";

    // "WI" = 0 counts as no value: the ordinary card, and a W1 look-alike, get nothing.
    ASSERT_TRUE(host::registry::setDword(kKey, "WI", 0));
    for (const Bytes& atr : {kOrdinary, with(kW1, 9, 0x36), Bytes(kW1.begin(), kW1.begin() + 10)}) {
        SCOPED_TRACE(testing::Message() << "ATR of " << atr.size() << " bytes");
        start(0);
        powerCard(atr, 0);
        EXPECT_EQ(CheckForATRSetWI(ext()), STATUS_SUCCESS);
        EXPECT_EQ(exchangeCount(), 0u);
        EXPECT_EQ(r().ProtocolDataT0[T0_bWaitingIntegerT0], 0x0A);
    }
}

TEST_F(CardClockAtrSettings, ForcePpsSendsTheSpeedInTheBlockOfTheProtocol) {
    struct Case {
        UCHAR protocol;
        SentParameters sent;
    };
    const Case cases[] = {
        {0, {0, {0x13, 0x00, 0x00, 0x0A, 0x00}}},
        {1, {1, {0x13, 0x10, 0x00, 0x4D, 0x00, 0x20, 0x00}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "T=" << +c.protocol);
        start(0);
        powerCard(kOrdinary, c.protocol);
        r().bForcePPS = 0x13;
        ext()->CardCapabilities.Fl = 1;
        ext()->CardCapabilities.Dl = 1;
        ASSERT_EQ(ForcePPS(ext()), STATUS_SUCCESS);
        // Only the first byte changes; the waiting integer, guard time and the rest must go out as
        // the reader reported them, since the command carries the whole block.
        EXPECT_EQ(parametersSent(), std::vector<SentParameters>{c.sent});
        EXPECT_EQ(reader->firmware().state().parameters.block()[0], 0x13) << "the reader took up the speed";
        EXPECT_EQ(r().ProtocolDataT0[T0_bmFindexDindex], c.protocol == 0 ? 0x13 : 0x11);
        EXPECT_EQ(r().ProtocolDataT1[T1_bmFindexDindex], c.protocol == 1 ? 0x13 : 0x11);
        EXPECT_EQ(ext()->CardCapabilities.Fl, 1);
        // This is the check that tells: 0x13 has DI 3, so Dl would no longer be 1 if ForcePPS
        // copied the forced speed into the card capabilities. Fl would be 1 either way.
        EXPECT_EQ(ext()->CardCapabilities.Dl, 1);
    }
}

TEST_F(CardClockAtrSettings, ReaderFailuresArePassedUpUnchanged) {
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::function<NTSTATUS(PSMARTCARD_EXTENSION)> run;
    };
    // Each case leads to exactly one command, so the injected fault can hit nothing else. The
    // lambdas reach ext() and r() when they are called, and so act on the context that start() has
    // just built.
    const Case cases[] = {
        {"registry clock", [this] { r().abMhzRequired[3] = 1; },
         [](auto e) { return ScSetOptimalCardClock(e, 0x11); }},
        {"family clock", [this] { setAtr(kC1); }, [](auto e) { return ScSetOptimalCardClock(e, 0x11); }},
        {"searched clock", [] {}, [](auto e) { return ScSetOptimalCardClock(e, 0x96); }},
        {"C2 ETU", [this] { setAtr(kC2); }, CheckForATRSetEtuAndClockFrequency},
        {"C7 clock", [this] { setAtr(kC7); }, CheckForATRSetEtuAndClockFrequency},
        {"registry WI", [] { host::registry::setDword(kKey, "WI", 0x20); }, CheckForATRSetWI},
        {"W1 WI", [this] { setAtr(kW1); }, CheckForATRSetWI},
        {"forced speed", [this] { r().bForcePPS = 0x13; }, ForcePPS},
    };
    const struct {
        const char* name;
        std::function<void(emu::Reader&)> inject;
        NTSTATUS status;
    } faults[] = {
        {"reader error C0",
         [](auto& rd) { rd.firmware().injectReplyFault(emu::ReplyFault::withError(0xC0)); },
         STATUS_UNRECOGNIZED_MEDIA},
        {"reply of another command",
         [](auto& rd) { rd.firmware().injectReplyFault(emu::ReplyFault::wrongSeq()); },
         STATUS_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        for (const auto& f : faults) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << f.name);
            host::registry::clear();
            start(0);
            powerCard(kOrdinary, 0);
            // The order matters: powerCard() stores the ordinary ATR, which arrange() may replace,
            // and the fault is injected last so that it meets the command under test.
            c.arrange();
            f.inject(*reader);
            EXPECT_EQ(c.run(ext()), f.status);
            EXPECT_EQ(exchangeCount(), 1u) << "one command, not retried";
        }
    }
}

TEST_F(CardClockAtrSettings, ParametersTheCardOrTheBlockRefuse) {
    // The card turns the forced speed down: the reader's answer is the result.
    powerCard(kOrdinary, 0);
    // The policy refuses every parameter change, so the command does reach the reader and the
    // failure comes back from there.
    card->setParameterPolicy([](std::uint8_t, std::span<const std::uint8_t>) { return false; });
    r().bForcePPS = 0x96;
    EXPECT_EQ(ForcePPS(ext()), STATUS_INVALID_DEVICE_REQUEST);

    // After a power request and before the reader reported its parameters there is no
    // protocol to send them for: the forced speed lands in the T=1 block, and nothing is sent.
    start(0);
    // 0xFF is neither 0 nor 1. ForcePPS stores the speed in the T=1 block for it, and the request
    // is then refused before anything is sent.
    powerCard(kOrdinary, 0xFF);
    r().bForcePPS = 0x13;
    EXPECT_EQ(ForcePPS(ext()), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(r().ProtocolDataT1[T1_bmFindexDindex], 0x13);
    EXPECT_EQ(exchangeCount(), 0u);
}

}  // namespace
