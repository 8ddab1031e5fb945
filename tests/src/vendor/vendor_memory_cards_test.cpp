// Memory cards as an application reaches them: the power request finds the card, and the vendor
// requests read, write and drive its contacts; the card's memory is checked afterwards.
#include <gtest/gtest.h>

#include <array>

#include "emu/card/i2c_card.h"
#include "emu/card/spi_card.h"
#include "emu/card/sync_card.h"
#include "vendor/vendor_ioctl.h"
#include "vendor_fixture.h"

namespace vktest {
namespace {

namespace ccid = emu::ccid;

// The synchronous command record: two words, then control, address and data bytes (or steps).
Bytes syncRequest(ULONG word0, ULONG word1, const Bytes& tail) {
    // Both words go out as little-endian 32-bit values. syncWrite puts its bit count in the first,
    // syncRead in the second.
    return concat(concat(le32(word0), le32(word1)), tail);
}

class VendorMemoryCards : public VendorTest {
protected:
    // The bit count covers the control and address bytes (16 bits) as well as the data, so 40 data
    // bytes give 16 + 320 = 336. The second word is 0 because nothing is read back.
    host::io::IoResult syncWrite(ULONG n, std::uint8_t control, std::uint8_t address, const Bytes& data) {
        const auto bits = static_cast<ULONG>(16 + 8 * data.size());
        return vendor(n, syncRequest(bits, 0, concat({control, address}, data)));
    }
    // Here the first word is 0 and the second holds the bits to read: 256 bytes give 2048. A 0x00
    // fills the place of the data byte, and the output buffer is exactly count bytes long.
    host::io::IoResult syncRead(ULONG n, std::uint8_t control, std::uint8_t address, std::size_t count) {
        return vendor(n, syncRequest(0, static_cast<ULONG>(8 * count), {control, address, 0x00}), count);
    }
};

TEST_F(VendorMemoryCards, TwoWireCardReadWriteStepsAndContacts) {
    start();
    auto card = insert(std::make_shared<emu::TwoWireCard>());
    // Kept to the end of the test: the read must return it, and the final memory check is built
    // from it.
    const Bytes before = pattern(256, 3);
    card->setMainMemory(0, before);
    card->setReferenceData({0x21, 0x43, 0x65});
    ASSERT_EQ(coldReset(), STATUS_SUCCESS);
    EXPECT_EQ(rx().SyncCardActive, 1);
    EXPECT_EQ(vendor(VENDOR_GET_USED_TA1, {}, 4).output, le32(0)) << "no asynchronous card";

    auto r = syncRead(VENDOR_SYNC_TRANSFER_2WIRE, emu::TwoWireCard::kReadMainMemory, 0x00, 256);
    ASSERT_EQ(r.status, STATUS_SUCCESS) << traffic();
    EXPECT_EQ(r.information, 256u);
    EXPECT_EQ(r.output, before);

    // Writes need the code presented first.
    ASSERT_EQ(
        syncWrite(VENDOR_SYNC_WRITE_2WIRE, emu::TwoWireCard::kUpdateSecurityMemory, 0x00, {0xFE}).status,
        STATUS_SUCCESS);
    const Bytes code = {0x21, 0x43, 0x65};
    // The three code bytes are compared one request at a time, at security memory addresses 1 to
    // 3. The compares stand between the write of 0xFE to address 0 and the write of 0xFF that sets
    // its bits again.
    for (std::uint8_t i = 0; i < 3; ++i) {
        syncWrite(VENDOR_SYNC_WRITE_2WIRE, emu::TwoWireCard::kCompareVerificationData,
                  static_cast<std::uint8_t>(i + 1), {code[i]});
    }
    syncWrite(VENDOR_SYNC_WRITE_2WIRE, emu::TwoWireCard::kUpdateSecurityMemory, 0x00, {0xFF});
    // The statuses of the compares are not looked at, so this is where a code that was not
    // accepted shows, before the main memory write that depends on it.
    ASSERT_TRUE(card->verified());
    const Bytes data = pattern(40, 9);
    r = syncWrite(VENDOR_SYNC_WRITE_2WIRE, emu::TwoWireCard::kUpdateMainMemory, 0x80, data);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 0u);
    // All 256 bytes are compared, so a write that strays outside 0x80 to 0xA7 fails the test too.
    Bytes expected = before;
    std::copy(data.begin(), data.end(), expected.begin() + 0x80);
    EXPECT_EQ(card->mainMemory(), expected);

