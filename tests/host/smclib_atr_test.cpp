// SmartcardUpdateCardCapabilities on answers to reset of real cards and on malformed ones: the
// protocol parameters and times it derives, the state it leaves the reader in, and that a bad
// ATR changes nothing.
#include <gtest/gtest.h>
#include <smclib.h>

#include <cstring>
#include <string>
#include <vector>

#include "smclib_fixture.h"

namespace {

using smctest::Record;

// Feeds answers to reset through SmartcardUpdateCardCapabilities and compares what it writes into
// the reader's record with values worked out by hand. A good answer goes from a table row into a
// fresh Record through setAtr, and the derived fields are then read back from CardCapabilities, T1
// and ReaderCapabilities. Malformed answers take the same path, but there a snapshot taken before
// the call must still match after it. The last test puts a driver callback in the parser's place.
// Each case builds its own Record, so nothing carries over from one card to the next.
struct Derived {
    const char* name;
    std::vector<UCHAR> atr;
    ULONG state;
    ULONG supported;
    // Zero while the card is negotiable, since no protocol has been agreed yet. A card in specific
    // mode dictates its protocol, so the same bit appears here and in supported.
    ULONG selected;
    bool inverse;
    // fl and dl are table indexes, not the factors themselves: fl 1 stands for F = 372, dl 3 for D
    // = 4 and dl 8 for D = 12.
    UCHAR fl, dl, n;
    // Fractions are rounded up, and each time comes from the exact etu, not the rounded one. With
    // D = 12 the etu is 8.33, kept as 9, while GT is 11 * 8.33 = 91.67, kept as 92; 11 * 9 would
    // give 99.
    ULONG etu, gt;  // microseconds at 3.72 MHz
    // A T=0 card is expected to hold the T=1 defaults too: IFSC 32, BWI 4, CWI 13 and EDC 0.
    UCHAR ifsc, bwi, cwi, edc;
    // With CWI 13 and an etu of 100, CWT is (11 + 8192) * 100 = 820300. With BWI 4, BWT is 1100 +
    // 16 * 96000 = 1537100.
    ULONG cwt, bwt;
    // Historical bytes may contain zeros, so such rows pass an explicit length; a plain literal
    // would end at the first zero.
    std::string historical;
};

// Hand-derived from ISO/IEC 7816-3 at 3.72 MHz: etu = 100 us / D; GT = (12 + N) etu, or 11 etu
// for N = 255 on a T=1 card; CWT = (11 + 2^CWI) etu; BWT = 11 etu + 2^BWI * 96 ms.
const Derived kCards[] = {
    {"T=0, no interface bytes",
     {0x3B, 0x02, 0x14, 0x50},
     SCARD_NEGOTIABLE,
     SCARD_PROTOCOL_T0,
     0,
     false,
     1,
     1,
     0,
     100,
     1200,
     32,
     4,
     13,
     0,
     820300,
     1537100,
     "\x14\x50"},
    {"T=0 with TA1 (D = 4) and TC2",
     {0x3B, 0x98, 0x13, 0x40, 0x0A, 0xA5, 0x03, 0x01, 0x01, 0x01, 0xAD, 0x13, 0x11},
     SCARD_NEGOTIABLE,
     SCARD_PROTOCOL_T0,
     0,
     false,
     1,
     3,
     0,
     25,
     300,
     32,
     4,
     13,
     0,
     205075,
     1536275,
     "\xA5\x03\x01\x01\x01\xAD\x13\x11"},
    {"T=1 with IFSC, BWI and CWI, and TCK",
     {0x3B, 0xF8, 0x13, 0x00, 0x00, 0x81, 0x31, 0xFE, 0x45, 0x4A, 0x43, 0x4F, 0x50, 0x76, 0x32, 0x34, 0x31,
      0xB7},
     SCARD_NEGOTIABLE,
     SCARD_PROTOCOL_T1,
     0,
     false,
     1,
     3,
     0,
     25,
     300,
     254,
     4,
     5,
     0,
     1075,
     1536275,
     "JCOPv241"},
    {"T=1 with D = 12, N = 255 and a T=15 group",
     {0x3B, 0xDA, 0x18, 0xFF, 0x81, 0xB1, 0xFE, 0x75, 0x1F, 0x03, 0x00,
      0x31, 0xC5, 0x73, 0xC0, 0x01, 0x40, 0x00, 0x90, 0x00, 0x0C},
     SCARD_NEGOTIABLE,
     SCARD_PROTOCOL_T1,
     0,
     false,
     1,
     8,
     255,
     9,
     92,
     254,
     7,
     5,
     0,
     359,
     12288092,
     std::string("\x00\x31\xC5\x73\xC0\x01\x40\x00\x90\x00", 10)},
    {"T=0 with a T=15 group, which asks for TCK",
     {0x3B, 0x80, 0x80, 0x1F, 0x07, 0x18},
     SCARD_NEGOTIABLE,
     SCARD_PROTOCOL_T0,
     0,
     false,
     1,
     1,
     0,
     100,
     1200,
     32,
     4,
     13,
     0,
     820300,
     1537100,
     ""},
    {"inverse convention as decoded by the reader (3F)",
     {0x3F, 0x65, 0x25, 0x08, 0x36, 0x04, 0x6C, 0x90, 0x00},
     SCARD_NEGOTIABLE,
     SCARD_PROTOCOL_T0,
     0,
     true,
     1,
     1,
     8,
     100,
     2000,
     32,
     4,
     13,
     0,
     820300,
     1537100,
     std::string("\x36\x04\x6C\x90\x00", 5)},
    {"inverse convention as received undecoded (03)",
     {0x03, 0x59, 0x5B, 0xEF, 0x93, 0xDF, 0xC9, 0xF6, 0xFF},
     SCARD_NEGOTIABLE,
     SCARD_PROTOCOL_T0,
     0,
     true,
     1,
     1,
     8,
     100,
     2000,
     32,
     4,
     13,
     0,
     820300,
     1537100,
     std::string("\x36\x04\x6C\x90\x00", 5)},
    {"specific mode T=1 from TA2",
     {0x3B, 0x90, 0x11, 0x11, 0x01, 0x91},
     SCARD_SPECIFIC,
     SCARD_PROTOCOL_T1,
     SCARD_PROTOCOL_T1,
     false,
     1,
     1,
     0,
     100,
     1200,
     32,
     4,
     13,
     0,
     820300,
     1537100,
     ""},
    {"specific mode T=0 with implicit parameters ignores TA1",
     {0x3B, 0x90, 0x96, 0x10, 0x10},
     SCARD_SPECIFIC,
     SCARD_PROTOCOL_T0,
     SCARD_PROTOCOL_T0,
     false,
     1,
     1,
     0,
     100,
     1200,
     32,
     4,
     13,
     0,
     820300,
     1537100,
     ""},
};

TEST(SmartcardAtr, RealCardsGiveTheirProtocolParametersAndTimes) {
    for (const Derived& c : kCards) {
        SCOPED_TRACE(c.name);
        Record record;
        ASSERT_EQ(record.status, STATUS_SUCCESS);
        // The record is prepared as SCARD_ABSENT. Starting from SCARD_POWERED shows that the call
        // itself moves the reader on to negotiable or specific.
        record.extension.ReaderCapabilities.CurrentState = SCARD_POWERED;
        record.setAtr(c.atr);
        ASSERT_EQ(SmartcardUpdateCardCapabilities(&record.extension), STATUS_SUCCESS);

        const SCARD_CARD_CAPABILITIES& card = record.extension.CardCapabilities;
        EXPECT_EQ(record.extension.ReaderCapabilities.CurrentState, c.state);
        EXPECT_EQ(card.Protocol.Supported, c.supported);
        EXPECT_EQ(card.Protocol.Selected, c.selected);
        EXPECT_EQ(card.InversConvention, c.inverse);
        // The library rewrites the stored ATR in direct form. A TS received as 03 has its bits
        // reversed to C0 and then inverted to 3F, and the later bytes follow the same rule, so 59
        // becomes 65.
        EXPECT_EQ(card.ATR.Buffer[0], c.inverse ? 0x3F : 0x3B);
        EXPECT_EQ(card.Fl, c.fl);
        EXPECT_EQ(card.Dl, c.dl);
        EXPECT_EQ(card.N, c.n);
        EXPECT_EQ(card.etu, c.etu);
        EXPECT_EQ(card.GT, c.gt);
        EXPECT_EQ(card.T1.IFSC, c.ifsc);
        EXPECT_EQ(record.extension.T1.IFSC, c.ifsc) << "the T=1 session starts with the card's IFSC";
        EXPECT_EQ(card.T1.BWI, c.bwi);
        EXPECT_EQ(card.T1.CWI, c.cwi);
        EXPECT_EQ(card.T1.EDC, c.edc);
        EXPECT_EQ(card.T1.CWT, c.cwt);
        EXPECT_EQ(card.T1.BWT, c.bwt);
        // Built from pointer and length because the buffer is raw bytes with no promised
        // terminator.
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(card.HistoricalChars.Buffer),
                              card.HistoricalChars.Length),
                  c.historical);
    }
}

