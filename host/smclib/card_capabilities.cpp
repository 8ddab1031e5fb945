// SmartcardUpdateCardCapabilities: what a card's answer to reset says about how to talk to it,
// decoded per ISO/IEC 7816-3 into CardCapabilities.
//
// The ATR is read from CardCapabilities.ATR. TS 3B is the direct convention and 3F the inverse
// one as a reader that decodes the convention delivers it; TS 03 is an inverse-convention ATR
// as received bit for bit in the direct convention, which is decoded in place (it then starts
// with 3F). The parse is made on a copy and committed only when the whole ATR is well formed:
// a malformed one (bad TS, truncated, trailing bytes, bad TCK, reserved parameter values)
// leaves the record as it was and answers STATUS_UNRECOGNIZED_MEDIA.
//
// Times are in microseconds, rounded up, at the reader's default clock with the card's own
// Fi and Di (from TA1, or 372 and 1), as they apply once the card runs at them: etu, the
// character guard time GT, the T=0 work waiting time, the T=1 character and block waiting
// times and block guard time. A reader that does not state its clock is taken to run at the
// usual 3.5712 MHz.
#include <smclib.h>

#include <optional>

#include "smclib/smclib_internal.h"

namespace {

constexpr UCHAR kDirect = 0x3B;
constexpr UCHAR kInverse = 0x3F;
constexpr UCHAR kInverseUndecoded = 0x03;
constexpr ULONG kUsualClockKhz = 3571;
constexpr ULONG kDefaultFi = 372;
constexpr int kMostGroups = MAXIMUM_ATR_LENGTH;  // every byte after T0 a TD: more than an ATR holds

// ISO/IEC 7816-3 defaults of the bytes an ATR may leave out.
constexpr UCHAR kDefaultTa1 = 0x11;
constexpr UCHAR kDefaultWi = 10;
constexpr UCHAR kDefaultIfsc = 32;
constexpr UCHAR kDefaultBwi = 4;
constexpr UCHAR kDefaultCwi = 13;
constexpr UCHAR kLargestBwi = 9;

// One group of interface bytes: TAi, TBi, TCi, and the protocol the TD before it indicated.
struct Group {
    std::optional<UCHAR> ta, tb, tc;
    UCHAR protocol = 0;
};

struct ParsedAtr {
    Group groups[kMostGroups];
    int groupCount = 0;
    ULONG protocolsIndicated = 0;  // bit T for every T a TD byte names
    const UCHAR* historical = nullptr;
    UCHAR historicalLength = 0;
};

UCHAR reverseBits(UCHAR value) {
    UCHAR reversed = 0;
    for (int bit = 0; bit < 8; ++bit) reversed |= ((value >> bit) & 1) << (7 - bit);
    return reversed;
}

void decodeInverse(UCHAR* bytes, ULONG length) {
    for (ULONG i = 0; i < length; ++i) bytes[i] = static_cast<UCHAR>(~reverseBits(bytes[i]));
}

// Walks T0, the interface bytes, the historical bytes and TCK, checking every length.
bool parse(const UCHAR* atr, ULONG length, ParsedAtr* out) {
    ULONG at = 1;
    if (at >= length) return false;
    const UCHAR t0 = atr[at++];
    UCHAR indicator = t0;
    UCHAR protocol = 0;
    for (;;) {
        if (out->groupCount == kMostGroups) return false;
        Group& group = out->groups[out->groupCount++];
        group.protocol = protocol;
        std::optional<UCHAR>* slots[] = {&group.ta, &group.tb, &group.tc};
        for (int i = 0; i < 3; ++i) {
            if ((indicator & (0x10 << i)) == 0) continue;
            if (at >= length) return false;
            *slots[i] = atr[at++];
        }
        if ((indicator & 0x80) == 0) break;
        if (at >= length) return false;
        indicator = atr[at++];
        protocol = indicator & 0x0F;
        out->protocolsIndicated |= 1UL << protocol;
    }
    out->historicalLength = t0 & 0x0F;
    if (length - at < out->historicalLength) return false;
    out->historical = atr + at;
    at += out->historicalLength;
    // TCK is present unless T=0 is the only protocol indicated (or none is).
    const bool hasTck = (out->protocolsIndicated & ~1UL) != 0;
    if (hasTck) {
        if (at >= length) return false;
        UCHAR check = 0;
        for (ULONG i = 1; i <= at; ++i) check ^= atr[i];
        if (check != 0) return false;
        ++at;
    }
    return at == length;
}

// The first TAi, TBi or TCi (i > 2) that follows a TD indicating T=1.
std::optional<UCHAR> firstT1Byte(const ParsedAtr& atr, std::optional<UCHAR> Group::*byte) {
    for (int i = 2; i < atr.groupCount; ++i) {
        if (atr.groups[i].protocol == 1 && (atr.groups[i].*byte).has_value()) return atr.groups[i].*byte;
    }
    return std::nullopt;
}

ULONG protocolsOffered(const ParsedAtr& atr) {
    if (atr.groupCount == 1) return SCARD_PROTOCOL_T0;  // no TD1: T=0 only
    ULONG offered = 0;
    if (atr.protocolsIndicated & (1UL << 0)) offered |= SCARD_PROTOCOL_T0;
    if (atr.protocolsIndicated & (1UL << 1)) offered |= SCARD_PROTOCOL_T1;
    return offered;
}

// TA2 puts the card in a specific mode.
bool specificMode(const ParsedAtr& atr) {
    return atr.groupCount > 1 && atr.groups[1].ta.has_value();
}

// A whole number of microseconds, rounded up, from nanoseconds.
ULONG microseconds(ULONGLONG nanos) {
    return static_cast<ULONG>((nanos + 999) / 1000);
}

class Derivation {
public:
    Derivation(const SMARTCARD_EXTENSION& extension, SCARD_CARD_CAPABILITIES* card)
        : card_(*card),
          clockKhz_(extension.ReaderCapabilities.CLKFrequency.Default
                        ? extension.ReaderCapabilities.CLKFrequency.Default
                        : kUsualClockKhz) {}

