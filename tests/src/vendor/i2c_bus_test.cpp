// The I2C bus pass-through through the caller's side: the request brought into the reader's
// byte order, the addresses kept out of reach (and the reader's devices seen unchanged behind
// them), the length limits, and the reader's answer copied whole or not at all.
#include "emu/reader/i2c_bus.h"

#include <gtest/gtest.h>

#include "vendor/i2c_bus.h"
#include "vendor/vendor_ioctl.h"
#include "vendor_fixture.h"

namespace vktest {
namespace {

namespace ccid = emu::ccid;
using Bus = emu::ReaderI2cBus;

// The vendor request: byte 0 any, 10, op, L (little-endian), slave, w1, w2, data.
Bytes busRequest(std::uint8_t op, std::uint8_t slave, std::uint8_t w1, std::uint8_t w2, const Bytes& data,
                 std::uint8_t selector = 0x10) {
    // The count is taken from the data, low byte first: 413 bytes give 9D 01. Reads in these tests
    // carry data as well, as many filler bytes as they want back.
    Bytes r = {0x00,
               selector,
               op,
               static_cast<std::uint8_t>(data.size()),
               static_cast<std::uint8_t>(data.size() >> 8),
               slave,
               w1,
               w2};
    return concat(r, data);
}

class I2cBusRequests : public VendorTest {
protected:
    void SetUp() override { start(); }
    // Looks at the emulated devices directly, past the driver and its address check.
    Bus& bus() { return reader_->firmware().i2cBus(); }
};

TEST_F(I2cBusRequests, TheRequestTravelsInTheReadersByteOrder) {
    const Bytes request = {0x00, 0x10, 0x05, 0x03, 0x00, 0xA0, 0x01, 0x02, 0xAA, 0xBB, 0xCC};
    const auto r = vendor(VENDOR_I2C_BUS, request, 16);
    ASSERT_EQ(r.status, STATUS_SUCCESS) << traffic();
    // Two things change on the way: byte 0 becomes 0x0F, and the count 03 00 is turned into 00 03.
    // The slave, w1, w2 and the data travel as they are.
    EXPECT_EQ(escapes(ccid::ESC_I2C_BUS),
              (std::vector<Bytes>{{0x0F, 0x10, 0x05, 0x00, 0x03, 0xA0, 0x01, 0x02, 0xAA, 0xBB, 0xCC}}));
    // The whole answer of the reader: its status byte.
    EXPECT_EQ(r.information, 1u);
    EXPECT_EQ(r.output, Bytes{0x00});
    EXPECT_EQ(bus().contents(Bus::kFreeEeprom, 0x02, 3), (Bytes{0xAA, 0xBB, 0xCC}));

    // And back: a read of the same bytes, the answer behind the status.
    const auto read = vendor(VENDOR_I2C_BUS, busRequest(0x01, 0xA1, 0x00, 0x02, Bytes(3, 0x00)), 16);
    // Bit 0 of the slave byte is the direction, so 0xA0 writes to and 0xA1 reads from the same
    // device.
    ASSERT_EQ(read.status, STATUS_SUCCESS);
    EXPECT_EQ(read.output, (Bytes{0x00, 0xAA, 0xBB, 0xCC}));
}

TEST_F(I2cBusRequests, TheReadersOwnDevicesAreOutOfReach) {
    struct Case {
        std::uint8_t slave;
        bool refused;
        Bytes answer;  // when passed: the reader's status byte (00 done, 01 nobody there) and a read's byte
    };
    // Refused are 0xA2, 0xA3 and 0xA8 to 0xAF, so both directions of each device. The row for 0xA0
    // has to come before that for 0xA1, because its write stores the 0x3C that the read then
    // returns.
    const Case cases[] = {
        {0xA2, true, {}},      {0xA3, true, {}},      {0xA8, true, {}},      {0xA9, true, {}},
        {0xAA, true, {}},      {0xAB, true, {}},      {0xAC, true, {}},      {0xAD, true, {}},
        {0xAE, true, {}},      {0xAF, true, {}},      {0xA0, false, {0x00}}, {0xA1, false, {0x00, 0x3C}},
        {0xA4, false, {0x01}}, {0xA5, false, {0x01}}, {0xA6, false, {0x01}}, {0xA7, false, {0x01}},
        {0x50, false, {0x01}},
    };
    // Copied before the requests run, and over the full 256 bytes of each block, so a write that
    // got through would show wherever it landed.
    const Bytes configuration = bus().contents(Bus::kConfigurationMemory, 0, 256);
    Bytes production;
    for (std::uint8_t block : {0xA8, 0xAA, 0xAC, 0xAE})
        production = concat(production, bus().contents(block, 0, 256));
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.slave));
        EXPECT_EQ(IsDisbledSlaveAddress(c.slave), c.refused ? 1 : 0);
        clearTraffic();
        // A write of one byte at 0x70 (with the read bit, a read of it).
        const auto r = vendor(VENDOR_I2C_BUS, busRequest(0x05, c.slave, 0x00, 0x70, {0x3C}), 16);
        if (c.refused) {
            EXPECT_EQ(r.status, STATUS_INVALID_PARAMETER);
            EXPECT_EQ(r.information, 0u);
            EXPECT_TRUE(requestTraffic().empty());
        } else {
            // An absent device is not a failed request. The exchange with the reader worked, and
            // its status byte 0x01 is handed to the caller as the answer.
            EXPECT_EQ(r.status, STATUS_SUCCESS);
            EXPECT_EQ(r.output, c.answer);
            EXPECT_EQ(escapes(ccid::ESC_I2C_BUS).size(), 1u);
        }
    }
    EXPECT_EQ(bus().contents(Bus::kConfigurationMemory, 0, 256), configuration);
    Bytes after;
    for (std::uint8_t block : {0xA8, 0xAA, 0xAC, 0xAE}) after = concat(after, bus().contents(block, 0, 256));
    EXPECT_EQ(after, production);
    // This write has to arrive, or the unchanged memories above would say nothing about the
    // address check.
    EXPECT_EQ(bus().contents(Bus::kFreeEeprom, 0x70, 1), Bytes{0x3C}) << "the allowed device took the write";
}

