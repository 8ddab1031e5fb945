// The driver's ATR evaluation: figures at the default speed, the T=1 bytes and times, the
// answers it refuses and what a refusal leaves behind, the factors and protocol choice, and
// the speed search over the reader's clocks and rates.
#include "async/atr_evaluation.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using Bytes = std::vector<UCHAR>;

// A filler that no expected result uses, so a field still holding it was not written. That keeps
// "left alone" apart from "set to 0", and the refusal table relies on the difference.
constexpr ULONG kUntouched = 0xA5A5A5A5;
// Accepted answers carry the raw bit beside their T bits. Refused ones do not: a refusal after T=0
// was recorded leaves SCARD_PROTOCOL_T0 alone, so this mask cannot stand in for that value.
constexpr ULONG kT0Raw = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_RAW;
constexpr ULONG kT1Raw = SCARD_PROTOCOL_T1 | SCARD_PROTOCOL_RAW;

// The check byte appended: the exclusive-or of T0 up to the last byte given.
Bytes withCheck(Bytes atr) {
    // Starting at index 1 leaves the first byte, 0x3B, out of the sum. For 3B 80 81 01 the sum is
    // 80 ^ 81 ^ 01 = 00, so 00 is appended; exclusive-or over everything after the first byte then
    // comes to 0. The vector is taken by value, so the caller's copy does not change.
    UCHAR x = 0;
    for (std::size_t i = 1; i < atr.size(); ++i) x ^= atr[i];
    atr.push_back(x);
    return atr;
}

// The library record as device start leaves it for the full reader variant, and as card
// activation leaves it just before the evaluation.
class AtrEvaluation : public ::testing::Test {
protected:
    // Runs before each test, and the speed search also calls it by hand for each row to put the
    // reader's lists back. It does not restore the contents of clocks and rates, nor the PtsData
    // fields other than StopBits, so a test that changes those has to set them itself.
    void SetUp() override {
        SCARD_READER_CAPABILITIES& rc = sc.ReaderCapabilities;
        rc.CLKFrequency.Default = 4800;
        rc.CLKFrequency.Max = 8000;
        rc.DataRate.Default = 10752;
        rc.DataRate.Max = 412903;
        // The record points into the fixture's own arrays, so writing clocks[0] in a test changes
        // what the evaluation reads. Entries has to agree with the array sizes, 1 and 5.
        rc.CLKFrequenciesSupported.List = clocks;
        rc.CLKFrequenciesSupported.Entries = 1;
        rc.DataRatesSupported.List = rates;
        rc.DataRatesSupported.Entries = 5;
        rc.CurrentState = SCARD_NEGOTIABLE;
        sc.CardCapabilities.Protocol.Selected = kUntouched;
        // The evaluation writes 2 or 1 stop bits, or leaves the field alone when the card asks for
        // extra guard time. Starting from 7 makes that third outcome visible.
        sc.CardCapabilities.PtsData.StopBits = 7;
    }

    // Puts the answer where activation would and runs the whole evaluation. The answer must fit
    // the ATR buffer, since the copy has no bound. Older bytes beyond Length stay in the buffer,
    // and the rest of the record carries over from the previous call.
    NTSTATUS evaluate(const Bytes& atr) {
        // An empty vector may give a null data(), which memcpy must not be handed even for zero
        // bytes.
        if (!atr.empty()) std::memcpy(caps().ATR.Buffer, atr.data(), atr.size());
        caps().ATR.Length = static_cast<UCHAR>(atr.size());
        return BV_SmartcardUpdateCardCapabilities(&sc);
    }
    SCARD_CARD_CAPABILITIES& caps() { return sc.CardCapabilities; }
    ULONG state() const { return sc.ReaderCapabilities.CurrentState; }

    // Zeroed by the braces, which leaves PtsData.Type at PTS_TYPE_DEFAULT. Tests that do not set a
    // type therefore evaluate at the reader's default clock and rate.
    SMARTCARD_EXTENSION sc{};
    ULONG clocks[1] = {3580};
    ULONG rates[5] = {9600, 19200, 38400, 76800, 115200};
};

