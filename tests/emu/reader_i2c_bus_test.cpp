// The reader's own I2C bus through its escape: what each device holds and answers, the word
// address and direction as the payload gives them, the write cycle with and without waiting
// for it, and the payloads the firmware refuses.
#include <gtest/gtest.h>

#include <vector>

#include "emu/ccid/escape.h"
#include "emu/reader/firmware.h"
#include "emu/reader/i2c_bus.h"
#include "firmware_fixture.h"

namespace {

using emutest::Bytes;
namespace ccid = emu::ccid;
using Bus = emu::ReaderI2cBus;

constexpr std::uint8_t kEscape = ccid::RDR_to_PC_Escape;
constexpr std::uint8_t kNoCardDone = 0x02;  // bStatus of a reply with the slot empty
constexpr std::uint8_t kNoCardFailed = 0x42;

constexpr std::uint8_t kWait = 0x04;

// The escape payload: 0F 10 op L(MSB first) slave w1 w2 data.
Bytes busPayload(std::uint8_t op, std::uint8_t slave, std::uint8_t w1, std::uint8_t w2, const Bytes& data) {
    Bytes p;
    p.push_back(ccid::ESC_I2C_BUS);
    p.push_back(0x10);
    p.push_back(op);
    p.push_back(static_cast<std::uint8_t>(data.size() >> 8));
    p.push_back(static_cast<std::uint8_t>(data.size()));
    p.push_back(slave);
    p.push_back(w1);
    p.push_back(w2);
    for (std::uint8_t b : data) p.push_back(b);
    return p;
}

Bytes filler(std::size_t n) {
    return Bytes(n, 0x00);
}

Bytes withStatus(std::uint8_t status, const Bytes& read = {}) {
    Bytes r;
    r.push_back(status);
    for (std::uint8_t b : read) r.push_back(b);
    return r;
}

class EmuI2cBus : public emutest::FirmwareTest {
protected:
    void TearDown() override { EXPECT_TRUE(reader.registers().misuse().empty()); }

    Bytes bus(std::uint8_t op, std::uint8_t slave, std::uint8_t w1, std::uint8_t w2, const Bytes& data) {
        return escape(busPayload(op, slave, w1, w2, data));
    }
    Bus& devices() { return reader.firmware().i2cBus(); }
};

TEST_F(EmuI2cBus, EachDeviceAnswersAtItsAddressesAndNothingElseDoes) {
    struct Case {
        std::uint8_t slave;
        Bytes answer;  // 4 bytes from word address 0, or empty for no device
    };
    const Bytes configuration = devices().contents(Bus::kConfigurationMemory, 0, 4);
    const Case cases[] = {
        {0xA1, {0xFF, 0xFF, 0xFF, 0xFF}},
        {0xA3, configuration},
        {0xA9, devices().contents(0xA8, 0, 4)},
        {0xAB, devices().contents(0xAA, 0, 4)},
        {0xAF, devices().contents(0xAE, 0, 4)},
        {0xA5, {}},
        {0xA7, {}},
        {0x51, {}},
        {0xB1, {}},
    };
    EXPECT_EQ(configuration, (Bytes{'V', 'K', '7', '3'})) << "the configuration memory's tag";
    EXPECT_NE(devices().contents(0xA8, 0, 4), devices().contents(0xAE, 0, 4)) << "blocks differ";
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.slave));
        const Bytes reply = bus(0x01, c.slave, 0x00, 0x00, filler(4));
        if (c.answer.empty()) {
            EXPECT_EQ(reply, expected(kEscape, kNoCardDone, 0, 0, withStatus(0x01)));
        } else {
            EXPECT_EQ(reply, expected(kEscape, kNoCardDone, 0, 0, withStatus(0x00, c.answer)));
        }
    }
}

TEST_F(EmuI2cBus, WritesAndReadsFollowTheWordAddressAndTheDevicesPages) {
    // A payload as the host lays it out: one word-address byte (w2 = 02), then
    // the data, waiting for the write cycle.
    EXPECT_EQ(escape({0x0F, 0x10, 0x05, 0x00, 0x03, 0xA0, 0x01, 0x02, 0xAA, 0xBB, 0xCC}),
              expected(kEscape, kNoCardDone, 0, 0, withStatus(0x00)));
    EXPECT_EQ(devices().contents(Bus::kFreeEeprom, 0, 6), (Bytes{0xFF, 0xFF, 0xAA, 0xBB, 0xCC, 0xFF}));

    // Eight-byte pages: a write past the page's end wraps to its start.
    EXPECT_EQ(bus(0x01 | kWait, 0xA0, 0, 0x0E, {1, 2, 3, 4}),
              expected(kEscape, kNoCardDone, 0, 0, withStatus(0)));
    EXPECT_EQ(devices().contents(Bus::kFreeEeprom, 8, 8), (Bytes{3, 4, 0xFF, 0xFF, 0xFF, 0xFF, 1, 2}));

    // A read with a word address; one without goes on where the last one ended.
    EXPECT_EQ(bus(0x01, 0xA1, 0, 0x02, filler(3)),
              expected(kEscape, kNoCardDone, 0, 0, withStatus(0, {0xAA, 0xBB, 0xCC})));
    EXPECT_EQ(bus(0x00, 0xA1, 0, 0, filler(2)),
              expected(kEscape, kNoCardDone, 0, 0, withStatus(0, {0xFF, 0xFF})));

    // Two word-address bytes reach a one-byte device's data: the second is taken as data.
    EXPECT_EQ(bus(0x02 | kWait, 0xA0, 0x20, 0x77, {}), expected(kEscape, kNoCardDone, 0, 0, withStatus(0)));
    EXPECT_EQ(devices().contents(Bus::kFreeEeprom, 0x20, 1), Bytes{0x77});

    // The reader's own devices are reachable by the firmware: protecting them is the host's
    // business.
    EXPECT_EQ(bus(0x01 | kWait, 0xAC, 0, 0x10, {0x5A}), expected(kEscape, kNoCardDone, 0, 0, withStatus(0)));
    EXPECT_EQ(devices().contents(0xAC, 0x10, 1), Bytes{0x5A});
    EXPECT_EQ(devices().device(0xA8)->contents(2 * 256 + 0x10, 1), Bytes{0x5A}) << "block 2 of the device";
}

