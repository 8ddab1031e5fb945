// The I2C and SPI EEPROM card models on their own (addressing, pages, write cycles, protection,
// the address counter), and the reader's I2C and SPI escapes driving them through the
// registers: payload checks, power-ups and what they report, block transfers and SPI exchanges
// with their replies, and the bus time a reply waits for.
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <vector>

#include "emu/card/i2c_card.h"
#include "emu/card/spi_card.h"
#include "emu/reader/firmware.h"
#include "emu/reader/serial_bus.h"
#include "firmware_fixture.h"

namespace {

using emu::I2cCard;
using emu::SpiCard;
using emutest::Bytes;
using Addressing = I2cCard::Addressing;
namespace ccid = emu::ccid;

constexpr std::uint8_t kEscape = ccid::RDR_to_PC_Escape;
constexpr std::uint8_t kActive = 0x00;    // bStatus: processed, card active
constexpr std::uint8_t kInactive = 0x01;  // processed, card present and inactive
constexpr std::uint8_t kFailedInactive = 0x41;
constexpr std::uint8_t kFailedNoCard = 0x42;

Bytes counted(std::size_t n, std::uint8_t seed = 1) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 13 + seed);
    return out;
}

// An I2C transaction as the reader's firmware runs it.
bool i2cWrite(I2cCard& card, std::uint8_t slave, const Bytes& bytes) {
    card.start();
    bool ack = card.write(slave);
    for (std::size_t i = 0; ack && i < bytes.size(); ++i) ack = card.write(bytes[i]);
    card.stop();
    return ack;
}

Bytes i2cRead(I2cCard& card, std::uint8_t slave, std::size_t n) {
    card.start();
    Bytes out;
    if (card.write(slave)) {
        for (std::size_t i = 0; i < n; ++i) out.push_back(card.read());
    }
    card.stop();
    return out;
}

Bytes spi(SpiCard& card, const Bytes& out, std::size_t readCount = 0) {
    card.select();
    for (std::uint8_t b : out) card.exchange(b);
    Bytes in;
    for (std::size_t i = 0; i < readCount; ++i) in.push_back(card.exchange(0xFF));
    card.deselect();
    return in;
}

// Card models: their own clock is the platform's virtual one.
class EmuSerialCard : public ::testing::Test {
protected:
    emutest::TestClock clock;
};

TEST_F(EmuSerialCard, GeometriesNoSuchDeviceHasAreRefused) {
    struct Case {
        const char* name;
        I2cCard::Geometry geometry;
        bool valid;
        unsigned blockBits;
    };
    const Case cases[] = {
        {"128 bytes, one address byte", {128, 8, Addressing::OneByte}, true, 0},
        {"2 KiB, one address byte", {2048, 16, Addressing::OneByte}, true, 3},
        {"64 KiB, two address bytes", {65536, 128, Addressing::TwoBytes}, true, 0},
        {"256 KiB, two address bytes", {262144, 256, Addressing::TwoBytes}, true, 2},
        {"4 KiB, one address byte", {4096, 16, Addressing::OneByte}, false, 0},
        {"1 MiB, two address bytes", {1 << 20, 256, Addressing::TwoBytes}, false, 0},
        {"size not a power of two", {1000, 8, Addressing::OneByte}, false, 0},
        {"page not a power of two", {2048, 12, Addressing::OneByte}, false, 0},
        {"page larger than the card", {128, 256, Addressing::OneByte}, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.valid) {
            EXPECT_THROW(I2cCard{c.geometry}, std::invalid_argument);
            continue;
        }
        I2cCard card(c.geometry);
        EXPECT_EQ(card.kind(), emu::MemoryCardKind::I2c);
        EXPECT_EQ(card.geometry(), c.geometry);
        EXPECT_EQ(card.blockBits(), c.blockBits);
        EXPECT_EQ(card.contents(), Bytes(c.geometry.size, I2cCard::kErased));
    }
    EXPECT_THROW(SpiCard(SpiCard::Geometry{1024, 16, 1}), std::invalid_argument);
    EXPECT_THROW(SpiCard(SpiCard::Geometry{512, 16, 4}), std::invalid_argument);
    EXPECT_THROW(SpiCard(SpiCard::Geometry{512, 1024, 1}), std::invalid_argument);
    EXPECT_EQ(SpiCard(SpiCard::Geometry{1 << 17, 256, 3}).kind(), emu::MemoryCardKind::Spi);
}

