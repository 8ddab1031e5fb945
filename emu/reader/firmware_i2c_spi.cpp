// The reader's I2C and SPI memory-card escapes. The reader is the bus master: it powers the
// contacts for one interface, and each escape becomes one bus transaction with the card in the
// slot. A payload that ends inside its head, or whose counts disagree with it, fails with the
// offset of the first field that is wrong; an empty slot fails with ICC_MUTE, as every card
// command does. A card that does not acknowledge is no failure of the command: the reply says
// so, and the host decides whether to try again.
//
// I2C power-up: 10, slave address. Powers the contacts for I2C and addresses the slave for a
// write with nothing after it; no acknowledge means no I2C card: ICC_MUTE, power cut again.
// Reply 00.
//
// I2C block transfer: 12, n, count (2 bytes, MSB first), slave address, address byte 1, address
// byte 2, count data bytes. The reader sends the slave address and n - 1 of the address bytes
// (n 1 to 3) before the data: with no address byte a read starts at the card's address counter.
// With the read bit set in the slave address the data bytes are filler; the reader addresses
// the card for a write, sends the address bytes, repeats the start condition and reads count
// bytes. The reply is the command's head with byte 1 replaced by 00 (acknowledged) or D0 (not
// acknowledged), then for a read the bytes read.
//
// SPI power-up: 1D. Powers the contacts for SPI and probes the card: the write enable latch
// set, the status register read, the latch reset. Reply 00 and the card indication: FF when
// nothing drove the data line, 00 when the card did not show the latch it was told to set,
// else 40 | the status register read (so with the latch bit, 02, set).
//
// SPI transfer: 1E, write count, read count (2 bytes each, MSB first), two option bytes, the
// bytes to write. One chip-select period: the bytes written, then as many bytes read as asked
// while the reader sends FF. This reader runs its port at one fixed clock and mode and takes
// the option bytes without acting on them. Reply 00 and the bytes read.
#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <vector>

#include "emu/card/i2c_card.h"
#include "emu/card/spi_card.h"
#include "emu/ccid/escape.h"
#include "emu/reader/firmware.h"

