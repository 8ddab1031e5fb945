// The reader's own sub-commands, carried in PC_to_RDR_Escape: byte 0 of the payload selects
// one, and RDR_to_PC_Escape carries its reply payload. Shared by the firmware that runs them
// and by the traffic decoder that names them.
#pragma once

#include <cstdint>

namespace emu::ccid {

enum EscapeCode : std::uint8_t {
    ESC_READER_INFORMATION = 0x01,
    ESC_SET_ACTIVE_MODE = 0x02,
    ESC_CARD_CLOCK = 0x03,
    ESC_SET_ETU = 0x04,
    ESC_TRANSPARENT_IO = 0x06,
    ESC_SYNC_RESET = 0x07,
    ESC_SYNC_READ = 0x08,
    ESC_WRITE_BIT = 0x0B,
    ESC_CLOCK_CHANGE = 0x0C,
    ESC_GUARD_TIME = 0x0D,
    ESC_I2C_BUS = 0x0F,
    ESC_I2C_POWER_UP = 0x10,
    ESC_SYNC_BLOCK_WRITE = 0x11,
    ESC_I2C_BLOCK = 0x12,
    ESC_CONTACTS_C4_C8 = 0x13,
    ESC_REGISTER_READ = 0x14,
    ESC_RAW_TRANSFER = 0x15,
    ESC_T1_BLOCK = 0x1A,
    ESC_SET_WTX = 0x1C,
    ESC_SPI_POWER_UP = 0x1D,
    ESC_SPI_TRANSFER = 0x1E,
};

// "reader information", ... ; nullptr for a code the reader does not know.
const char* escapeName(std::uint8_t code);

}  // namespace emu::ccid
