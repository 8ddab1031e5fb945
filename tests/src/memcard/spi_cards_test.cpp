// SPI memory cards on a started device with an emulated reader: the power-up's answers and the
// ATR and state they leave, the card found by a power request on a reader that serves SPI cards
// (and not on one that does not), and the transfer: its layout, its limits, its buffer checks,
// and the bytes it moves to and from the card.
#include "memcard/spi_cards.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "async/card_power.h"
#include "emu/card/card.h"
#include "emu/card/i2c_card.h"
#include "emu/card/spi_card.h"
#include "emu/reader/firmware.h"
#include "emu/reader/reply_faults.h"
#include "records/reader_extension.h"
#include "serial_card_fixture.h"

namespace vktest {
namespace {

using emu::SpiCard;

emu::ReaderConfig spiReader() {
    emu::ReaderConfig config;
    config.capabilities = emu::kCapSpi;
    return config;
}

Bytes transferRequest(std::uint16_t writeCount, std::uint16_t readCount, std::uint8_t option1,
                      std::uint8_t option2, const Bytes& data) {
    Bytes r;
    appendLe16(r, writeCount);
    appendLe16(r, readCount);
    r.push_back(option1);
    r.push_back(option2);
    r.insert(r.end(), data.begin(), data.end());
    return r;
}

class SpiDevice : public SerialCardDevice {
public:
    // A started SPI reader and a card of that geometry that writes at once, powered up.
    std::shared_ptr<SpiCard> powered(const SpiCard::Geometry& geometry) {
        start(spiReader());
        auto card = insert(std::make_shared<SpiCard>(geometry));
        card->setWriteTime(0);
        EXPECT_EQ(callBare(SPIPowerUp), STATUS_SUCCESS) << traffic();
        clearTraffic();
        return card;
    }
    // One transfer with its counts as given and a reply buffer of `replySize`.
    NTSTATUS transfer(const Bytes& out, std::uint16_t readCount, std::size_t replySize) {
        return call(SPITransfer,
                    transferRequest(static_cast<std::uint16_t>(out.size()), readCount, 0, 0, out), replySize);
    }
    Bytes reply() const {
        return Bytes(reply_.begin(), reply_.begin() + std::min<std::size_t>(information_, reply_.size()));
    }
    std::vector<Bytes> transfers() const { return escapes(emu::ccid::ESC_SPI_TRANSFER); }
};

TEST(SpiCards, PowerUpAnswersAndTheAtrTheyGive) {
    enum class Slot { Spi, SpiProtected, SpiStuckLow, I2c, Empty };
    struct Case {
        const char* name;
        Slot slot;
        std::size_t replySize;  // 0: no reply buffer
        NTSTATUS status;
        std::uint8_t atrLast;  // the card indication's bits 0x3C
    };
    const Case cases[] = {
        // Indication 0x42: a card answered, its latch set by the probe.
        {"an unprotected card", Slot::Spi, 64, STATUS_SUCCESS, 0x00},
        // Indication 0xCE: the protection bits 0x8C with 0x40 and the latch; only 0x0C is kept.
        {"a protected card, room for exactly the ATR", Slot::SpiProtected, 6, STATUS_SUCCESS, 0x0C},
        {"a card, one byte too little room", Slot::Spi, 5, STATUS_SUCCESS, 0x00},
        {"a card, no reply buffer", Slot::Spi, 0, STATUS_SUCCESS, 0x00},
        // Indication 0x00.
        {"a card whose output is stuck low", Slot::SpiStuckLow, 64, STATUS_UNRECOGNIZED_MEDIA, 0},
        // Indication 0xFF: nothing drives the line.
        {"an I2C card", Slot::I2c, 64, STATUS_UNRECOGNIZED_MEDIA, 0},
        // The reader reports no card: ICC_MUTE with no card present.
        {"no card", Slot::Empty, 64, STATUS_IO_TIMEOUT, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SpiDevice t;
        t.start(spiReader());
        std::shared_ptr<SpiCard> card;
        if (c.slot == Slot::Spi || c.slot == Slot::SpiProtected || c.slot == Slot::SpiStuckLow) {
            card = t.insert(std::make_shared<SpiCard>());
            if (c.slot == Slot::SpiProtected)
                card->setProtection(SpiCard::kWriteProtectEnable | SpiCard::kBlockProtect0 |
                                    SpiCard::kBlockProtect1);
            if (c.slot == Slot::SpiStuckLow) card->setOutputStuckLow(true);
        }
        if (c.slot == Slot::I2c) t.insert(std::make_shared<emu::I2cCard>());
        const ULONG stateBefore = t.sc().ReaderCapabilities.CurrentState;
        t.locked([&] { t.sc().CardCapabilities.ATR.Length = 0; });

        const NTSTATUS status = c.replySize ? t.call(SPIPowerUp, {}, c.replySize) : t.callBare(SPIPowerUp);
        EXPECT_EQ(status, c.status) << t.traffic();
        EXPECT_EQ(t.escapes(emu::ccid::ESC_SPI_POWER_UP), (std::vector<Bytes>{{0x1D}}));
        const auto& caps = t.sc().CardCapabilities;
        const Bytes atr = {0x3B, 0x04, 0x53, 0x50, 0x49, c.atrLast};
        const bool returned = status == STATUS_SUCCESS && c.replySize >= 6;
        if (status == STATUS_SUCCESS) {
            EXPECT_EQ(Bytes(caps.ATR.Buffer, caps.ATR.Buffer + caps.ATR.Length), atr);
            EXPECT_EQ(t.sc().ReaderCapabilities.CurrentState, ULONG(SCARD_SPECIFIC));
            EXPECT_EQ(caps.Protocol.Selected, ULONG(SCARD_PROTOCOL_T0));
            EXPECT_TRUE(card->powered());
            EXPECT_EQ(card->status() & SpiCard::kWriteEnableLatch, 0)
                << "the probe leaves the latch as it found it";
        } else {
            EXPECT_EQ(caps.ATR.Length, 0);
            EXPECT_EQ(t.sc().ReaderCapabilities.CurrentState, stateBefore);
        }
        if (returned) {
            EXPECT_EQ(Bytes(t.reply_.begin(), t.reply_.begin() + 6), atr);
            EXPECT_EQ(t.information_, 6u);
        } else {
            EXPECT_TRUE(std::all_of(t.reply_.begin(), t.reply_.end(),
                                    [](auto b) { return b == SerialCardDevice::kFill; }));
            EXPECT_EQ(t.information_, SerialCardDevice::kUntouched);
        }
    }
}

TEST(SpiCards, APowerRequestFindsTheCardOnlyOnAReaderThatServesThem) {
    for (const bool served : {true, false}) {
        SCOPED_TRACE(served ? "SPI reader" : "reader without SPI");
        SpiDevice t;
        t.start(served ? spiReader() : emu::ReaderConfig{});
        ASSERT_EQ(t.rx().SPISupported, served ? 1 : 0);
        auto card = t.insert(std::make_shared<SpiCard>());

        const NTSTATUS status = t.call(CardPower, {}, 64, SCARD_COLD_RESET);
        EXPECT_EQ(t.escapes(emu::ccid::ESC_SPI_POWER_UP).size(), served ? 1u : 0u) << t.traffic();
        if (!served) {
            EXPECT_EQ(status, STATUS_UNRECOGNIZED_MEDIA);
            EXPECT_EQ(t.rx().SPICardActive, 0);
            EXPECT_FALSE(card->powered());
            continue;
        }
        ASSERT_EQ(status, STATUS_SUCCESS);
        EXPECT_EQ(Bytes(t.reply_.begin(), t.reply_.begin() + 6), (Bytes{0x3B, 0x04, 0x53, 0x50, 0x49, 0x00}));
        EXPECT_EQ(t.information_, 6u);
        EXPECT_EQ(t.rx().SPICardActive, 1);
        EXPECT_EQ(t.rx().I2cCardActive, 0);
        EXPECT_EQ(t.rx().SyncCardActive, 0);
        EXPECT_EQ(t.sc().ReaderCapabilities.CurrentState, ULONG(SCARD_SPECIFIC));
        EXPECT_TRUE(card->powered());

        // An SPI card is switched off as an asynchronous card is.
        t.clearTraffic();
        EXPECT_EQ(t.call(CardPower, {}, 0, SCARD_POWER_DOWN), STATUS_SUCCESS);
        EXPECT_EQ(t.received(emu::ccid::PC_to_RDR_IccPowerOff), 1u);
        EXPECT_FALSE(card->powered());
        EXPECT_EQ(t.sc().ReaderCapabilities.CurrentState, ULONG(SCARD_SWALLOWED));
        EXPECT_EQ(t.rx().SPICardActive, 1) << "kept until the next reset request";
    }
}

TEST(SpiCards, ATransferCarriesItsCountsOptionsAndBytes) {
    SpiDevice t;
    auto card = t.powered({});
    const Bytes image = pattern(512, 3);
    card->setContents(0, image);

    // Read 4 bytes from 0x0B.
    ASSERT_EQ(t.call(SPITransfer, transferRequest(2, 4, 0x01, 0x02, {0x03, 0x0B}), 4), STATUS_SUCCESS);
    EXPECT_EQ(t.transfers(), (std::vector<Bytes>{{0x1E, 0x00, 0x02, 0x00, 0x04, 0x01, 0x02, 0x03, 0x0B}}));
    EXPECT_EQ(t.information_, 4u);
    EXPECT_EQ(t.reply_, Bytes(image.begin() + 0x0B, image.begin() + 0x0F));

    // Nothing to read: Information 0 and the buffer untouched.
    t.clearTraffic();
    ASSERT_EQ(t.transfer({SpiCard::kWriteEnable}, 0, 4), STATUS_SUCCESS);
    EXPECT_EQ(t.information_, 0u);
    EXPECT_EQ(t.reply_, Bytes(4, SerialCardDevice::kFill));
    EXPECT_NE(card->status() & SpiCard::kWriteEnableLatch, 0);
}

TEST(SpiCards, TransfersWriteAPageAndReadItBack) {
    SpiDevice t;
    auto card = t.powered({8192, 32, 2});
    card->setWriteTime(host::kSecond);
    const Bytes data = pattern(32, 7);

    Bytes write = {SpiCard::kWrite, 0x12, 0x40};
    write.insert(write.end(), data.begin(), data.end());
    // Without the latch the card ignores the write.
    ASSERT_EQ(t.transfer(write, 0, 0), STATUS_SUCCESS);
    EXPECT_EQ(card->writeCycles(), 0u);
    ASSERT_EQ(t.transfer({SpiCard::kWriteEnable}, 0, 0), STATUS_SUCCESS);
    ASSERT_EQ(t.transfer(write, 0, 0), STATUS_SUCCESS);

    // While the page is written the status shows it, and a read gets nothing.
    ASSERT_EQ(t.transfer({SpiCard::kReadStatus}, 1, 1), STATUS_SUCCESS);
    EXPECT_EQ(t.reply(), (Bytes{SpiCard::kWriteInProgress | SpiCard::kWriteEnableLatch}));
    ASSERT_EQ(t.transfer({SpiCard::kRead, 0x12, 0x40}, 4, 4), STATUS_SUCCESS);
    EXPECT_EQ(t.reply(), Bytes(4, 0xFF));

    DriverHarness::pass(1000);
    ASSERT_EQ(t.transfer({SpiCard::kReadStatus}, 1, 1), STATUS_SUCCESS);
    EXPECT_EQ(t.reply(), Bytes{0x00});
    ASSERT_EQ(t.transfer({SpiCard::kRead, 0x12, 0x40}, 32, 32), STATUS_SUCCESS);
    EXPECT_EQ(t.reply(), data);
    EXPECT_EQ(card->contents(0x1240, 32), data);
}

TEST(SpiCards, TransferLimitsAndBufferChecks) {
    struct Case {
        const char* name;
        std::uint16_t writeCount;
        std::uint16_t readCount;
        std::size_t dataBytes;    // bytes after the 6-byte head
        std::size_t requestSize;  // 0: the whole request
        std::size_t replySize;
        NTSTATUS status;
        bool sent;
    };
    const Case cases[] = {
        {"300 bytes each way", 300, 300, 300, 0, 300, STATUS_SUCCESS, true},
        {"301 bytes to write", 301, 0, 301, 0, 0, STATUS_BUFFER_OVERFLOW, false},
        {"301 bytes to read", 2, 301, 2, 0, 301, STATUS_BUFFER_OVERFLOW, false},
        {"a request without its option bytes", 0, 0, 0, 5, 0, STATUS_INVALID_PARAMETER, false},
        {"a request one byte short of its data", 4, 0, 3, 0, 0, STATUS_INVALID_PARAMETER, false},
        {"a reply buffer one byte short", 2, 10, 2, 0, 9, STATUS_BUFFER_TOO_SMALL, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SpiDevice t;
        auto card = t.powered({});
        const Bytes image = pattern(512, 1);
        card->setContents(0, image);
        // A read from 0: whatever else is written is clocked in while the card sends.
        Bytes data(c.dataBytes, 0x00);
        if (!data.empty()) data[0] = SpiCard::kRead;
        Bytes request = transferRequest(c.writeCount, c.readCount, 0, 0, data);
        if (c.requestSize) request.resize(c.requestSize);

        EXPECT_EQ(t.call(SPITransfer, request, c.replySize), c.status);
        const auto sent = t.transfers();
        ASSERT_EQ(sent.size(), c.sent ? 1u : 0u) << t.traffic();
        if (c.status == STATUS_SUCCESS) {
            EXPECT_EQ(sent[0].size(), 7u + c.writeCount);
            EXPECT_EQ(t.information_, c.readCount);
            Bytes expected;
            for (std::size_t i = 0; i < c.readCount; ++i)
                expected.push_back(image[(c.writeCount - 2 + i) % 512]);
            EXPECT_EQ(t.reply_, expected);
        } else {
            EXPECT_EQ(t.information_, SerialCardDevice::kUntouched);
            EXPECT_EQ(t.reply_, Bytes(c.replySize, SerialCardDevice::kFill));
        }
    }
}

TEST(SpiCards, ATransferReplyWithoutItsLeadingByteIsRefused) {
    SpiDevice t;
    t.powered({});
    t.reader_->firmware().injectReplyFault(emu::ReplyFault::oversizedData(0));
    EXPECT_EQ(t.transfer({SpiCard::kReadStatus}, 1, 16), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(t.information_, SerialCardDevice::kUntouched);
}

TEST(SpiCards, ATransferMayShareItsRequestBuffer) {
    SpiDevice t;
    auto card = t.powered({});
    const Bytes image = pattern(512, 4);
    card->setContents(0, image);
    // Address bit 8 travels in the instruction: a read from 0x1F0.
    ASSERT_EQ(t.callShared(SPITransfer,
                           transferRequest(2, 32, 0, 0, {SpiCard::kRead | SpiCard::kAddressBit8, 0xF0}), 32),
              STATUS_SUCCESS);
    EXPECT_EQ(t.information_, 32u);
    Bytes expected(image.begin() + 0x1F0, image.end());
    expected.insert(expected.end(), image.begin(), image.begin() + 16);
    EXPECT_EQ(t.reply_, expected);
}

}  // namespace
}  // namespace vktest