TEST(SmartcardAtr, TheT0WaitingTimeFollowsTc2AndTheGuardTimeBecomesAFrameOfBytes) {
    Record record;
    record.setAtr({0x3B, 0x98, 0x13, 0x40, 0x0A, 0xA5, 0x03, 0x01, 0x01, 0x01, 0xAD, 0x13, 0x11});
    ASSERT_EQ(SmartcardUpdateCardCapabilities(&record.extension), STATUS_SUCCESS);
    const SCARD_CARD_CAPABILITIES& card = record.extension.CardCapabilities;
    EXPECT_EQ(card.T0.WI, 10);
    // WT ignores D: 10 * 960 * 372 / 3.72 MHz is 960000 us, although this card's etu is only 25
    // us.
    EXPECT_EQ(card.T0.WT, 960000U) << "WI * 960 * Fi / f";
    EXPECT_EQ(card.PtsData.Fl, 1);
    EXPECT_EQ(card.PtsData.Dl, 3);
    EXPECT_EQ(card.PtsData.CLKFrequency, smctest::kClockKhz);
    // 3720000 * 4 / 372 = 40000 bits per second, the rate that the card's TA1 offers for a PTS
    // exchange.
    EXPECT_EQ(card.PtsData.DataRate, 40000U) << "f * D / F";
}

