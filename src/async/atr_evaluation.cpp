// ATR evaluation after ISO/IEC 7816-3, with this driver's own choices where it departs from a
// plain reading: F = 1 for FI 0, TB1's top bits as II, the T=1 bytes taken after the first run
// of T=1 TD bytes, a block waiting time on a fixed 100 ms base, and the raw protocol always
// offered. Times are reckoned in unsigned 32-bit arithmetic in the order written, so that
// every figure is the one the rest of the driver and the reader expect.
#include "async/atr_evaluation.h"

#include "platform/card_state.h"

// Fi and f(max) in Hz by FI. F = 0 marks a reserved index.
static const CLOCK_RATE_CONVERSION ClockRateConversion[16] = {
    {1, 9600},        {372, 5000000},   {558, 6000000}, {744, 8000000}, {1116, 12000000}, {1488, 16000000},
    {1860, 20000000}, {0, 0},           {0, 0},         {512, 5000000}, {768, 7500000},   {1024, 10000000},
    {1536, 15000000}, {2048, 20000000}, {0, 0},         {0, 0},
};

// Di as numerator and denominator by DI. A numerator of 0 marks a reserved index.
static const BIT_RATE_ADJUSTMENT BitRateAdjustment[16] = {
    {0, 0},  {1, 1},  {2, 1}, {4, 1}, {8, 1}, {16, 1}, {32, 1}, {64, 1},
    {12, 1}, {20, 1}, {0, 0}, {0, 0}, {0, 0}, {0, 0},  {0, 0},  {0, 0},
};

#define ATR_GROUPS 4
#define ATR_DEFAULT_CLOCK_HZ 3571200  // when the reader names no default clock
#define T1_DEFAULT_IFSC 32
#define T1_DEFAULT_CWI 13
#define T1_DEFAULT_BWI 4

ULONG Pow2(UCHAR N) {
    ULONG value = 1;
    for (UCHAR i = 0; i < N; ++i) value <<= 1;
    return value;
}

static BOOLEAN FiUsable(ULONG Fl) {
    return Fl <= 15 && ClockRateConversion[Fl].F != 0;
}
static BOOLEAN DiUsable(ULONG Dl) {
    return Dl <= 15 && BitRateAdjustment[Dl].DNumerator != 0;
}

// Moves an index of the Fi table down to the next usable one; FALSE when there is none.
static BOOLEAN LowerFl(PUCHAR Fl) {
    for (UCHAR fl = *Fl; fl > 0;) {
        --fl;
        if (FiUsable(fl)) {
            *Fl = fl;
            return TRUE;
        }
    }
    return FALSE;
}

static BOOLEAN LowerDl(PUCHAR Dl) {
    for (UCHAR dl = *Dl; dl > 0;) {
        --dl;
        if (DiUsable(dl)) {
            *Dl = dl;
            return TRUE;
        }
    }
    return FALSE;
}

// The first listed rate within 1 % of Rate, or 0.
static ULONG MatchingRate(const ULONG* Rates, ULONG Count, ULONG Rate) {
    for (ULONG i = 0; i < Count; ++i) {
        const ULONG r = Rates[i];
        if (r * 99 < Rate * 100 && Rate * 100 < r * 101) return r;
    }
    return 0;
}

// The fastest speed that the reader's clocks and rates allow, from the card's factors (or the
// caller's) downwards. ClockHz receives the clock the elementary time unit is reckoned with.
// A reader that lists no clocks or rates is searched with its default and maximum; the lists
// are read, never replaced, so no record ends up pointing at this function's stack.
static NTSTATUS FindFastestSpeed(PSMARTCARD_EXTENSION SmartcardExtension, UCHAR CardFl, UCHAR CardDl,
                                 PULONG ClockHz) {
    PPTS_DATA pts = &SmartcardExtension->CardCapabilities.PtsData;
    PSCARD_READER_CAPABILITIES reader = &SmartcardExtension->ReaderCapabilities;

    if (pts->Type == PTS_TYPE_OPTIMAL) pts->Fl = CardFl;
    if (!FiUsable(pts->Fl)) return STATUS_INVALID_PARAMETER;

    ULONG defaultClocks[2] = {reader->CLKFrequency.Default, reader->CLKFrequency.Max};
    const ULONG* clocks = reader->CLKFrequenciesSupported.List;
    ULONG clockCount = reader->CLKFrequenciesSupported.Entries;
    if (clocks == NULL || clockCount == 0) {
        clocks = defaultClocks;
        clockCount = 2;
    }
    ULONG defaultRates[2] = {reader->DataRate.Default, reader->DataRate.Max};
    const ULONG* rates = reader->DataRatesSupported.List;
    ULONG rateCount = reader->DataRatesSupported.Entries;
    if (rates == NULL || rateCount == 0) {
        rates = defaultRates;
        rateCount = 2;
    }

    for (;;) {
        const CLOCK_RATE_CONVERSION* fi = &ClockRateConversion[pts->Fl];
        ULONG clock = 0;
        for (ULONG i = 0; i < clockCount; ++i) {
            if (clocks[i] <= fi->fs / 1000 && clocks[i] > clock) clock = clocks[i];
        }
        pts->CLKFrequency = clock;
        pts->DataRate = 0;
        // A listed clock of 0 kHz is no clock: every time below would divide by it.
        if (clock == 0) return STATUS_INVALID_PARAMETER;
        *ClockHz = clock * 1000;

        if (pts->Type == PTS_TYPE_OPTIMAL) pts->Dl = CardDl;
        if (!DiUsable(pts->Dl)) return STATUS_INVALID_PARAMETER;

        while (pts->Dl > 1) {
            const BIT_RATE_ADJUSTMENT* di = &BitRateAdjustment[pts->Dl];
            const ULONG rate = di->DNumerator * *ClockHz / (di->DDivisor * fi->F);
            pts->DataRate = MatchingRate(rates, rateCount, rate);
            if (pts->DataRate != 0) break;
            LowerDl(&pts->Dl);  // never fails above 1: DI 1 is always usable
        }
        if (pts->Fl == 1 && pts->Dl == 1) {
            pts->DataRate = reader->DataRate.Default;
            pts->CLKFrequency = reader->CLKFrequency.Default;
            return STATUS_SUCCESS;
        }
        if (pts->DataRate != 0) return STATUS_SUCCESS;
        if (!LowerFl(&pts->Fl)) return STATUS_INVALID_PARAMETER;
    }
}

