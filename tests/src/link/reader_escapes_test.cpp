// The reader's escape commands against a scripted register device: payload layouts, the
// decoding of the reader information into versions, flags and the descriptor block, the card
// clock, and the raw transfer's bounds.
#include "link/reader_escapes.h"

#include <gtest/gtest.h>

#include <functional>

#include "nt/clock.h"
#include "records/reader_extension.h"
#include "support/reader_context.h"
#include "support/scripted_port_device.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using vktest::ccidReply;

// Queues one escape reply, calls a reader function and then checks the returned status, the
// payload sent and the values stored in the reader extension or the caller's buffer. The reply
// must be queued before the call, which runs the whole exchange before it returns. Tests that look
// at decoded fields row by row use a new device and context each time, so nothing carries over
// from the row before. CardClock extends the fixture with the request buffers that GetCardClock
// writes to.
constexpr std::uint8_t kEscapeReply = 0x83;

class ReaderEscapes : public ::testing::Test {
protected:
    void SetUp() override { host::useVirtualClock(); }

    // Numbers the replies in the order they are queued, from 0, the sequence byte of a new
    // context's first command. Queue one per command actually sent; calls refused early need none,
    // and a leftover reply would be read by the next command.
    void answer(const Bytes& payload, std::uint8_t status = 0, std::uint8_t error = 0) {
        dev.queueReply(ccidReply(kEscapeReply, nextSeq++, status, error, payload));
    }
    // The escape payload of the last command sent.
    Bytes lastPayload() const {
        // At least one command must have been sent, since back() on an empty list is undefined.
        const Bytes command = dev.commands().back();
        // Skips the ten-byte message header.
        return Bytes(command.begin() + 10, command.end());
    }
    PREADER_EXTENSION reader() { return ctx.reader.get(); }

    vktest::ScriptedPortDevice dev;
    vktest::ReaderContext ctx{dev};
    std::uint8_t nextSeq = 0;
};