// Shifting a 32-bit value by 32 or more is undefined in C++, so counts of 32 and 255 need a
// defined result, 0. The largest count that still gives a bit is 31.
TEST(Pow2, DoublesIn32Bits) {
    const struct {
        UCHAR n;
        ULONG value;
    } cases[] = {{0, 1}, {1, 2}, {13, 8192}, {31, 0x80000000UL}, {32, 0}, {255, 0}};
    // The unary plus promotes the UCHAR to int, so the message shows a number and not a character.
    for (const auto& c : cases) EXPECT_EQ(Pow2(c.n), c.value) << "n = " << +c.n;
}

TEST_F(AtrEvaluation, NoInterfaceBytesAtEachDefaultClock) {
    const struct {
        ULONG clock;
        // The time unit is 372 clocks in microseconds, rounded up: 372000 / 4800 = 77.5 gives 78,
        // and 372000 / 3692 = 100.8 gives 101. The waiting time is 960 x WI x etu + 1, so WI 10
        // gives 9600 x 78 + 1 = 748801. A default clock of 0 still succeeds, with a unit of 105.
        ULONG etu, wt;
    } cases[] = {{4800, 78, 748801}, {3692, 101, 969601}, {0, 105, 1008001}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.clock << " kHz");
        sc.ReaderCapabilities.CLKFrequency.Default = c.clock;
        sc.ReaderCapabilities.CurrentState = SCARD_NEGOTIABLE;
        ASSERT_EQ(evaluate({0x3B, 0x00}), STATUS_SUCCESS);
        EXPECT_EQ(caps().Fl, 1);
        EXPECT_EQ(caps().Dl, 1);
        EXPECT_EQ(caps().II, 0);
        EXPECT_EQ(caps().P, 50);
        EXPECT_EQ(caps().N, 0);
        EXPECT_EQ(caps().PtsData.StopBits, 2);
        EXPECT_EQ(caps().GT, 0u);
        EXPECT_EQ(caps().etu, c.etu);
        EXPECT_EQ(caps().T0.WI, 10);
        EXPECT_EQ(caps().T0.WT, c.wt);
        EXPECT_EQ(state(), ULONG(SCARD_SPECIFIC));
        EXPECT_EQ(caps().Protocol.Selected, SCARD_PROTOCOL_T0);
        EXPECT_EQ(caps().Protocol.Supported, kT0Raw);
        EXPECT_EQ(caps().PtsData.Fl, 1);
        EXPECT_EQ(caps().PtsData.Dl, 1);
        // The clock is reported as the reader gave it. In the last row it stays 0 although the
        // time unit was worked out as 105.
        EXPECT_EQ(caps().PtsData.CLKFrequency, c.clock);
        EXPECT_EQ(caps().PtsData.DataRate, 10752u);
        EXPECT_EQ(caps().HistoricalChars.Length, 0);
    }
}

