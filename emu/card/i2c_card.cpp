// The EEPROM's bus state machine, each step under the card's lock.
#include "emu/card/i2c_card.h"

#include <bit>
#include <stdexcept>

namespace emu {
namespace {

// What the word-address bytes reach without block bits.
std::size_t reachOf(I2cCard::Addressing addressing) {
    // One address byte reaches 256 bytes and two reach 65536; setup checks and block-bit counting
    // both build on this figure.
    return addressing == I2cCard::Addressing::OneByte ? 0x100 : 0x10000;
}

constexpr unsigned kMaxBlockBits = 3;

// Returns its argument so that the constructor can run it inside the initializer list: geometry_
// is declared ahead of the buffers, so a refused geometry throws before they are sized from it.
const I2cCard::Geometry& checked(const I2cCard::Geometry& g) {
    if (g.addressing != I2cCard::Addressing::OneByte && g.addressing != I2cCard::Addressing::TwoBytes) {
        throw std::invalid_argument("I2C card: one or two address bytes");
    }
    // has_single_bit is false for 0, so an empty memory is refused too and the later modulo by the
    // size cannot divide by zero.
    if (!std::has_single_bit(g.size) || g.size > (reachOf(g.addressing) << kMaxBlockBits)) {
        throw std::invalid_argument("I2C card: the size is a power of two within 8 blocks");
    }
    // Two powers of two with the page no larger than the size means pages divide the memory
    // evenly, so a page base plus an offset stays inside memory_.
    if (!std::has_single_bit(g.pageSize) || g.pageSize > g.size) {
        throw std::invalid_argument("I2C card: the page size is a power of two within the size");
    }
    return g;
}

}  // namespace

I2cCard::I2cCard() : I2cCard(Geometry{}) {}

I2cCard::I2cCard(Geometry geometry)
    : geometry_(checked(geometry)),
      memory_(geometry.size, kErased),
      pageData_(geometry.pageSize, kErased),
      pageLoaded_(geometry.pageSize, false) {}

bool I2cCard::powered() const {
    std::lock_guard lock(mutex_);
    return powered_;
}

void I2cCard::deactivate() {
    std::lock_guard lock(mutex_);
    // The page was written at its stop condition; a cut only ends the cycle and the transfer.
    powered_ = false;
    phase_ = Phase::Idle;
    abandonPage();
    cycleRunning_ = false;
}

I2cCard::Geometry I2cCard::geometry() const {
    // Needs no lock: geometry_ is const after construction.
    return geometry_;
}

unsigned I2cCard::blockBits() const {
    const std::size_t reach = reachOf(geometry_.addressing);
    // With one address byte and 2048 bytes, 2048 / 256 = 8, whose three trailing zeros give 3
    // block bits.
    return geometry_.size <= reach ? 0 : static_cast<unsigned>(std::countr_zero(geometry_.size / reach));
}

void I2cCard::setContents(std::size_t address, std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    // Writes straight to memory, starting no write cycle and leaving the address counter alone.
    // Input longer than the memory wraps and overwrites its own earlier bytes.
    for (std::size_t i = 0; i < bytes.size(); ++i) memory_[(address + i) % memory_.size()] = bytes[i];
}

void I2cCard::fill(std::uint8_t value) {
    std::lock_guard lock(mutex_);
    memory_.assign(memory_.size(), value);
}

void I2cCard::setWriteTime(host::Nanos writeTime) {
    std::lock_guard lock(mutex_);
    writeTime_ = writeTime;
}

void I2cCard::setWriteCyclePolls(std::uint32_t polls) {
    std::lock_guard lock(mutex_);
    writeCyclePolls_ = polls;
}

I2cCard::Bytes I2cCard::contents() const {
    std::lock_guard lock(mutex_);
    return memory_;
}

I2cCard::Bytes I2cCard::contents(std::size_t address, std::size_t length) const {
    std::lock_guard lock(mutex_);
    Bytes out(length);
    for (std::size_t i = 0; i < length; ++i) out[i] = memory_[(address + i) % memory_.size()];
    return out;
}

I2cCard::Counters I2cCard::counters() const {
    std::lock_guard lock(mutex_);
    return counters_;
}

bool I2cCard::busy() const {
    std::lock_guard lock(mutex_);
    return busyNow();
}

bool I2cCard::busyNow() const {
    // Either condition alone keeps the card busy. cycleRunning_ stays set after a cycle has run
    // out, so it must not be read as busy by itself. The caller holds the mutex, which is not
    // recursive, so locked methods call this and not busy().
    return cycleRunning_ && (cyclePollsLeft_ > 0 || host::now() < cycleEnd_);
}

void I2cCard::abandonPage() {
    // Old bytes stay in pageData_; clearing the flags is enough because stop() copies flagged
    // offsets only.
    pageLoaded_.assign(pageLoaded_.size(), false);
    pageDirty_ = false;
}

void I2cCard::powerUp() {
    std::lock_guard lock(mutex_);
    powered_ = true;
    phase_ = Phase::Idle;
    counter_ = 0;
    abandonPage();
    cycleRunning_ = false;
}

void I2cCard::start() {
    std::lock_guard lock(mutex_);
    // A page is written only at a stop condition.
    abandonPage();
    // counter_ is kept, so a master can send a word address, repeat the start and read from there.
    phase_ = powered_ ? Phase::SlaveAddress : Phase::Ignoring;
}

bool I2cCard::write(std::uint8_t byte) {
    std::lock_guard lock(mutex_);
    switch (phase_) {
        case Phase::SlaveAddress: {
            const unsigned block = (byte >> 1) & 0x07;
            // Without block bits the mask is 0, so a nonzero block is refused below.
            const unsigned blockMask = (1u << blockBits()) - 1;
            if ((byte & 0xF0) != kDeviceType || (block & ~blockMask) != 0) {
                phase_ = Phase::Ignoring;  // another device's address
                return false;
            }
            if (busyNow()) {
                ++counters_.refusedAddressings;
                // Counted down after the refusal: with 2 polls set and the write time over, two
                // addressings are refused and the third is acknowledged.
                if (cyclePollsLeft_ > 0) --cyclePollsLeft_;
                phase_ = Phase::Ignoring;
                return false;
            }
            if (byte & kReadBit) {
                phase_ = Phase::ReadData;
            } else {
                pendingAddress_ = block & blockMask;
                addressBytesSeen_ = 0;
                phase_ = Phase::WordAddress;
            }
            return true;
        }
        case Phase::WordAddress:
            // The block bits end up above the address bytes: slave address A6 gives block 3, and
            // word address 10 then makes 0x310.
            pendingAddress_ = pendingAddress_ << 8 | byte;
            if (++addressBytesSeen_ == wordAddressBytes()) {
                counter_ = pendingAddress_ % geometry_.size;
                // With 8-byte pages, address 0x1D gives base 0x18 and offset 5.
                pageBase_ = counter_ - counter_ % geometry_.pageSize;
                pageOffset_ = counter_ % geometry_.pageSize;
                abandonPage();
                phase_ = Phase::WriteData;
            }
            return true;
        case Phase::WriteData:
            // Past the page's end the address rolls over to its start.
            pageData_[pageOffset_] = byte;
            pageLoaded_[pageOffset_] = true;
            // Bytes sent beyond a full page replace those loaded earlier at the same offsets.
            pageOffset_ = (pageOffset_ + 1) % geometry_.pageSize;
            pageDirty_ = true;
            return true;
        case Phase::Idle:
        case Phase::ReadData:
        case Phase::Ignoring:
            return false;
    }
    return false;
}

std::uint8_t I2cCard::read() {
    std::lock_guard lock(mutex_);
    if (phase_ != Phase::ReadData) return 0xFF;
    const std::uint8_t value = memory_[counter_];
    counter_ = (counter_ + 1) % geometry_.size;
    return value;
}

void I2cCard::stop() {
    std::lock_guard lock(mutex_);
    // A word address without data leaves pageDirty_ false, so its stop starts no cycle.
    if (phase_ == Phase::WriteData && pageDirty_) {
        for (std::size_t i = 0; i < geometry_.pageSize; ++i) {
            if (pageLoaded_[i]) memory_[pageBase_ + i] = pageData_[i];
        }
        // The offset has already wrapped, so a write that ends on the page's last byte leaves the
        // counter at that page's start.
        counter_ = pageBase_ + pageOffset_;
        cycleRunning_ = true;
        cycleEnd_ = host::now() + writeTime_;
        cyclePollsLeft_ = writeCyclePolls_;
        ++counters_.writeCycles;
        abandonPage();
    }
    phase_ = Phase::Idle;
}

}  // namespace emu
