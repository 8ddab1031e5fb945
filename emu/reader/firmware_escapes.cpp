// The reader's escape sub-commands: the reader information, the card clock, the settings the
// host hands the reader, raw exchanges with the card, and the carrier of T=1 blocks. A setting
// replies with one byte, 0x00; a malformed payload fails with the offset of its first bad byte
// in the message.
#include <algorithm>
#include <vector>

#include "emu/ccid/escape.h"
#include "emu/reader/firmware.h"

namespace emu {
namespace {

constexpr std::uint8_t kSettingTaken[] = {0x00};

// Offsets in the message of the bytes after an escape's code.
constexpr std::uint8_t kOffsetEscapeValue = ccid::kHeaderSize + 1;

// Raw transfer payload: code, length (2 bytes, MSB first), expected (2 bytes), data. Its reply
// has the same 5-byte head, with the bytes sent and returned, then the card's bytes.
constexpr std::size_t kRawHeadSize = 5;
constexpr std::uint8_t kOffsetRawLength = ccid::kHeaderSize + 1;
constexpr std::uint8_t kOffsetRawExpected = ccid::kHeaderSize + 3;

// Block carrier: code, then one T=1 block as the host built it. The reply is a reader byte,
// 0x00, and the card's block. The reader passes the block on as it came; judging it is the
// card's business, so only a payload with no block at all is refused.
constexpr std::uint8_t kOffsetT1Block = ccid::kHeaderSize + 1;
constexpr std::uint8_t kT1ReaderByte = 0x00;
// The reader's own error for a block that finds an unpowered card: the code the host's CCID
// layer derives for a mute slot without a card, so that the host gives the command up at once
// instead of repeating blocks to a card that cannot hear them.
constexpr std::uint8_t kT1NoPoweredCard = 0xCF;
constexpr std::uint8_t kT1AbortResponsePcb = 0xE2;
constexpr std::uint8_t kT1ResynchResponsePcb = 0xE0;

// When a card has aborted its own chain and the host has acknowledged with S(ABORT response),
// the card hands the right to send back with an R-block. The reader reports that end of the
// chain in its own three-byte form, the reader byte, the R-block's PCB and 00, not as a
// block: the host ends the command there.
bool endsAbortedChain(std::span<const std::uint8_t> sent, std::span<const std::uint8_t> answer) {
    constexpr std::uint8_t kKindBits = 0xC0;
    constexpr std::uint8_t kRBlock = 0x80;
    return sent.size() > 1 && sent[1] == kT1AbortResponsePcb && answer.size() > 1 &&
           (answer[1] & kKindBits) == kRBlock;
}

std::size_t readBe16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::size_t>(bytes[at] << 8 | bytes[at + 1]);
}

void appendBe16(std::vector<std::uint8_t>& out, std::size_t value) {
    out.push_back(static_cast<std::uint8_t>(value >> 8));
    out.push_back(static_cast<std::uint8_t>(value));
}

}  // namespace

// The handler's payload length counts the code byte; 0 leaves the check to the handler.
const Firmware::EscapeEntry Firmware::kEscapes[] = {
    {ccid::ESC_READER_INFORMATION, &Firmware::onReaderInformation, 1},
    {ccid::ESC_SET_ACTIVE_MODE, &Firmware::onSetActiveMode, 2},
    {ccid::ESC_CARD_CLOCK, &Firmware::onCardClock, 1},
    {ccid::ESC_SET_ETU, &Firmware::onSetEtu, 2},
    {ccid::ESC_CLOCK_CHANGE, &Firmware::onClockChange, 2},
    {ccid::ESC_GUARD_TIME, &Firmware::onGuardTime, 3},
    {ccid::ESC_RAW_TRANSFER, &Firmware::onRawTransfer, 0},
    {ccid::ESC_SET_WTX, &Firmware::onSetWtx, 2},
    {ccid::ESC_T1_BLOCK, &Firmware::onT1Block, 0},
    {ccid::ESC_TRANSPARENT_IO, &Firmware::onTransparentIo, 0},
    {ccid::ESC_SYNC_RESET, &Firmware::onSyncReset, 0},
    {ccid::ESC_SYNC_READ, &Firmware::onSyncRead, 0},
    {ccid::ESC_WRITE_BIT, &Firmware::onWriteBit, 0},
    {ccid::ESC_SYNC_BLOCK_WRITE, &Firmware::onSyncBlockWrite, 0},
    {ccid::ESC_CONTACTS_C4_C8, &Firmware::onContactsC4C8, 0},
    {ccid::ESC_REGISTER_READ, &Firmware::onRegisterRead, 0},
    {ccid::ESC_I2C_POWER_UP, &Firmware::onI2cPowerUp, 0},
    {ccid::ESC_I2C_BLOCK, &Firmware::onI2cBlock, 0},
    {ccid::ESC_SPI_POWER_UP, &Firmware::onSpiPowerUp, 0},
    {ccid::ESC_SPI_TRANSFER, &Firmware::onSpiTransfer, 0},
    {ccid::ESC_I2C_BUS, &Firmware::onI2cBus, 0},
};

const Firmware::EscapeEntry* Firmware::escapeFor(std::uint8_t code) {
    for (const auto& entry : kEscapes) {
        if (entry.code == code) return &entry;
    }
    return nullptr;
}