// The next interface byte; FALSE when the answer ends before it.
static BOOLEAN TakeAtrByte(const UCHAR* Atr, ULONG Length, PULONG Position, PLONG Remaining, PUCHAR Byte) {
    if (*Position >= Length) return FALSE;
    *Byte = Atr[*Position];
    *Position += 1;
    *Remaining -= 1;
    return TRUE;
}

NTSTATUS BV_SmartcardUpdateCardCapabilities(PSMARTCARD_EXTENSION SmartcardExtension) {
    PSCARD_CARD_CAPABILITIES caps = &SmartcardExtension->CardCapabilities;
    const UCHAR* atr = caps->ATR.Buffer;
    const ULONG length = caps->ATR.Length;

    if (length < 2 || length > sizeof(caps->ATR.Buffer)) return STATUS_UNRECOGNIZED_MEDIA;
    if (atr[0] != 0x3B && atr[0] != 0x3F) return STATUS_UNRECOGNIZED_MEDIA;

    // Interface bytes by group number, 1 to 4, with the values an absent byte stands for.
    UCHAR ta[ATR_GROUPS + 1] = {0, 0x11, 0, 0, 0};
    UCHAR tb[ATR_GROUPS + 1] = {0, 0x25, 0, 0, 0};
    UCHAR tc[ATR_GROUPS + 1] = {0, 0, 10, 0, 0};
    UCHAR tdProtocol[ATR_GROUPS + 1] = {0, 0, 0, 0, 0};
    ULONG protocolSet = 0;  // bit n: some TD names T=n
    ULONG protocolCount = 0;
    BOOLEAN ta2Present = FALSE;

    UCHAR check = 0;
    for (ULONG i = 1; i < length; ++i) check = (UCHAR)(check ^ atr[i]);
    LONG remaining = (LONG)length - 1;
    caps->Protocol.Supported = 0;

    caps->HistoricalChars.Length = (UCHAR)(atr[1] & 0x0F);
    UCHAR y = (UCHAR)(atr[1] & 0xF0);
    ULONG position = 2;
    remaining -= 1;

    // An interface byte missing at the end of the answer would leave fewer bytes than the
    // historical count; the answer is refused here rather than read beyond its end.
    for (ULONG group = 1; group <= ATR_GROUPS; ++group) {
        if ((y & 0x10) != 0) {
            if (!TakeAtrByte(atr, length, &position, &remaining, &ta[group]))
                return STATUS_UNRECOGNIZED_MEDIA;
            if (group == 2) ta2Present = TRUE;
        }
        if ((y & 0x20) != 0 && !TakeAtrByte(atr, length, &position, &remaining, &tb[group])) {
            return STATUS_UNRECOGNIZED_MEDIA;
        }
        if ((y & 0x40) != 0 && !TakeAtrByte(atr, length, &position, &remaining, &tc[group])) {
            return STATUS_UNRECOGNIZED_MEDIA;
        }
        if ((y & 0x80) == 0) break;
        UCHAR td;
        if (!TakeAtrByte(atr, length, &position, &remaining, &td)) return STATUS_UNRECOGNIZED_MEDIA;
        y = (UCHAR)(td & 0xF0);
        tdProtocol[group] = (UCHAR)(td & 0x0F);
        if ((protocolSet & (1UL << tdProtocol[group])) == 0) {
            protocolSet |= 1UL << tdProtocol[group];
            ++protocolCount;
        }
    }

    // Only an answer offering T=0 alone goes without a check byte.
    if ((protocolSet & ~1UL) != 0) {
        remaining -= 1;
        if (check != 0) return STATUS_UNRECOGNIZED_MEDIA;
    }
    if (remaining < 0 || remaining != caps->HistoricalChars.Length) return STATUS_UNRECOGNIZED_MEDIA;
    memcpy(caps->HistoricalChars.Buffer, atr + position, caps->HistoricalChars.Length);

    caps->Fl = (UCHAR)(ta[1] >> 4);
    caps->Dl = (UCHAR)(ta[1] & 0x0F);
    caps->II = (UCHAR)(tb[1] >> 6);
    caps->P = tb[2] != 0 ? tb[2] : (UCHAR)((tb[1] & 0x1F) * 10);
    caps->N = tc[1];
    if (!DiUsable(caps->Dl) || !FiUsable(caps->Fl)) return STATUS_UNRECOGNIZED_MEDIA;

    PPTS_DATA pts = &caps->PtsData;
    PSCARD_READER_CAPABILITIES reader = &SmartcardExtension->ReaderCapabilities;
    ULONG clockHz;
    if (pts->Type == PTS_TYPE_DEFAULT) {
        pts->Fl = 1;
        pts->Dl = 1;
        pts->DataRate = reader->DataRate.Default;
        pts->CLKFrequency = reader->CLKFrequency.Default;
        clockHz =
            reader->CLKFrequency.Default != 0 ? reader->CLKFrequency.Default * 1000 : ATR_DEFAULT_CLOCK_HZ;
    } else {
        NTSTATUS status = FindFastestSpeed(SmartcardExtension, caps->Fl, caps->Dl, &clockHz);
        if (!NT_SUCCESS(status)) return status;
    }

    const CLOCK_RATE_CONVERSION* fi = &ClockRateConversion[pts->Fl];
    const BIT_RATE_ADJUSTMENT* di = &BitRateAdjustment[pts->Dl];
    const ULONG etuDivisor = di->DNumerator * clockHz;
    // Only a default clock so large that it wraps in 32 bits gets here with 0.
    if (etuDivisor == 0) return STATUS_INVALID_PARAMETER;
    const ULONG etu = fi->F * di->DDivisor * 1000000 / etuDivisor + 1;
    caps->etu = etu;

    caps->GT = 0;
    if (caps->N == 0) {
        pts->StopBits = 2;
    } else if (caps->N == 255) {
        pts->StopBits = 1;
    } else {
        caps->GT = caps->N * etu;
    }

    if (ta2Present || (protocolCount <= 1 && caps->Fl == 1 && caps->Dl == 1)) {
        SetCardState(SmartcardExtension, SCARD_SPECIFIC);
    } else {
        SetCardState(SmartcardExtension, SCARD_NEGOTIABLE);
    }

    // A first TD naming T=1 rules T=0 out, whatever the later TD bytes say.
    if (tdProtocol[1] == 0) {
        caps->Protocol.Supported |= SCARD_PROTOCOL_T0;
        caps->T0.WI = tc[2];
        const ULONG wi = caps->T0.WI;
        if (pts->Dl <= 5) {
            caps->T0.WT = 1 + wi * 960 * etu * Pow2((UCHAR)(pts->Dl - 1));
        } else {
            caps->T0.WT = 1 + wi * 960 * etu / Pow2((UCHAR)(pts->Dl - 1));
        }
    }

    if ((protocolSet & (1UL << 1)) != 0) {
        // The T=1 bytes are those of the group after the last TD of the first run of TD bytes
        // naming T=1: TA3, TB3, TC3 when TD1 and TD2 both name it. Group 5 is never read, so a
        // run that goes on to TD4 leaves none.
        ULONG last = 1;
        while (last <= ATR_GROUPS && tdProtocol[last] != 1) ++last;
        while (last < ATR_GROUPS && tdProtocol[last + 1] == 1) ++last;
        if (last >= ATR_GROUPS) return STATUS_UNRECOGNIZED_MEDIA;
        const ULONG group = last + 1;

        caps->Protocol.Supported |= SCARD_PROTOCOL_T1;
        caps->T1.IFSC = ta[group] != 0 ? ta[group] : (UCHAR)T1_DEFAULT_IFSC;
        caps->T1.CWI = (tb[group] & 0x0F) != 0 ? (UCHAR)(tb[group] & 0x0F) : (UCHAR)T1_DEFAULT_CWI;
        caps->T1.BWI = (tb[group] >> 4) != 0 ? (UCHAR)(tb[group] >> 4) : (UCHAR)T1_DEFAULT_BWI;
        caps->T1.EDC = (UCHAR)(tc[group] & 0x01);
        caps->T1.CWT = (Pow2(caps->T1.CWI) + 11) * etu + 1;
        caps->T1.BWT = Pow2(caps->T1.BWI) * 1000000 / 10 + 11 * etu + 1;
    }

    if (reader->CurrentState == SCARD_SPECIFIC) {
        SetSelectedProtocol(SmartcardExtension, ta2Present ? 1UL << (ta[2] & 0x1F) : caps->Protocol.Supported);
    }
    caps->Protocol.Supported |= SCARD_PROTOCOL_RAW;
    return STATUS_SUCCESS;
}

NTSTATUS AtrParse(PSMARTCARD_EXTENSION SmartcardExtension) {
    return BV_SmartcardUpdateCardCapabilities(SmartcardExtension);
}
