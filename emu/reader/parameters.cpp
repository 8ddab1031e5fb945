// Parameter block defaults and checks. Each block position has a rule, each rule a test.
#include "emu/reader/parameters.h"

#include <algorithm>

#include "emu/card/atr.h"
#include "emu/card/pps.h"

namespace emu {
namespace {

enum class Rule : std::uint8_t {
    Any,
    FindexDindex,  // Fi index and Di index both assigned
    ConventionT0,  // only bit 1 (the convention) may be set
    TcckstT1,      // 0x10 with bit 0 (checksum) and bit 1 (convention) free
    WaitingT1,     // BWI (high nibble) 0 to 9, any CWI
    ClockStop,     // 0 to 3
    Ifsc,          // 0x00 to 0xFE
};

constexpr Rule kT0Rules[kT0BlockSize] = {Rule::FindexDindex, Rule::ConventionT0, Rule::Any, Rule::Any,
                                         Rule::ClockStop};
constexpr Rule kT1Rules[kT1BlockSize] = {Rule::FindexDindex, Rule::TcckstT1, Rule::Any, Rule::WaitingT1,
                                         Rule::ClockStop,    Rule::Ifsc,     Rule::Any};

constexpr std::uint8_t kTcckstT1Fixed = 0x10;
constexpr std::uint8_t kTcckstT1Free = 0x03;
constexpr std::uint8_t kConventionBit = 0x02;
constexpr std::uint8_t kMaxBwi = 9;
constexpr std::uint8_t kMaxIfsc = 0xFE;
constexpr std::uint8_t kCrcBit = 0x01;  // bmTCCKST1 bit 0

bool allowed(Rule rule, std::uint8_t value) {
    switch (rule) {
        case Rule::Any:
            return true;
        case Rule::FindexDindex:
            return isAssignedFiDi(value);
        case Rule::ConventionT0:
            return (value & ~kConventionBit) == 0;
        case Rule::TcckstT1:
            return (value & ~kTcckstT1Free) == kTcckstT1Fixed;
        case Rule::WaitingT1:
            return (value >> 4) <= kMaxBwi;
        case Rule::ClockStop:
            return value <= kClockStopEither;
        case Rule::Ifsc:
            return value <= kMaxIfsc;
    }
    return false;
}

}  // namespace

ProtocolParameters ProtocolParameters::afterReset(bool inverseConvention) {
    ProtocolParameters p;
    if (inverseConvention) {
        p.t0[kParamTcckst] |= kConventionBit;
        p.t1[kParamTcckst] |= kConventionBit;
    }
    return p;
}

// What the reader configures from the ATR: the protocol the card starts in (TA2's in
// specific mode, else the first one TD1 offers) at its starting speed, and in both blocks
// what the interface bytes give; every byte the ATR leaves out keeps its default.
ProtocolParameters ProtocolParameters::afterAtr(std::span<const std::uint8_t> atr) {
    const AtrStart start = readAtrStart(atr);
    ProtocolParameters p = afterReset(start.inverseConvention);
    const std::uint8_t guardTime = start.tc1.value_or(0);
    p.t0[kParamGuardTime] = guardTime;
    p.t1[kParamGuardTime] = guardTime;
    // TC2 of 0 is reserved: the default stays.
    if (start.tc2 && *start.tc2 != 0) p.t0[kParamWaitingIntegers] = *start.tc2;
    if (start.t1Tb && (*start.t1Tb >> 4) <= kMaxBwi) p.t1[kParamWaitingIntegers] = *start.t1Tb;
    p.t1[kParamIfsc] = start.t1Ifsc();
    if (start.t1Edc() == t1::Edc::Crc) p.t1[kParamTcckst] |= kCrcBit;
    // The clock stop indicator, bits 8 and 7 of T=15's TA, is coded as bClockStop is.
    const std::uint8_t clockStop =
        start.t15Ta ? static_cast<std::uint8_t>(*start.t15Ta >> 6) : kClockStopNotAllowed;
    p.t0[kParamClockStop] = clockStop;
    p.t1[kParamClockStop] = clockStop;
    const std::uint8_t protocol = start.protocolInForce();
    // A protocol the parameter blocks cannot hold, or a specific mode at a speed they cannot
    // hold, leaves T=0 at the default speed, which the host would have to change anyway.
    const std::uint8_t fiDi = start.fiDi();
    if (protocol > 1 || !isAssignedFiDi(fiDi)) return p;
    p.protocol = protocol;
    (protocol == 1 ? p.t1[kParamFindexDindex] : p.t0[kParamFindexDindex]) = fiDi;
    return p;
}

std::span<const std::uint8_t> ProtocolParameters::block() const {
    if (protocol == 1) return t1;
    return t0;
}

void ProtocolParameters::apply(std::uint8_t newProtocol, std::span<const std::uint8_t> newBlock) {
    protocol = newProtocol;
    if (newProtocol == 1) {
        std::copy_n(newBlock.begin(), t1.size(), t1.begin());
    } else {
        std::copy_n(newBlock.begin(), t0.size(), t0.begin());
    }
}

std::optional<std::size_t> parameterBlockSize(std::uint8_t protocol) {
    if (protocol == 0) return kT0BlockSize;
    if (protocol == 1) return kT1BlockSize;
    return std::nullopt;
}

std::optional<std::size_t> findBadParameter(std::uint8_t protocol, std::span<const std::uint8_t> block) {
    const std::span<const Rule> rules = protocol == 1 ? std::span<const Rule>(kT1Rules) : kT0Rules;
    for (std::size_t i = 0; i < rules.size() && i < block.size(); ++i) {
        if (!allowed(rules[i], block[i])) return i;
    }
    return std::nullopt;
}

}  // namespace emu