void Firmware::onEscape(Request& request) {
    // With no code byte there is no sub-command: the message is too short.
    if (request.data.empty()) {
        fail(request, ccid::kOffsetLength);
        return;
    }
    const EscapeEntry* entry = escapeFor(request.data[0]);
    if (entry == nullptr) {
        fail(request, ccid::CMD_NOT_SUPPORTED);
        return;
    }
    if (entry->payloadLength != 0 && request.data.size() != entry->payloadLength) {
        fail(request, ccid::kOffsetLength);
        return;
    }
    (this->*entry->handler)(request);
    filterEscapeReply(request.data, request.plan);
}

void Firmware::onReaderInformation(Request& request) {
    const Config& c = config_;
    if (c.readerInformation) {
        const auto& given = *c.readerInformation;
        succeed(request, std::span(given.data(), std::min(given.size(), kMaxReplyData)));
        return;
    }
    // Byte 0 means nothing; the host skips it.
    std::vector<std::uint8_t> payload = {
        0x00,          c.libraryMajor, c.libraryMinor, c.firmwareMajor, c.firmwareMinor, c.firmwareBuild,
        c.capabilities};
    payload.resize(std::min(c.readerInformationLength, kMaxReplyData), 0x00);
    succeed(request, payload);
}

void Firmware::onCardClock(Request& request) {
    std::vector<std::uint8_t> payload(5, 0x00);
    ccid::writeLe32(&payload[1], clockKhz());
    payload.resize(std::min(config_.cardClockLength, kMaxReplyData), 0x00);
    succeed(request, payload);
}

void Firmware::onSetActiveMode(Request& request) {
    state_.activeMode = request.data[1];
    succeed(request, kSettingTaken);
}

void Firmware::onSetEtu(Request& request) {
    state_.fiDi = request.data[1];
    succeed(request, kSettingTaken);
}

void Firmware::onClockChange(Request& request) {
    const std::uint8_t code = request.data[1];
    if (code < kMinClockCode || code > kMaxClockCode) {
        fail(request, kOffsetEscapeValue);
        return;
    }
    state_.clockCode = code;
    succeed(request, kSettingTaken);
}

void Firmware::onGuardTime(Request& request) {
    state_.guardTime = static_cast<std::uint16_t>(readBe16(request.data, 1));
    succeed(request, kSettingTaken);
}

void Firmware::onSetWtx(Request& request) {
    state_.wtxMultiplier = request.data[1];
    succeed(request, kSettingTaken);
}

void Firmware::onRawTransfer(Request& request) {
    const auto payload = request.data;
    if (payload.size() < 3) {
        fail(request, kOffsetRawLength);
        return;
    }
    if (payload.size() < kRawHeadSize) {
        fail(request, kOffsetRawExpected);
        return;
    }
    const std::size_t length = readBe16(payload, 1);
    const std::size_t expected = readBe16(payload, 3);
    if (length != payload.size() - kRawHeadSize) {
        fail(request, kOffsetRawLength);
        return;
    }
    const auto card = poweredCard(request);
    if (!card) return;
    state_.clockStatus = ccid::kClockRunning;
    // A card that says nothing leaves the reader with fewer bytes than expected, as one that
    // says too little does.
    const Card::Bytes answer = card->exchangeRaw(payload.subspan(kRawHeadSize));
    // Never more than the host expects, and never more than one reply holds.
    const std::size_t returned = std::min({answer.size(), expected, kMaxReplyData - kRawHeadSize});
    std::vector<std::uint8_t> reply = {ccid::ESC_RAW_TRANSFER};
    appendBe16(reply, length);
    appendBe16(reply, returned);
    reply.insert(reply.end(), answer.begin(), answer.begin() + static_cast<std::ptrdiff_t>(returned));
    succeed(request, reply);
}

// The reply is the reader byte and the card's block, or the end of a chain the card aborted
// (endsAbortedChain). No card: ICC_MUTE, with bmICCStatus saying so. A memory card hears no
// T=1 block: ICC_MUTE. An asynchronous card that is not powered: kT1NoPoweredCard. A card that
// says nothing (mute, silent after a refused PPS, or a block lost on the way): ICC_MUTE with
// the card active, which the host takes for a block that did not arrive.
void Firmware::onT1Block(Request& request) {
    const auto block = request.data.subspan(1);
    if (block.empty()) {
        fail(request, kOffsetT1Block);
        return;
    }
    const auto card = slot_.card();
    if (!card) {
        fail(request, ccid::ICC_MUTE);
        return;
    }
    if (!card->state().powered) {
        fail(request, kT1NoPoweredCard);
        return;
    }
    state_.clockStatus = ccid::kClockRunning;
    const auto answer = card->exchangeT1Block(block);
    if (!answer) {
        fail(request, ccid::ICC_MUTE);
        return;
    }
    // The host's resynchronisation brings the card back to its state after reset: the
    // reader's own T=1 starts again from there too, should the host hand it an APDU again.
    if (answer->size() > 1 && (*answer)[1] == kT1ResynchResponsePcb) state_.t1 = {};
    if (endsAbortedChain(block, *answer)) {
        const std::uint8_t end[] = {kT1ReaderByte, (*answer)[1], 0x00};
        succeed(request, end);
        return;
    }
    std::vector<std::uint8_t> reply = {kT1ReaderByte};
    reply.insert(reply.end(), answer->begin(), answer->end());
    succeed(request, reply);
}

}  // namespace emu
