// Card clock, baud rate and the ATR-driven reader settings.
//
// The clock is chosen in order of precedence: a fixed clock from the registry, a fixed clock
// for a card family known by its ATR, and only then, for a speed above the default, a search
// from a starting code that suits the card's FI down to the first clock whose bit rate the
// reader can carry. A clock code n gives the card 48 MHz / (48 - n).
#include "async/card_clock.h"

#include "async/atr_match.h"
#include "config/registry_config.h"
#include "link/ccid_commands.h"
#include "link/reader_escapes.h"
#include "records/reader_extension.h"

#define FIDI_DEFAULT 0x11
#define FIDI_HIGH_SPEED_ETU 0x95  // FI 9, DI 5

#define CLOCK_CODE_LOWEST 32
#define CLOCK_CODE_3_69_MHZ 35
#define CLOCK_CODE_4_0_MHZ 36
#define CLOCK_CODE_4_8_MHZ 38
#define CLOCK_CODE_6_0_MHZ 40
#define CLOCK_CODE_8_0_MHZ 42
#define CLOCK_CODE_BASE 48  // code n divides 48 MHz by (48 - n)

#define CARD_INTERFACE_EMV 2
#define WAITING_INTEGER_W1 0xFE

// The rate test's own F and D. Reserved entries count as F 372 and D 1, and so does DI 7:
// unlike the ATR evaluation's table, this one does not take it as D 64.
static const USHORT ausFByFI[16] = {372, 372, 558, 744,  1116, 1488, 1860, 372,
                                    372, 512, 768, 1024, 1536, 2048, 372,  372};
static const UCHAR aucDByDI[16] = {1, 1, 2, 4, 8, 16, 32, 1, 12, 20, 1, 1, 1, 1, 1, 1};

// Registry fixed clocks: flag i of abMhzRequired selects entry i (3.4, 3.7, 4.0, 6.0, 6.9 and
// 8.0 MHz as the registry value names them).
static const UCHAR aucMhzRequiredClockCode[6] = {34, 35, 36, 40, 41, 42};

// Card families that only work at one clock, or need a fixed ETU, a clock, or a waiting
// integer the ATR does not give.
// clang-format off
static const ATR_PATTERN patFamilyC1 = {18, 0, 18, {
    0x3B, 0x9D, 0x94, 0x40, 0x23, 0x00, 0x68, 0x10, 0x11,
    0x4D, 0x69, 0x6F, 0x43, 0x4F, 0x53, 0x00, 0x90, 0x00,
}, 0, 0, {}};
static const ATR_PATTERN patFamilyC2 = {22, 0, 22, {
    0x3B, 0xFF, 0x18, 0x00, 0x02, 0x10, 0x80, 0x20, 0x20, 0x00, 0x61,
    0x86, 0x38, 0x07, 0x09, 0x02, 0x50, 0x04, 0x99, 0x03, 0x15, 0x28,
}, 0, 0, {}};
static const ATR_PATTERN patFamilyC3 = {17, 0, 17, {
    0x3B, 0xB8, 0x13, 0x00, 0x81, 0x31, 0x20, 0x5D, 0x00, 0x57, 0x69, 0x6E, 0x43, 0x61, 0x72, 0x64, 0x02,
}, 0, 0, {}};
static const ATR_PATTERN patFamilyC4 = {18, 0, 12, {
    0x3B, 0xDC, 0x13, 0x00, 0x40, 0x3A, 0x49, 0x54, 0x47, 0x5F, 0x4D, 0x53,
}, 0, 0, {}};
static const ATR_PATTERN patFamilyC5 = {8, 0, 8, {
    0x3B, 0x25, 0x00, 0x80, 0x53, 0x41, 0x52, 0x01,
}, 0, 0, {}};
static const ATR_PATTERN patFamilyC6 = {10, 0, 10, {
    0x3B, 0x95, 0x15, 0x40, 0xFF, 0x68, 0x01, 0x02, 0x45, 0x47,
}, 0, 0, {}};
static const ATR_PATTERN patFamilyC7 = {24, 0, 10, {
    0x3B, 0xFE, 0x11, 0x00, 0xFF, 0x81, 0x31, 0x80, 0x75, 0x53,
}, 0, 0, {}};
static const ATR_PATTERN patFamilyW1 = {19, 0, 10, {
    0x3B, 0x6F, 0x00, 0x00, 0x80, 0x55, 0x53, 0x34, 0x31, 0x35,
}, 0, 0, {}};
// clang-format on

typedef struct _CLOCK_FAMILY {
    const ATR_PATTERN* Atr;
    UCHAR ClockCode;
    BOOLEAN FullVariantOnly;  // the reduced variant's clock is fixed anyway
} CLOCK_FAMILY;

// Compared in this order; the first match wins.
static const CLOCK_FAMILY aClockFamilies[] = {
    {&patFamilyC1, CLOCK_CODE_4_0_MHZ, FALSE},  {&patFamilyC2, CLOCK_CODE_4_0_MHZ, FALSE},
    {&patFamilyC3, CLOCK_CODE_4_0_MHZ, FALSE},  {&patFamilyC4, CLOCK_CODE_4_0_MHZ, FALSE},
    {&patFamilyC5, CLOCK_CODE_3_69_MHZ, FALSE}, {&patFamilyC6, CLOCK_CODE_3_69_MHZ, TRUE},
};

