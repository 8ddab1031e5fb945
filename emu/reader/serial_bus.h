// The reader's serial memory-card interfaces: the I2C bus and the SPI port on the card
// contacts, and what the firmware's I2C and SPI escapes keep between commands.
#pragma once

#include <cstdint>

#include "nt/clock.h"

namespace emu {

enum class SerialInterface : std::uint8_t { None, I2c, Spi };

struct SerialBus {
    // The interface the last memory-card power-up switched the contacts to. A power-off or a
    // removal leaves it as it is, but the card is then unpowered, and an unpowered card answers
    // on neither interface.
    SerialInterface contacts = SerialInterface::None;
};

// The buses' clocks as bit times: the I2C bus runs at 100 kHz (nine clocks a byte with the
// acknowledge), the SPI port at 1 MHz. A transfer's reply is ready once its bits have moved.
inline constexpr host::Nanos kI2cBitTime = 10 * host::kMicrosecond;
inline constexpr host::Nanos kSpiBitTime = 1 * host::kMicrosecond;

}  // namespace emu
