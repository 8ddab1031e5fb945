/*
 * Converts bytes and integers to upper-case hexadecimal text and parses decimal or 0x-prefixed
 * text back, keeping no state between calls.
 */
#include "output/format.h"

#include <cstdint>
#include <cstdio>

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

std::string hexSummary(std::span<const std::uint8_t> bytes) {
    constexpr std::size_t kEdge = 16;
    // 1024 bytes are still printed in full; 1025 give the first 16, "993 more" and the last 16.
    // The limit lies above 2 * kEdge, so the subtraction cannot wrap and the two ends cannot
    // overlap.
    if (bytes.size() <= kHexSummaryLimit) return hex(bytes);
    return hex(bytes.data(), kEdge) + " ... (" + std::to_string(bytes.size() - 2 * kEdge) + " more) ... " +
           hex(bytes.data() + bytes.size() - kEdge, kEdge);
}

std::string hexNumber(std::uint64_t value) {
    char text[24];
    std::snprintf(text, sizeof(text), "0x%llX", static_cast<unsigned long long>(value));
    return text;
}

std::string hex32(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(value));
    return text;
}

bool parseNumber(std::string_view text, std::uint64_t* value) {
    int base = 10;
    // A bare "0x" is too short to count as a prefix: it is read in base 10 and refused at the 'x'.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty()) return false;
    std::uint64_t v = 0;
    for (char c : text) {
        unsigned digit;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return false;
        }
        // Tested before the multiplication, so v never wraps: after 1844674407370955161 a last
        // digit of 5 gives UINT64_MAX, and 6 is refused. On failure *value stays untouched.
        if (v > (UINT64_MAX - digit) / static_cast<unsigned>(base)) return false;
        v = v * static_cast<unsigned>(base) + digit;
    }
    *value = v;
    return true;
}

}  // namespace vk7310
