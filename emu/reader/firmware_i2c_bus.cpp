// The escape that runs one transaction on the reader's own I2C bus (i2c_bus.h), for the host
// and its applications. The reader does not judge the slave address: which devices an
// application may reach is for the host to decide.
//
// Payload: 0F, 10 (the reader's own bus; no other bus exists), op, L (2 bytes, MSB first),
// slave address (8 bits, the read/write bit in bit 0), w1, w2, L data bytes.
//   op bits 0-1  word-address bytes sent after the slave address: 0, 1 (w2) or 2 (w1, then w2)
//   op bit 2     after a write, reply only once the device has finished its write cycle
//   op bits 3-7  0
// A write (read bit clear) sends the word address and the L data bytes. A read (read bit set)
// sends the word address in a write addressing first when op asks for one, then reads L bytes;
// its data bytes are filler and are not sent.
//
// Reply: a status byte, then for a read that went through the L bytes read.
//   00  done
//   01  no device acknowledged the slave address (none there, or busy with a write cycle)
//   02  the device did not acknowledge a word-address or data byte
// A payload that ends early, a bus other than 10, an op with other bits set or a count that
// disagrees with the data fail with the offset of the field in bError.
#include <vector>

#include "emu/ccid/escape.h"
#include "emu/reader/firmware.h"

namespace emu {
namespace {

constexpr std::size_t kBusHead = 8;
constexpr std::size_t kBusSelector = 1;
constexpr std::size_t kBusOp = 2;
constexpr std::size_t kBusLength = 3;
constexpr std::size_t kBusSlave = 5;
constexpr std::size_t kBusWordAddress = 6;
constexpr std::uint8_t kOwnBus = 0x10;

constexpr std::uint8_t kOpAddressBytes = 0x03;
constexpr std::uint8_t kOpWaitForWrite = 0x04;
constexpr std::uint8_t kOpKnownBits = kOpAddressBytes | kOpWaitForWrite;
constexpr std::uint8_t kMaxAddressBytes = 2;

constexpr std::uint8_t kBusDone = 0x00;
constexpr std::uint8_t kBusNoDevice = 0x01;
constexpr std::uint8_t kBusRefused = 0x02;

std::uint8_t messageOffset(std::size_t payloadOffset) {
    return static_cast<std::uint8_t>(ccid::kHeaderSize + payloadOffset);
}

// The payload offset of the first field that is wrong, or kBusHead for none.
std::size_t firstBadField(std::span<const std::uint8_t> payload) {
    if (payload.size() <= kBusSelector || payload[kBusSelector] != kOwnBus) return kBusSelector;
    if (payload.size() <= kBusOp) return kBusOp;
    const std::uint8_t op = payload[kBusOp];
    if ((op & ~kOpKnownBits) != 0 || (op & kOpAddressBytes) > kMaxAddressBytes) return kBusOp;
    if (payload.size() < kBusHead) return payload.size() < kBusSlave ? kBusLength : payload.size();
    const std::size_t length = static_cast<std::size_t>(payload[kBusLength] << 8 | payload[kBusLength + 1]);
    if (length != payload.size() - kBusHead) return kBusLength;
    return kBusHead;
}

std::uint8_t statusOf(ReaderI2cBus::Outcome outcome) {
    switch (outcome) {
        case ReaderI2cBus::Outcome::Done:
            return kBusDone;
        case ReaderI2cBus::Outcome::NoDevice:
            return kBusNoDevice;
        case ReaderI2cBus::Outcome::Refused:
            return kBusRefused;
    }
    return kBusRefused;
}

}  // namespace

void Firmware::onI2cBus(Request& request) {
    const auto payload = request.data;
    const std::size_t bad = firstBadField(payload);
    if (bad != kBusHead) {
        fail(request, messageOffset(bad));
        return;
    }
    const std::uint8_t op = payload[kBusOp];
    const std::size_t addressBytes = op & kOpAddressBytes;
    ReaderI2cBus::Transaction t;
    t.slave = payload[kBusSlave];
    // One word-address byte is the second of the two.
    t.wordAddress = payload.subspan(kBusWordAddress + (kMaxAddressBytes - addressBytes), addressBytes);
    const auto data = payload.subspan(kBusHead);
    const bool reading = (t.slave & I2cCard::kReadBit) != 0;
    if (reading) {
        t.readCount = data.size();
    } else {
        t.data = data;
    }

    const ReaderI2cBus::Result result = i2cBus_.run(t);
    std::vector<std::uint8_t> reply = {statusOf(result.outcome)};
    reply.insert(reply.end(), result.read.begin(), result.read.end());
    succeed(request, reply);
    request.plan.finalLatency = static_cast<host::Nanos>(result.bitTimes) * kI2cBitTime;
    if (result.writeCycleStarted && (op & kOpWaitForWrite) != 0)
        request.plan.finalLatency += ReaderI2cBus::kWriteTime;
}

}  // namespace emu
