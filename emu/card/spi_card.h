// An SPI serial EEPROM card as its contacts see it: chip select, and one byte in while one byte
// goes out. Each chip-select period carries one instruction:
//   0x06 set the write enable latch, 0x04 reset it;
//   0x05 read the status register (repeated while the clock runs);
//   0x01 write the status register's protection bits;
//   0x03 read from an address on, sequentially through the whole memory;
//   0x02 write a page from an address on, the bytes wrapping within the page.
// The address follows the instruction in one, two or three bytes; a one-byte card of more than
// 256 bytes takes address bit 8 in bit 3 of the read and write instructions. A write or a status
// write needs the latch set; it starts when chip select rises, and for the write time on the
// platform clock the card answers nothing but the status read, whose bit 0 then shows the cycle.
// The latch is reset when the cycle ends. Block protect bits 2 and 3 guard the upper quarter,
// half or all of the memory against writes.
//
// Configuration and inspection are safe from any thread while the reader drives the port.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "emu/card/memory_card.h"
#include "nt/clock.h"

namespace emu {

class SpiCard final : public MemoryCard {
public:
    using Bytes = std::vector<std::uint8_t>;

    // Size and page size are powers of two; one address byte reaches 512 bytes (with bit 8 in
    // the instruction), two 64 KiB, three 16 MiB.
    struct Geometry {
        std::size_t size = 512;
        std::size_t pageSize = 16;
        std::size_t addressBytes = 1;

        bool operator==(const Geometry&) const = default;
    };

    // Instructions.
    static constexpr std::uint8_t kWriteStatus = 0x01;
    static constexpr std::uint8_t kWrite = 0x02;
    static constexpr std::uint8_t kRead = 0x03;
    static constexpr std::uint8_t kWriteDisable = 0x04;
    static constexpr std::uint8_t kReadStatus = 0x05;
    static constexpr std::uint8_t kWriteEnable = 0x06;
    static constexpr std::uint8_t kAddressBit8 = 0x08;  // in kRead and kWrite, one-byte cards

    // Status register bits.
    static constexpr std::uint8_t kWriteInProgress = 0x01;
    static constexpr std::uint8_t kWriteEnableLatch = 0x02;
    static constexpr std::uint8_t kBlockProtect0 = 0x04;
    static constexpr std::uint8_t kBlockProtect1 = 0x08;
    static constexpr std::uint8_t kWriteProtectEnable = 0x80;
    // The bits the status write changes; they survive power cycles.
    static constexpr std::uint8_t kNonVolatileStatus = kBlockProtect0 | kBlockProtect1 | kWriteProtectEnable;

    static constexpr std::uint8_t kErased = 0xFF;
    static constexpr host::Nanos kDefaultWriteTime = 5 * host::kMillisecond;

    // A card of that geometry, erased and unprotected. Throws std::invalid_argument for a
    // geometry no such device has.
    explicit SpiCard(Geometry geometry);
    SpiCard();  // the default geometry
    SpiCard(const SpiCard&) = delete;
    SpiCard& operator=(const SpiCard&) = delete;

    MemoryCardKind kind() const override { return MemoryCardKind::Spi; }
    bool powered() const override;
    void deactivate() override;

    Geometry geometry() const;

    // Configuration. Addresses wrap at the size.
    void setContents(std::size_t address, std::span<const std::uint8_t> bytes);
    void fill(std::uint8_t value);
    void setWriteTime(host::Nanos writeTime);
    // The protection bits as a status write would leave them (other bits are ignored).
    void setProtection(std::uint8_t status);
    // A damaged card: whatever it is asked, its data output stays low.
    void setOutputStuckLow(bool stuck);
    // The byte the reader's power-up reports for this card in place of what its probe of the
    // status register would make of it: 0x00 and 0xFF say no card answered.
    void setIndication(std::optional<std::uint8_t> indication);
    std::optional<std::uint8_t> indication() const;

    // Inspection.
    Bytes contents() const;
    Bytes contents(std::size_t address, std::size_t length) const;
    std::uint8_t status() const;  // the status register as a status read shows it now
    std::uint32_t writeCycles() const;

    // The port as the reader drives it. Power on leaves the latch reset and no cycle running.
    void powerUp();
    void select();
    // One byte each way; an unselected or unpowered card, or one with nothing to say, leaves
    // the line high: 0xFF.
    std::uint8_t exchange(std::uint8_t in);
    void deselect();

private:
    enum class Phase : std::uint8_t {
        Idle,
        Instruction,
        Address,
        Status,
        ReadData,
        WriteData,
        WriteStatus,
        Done,
        Ignoring
    };

    // Under the lock: the status register, as it stands once a cycle that is over has ended.
    std::uint8_t statusOf(bool cycleOver) const;
    std::uint8_t statusNow();  // ends a finished cycle
    bool busyNow() { return (statusNow() & kWriteInProgress) != 0; }
    bool isProtected(std::size_t address) const;
    void startCycle();
    std::uint8_t step(std::uint8_t in);

    mutable std::mutex mutex_;
    const Geometry geometry_;
    Bytes memory_;
    host::Nanos writeTime_ = kDefaultWriteTime;
    bool outputStuckLow_ = false;
    std::optional<std::uint8_t> indication_;

    bool powered_ = false;
    bool selected_ = false;
    std::uint8_t protection_ = 0;  // the non-volatile status bits
    bool latch_ = false;
    bool cycleRunning_ = false;
    host::Nanos cycleEnd_ = 0;
    std::uint32_t writeCycles_ = 0;

    // The instruction of the current chip-select period.
    Phase phase_ = Phase::Idle;
    std::uint8_t instruction_ = 0;
    std::size_t address_ = 0;
    std::size_t addressBytesSeen_ = 0;
    std::size_t pageBase_ = 0;
    std::size_t pageOffset_ = 0;
    Bytes pageData_;
    std::vector<bool> pageLoaded_;
    bool pageDirty_ = false;
    std::uint8_t statusToWrite_ = 0;
    bool statusLoaded_ = false;
};

}  // namespace emu