TEST_F(EmuI2cBus, AWriteCycleRefusesAddressingAndAReplyCanWaitForIt) {
    // On the bus itself: right after a write the device does not answer its address.
    const Bytes data = {9};
    const Bytes word = {0x40};
    Bus::Transaction write;
    write.slave = 0xA0;
    write.wordAddress = word;
    write.data = data;
    Bus::Transaction read;
    read.slave = 0xA1;
    read.wordAddress = word;
    read.readCount = 1;
    EXPECT_TRUE(devices().run(write).writeCycleStarted);
    EXPECT_EQ(devices().run(read).outcome, Bus::Outcome::NoDevice) << "busy with its write cycle";
    clock.advance(Bus::kWriteTime);
    const auto after = devices().run(read);
    EXPECT_EQ(after.outcome, Bus::Outcome::Done);
    EXPECT_EQ(after.read, data);

    // Through the escape: asking to wait makes the reply later by the write cycle, and only a
    // write that started one waits.
    auto duration = [&](const Bytes& payload) {
        const auto start = clock.now();
        EXPECT_EQ(escape(payload), expected(kEscape, kNoCardDone, 0, 0, withStatus(0)));
        return clock.now() - start;
    };
    clock.advance(Bus::kWriteTime);
    const auto plain = duration(busPayload(0x01, 0xA0, 0, 0x41, {8}));
    clock.advance(Bus::kWriteTime);
    const auto waited = duration(busPayload(0x01 | kWait, 0xA0, 0, 0x42, {7}));
    const auto readWaiting = duration(busPayload(0x00 | kWait, 0xA1, 0, 0, filler(0)));
    EXPECT_GE(waited - plain, Bus::kWriteTime);
    EXPECT_LT(readWaiting, waited);
    EXPECT_EQ(devices().contents(Bus::kFreeEeprom, 0x41, 2), (Bytes{8, 7}));
}

TEST_F(EmuI2cBus, MalformedPayloadsFailWithTheFieldsOffsetAndTouchNothing) {
    struct Case {
        const char* name;
        Bytes payload;
        std::uint8_t error;
    };
    Bytes longer = busPayload(0x01, 0xA0, 0, 0, {1, 2});
    longer.push_back(3);
    const Case cases[] = {
        {"code only", {0x0F}, 11},
        {"another bus", {0x0F, 0x11, 0x01, 0x00, 0x01, 0xA0, 0, 0, 0x55}, 11},
        {"op cut", {0x0F, 0x10}, 12},
        {"three word-address bytes", busPayload(0x03, 0xA0, 0, 0, {0x55}), 12},
        {"unknown op bit", busPayload(0x09, 0xA0, 0, 0, {0x55}), 12},
        {"length cut", {0x0F, 0x10, 0x01, 0x00}, 13},
        {"slave address cut", {0x0F, 0x10, 0x01, 0x00, 0x00}, 15},
        {"word address cut", {0x0F, 0x10, 0x01, 0x00, 0x00, 0xA0, 0x00}, 17},
        {"more data than counted", longer, 13},
        {"less data than counted", {0x0F, 0x10, 0x01, 0x00, 0x02, 0xA0, 0, 0, 0x55}, 13},
    };
    const Bytes eeprom = devices().contents(Bus::kFreeEeprom, 0, 256);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(escape(c.payload), expected(kEscape, kNoCardFailed, c.error));
    }
    EXPECT_EQ(devices().contents(Bus::kFreeEeprom, 0, 256), eeprom);
}

TEST_F(EmuI2cBus, ContentsOutlastAReaderReset) {
    EXPECT_EQ(bus(0x01 | kWait, 0xA0, 0, 0x05, {0x42}), expected(kEscape, kNoCardDone, 0, 0, withStatus(0)));
    reader.reset();
    EXPECT_EQ(devices().contents(Bus::kFreeEeprom, 0x05, 1), Bytes{0x42});
}

}  // namespace
