// The reader's contact-control register (0xAC) and what it drives on a two- or three-wire
// memory card: the lines, and the state the firmware's synchronous escapes keep between
// commands.
#pragma once

#include <cstdint>

#include "emu/card/sync_card.h"

namespace emu {

// The interface chip register the synchronous escapes write bit by bit and read back.
inline constexpr std::uint8_t kContactRegister = 0xAC;

// Its bits, one per line.
inline constexpr std::uint8_t kContactHold = 0x01;  // held at 1 during transparent exchanges; no card listens
inline constexpr std::uint8_t kContactReset = 0x02;   // RST
inline constexpr std::uint8_t kContactClock = 0x04;   // CLK
inline constexpr std::uint8_t kContactData = 0x08;    // I/O: 1 releases the line; reads back its level
inline constexpr std::uint8_t kContactSelect = 0x10;  // the further control line
inline constexpr std::uint8_t kContactLines = 0x1F;

// The auxiliary contacts of the C4/C8 escape: its operations.
inline constexpr std::uint8_t kAuxWriteC4 = 1;
inline constexpr std::uint8_t kAuxReadC4 = 2;
inline constexpr std::uint8_t kAuxWriteC8 = 3;
inline constexpr std::uint8_t kAuxReadC8 = 4;

struct SyncContacts {
    // At rest: reset and clock low, data released, the hold line up.
    std::uint8_t contactRegister = kContactHold | kContactData;
    std::uint8_t c4 = 0;
    std::uint8_t c8 = 0;

    SyncLines lines() const {
        SyncLines l;
        l.reset = (contactRegister & kContactReset) != 0;
        l.clock = (contactRegister & kContactClock) != 0;
        l.data = (contactRegister & kContactData) != 0;
        l.select = (contactRegister & kContactSelect) != 0;
        return l;
    }
};

}  // namespace emu
