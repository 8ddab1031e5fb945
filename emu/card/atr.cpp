// Only the first two groups of interface bytes matter here, so the walk stops after TA2.
#include "emu/card/atr.h"

#include "emu/card/pps.h"

namespace emu {
namespace {

constexpr std::uint8_t kInverseTs = 0x3F;
constexpr std::uint8_t kTaPresent = 0x10;
constexpr std::uint8_t kTdPresent = 0x80;
constexpr std::uint8_t kImplicitParameters = 0x10;  // TA2 bit 5

}  // namespace

std::optional<AtrStart::Specific> AtrStart::specific() const {
    if (!ta2) return std::nullopt;
    const bool fromTa1 = (*ta2 & kImplicitParameters) == 0 && ta1;
    return Specific{static_cast<std::uint8_t>(*ta2 & 0x0F), fromTa1 ? *ta1 : kDefaultFiDi};
}

std::uint8_t AtrStart::fiDi() const {
    const auto mode = specific();
    return mode ? mode->fiDi : kDefaultFiDi;
}

AtrStart readAtrStart(std::span<const std::uint8_t> atr) {
    AtrStart start;
    if (atr.empty()) return start;
    start.inverseConvention = atr[0] == kInverseTs;
    std::size_t pos = 1;
    if (pos >= atr.size()) return start;
    std::uint8_t y = atr[pos];
    for (int group = 1; group <= 2; ++group) {
        // Y's bits 4 to 7 announce TA, TB, TC and TD of this group, in that order.
        std::optional<std::uint8_t> td;
        for (std::uint8_t bit = kTaPresent; bit != 0; bit = static_cast<std::uint8_t>(bit << 1)) {
            if ((y & bit) == 0) continue;
            if (++pos >= atr.size()) return start;
            if (bit == kTaPresent) (group == 1 ? start.ta1 : start.ta2) = atr[pos];
            if (bit == kTdPresent) td = atr[pos];
        }
        if (!td) break;
        y = *td;
    }
    return start;
}

}  // namespace emu