    // Eight idle steps: the data line reads high at each.
    r = vendor(VENDOR_SYNC_TRANSPARENT, syncRequest(8, 0, Bytes(8, 0xCC)), 4);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    // The eight steps come back packed one bit each, so one byte is returned although the buffer
    // has room for four.
    EXPECT_EQ(r.output, Bytes{0xFF});

    // The auxiliary contacts: set, then read back, each by its own code.
    r = vendor(VENDOR_WRITE_C4, {0x01}, 4);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 0u);
    EXPECT_EQ(vendor(VENDOR_READ_C4, {}, 1).output, Bytes{0x01});
    // C8 must still be low after C4 was raised, which shows that the two contacts are driven
    // separately.
    EXPECT_EQ(vendor(VENDOR_READ_C8, {}, 1).output, Bytes{0x00});
    EXPECT_EQ(vendor(VENDOR_WRITE_C8, {0x01}).status, STATUS_SUCCESS);
    // This read carries an input byte of 0, which must not drive the contact: C8 still reads 1.
    r = vendor(VENDOR_READ_C8, {0x00}, 1);
    EXPECT_EQ(r.information, 1u);
    EXPECT_EQ(r.output, Bytes{0x01});
    EXPECT_EQ(escapes(ccid::ESC_CONTACTS_C4_C8).back(), (Bytes{0x13, 4, 0}));

    EXPECT_EQ(vendor(VENDOR_SYNC_RESET).status, STATUS_SUCCESS);
    EXPECT_EQ(vendor(VENDOR_SYNC_RESET_AGAIN).status, STATUS_SUCCESS);
}

TEST_F(VendorMemoryCards, ThreeWireCardWritesAndReadsAcrossItsAddressBits) {
    start();
    auto card = insert(std::make_shared<emu::ThreeWireCard>());
    card->setCode({0x5A, 0xA5});
    ASSERT_EQ(coldReset(), STATUS_SUCCESS);
    // The top two bits of the control byte carry address bits 9 and 8, so 0xF2 with 0xFD addresses
    // 0x3FD. The next request presents both code bytes at once, from 0x3FE on.
    syncWrite(VENDOR_SYNC_WRITE_3WIRE, 0xF2, 0xFD, {0xFE});
    syncWrite(VENDOR_SYNC_WRITE_3WIRE, 0xCD, 0xFE, {0x5A, 0xA5});
    ASSERT_TRUE(card->verified());

    // From 0x1F0 on: address bit 8 in bit 6 of the control byte, and the second chunk past 0x2FF.
    const Bytes data = pattern(280, 4);
    // 0x40 with address byte 0xF0 gives 0x1F0, and 280 bytes from there end at 0x307, so the high
    // address bits must change twice on the way.
    auto r = syncWrite(VENDOR_SYNC_WRITE_3WIRE, 0x40 | emu::ThreeWireCard::kWriteErase, 0xF0, data);
    ASSERT_EQ(r.status, STATUS_SUCCESS) << traffic();
    const Bytes memory = card->memory();
    // Looks at the card's memory directly, since a write and a read with the same addressing
    // mistake would agree with each other.
    EXPECT_EQ(Bytes(memory.begin() + 0x1F0, memory.begin() + 0x1F0 + 280), data);

    r = syncRead(VENDOR_SYNC_TRANSFER_3WIRE, 0x40 | emu::ThreeWireCard::kRead8Bits, 0xF0, 280);
    ASSERT_EQ(r.status, STATUS_SUCCESS) << traffic();
    EXPECT_EQ(r.output, data);
}

