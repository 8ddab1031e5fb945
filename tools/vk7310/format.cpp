/*
 * Turns bytes into upper-case hex pairs with a space before each but the first; a zero count gives
 * empty text.
 */
#include "format.h"

namespace vk7310 {

std::string hex(const std::uint8_t* bytes, std::size_t count) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(count * 3);
    for (std::size_t i = 0; i < count; ++i) {
        if (i) out += ' ';
        out += digits[bytes[i] >> 4];
        out += digits[bytes[i] & 0x0F];
    }
    return out;
}

}  // namespace vk7310
