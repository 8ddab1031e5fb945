// What an answer to reset says about how the card starts: its convention, and whether it is in
// specific mode (TA2 present) with the protocol and speed it is then fixed to. Card and reader
// both read it: the card to know the speed it runs at, the reader to set the parameters in force.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace emu {

struct AtrStart {
    bool inverseConvention = false;  // TS 3F
    std::optional<std::uint8_t> ta1;
    std::optional<std::uint8_t> ta2;

    // In specific mode: TA2's protocol, and TA1's speed unless TA2 says the parameters are
    // implicit (bit 5 set), in which case the default speed. Nothing in negotiable mode.
    struct Specific {
        std::uint8_t protocol;
        std::uint8_t fiDi;
    };
    std::optional<Specific> specific() const;
    // The speed the card answers at from the answer to reset on: the default speed, or the
    // specific mode's.
    std::uint8_t fiDi() const;
};

// Walks the interface bytes as far as they go; a malformed answer gives what came before the
// fault.
AtrStart readAtrStart(std::span<const std::uint8_t> atr);

}  // namespace emu
