// The EEPROM's instruction decoder, each step under the card's lock.
#include "emu/card/spi_card.h"

#include <bit>
#include <stdexcept>

namespace emu {
namespace {

// What the address bytes reach; one byte reaches a ninth bit through the instruction.
std::size_t reachOf(std::size_t addressBytes) {
    // Two bytes reach 0x10000 and three 0x1000000; the caller checks the count first, which keeps
    // the shift in range.
    return addressBytes == 1 ? 0x200 : std::size_t{1} << (8 * addressBytes);
}

// Hands its argument back so that the constructor can validate inside its initializer list.
const SpiCard::Geometry& checked(const SpiCard::Geometry& g) {
    if (g.addressBytes < 1 || g.addressBytes > 3)
        throw std::invalid_argument("SPI card: 1 to 3 address bytes");
    // Zero is no power of two, so an empty memory is refused too, and the address arithmetic below
    // can take remainders by the size.
    if (!std::has_single_bit(g.size) || g.size > reachOf(g.addressBytes)) {
        throw std::invalid_argument("SPI card: the size is a power of two the address bytes reach");
    }
    // Such a page divides the size evenly, so a page base plus any offset within the page stays
    // inside the memory.
    if (!std::has_single_bit(g.pageSize) || g.pageSize > g.size) {
        throw std::invalid_argument("SPI card: the page size is a power of two within the size");
    }
    return g;
}

}  // namespace

SpiCard::SpiCard() : SpiCard(Geometry{}) {}

SpiCard::SpiCard(Geometry geometry)
    : geometry_(checked(geometry)),
      memory_(geometry.size, kErased),
      pageData_(geometry.pageSize, kErased),
      pageLoaded_(geometry.pageSize, false) {}

bool SpiCard::powered() const {
    std::lock_guard lock(mutex_);
    return powered_;
}

// Contents, protection bits and the cycle count outlive the power. A write whose cycle is cut here
// is kept, since deselect() stored its bytes before the cycle began.
void SpiCard::deactivate() {
    std::lock_guard lock(mutex_);
    powered_ = false;
    selected_ = false;
    phase_ = Phase::Idle;
    latch_ = false;
    cycleRunning_ = false;
}

SpiCard::Geometry SpiCard::geometry() const {
    return geometry_;
}

// Works behind the instruction set: neither the latch nor the protection matters, and no cycle is
// counted. Addresses wrap, so two bytes put at 0xFF of a 256-byte card land at 0xFF and 0x00.
void SpiCard::setContents(std::size_t address, std::span<const std::uint8_t> bytes) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < bytes.size(); ++i) memory_[(address + i) % memory_.size()] = bytes[i];
}

void SpiCard::fill(std::uint8_t value) {
    std::lock_guard lock(mutex_);
    memory_.assign(memory_.size(), value);
}

void SpiCard::setWriteTime(host::Nanos writeTime) {
    std::lock_guard lock(mutex_);
    writeTime_ = writeTime;
}

void SpiCard::setProtection(std::uint8_t status) {
    std::lock_guard lock(mutex_);
    protection_ = status & kNonVolatileStatus;
}

void SpiCard::setOutputStuckLow(bool stuck) {
    std::lock_guard lock(mutex_);
    outputStuckLow_ = stuck;
}

void SpiCard::setIndication(std::optional<std::uint8_t> indication) {
    std::lock_guard lock(mutex_);
    indication_ = indication;
}

std::optional<std::uint8_t> SpiCard::indication() const {
    std::lock_guard lock(mutex_);
    return indication_;
}

SpiCard::Bytes SpiCard::contents() const {
    std::lock_guard lock(mutex_);
    return memory_;
}

SpiCard::Bytes SpiCard::contents(std::size_t address, std::size_t length) const {
    std::lock_guard lock(mutex_);
    Bytes out(length);
    for (std::size_t i = 0; i < length; ++i) out[i] = memory_[(address + i) % memory_.size()];
    return out;
}

