// The reader's contact-level escapes for two- and three-wire memory cards. They all act on the
// lines of the contact-control register 0xAC: the register-bit write and the register read touch
// one register bit at a time, the transparent exchange plays step bytes on the lines and samples
// the data line, and the reset-and-answer, read and write escapes are the card protocols the
// firmware runs itself on the same lines. A card in the slot sees only the lines; an
// asynchronous card, or a memory card of another kind, is not reached by them and the data line
// reads released.
//
// A malformed payload fails with the offset of its first bad byte in the message, as the other
// escapes do.
#include <algorithm>
#include <vector>

#include "emu/card/sync_card.h"
#include "emu/ccid/escape.h"
#include "emu/reader/firmware.h"

namespace emu {
namespace {

constexpr std::uint8_t kDone[] = {0x00};

// Offsets in the message of the payload bytes after the escape code.
constexpr std::uint8_t kOffsetParam1 = ccid::kHeaderSize + 1;
constexpr std::uint8_t kOffsetParam2 = ccid::kHeaderSize + 2;
constexpr std::uint8_t kOffsetParam3 = ccid::kHeaderSize + 3;

// Synchronous read and write payloads: code, wires, count (2 bytes, MSB first), control, address,
// then the read's data byte or the write's data bytes.
constexpr std::size_t kSyncHeadSize = 6;
constexpr std::size_t kSyncReadSize = 7;
constexpr std::uint8_t kTwoWire = 2;
constexpr std::uint8_t kThreeWire = 3;
// A read's bytes follow reply byte 0 in one reply.
constexpr std::size_t kMaxSyncRead = kMaxReplyData - 1;

constexpr unsigned kCommandBits = 24;
constexpr unsigned kAnswerBits = 32;
// Longer than any card processes: a data line still low after that is a fault.
constexpr unsigned kMaxProcessingClocks = 4096;

// The transparent exchange knows one mode: each step's sample at the end of its second phase.
constexpr std::uint8_t kTransparentMode = 0;

// The lines as the firmware drives them for one command: the register, and the card that sees
// every change of it.
class Lines {
public:
    Lines(SyncContacts& contacts, std::shared_ptr<SyncCard> card)
        : contacts_(contacts), card_(std::move(card)) {}

    void set(std::uint8_t mask, bool level) {
        std::uint8_t& reg = contacts_.contactRegister;
        reg = static_cast<std::uint8_t>(level ? reg | mask : reg & ~mask);
        if (card_) card_->drive(contacts_.lines());
    }
    // The data line: high unless the reader or the card pulls it low.
    bool data() const { return (contacts_.contactRegister & kContactData) != 0 && (!card_ || card_->data()); }
    // The register as read back: the data bit is the line's level.
    std::uint8_t read() const {
        return static_cast<std::uint8_t>((contacts_.contactRegister & ~kContactData) |
                                         (data() ? kContactData : 0));
    }

    // One transparent step: two phases of (reset, clock, data, hold) levels, then the sample.
    bool step(std::uint8_t stepByte) {
        for (const std::uint8_t phase :
             {static_cast<std::uint8_t>(stepByte & 0x0F), static_cast<std::uint8_t>(stepByte >> 4)}) {
            set(kContactReset, (phase & 0x01) != 0);
            set(kContactClock, (phase & 0x02) != 0);
            set(kContactData, (phase & 0x04) != 0);
            set(kContactHold, (phase & 0x08) != 0);
        }
        return data();
    }

    void rest() {
        set(kContactClock, false);
        set(kContactData, true);
        set(kContactReset, false);
        set(kContactSelect, false);
        set(kContactHold, true);
    }
    // Reset high around one clock pulse.
    void resetPulse() {
        set(kContactReset, true);
        set(kContactClock, true);
        set(kContactClock, false);
        set(kContactReset, false);
    }
    void pulse() {
        set(kContactClock, true);
        set(kContactClock, false);
    }
    // The next falling clock edge, from wherever the clock stands.
    void fall() {
        if ((contacts_.contactRegister & kContactClock) == 0) set(kContactClock, true);
        set(kContactClock, false);
    }
    // Reset raised and lowered with the clock low: ends whatever the card was doing.
    void brk() {
        set(kContactClock, false);
        set(kContactReset, true);
        set(kContactReset, false);
    }

