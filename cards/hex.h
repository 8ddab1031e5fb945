// Byte strings as people type them into profiles and commands, and user text as messages show
// it back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vk7310 {

// "3B 02 14 50", "3B021450" or "3b 0214 50": white space separates groups of digits, and
// every group holds whole bytes. An empty text is no bytes. On a refusal, *error (when given)
// says what is wrong and where, positions counting from 1.
std::optional<std::vector<std::uint8_t>> parseHex(std::string_view text, std::string* error);

// User text fit to quote in a message: bytes outside printable ASCII as \xNN, and cut after
// `limit` characters so that a pasted blob does not swamp the message.
std::string printable(std::string_view text, std::size_t limit = 40);

}  // namespace vk7310
