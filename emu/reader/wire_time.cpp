#include "emu/reader/wire_time.h"

#include <limits>

#include "emu/card/pps.h"

namespace emu {
namespace {

constexpr std::uint8_t kLeastGuardTime = 255;
constexpr unsigned kCharacterEtu = 12;
constexpr unsigned kLeastT1CharacterEtu = 11;
// One cycle of 48 MHz lasts 1000 / 48 = 125 / 6 ns.
constexpr std::uint64_t kBaseCycleNumerator = 125;
constexpr std::uint64_t kBaseCycleDenominator = 6;

}  // namespace

ClockPeriod dividedClockPeriod(std::uint32_t divisor) {
    return {kBaseCycleNumerator * divisor, kBaseCycleDenominator};
}

ClockPeriod clockPeriodOfKhz(std::uint32_t khz) {
    if (khz == 0) return {};  // a clock of no known rate: times as 1 GHz rather than dividing by 0
    return {1000000, khz};
}

unsigned etuPerCharacter(const LineSpeed& speed) {
    if (speed.guardTime != kLeastGuardTime) return kCharacterEtu + speed.guardTime;
    return speed.protocol == 1 ? kLeastT1CharacterEtu : kCharacterEtu;
}

host::Nanos wireTime(std::size_t characters, const LineSpeed& speed) {
    const std::uint8_t fiDi = isAssignedFiDi(speed.fiDi) ? speed.fiDi : kDefaultFiDi;
    const std::uint64_t f = clockRateFactor(fiDi);
    const std::uint64_t d = bitRateFactor(fiDi);
    const std::uint64_t period = speed.clock.numerator;
    // cycles * period stays well inside 64 bits for any traffic a command can have (F at most
    // 2048, 266 etu a character, a period numerator of a few hundred thousand); beyond that
    // the figure saturates rather than wrapping.
    const std::uint64_t cyclesPerCharacter = etuPerCharacter(speed) * f;
    const std::uint64_t limit = std::numeric_limits<std::uint64_t>::max() / (cyclesPerCharacter * period);
    if (characters > limit) return std::numeric_limits<host::Nanos>::max();
    const std::uint64_t scaled = characters * cyclesPerCharacter * period;
    const std::uint64_t nanos = scaled / (d * speed.clock.denominator);
    constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<host::Nanos>::max());
    return static_cast<host::Nanos>(nanos > kMax ? kMax : nanos);
}

}  // namespace emu