// Where the search starts for a card's FI. The search only goes down from there, so this is
// the fastest clock a card of that FI may get; in EMV mode no more than 4.8 MHz.
static UCHAR StartingClockCode(PREADER_EXTENSION Reader, UCHAR Fi) {
    const UCHAR clkSource = Reader->bClkSource;
    UCHAR code = clkSource != 0 ? CLOCK_CODE_4_0_MHZ : CLOCK_CODE_4_8_MHZ;
    if (Fi >= 3) code = CLOCK_CODE_8_0_MHZ;
    if (clkSource == 0) {
        if (Fi == 2 || Fi == 10) code = CLOCK_CODE_6_0_MHZ;
        if (Fi == 1 || Fi == 9) code = CLOCK_CODE_4_8_MHZ;
        if (Reader->dwCardInterface == CARD_INTERFACE_EMV) code = CLOCK_CODE_4_8_MHZ;
    }
    if (Fi == 0) code = CLOCK_CODE_4_0_MHZ;
    return code;
}

BOOLEAN IsBaudrateSupported(PSMARTCARD_EXTENSION SmartcardExtension, UCHAR Fidi, UCHAR ClockCode) {
    // No code at or above the base names a clock; the division below would not be defined.
    if (ClockCode >= CLOCK_CODE_BASE) return FALSE;
    const ULONG f = ausFByFI[Fidi >> 4];
    const ULONG d = aucDByDI[Fidi & 0x0F];
    const ULONG maxDataRate = SmartcardExtension->ReaderExtension->dwMaxDataRate;
    // Both sides in units of 100 bit/s: 48 MHz / (48 - code) * D / F / 100.
    const ULONG cardRate = 480000UL * d / (f * (CLOCK_CODE_BASE - ClockCode));
    return maxDataRate / 100 >= cardRate ? TRUE : FALSE;
}

NTSTATUS ScSetOptimalCardClock(PSMARTCARD_EXTENSION SmartcardExtension, UCHAR Fidi) {
    PREADER_EXTENSION reader = SmartcardExtension->ReaderExtension;

    for (ULONG i = 0; i < sizeof(aucMhzRequiredClockCode); ++i) {
        if (reader->abMhzRequired[i] != 0) {
            return ManualClockChange(SmartcardExtension, aucMhzRequiredClockCode[i]);
        }
    }
    for (const CLOCK_FAMILY& family : aClockFamilies) {
        if (family.FullVariantOnly && reader->ReducedVariant) continue;
        if (AtrMatches(SmartcardExtension, family.Atr)) {
            return ManualClockChange(SmartcardExtension, family.ClockCode);
        }
    }
    // The default speed runs at whatever clock activation set, and the reduced variant has
    // only the one clock.
    if (Fidi == FIDI_DEFAULT || reader->ReducedVariant) return STATUS_SUCCESS;

    const UCHAR start = StartingClockCode(reader, (UCHAR)(Fidi >> 4));
    if (reader->bClkSource == 0) {
        for (int code = start; code >= CLOCK_CODE_LOWEST; --code) {
            if (IsBaudrateSupported(SmartcardExtension, Fidi, (UCHAR)code)) {
                return ManualClockChange(SmartcardExtension, (UCHAR)code);
            }
        }
        return STATUS_UNSUCCESSFUL;
    }

    // The other clock source offers the starting clock or 4 MHz. Should the reader not carry
    // the rate even at 4 MHz, setting it would only make the card fail later; saying so lets
    // the caller propose a slower speed, as for the search above.
    UCHAR code = start;
    if (!IsBaudrateSupported(SmartcardExtension, Fidi, code)) code = CLOCK_CODE_4_0_MHZ;
    if (!IsBaudrateSupported(SmartcardExtension, Fidi, code)) return STATUS_UNSUCCESSFUL;
    return ManualClockChange(SmartcardExtension, code);
}

NTSTATUS CheckForATRSetEtuAndClockFrequency(PSMARTCARD_EXTENSION SmartcardExtension) {
    if (AtrMatches(SmartcardExtension, &patFamilyC2)) return SetETU(SmartcardExtension, FIDI_HIGH_SPEED_ETU);
    if (!SmartcardExtension->ReaderExtension->ReducedVariant &&
        AtrMatches(SmartcardExtension, &patFamilyC7)) {
        return ManualClockChange(SmartcardExtension, CLOCK_CODE_3_69_MHZ);
    }
    return STATUS_SUCCESS;
}

NTSTATUS CheckForATRSetWI(PSMARTCARD_EXTENSION SmartcardExtension) {
    PREADER_EXTENSION reader = SmartcardExtension->ReaderExtension;
    BV_GetWI(SmartcardExtension);
    const UCHAR wi = reader->bWI;
    if (wi != 0) {
        // One byte for both protocols, whichever of them is in force.
        reader->ProtocolDataT0[T0_bWaitingIntegerT0] = wi;
        reader->ProtocolDataT1[T1_bmWaitingIntegersT1] = wi;
        return PC_to_RDR_SetParameters(SmartcardExtension);
    }
    if (AtrMatches(SmartcardExtension, &patFamilyW1)) {
        reader->ProtocolDataT0[T0_bWaitingIntegerT0] = WAITING_INTEGER_W1;
        return PC_to_RDR_SetParameters(SmartcardExtension);
    }
    return STATUS_SUCCESS;
}

NTSTATUS ForcePPS(PSMARTCARD_EXTENSION SmartcardExtension) {
    PREADER_EXTENSION reader = SmartcardExtension->ReaderExtension;
    // The reader negotiates the speed with the card itself when it takes the parameters; the
    // card capabilities keep what the ATR said.
    if (reader->bProtocolNum == 0) {
        reader->ProtocolDataT0[T0_bmFindexDindex] = reader->bForcePPS;
    } else {
        reader->ProtocolDataT1[T1_bmFindexDindex] = reader->bForcePPS;
    }
    return PC_to_RDR_SetParameters(SmartcardExtension);
}