TEST_F(ReaderEscapes, ReaderInformationIsDecoded) {
    struct Case {
        const char* name;
        Bytes reply;
        NTSTATUS status;
        ULONG lib, firmware, build;
        UCHAR variantA, variantB, spi, eject, reduced;
    };
    // A version is major * 100 + minor, where the minor's high nibble counts tens and its low
    // nibble is added as it is: 0x15 gives 15 and 0x1F gives 10 + 15 = 25, so 0x01, 0x1F reads as
    // 125. The first reply byte is no part of a version. Flag byte 0x14 sets variant B, SPI and
    // reduced, while 0x09 sets variant A and eject. Sixteen bytes is the most the reply may hold.
    const Case cases[] = {
        {"example", {0x00, 0x01, 0x03, 0x02, 0x02, 0x07, 0x14}, STATUS_SUCCESS, 103, 202, 7, 0, 1, 1, 0, 1},
        {"six bytes: no flags", {0x00, 0x01, 0x03, 0x02, 0x02, 0x07}, STATUS_SUCCESS, 103, 202, 7, 0, 0, 0, 0, 0},
        {"short reply counts zeros", {0x00, 0x02}, STATUS_SUCCESS, 200, 0, 0, 0, 0, 0, 0, 0},
        {"minor 0x15 and 0x1F", {0x00, 0x01, 0x1F, 0x01, 0x15, 0x00, 0x09}, STATUS_SUCCESS, 125, 115, 0, 1, 0, 0, 1, 0},
        {"all versions zero", {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF}, STATUS_UNSUCCESSFUL, 0, 0, 0, 0, 0, 0, 0, 0},
        {"seventeen bytes", Bytes(17, 0x01), STATUS_BUFFER_TOO_SMALL, 0, 0, 0, 0, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        vktest::ScriptedPortDevice d;
        vktest::ReaderContext context{d, 0x310};
        d.queueReply(ccidReply(kEscapeReply, 0, 0, 0, c.reply));
        EXPECT_EQ(GetReaderInformation(context.ext()), c.status);
        EXPECT_EQ(d.commands().back(), (Bytes{0x6B, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x01}));
        // The fields are compared for the failing rows too: with all versions zero, even a flag
        // byte of 0xFF must leave the flags at 0.
        const auto& r = *context.reader;
        EXPECT_EQ(+r.LibVersion, c.lib);
        EXPECT_EQ(+r.FirmwareVersion, c.firmware);
        EXPECT_EQ(+r.FirmwareBuild, c.build);
        EXPECT_EQ(+r.ReaderVariantA, c.variantA);
        EXPECT_EQ(+r.ReaderVariantB, c.variantB);
        EXPECT_EQ(+r.SPISupported, c.spi);
        EXPECT_EQ(+r.EjectSupported, c.eject);
        EXPECT_EQ(+r.ReducedVariant, c.reduced);
    }
}

TEST_F(ReaderEscapes, CapabilitiesTakeTheColumnOfTheVariant) {
    struct Case {
        Bytes reply;
        ULONG defaultClock, maximumClock, dataRate, maxDataRate;
    };
    // Both rows report the same versions and differ only in the flag byte. It changes the four
    // clock and rate values; the checks with fixed numbers below hold for either variant.
    const Case cases[] = {
        {{0x00, 0x01, 0x03, 0x02, 0x02, 0x07}, 4800, 8000, 10752, 412903},
        {{0x00, 0x01, 0x03, 0x02, 0x02, 0x07, 0x11}, 3692, 3692, 9924, 119096},
    };
    for (const auto& c : cases) {
        vktest::ScriptedPortDevice d;
        vktest::ReaderContext context{d, 0x310};
        // One reply is enough, as the capabilities call asks the reader for nothing but its
        // information.
        d.queueReply(ccidReply(kEscapeReply, 0, 0, 0, c.reply));
        ASSERT_EQ(GetCCIDReaderCapabilities(context.ext()), STATUS_SUCCESS);
        const auto& r = *context.reader;
        EXPECT_EQ(+r.dwDefaultClock, c.defaultClock);
        EXPECT_EQ(+r.dwMaximumClock, c.maximumClock);
        EXPECT_EQ(+r.dwDataRate, c.dataRate);
        EXPECT_EQ(+r.dwMaxDataRate, c.maxDataRate);
        EXPECT_EQ(+r.bVoltageSupport, 7);
        EXPECT_EQ(+r.dwProtocols, 3u);
        EXPECT_EQ(+r.bNumClockSupported, 4);
        EXPECT_EQ(+r.bNumDataRatesSupported, 106);
        EXPECT_EQ(+r.dwMaxIFSD, 254u);
        EXPECT_EQ(+r.dwSynchProtocols, 7u);
        EXPECT_EQ(+r.dwFeatures, 0x7B2u);
        EXPECT_EQ(+r.dwMaxCCIDMessageLength, 421u);
        EXPECT_EQ(+r.bMaxCCIDBusySlots, 1);
        // The 421 bytes of dwMaxCCIDMessageLength plus 10 for the header.
        EXPECT_EQ(+r.MaxMessageLength, 431u);
        EXPECT_EQ(+r.ReaderTypeCode, 1u);
        EXPECT_EQ(+r.SyncWriteBlockSupported, 1);
        EXPECT_EQ(+r.I2cCommandSupported, 1);
    }
}

// The failed query must end the call before any part of the descriptor block is filled in, so the
// fields keep their initial 0.
TEST_F(ReaderEscapes, FailedReaderInformationWritesNoCapabilities) {
    answer({0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xFF});
    EXPECT_EQ(GetCCIDReaderCapabilities(ctx.ext()), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(+reader()->bVoltageSupport, 0);
    EXPECT_EQ(+reader()->MaxMessageLength, 0u);
}

TEST_F(ReaderEscapes, SettingsSendTheirCodeAndValue) {
    struct Case {
        const char* name;
        std::function<NTSTATUS(PSMARTCARD_EXTENSION)> send;
        Bytes payload;
    };
    // The two guard time bytes differ on purpose, since equal ones would not show their order.
    const Case cases[] = {
        {"active mode", [](auto e) { return SetActiveMode(e, 0x12); }, {0x02, 0x12}},
        {"ETU", [](auto e) { return SetETU(e, 0x95); }, {0x04, 0x95}},
        {"clock", [](auto e) { return ManualClockChange(e, 36); }, {0x0C, 36}},
        {"WTX", [](auto e) { return SetWtx(e, 3); }, {0x1C, 3}},
        {"guard time, high byte first", [](auto e) { return SetGuardTime(e, 0x0102); }, {0x0D, 0x01, 0x02}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer({0x00});
        EXPECT_EQ(c.send(ctx.ext()), STATUS_SUCCESS);
        EXPECT_EQ(lastPayload(), c.payload);
    }
    // The guard time's answer has room for one byte only.
    answer({0x00, 0x00});
    EXPECT_EQ(SetGuardTime(ctx.ext(), 2), STATUS_BUFFER_TOO_SMALL);
    answer(Bytes(16, 0));
    // The other settings have more room: 16 bytes are accepted here and 17 are refused below.
    EXPECT_EQ(SetETU(ctx.ext(), 0x11), STATUS_SUCCESS);
    answer(Bytes(17, 0));
    EXPECT_EQ(SetETU(ctx.ext(), 0x11), STATUS_BUFFER_TOO_SMALL);
    answer({}, 0x40, 0x00);
    EXPECT_EQ(SetWtx(ctx.ext(), 1), STATUS_UNSUCCESSFUL);
    // Status 0x40 with error 0 derives code 0xA0, which has no entry in the translation table and
    // so comes back as STATUS_UNSUCCESSFUL.
    EXPECT_EQ(+reader()->LastCCIDError, 0xA0);
}

class CardClock : public ReaderEscapes {
protected:
    // Room is only the length the driver is told, and must not exceed the 8 bytes of buffer.
    // Smaller values test the limit while the bytes behind it stay observable.
    NTSTATUS query(ULONG room) {
        ctx.smartcard.IoRequest.ReplyBuffer = buffer;
        ctx.smartcard.IoRequest.ReplyBufferLength = room;
        ctx.smartcard.IoRequest.Information = &information;
        return GetCardClock(ctx.ext());
    }
    ULONG hertz() const {
        ULONG v;
        // Copied rather than cast, because a byte array need not be aligned for a ULONG.
        memcpy(&v, buffer, 4);
        return v;
    }
    // The 0xEE fill and the 77 below are markers that reveal whether a call wrote anything.
    UCHAR buffer[8] = {0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
    ULONG information = 77;
};

TEST_F(CardClock, ReportsTheReadersClockInHertz) {
    answer({0x00, 0xB0, 0x12, 0x00, 0x00});
    ASSERT_EQ(query(4), STATUS_SUCCESS);
    EXPECT_EQ(lastPayload(), Bytes{0x03});
    // The bytes after the first are a kHz value, low byte first: B0 12 00 00 is 0x12B0 = 4784,
    // times 1000.
    EXPECT_EQ(hertz(), 4784000u);
    EXPECT_EQ(information, 4u);
    EXPECT_EQ(buffer[4], 0xEE);

    answer({0x00, 0x10});  // a short reply counts the missing bytes as 0
    ASSERT_EQ(query(8), STATUS_SUCCESS);
    EXPECT_EQ(hertz(), 16000u);
}

TEST_F(CardClock, RoomAndMemoryCards) {
    // No reply is queued, because a buffer below four bytes is refused without asking the reader.
    // The empty log checked further down covers this call as well.
    EXPECT_EQ(query(3), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(buffer[0], 0xEE);
    EXPECT_EQ(information, 77u);

    reader()->I2cCardActive = 1;
    ASSERT_EQ(query(4), STATUS_SUCCESS);
    EXPECT_EQ(hertz(), 0u);
    EXPECT_EQ(information, 4u);
    EXPECT_TRUE(dev.log().empty()) << "no reader exchange for a memory card";

    // With the flag still set the next query would report 0 again and never reach the failing
    // reply.
    reader()->I2cCardActive = 0;
    answer({}, 0x42, 0xFE);
    // The successful query left 4 here, so the marker must be restored to show that a failure does
    // not touch it.
    information = 77;
    // Status 0x42 with error 0xFE derives code 0xCF, no card present, which translates to a
    // time-out.
    EXPECT_EQ(query(4), STATUS_IO_TIMEOUT);
    EXPECT_EQ(information, 77u);
}

TEST_F(ReaderEscapes, RawTransferLayoutAndBounds) {
    UCHAR data[4] = {0xA1, 0xA2, 0xA3, 0xA4};
    UCHAR out[8];
    memset(out, 0xEE, sizeof(out));

    answer({0x15, 0x00, 0x04, 0x00, 0x04, 0xB1, 0xB2, 0xB3, 0xB4});
    ASSERT_EQ(RawTransfer(ctx.ext(), data, 4, out, sizeof(out), 4), STATUS_SUCCESS);
    // Five bytes precede the data in both directions, so the nine-byte reply yields four bytes.
    EXPECT_EQ(lastPayload(), (Bytes{0x15, 0x00, 0x04, 0x00, 0x04, 0xA1, 0xA2, 0xA3, 0xA4}));
    EXPECT_EQ(Bytes(out, out + 5), (Bytes{0xB1, 0xB2, 0xB3, 0xB4, 0xEE}));

    // The reply's room is expected + 5 bytes.
    answer(Bytes(10, 0x00));
    EXPECT_EQ(RawTransfer(ctx.ext(), data, 4, out, sizeof(out), 4), STATUS_BUFFER_TOO_SMALL);

    // Never more than the caller's buffer holds, whatever was expected.
    memset(out, 0xEE, sizeof(out));
    answer({0x15, 0x00, 0x04, 0x00, 0x06, 1, 2, 3, 4, 5, 6});
    // Eleven reply bytes fit the room of 6 + 5, so the exchange succeeds, but of the six data
    // bytes only the three that out is said to hold are copied.
    ASSERT_EQ(RawTransfer(ctx.ext(), data, 4, out, 3, 6), STATUS_SUCCESS);
    EXPECT_EQ(Bytes(out, out + 4), (Bytes{1, 2, 3, 0xEE}));

    // A reply of five bytes or fewer yields no data.
    memset(out, 0xEE, sizeof(out));
    answer({0x15, 0x00, 0x04, 0x00, 0x00});
    ASSERT_EQ(RawTransfer(ctx.ext(), data, 4, out, sizeof(out), 4), STATUS_SUCCESS);
    EXPECT_EQ(out[0], 0xEE);

    const std::size_t sent = dev.commands().size();
    // Both lengths may be at most 256. Data really has four bytes, so the refusal must come before
    // anything is copied from it.
    EXPECT_EQ(RawTransfer(ctx.ext(), data, 257, out, sizeof(out), 4), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(RawTransfer(ctx.ext(), data, 4, out, sizeof(out), 257), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(dev.commands().size(), sent) << "refused before anything is sent";
}

}  // namespace
