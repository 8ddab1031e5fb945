// I2C memory cards on a started device with an emulated reader: the power-up and what it leaves
// set, the chunks of block reads and page-wise writes in each addressing mode (the commands the
// reader received, and the bytes that reached the card or came back from it), the requests
// refused before anything is sent, the retry limits against a card busy with its write cycle,
// the card found absent, and replies that do not fit.
#include "memcard/i2c_cards.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "async/card_power.h"
#include "emu/card/card.h"
#include "emu/card/i2c_card.h"
#include "emu/card/spi_card.h"
#include "emu/reader/reply_faults.h"
#include "records/reader_extension.h"
#include "serial_card_fixture.h"

namespace vktest {
namespace {

using emu::I2cCard;
using Geometry = I2cCard::Geometry;
using Addressing = I2cCard::Addressing;

// The ATR expected after a successful I2C power-up. Its length of six bytes is what the exact-fit
// and one-byte-short reply buffers below are measured against.
const Bytes kI2cAtr = {0x3B, 0x04, 0x49, 0x32, 0x43, 0x2E};

// The head of one block transfer as the reader received it.
struct Chunk {
    std::size_t count;
    // 0xA0 plus the address bits above the address bytes, shifted left by one, with bit 0 set for
    // a read. Address 0x1FA with one address byte has 1 above the low byte: 0xA2 to write, 0xA3 to
    // read.
    std::uint8_t slave;
    // With one address byte this is the low byte of the address and address2 is 0. With two,
    // address1 is the high and address2 the low byte of the lower 16 bits.
    std::uint8_t address1;
    std::uint8_t address2;

    bool operator==(const Chunk&) const = default;
    // Lets a failed comparison print readable chunks. The bytes are cast to int because they would
    // print as characters, and std::dec is restored because std::hex stays set on the stream.
    friend std::ostream& operator<<(std::ostream& os, const Chunk& c) {
        return os << "{" << c.count << " bytes, slave 0x" << std::hex << int(c.slave) << ", address 0x"
                  << int(c.address1) << " 0x" << int(c.address2) << std::dec << "}";
    }
};

// Address and length, four bytes each, low byte first: 16 bytes at 0x100 become 00 01 00 00 10 00
// 00 00.
Bytes readRequest(ULONG address, ULONG length) {
    Bytes r;
    appendLe32(r, address);
    appendLe32(r, length);
    return r;
}

// A write request has the same eight-byte head as a read, followed by the data; the length field
// is taken from the data's size.
Bytes writeRequest(ULONG address, const Bytes& data) {
    Bytes r = readRequest(address, static_cast<ULONG>(data.size()));
    r.insert(r.end(), data.begin(), data.end());
    return r;
}

// Adds I2C shorthands to the started-device fixture: building requests, powering up a card, and
// taking the block commands the reader received apart into chunks.
class I2cDevice : public SerialCardDevice {
public:
    // A started device and a card of that geometry that takes its pages at once, powered up.
    std::shared_ptr<I2cCard> powered(const Geometry& geometry) {
        start();
        auto card = insert(std::make_shared<I2cCard>(geometry));
        // With no write time a page is done at once, so a test sees no retries unless it sets a
        // busy time itself.
        card->setWriteTime(0);
        // EXPECT and not ASSERT, because an ASSERT returns without a value and this function must
        // return the card.
        EXPECT_EQ(callBare(I2cPowerUp), STATUS_SUCCESS) << traffic();
        // Drops the power-up from the record, so that tests count only their own commands.
        clearTraffic();
        return card;
    }

    // The reply buffer is exactly as long as the data asked for; tests that need another size go
    // through call() directly.
    NTSTATUS read(ULONG address, ULONG length) { return call(I2cRead, readRequest(address, length), length); }
    NTSTATUS write(ULONG address, const Bytes& data) {
        return call(I2cWrite, writeRequest(address, data), 0);
    }

