// Small text helpers for the tool's output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vk7310 {

// "65 00 0A", bytes separated by single spaces.
std::string hex(const std::uint8_t* bytes, std::size_t count);
inline std::string hex(std::span<const std::uint8_t> bytes) { return hex(bytes.data(), bytes.size()); }
// hex(), or for more than kHexSummaryLimit bytes the first and last 16 and the count between
// ("00 01 ... 0F ... (65504 more) ... F0 ... FF"), so that a large read is one readable line.
inline constexpr std::size_t kHexSummaryLimit = 1024;
std::string hexSummary(std::span<const std::uint8_t> bytes);
// "0x300", upper-case digits.
std::string hexNumber(std::uint64_t value);
// "0x0000012C": eight digits.
std::string hex32(std::uint32_t value);
// Decimal or 0x-prefixed hexadecimal, the whole text, within 64 bits.
bool parseNumber(std::string_view text, std::uint64_t* value);

}  // namespace vk7310