TEST_F(VendorMemoryCards, I2cCardWritesAndReadsAcrossPagesAndThe64KiBCut) {
    start();
    // The card holds 128 KiB, but two address bytes reach only 64 KiB, so the upper half needs the
    // block bit in the slave address.
    auto card = insert(std::make_shared<emu::I2cCard>(
        emu::I2cCard::Geometry{131072, 64, emu::I2cCard::Addressing::TwoBytes}));
    // Sent before the reset, with the page size (64) and the number of address bytes (2) of the
    // geometry above.
    ASSERT_EQ(vendor(VENDOR_I2C_INIT, {64, 2, 0, 0, 0, 0}).status, STATUS_SUCCESS);
    ASSERT_EQ(coldReset(), STATUS_SUCCESS);
    EXPECT_EQ(rx().I2cCardActive, 1);
    EXPECT_EQ(vendor(VENDOR_GET_USED_TA1, {}, 4).output, le32(0)) << "no asynchronous card";

    // The 200 bytes run from 0xFFA0 to 0x10067: 96 lie below the 64 KiB line and 104 above it. The
    // start is also 32 bytes into a page.
    const ULONG address = 0xFFA0;
    const Bytes data = pattern(200, 2);
    auto r = vendor(VENDOR_I2C_WRITE, concat(concat(le32(address), le32(200)), data), 0);
    ASSERT_EQ(r.status, STATUS_SUCCESS) << traffic();
    EXPECT_EQ(r.information, 0u);
    EXPECT_EQ(card->contents(address, 200), data);
    // The bytes on either side must keep their 0xFF, which catches a write that wraps within a
    // page or runs on too far.
    EXPECT_EQ(card->contents(address - 1, 1), Bytes{0xFF});
    EXPECT_EQ(card->contents(address + 200, 1), Bytes{0xFF});
    // Chunks end at page ends; the one that reaches 64 KiB goes no further, and the rest is
    // addressed through the block bit.
    std::vector<std::uint8_t> slaves;
    for (const auto& e : escapes(ccid::ESC_I2C_BLOCK)) slaves.push_back(e[4]);
    EXPECT_NE(std::find(slaves.begin(), slaves.end(), 0xA0), slaves.end());
    EXPECT_NE(std::find(slaves.begin(), slaves.end(), 0xA2), slaves.end());

    // Without this the escapes of the write would be counted with those of the read below.
    clearTraffic();
    r = vendor(VENDOR_I2C_READ, concat(le32(address), le32(200)), 200);
    ASSERT_EQ(r.status, STATUS_SUCCESS) << traffic();
    EXPECT_EQ(r.information, 200u);
    EXPECT_EQ(r.output, data);
    EXPECT_GE(escapes(ccid::ESC_I2C_BLOCK).size(), 2u) << "cut at 64 KiB";
}

TEST_F(VendorMemoryCards, SpiCardTransfersAreTheApplicationsOwn) {
    emu::ReaderConfig config;
    // The SPI capability belongs to the reader's configuration, so it has to be set before the
    // start.
    config.capabilities = emu::kCapSpi;
    start(config);
    auto card = insert(std::make_shared<emu::SpiCard>(emu::SpiCard::Geometry{512, 16, 1}));
    ASSERT_EQ(coldReset(), STATUS_SUCCESS) << traffic();
    EXPECT_EQ(rx().SPICardActive, 1);

    // The request opens with the write length and the read count, each a little-endian 16-bit
    // value, then two zero bytes. A command, an address and four data bytes make the header 06 00
    // 00 00 00 00.
    auto transfer = [&](const Bytes& out, USHORT readCount) {
        Bytes request = {static_cast<std::uint8_t>(out.size()),
                         static_cast<std::uint8_t>(out.size() >> 8),
                         static_cast<std::uint8_t>(readCount),
                         static_cast<std::uint8_t>(readCount >> 8),
                         0,
                         0};
        return vendor(VENDOR_SPI_TRANSFER, concat(request, out), readCount);
    };
    // The write enable is a transfer of its own and has to come before the write.
    EXPECT_EQ(transfer({emu::SpiCard::kWriteEnable}, 0).status, STATUS_SUCCESS);
    const Bytes data = {0x11, 0x22, 0x33, 0x44};
    EXPECT_EQ(transfer(concat({emu::SpiCard::kWrite, 0x20}, data), 0).status, STATUS_SUCCESS);
    EXPECT_EQ(card->contents(0x20, 4), data);
    // A serial EEPROM is busy for a while after a write, so time passes before the read.
    DriverHarness::pass(20);
    // Starts two bytes early and ends two bytes late (0x1E to 0x25), so the data must appear at
    // its exact place between untouched bytes.
    const auto r = transfer({emu::SpiCard::kRead, 0x1E}, 8);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 8u);
    EXPECT_EQ(r.output, (Bytes{0xFF, 0xFF, 0x11, 0x22, 0x33, 0x44, 0xFF, 0xFF}));
}

}  // namespace
}  // namespace vktest