    // Reads and writes use the same escape, so this returns both, in the order the reader received
    // them.
    std::vector<Bytes> blocks() const { return escapes(emu::ccid::ESC_I2C_BLOCK); }
    // Each block transfer's head, and the mode byte every one of them must carry.
    std::vector<Chunk> chunks(std::uint8_t mode) const {
        std::vector<Chunk> out;
        for (const Bytes& p : blocks()) {
            EXPECT_EQ(p[1], mode + 1) << "byte 1 is the addressing mode + 1";
            // The count is sent high byte first: 01 11 is 273.
            const std::size_t count = p[2] << 8 | p[3];
            // Seven head bytes and then as many bytes as the count says. This holds for reads too,
            // whose commands carry filler where the data will be.
            EXPECT_EQ(p.size(), 7 + count);
            out.push_back({count, p[4], p[5], p[6]});
        }
        return out;
    }
};

TEST(I2cCards, PowerUpReportsTheI2cAtrOnlyWhenAnI2cCardAnswers) {
    enum class Slot { I2c, Spi, Asynchronous };
    struct Case {
        const char* name;
        Slot slot;
        std::size_t replySize;  // 0: no reply buffer
        NTSTATUS status;
        bool atrInReply;
    };
    const Case cases[] = {
        {"an I2C card, room for the ATR", Slot::I2c, 64, STATUS_SUCCESS, true},
        {"an I2C card, room for exactly the ATR", Slot::I2c, 6, STATUS_SUCCESS, true},
        {"an I2C card, one byte too little room", Slot::I2c, 5, STATUS_SUCCESS, false},
        {"an I2C card, no reply buffer", Slot::I2c, 0, STATUS_SUCCESS, false},
        // The reader finds the card mute: ICC_MUTE with a card present.
        {"an SPI card", Slot::Spi, 64, STATUS_IO_TIMEOUT, false},
        {"an asynchronous card", Slot::Asynchronous, 64, STATUS_IO_TIMEOUT, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SerialCardDevice t;
        t.start();
        // Stays null for the asynchronous card, which is not a memory card; the power check on
        // failure skips it for that reason.
        std::shared_ptr<emu::MemoryCard> memory;
        if (c.slot == Slot::I2c) memory = t.insert(std::make_shared<I2cCard>());
        if (c.slot == Slot::Spi) memory = t.insert(std::make_shared<emu::SpiCard>());
        if (c.slot == Slot::Asynchronous) t.insert(std::make_shared<emu::Card>());
        // Taken after the card went in, so that it already includes what the insertion did to the
        // state.
        const ULONG stateBefore = t.sc().ReaderCapabilities.CurrentState;
        // Clears the ATR length and the protocol, so that values found afterwards were set by this
        // power-up. The lock is held because the device's own threads use the same fields.
        t.locked([&] {
            t.sc().CardCapabilities.ATR.Length = 0;
            t.sc().CardCapabilities.Protocol.Selected = 0;
        });

        const NTSTATUS status = c.replySize ? t.call(I2cPowerUp, {}, c.replySize) : t.callBare(I2cPowerUp);
        EXPECT_EQ(status, c.status) << t.traffic();
        // Exactly one power-up command in every case: a mute card is not tried again.
        EXPECT_EQ(t.escapes(emu::ccid::ESC_I2C_POWER_UP), (std::vector<Bytes>{{0x10, 0xA0}}));
        const auto& caps = t.sc().CardCapabilities;
        if (c.status == STATUS_SUCCESS) {
            // The ATR is stored in the card capabilities whatever the size of the caller's buffer;
            // a buffer that is too small or absent does not make the power-up fail.
            EXPECT_EQ(Bytes(caps.ATR.Buffer, caps.ATR.Buffer + caps.ATR.Length), kI2cAtr);
            EXPECT_EQ(t.sc().ReaderCapabilities.CurrentState, ULONG(SCARD_SPECIFIC));
            EXPECT_EQ(caps.Protocol.Selected, ULONG(SCARD_PROTOCOL_T0));
            EXPECT_TRUE(memory->powered());
        } else {
            // A failed power-up must leave the ATR length, state and protocol as they were before
            // the call.
            EXPECT_EQ(caps.ATR.Length, 0);
            EXPECT_EQ(t.sc().ReaderCapabilities.CurrentState, stateBefore);
            EXPECT_EQ(caps.Protocol.Selected, 0u);
            if (memory) {
                EXPECT_FALSE(memory->powered());
            }
        }
        if (c.atrInReply) {
            EXPECT_EQ(Bytes(t.reply_.begin(), t.reply_.begin() + 6), kI2cAtr);
            EXPECT_EQ(t.information_, 6u);
        } else {
            // The ATR is copied whole or not at all: with five bytes of room the buffer keeps its
            // fill pattern and the byte count is not written.
            EXPECT_TRUE(std::all_of(t.reply_.begin(), t.reply_.end(),
                                    [](auto b) { return b == SerialCardDevice::kFill; }));
            EXPECT_EQ(t.information_, SerialCardDevice::kUntouched);
        }
    }
}

TEST(I2cCards, APowerRequestFindsTheCardAndAPowerDownSwitchesItOff) {
    I2cDevice t;
    t.start();
    auto card = t.insert(std::make_shared<I2cCard>(Geometry{2048, 16, Addressing::OneByte}));
    card->setContents(0x100, pattern(16));
    // Set before the power request, to show below that the request does not reset page size and
    // mode.
    ASSERT_EQ(t.init(16, 1), STATUS_SUCCESS);

    ASSERT_EQ(t.call(CardPower, {}, 64, SCARD_COLD_RESET), STATUS_SUCCESS) << t.traffic();
    EXPECT_EQ(Bytes(t.reply_.begin(), t.reply_.begin() + 6), kI2cAtr);
    EXPECT_EQ(t.information_, 6u);
    // Only one of the three memory card flags may be set after the search.
    EXPECT_EQ(t.rx().I2cCardActive, 1);
    EXPECT_EQ(t.rx().SyncCardActive, 0);
    EXPECT_EQ(t.rx().SPICardActive, 0);
    EXPECT_EQ(t.sc().ReaderCapabilities.CurrentState, ULONG(SCARD_SPECIFIC));
    EXPECT_EQ(t.sc().CardCapabilities.Protocol.Selected, ULONG(SCARD_PROTOCOL_T0));
    EXPECT_TRUE(card->powered());
    // The card's parameters belong to the application; a power request leaves them.
    EXPECT_EQ(t.rx().I2cPageSize, 16);
    EXPECT_EQ(t.rx().I2cAddressMode, 1);
    // Uses the kept mode and does not only look at the field: with a lost mode the read would not
    // address 0x100.
    ASSERT_EQ(t.read(0x100, 16), STATUS_SUCCESS);
    EXPECT_EQ(t.reply_, pattern(16));

    // From here on the counts cover the power-down and the failing read after it.
    t.clearTraffic();
    ASSERT_EQ(t.call(CardPower, {}, 0, SCARD_POWER_DOWN), STATUS_SUCCESS);
    EXPECT_EQ(t.received(emu::ccid::PC_to_RDR_IccPowerOff), 1u);
    EXPECT_FALSE(card->powered());
    EXPECT_EQ(t.sc().ReaderCapabilities.CurrentState, ULONG(SCARD_SWALLOWED));
    EXPECT_EQ(t.rx().I2cCardActive, 1) << "kept until the next reset request";
    EXPECT_EQ(t.rx().I2cPageSize, 16);

    // Switched off, the card acknowledges nothing.
    EXPECT_EQ(t.read(0x100, 16), STATUS_UNSUCCESSFUL);
    // A card that does not acknowledge looks the same as a busy one, so the read uses up all its
    // attempts before it fails.
    EXPECT_EQ(t.blocks().size(), std::size_t{I2C_READ_ATTEMPTS});

    t.clearTraffic();
    // The power-off command is sent even though the card is already off.
    EXPECT_EQ(t.callBare(I2cPowerOff), STATUS_SUCCESS);
    EXPECT_EQ(t.received(emu::ccid::PC_to_RDR_IccPowerOff), 1u);
}

TEST(I2cCards, InitTakesPageSizeAndModeAndIgnoresTheRest) {
    I2cDevice t;
    t.start();
    // Six bytes is the shortest request accepted. Byte 0 is the page size and byte 1 the mode; a
    // page size of 0 is stored as it is, and the writes treat it as 256.
    ASSERT_EQ(t.call(I2cInit, {0, 2, 0xAA, 0xBB, 0xCC, 0xDD}, 0), STATUS_SUCCESS);
    EXPECT_EQ(t.rx().I2cPageSize, 0);
    EXPECT_EQ(t.rx().I2cAddressMode, 2);
    EXPECT_EQ(t.information_, 0u);
    // A seventh byte is allowed and ignored.
    ASSERT_EQ(t.call(I2cInit, {32, 1, 0, 0, 0, 0, 0xFF}, 0), STATUS_SUCCESS);
    EXPECT_EQ(t.rx().I2cPageSize, 32);
    EXPECT_EQ(t.rx().I2cAddressMode, 1);
    // Covers both calls: the settings stay in the driver and no block command goes to the card.
    EXPECT_EQ(t.escapes(emu::ccid::ESC_I2C_BLOCK).size(), 0u);
}

TEST(I2cCards, WritesGoOutPageByPageWithTheirAddressing) {
    struct Case {
        const char* name;
        Geometry geometry;
        // The page size given to I2cInit, which decides the cuts. It is a byte, so 256 has to be
        // passed as 0, and it may differ from the page of the emulated card.
        std::uint8_t page;
        std::uint8_t mode;
        ULONG address;
        std::size_t length;
        std::vector<Chunk> chunks;
    };
    // A chunk ends at the next page boundary or at the end of the data. From 0x1FA with pages of
    // 16 the boundary is 0x200, so 6 bytes go first, then 16 at 0x200, and the last 8 of 30 at
    // 0x210. With two address bytes a chunk also ends at 64 KiB: of a 48-byte page at 0xFFF0 only
    // 16 bytes fit below 0x10000, and a full 48 follow from there.
    const Case cases[] = {
        {"one address byte: 30 bytes at 0x1FA in pages of 16",
         {2048, 16, Addressing::OneByte},
         16,
         1,
         0x1FA,
         30,
         {{6, 0xA2, 0xFA, 0x00}, {16, 0xA4, 0x00, 0x00}, {8, 0xA4, 0x10, 0x00}}},
        {"one address byte: 20 bytes at 0x1FA in pages of 16",
         {2048, 16, Addressing::OneByte},
         16,
         1,
         0x1FA,
         20,
         {{6, 0xA2, 0xFA, 0x00}, {14, 0xA4, 0x00, 0x00}}},
        {"one address byte: up to the card's 2048th byte",
         {2048, 16, Addressing::OneByte},
         16,
         1,
         0x7F0,
         16,
         {{16, 0xAE, 0xF0, 0x00}}},
        {"two address bytes: page size 0 stands for 256",
         {65536, 256, Addressing::TwoBytes},
         0,
         2,
         0x1F0,
         300,
         {{16, 0xA0, 0x01, 0xF0}, {256, 0xA0, 0x02, 0x00}, {28, 0xA0, 0x03, 0x00}}},
        // Pages of 48 do not divide 64 KiB: the cut at the boundary ends a chunk early.
        {"two address bytes: no chunk crosses 64 KiB",
         {262144, 64, Addressing::TwoBytes},
         48,
         2,
         0xFFF0,
         64,
         {{16, 0xA0, 0xFF, 0xF0}, {48, 0xA2, 0x00, 0x00}}},
        {"two address bytes: address bits 16 and up as block bits",
         {262144, 64, Addressing::TwoBytes},
         64,
         2,
         0x2FFE0,
         64,
         {{32, 0xA4, 0xFF, 0xE0}, {32, 0xA6, 0x00, 0x00}}},
        {"nothing to write: no command", {2048, 16, Addressing::OneByte}, 16, 1, 0x10, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        I2cDevice t;
        auto card = t.powered(c.geometry);
        ASSERT_EQ(t.init(c.page, c.mode), STATUS_SUCCESS);
        const Bytes data = pattern(c.length, 3);
        EXPECT_EQ(t.write(c.address, data), STATUS_SUCCESS) << t.traffic();
        EXPECT_EQ(t.chunks(c.mode), c.chunks);
        EXPECT_EQ(t.information_, 0u);
        // The bytes of each command in order, and nothing else written.
        Bytes sent;
        // Skips the seven head bytes of each command and joins the rest, which must give the
        // caller's data without gaps or repeats.
        for (const Bytes& p : t.blocks()) sent.insert(sent.end(), p.begin() + 7, p.end());
        EXPECT_EQ(sent, data);
        // The expected content of the whole card, not just the written range, so that a byte which
        // landed at a wrong address is found.
        Bytes image(c.geometry.size, I2cCard::kErased);
        std::copy(data.begin(), data.end(), image.begin() + c.address);
        EXPECT_EQ(card->contents(), image);
        // One write cycle for each chunk, and none at all for the empty write.
        EXPECT_EQ(card->counters().writeCycles, c.chunks.size());
    }
}

TEST(I2cCards, ReadsGoOutInChunksWithTheirAddressing) {
    struct Case {
        const char* name;
        Geometry geometry;
        std::uint8_t mode;  // 0: no I2cInit
        ULONG address;
        std::size_t length;
        std::vector<Chunk> chunks;
        std::size_t dataFrom;  // where on the card the bytes come from
    };
    // With two address bytes a chunk holds up to 273 bytes and stops at 64 KiB: 600 bytes from
    // 0x100 go as 273, 273 and 54, at 0x100, 0x211 and 0x322. With one address byte the 600 bytes
    // go in chunks of 256, and each further chunk raises the block bits in the slave byte.
    const Case cases[] = {
        {"two address bytes: 300 bytes at 0x1FF80 across 128 KiB",
         {262144, 64, Addressing::TwoBytes},
         2,
         0x1FF80,
         300,
         {{128, 0xA3, 0xFF, 0x80}, {172, 0xA5, 0x00, 0x00}},
         0x1FF80},
        {"two address bytes: chunks of 273",
         {65536, 64, Addressing::TwoBytes},
         2,
         0x100,
         600,
         {{273, 0xA1, 0x01, 0x00}, {273, 0xA1, 0x02, 0x11}, {54, 0xA1, 0x03, 0x22}},
         0x100},
        {"one address byte: 600 bytes at 0 in chunks of 256",
         {1024, 16, Addressing::OneByte},
         1,
         0,
         600,
         {{256, 0xA1, 0x00, 0x00}, {256, 0xA3, 0x00, 0x00}, {88, 0xA5, 0x00, 0x00}},
         0},
        {"one address byte: up to the 2048th byte",
         {2048, 16, Addressing::OneByte},
         1,
         2000,
         48,
         {{48, 0xAF, 0xD0, 0x00}},
         2000},
        {"nothing to read: no command", {2048, 16, Addressing::OneByte}, 1, 0x10, 0, {}, 0x10},
        // Byte 1 is then 1: the reader sends no address byte, and the card reads on from its
        // address counter, at 0 after the power-up.
        {"no addressing mode set: the two-byte layout, chunks of 273, no cut at 64 KiB",
         {131072, 64, Addressing::TwoBytes},
         0,
         0xFFF0,
         300,
         {{273, 0xA1, 0xFF, 0xF0}, {27, 0xA3, 0x01, 0x01}},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        I2cDevice t;
        auto card = t.powered(c.geometry);
        // Fills the whole card, so that bytes read from a wrong address do not match by chance as
        // erased memory would.
        const Bytes image = pattern(c.geometry.size, 5);
        card->setContents(0, image);
        if (c.mode != 0) {
            ASSERT_EQ(t.init(16, c.mode), STATUS_SUCCESS);
        }
        // For the case without I2cInit this confirms that a newly started device has mode 0 after
        // the power-up.
        ASSERT_EQ(t.rx().I2cAddressMode, c.mode);

        EXPECT_EQ(t.read(c.address, static_cast<ULONG>(c.length)), STATUS_SUCCESS) << t.traffic();
        EXPECT_EQ(t.chunks(c.mode), c.chunks);
        for (const Bytes& p : t.blocks()) {
            // A read command is as long as its reply and is padded with 0xFF after the head.
            EXPECT_TRUE(std::all_of(p.begin() + 7, p.end(), [](auto b) { return b == 0xFF; })) << "filler";
        }
        EXPECT_EQ(t.information_, c.length);
        EXPECT_EQ(t.reply_, Bytes(image.begin() + c.dataFrom, image.begin() + c.dataFrom + c.length));
        EXPECT_EQ(card->contents(), image) << "a read changes nothing";
    }
}

TEST(I2cCards, RequestsOutsideTheirLimitsAreRefusedBeforeAnythingIsSent) {
    enum class Op { Read, Write, Init };
    struct Case {
        const char* name;
        Op op;
        std::uint8_t mode;
        ULONG address;
        ULONG length;
        // Lets a request claim more than it holds: a 16-byte write is 24 bytes long, and with one
        // byte cut the length field still says 16.
        std::size_t requestCut;  // bytes taken off the end of the request
        std::size_t replySize;
        NTSTATUS status;
    };
    // One address byte and three block bits reach 2048 bytes, so 2001 + 48 = 2049 is one too many.
    // 0xFFFFFFF0 + 32 wraps to 16 in 32 bits, which a check of the end alone would let through.
    // The buffers in these rows are large enough, so the status comes from the address. Mode 0 is
    // refused for writes only; reads accept it.
    const Case cases[] = {
        {"mode-1 read ending at 2049", Op::Read, 1, 2001, 48, 0, 48, STATUS_INVALID_PARAMETER},
        {"mode-1 write ending at 2049", Op::Write, 1, 2001, 48, 0, 0, STATUS_INVALID_PARAMETER},
        {"mode-1 read whose end wraps 32 bits", Op::Read, 1, 0xFFFFFFF0, 32, 0, 32, STATUS_INVALID_PARAMETER},
        {"mode-1 write whose end wraps 32 bits", Op::Write, 1, 0xFFFFFFF0, 32, 0, 0,
         STATUS_INVALID_PARAMETER},
        {"write without an addressing mode", Op::Write, 0, 0, 16, 0, 0, STATUS_INVALID_PARAMETER},
        {"write in mode 3", Op::Write, 3, 0, 16, 0, 0, STATUS_INVALID_PARAMETER},
        {"read into a buffer one byte short", Op::Read, 2, 0, 100, 0, 99, STATUS_BUFFER_TOO_SMALL},
        {"read request without all of its length", Op::Read, 2, 0, 16, 1, 16, STATUS_INVALID_PARAMETER},
        {"write request one data byte short", Op::Write, 2, 0, 16, 1, 0, STATUS_INVALID_PARAMETER},
        {"write request without all of its length", Op::Write, 2, 0, 0, 1, 0, STATUS_INVALID_PARAMETER},
        {"init request of 5 bytes", Op::Init, 2, 0, 0, 1, 0, STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        I2cDevice t;
        auto card = t.powered({2048, 16, Addressing::OneByte});
        // Written straight into the extension, which gives each case its mode, including 0 and 3,
        // without depending on what I2cInit accepts.
        t.locked([&] {
            t.rx().I2cPageSize = 16;
            t.rx().I2cAddressMode = c.mode;
        });
        Bytes request;
        NTSTATUS (*operation)(PSMARTCARD_EXTENSION) = I2cRead;
        switch (c.op) {
            case Op::Read:
                request = readRequest(c.address, c.length);
                break;
            case Op::Write:
                request = writeRequest(c.address, pattern(c.length));
                operation = I2cWrite;
                break;
            case Op::Init:
                // Asks for page size 32 and mode 1, which differ from the values in place, so that
                // a short request that was stored after all would show in the checks below.
                request = {32, 1, 0, 0, 0, 0};
                operation = I2cInit;
                break;
        }
        // Cuts after the length field was built, so the field keeps the uncut value.
        request.resize(request.size() - c.requestCut);
        EXPECT_EQ(t.call(operation, request, c.replySize), c.status);
        EXPECT_TRUE(t.blocks().empty()) << t.traffic();
        // A refused request writes neither the byte count nor the reply buffer.
        EXPECT_EQ(t.information_, SerialCardDevice::kUntouched);
        EXPECT_TRUE(std::all_of(t.reply_.begin(), t.reply_.end(),
                                [](auto b) { return b == SerialCardDevice::kFill; }));
        EXPECT_EQ(t.rx().I2cPageSize, 16);
        EXPECT_EQ(t.rx().I2cAddressMode, c.mode);
        EXPECT_EQ(card->contents(), Bytes(2048, I2cCard::kErased));
    }
}

// The card refuses its slave address for a number of polls after each page: the write's next
// chunk, or a read right after a write, meets a card that really is busy.
TEST(I2cCards, AChunkIsRetriedAtOnceUpToItsLimit) {
    struct Case {
        const char* name;
        bool write;
        std::uint32_t busyPolls;
        NTSTATUS status;
        // One more than the busy polls as long as the limit allows: 63 refusals and one success
        // make 64 write commands, while 64 refusals use up the limit. For reads the limit is 32.
        std::size_t attempts;  // commands for the chunk that meets the busy card
    };
    const Case cases[] = {
        {"write, busy for 63 polls", true, 63, STATUS_SUCCESS, 64},
        {"write, busy for 64 polls", true, 64, STATUS_UNSUCCESSFUL, 64},
        {"read, busy for 31 polls", false, 31, STATUS_SUCCESS, 32},
        {"read, busy for 32 polls", false, 32, STATUS_UNSUCCESSFUL, 32},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        I2cDevice t;
        auto card = t.powered({2048, 16, Addressing::OneByte});
        card->setWriteCyclePolls(c.busyPolls);
        ASSERT_EQ(t.init(16, 1), STATUS_SUCCESS);
        const Bytes data = pattern(32, 9);

        NTSTATUS status;
        if (c.write) {
            // The first page goes in at once; the second meets the write cycle of the first.
            status = t.write(0x40, data);
        } else {
            // This page is taken at once and starts the busy time that the read then meets. Its
            // command is cleared from the traffic so that only the read's attempts are counted.
            ASSERT_EQ(t.write(0x40, Bytes(data.begin(), data.begin() + 16)), STATUS_SUCCESS);
            t.clearTraffic();
            status = t.read(0x40, 16);
        }
        EXPECT_EQ(status, c.status);
        const auto blocks = t.blocks();
        // The index of the first command for the chunk that meets the busy card. A write has one
        // successful command for its first page ahead of it.
        const std::size_t before = c.write ? 1 : 0;
        ASSERT_EQ(blocks.size(), before + c.attempts);
        // The same command every time.
        for (std::size_t i = before + 1; i < blocks.size(); ++i) EXPECT_EQ(blocks[i], blocks[before]);
        // Every attempt but a successful last one is refused: 63 of 64 commands in the first case,
        // all 64 in the second.
        EXPECT_EQ(card->counters().refusedAddressings, std::min<std::size_t>(c.busyPolls, c.attempts));

        const bool done = c.status == STATUS_SUCCESS;
        if (c.write) {
            // Pages already written stay written.
            EXPECT_EQ(card->contents(0x40, 16), Bytes(data.begin(), data.begin() + 16));
            // After a failure the second page is still erased, and the byte count is not set
            // although the first page was written.
            EXPECT_EQ(card->contents(0x50, 16),
                      done ? Bytes(data.begin() + 16, data.end()) : Bytes(16, 0xFF));
            EXPECT_EQ(t.information_, done ? 0u : SerialCardDevice::kUntouched);
        } else {
            EXPECT_EQ(t.information_, done ? 16u : SerialCardDevice::kUntouched);
            EXPECT_EQ(t.reply_,
                      done ? Bytes(data.begin(), data.begin() + 16) : Bytes(16, SerialCardDevice::kFill));
        }
    }
}

TEST(I2cCards, AWriteWaitsOutEachPageCycleOnThePlatformClock) {
    I2cDevice t;
    auto card = t.powered({2048, 16, Addressing::OneByte});
    // Brings back the write time that powered() had set to 0.
    card->setWriteTime(I2cCard::kDefaultWriteTime);
    ASSERT_EQ(t.init(16, 1), STATUS_SUCCESS);
    const Bytes data = pattern(128, 4);
    const host::Nanos started = host::now();
    ASSERT_EQ(t.write(0x200, data), STATUS_SUCCESS) << t.traffic();
    EXPECT_EQ(card->counters().writeCycles, 8u);
    EXPECT_GT(card->counters().refusedAddressings, 0u) << "the card was polled while it wrote";
    // 128 bytes are eight pages of 16. Each page but the first has to wait for the one before it,
    // which makes seven waits; the write returns without waiting for the eighth page's own cycle.
    EXPECT_GE(host::now() - started, 7 * I2cCard::kDefaultWriteTime);
    EXPECT_EQ(card->contents(0x200, 128), data);

    // Lets time go by for the last page's cycle, which the write did not wait for.
    DriverHarness::pass(10);
    ASSERT_EQ(t.read(0x200, 128), STATUS_SUCCESS);
    EXPECT_EQ(t.reply_, data);
}

TEST(I2cCards, ACardFoundAbsentEndsTheTransferAfterOneCommand) {
    enum class Situation { AbsentAnswering, AbsentBusy, PulledOut };
    struct Case {
        const char* name;
        bool write;
        Situation situation;
        NTSTATUS status;
    };
    const Case cases[] = {
        {"read, the card answers", false, Situation::AbsentAnswering, STATUS_UNSUCCESSFUL},
        {"read, the card is busy", false, Situation::AbsentBusy, STATUS_UNSUCCESSFUL},
        {"write, the card answers", true, Situation::AbsentAnswering, STATUS_UNSUCCESSFUL},
        {"write, the card is busy", true, Situation::AbsentBusy, STATUS_UNSUCCESSFUL},
        // Out before the tracking thread has seen it: the reader reports no card.
        {"read, the card pulled out", false, Situation::PulledOut, STATUS_IO_TIMEOUT},
        {"write, the card pulled out", true, Situation::PulledOut, STATUS_IO_TIMEOUT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        I2cDevice t;
        auto card = t.powered({2048, 16, Addressing::OneByte});
        const Bytes image = pattern(2048, 2);
        card->setContents(0, image);
        ASSERT_EQ(t.init(16, 1), STATUS_SUCCESS);
        if (c.situation == Situation::AbsentBusy) {
            // A cycle of one second keeps the card busy from the short write at 0x300 into the
            // transfer under test.
            card->setWriteTime(host::kSecond);
            ASSERT_EQ(t.write(0x300, Bytes(4, 0x11)), STATUS_SUCCESS);
            t.clearTraffic();
        }
        if (c.situation == Situation::PulledOut) {
            // Only the reader knows that the card is gone; the driver's state still says it is
            // there, so the error has to come from the reader's answer.
            t.reader_->removeCard();
        } else {
            // As card tracking leaves it when it has seen the card go.
            t.locked([&] { t.sc().ReaderCapabilities.CurrentState = SCARD_ABSENT; });
        }
        // Two pages, so a write that went on after the first chunk would send a second command.
        const Bytes data = pattern(32, 8);
        const NTSTATUS status = c.write ? t.write(0x100, data) : t.read(0x100, 32);
        // Puts back the state the power-up had left, before the results are checked and the device
        // is taken down.
        t.locked([&] { t.sc().ReaderCapabilities.CurrentState = SCARD_SPECIFIC; });

        EXPECT_EQ(status, c.status);
        // The absent state ends the transfer in both ways: no retry for a busy card, and no next
        // chunk after one that was answered.
        EXPECT_EQ(t.blocks().size(), 1u) << t.traffic();
        EXPECT_EQ(t.information_, SerialCardDevice::kUntouched);
        if (c.write) {
            // A chunk the card took stays written.
            const bool taken = c.situation == Situation::AbsentAnswering;
            // Only the card that answers takes the first page. The busy one refuses its address
            // and the removed one gets nothing, so both keep the old content.
            EXPECT_EQ(card->contents(0x100, 16), taken ? Bytes(data.begin(), data.begin() + 16)
                                                       : Bytes(image.begin() + 0x100, image.begin() + 0x110));
            EXPECT_EQ(card->contents(0x110, 16), Bytes(image.begin() + 0x110, image.begin() + 0x120));
        } else {
            // Even when the card answered the read, its bytes are not handed to the caller.
            EXPECT_EQ(t.reply_, Bytes(32, SerialCardDevice::kFill)) << "nothing taken for data";
        }
    }
}

TEST(I2cCards, AReadReplyMustHoldItsHeadAndFitTheBuffer) {
    struct Case {
        const char* name;
        // A correct reply to this 16-byte read would be 7 + 16 = 23 bytes. Up to 7 bytes there is
        // no data in it, and 24 bytes hold one more than the buffer takes.
        std::size_t replyBytes;  // what the reader answers instead of the block
        NTSTATUS status;
    };
    const Case cases[] = {
        {"no acknowledge byte", 1, STATUS_INVALID_PARAMETER},
        {"shorter than the head", 6, STATUS_INVALID_PARAMETER},
        {"the head without data", 7, STATUS_INVALID_PARAMETER},
        {"more data than the buffer takes", 7 + 17, STATUS_BUFFER_TOO_SMALL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        I2cDevice t;
        auto card = t.powered({2048, 16, Addressing::OneByte});
        ASSERT_EQ(t.init(16, 1), STATUS_SUCCESS);
        // Injected after I2cInit, right before the read, so that it replaces the reply to the
        // read's first command.
        t.reader_->firmware().injectReplyFault(emu::ReplyFault::oversizedData(c.replyBytes));
        EXPECT_EQ(t.read(0, 16), c.status);
        // A reply of the wrong size ends the read at once; unlike a busy card it is not tried
        // again.
        EXPECT_EQ(t.blocks().size(), 1u);
        EXPECT_EQ(t.information_, SerialCardDevice::kUntouched);
        EXPECT_EQ(t.reply_, Bytes(16, SerialCardDevice::kFill));
    }
}

TEST(I2cCards, AReadMayShareItsRequestBuffer) {
    I2cDevice t;
    auto card = t.powered({2048, 16, Addressing::OneByte});
    const Bytes image = pattern(2048, 6);
    card->setContents(0, image);
    ASSERT_EQ(t.init(16, 1), STATUS_SUCCESS);
    // Request and reply use the same memory, so the first data stored overwrites the address and
    // length. 300 bytes take more than one chunk in mode 1, and the later chunks come out right
    // only if both values were taken from the request beforehand.
    ASSERT_EQ(t.callShared(I2cRead, readRequest(0x123, 300), 300), STATUS_SUCCESS);
    EXPECT_EQ(t.information_, 300u);
    EXPECT_EQ(t.reply_, Bytes(image.begin() + 0x123, image.begin() + 0x123 + 300));
}

}  // namespace
}  // namespace vktest
