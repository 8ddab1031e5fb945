// Synchronous memory cards that the reader drives contact by contact: the two-wire card, the
// three-wire card and the type-2 card. Each card sees nothing but the levels of its lines (reset,
// clock, data and the further control line), reacts to their edges as its family's data sheets
// describe, and drives the data line back. So a card answers the same way whether the reader's
// own firmware clocks it or the host plays the steps one register write at a time.
//
// The data line is open-drain: it is high unless the reader or the card pulls it low. A card
// releases it whenever it has nothing to say, and always while unpowered.
//
// Shared by the families:
//   - Answer to reset: reset high, one rising clock edge while reset is high, reset low. The
//     first answer bit is on the data line as soon as reset falls, and each falling clock edge
//     after that puts out the next one; the falling edge after the last bit releases the line.
//   - Outgoing data after a read command: the first bit appears at the first falling clock edge
//     after the command ends, the next at each falling edge, the line is released after the last.
//   - Processing after a write command: the card holds the data line low for a fixed number of
//     falling clock edges, then releases it; the memory changes when processing ends.
//   - Break: reset raised without a clock pulse ends whatever the card was doing.
//
// Configuration and the contacts are safe to use from any thread; every call takes the card's lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

#include "emu/card/memory_card.h"

namespace emu {

// The lines as the reader drives them. `data` is the reader's side of the data line: true
// releases it, false pulls it low.
struct SyncLines {
    bool reset = false;
    bool clock = false;
    bool data = true;
    bool select = false;  // the further control line; only the type-2 card listens to it

    bool operator==(const SyncLines&) const = default;
};

// A command as the card took it in: control, address and data byte.
struct SyncCommand {
    std::uint8_t control = 0;
    std::uint8_t address = 0;
    std::uint8_t data = 0;

    bool operator==(const SyncCommand&) const = default;
};

class SyncCard : public MemoryCard {
public:
    using Bytes = std::vector<std::uint8_t>;

    // The commands a card keeps for inspection; older ones are dropped first.
    static constexpr std::size_t kCommandLogCapacity = 4096;

    SyncCard(const SyncCard&) = delete;
    SyncCard& operator=(const SyncCard&) = delete;

    bool powered() const override;
    // Power off: the card forgets any operation in progress and any code it had verified.
    void deactivate() override;

    // Power on with the lines as they stand: only later changes count as edges. A card already
    // powered is left as it is.
    void powerOn(const SyncLines& lines);
    // The reader sets the lines. The card takes the changes one at a time in the order reset,
    // clock, data, select; an unpowered card only notes the levels.
    void drive(const SyncLines& lines);
    // The card's side of the data line: false while it pulls the line low.
    bool data() const;

    // The answer to reset, clocked out in the family's bit order.
    void setAnswer(Bytes answer);
    Bytes answer() const;

    // Every complete command the card took in since power-up or the last clear, oldest first.
    std::vector<SyncCommand> commands() const;
    void clearCommands();

protected:
    explicit SyncCard(Bytes answer);

    enum class Mode : std::uint8_t { Idle, Entry, Output, Processing };

    // The hooks, under the card's lock: lines_ already holds the new level of the line that
    // changed (and of those taken before it).
    virtual void resetChanged() = 0;
    virtual void clockChanged() = 0;
    virtual void dataChanged() {}
    virtual void selectChanged() {}
    // A write command whose processing has ended.
    virtual void complete(const SyncCommand& command) = 0;
    // What the card drives on the data line while powered; by default the output stream.
    virtual bool output() const;
    // Power went off: family state that does not survive it.
    virtual void powerLost() {}

    // Streams out `bytes`, each byte least significant bit first or most significant bit first.
    // With `immediately` the first bit is on the line at once (an answer to reset); otherwise it
    // waits for the first falling clock edge (a read).
    void startOutput(const Bytes& bytes, bool msbFirst, bool immediately);
    void startProcessing(const SyncCommand& command, unsigned clocks);
    // A falling clock edge: the next output bit, or one more processing clock.
    void fallingEdge();
    void abort() { mode_ = Mode::Idle; }
    void logCommand(const SyncCommand& command);