TEST_F(AtrEvaluation, T1BytesFollowTheFirstRunOfT1TdBytes) {
    struct Case {
        const char* name;
        Bytes atr;
        UCHAR ifsc, cwi, bwi, edc;
        // Both are in microseconds at an etu of 78. CWT is (11 + 2^CWI) etu + 1: CWI 5 gives 43 x
        // 78 + 1 = 3355. BWT is 11 etu + 1 + 2^BWI x 100000: BWI 4 gives 858 + 1 + 1600000 =
        // 1600859.
        ULONG cwt, bwt;
        ULONG supported, state, selected;
    };
    // The group after the run's last TD byte holds the T=1 bytes. In the second row TD1 0x81, TD2
    // 0x91 and TD3 0x71 form the run, so 0x20 in group 3 is passed over and group 4 supplies IFSC
    // 0x80 = 128, then 0x34 as BWI 3 and CWI 4, then EDC 1.
    const Case cases[] = {
        {"TD1 and TD2 name T=1: group 3",
         {0x3B, 0x80, 0x81, 0x31, 0xFE, 0x45, 0x8B},
         254,
         5,
         4,
         0,
         3355,
         1600859,
         kT1Raw,
         SCARD_SPECIFIC,
         SCARD_PROTOCOL_T1},
        {"TD1 to TD3 name T=1: group 4", withCheck({0x3B, 0x80, 0x81, 0x91, 0x20, 0x71, 0x80, 0x34, 0x01}),
         128, 4, 3, 1, 2107, 800859, kT1Raw, SCARD_SPECIFIC, SCARD_PROTOCOL_T1},
        {"T=0, then T=1 in TD2: group 3", withCheck({0x3B, 0x80, 0x80, 0x31, 0xFE, 0x45}), 254, 5, 4, 0, 3355,
         1600859, SCARD_PROTOCOL_T0 | kT1Raw, SCARD_NEGOTIABLE, kUntouched},
        {"no T=1 bytes: defaults", withCheck({0x3B, 0x80, 0x81, 0x01}), 32, 13, 4, 0, 639835, 1600859, kT1Raw,
         SCARD_SPECIFIC, SCARD_PROTOCOL_T1},
        // A run of one, TD1, puts the T=1 bytes in group 2; a later T=0 does not bring T=0 back.
        {"TD1 alone names T=1, TD2 names T=0", withCheck({0x3B, 0x80, 0xA1, 0x53, 0x00}), 32, 3, 5, 0, 1483,
         3200859, kT1Raw, SCARD_NEGOTIABLE, kUntouched},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Only Selected is reset between rows. The T1 fields keep the previous row's values, so
        // the row without T=1 bytes, which follows one with IFSC 254 and CWI 5, also shows that
        // the defaults are written afresh.
        caps().Protocol.Selected = kUntouched;
        ASSERT_EQ(evaluate(c.atr), STATUS_SUCCESS);
        EXPECT_EQ(caps().etu, 78u);
        EXPECT_EQ(caps().T1.IFSC, c.ifsc);
        EXPECT_EQ(caps().T1.CWI, c.cwi);
        EXPECT_EQ(caps().T1.BWI, c.bwi);
        EXPECT_EQ(caps().T1.EDC, c.edc);
        EXPECT_EQ(caps().T1.CWT, c.cwt);
        EXPECT_EQ(caps().T1.BWT, c.bwt);
        EXPECT_EQ(caps().Protocol.Supported, c.supported);
        // The third row expects SCARD_NEGOTIABLE right after two rows that ended in
        // SCARD_SPECIFIC, so the evaluation has to set the state in both directions. While the
        // state is negotiable, Selected is not written.
        EXPECT_EQ(state(), c.state);
        EXPECT_EQ(caps().Protocol.Selected, c.selected);
    }
}

