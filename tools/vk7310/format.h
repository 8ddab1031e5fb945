// Small text helpers for the tool's output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vk7310 {

// "65 00 0A", bytes separated by single spaces.
std::string hex(const std::uint8_t* bytes, std::size_t count);

}  // namespace vk7310