// A const view: it works out whether the cycle is over but leaves the flags for statusNow() to
// settle.
std::uint8_t SpiCard::status() const {
    std::lock_guard lock(mutex_);
    return statusOf(cycleRunning_ && host::now() >= cycleEnd_);
}

std::uint32_t SpiCard::writeCycles() const {
    std::lock_guard lock(mutex_);
    return writeCycles_;
}

// Takes no lock; the caller holds it. The argument lets a finished cycle be reported as finished
// while cycleRunning_ is still set.
std::uint8_t SpiCard::statusOf(bool cycleOver) const {
    // The latch falls with the end of the cycle it enabled.
    const bool running = cycleRunning_ && !cycleOver;
    const bool latch = latch_ && !cycleOver;
    return static_cast<std::uint8_t>(protection_ | (latch ? kWriteEnableLatch : 0) |
                                     (running ? kWriteInProgress : 0));
}

// No timer ends a cycle. Its flags are brought up to date when someone looks, and statusOf() then
// needs no allowance for a cycle that is over.
std::uint8_t SpiCard::statusNow() {
    if (cycleRunning_ && host::now() >= cycleEnd_) {
        cycleRunning_ = false;
        latch_ = false;
    }
    return statusOf(false);
}

// The two bits give the protected share, counted from the top. On a 256-byte card, 1 protects from
// 0xC0, 2 from 0x80 and 3 everything.
bool SpiCard::isProtected(std::size_t address) const {
    switch ((protection_ & (kBlockProtect0 | kBlockProtect1)) >> 2) {
        case 1:
            return address >= geometry_.size / 4 * 3;
        case 2:
            return address >= geometry_.size / 2;
        case 3:
            return true;
        default:
            return false;
    }
}

// Only the busy time and the count: the caller has already stored the new data. The end is fixed
// here, so a later setWriteTime() affects the next cycle, not this one.
void SpiCard::startCycle() {
    cycleRunning_ = true;
    cycleEnd_ = host::now() + writeTime_;
    ++writeCycles_;
}

// The latch starts low, so a write needs a fresh write enable after each power-up.
void SpiCard::powerUp() {
    std::lock_guard lock(mutex_);
    powered_ = true;
    selected_ = false;
    phase_ = Phase::Idle;
    latch_ = false;
    cycleRunning_ = false;
}

// Clearing the loaded marks is enough to forget an earlier page; stale bytes in pageData_ are not
// written without their mark. An unpowered card ignores the whole selection.
void SpiCard::select() {
    std::lock_guard lock(mutex_);
    selected_ = true;
    phase_ = powered_ ? Phase::Instruction : Phase::Ignoring;
    pageLoaded_.assign(pageLoaded_.size(), false);
    pageDirty_ = false;
    statusLoaded_ = false;
}

std::uint8_t SpiCard::exchange(std::uint8_t in) {
    std::lock_guard lock(mutex_);
    if (!selected_ || !powered_) return 0xFF;
    // The decoder advances even when the output is stuck low, so writes still work and only what
    // the reader sees is spoiled.
    const std::uint8_t out = step(in);
    return outputStuckLow_ ? 0x00 : out;
}