namespace emu {
namespace {

constexpr std::uint8_t kDone[] = {0x00};

constexpr std::size_t kI2cPowerUpLength = 2;
constexpr std::size_t kSpiPowerUpLength = 1;

// I2C block transfer: offsets in the payload, and in the message for bError.
constexpr std::size_t kI2cHead = 7;
constexpr std::size_t kI2cBusBytes = 1;  // payload byte 1
constexpr std::size_t kI2cCount = 2;
constexpr std::size_t kI2cSlave = 4;
constexpr std::size_t kI2cAddress = 5;
constexpr std::uint8_t kI2cAcknowledged = 0x00;
constexpr std::uint8_t kI2cNotAcknowledged = 0xD0;
constexpr std::uint8_t kMaxI2cBusBytes = 3;  // the slave address and two address bytes

// SPI transfer: offsets in the payload.
constexpr std::size_t kSpiHead = 7;
constexpr std::size_t kSpiWriteCount = 1;
constexpr std::size_t kSpiReadCount = 3;
constexpr std::size_t kSpiOptions = 5;
constexpr std::uint8_t kSpiIdle = 0xFF;  // what the reader sends while it reads
constexpr std::uint8_t kSpiAnswered = 0x40;
constexpr std::uint8_t kSpiNothing = 0xFF;
constexpr std::uint8_t kSpiNoLatch = 0x00;

std::uint8_t messageOffset(std::size_t payloadOffset) {
    return static_cast<std::uint8_t>(ccid::kHeaderSize + payloadOffset);
}

std::size_t readBe16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::size_t>(bytes[at] << 8 | bytes[at + 1]);
}

// Bit times on the I2C bus: a start or stop condition is one, a byte with its acknowledge nine.
struct I2cBusTime {
    std::size_t bits = 0;
    void condition() { bits += 1; }
    void byte(std::size_t count = 1) { bits += 9 * count; }
    host::Nanos time() const { return static_cast<host::Nanos>(bits) * kI2cBitTime; }
};

// One I2C transaction with the card, true when every byte it sent was acknowledged. Whatever
// happens the bus ends with a stop condition.
bool runI2cTransaction(I2cCard* card, std::span<const std::uint8_t> payload, std::vector<std::uint8_t>& read,
                       I2cBusTime& bus) {
    const std::uint8_t slave = payload[kI2cSlave];
    const std::size_t addressBytes = payload[kI2cBusBytes] - 1u;
    const std::size_t count = readBe16(payload, kI2cCount);
    const bool reading = (slave & I2cCard::kReadBit) != 0;
    const auto data = payload.subspan(kI2cHead);

    // Nothing on the bus answers for a card that is not there or not powered as an I2C card.
    auto send = [&](std::uint8_t byte) {
        bus.byte();
        return card != nullptr && card->write(byte);
    };
    auto condition = [&](bool start) {
        bus.condition();
        if (card == nullptr) return;
        if (start) {
            card->start();
        } else {
            card->stop();
        }
    };

    condition(true);
    bool acknowledged = true;
    if (reading && addressBytes > 0) {
        acknowledged = send(static_cast<std::uint8_t>(slave & ~I2cCard::kReadBit));
        for (std::size_t i = 0; acknowledged && i < addressBytes; ++i)
            acknowledged = send(payload[kI2cAddress + i]);
        if (acknowledged) condition(true);
    }
    if (acknowledged) acknowledged = send(slave);
    if (acknowledged && !reading) {
        for (std::size_t i = 0; acknowledged && i < addressBytes; ++i)
            acknowledged = send(payload[kI2cAddress + i]);
        for (std::size_t i = 0; acknowledged && i < count; ++i) acknowledged = send(data[i]);
    }
    if (acknowledged && reading) {
        bus.byte(count);
        for (std::size_t i = 0; i < count; ++i) read.push_back(card->read());
    }
    condition(false);
    return acknowledged;
}

// One chip-select period on the SPI port: the bytes out, then `readCount` bytes in.
std::vector<std::uint8_t> runSpiTransaction(SpiCard& card, std::span<const std::uint8_t> out,
                                            std::size_t readCount) {
    std::vector<std::uint8_t> in;
    card.select();
    for (std::uint8_t b : out) card.exchange(b);
    for (std::size_t i = 0; i < readCount; ++i) in.push_back(card.exchange(kSpiIdle));
    card.deselect();
    return in;
}

// The power-up's probe: whatever a status read shows after the latch was set.
std::uint8_t spiIndication(SpiCard& card) {
    runSpiTransaction(card, std::initializer_list<std::uint8_t>{SpiCard::kWriteEnable}, 0);
    const std::uint8_t status =
        runSpiTransaction(card, std::initializer_list<std::uint8_t>{SpiCard::kReadStatus}, 1)[0];
    runSpiTransaction(card, std::initializer_list<std::uint8_t>{SpiCard::kWriteDisable}, 0);
    if (status == kSpiNothing) return kSpiNothing;
    if ((status & SpiCard::kWriteEnableLatch) == 0) return kSpiNoLatch;
    return static_cast<std::uint8_t>(kSpiAnswered | status);
}

}  // namespace

void Firmware::onI2cPowerUp(Request& request) {
    const auto payload = request.data;
    if (payload.size() != kI2cPowerUpLength) {
        fail(request, ccid::kOffsetLength);
        return;
    }
    if (!slot_.state().cardPresent) {
        fail(request, ccid::ICC_MUTE);
        return;
    }
    // Power goes to the contacts afresh, for the I2C bus.
    if (const auto memory = slot_.memoryCard()) memory->deactivate();
    serial_.contacts = SerialInterface::I2c;
    const auto card = slot_.memoryCardAs<I2cCard>();
    if (card) card->powerUp();

    I2cBusTime bus;
    bus.condition();
    bus.byte();
    bus.condition();
    request.plan.finalLatency = bus.time();
    bool acknowledged = false;
    if (card) {
        card->start();
        acknowledged = card->write(static_cast<std::uint8_t>(payload[1] & ~I2cCard::kReadBit));
        card->stop();
    }
    if (!acknowledged) {
        if (card) card->deactivate();
        fail(request, ccid::ICC_MUTE);
        return;
    }
    succeed(request, kDone);
}

