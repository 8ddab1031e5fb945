// Parameter block defaults and checks. Each block position has a rule, each rule a test; the
// Fi and Di indexes the ISO/IEC 7816-3 tables assign are tables here too.
#include "emu/reader/parameters.h"

#include <algorithm>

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

// Indexes 7, 8, 14 and 15 of Fi are reserved; of Di, 0 and 10 to 15.
constexpr bool kFiAssigned[16] = {true,  true, true, true, true, true, true,  false,
                                  false, true, true, true, true, true, false, false};
constexpr bool kDiAssigned[16] = {false, true, true,  true,  true,  true,  true,  true,
                                  true,  true, false, false, false, false, false, false};

constexpr std::uint8_t kTcckstT1Fixed = 0x10;
constexpr std::uint8_t kTcckstT1Free = 0x03;
constexpr std::uint8_t kConventionBit = 0x02;
constexpr std::uint8_t kMaxBwi = 9;
constexpr std::uint8_t kMaxIfsc = 0xFE;

bool allowed(Rule rule, std::uint8_t value) {
    switch (rule) {
        case Rule::Any:
            return true;
        case Rule::FindexDindex:
            return kFiAssigned[value >> 4] && kDiAssigned[value & 0x0F];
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
