// An I2C serial EEPROM card as its two bus contacts see it: a memory of `size` bytes written in
// pages, reached through the slave address 1010 b b b R/W. After the slave address come one or
// two word-address bytes; address bits beyond them travel in the slave address's three block
// bits, as many as the size needs. Block bits the size does not need stand for the chip-enable
// pins, all tied low on a card: an address with one of them set names no device and is not
// acknowledged.
//
// A write loads at most a page: its bytes wrap within the page that the address names, and a
// stop condition starts the internal write cycle. For the cycle's length the card does not
// acknowledge its slave address; a master polls it until it does. The cycle lasts the write time
// on the platform clock, and at least the configured number of refused addressings, so that a
// test can make a card busy for an exact number of polls. A read runs sequentially through the
// whole memory and wraps at its end; a read without a word address starts where the last
// access left the address counter.
//
// Configuration and inspection are safe from any thread while the reader drives the bus.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "emu/card/memory_card.h"
#include "nt/clock.h"

namespace emu {

class I2cCard final : public MemoryCard {
public:
    using Bytes = std::vector<std::uint8_t>;

    // Word-address bytes after the slave address.
    enum class Addressing : std::uint8_t { OneByte = 1, TwoBytes = 2 };

    // Size and page size are powers of two; the size is at most 8 blocks of what the address
    // bytes reach (2 KiB with one, 512 KiB with two).
    struct Geometry {
        std::size_t size = 256;
        std::size_t pageSize = 8;
        Addressing addressing = Addressing::OneByte;

        bool operator==(const Geometry&) const = default;
    };

    // What the card has done since it was made.
    struct Counters {
        std::uint32_t writeCycles = 0;         // page writes the card took
        std::uint32_t refusedAddressings = 0;  // slave addresses not acknowledged while busy

        bool operator==(const Counters&) const = default;
    };

    static constexpr std::uint8_t kDeviceType = 0xA0;  // 1010 in the slave address's high nibble
    static constexpr std::uint8_t kReadBit = 0x01;
    static constexpr std::uint8_t kErased = 0xFF;
    static constexpr host::Nanos kDefaultWriteTime = 5 * host::kMillisecond;

    // A card of that geometry, erased. Throws std::invalid_argument for a geometry no such
    // device has.
    explicit I2cCard(Geometry geometry);
    I2cCard();  // the default geometry
    I2cCard(const I2cCard&) = delete;
    I2cCard& operator=(const I2cCard&) = delete;

    MemoryCardKind kind() const override { return MemoryCardKind::I2c; }
    bool powered() const override;
    void deactivate() override;

    Geometry geometry() const;
    // Block bits the size needs: 0 to 3.
    unsigned blockBits() const;

    // Configuration. Addresses wrap at the size.
    void setContents(std::size_t address, std::span<const std::uint8_t> bytes);
    void fill(std::uint8_t value);
    void setWriteTime(host::Nanos writeTime);
    void setWriteCyclePolls(std::uint32_t polls);

    // Inspection.
    Bytes contents() const;
    Bytes contents(std::size_t address, std::size_t length) const;
    Counters counters() const;
    // A write cycle is running: the card would not acknowledge an addressing now.
    bool busy() const;

    // The bus as the reader drives it. Power on leaves the card idle, its address counter at 0.
    void powerUp();
    // A start condition, or a repeated start: a write not yet stopped is abandoned.
    void start();
    // A byte from the master; true when the card acknowledges it.
    bool write(std::uint8_t byte);
    // A byte to the master. A card that is not sending releases the line: 0xFF.
    std::uint8_t read();
    // A stop condition: a loaded page is written.
    void stop();

private:
    enum class Phase : std::uint8_t { Idle, SlaveAddress, WordAddress, WriteData, ReadData, Ignoring };

    std::size_t wordAddressBytes() const { return static_cast<std::size_t>(geometry_.addressing); }
    bool busyNow() const;  // under the lock
    void abandonPage();

    mutable std::mutex mutex_;
    const Geometry geometry_;
    Bytes memory_;
    host::Nanos writeTime_ = kDefaultWriteTime;
    std::uint32_t writeCyclePolls_ = 0;

    bool powered_ = false;
    Phase phase_ = Phase::Idle;
    std::size_t counter_ = 0;  // the address counter
    std::size_t addressBytesSeen_ = 0;
    std::size_t pendingAddress_ = 0;
    // The page being loaded: its base, the next offset in it, and which bytes were loaded.
    std::size_t pageBase_ = 0;
    std::size_t pageOffset_ = 0;
    Bytes pageData_;
    std::vector<bool> pageLoaded_;
    bool pageDirty_ = false;

    bool cycleRunning_ = false;
    host::Nanos cycleEnd_ = 0;
    std::uint32_t cyclePollsLeft_ = 0;
    Counters counters_;
};

}  // namespace emu