void Firmware::onI2cBlock(Request& request) {
    const auto payload = request.data;
    if (payload.size() <= kI2cBusBytes || payload[kI2cBusBytes] < 1 ||
        payload[kI2cBusBytes] > kMaxI2cBusBytes) {
        fail(request, messageOffset(kI2cBusBytes));
        return;
    }
    if (payload.size() < kI2cCount + 2) {
        fail(request, messageOffset(kI2cCount));
        return;
    }
    if (payload.size() < kI2cHead) {
        fail(request, messageOffset(payload.size()));  // the first one-byte field missing
        return;
    }
    if (readBe16(payload, kI2cCount) != payload.size() - kI2cHead) {
        fail(request, messageOffset(kI2cCount));
        return;
    }
    if (!slot_.state().cardPresent) {
        fail(request, ccid::ICC_MUTE);
        return;
    }
    auto card = slot_.memoryCardAs<I2cCard>();
    if (card && (serial_.contacts != SerialInterface::I2c || !card->powered())) card.reset();

    std::vector<std::uint8_t> read;
    I2cBusTime bus;
    const bool acknowledged = runI2cTransaction(card.get(), payload, read, bus);
    std::vector<std::uint8_t> reply(payload.begin(), payload.begin() + kI2cHead);
    reply[1] = acknowledged ? kI2cAcknowledged : kI2cNotAcknowledged;
    reply.insert(reply.end(), read.begin(), read.end());
    succeed(request, reply);
    request.plan.finalLatency = bus.time();
}

void Firmware::onSpiPowerUp(Request& request) {
    if (request.data.size() != kSpiPowerUpLength) {
        fail(request, ccid::kOffsetLength);
        return;
    }
    if (!slot_.state().cardPresent) {
        fail(request, ccid::ICC_MUTE);
        return;
    }
    // Power goes to the contacts afresh, for the SPI port.
    if (const auto memory = slot_.memoryCard()) memory->deactivate();
    serial_.contacts = SerialInterface::Spi;
    std::uint8_t indication = kSpiNothing;
    if (const auto card = slot_.memoryCardAs<SpiCard>()) {
        card->powerUp();
        const auto given = card->indication();
        indication = given ? *given : spiIndication(*card);
    }
    const std::uint8_t reply[] = {0x00, indication};
    succeed(request, reply);
    request.plan.finalLatency = 4 * 8 * kSpiBitTime;
}

void Firmware::onSpiTransfer(Request& request) {
    const auto payload = request.data;
    if (payload.size() < kSpiWriteCount + 2) {
        fail(request, messageOffset(kSpiWriteCount));
        return;
    }
    if (payload.size() < kSpiReadCount + 2) {
        fail(request, messageOffset(kSpiReadCount));
        return;
    }
    if (payload.size() < kSpiHead) {
        fail(request, messageOffset(kSpiOptions));
        return;
    }
    const std::size_t writeCount = readBe16(payload, kSpiWriteCount);
    const std::size_t readCount = readBe16(payload, kSpiReadCount);
    if (writeCount != payload.size() - kSpiHead) {
        fail(request, messageOffset(kSpiWriteCount));
        return;
    }
    // The bytes read and the leading byte must fit in one reply.
    if (readCount + 1 > kMaxReplyData) {
        fail(request, messageOffset(kSpiReadCount));
        return;
    }
    if (!slot_.state().cardPresent) {
        fail(request, ccid::ICC_MUTE);
        return;
    }
    std::vector<std::uint8_t> reply = {0x00};
    const auto card = slot_.memoryCardAs<SpiCard>();
    if (card && serial_.contacts == SerialInterface::Spi) {
        const auto in = runSpiTransaction(*card, payload.subspan(kSpiHead), readCount);
        reply.insert(reply.end(), in.begin(), in.end());
    } else {
        // Nothing drives the data line: it stays high.
        reply.resize(1 + readCount, kSpiNothing);
    }
    succeed(request, reply);
    request.plan.finalLatency = static_cast<host::Nanos>((writeCount + readCount) * 8) * kSpiBitTime;
}

}  // namespace emu
