// The reader's I2C bus: devices, factory contents and the run of one transaction.
#include "emu/reader/i2c_bus.h"

#include <string>

namespace emu {
namespace {

constexpr std::uint8_t kReadBit = I2cCard::kReadBit;

std::shared_ptr<I2cCard> makeMemory(std::size_t size, std::size_t page) {
    auto memory = std::make_shared<I2cCard>(I2cCard::Geometry{size, page, I2cCard::Addressing::OneByte});
    memory->setWriteTime(ReaderI2cBus::kWriteTime);
    // The reader powers its own bus from the start.
    memory->powerUp();
    return memory;
}

// What the reader's configuration memory holds from the factory: a tag, a layout version and
// settings bytes, the rest erased.
std::vector<std::uint8_t> factoryConfiguration() {
    const std::string tag = "VK7310 CFG";
    std::vector<std::uint8_t> bytes(tag.begin(), tag.end());
    for (std::uint8_t b : {0x01, 0x02, 0x26, 0x00, 0x07, 0x10}) bytes.push_back(b);
    return bytes;
}

// Production data: bytes that differ from block to block, so that a read of the wrong block
// shows.
std::vector<std::uint8_t> factoryProductionData(std::size_t size) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<std::uint8_t>((i * 31 + i / 256 * 7 + 3) % 251);
    return bytes;
}

}  // namespace

ReaderI2cBus::ReaderI2cBus() {
    devices_.push_back({kFreeEeprom, 0, makeMemory(256, 8)});
    auto configuration = makeMemory(256, 8);
    configuration->setContents(0, factoryConfiguration());
    devices_.push_back({kConfigurationMemory, 0, configuration});
    auto production = makeMemory(1024, 16);
    production->setContents(0, factoryProductionData(1024));
    devices_.push_back({kProductionData, 2, production});
}

const ReaderI2cBus::Attached* ReaderI2cBus::attachedAt(std::uint8_t address) const {
    const unsigned device = address & ~kReadBit & 0xFFu;
    for (const auto& d : devices_) {
        const unsigned span = 2u << d.blockBits;
        if (device >= d.base && device < d.base + span) return &d;
    }
    return nullptr;
}

std::uint8_t ReaderI2cBus::innerAddress(const Attached& device, std::uint8_t address) {
    return static_cast<std::uint8_t>(I2cCard::kDeviceType | ((address & ~kReadBit) - device.base) |
                                     (address & kReadBit));
}

std::shared_ptr<I2cCard> ReaderI2cBus::device(std::uint8_t address) const {
    const Attached* d = attachedAt(address);
    return d ? d->memory : nullptr;
}

std::vector<std::uint8_t> ReaderI2cBus::contents(std::uint8_t address, std::size_t offset,
                                                 std::size_t length) const {
    const Attached* d = attachedAt(address);
    if (d == nullptr) return {};
    const std::size_t block = static_cast<std::size_t>(((address & ~kReadBit) - d->base) >> 1);
    return d->memory->contents(block * 256 + offset, length);
}

// A write addresses the device, sends the word address and the data and stops. A read with a
// word address first sets the device's address counter with a write addressing, then repeats
// the start condition and addresses it for reading; without one it reads where the counter
// stands.
ReaderI2cBus::Result ReaderI2cBus::run(const Transaction& t) {
    Result result;
    const Attached* target = attachedAt(t.slave);
    I2cCard* memory = target ? target->memory.get() : nullptr;
    const bool reading = (t.slave & kReadBit) != 0;

    auto condition = [&](bool start) {
        result.bitTimes += 1;
        if (memory == nullptr) return;
        if (start) {
            memory->start();
        } else {
            memory->stop();
        }
    };
    auto send = [&](std::uint8_t byte) {
        result.bitTimes += 9;
        return memory != nullptr && memory->write(byte);
    };
    auto addressing = [&](std::uint8_t slave) {
        if (send(target ? innerAddress(*target, slave) : slave)) return true;
        result.outcome = Outcome::NoDevice;
        return false;
    };
    auto bytes = [&](std::span<const std::uint8_t> out) {
        for (std::uint8_t b : out) {
            if (!send(b)) {
                result.outcome = Outcome::Refused;
                return false;
            }
        }
        return true;
    };

    condition(true);
    bool going = true;
    if (reading && !t.wordAddress.empty()) {
        going = addressing(static_cast<std::uint8_t>(t.slave & ~kReadBit)) && bytes(t.wordAddress);
        if (going) condition(true);
    }
    if (going) going = addressing(t.slave);
    if (going && !reading) {
        going = bytes(t.wordAddress) && bytes(t.data);
    }
    if (going && reading) {
        result.bitTimes += 9 * t.readCount;
        for (std::size_t i = 0; i < t.readCount; ++i) result.read.push_back(memory->read());
    }
    const std::uint32_t cyclesBefore = memory ? memory->counters().writeCycles : 0;
    condition(false);
    result.writeCycleStarted = memory != nullptr && memory->counters().writeCycles != cyclesBefore;
    return result;
}

}  // namespace emu