// Takes one byte and returns what the card drives during that same byte. An answer therefore lags
// its request: the last address byte still gets 0xFF, and the first data byte comes with the next
// exchange.
std::uint8_t SpiCard::step(std::uint8_t in) {
    switch (phase_) {
        case Phase::Instruction: {
            instruction_ = in;
            // While it writes, the card listens to nothing but the status read.
            if (in != kReadStatus && busyNow()) {
                phase_ = Phase::Ignoring;
                return 0xFF;
            }
            std::uint8_t base = in;
            address_ = 0;
            // Only a card with one address byte and more than 256 bytes carries address bit 8 in
            // the instruction. It is set aside as 1 and shifted up by the address byte: 1 followed
            // by 0x34 becomes 0x134. On other cards the bit is left in, and the switch sees the
            // instruction as sent.
            if (geometry_.addressBytes == 1 && geometry_.size > 0x100 &&
                ((in & ~kAddressBit8) == kRead || (in & ~kAddressBit8) == kWrite)) {
                base = static_cast<std::uint8_t>(in & ~kAddressBit8);
                address_ = (in & kAddressBit8) ? 1 : 0;
            }
            instruction_ = base;
            addressBytesSeen_ = 0;
            switch (base) {
                case kWriteEnable:
                case kWriteDisable:
                    phase_ = Phase::Done;
                    break;
                case kReadStatus:
                    phase_ = Phase::Status;
                    break;
                case kWriteStatus:
                    phase_ = Phase::WriteStatus;
                    break;
                case kRead:
                case kWrite:
                    phase_ = Phase::Address;
                    break;
                default:
                    phase_ = Phase::Ignoring;
                    break;
            }
            return 0xFF;
        }
        case Phase::Address:
            address_ = address_ << 8 | in;
            if (++addressBytesSeen_ == geometry_.addressBytes) {
                // Address bits beyond the size are dropped: 0x1234 on a 4096-byte card becomes
                // 0x234.
                address_ %= geometry_.size;
                if (instruction_ == kRead) {
                    phase_ = Phase::ReadData;
                } else {
                    // With 32-byte pages, address 0x47 gives base 0x40 and offset 7.
                    pageBase_ = address_ - address_ % geometry_.pageSize;
                    pageOffset_ = address_ % geometry_.pageSize;
                    phase_ = Phase::WriteData;
                }
            }
            return 0xFF;
        case Phase::Status:
            return statusNow();
        case Phase::ReadData: {
            const std::uint8_t value = memory_[address_];
            // A read runs on for as long as the reader clocks, passing from the last byte to
            // address 0.
            address_ = (address_ + 1) % geometry_.size;
            return value;
        }
        case Phase::WriteData:
            // Past the page's end the address rolls over to its start.
            pageData_[pageOffset_] = in;
            // The marks keep bytes that were not sent at their old value. When more than a page is
            // sent, the later byte replaces the earlier one at the same offset.
            pageLoaded_[pageOffset_] = true;
            pageOffset_ = (pageOffset_ + 1) % geometry_.pageSize;
            pageDirty_ = true;
            return 0xFF;
        case Phase::WriteStatus:
            // The first data byte counts; further ones are ignored.
            if (!statusLoaded_) {
                statusToWrite_ = in;
                statusLoaded_ = true;
            }
            return 0xFF;
        case Phase::Done:
            // A one-byte instruction followed by more clocks is void.
            phase_ = Phase::Ignoring;
            return 0xFF;
        case Phase::Idle:
        case Phase::Ignoring:
            return 0xFF;
    }
    return 0xFF;
}

// Instructions that change something take effect here, not while their bytes arrive, so a
// selection cut by loss of power writes nothing.
void SpiCard::deselect() {
    std::lock_guard lock(mutex_);
    if (selected_ && powered_) {
        switch (phase_) {
            case Phase::Done:
                // Done is still the phase only if no byte followed the instruction. Write disable
                // is the other instruction that gets here, and it clears the latch.
                latch_ = instruction_ == kWriteEnable;
                break;
            case Phase::WriteStatus:
                // The latch stays up during the cycle and falls when the cycle is found over.
                if (statusLoaded_ && latch_) {
                    protection_ = statusToWrite_ & kNonVolatileStatus;
                    startCycle();
                }
                break;
            case Phase::WriteData:
                if (pageDirty_ && latch_) {
                    // The page's base decides for the whole page.
                    if (isProtected(pageBase_)) {
                        latch_ = false;  // refused: nothing written, no cycle
                    } else {
                        // The memory changes at once; the cycle that follows only makes the card
                        // busy for the write time.
                        for (std::size_t i = 0; i < geometry_.pageSize; ++i) {
                            if (pageLoaded_[i]) memory_[pageBase_ + i] = pageData_[i];
                        }
                        startCycle();
                    }
                }
                break;
            default:
                break;
        }
    }
    selected_ = false;
    phase_ = Phase::Idle;
    pageDirty_ = false;
}

}  // namespace emu
