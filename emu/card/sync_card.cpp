// The synchronous cards' line handling and command sets, each call under the card's lock.
#include "emu/card/sync_card.h"

#include <algorithm>
#include <utility>

namespace emu {
namespace {

// Turns line changes into card behaviour: drive compares the new levels with the stored ones and
// calls a family hook for each changed line, and the two command-taking families collect bits
// there until a full command reaches execute. A read queues a bit stream; a write or compare only
// starts a countdown. fallingEdge advances either one, and calls complete when a countdown ends,
// so the checks and memory changes of a write happen there and not in execute. The type-2 card
// bypasses stream and countdown and indexes its answer directly. The public calls take the
// non-recursive mutex, so hooks and helpers must not call them.
constexpr unsigned kCommandBits = 24;

// The first bit received sits in bit 0, so the control byte is the lowest: 0x5A0538 gives control
// 0x38, address 0x05, data 0x5A.
SyncCommand commandOf(std::uint32_t bits) {
    return {static_cast<std::uint8_t>(bits), static_cast<std::uint8_t>(bits >> 8),
            static_cast<std::uint8_t>(bits >> 16)};
}

template <std::size_t N>
void copyInto(std::array<std::uint8_t, N>& memory, std::size_t address,
              const std::vector<std::uint8_t>& bytes) {
    // A start address at or past N copies nothing; a longer run is cut off at the end of the
    // memory.
    for (std::size_t i = 0; i < bytes.size() && address + i < N; ++i) memory[address + i] = bytes[i];
}

}  // namespace

// ---- The shared line handling ----

SyncCard::SyncCard(Bytes answer) : answer_(std::move(answer)) {}

bool SyncCard::powered() const {
    std::lock_guard lock(mutex_);
    return powered_;
}

void SyncCard::deactivate() {
    std::lock_guard lock(mutex_);
    powered_ = false;
    // Going idle drops a write still in processing: complete never runs for it, so the memory
    // keeps its old contents. The command log stays readable until the next power-on.
    mode_ = Mode::Idle;
    powerLost();
}

void SyncCard::powerOn(const SyncLines& lines) {
    std::lock_guard lock(mutex_);
    // Returning here keeps the log, the mode and the stored levels of a card that is already
    // running.
    if (powered_) return;
    lines_ = lines;
    powered_ = true;
    mode_ = Mode::Idle;
    commands_.clear();
}

void SyncCard::drive(const SyncLines& lines) {
    std::lock_guard lock(mutex_);
    if (!powered_) {
        lines_ = lines;
        return;
    }
    // Each hook sees the old level of the lines not yet taken. If one call raises the clock and
    // drops data, the clock hook samples data as high, and the data hook then sees data fall under
    // a high clock, which is a start condition on the two-wire card.
    if (lines.reset != lines_.reset) {
        lines_.reset = lines.reset;
        resetChanged();
    }
    if (lines.clock != lines_.clock) {
        lines_.clock = lines.clock;
        clockChanged();
    }
    if (lines.data != lines_.data) {
        lines_.data = lines.data;
        dataChanged();
    }
    if (lines.select != lines_.select) {
        lines_.select = lines.select;
        selectChanged();
    }
}

bool SyncCard::data() const {
    std::lock_guard lock(mutex_);
    return !powered_ || output();
}

bool SyncCard::output() const {
    if (mode_ == Mode::Processing) return false;
    // Position -1 is a read still waiting for its first falling edge, so the line stays released.
    if (mode_ != Mode::Output || position_ < 0) return true;
    const auto at = static_cast<std::size_t>(position_);
    return at >= stream_.size() || stream_[at];
}

void SyncCard::setAnswer(Bytes answer) {
    std::lock_guard lock(mutex_);
    answer_ = std::move(answer);
}

SyncCard::Bytes SyncCard::answer() const {
    std::lock_guard lock(mutex_);
    return answer_;
}

std::vector<SyncCommand> SyncCard::commands() const {
    std::lock_guard lock(mutex_);
    return {commands_.begin(), commands_.end()};
}

void SyncCard::clearCommands() {
    std::lock_guard lock(mutex_);
    commands_.clear();
}

void SyncCard::logCommand(const SyncCommand& command) {
    // Dropping the oldest entry before adding keeps the log from growing past its capacity.
    if (commands_.size() == kCommandLogCapacity) commands_.pop_front();
    commands_.push_back(command);
}

void SyncCard::startOutput(const Bytes& bytes, bool msbFirst, bool immediately) {
    stream_.clear();
    for (std::uint8_t byte : bytes) {
        // Least significant bit first, 0xA2 becomes 0, 1, 0, 0, 0, 1, 0, 1.
        for (int bit = 0; bit < 8; ++bit) stream_.push_back(((byte >> (msbFirst ? 7 - bit : bit)) & 1) != 0);
    }
    position_ = immediately ? 0 : -1;
    // With no bytes there is nothing to clock out, so the card goes straight back to idle.
    mode_ = stream_.empty() ? Mode::Idle : Mode::Output;
}

// The clock count must be at least 1, because fallingEdge decrements before it compares with zero.
void SyncCard::startProcessing(const SyncCommand& command, unsigned clocks) {
    pending_ = command;
    processingLeft_ = clocks;
    mode_ = Mode::Processing;
}

void SyncCard::fallingEdge() {
    if (mode_ == Mode::Output) {
        // A read goes from -1 to 0 here and shows its first bit. A 32-bit answer starts at 0, so
        // edge 31 shows the last bit and edge 32 ends the output.
        ++position_;
        if (static_cast<std::size_t>(position_) >= stream_.size()) mode_ = Mode::Idle;
    } else if (mode_ == Mode::Processing) {
        if (--processingLeft_ == 0) {
            mode_ = Mode::Idle;
            complete(pending_);
        }
    }
}

// ---- Two-wire card ----

const SyncCard::Bytes& TwoWireCard::defaultAnswer() {
    static const Bytes kAnswer = {0xA2, 0x13, 0x10, 0x91};
    return kAnswer;
}

TwoWireCard::TwoWireCard() : SyncCard(defaultAnswer()) {
    main_.fill(0xFF);
}

// Raising reset also discards a half-entered command or an unfinished write, but leaves a verified
// code verified. Lowering it gives the answer only if clockChanged saw a rising edge in between.
void TwoWireCard::resetChanged() {
    if (lines_.reset) {
        // A break, or the start of a reset.
        abort();
        resetArmed_ = false;
        return;
    }
    if (!resetArmed_) return;
    resetArmed_ = false;
    startOutput(answer_, false, true);
}

void TwoWireCard::clockChanged() {
    if (lines_.reset) {
        if (lines_.clock) resetArmed_ = true;
        return;
    }
    if (lines_.clock) {
        // The level is only noted here and counted at the falling edge, because a data change
        // while the clock is still high turns this pulse into a start or stop condition instead of
        // a bit.
        bitTaken_ = mode_ == Mode::Entry;
        bitLevel_ = lines_.data;
        return;
    }
    if (mode_ == Mode::Entry) {
        // The cap keeps the shift within 32 bits. An overlong entry still ends with a count other
        // than 24 and is not executed.
        if (bitTaken_ && entryBits_ < 32) {
            if (bitLevel_) entry_ |= 1u << entryBits_;
            ++entryBits_;
        }
        bitTaken_ = false;
        return;
    }
    fallingEdge();
}

void TwoWireCard::dataChanged() {
    // Start and stop conditions exist only while the clock is high, and only when the card is
    // listening rather than talking.
    if (lines_.reset || !lines_.clock) return;
    if (mode_ != Mode::Idle && mode_ != Mode::Entry) return;
    // Cancels the bit sampled on this clock pulse. Without it, the pulse that carries the start
    // condition could be counted as a data bit.
    bitTaken_ = false;
    // A start during an entry discards the bits so far and begins again.
    if (!lines_.data) {
        mode_ = Mode::Entry;
        entry_ = 0;
        entryBits_ = 0;
        return;
    }
    if (mode_ != Mode::Entry) return;
    // Idle has to be set before execute, which may switch to output or processing; a wrong bit
    // count simply leaves the card idle.
    mode_ = Mode::Idle;
    if (entryBits_ == kCommandBits) execute(commandOf(entry_));
}

void TwoWireCard::execute(const SyncCommand& command) {
    logCommand(command);
    switch (command.control) {
        case kReadMainMemory:
            // Reads run from the address to the end of memory: address 240 queues 16 bytes, or 128
            // bits. The stream is a copy, so later memory changes do not affect a read under way.
            startOutput(Bytes(main_.begin() + command.address, main_.end()), false, false);
            return;
        case kReadProtectionMemory: {
            Bytes bits(4);
            for (std::size_t i = 0; i < bits.size(); ++i)
                bits[i] = static_cast<std::uint8_t>(protection_ >> (8 * i));
            startOutput(bits, false, false);
            return;
        }
        case kReadSecurityMemory: {
            // The reference code stays secret until it has been presented.
            Bytes security = {errorCounter_, 0, 0, 0};
            if (verified_) std::copy(reference_.begin(), reference_.end(), security.begin() + 1);
            startOutput(security, false, false);
            return;
        }
        case kUpdateMainMemory:
        case kWriteProtectionMemory:
        case kUpdateSecurityMemory:
            // Refused writes take the full processing time too, since permission is checked only
            // in complete.
            startProcessing(command, kWriteClocks);
            return;
        case kCompareVerificationData:
            startProcessing(command, kCompareClocks);
            return;
        default:
            return;  // not a command of this card: it stays idle
    }
}

void TwoWireCard::complete(const SyncCommand& command) {
    const std::size_t address = command.address;
    switch (command.control) {
        case kUpdateMainMemory:
            // Bytes from 32 up have no protection bit, and testing that first keeps the shift
            // below 32. With protection 0xFFFFFFDF, bit 5 is clear and a write to address 5 is
            // ignored.
            if (verified_ && (address >= kProtectableBytes || ((protection_ >> address) & 1) != 0)) {
                main_[address] = command.data;
            }
            return;
        case kWriteProtectionMemory:
            // Protecting a byte confirms its contents: the data must match.
            if (verified_ && address < kProtectableBytes && main_[address] == command.data) {
                protection_ &= ~(1u << address);
            }
            return;
        case kUpdateSecurityMemory:
            if (address == 0) {
                const std::uint8_t wanted = command.data & 0x07;
                if (verified_) {
                    errorCounter_ = wanted;
                } else if ((errorCounter_ & wanted) != errorCounter_) {
                    // Clearing a bit is always allowed: it opens a verification attempt.
                    errorCounter_ &= wanted;
                    attemptOpen_ = true;
                    matched_ = 0;
                }
            } else if (address <= kReferenceSize && verified_) {
                reference_[address - 1] = command.data;
            }
            return;
        case kCompareVerificationData:
            // Addresses 1 to 3 map to reference bytes 0 to 2, and they may be compared in any
            // order.
            if (!attemptOpen_ || address < 1 || address > kReferenceSize) return;
            if (reference_[address - 1] == command.data) {
                matched_ |= static_cast<std::uint8_t>(1u << (address - 1));
            } else {
                // One mismatch closes the attempt; later compares are ignored until another
                // counter bit is cleared, which also resets the matches.
                attemptOpen_ = false;
            }
            if (matched_ == 0x07) {
                verified_ = true;
                attemptOpen_ = false;
            }
            return;
        default:
            return;
    }
}

// Memory, protection bits, error counter and reference code survive; only the verification state
// and line sampling are lost.
void TwoWireCard::powerLost() {
    resetArmed_ = false;
    bitTaken_ = false;
    attemptOpen_ = false;
    matched_ = 0;
    verified_ = false;
}

// Configuration writes directly, without regard to verification or protection bits.
void TwoWireCard::setMainMemory(std::size_t address, const Bytes& bytes) {
    std::lock_guard lock(mutex_);
    copyInto(main_, address, bytes);
}

SyncCard::Bytes TwoWireCard::mainMemory() const {
    std::lock_guard lock(mutex_);
    return {main_.begin(), main_.end()};
}

void TwoWireCard::setProtection(std::uint32_t bits) {
    std::lock_guard lock(mutex_);
    protection_ = bits;
}

std::uint32_t TwoWireCard::protection() const {
    std::lock_guard lock(mutex_);
    return protection_;
}

// Replacing the code does not withdraw a verification already reached.
void TwoWireCard::setReferenceData(const std::array<std::uint8_t, kReferenceSize>& code) {
    std::lock_guard lock(mutex_);
    reference_ = code;
}

void TwoWireCard::setErrorCounter(std::uint8_t counter) {
    std::lock_guard lock(mutex_);
    errorCounter_ = counter & 0x07;
}

std::uint8_t TwoWireCard::errorCounter() const {
    std::lock_guard lock(mutex_);
    return errorCounter_;
}

bool TwoWireCard::verified() const {
    std::lock_guard lock(mutex_);
    return verified_;
}

// ---- Three-wire card ----

const SyncCard::Bytes& ThreeWireCard::defaultAnswer() {
    static const Bytes kAnswer = {0x92, 0x23, 0x10, 0x91};
    return kAnswer;
}

ThreeWireCard::ThreeWireCard() : SyncCard(defaultAnswer()) {
    // The error counter and code are ordinary bytes of this array, so this fill also sets them to
    // 0xFF.
    memory_.fill(0xFF);
}

void ThreeWireCard::resetChanged() {
    if (lines_.reset) {
        abort();
        entry_ = 0;
        entryBits_ = 0;
        return;
    }
    // The number of clock pulses seen while reset was high decides what its fall means; any count
    // other than 1 or 24 leaves the card idle.
    if (entryBits_ == 1) {
        startOutput(answer_, false, true);
    } else if (entryBits_ == kCommandBits) {
        execute(commandOf(entry_));
    }
    entryBits_ = 0;
}

void ThreeWireCard::clockChanged() {
    if (lines_.reset) {
        // Unlike the two-wire card, a bit counts at once on the rising edge. Falling edges while
        // reset is high do nothing.
        if (lines_.clock && entryBits_ < 32) {
            if (lines_.data) entry_ |= 1u << entryBits_;
            ++entryBits_;
        }
        return;
    }
    if (!lines_.clock) fallingEdge();
}

void ThreeWireCard::execute(const SyncCommand& command) {
    logCommand(command);
    // Control 0xCE with address 0xFE splits into command 0x0E and address 254 + 3 * 256 = 1022.
    // The highest result is 1023, so it cannot leave the memory.
    const std::size_t address = command.address + 256u * (command.control >> 6);
    switch (command.control & 0x3F) {
        case kRead8Bits: {
            Bytes bytes;
            for (std::size_t a = address; a < kMemorySize; ++a) bytes.push_back(readable(a));
            startOutput(bytes, false, false);
            return;
        }
        case kRead9Bits: {
            // Nine bits a byte do not fall on byte boundaries: build the bit string first.
            std::vector<bool> bits;
            for (std::size_t a = address; a < kMemorySize; ++a) {
                for (int bit = 0; bit < 8; ++bit) bits.push_back(((readable(a) >> bit) & 1) != 0);
                bits.push_back(!protected_[a]);  // 0: protected
            }
            // Packing from bit 0 upward matches the least-significant-first output, so the bits
            // leave in the order built. From address 1022 there are 18 bits, which take 3 bytes
            // with 6 padding bits.
            Bytes packed((bits.size() + 7) / 8, 0);
            for (std::size_t i = 0; i < bits.size(); ++i) {
                if (bits[i]) packed[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
            }
            // The partial last byte ends in released (high) bits, as the line would read.
            for (std::size_t i = bits.size(); i < packed.size() * 8; ++i) {
                packed[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
            }
            startOutput(packed, false, false);
            return;
        }
        case kWriteErase:
        case kWriteEraseProtect:
        case kProtectWithCompare:
        case kWriteErrorCounter:
            startProcessing(command, kWriteClocks);
            return;
        case kVerifyCodeByte:
            startProcessing(command, kCompareClocks);
            return;
        default:
            return;
    }
}

// Both read commands go through here, so neither reveals the code early; the error counter just
// below it stays readable.
std::uint8_t ThreeWireCard::readable(std::size_t address) const {
    if (address >= kCodeAddress && !verified_) return 0x00;
    return memory_[address];
}

void ThreeWireCard::complete(const SyncCommand& command) {
    const std::size_t address = command.address + 256u * (command.control >> 6);
    switch (command.control & 0x3F) {
        case kWriteErase:
        case kWriteEraseProtect:
            // Once verified, these commands also reach the error counter and the code, which is
            // how the counter can be raised again.
            if (!verified_ || protected_[address]) return;
            memory_[address] = command.data;
            if ((command.control & 0x3F) == kWriteEraseProtect) protected_[address] = true;
            return;
        case kProtectWithCompare:
            if (verified_ && memory_[address] == command.data) protected_[address] = true;
            return;
        case kWriteErrorCounter: {
            // Address 1021 needs both high address bits, so the control byte is 0xF2 and the
            // address byte 0xFD. Neither verification nor the protection bit is checked.
            if (address != kErrorCounterAddress) return;
            std::uint8_t& counter = memory_[kErrorCounterAddress];
            // From 0xFF, data 0xFE leaves 0xFE and opens an attempt; repeating 0xFE clears nothing
            // and opens none.
            const std::uint8_t cleared = counter & command.data;
            if (cleared == counter) return;  // writing can only clear bits
            counter = cleared;
            attemptOpen_ = true;
            matched_ = 0;
            return;
        }
        case kVerifyCodeByte: {
            if (!attemptOpen_ || address < kCodeAddress) return;
            const std::size_t index = address - kCodeAddress;
            if (memory_[address] == command.data) {
                matched_ |= static_cast<std::uint8_t>(1u << index);
            } else {
                attemptOpen_ = false;
            }
            // Bits 0 and 1 stand for the code bytes at 1022 and 1023, so 0x03 means both matched
            // since the attempt opened.
            if (matched_ == 0x03) {
                verified_ = true;
                attemptOpen_ = false;
            }
            return;
        }
        default:
            return;
    }
}

void ThreeWireCard::powerLost() {
    entry_ = 0;
    // If power returns with reset still high, pulses from before the loss must not count towards
    // an answer or a command.
    entryBits_ = 0;
    attemptOpen_ = false;
    matched_ = 0;
    verified_ = false;
}

void ThreeWireCard::setMemory(std::size_t address, const Bytes& bytes) {
    std::lock_guard lock(mutex_);
    copyInto(memory_, address, bytes);
}

SyncCard::Bytes ThreeWireCard::memory() const {
    std::lock_guard lock(mutex_);
    return {memory_.begin(), memory_.end()};
}

void ThreeWireCard::setProtected(std::size_t address, bool isProtected) {
    std::lock_guard lock(mutex_);
    if (address < kMemorySize) protected_[address] = isProtected;
}

bool ThreeWireCard::isProtected(std::size_t address) const {
    std::lock_guard lock(mutex_);
    return address < kMemorySize && protected_[address];
}

// The code is written even where those bytes are protected, and the verified state stays as it
// was.
void ThreeWireCard::setCode(const std::array<std::uint8_t, kCodeSize>& code) {
    std::lock_guard lock(mutex_);
    std::copy(code.begin(), code.end(), memory_.begin() + kCodeAddress);
}

void ThreeWireCard::setErrorCounter(std::uint8_t counter) {
    std::lock_guard lock(mutex_);
    // All eight bits are kept, where the two-wire card masks its counter to three.
    memory_[kErrorCounterAddress] = counter;
}

std::uint8_t ThreeWireCard::errorCounter() const {
    std::lock_guard lock(mutex_);
    return memory_[kErrorCounterAddress];
}

bool ThreeWireCard::verified() const {
    std::lock_guard lock(mutex_);
    return verified_;
}

// ---- Type-2 card ----

const SyncCard::Bytes& Type2Card::defaultAnswer() {
    static const Bytes kAnswer = {0x85, 0x30, 0x04, 0x12, 0x6A, 0x5C, 0x01, 0xF3};
    return kAnswer;
}

Type2Card::Type2Card() : SyncCard(defaultAnswer()) {}

void Type2Card::clockChanged() {
    if (lines_.reset) {
        if (lines_.clock) bit_ = 0;
        return;
    }
    // With the control line low the position holds, so the read-out resumes at the same bit. It
    // stops at the end of the answer, after which output releases the line.
    if (!lines_.clock && lines_.select && bit_ < answer_.size() * 8) ++bit_;
}

bool Type2Card::output() const {
    if (!lines_.select || bit_ >= answer_.size() * 8) return true;
    // Bit 9 is in byte 1, shifted right by 6. The answer is read live, so a new one set during the
    // read-out shows from the current position.
    return ((answer_[bit_ / 8] >> (7 - bit_ % 8)) & 1) != 0;
}

}  // namespace emu