TEST_F(EmuSerialCard, AnI2cCardAnswersOnlyItsOwnSlaveAddresses) {
    struct Case {
        const char* name;
        I2cCard::Geometry geometry;
        std::vector<std::uint8_t> acknowledged;  // of A0, A2, .. AE
    };
    const Case cases[] = {
        {"256 bytes: no block bit", {256, 8, Addressing::OneByte}, {0xA0}},
        {"1 KiB: two block bits", {1024, 16, Addressing::OneByte}, {0xA0, 0xA2, 0xA4, 0xA6}},
        {"2 KiB: three block bits",
         {2048, 16, Addressing::OneByte},
         {0xA0, 0xA2, 0xA4, 0xA6, 0xA8, 0xAA, 0xAC, 0xAE}},
        {"128 KiB, two address bytes: one block bit", {131072, 128, Addressing::TwoBytes}, {0xA0, 0xA2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        I2cCard card(c.geometry);
        EXPECT_FALSE(i2cWrite(card, 0xA0, {})) << "unpowered";
        card.powerUp();
        std::vector<std::uint8_t> acknowledged;
        for (unsigned slave = 0xA0; slave <= 0xAE; slave += 2) {
            if (i2cWrite(card, static_cast<std::uint8_t>(slave), {}))
                acknowledged.push_back(static_cast<std::uint8_t>(slave));
        }
        EXPECT_EQ(acknowledged, c.acknowledged);
        EXPECT_FALSE(i2cWrite(card, 0xB0, {})) << "another device type";
        EXPECT_FALSE(i2cWrite(card, 0x50, {}));
    }
}

TEST_F(EmuSerialCard, AnI2cPageWriteWrapsInItsPageAndBusiesTheCard) {
    I2cCard card({2048, 16, Addressing::OneByte});
    card.powerUp();
    card.setWriteTime(5 * host::kMillisecond);
    // 20 bytes at 0x1FA in block 1: the last 14 wrap to the start of the page at 0x1F0.
    Bytes write = {0xFA};
    const Bytes data = counted(20);
    write.insert(write.end(), data.begin(), data.end());
    ASSERT_TRUE(i2cWrite(card, 0xA2, write));
    Bytes page(16);
    for (std::size_t i = 0; i < 20; ++i) page[(0xA + i) % 16] = data[i];
    EXPECT_EQ(card.contents(0x1F0, 16), page);
    EXPECT_EQ(card.contents(0x200, 4), Bytes(4, 0xFF)) << "the next page untouched";
    EXPECT_EQ(card.counters().writeCycles, 1u);

    // Busy for the write time: every addressing refused, reads included.
    EXPECT_TRUE(card.busy());
    EXPECT_FALSE(i2cWrite(card, 0xA2, {0x00}));
    EXPECT_TRUE(i2cRead(card, 0xA3, 1).empty());
    clock.advance(5 * host::kMillisecond - 1);
    EXPECT_FALSE(i2cWrite(card, 0xA2, {0x00}));
    EXPECT_EQ(card.counters().refusedAddressings, 3u);
    clock.advance(1);
    EXPECT_FALSE(card.busy());

    // Current address read: the counter stands after the last byte loaded, in the page.
    EXPECT_EQ(i2cRead(card, 0xA1, 2), (Bytes{page[0xE], page[0xF]}));
    // An address-only write then a read (a random read) starts at that address.
    ASSERT_TRUE(i2cWrite(card, 0xA2, {0xF0}));
    EXPECT_EQ(card.counters().writeCycles, 1u) << "no data, no write";
    EXPECT_EQ(i2cRead(card, 0xA3, 16), page);
}

TEST_F(EmuSerialCard, AnI2cCardCanStayBusyForACountOfPolls) {
    I2cCard card({256, 8, Addressing::OneByte});
    card.powerUp();
    card.setWriteTime(0);
    card.setWriteCyclePolls(3);
    ASSERT_TRUE(i2cWrite(card, 0xA0, {0x10, 0x55}));
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(i2cWrite(card, 0xA0, {0x10})) << i;
    EXPECT_TRUE(i2cWrite(card, 0xA0, {0x10}));
    EXPECT_EQ(card.counters(), (I2cCard::Counters{1, 3}));

    // A power cut ends the cycle; the page is written all the same.
    ASSERT_TRUE(i2cWrite(card, 0xA0, {0x20, 0x66}));
    card.deactivate();
    EXPECT_FALSE(card.powered());
    card.powerUp();
    EXPECT_FALSE(card.busy());
    EXPECT_EQ(card.contents(0x10, 1), Bytes{0x55});
    EXPECT_EQ(card.contents(0x20, 1), Bytes{0x66});
}

TEST_F(EmuSerialCard, AnI2cReadRunsThroughTheMemoryAndARepeatedStartDropsAWrite) {
    I2cCard card({512, 16, Addressing::OneByte});
    const Bytes image = counted(512, 9);
    card.setContents(0, image);
    card.powerUp();
    // From 0x1FE: two bytes of block 1, then round to address 0.
    ASSERT_TRUE(i2cWrite(card, 0xA2, {0xFE}));
    EXPECT_EQ(i2cRead(card, 0xA3, 4), (Bytes{image[0x1FE], image[0x1FF], image[0], image[1]}));

    // Data loaded but followed by a repeated start instead of a stop: nothing is written.
    card.start();
    ASSERT_TRUE(card.write(0xA0));
    ASSERT_TRUE(card.write(0x40));
    ASSERT_TRUE(card.write(0x00));
    card.start();
    ASSERT_TRUE(card.write(0xA1));
    EXPECT_EQ(card.read(), image[0x40]);
    card.stop();
    EXPECT_EQ(card.contents(), image);
    EXPECT_EQ(card.counters().writeCycles, 0u);
}

TEST_F(EmuSerialCard, AnSpiCardWritesOnlyWhenEnabledAndNotProtected) {
    SpiCard card({1024, 32, 2});
    card.setWriteTime(2 * host::kMillisecond);
    EXPECT_EQ(spi(card, {SpiCard::kReadStatus}, 1), Bytes{0xFF}) << "unpowered";
    card.powerUp();

    const Bytes data = counted(40);
    Bytes write = {SpiCard::kWrite, 0x01, 0x10};
    write.insert(write.end(), data.begin(), data.end());
    spi(card, write);
    EXPECT_EQ(card.writeCycles(), 0u) << "the latch was not set";

    spi(card, {SpiCard::kWriteEnable});
    EXPECT_EQ(card.status(), SpiCard::kWriteEnableLatch);
    spi(card, write);
    EXPECT_EQ(card.status(), SpiCard::kWriteEnableLatch | SpiCard::kWriteInProgress);
    // The 8 bytes past the page at 0x100 wrap over its first bytes.
    Bytes page(32, 0xFF);
    for (std::size_t i = 0; i < 40; ++i) page[(0x10 + i) % 32] = data[i];
    EXPECT_EQ(card.contents(0x100, 32), page);

    // While it writes: only the status read is answered.
    EXPECT_EQ(spi(card, {SpiCard::kRead, 0x01, 0x00}, 2), (Bytes{0xFF, 0xFF}));
    spi(card, {SpiCard::kWriteDisable});
    EXPECT_EQ(card.status() & SpiCard::kWriteEnableLatch, SpiCard::kWriteEnableLatch);
    clock.advance(2 * host::kMillisecond);
    EXPECT_EQ(card.status(), 0x00) << "the latch falls with the cycle";
    EXPECT_EQ(spi(card, {SpiCard::kRead, 0x01, 0x00}, 32), page);

    // Upper half protected through a status write: a write there is refused, below it taken.
    spi(card, {SpiCard::kWriteEnable});
    spi(card, {SpiCard::kWriteStatus, 0xFF});
    EXPECT_EQ(card.status() & SpiCard::kNonVolatileStatus, SpiCard::kNonVolatileStatus);
    clock.advance(2 * host::kMillisecond);
    card.setProtection(SpiCard::kBlockProtect1);
    spi(card, {SpiCard::kWriteEnable});
    spi(card, {SpiCard::kWrite, 0x02, 0x00, 0xAB});
    EXPECT_EQ(card.contents(0x200, 1), Bytes{0xFF});
    EXPECT_EQ(card.status(), SpiCard::kBlockProtect1) << "refused: latch reset, no cycle";
    spi(card, {SpiCard::kWriteEnable});
    spi(card, {SpiCard::kWrite, 0x01, 0xFF, 0xCD});
    EXPECT_EQ(card.contents(0x1FF, 1), Bytes{0xCD});

    // A one-byte instruction with more clocks is void; power cycles keep the protection and
    // drop the latch.
    clock.advance(2 * host::kMillisecond);
    spi(card, {SpiCard::kWriteEnable, 0x00});
    EXPECT_EQ(card.status(), SpiCard::kBlockProtect1);
    spi(card, {SpiCard::kWriteEnable});
    EXPECT_EQ(card.status(), SpiCard::kBlockProtect1 | SpiCard::kWriteEnableLatch);
    card.deactivate();
    card.powerUp();
    EXPECT_EQ(card.status(), SpiCard::kBlockProtect1);
}

TEST_F(EmuSerialCard, SpiAddressingByGeometry) {
    struct Case {
        const char* name;
        SpiCard::Geometry geometry;
        Bytes instruction;  // a read from 0x1F0 (or 0xF0 on the 256-byte card)
        std::size_t from;
    };
    const Case cases[] = {
        {"256 bytes, one address byte", {256, 16, 1}, {SpiCard::kRead, 0xF0}, 0xF0},
        {"512 bytes: bit 8 in the instruction",
         {512, 16, 1},
         {SpiCard::kRead | SpiCard::kAddressBit8, 0xF0},
         0x1F0},
        {"64 KiB, two address bytes", {65536, 64, 2}, {SpiCard::kRead, 0x01, 0xF0}, 0x1F0},
        {"128 KiB, three address bytes", {131072, 256, 3}, {SpiCard::kRead, 0x00, 0x01, 0xF0}, 0x1F0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SpiCard card(c.geometry);
        const Bytes image = counted(c.geometry.size, 5);
        card.setContents(0, image);
        card.powerUp();
        EXPECT_EQ(spi(card, c.instruction, 4), Bytes(image.begin() + c.from, image.begin() + c.from + 4));
    }
    SpiCard small({256, 16, 1});
    small.powerUp();
    EXPECT_EQ(spi(small, {SpiCard::kRead | SpiCard::kAddressBit8, 0x00}, 1), Bytes{0xFF})
        << "no ninth bit on a 256-byte card";
    small.setOutputStuckLow(true);
    EXPECT_EQ(spi(small, {SpiCard::kReadStatus}, 1), Bytes{0x00});
}

// The escapes through the registers.
class EmuSerialEscape : public emutest::FirmwareTest {
protected:
    void TearDown() override { EXPECT_TRUE(reader.registers().misuse().empty()); }

    template <class Kind>
    std::shared_ptr<Kind> insert(std::shared_ptr<Kind> memory) {
        reader.insertCard(memory);
        return memory;
    }
    // A block transfer command: n, count, slave, the two address bytes, then the data.
    static Bytes block(std::uint8_t n, std::uint8_t slave, std::uint8_t a1, std::uint8_t a2,
                       const Bytes& data) {
        Bytes p = {0x12,
                   n,
                   static_cast<std::uint8_t>(data.size() >> 8),
                   static_cast<std::uint8_t>(data.size()),
                   slave,
                   a1,
                   a2};
        p.insert(p.end(), data.begin(), data.end());
        return p;
    }
    static Bytes blockReply(const Bytes& command, std::uint8_t acknowledge, const Bytes& read = {}) {
        Bytes r(command.begin(), command.begin() + 7);
        r[1] = acknowledge;
        r.insert(r.end(), read.begin(), read.end());
        return r;
    }
    static Bytes transfer(const Bytes& out, std::uint16_t readCount, std::uint8_t option1 = 0,
                          std::uint8_t option2 = 0) {
        Bytes p = {0x1E,
                   static_cast<std::uint8_t>(out.size() >> 8),
                   static_cast<std::uint8_t>(out.size()),
                   static_cast<std::uint8_t>(readCount >> 8),
                   static_cast<std::uint8_t>(readCount),
                   option1,
                   option2};
        p.insert(p.end(), out.begin(), out.end());
        return p;
    }
};

TEST_F(EmuSerialEscape, MalformedPayloadsFailAtTheirFirstBadField) {
    struct Case {
        const char* name;
        Bytes payload;
        std::uint8_t error;
    };
    const Case cases[] = {
        {"I2C power-up without the slave address", {0x10}, 1},
        {"I2C power-up with a byte too many", {0x10, 0xA0, 0x00}, 1},
        {"block transfer without n", {0x12}, 11},
        {"block transfer with n 0", {0x12, 0, 0, 0, 0xA1, 0, 0}, 11},
        {"block transfer with n 4", {0x12, 4, 0, 0, 0xA1, 0, 0}, 11},
        {"block transfer without its count", {0x12, 2}, 12},
        {"block transfer with half its count", {0x12, 2, 0}, 12},
        {"block transfer without the slave address", {0x12, 2, 0, 0}, 14},
        {"block transfer without address byte 1", {0x12, 2, 0, 0, 0xA1}, 15},
        {"block transfer without address byte 2", {0x12, 2, 0, 0, 0xA1, 0}, 16},
        {"block transfer with a count its data disagree with", {0x12, 2, 0, 2, 0xA1, 0, 0, 0xFF}, 12},
        {"SPI power-up with a parameter", {0x1D, 0x00}, 1},
        {"SPI transfer without its write count", {0x1E, 0}, 11},
        {"SPI transfer without its read count", {0x1E, 0, 0, 0}, 13},
        {"SPI transfer without its options", {0x1E, 0, 0, 0, 0, 0}, 15},
        {"SPI transfer with a write count its bytes disagree with", {0x1E, 0, 2, 0, 0, 0, 0, 0x05}, 11},
        {"SPI transfer reading more than a reply holds", {0x1E, 0, 0, 0x01, 0xA5, 0, 0}, 13},
    };
    auto eeprom = insert(std::make_shared<I2cCard>());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(escape(c.payload), expected(kEscape, kFailedInactive, c.error));
        EXPECT_FALSE(eeprom->powered());
    }
}

TEST_F(EmuSerialEscape, AnEmptySlotMakesEveryEscapeFailMute) {
    const Bytes payloads[] = {{0x10, 0xA0}, block(2, 0xA1, 0, 0, {0xFF}), {0x1D}, transfer({0x05}, 1)};
    for (const Bytes& p : payloads) {
        SCOPED_TRACE(::testing::PrintToString(p));
        EXPECT_EQ(escape(p), expected(kEscape, kFailedNoCard, ccid::ICC_MUTE));
    }
}

TEST_F(EmuSerialEscape, TheI2cPowerUpFindsAnI2cCardAtItsSlaveAddress) {
    auto i2c = insert(std::make_shared<I2cCard>());
    EXPECT_EQ(escape({0x10, 0xA0}), expected(kEscape, kActive, 0, 0, {0x00}));
    EXPECT_TRUE(i2c->powered());
    EXPECT_TRUE(state().slot.powered);

    // A 256-byte card answers no other select address; the power goes off again.
    EXPECT_EQ(escape({0x10, 0xA8}), expected(kEscape, kFailedInactive, ccid::ICC_MUTE));
    EXPECT_FALSE(i2c->powered());

    // An SPI card is no I2C card, and loses the power it had.
    auto spiCard = insert(std::make_shared<SpiCard>());
    ASSERT_EQ(escape({0x1D})[ccid::kHeaderSize + 1], 0x42);
    EXPECT_EQ(escape({0x10, 0xA0}), expected(kEscape, kFailedInactive, ccid::ICC_MUTE));
    EXPECT_FALSE(spiCard->powered());

    reader.insertCard();
    EXPECT_EQ(escape({0x10, 0xA0}), expected(kEscape, kFailedInactive, ccid::ICC_MUTE))
        << "an asynchronous card";
}

TEST_F(EmuSerialEscape, BlockTransfersWriteAndReadTheCard) {
    auto eeprom = insert(std::make_shared<I2cCard>(I2cCard::Geometry{131072, 64, Addressing::TwoBytes}));
    eeprom->setWriteTime(0);
    const Bytes image = counted(131072, 3);
    eeprom->setContents(0, image);
    ASSERT_EQ(escape({0x10, 0xA0}), expected(kEscape, kActive, 0, 0, {0x00}));

    // A write at 0x1FFF0 (block bit for bit 16), two address bytes.
    const Bytes data = counted(16, 200);
    const Bytes write = block(3, 0xA2, 0xFF, 0xF0, data);
    EXPECT_EQ(escape(write), expected(kEscape, kActive, 0, 0, blockReply(write, 0x00)));
    EXPECT_EQ(eeprom->contents(0x1FFF0, 16), data);

    // A read of the same bytes and on round the end of the memory.
    const Bytes read = block(3, 0xA3, 0xFF, 0xF0, Bytes(20, 0xFF));
    Bytes expect = data;
    expect.insert(expect.end(), image.begin(), image.begin() + 4);
    EXPECT_EQ(escape(read), expected(kEscape, kActive, 0, 0, blockReply(read, 0x00, expect)));

    // n = 1: no address byte, the read goes on from the card's address counter.
    const Bytes current = block(1, 0xA1, 0x55, 0x55, Bytes(3, 0xFF));
    EXPECT_EQ(escape(current),
              expected(kEscape, kActive, 0, 0, blockReply(current, 0x00, {image[4], image[5], image[6]})));
}

TEST_F(EmuSerialEscape, ACardThatDoesNotAcknowledgeGetsD0) {
    auto eeprom = insert(std::make_shared<I2cCard>(I2cCard::Geometry{2048, 16, Addressing::OneByte}));
    // Every status poll of the host side here takes a poll quantum: a write time far beyond
    // what a few exchanges take.
    eeprom->setWriteTime(10 * host::kSecond);
    ASSERT_EQ(escape({0x10, 0xA0})[ccid::kOffsetStatus], kActive);
    const Bytes write = block(2, 0xA0, 0x00, 0x00, {0x01, 0x02});
    ASSERT_EQ(escape(write), expected(kEscape, kActive, 0, 0, blockReply(write, 0x00)));

    // Busy with the page: neither the next write nor a read is taken. One address byte: the
    // second is not sent.
    const Bytes next = block(2, 0xA0, 0x10, 0x00, {0x03});
    const Bytes read = block(2, 0xA1, 0x00, 0x00, {0xFF, 0xFF});
    EXPECT_EQ(escape(next), expected(kEscape, kActive, 0, 0, blockReply(next, 0xD0)));
    EXPECT_EQ(escape(read), expected(kEscape, kActive, 0, 0, blockReply(read, 0xD0)));
    EXPECT_EQ(eeprom->contents(0x10, 1), Bytes{0xFF});
    clock.advance(10 * host::kSecond);
    EXPECT_EQ(escape(read), expected(kEscape, kActive, 0, 0, blockReply(read, 0x00, {0x01, 0x02})));

    // An address past the card's blocks names no device.
    const Bytes beyond = block(2, 0xB1, 0x00, 0x00, {0xFF});
    EXPECT_EQ(escape(beyond), expected(kEscape, kActive, 0, 0, blockReply(beyond, 0xD0)));

    // Switched off, or switched to the SPI port, the card answers nothing.
    send(ccid::PC_to_RDR_IccPowerOff);
    EXPECT_EQ(escape(read), expected(kEscape, kInactive, 0, 0, blockReply(read, 0xD0)));
    ASSERT_EQ(escape({0x1D}), expected(kEscape, kInactive, 0, 0, {0x00, 0xFF}));
    EXPECT_EQ(escape(read), expected(kEscape, kInactive, 0, 0, blockReply(read, 0xD0)));
}

TEST_F(EmuSerialEscape, ABlockReplyWaitsForItsBitsOnTheBus) {
    auto eeprom = insert(std::make_shared<I2cCard>(I2cCard::Geometry{2048, 16, Addressing::OneByte}));
    ASSERT_EQ(escape({0x10, 0xA0})[ccid::kOffsetStatus], kActive);
    // Polls of a microsecond, so that the wait for the reply is what takes the time.
    const host::Nanos quantum = host::virtualPollQuantum();
    host::setVirtualPollQuantum(host::kMicrosecond);
    // Start, slave address, address byte, repeated start, slave address, 256 bytes, stop.
    const host::Nanos busTime = (1 + 9 + 9 + 1 + 9 + 9 * 256 + 1) * emu::kI2cBitTime;
    const host::Nanos before = clock.now();
    const Bytes reply = escape(block(2, 0xA1, 0, 0, Bytes(256, 0xFF)));
    const host::Nanos took = clock.now() - before;
    host::setVirtualPollQuantum(quantum);
    ASSERT_EQ(reply[ccid::kOffsetStatus], kActive);
    EXPECT_GE(took, busTime);
    EXPECT_LT(took, busTime + 5 * host::kMillisecond) << "the bytes themselves move fast";
}

TEST_F(EmuSerialEscape, TheSpiPowerUpReportsWhatAnswered) {
    struct Case {
        const char* name;
        std::shared_ptr<emu::MemoryCard> memory;  // nullptr: an asynchronous card
        std::uint8_t indication;
        std::uint8_t status;
    };
    auto stuck = std::make_shared<SpiCard>();
    stuck->setOutputStuckLow(true);
    auto protectedCard = std::make_shared<SpiCard>();
    protectedCard->setProtection(SpiCard::kWriteProtectEnable | SpiCard::kBlockProtect0);
    auto given = std::make_shared<SpiCard>();
    given->setIndication(0x7F);
    const Case cases[] = {
        {"an SPI card", std::make_shared<SpiCard>(), 0x42, kActive},
        {"a protected SPI card", protectedCard, 0xC6, kActive},
        {"an SPI card with an indication of its own", given, 0x7F, kActive},
        {"an SPI card with its output stuck low", stuck, 0x00, kActive},
        {"an I2C card", std::make_shared<I2cCard>(), 0xFF, kInactive},
        {"an asynchronous card", nullptr, 0xFF, kInactive},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.memory) {
            reader.insertCard(c.memory);
        } else {
            reader.insertCard();
        }
        EXPECT_EQ(escape({0x1D}), expected(kEscape, c.status, 0, 0, {0x00, c.indication}));
        if (auto spiCard = std::dynamic_pointer_cast<SpiCard>(c.memory)) {
            EXPECT_EQ(spiCard->status() & SpiCard::kWriteEnableLatch, 0);
        }
    }
}

TEST_F(EmuSerialEscape, SpiTransfersRunOneChipSelectPeriodEach) {
    auto eeprom = insert(std::make_shared<SpiCard>());
    eeprom->setWriteTime(0);
    const Bytes image = counted(512, 7);
    eeprom->setContents(0, image);
    // Before any SPI power-up the port reaches no card: the line stays high.
    EXPECT_EQ(escape(transfer({0x03, 0x00}, 2)), expected(kEscape, kInactive, 0, 0, {0x00, 0xFF, 0xFF}));
    ASSERT_EQ(escape({0x1D}), expected(kEscape, kActive, 0, 0, {0x00, 0x42}));

    // The options change nothing on this reader.
    const Bytes reply = {0x00, image[0x10B], image[0x10C], image[0x10D], image[0x10E]};
    EXPECT_EQ(escape(transfer({0x0B, 0x0B}, 4)), expected(kEscape, kActive, 0, 0, reply));
    EXPECT_EQ(escape(transfer({0x0B, 0x0B}, 4, 0x01, 0x02)), expected(kEscape, kActive, 0, 0, reply));

    // Enable, write, status: each its own chip-select period.
    EXPECT_EQ(escape(transfer({0x06}, 0)), expected(kEscape, kActive, 0, 0, {0x00}));
    EXPECT_EQ(escape(transfer({0x02, 0x20, 0xAA, 0xBB}, 0)), expected(kEscape, kActive, 0, 0, {0x00}));
    EXPECT_EQ(escape(transfer({0x05}, 2)), expected(kEscape, kActive, 0, 0, {0x00, 0x00, 0x00}));
    EXPECT_EQ(eeprom->contents(0x20, 2), (Bytes{0xAA, 0xBB}));
}

}  // namespace