TEST_F(AtrEvaluation, RefusedAnswersAndWhatTheyLeave) {
    struct Case {
        const char* name;
        Bytes atr;
        ULONG supportedAfter;
    };
    // The mask left behind tells how far the evaluation came. A bad length or first byte is
    // refused before Supported is touched; later refusals find it cleared to 0. In the last two
    // rows T=0 in TD1 was already recorded when the T=1 bytes turned out to lie too far along, so
    // that bit remains.
    const Case cases[] = {
        {"empty", {}, kUntouched},
        {"one byte", {0x3B}, kUntouched},
        {"first byte 0x3C", {0x3C, 0x00}, kUntouched},
        {"first byte 0x03", {0x03, 0x00}, kUntouched},
        {"wrong check byte", {0x3B, 0x80, 0x81, 0x31, 0xFE, 0x45, 0x8A}, 0},
        {"T=1 without a check byte", {0x3B, 0x80, 0x81, 0x31, 0xFE, 0x45}, 0},
        {"an extra byte on a T=0-only answer", {0x3B, 0x02, 0x14, 0x50, 0x00}, 0},
        {"a historical byte missing", {0x3B, 0x02, 0x14}, 0},
        {"TD1 announced but missing", {0x3B, 0x90, 0x11}, 0},
        {"reserved FI 7", {0x3B, 0x10, 0x71}, 0},
        {"reserved FI 15", {0x3B, 0x10, 0xF1}, 0},
        {"reserved DI 0", {0x3B, 0x10, 0x10}, 0},
        {"reserved DI 10", {0x3B, 0x10, 0x1A}, 0},
        {"T=1 run TD1 to TD4", withCheck({0x3B, 0x80, 0x81, 0x81, 0x81, 0x01}), 0},
        {"T=1 run TD2 to TD4 after T=0", withCheck({0x3B, 0x80, 0x80, 0x81, 0x81, 0x01}), SCARD_PROTOCOL_T0},
        {"T=1 in TD4 alone", withCheck({0x3B, 0x80, 0x80, 0x80, 0x80, 0x01}), SCARD_PROTOCOL_T0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        caps().Protocol.Supported = kUntouched;
        EXPECT_EQ(evaluate(c.atr), STATUS_UNRECOGNIZED_MEDIA);
        // Checked before the direct AtrParse call below, which works on the same record and shows
        // that the parser itself refuses the answer.
        EXPECT_EQ(caps().Protocol.Supported, c.supportedAfter);
        EXPECT_EQ(AtrParse(&sc), STATUS_UNRECOGNIZED_MEDIA);
    }

    // A length past the buffer is refused before a byte is read.
    caps().Protocol.Supported = kUntouched;
    // 3B 00 is an acceptable answer by itself, so the length is the only ground for refusal here.
    // The fields are set by hand because evaluate() would copy that many bytes past the end of the
    // buffer.
    caps().ATR.Buffer[0] = 0x3B;
    caps().ATR.Buffer[1] = 0x00;
    caps().ATR.Length = sizeof(caps().ATR.Buffer) + 1;
    EXPECT_EQ(BV_SmartcardUpdateCardCapabilities(&sc), STATUS_UNRECOGNIZED_MEDIA);
    EXPECT_EQ(caps().Protocol.Supported, kUntouched);
}

TEST_F(AtrEvaluation, FactorsHistoricalBytesAndProtocolChoice) {
    struct Case {
        const char* name;
        Bytes atr;
        // N decides the stop bits: 0 gives 2, 255 gives 1, and another value such as 2 leaves the
        // field at the 7 set before each row.
        UCHAR fl, dl, ii, p, n, stopBits;
        // Extra guard time in microseconds, N x etu: TC1 2 gives 2 x 78 = 156. For N 255 it is 0,
        // as that value shortens the stop bits and asks for no extra time.
        ULONG gt;
        Bytes historical;
        ULONG state, selected;
    };
    const Case cases[] = {
        {"two historical bytes",
         {0x3B, 0x02, 0x14, 0x50},
         1,
         1,
         0,
         50,
         0,
         2,
         0,
         {0x14, 0x50},
         SCARD_SPECIFIC,
         SCARD_PROTOCOL_T0},
        {"historical bytes after TA1",
         {0x3B, 0x12, 0x11, 0xAB, 0xCD},
         1,
         1,
         0,
         50,
         0,
         2,
         0,
         {0xAB, 0xCD},
         SCARD_SPECIFIC,
         SCARD_PROTOCOL_T0},
        {"FI 0", {0x3B, 0x10, 0x01}, 0, 1, 0, 50, 0, 2, 0, {}, SCARD_NEGOTIABLE, kUntouched},
        {"TB1 0xE5", {0x3B, 0x20, 0xE5}, 1, 1, 3, 50, 0, 2, 0, {}, SCARD_SPECIFIC, SCARD_PROTOCOL_T0},
        {"TB2 gives P",
         {0x3B, 0xA0, 0x25, 0x20, 0x78},
         1,
         1,
         0,
         120,
         0,
         2,
         0,
         {},
         SCARD_SPECIFIC,
         SCARD_PROTOCOL_T0},
        {"TC1 255", {0x3B, 0x40, 0xFF}, 1, 1, 0, 50, 255, 1, 0, {}, SCARD_SPECIFIC, SCARD_PROTOCOL_T0},
        {"TC1 2: extra guard time",
         {0x3B, 0x40, 0x02},
         1,
         1,
         0,
         50,
         2,
         7,
         156,
         {},
         SCARD_SPECIFIC,
         SCARD_PROTOCOL_T0},
        {"TA1 0x95 alone: negotiable",
         {0x3B, 0x10, 0x95},
         9,
         5,
         0,
         50,
         0,
         2,
         0,
         {},
         SCARD_NEGOTIABLE,
         kUntouched},
        {"TA2 0x01 whatever the factors",
         {0x3B, 0x90, 0x95, 0x10, 0x01},
         9,
         5,
         0,
         50,
         0,
         2,
         0,
         {},
         SCARD_SPECIFIC,
         SCARD_PROTOCOL_T1},
        {"TA2 0x11", {0x3B, 0x90, 0x95, 0x10, 0x11}, 9, 5, 0, 50, 0, 2, 0, {}, SCARD_SPECIFIC, 0x00020000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        caps().Protocol.Selected = kUntouched;
        // Reset in each row because earlier rows leave 1 or 2 here, which would hide a row where
        // the field must stay unwritten.
        caps().PtsData.StopBits = 7;
        ASSERT_EQ(evaluate(c.atr), STATUS_SUCCESS);
        EXPECT_EQ(caps().Fl, c.fl);
        EXPECT_EQ(caps().Dl, c.dl);
        EXPECT_EQ(caps().II, c.ii);
        EXPECT_EQ(caps().P, c.p);
        EXPECT_EQ(caps().N, c.n);
        EXPECT_EQ(caps().PtsData.StopBits, c.stopBits);
        EXPECT_EQ(caps().GT, c.gt);
        EXPECT_EQ(caps().etu, 78u) << "the default speed whatever the card's factors";
        EXPECT_EQ(Bytes(caps().HistoricalChars.Buffer,
                        caps().HistoricalChars.Buffer + caps().HistoricalChars.Length),
                  c.historical);
        EXPECT_EQ(state(), c.state);
        EXPECT_EQ(caps().Protocol.Selected, c.selected);
        EXPECT_EQ(caps().Protocol.Supported, kT0Raw);
    }
}

TEST_F(AtrEvaluation, SpeedSearchOverTheReadersClocksAndRates) {
    struct Case {
        const char* name;
        UCHAR type;
        Bytes atr;
        UCHAR callerFl, callerDl;  // PtsData before the evaluation
        bool readerLists;
        NTSTATUS status;
        UCHAR fl, dl;
        ULONG clock, rate, etu, wt;
    };
    // A rate has to lie close to clock x D / F. At 3580 kHz, TA1 0x13 gives 3580000 x 4 / 372 =
    // 38494, which 38400 meets. TA1 0x96 gives 223750 at FI 9 and 61591 at FI 6, with no listed
    // rate near either; FI 5 gives 76989, near 76800. In the refused rows a clock of 0 means no
    // clock was accepted, while 3580 means only the rate step failed.
    const Case cases[] = {
        {"card TA1 0x13",
         PTS_TYPE_OPTIMAL,
         {0x3B, 0x10, 0x13},
         0,
         0,
         true,
         STATUS_SUCCESS,
         1,
         3,
         3580,
         38400,
         26,
         998401},
        // The reader's defaults are proposed, but the time unit is that of the clock found.
        {"card TA1 0x11",
         PTS_TYPE_OPTIMAL,
         {0x3B, 0x10, 0x11},
         0,
         0,
         true,
         STATUS_SUCCESS,
         1,
         1,
         4800,
         10752,
         104,
         998401},
        {"no rate at FI 9 or 6: FI 5",
         PTS_TYPE_OPTIMAL,
         {0x3B, 0x10, 0x96},
         0,
         0,
         true,
         STATUS_SUCCESS,
         5,
         6,
         3580,
         76800,
         13,
         3901},
        {"the caller's factors",
         PTS_TYPE_USER,
         {0x3B, 0x00},
         1,
         3,
         true,
         STATUS_SUCCESS,
         1,
         3,
         3580,
         38400,
         26,
         998401},
        {"no lists: default and maximum",
         PTS_TYPE_OPTIMAL,
         {0x3B, 0x10, 0x16},
         0,
         0,
         false,
         STATUS_SUCCESS,
         1,
         6,
         4800,
         412903,
         3,
         901},
        {"FI 0: no clock that slow",
         PTS_TYPE_OPTIMAL,
         {0x3B, 0x10, 0x01},
         0,
         0,
         true,
         STATUS_INVALID_PARAMETER,
         0,
         0,
         0,
         0,
         0,
         0},
        {"caller's FI 16",
         PTS_TYPE_USER,
         {0x3B, 0x00},
         16,
         1,
         true,
         STATUS_INVALID_PARAMETER,
         16,
         1,
         0,
         0,
         0,
         0},
        {"caller's FI 7",
         PTS_TYPE_USER,
         {0x3B, 0x00},
         7,
         1,
         true,
         STATUS_INVALID_PARAMETER,
         7,
         1,
         0,
         0,
         0,
         0},
        {"caller's DI 0",
         PTS_TYPE_USER,
         {0x3B, 0x00},
         1,
         0,
         true,
         STATUS_INVALID_PARAMETER,
         1,
         0,
         3580,
         0,
         0,
         0},
        {"caller's DI 10",
         PTS_TYPE_USER,
         {0x3B, 0x00},
         1,
         10,
         true,
         STATUS_INVALID_PARAMETER,
         1,
         10,
         3580,
         0,
         0,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this, the rows after the one with no lists would still search the default and
        // maximum figures.
        SetUp();
        // The two lists are taken away in different ways, one by a null pointer with Entries still
        // 1, the other by a zero count with the pointer still set. Either must lead to the default
        // and maximum. Of the clocks 4800 and 8000 the row expects 4800, and 4800000 x 32 / 372 =
        // 412903 is exactly the maximum rate.
        if (!c.readerLists) {
            sc.ReaderCapabilities.CLKFrequenciesSupported.List = nullptr;
            sc.ReaderCapabilities.DataRatesSupported.Entries = 0;
        }
        PTS_DATA& pts = caps().PtsData;
        pts.Type = c.type;
        pts.Fl = c.callerFl;
        pts.Dl = c.callerDl;
        // Cleared, like etu and WT below, so that a 0 expected in a refused row means the step was
        // never reached and not that an earlier row's value was kept.
        pts.CLKFrequency = pts.DataRate = 0;
        caps().etu = caps().T0.WT = 0;
        EXPECT_EQ(evaluate(c.atr), c.status);
        EXPECT_EQ(pts.Fl, c.fl);
        EXPECT_EQ(pts.Dl, c.dl);
        EXPECT_EQ(pts.CLKFrequency, c.clock);
        EXPECT_EQ(pts.DataRate, c.rate);
        EXPECT_EQ(caps().etu, c.etu);
        EXPECT_EQ(caps().T0.WT, c.wt);
        if (!c.readerLists) {
            EXPECT_EQ(sc.ReaderCapabilities.CLKFrequenciesSupported.List, nullptr)
                << "the record is not repointed";
            EXPECT_EQ(sc.ReaderCapabilities.DataRatesSupported.List, rates);
        }
    }
}

TEST_F(AtrEvaluation, NoUsableClockFailsInsteadOfDividingByZero) {
    // A clock of 0 kHz would make every time a division by zero.
    clocks[0] = 0;
    caps().PtsData.Type = PTS_TYPE_OPTIMAL;
    EXPECT_EQ(evaluate({0x3B, 0x10, 0x13}), STATUS_INVALID_PARAMETER);

    // FI 0 has nothing below it to fall back to.
    clocks[0] = 9;
    caps().PtsData.Type = PTS_TYPE_USER;
    caps().PtsData.Fl = 0;
    caps().PtsData.Dl = 1;
    EXPECT_EQ(evaluate({0x3B, 0x00}), STATUS_INVALID_PARAMETER);
    // The clock was accepted and stored before the failure, so it is the rate that could not be
    // met: 9000 / 372 is about 24 baud, far below the listed rates.
    EXPECT_EQ(caps().PtsData.CLKFrequency, 9u);

    // A default clock whose value in Hz wraps to 0 in 32 bits.
    caps().PtsData.Type = PTS_TYPE_DEFAULT;
    // 0x20000000 is 2^29, and 2^29 x 1000 = 125 x 2^32, whose low 32 bits are all 0. Unlike a
    // default clock of exactly 0, which an earlier test sees accepted, this one has to be refused.
    sc.ReaderCapabilities.CLKFrequency.Default = 0x20000000;
    EXPECT_EQ(evaluate({0x3B, 0x00}), STATUS_INVALID_PARAMETER);
}

}  // namespace