TEST(SmartcardAtr, AMalformedAtrIsUnrecognizedAndChangesNothing) {
    const struct {
        const char* name;
        // Where a row is about something other than TCK but its protocol calls for one, the check
        // byte is correct, so only the named defect can cause the refusal. For IFSC 0xFF, 80 ^ 81
        // ^ 11 ^ FF is EF, the last byte given.
        std::vector<UCHAR> atr;
    } cases[] = {
        {"bad TCK",
         {0x3B, 0xF8, 0x13, 0x00, 0x00, 0x81, 0x31, 0xFE, 0x45, 0x4A, 0x43, 0x4F, 0x50, 0x76, 0x32, 0x34,
          0x31, 0xB6}},
        {"TCK missing",
         {0x3B, 0xF8, 0x13, 0x00, 0x00, 0x81, 0x31, 0xFE, 0x45, 0x4A, 0x43, 0x4F, 0x50, 0x76, 0x32, 0x34,
          0x31}},
        {"truncated in the interface bytes", {0x3B, 0xF8, 0x13, 0x00}},
        {"truncated in the historical bytes", {0x3B, 0x02, 0x14}},
        {"TS alone", {0x3B}},
        {"a byte after the end", {0x3B, 0x02, 0x14, 0x50, 0x00}},
        {"unknown TS", {0x3A, 0x02, 0x14, 0x50}},
        {"reserved Fi in TA1", {0x3B, 0x10, 0x71}},
        {"reserved Di in TA1", {0x3B, 0x10, 0x1F}},
        {"IFSC 0xFF", {0x3B, 0x80, 0x81, 0x11, 0xFF, 0xEF}},
        {"specific mode with a protocol other than T=0 or T=1", {0x3B, 0x90, 0x11, 0x11, 0x02, 0x92}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Record record;
        record.extension.ReaderCapabilities.CurrentState = SCARD_POWERED;
        record.setAtr(c.atr);
        SCARD_CARD_CAPABILITIES before;
        // Taken after setAtr, so the ATR bytes and length are part of what must stay unchanged.
        // Copying raw bytes carries the padding along too, which makes the memcmp below valid.
        std::memcpy(&before, &record.extension.CardCapabilities, sizeof(before));

        EXPECT_EQ(SmartcardUpdateCardCapabilities(&record.extension), STATUS_UNRECOGNIZED_MEDIA);
        EXPECT_EQ(std::memcmp(&before, &record.extension.CardCapabilities, sizeof(before)), 0);
        // A refused card stays powered, and is not left half way into a protocol state.
        EXPECT_EQ(record.extension.ReaderCapabilities.CurrentState, SCARD_POWERED);
    }
}

TEST(SmartcardAtr, AnAtrLongerThanIsoAllowsIsRefusedWithoutReadingPastIt) {
    Record record;
    // The length is set directly, leaving the rest of the zeroed buffer as it is. A valid TS comes
    // first, so the refusal cannot be blamed on an unknown convention.
    record.extension.CardCapabilities.ATR.Length = MAXIMUM_ATR_LENGTH + 1;
    record.extension.CardCapabilities.ATR.Buffer[0] = 0x3B;
    EXPECT_EQ(SmartcardUpdateCardCapabilities(&record.extension), STATUS_UNRECOGNIZED_MEDIA);
    // Buffer[0] still holds 3B here, so an empty answer has to be recognised by its length and not
    // by its contents.
    record.extension.CardCapabilities.ATR.Length = 0;
    EXPECT_EQ(SmartcardUpdateCardCapabilities(&record.extension), STATUS_UNRECOGNIZED_MEDIA);
}

// Never looks at the ATR. The state it sets serves as the mark by which the test below knows that
// it ran.
NTSTATUS acceptAnyAtr(PSMARTCARD_EXTENSION extension) {
    extension->ReaderCapabilities.CurrentState = SCARD_SPECIFIC;
    return STATUS_SUCCESS;
}

TEST(SmartcardAtr, ADriversOwnAtrParserReplacesTheLibrarys) {
    Record record;
    // Set after the Record is built, because prepareRecord clears the whole extension, callbacks
    // included.
    record.extension.ReaderFunction[RDF_ATR_PARSE] = acceptAnyAtr;
    record.setAtr({0xA2, 0x13, 0x10, 0x91});  // a memory card's answer, not ISO/IEC 7816-3
    EXPECT_EQ(SmartcardUpdateCardCapabilities(&record.extension), STATUS_SUCCESS);
    // The library leaves the state chosen by the callback alone and does not apply its own rules
    // afterwards.
    EXPECT_EQ(record.extension.ReaderCapabilities.CurrentState, SCARD_SPECIFIC);
}

}  // namespace
