// An answer to reset taken apart byte by byte under the ISO/IEC 7816-3 names, for people
// reading a profile or a trace. The bytes are the logical values, as a reader hands them on
// after applying the convention TS announced.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vk7310 {

struct AtrField {
    std::string name;   // "TS", "T0", "TA1", ..., "historical", "TCK", "protocols", "problem"
    std::string value;  // "11: Fi 372, Di 1, f max 5 MHz"
};

// In ATR order, then "protocols". Whatever is malformed (missing bytes, bytes beyond the end,
// an ATR over 33 bytes) is decoded as far as it goes and described by "problem" fields.
std::vector<AtrField> decodeAtr(std::span<const std::uint8_t> atr);

// One line: "direct convention, T=0, T=1, Fi 372 Di 1, 3 historical bytes".
std::string atrSummary(std::span<const std::uint8_t> atr);

}  // namespace vk7310
