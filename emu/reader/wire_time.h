// How long characters take on the I/O line between the reader and the card. One elementary time
// unit is (F / D) card clock cycles (ISO/IEC 7816-3), F and D from the Fi/Di byte the line runs
// at; a character is 12 etu plus the extra guard time N, except that N = 255 asks for the
// least there is: 12 etu under T=0, 11 etu under T=1. Times are exact to the nanosecond below,
// summed before they are rounded, so that one command's traffic is one figure.
#pragma once

#include <cstddef>
#include <cstdint>

#include "nt/clock.h"

namespace emu {

// One card clock cycle, in nanoseconds, as a fraction: the reader's divided 48 MHz clock does
// not give whole nanoseconds.
struct ClockPeriod {
    std::uint64_t numerator = 1;
    std::uint64_t denominator = 1;
};

// A clock of 48 MHz / divisor, and one given in kHz.
ClockPeriod dividedClockPeriod(std::uint32_t divisor);
ClockPeriod clockPeriodOfKhz(std::uint32_t khz);

struct LineSpeed {
    std::uint8_t fiDi = 0x11;    // a byte with a reserved index times the line as the default does
    std::uint8_t guardTime = 0;  // N
    std::uint8_t protocol = 0;
    ClockPeriod clock;
};

// The etu a character takes at that speed.
unsigned etuPerCharacter(const LineSpeed& speed);
// The time `characters` characters take, rounded down to the nanosecond.
host::Nanos wireTime(std::size_t characters, const LineSpeed& speed);

}  // namespace emu