    mutable std::mutex mutex_;
    SyncLines lines_;
    bool powered_ = false;
    Bytes answer_;
    Mode mode_ = Mode::Idle;

private:
    std::vector<bool> stream_;
    std::ptrdiff_t position_ = 0;  // -1 until the first falling edge of a read
    unsigned processingLeft_ = 0;
    SyncCommand pending_;
    std::deque<SyncCommand> commands_;
};

// A two-wire card: 256 bytes of main memory, the first 32 of them write-protectable one by one
// through the 32-bit protection memory, and a security memory with a 3-bit error counter and a
// 3-byte reference code. A command is framed by a start condition (data falling while the clock
// is high) and a stop condition (data rising while the clock is high); its 24 bits (control,
// address, data byte, each least significant bit first) are each taken while the clock is high
// and count once the clock falls again. Until the reference code has been presented, the memories
// can be read but not changed, except that error counter bits can be cleared.
//
// Verification: clear one error counter bit (update security memory, address 0), compare the three
// reference bytes (addresses 1 to 3); once all three have matched in that attempt the card is
// verified until power goes off, and the counter can be written back.
class TwoWireCard final : public SyncCard {
public:
    static constexpr std::size_t kMainMemorySize = 256;
    static constexpr std::size_t kProtectableBytes = 32;
    static constexpr std::size_t kReferenceSize = 3;

    // Control bytes.
    static constexpr std::uint8_t kReadMainMemory = 0x30;
    static constexpr std::uint8_t kUpdateMainMemory = 0x38;
    static constexpr std::uint8_t kReadProtectionMemory = 0x34;
    static constexpr std::uint8_t kWriteProtectionMemory = 0x3C;
    static constexpr std::uint8_t kReadSecurityMemory = 0x31;
    static constexpr std::uint8_t kUpdateSecurityMemory = 0x39;
    static constexpr std::uint8_t kCompareVerificationData = 0x33;

    // Falling clock edges of processing.
    static constexpr unsigned kWriteClocks = 124;
    static constexpr unsigned kCompareClocks = 2;

    // A2 13 10 91.
    static const Bytes& defaultAnswer();

    // Main memory all 0xFF, nothing protected, error counter 0x07 (three attempts), reference
    // code FF FF FF.
    TwoWireCard();

    MemoryCardKind kind() const override { return MemoryCardKind::TwoWire; }

    // Bytes beyond the end of the memory are dropped.
    void setMainMemory(std::size_t address, const Bytes& bytes);
    Bytes mainMemory() const;
    // Bit i set: byte i can still be changed; cleared: protected for good.
    void setProtection(std::uint32_t bits);
    std::uint32_t protection() const;
    void setReferenceData(const std::array<std::uint8_t, kReferenceSize>& code);
    // Attempts left: one per set bit of the low three.
    void setErrorCounter(std::uint8_t counter);
    std::uint8_t errorCounter() const;
    bool verified() const;

private:
    void resetChanged() override;
    void clockChanged() override;
    void dataChanged() override;
    void complete(const SyncCommand& command) override;
    void powerLost() override;
    void execute(const SyncCommand& command);

    bool resetArmed_ = false;  // a rising clock edge while reset was high
    bool bitTaken_ = false;    // a bit sampled while the clock is high, counted when it falls
    bool bitLevel_ = false;
    std::uint32_t entry_ = 0;
    unsigned entryBits_ = 0;