    bool run(const ParsedAtr& atr) {
        if (!rates(atr)) return false;
        guardTime(atr);
        historical(atr);
        return t0(atr) && t1(atr);
    }

private:
    // Fl and Dl from TA1, unless TA2 puts the card in a specific mode with implicit values,
    // which the ATR does not tell: the card is then run at the defaults.
    bool rates(const ParsedAtr& atr) {
        UCHAR ta1 = atr.groups[0].ta.value_or(kDefaultTa1);
        if (specificMode(atr) && (*atr.groups[1].ta & 0x10) != 0) ta1 = kDefaultTa1;
        card_.Fl = ta1 >> 4;
        card_.Dl = ta1 & 0x0F;
        return knownRates();
    }

    bool knownRates() {
        const CLOCK_RATE_CONVERSION& f = smclib::clockRateConversion[card_.Fl];
        const BIT_RATE_ADJUSTMENT& d = smclib::bitRateAdjustment[card_.Dl];
        if (f.F == 0 || d.DNumerator == 0) return false;
        etuNanos_ = ULONGLONG{f.F} * 1000000 * d.DDivisor / (ULONGLONG{d.DNumerator} * clockKhz_);
        card_.etu = microseconds(etuNanos_);
        card_.PtsData.Fl = card_.Fl;
        card_.PtsData.Dl = card_.Dl;
        card_.PtsData.CLKFrequency = clockKhz_;
        card_.PtsData.DataRate =
            static_cast<ULONG>(ULONGLONG{clockKhz_} * 1000 * d.DNumerator / (ULONGLONG{f.F} * d.DDivisor));
        return true;
    }

    void guardTime(const ParsedAtr& atr) {
        const Group& global = atr.groups[0];
        card_.N = global.tc.value_or(0);
        card_.II = global.tb ? (*global.tb >> 5) & 0x03 : 0;
        card_.P = global.tb ? *global.tb & 0x1F : 0;
        // N = 255 asks for the least guard time: 12 etu for T=0, 11 etu for T=1.
        ULONG etus = 12 + card_.N;
        if (card_.N == 255) etus = (card_.Protocol.Supported & SCARD_PROTOCOL_T0) ? 12 : 11;
        card_.GT = microseconds(etus * etuNanos_);
    }

    bool t0(const ParsedAtr& atr) {
        const Group* second = atr.groupCount > 1 ? &atr.groups[1] : nullptr;
        card_.T0.WI = second ? second->tc.value_or(kDefaultWi) : kDefaultWi;
        if (card_.T0.WI == 0) return false;
        const ULONGLONG fi = smclib::clockRateConversion[card_.Fl].F;
        card_.T0.WT = microseconds(ULONGLONG{card_.T0.WI} * 960 * fi * 1000000 / clockKhz_);
        return true;
    }

