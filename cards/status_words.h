// What a card's status word says, in the words of ISO/IEC 7816-4 (5.6): the interindustry
// meanings of SW1 SW2, for people reading a response.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vk7310 {

// "normal processing", "wrong length", "verification failed, 2 tries left", ...; for a status
// word the standard does not define, what its SW1 says ("execution error, state of memory
// changed") or, outside the standard's ranges, "not an ISO/IEC 7816-4 status word".
std::string statusWordMeaning(std::uint8_t sw1, std::uint8_t sw2);

// Whether a status word matches a pattern of four hex digits where X stands for any digit:
// "9000", "61XX", "63CX".
bool statusWordMatches(std::string_view pattern, std::uint8_t sw1, std::uint8_t sw2);
// Whether text is such a pattern.
bool isStatusWordPattern(std::string_view pattern);

}  // namespace vk7310