    void command(std::uint8_t wires, const SyncCommand& c) {
        const std::uint32_t bits = c.control | (c.address << 8) | (static_cast<std::uint32_t>(c.data) << 16);
        set(kContactClock, false);
        set(kContactData, true);
        if (wires == kThreeWire) {
            // Framed by reset high; each bit taken at a rising clock edge.
            set(kContactReset, true);
            for (unsigned i = 0; i < kCommandBits; ++i) {
                set(kContactData, ((bits >> i) & 1) != 0);
                pulse();
            }
            set(kContactData, true);
            set(kContactReset, false);
            return;
        }
        // Framed by start and stop conditions: data falling, then rising, while the clock is high.
        set(kContactReset, false);
        set(kContactClock, true);
        set(kContactData, false);
        set(kContactClock, false);
        for (unsigned i = 0; i < kCommandBits; ++i) {
            set(kContactData, ((bits >> i) & 1) != 0);
            pulse();
        }
        set(kContactData, false);
        set(kContactClock, true);
        set(kContactData, true);
    }

    std::uint8_t readByte() {
        std::uint8_t byte = 0;
        for (int bit = 0; bit < 8; ++bit) {
            fall();
            if (data()) byte |= static_cast<std::uint8_t>(1u << bit);
        }
        return byte;
    }

    // Clocks a write's processing through: false when the card never lets the data line go.
    bool process() {
        for (unsigned n = 0; !data(); ++n) {
            if (n == kMaxProcessingClocks) return false;
            fall();
        }
        return true;
    }

private:
    SyncContacts& contacts_;
    std::shared_ptr<SyncCard> card_;
};

std::size_t readBe16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::size_t>(bytes[at] << 8 | bytes[at + 1]);
}

// The command of the byte `done` bytes after the first: the address moves on, into the control
// byte's bits 6 and 7 on a three-wire card.
SyncCommand commandAt(std::uint8_t wires, std::uint8_t control, std::uint8_t address, std::size_t done,
                      std::uint8_t data) {
    if (wires == kTwoWire) return {control, static_cast<std::uint8_t>(address + done), data};
    const std::size_t t = address + done + 256u * (control >> 6);
    return {static_cast<std::uint8_t>((control & 0x3F) | (((t >> 8) & 3) << 6)), static_cast<std::uint8_t>(t),
            data};
}

}  // namespace

void Firmware::onWriteBit(Request& request) {
    const auto p = request.data;
    if (p.size() != 4) {
        fail(request, ccid::kOffsetLength);
        return;
    }
    if (p[1] != kContactRegister) {
        fail(request, kOffsetParam1);
        return;
    }
    if (p[2] == 0 || (p[2] & ~kContactLines) != 0) {
        fail(request, kOffsetParam2);
        return;
    }
    if (p[3] > 1) {
        fail(request, kOffsetParam3);
        return;
    }
    Lines(sync_, slot_.memoryCardAs<SyncCard>()).set(p[2], p[3] != 0);
    succeed(request, kDone);
}

void Firmware::onRegisterRead(Request& request) {
    const auto p = request.data;
    if (p.size() != 2) {
        fail(request, ccid::kOffsetLength);
        return;
    }
    if (p[1] != kContactRegister) {
        fail(request, kOffsetParam1);
        return;
    }
    const std::uint8_t reply[] = {0x00, Lines(sync_, slot_.memoryCardAs<SyncCard>()).read()};
    succeed(request, reply);
}

void Firmware::onTransparentIo(Request& request) {
    const auto p = request.data;
    if (p.size() < 2 || p[1] != kTransparentMode) {
        fail(request, kOffsetParam1);
        return;
    }
    const auto steps = p.subspan(2);
    // Each sample enters its byte at bit 7, so after eight the first is in bit 0.
    std::vector<std::uint8_t> reply(1 + (steps.size() + 7) / 8, 0x00);
    Lines lines(sync_, slot_.memoryCardAs<SyncCard>());
    for (std::size_t i = 0; i < steps.size(); ++i) {
        std::uint8_t& packed = reply[1 + i / 8];
        packed = static_cast<std::uint8_t>(packed >> 1 | (lines.step(steps[i]) ? 0x80 : 0x00));
    }
    succeed(request, reply);
}

