// The reader's own I2C bus, inside the reader and apart from the card contacts. On it sit the
// reader's configuration memory and its production data, and a free EEPROM that applications
// may use for their own data. Each device is an I2C EEPROM (emu/card/i2c_card.h) at its own
// base address; the bus hands a transaction to the device the slave address names.
//
// Slave addresses are 8-bit wire addresses, the read/write bit in bit 0:
//   A0/A1       free EEPROM, 256 bytes, one word-address byte, 8-byte pages, erased
//   A2/A3       configuration memory, 256 bytes, one word-address byte, 8-byte pages
//   A8 to AF    production data, 1 KiB in four blocks (A8, AA, AC, AE), 16-byte pages
// Nothing answers at any other address.
//
// The devices are non-volatile: a reset of the reader leaves their contents as they are.
// Inspection is safe from any thread while the firmware drives the bus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "emu/card/i2c_card.h"
#include "nt/clock.h"

namespace emu {

class ReaderI2cBus {
public:
    static constexpr std::uint8_t kFreeEeprom = 0xA0;
    static constexpr std::uint8_t kConfigurationMemory = 0xA2;
    static constexpr std::uint8_t kProductionData = 0xA8;
    // Each device's internal write cycle, on the platform clock.
    static constexpr host::Nanos kWriteTime = 5 * host::kMillisecond;

    // One transaction as the firmware runs it.
    struct Transaction {
        std::uint8_t slave = 0;                     // the read/write bit chooses the direction
        std::span<const std::uint8_t> wordAddress;  // sent after the slave address, 0 to 2 bytes
        std::span<const std::uint8_t> data;         // written after them
        std::size_t readCount = 0;                  // bytes read when the read bit is set
    };
    enum class Outcome : std::uint8_t { Done, NoDevice, Refused };
    struct Result {
        Outcome outcome = Outcome::Done;
        std::vector<std::uint8_t> read;
        std::size_t bitTimes = 0;  // conditions and bytes with their acknowledge
        bool writeCycleStarted = false;
    };

    // The three devices, with their factory contents.
    ReaderI2cBus();

    Result run(const Transaction& transaction);

    // The device that answers at that address (read/write bit ignored), nullptr for none.
    std::shared_ptr<I2cCard> device(std::uint8_t address) const;
    // Contents of the device there, reached by the address's block bits as the bus reaches
    // them: `length` bytes of the block the address names, from `offset` in it.
    std::vector<std::uint8_t> contents(std::uint8_t address, std::size_t offset, std::size_t length) const;

private:
    struct Attached {
        std::uint8_t base;
        unsigned blockBits;
        std::shared_ptr<I2cCard> memory;
    };
    const Attached* attachedAt(std::uint8_t address) const;
    // The slave address as the device sees it: its own base replaced by the EEPROM type.
    static std::uint8_t innerAddress(const Attached& device, std::uint8_t address);

    std::vector<Attached> devices_;
};

}  // namespace emu