    std::array<std::uint8_t, kMainMemorySize> main_{};
    std::uint32_t protection_ = 0xFFFFFFFF;
    std::uint8_t errorCounter_ = 0x07;
    std::array<std::uint8_t, kReferenceSize> reference_{0xFF, 0xFF, 0xFF};
    bool attemptOpen_ = false;
    std::uint8_t matched_ = 0;  // bit i: reference byte i matched in this attempt
    bool verified_ = false;
};

// A three-wire card: 1024 bytes, each with its own protection bit, the error counter at 1021 and
// the 2-byte code at 1022 and 1023 (read as 0x00 until verified). A command is entered while reset
// is high: 24 bits, each taken at a rising clock edge, least significant bit first; the control
// byte carries address bits 8 and 9 in its bits 6 and 7. Reset falling after exactly one clock pulse
// is the reset that gives the answer; after 24 it ends a command.
//
// Verification: clear one error counter bit (write error counter), present both code bytes
// (verify code byte at 1022 and 1023); once both have matched in that attempt the card is verified
// until power goes off.
class ThreeWireCard final : public SyncCard {
public:
    static constexpr std::size_t kMemorySize = 1024;
    static constexpr std::size_t kErrorCounterAddress = 1021;
    static constexpr std::size_t kCodeAddress = 1022;
    static constexpr std::size_t kCodeSize = 2;

    // Commands: bits 0 to 5 of the control byte.
    static constexpr std::uint8_t kRead9Bits = 0x0C;  // each byte followed by its protection bit
    static constexpr std::uint8_t kRead8Bits = 0x0E;
    static constexpr std::uint8_t kWriteErase = 0x33;
    static constexpr std::uint8_t kWriteEraseProtect = 0x31;
    static constexpr std::uint8_t kProtectWithCompare = 0x30;
    static constexpr std::uint8_t kWriteErrorCounter = 0x32;
    static constexpr std::uint8_t kVerifyCodeByte = 0x0D;

    static constexpr unsigned kWriteClocks = 203;
    static constexpr unsigned kCompareClocks = 2;

    // 92 23 10 91.
    static const Bytes& defaultAnswer();

    // Memory all 0xFF, nothing protected, error counter 0xFF (eight attempts), code FF FF.
    ThreeWireCard();

    MemoryCardKind kind() const override { return MemoryCardKind::ThreeWire; }

    // Bytes beyond the end of the memory are dropped. The error counter and the code are part of
    // the memory.
    void setMemory(std::size_t address, const Bytes& bytes);
    Bytes memory() const;
    void setProtected(std::size_t address, bool isProtected);
    bool isProtected(std::size_t address) const;
    void setCode(const std::array<std::uint8_t, kCodeSize>& code);
    void setErrorCounter(std::uint8_t counter);
    std::uint8_t errorCounter() const;
    bool verified() const;

private:
    void resetChanged() override;
    void clockChanged() override;
    void complete(const SyncCommand& command) override;
    void powerLost() override;
    void execute(const SyncCommand& command);
    std::uint8_t readable(std::size_t address) const;

    std::uint32_t entry_ = 0;
    unsigned entryBits_ = 0;

    std::array<std::uint8_t, kMemorySize> memory_{};
    std::vector<bool> protected_ = std::vector<bool>(kMemorySize, false);
    bool attemptOpen_ = false;
    std::uint8_t matched_ = 0;
    bool verified_ = false;
};

// A type-2 card: a 64-bit answer read out most significant bit first, and only while the further
// control line is high; with that line low the card leaves the data line alone. A reset (a
// rising clock edge while reset is high) restarts the read-out at the first bit; each falling clock
// edge while the control line is high moves to the next. It takes no commands.
class Type2Card final : public SyncCard {
public:
    static constexpr std::size_t kAnswerSize = 8;

    // 85 30 04 12 6A 5C 01 F3.
    static const Bytes& defaultAnswer();

    Type2Card();

    MemoryCardKind kind() const override { return MemoryCardKind::Type2; }

private:
    void resetChanged() override {}
    void clockChanged() override;
    void complete(const SyncCommand&) override {}
    bool output() const override;
    void powerLost() override { bit_ = 0; }

    std::size_t bit_ = 0;
};

}  // namespace emu