void Firmware::onSyncReset(Request& request) {
    if (request.data.size() != 1) {
        fail(request, ccid::kOffsetLength);
        return;
    }
    if (!slot_.state().cardPresent) {
        fail(request, ccid::ICC_MUTE);
        return;
    }
    const auto card = slot_.memoryCardAs<SyncCard>();
    if (card) card->powerOn(sync_.lines());
    Lines lines(sync_, card);
    lines.rest();
    lines.resetPulse();
    // The first bit is out as soon as reset falls; each clock pulse brings the next.
    std::vector<std::uint8_t> reply(1 + kAnswerBits / 8, 0x00);
    for (unsigned bit = 0; bit < kAnswerBits; ++bit) {
        if (bit > 0) lines.pulse();
        if (lines.data()) reply[1 + bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));
    }
    lines.pulse();  // releases the line after the last bit
    succeed(request, reply);
}

void Firmware::onSyncRead(Request& request) {
    const auto p = request.data;
    if (p.size() != kSyncReadSize) {
        fail(request, ccid::kOffsetLength);
        return;
    }
    const std::uint8_t wires = p[1];
    if (wires != kTwoWire && wires != kThreeWire) {
        fail(request, kOffsetParam1);
        return;
    }
    const std::size_t count = readBe16(p, 2);
    if (count > kMaxSyncRead) {
        fail(request, kOffsetParam2);
        return;
    }
    const auto card = slot_.memoryCardAs<SyncCard>();
    if (!card || !card->powered()) {
        fail(request, ccid::ICC_MUTE);
        return;
    }
    Lines lines(sync_, card);
    lines.command(wires, {p[4], p[5], p[6]});
    std::vector<std::uint8_t> reply = {0x00};
    for (std::size_t i = 0; i < count; ++i) reply.push_back(lines.readByte());
    lines.fall();
    lines.brk();  // a card with more to say stops here
    succeed(request, reply);
}

void Firmware::onSyncBlockWrite(Request& request) {
    const auto p = request.data;
    if (p.size() < 2) {
        fail(request, kOffsetParam1);
        return;
    }
    if (p.size() < 4) {
        fail(request, kOffsetParam2);
        return;
    }
    if (p.size() < kSyncHeadSize) {
        // Control or address missing.
        fail(request, static_cast<std::uint8_t>(ccid::kHeaderSize + std::max<std::size_t>(p.size(), 4)));
        return;
    }
    const std::uint8_t wires = p[1];
    if (wires != kTwoWire && wires != kThreeWire) {
        fail(request, kOffsetParam1);
        return;
    }
    const std::size_t count = readBe16(p, 2);
    if (count != p.size() - kSyncHeadSize) {
        fail(request, kOffsetParam2);
        return;
    }
    const auto card = slot_.memoryCardAs<SyncCard>();
    if (!card || !card->powered()) {
        fail(request, ccid::ICC_MUTE);
        return;
    }
    Lines lines(sync_, card);
    for (std::size_t i = 0; i < count; ++i) {
        lines.command(wires, commandAt(wires, p[4], p[5], i, p[kSyncHeadSize + i]));
        if (!lines.process()) {
            lines.brk();
            fail(request, ccid::HW_ERROR);
            return;
        }
    }
    lines.brk();
    succeed(request, kDone);
}

void Firmware::onContactsC4C8(Request& request) {
    const auto p = request.data;
    if (p.size() != 3) {
        fail(request, ccid::kOffsetLength);
        return;
    }
    const std::uint8_t operation = p[1];
    if (operation < kAuxWriteC4 || operation > kAuxReadC8) {
        fail(request, kOffsetParam1);
        return;
    }
    const bool write = operation == kAuxWriteC4 || operation == kAuxWriteC8;
    if (write && p[2] > 1) {
        fail(request, kOffsetParam2);
        return;
    }
    std::uint8_t& contact = operation <= kAuxReadC4 ? sync_.c4 : sync_.c8;
    if (write) contact = p[2];
    const std::uint8_t reply[] = {0x00, operation, contact};
    succeed(request, reply);
}

}  // namespace emu