    bool t1(const ParsedAtr& atr) {
        card_.T1.IFSC = firstT1Byte(atr, &Group::ta).value_or(kDefaultIfsc);
        if (card_.T1.IFSC == 0x00 || card_.T1.IFSC == 0xFF) return false;
        const UCHAR tb = firstT1Byte(atr, &Group::tb).value_or((kDefaultBwi << 4) | kDefaultCwi);
        card_.T1.BWI = tb >> 4;
        card_.T1.CWI = tb & 0x0F;
        if (card_.T1.BWI > kLargestBwi) return false;
        card_.T1.EDC = firstT1Byte(atr, &Group::tc).value_or(0) & 0x01;
        card_.T1.CWT = microseconds((11 + (1ULL << card_.T1.CWI)) * etuNanos_);
        const ULONGLONG waitNanos = (1ULL << card_.T1.BWI) * 960 * kDefaultFi * 1000000 / clockKhz_;
        card_.T1.BWT = microseconds(11 * etuNanos_ + waitNanos);
        card_.T1.BGT = microseconds(22 * etuNanos_);
        return true;
    }

    void historical(const ParsedAtr& atr) {
        card_.HistoricalChars.Length = atr.historicalLength;
        RtlCopyMemory(card_.HistoricalChars.Buffer, atr.historical, atr.historicalLength);
    }

    SCARD_CARD_CAPABILITIES& card_;
    ULONG clockKhz_;
    ULONGLONG etuNanos_ = 0;
};

// In a specific mode the card runs the protocol the low nibble of TA2 names, and only that.
bool applyMode(const ParsedAtr& atr, SCARD_CARD_CAPABILITIES* card) {
    card->Protocol.Supported = protocolsOffered(atr);
    card->Protocol.Selected = SCARD_PROTOCOL_UNDEFINED;
    if (!specificMode(atr)) return true;
    const UCHAR protocol = *atr.groups[1].ta & 0x0F;
    if (protocol > 1) return false;
    card->Protocol.Supported = card->Protocol.Selected =
        protocol == 0 ? SCARD_PROTOCOL_T0 : SCARD_PROTOCOL_T1;
    return true;
}

// Clears what an ATR determines, keeping the ATR and the PTS type. The rate tables are the
// library's own, also for a record that never went through SmartcardInitialize.
void clearDerived(SCARD_CARD_CAPABILITIES* card) {
    SCARD_CARD_CAPABILITIES cleared = {};
    RtlCopyMemory(&cleared.ATR, &card->ATR, sizeof(card->ATR));
    cleared.ClockRateConversion = smclib::clockRateConversion;
    cleared.BitRateAdjustment = smclib::bitRateAdjustment;
    cleared.PtsData.Type = card->PtsData.Type;
    RtlCopyMemory(card, &cleared, sizeof(cleared));
}

}  // namespace

NTSTATUS SmartcardUpdateCardCapabilities(PSMARTCARD_EXTENSION SmartcardExtension) {
    if (SmartcardExtension == NULL) return STATUS_INVALID_PARAMETER;
    if (SmartcardExtension->ReaderFunction[RDF_ATR_PARSE] != NULL) {
        // The driver knows its cards better than ISO/IEC 7816-3 does.
        return SmartcardExtension->ReaderFunction[RDF_ATR_PARSE](SmartcardExtension);
    }
    SCARD_CARD_CAPABILITIES card;
    RtlCopyMemory(&card, &SmartcardExtension->CardCapabilities, sizeof(card));
    clearDerived(&card);
    const ULONG length = card.ATR.Length;
    if (length < 2 || length > MAXIMUM_ATR_LENGTH) return STATUS_UNRECOGNIZED_MEDIA;
    if (card.ATR.Buffer[0] == kInverseUndecoded) decodeInverse(card.ATR.Buffer, length);
    if (card.ATR.Buffer[0] != kDirect && card.ATR.Buffer[0] != kInverse) return STATUS_UNRECOGNIZED_MEDIA;
    card.InversConvention = card.ATR.Buffer[0] == kInverse;

    ParsedAtr atr;
    if (!parse(card.ATR.Buffer, length, &atr) || !applyMode(atr, &card)) return STATUS_UNRECOGNIZED_MEDIA;
    if (!Derivation(*SmartcardExtension, &card).run(atr)) return STATUS_UNRECOGNIZED_MEDIA;

    RtlCopyMemory(&SmartcardExtension->CardCapabilities, &card, sizeof(card));
    // A new answer to reset starts a new T=1 session with the card's IFSC.
    SmartcardExtension->T1.IFSC = card.T1.IFSC;
    SmartcardExtension->T1.SSN = 0;
    SmartcardExtension->T1.RSN = 0;
    SmartcardExtension->T1.State = T1_INIT;
    smclib::setCurrentState(SmartcardExtension, specificMode(atr) ? SCARD_SPECIFIC : SCARD_NEGOTIABLE);
    return STATUS_SUCCESS;
}