TEST_F(I2cBusRequests, LengthsSelectorAndRoomAreChecked) {
    struct Case {
        const char* name;
        Bytes request;
        std::size_t room;
        NTSTATUS status;
        bool sent;
    };
    Bytes announcedTooLong = busRequest(0x01, 0xA1, 0, 0, Bytes(3, 0));
    announcedTooLong[3] = 0x9E;  // 414
    announcedTooLong[4] = 0x01;
    // The head takes 8 bytes, so 413 data bytes make 421, and one byte more is refused before
    // sending. A read of 3 bytes is answered with 4: a room of 3 fails although the request has
    // already gone out, and a room of 4 is enough.
    const Case cases[] = {
        {"413 bytes: a payload of 421", busRequest(0x00, 0xA1, 0, 0, Bytes(413, 0)), 512, STATUS_SUCCESS,
         true},
        {"414 bytes", busRequest(0x00, 0xA1, 0, 0, Bytes(414, 0)), 512, STATUS_INVALID_PARAMETER, false},
        {"414 announced, 3 there", announcedTooLong, 512, STATUS_INVALID_PARAMETER, false},
        {"another selector", busRequest(0x01, 0xA1, 0, 0, Bytes(3, 0), 0x11), 16, STATUS_INVALID_PARAMETER,
         false},
        {"byte 0 is anything",
         [] {
             Bytes r = busRequest(0x01, 0xA1, 0, 0, Bytes(3, 0));
             r[0] = 0x77;
             return r;
         }(),
         16, STATUS_SUCCESS, true},
        {"no data at all", busRequest(0x01, 0xA1, 0, 0, {}), 16, STATUS_SUCCESS, true},
        {"a reply with no room", busRequest(0x01, 0xA1, 0, 0, Bytes(3, 0)), 3, STATUS_BUFFER_TOO_SMALL, true},
        {"a reply with room for exactly itself", busRequest(0x01, 0xA1, 0, 0, Bytes(3, 0)), 4, STATUS_SUCCESS,
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clearTraffic();
        const auto r = vendor(VENDOR_I2C_BUS, c.request, c.room);
        EXPECT_EQ(r.status, c.status) << traffic();
        const auto sent = escapes(ccid::ESC_I2C_BUS);
        EXPECT_EQ(sent.size(), c.sent ? 1u : 0u);
        if (c.sent) {
            EXPECT_EQ(sent[0].size(), c.request.size());
            // Byte 0 from the caller is overwritten and not sent on, 0x77 included, which is why
            // the message keeps its length.
            EXPECT_EQ(sent[0][0], 0x0F);
        }
        if (c.status == STATUS_SUCCESS) {
            const std::size_t length = c.request[3] | c.request[4] << 8;
            const bool reading = (c.request[5] & 1) != 0;
            // The reader's status byte counts for both directions, and a read adds the announced
            // length: 413 bytes give 414, a read of no bytes gives 1.
            EXPECT_EQ(r.information, 1 + (reading ? length : 0));
        } else {
            EXPECT_EQ(r.information, 0u);
        }
    }
}

}  // namespace
}  // namespace vktest
