// What an answer to reset says about how the card starts and runs: its convention, whether it
// is in specific mode (TA2 present) with the protocol and speed it is then fixed to, the
// protocol it offers first, and the interface bytes the protocols' parameters come from. Card
// and reader both read it: the card to know the speed it runs at and how it frames T=1 blocks,
// the reader to set the parameters in force.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "emu/card/t1_block.h"

namespace emu {

struct AtrStart {
    bool inverseConvention = false;  // TS 3F
    std::optional<std::uint8_t> ta1;
    std::optional<std::uint8_t> ta2;
    std::optional<std::uint8_t> tc1;  // extra guard time
    std::optional<std::uint8_t> tc2;  // T=0's waiting integer
    // TD1's protocol: the first one the card offers (T=0 when there is no TD1).
    std::optional<std::uint8_t> firstProtocol;
    // The first group after a TD naming T=1 (TA3 or later): IFSC, BWI and CWI, the EDC.
    std::optional<std::uint8_t> t1Ta;
    std::optional<std::uint8_t> t1Tb;
    std::optional<std::uint8_t> t1Tc;
    // The first TA after a TD naming T=15: clock stop (bits 8 and 7) and classes.
    std::optional<std::uint8_t> t15Ta;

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
    // The protocol in force right after the answer: TA2's in specific mode, else the first
    // offered.
    std::uint8_t protocolInForce() const;
    // T=1: the card's IFSC (32 unless a valid TA says otherwise) and its EDC (CRC when bit 1
    // of the TC is set).
    std::uint8_t t1Ifsc() const;
    t1::Edc t1Edc() const;
};

// Walks the interface bytes as far as they go; a malformed answer gives what came before the
// fault.
AtrStart readAtrStart(std::span<const std::uint8_t> atr);

}  // namespace emu
