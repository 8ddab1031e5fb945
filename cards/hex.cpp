/*
 * Reads hex typed by people into bytes, and makes arbitrary text fit to quote in a message.
 * parseHex takes the text one group at a time and checks a whole group before storing its bytes,
 * so a refusal gives no partial result. Its refusals quote the offending text through printable,
 * which turns control and non-ASCII bytes into visible escapes.
 */
#include "cards/hex.h"

#include <cstdio>

namespace vk7310 {
namespace {

bool isSeparator(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// The -1 must be caught before the value is shifted; parseHex does so in its scan of each group.
int digitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::optional<std::vector<std::uint8_t>> refuse(std::string* error, std::string message) {
    if (error) *error = std::move(message);
    return std::nullopt;
}

}  // namespace

std::string printable(std::string_view text, std::size_t limit) {
    std::string shown;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // The limit counts input characters, so an escape counts as one; text of exactly `limit`
        // characters gets no dots.
        if (i == limit) return shown + "...";
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c < 0x7F) {
            shown += static_cast<char>(c);
            continue;
        }
        // Backslash, x, two digits and the terminating zero.
        char escaped[5];
        std::snprintf(escaped, sizeof escaped, "\\x%02X", c);
        shown += escaped;
    }
    return shown;
}

std::optional<std::vector<std::uint8_t>> parseHex(std::string_view text, std::string* error) {
    std::vector<std::uint8_t> bytes;
    std::size_t i = 0;
    while (i < text.size()) {
        if (isSeparator(text[i])) {
            ++i;
            continue;
        }
        const std::size_t start = i;
        for (; i < text.size() && !isSeparator(text[i]); ++i) {
            if (digitValue(text[i]) < 0) {
                return refuse(error, "bad hex digit '" + printable(text.substr(i, 1)) + "' at position " +
                                         std::to_string(i + 1));
            }
        }
        const std::string_view group = text.substr(start, i - start);
        if (group.size() % 2 != 0) {
            return refuse(error, "odd number of hex digits in '" + printable(group) + "' at position " +
                                     std::to_string(start + 1));
        }
        for (std::size_t k = 0; k < group.size(); k += 2) {
            bytes.push_back(static_cast<std::uint8_t>(digitValue(group[k]) << 4 | digitValue(group[k + 1])));
        }
    }
    return bytes;
}

}  // namespace vk7310
