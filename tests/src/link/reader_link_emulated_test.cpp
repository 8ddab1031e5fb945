// The CCID command layer and the reader's escapes against the emulated reader: what device
// start learns from each reader configuration, the settings the reader keeps, and the reader's
// errors and faults as the driver sees them.
#include <gtest/gtest.h>

#include <memory>

#include "emu/card/card.h"
#include "emu/reader/reader.h"
#include "emu/reader/reply_faults.h"
#include "link/ccid_commands.h"
#include "link/reader_escapes.h"
#include "nt/clock.h"
#include "support/reader_context.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Each test starts with an emulated reader that holds no card and a driver context built on it,
// and calls the driver's functions directly on that context's extension.
class ReaderLink : public ::testing::Test {
protected:
    void SetUp() override { host::useVirtualClock(); }
    void TearDown() override {
        // A test also fails if the reader has recorded misuse of its registers, even when all of
        // its own expectations held.
        for (const auto& m : reader->registers().misuse()) ADD_FAILURE() << emu::misuseName(m.kind) << ": " << m.detail;
    }
    // The old context was built on the old reader, so it goes first; assigning the reader first
    // would destroy it under a live context.
    void use(emu::ReaderConfig config) {
        context.reset();
        reader = std::make_unique<emu::Reader>(config);
        context = std::make_unique<vktest::ReaderContext>(*reader);
    }
    PSMARTCARD_EXTENSION ext() { return context->ext(); }
    READER_EXTENSION& r() { return *context->reader; }

    // Declared before the context because the context's initialiser uses it, and because members
    // are destroyed in reverse order, which takes the context down before its reader.
    std::unique_ptr<emu::Reader> reader = std::make_unique<emu::Reader>();
    std::unique_ptr<vktest::ReaderContext> context = std::make_unique<vktest::ReaderContext>(*reader);
};

// The version is the major number times 100 plus the minor's two hex digits weighted as tens and
// ones: major 1 with minor 0x1F gives 100 + 10 + 15 = 125, and minor 0x15 under the default major
// gives 215.
TEST_F(ReaderLink, DeviceStartLearnsWhatEachReaderSaysAboutItself) {
    struct Case {
        const char* name;
        emu::ReaderConfig config;
        NTSTATUS status;
        ULONG firmware;
        ULONG defaultClock;
        UCHAR variantA, reduced, spi, eject;
    };
    emu::ReaderConfig plain;
    emu::ReaderConfig six = plain;
    six.readerInformationLength = 6;
    six.capabilities = 0x1F;  // not evaluated in a 6-byte reply
    emu::ReaderConfig zero = plain;
    zero.libraryMajor = zero.libraryMinor = zero.firmwareMajor = zero.firmwareMinor = zero.firmwareBuild = 0;
    zero.capabilities = 0xFF;
    emu::ReaderConfig seventeen = plain;
    seventeen.readerInformationLength = 17;
    emu::ReaderConfig reduced = plain;
    reduced.firmwareMajor = 1;
    reduced.firmwareMinor = 0x1F;
    reduced.capabilities = 0x11;
    emu::ReaderConfig full = plain;
    full.firmwareMinor = 0x15;
    full.capabilities = 0x0C;
    // Capabilities 0x11 set the variant A and reduced flags, 0x0C the SPI and eject flags. Where
    // the call fails, version, clock and flags are expected to be 0, even with every capability
    // bit set.
    const Case cases[] = {
        {"default reader", plain, STATUS_SUCCESS, 202, 4800, 0, 0, 0, 0},
        {"six-byte reply", six, STATUS_SUCCESS, 202, 4800, 0, 0, 0, 0},
        {"all versions zero", zero, STATUS_UNSUCCESSFUL, 0, 0, 0, 0, 0, 0},
        {"seventeen-byte reply", seventeen, STATUS_BUFFER_TOO_SMALL, 0, 0, 0, 0, 0, 0},
        {"variant A, reduced, minor 0x1F", reduced, STATUS_SUCCESS, 125, 3692, 1, 1, 0, 0},
        {"SPI and eject, minor 0x15", full, STATUS_SUCCESS, 215, 4800, 0, 0, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        use(c.config);
        EXPECT_EQ(GetCCIDReaderCapabilities(ext()), c.status);
        // The unary plus makes a temporary, so that EXPECT_EQ, which takes its arguments by
        // reference, does not bind to the field itself.
        EXPECT_EQ(+r().FirmwareVersion, c.firmware);
        EXPECT_EQ(+r().dwDefaultClock, c.defaultClock);
        EXPECT_EQ(r().ReaderVariantA, c.variantA);
        EXPECT_EQ(r().ReducedVariant, c.reduced);
        EXPECT_EQ(r().SPISupported, c.spi);
        EXPECT_EQ(r().EjectSupported, c.eject);
    }
}

TEST_F(ReaderLink, TheReaderKeepsWhatTheSettingsSet) {
    reader->insertCard();
    ASSERT_EQ(SetActiveMode(ext(), 0x12), STATUS_SUCCESS);
    ASSERT_EQ(SetETU(ext(), 0x95), STATUS_SUCCESS);
    ASSERT_EQ(ManualClockChange(ext(), 36), STATUS_SUCCESS);
    ASSERT_EQ(SetGuardTime(ext(), 0x0102), STATUS_SUCCESS);
    ASSERT_EQ(SetWtx(ext(), 3), STATUS_SUCCESS);
    // This is the state the emulated firmware holds, so the checks show what arrived at the reader
    // and not what the driver remembers.
    const auto state = reader->firmware().state();
    EXPECT_EQ(state.activeMode, 0x12);
    EXPECT_EQ(state.fiDi, 0x95);
    EXPECT_EQ(state.clockCode, 36);
    EXPECT_EQ(state.guardTime, 0x0102);
    EXPECT_EQ(state.wtxMultiplier, 3);

    // The clock it now runs, as the vendor request reports it: 48 MHz / 12.
    UCHAR buffer[4];
    ULONG information = 0;
    // GetCardClock answers through the IoRequest fields, which are filled in by hand because the
    // test calls it outside any I/O request.
    ext()->IoRequest.ReplyBuffer = buffer;
    ext()->IoRequest.ReplyBufferLength = sizeof(buffer);
    ext()->IoRequest.Information = &information;
    ASSERT_EQ(GetCardClock(ext()), STATUS_SUCCESS);
    ULONG hertz;
    memcpy(&hertz, buffer, 4);
    EXPECT_EQ(hertz, 4000000u);

    EXPECT_EQ(ManualClockChange(ext(), 50), STATUS_UNSUCCESSFUL) << "not a clock code";
    // The refused code must not disturb the setting: 36 from the earlier call still stands.
    EXPECT_EQ(reader->firmware().state().clockCode, 36);
}

TEST_F(ReaderLink, MissingAndMuteCardsAreToldApart) {
    UCHAR apdu[5] = {0x00, 0xB0, 0x00, 0x00, 0x02};
    UCHAR out[16];
    ULONG length;
    EXPECT_EQ(PC_to_RDR_XfrBlock(ext(), apdu, 5, out, sizeof(out), &length), STATUS_IO_TIMEOUT);

    UCHAR raw[2] = {0xFF, 0x10};
    EXPECT_EQ(RawTransfer(ext(), raw, 2, out, sizeof(out), 2), STATUS_IO_TIMEOUT);
    // Both failures return STATUS_IO_TIMEOUT, so only LastCCIDError tells a missing card (0xCF)
    // from a mute one (0xFE).
    EXPECT_EQ(r().LastCCIDError, 0xCF) << "no card";

    reader->insertCard();
    EXPECT_EQ(RawTransfer(ext(), raw, 2, out, sizeof(out), 2), STATUS_IO_TIMEOUT);
    EXPECT_EQ(r().LastCCIDError, 0xFE) << "a card, not powered";

    // Powers the slot in the emulation itself, without a power-on command from the driver.
    reader->slot().setPowered(true);
    memset(out, 0, sizeof(out));
    ASSERT_EQ(RawTransfer(ext(), raw, 2, out, sizeof(out), 2), STATUS_SUCCESS);
    EXPECT_EQ(Bytes(out, out + 2), (Bytes{0xFF, 0x10})) << "the default card echoes raw bytes";
    ASSERT_EQ(PC_to_RDR_XfrBlock(ext(), apdu, 5, out, sizeof(out), &length), STATUS_SUCCESS);
    EXPECT_EQ(Bytes(out, out + length), (Bytes{0x90, 0x00}));
}

TEST_F(ReaderLink, ParametersTheReaderAcceptsAreKept) {
    auto card = std::make_shared<emu::Card>();
    card->setAtr({0x3B, 0x80, 0x81, 0x31, 0xFE, 0x45, 0x8B});
    reader->insertCard(card);
    reader->slot().setPowered(true);
    // Fills the block with 0xFF before the single fields are set. The block expected below
    // contains no 0xFF, so a byte that nobody filled in would show.
    memset(&r().bProtocolNum, 0xFF, 13);
    r().ProtocolDataT0[T0_bClockStop] = 0;  // as the parameters read after the ATR leave it
    r().bProtocolNum = 1;
    r().ProtocolDataT1[0] = 0x13;
    // Set by hand to match the FE and 45 in the card's ATR. BWI 4 and CWI 5 are packed into one
    // byte, 0x45, and IFSC becomes the sixth byte of the block.
    ext()->CardCapabilities.T1.BWI = 4;
    ext()->CardCapabilities.T1.CWI = 5;
    ext()->CardCapabilities.T1.IFSC = 0xFE;
    ASSERT_EQ(PC_to_RDR_SetParameters(ext()), STATUS_SUCCESS);
    const auto applied = reader->firmware().state().parameters;
    EXPECT_EQ(applied.protocol, 1);
    EXPECT_EQ(Bytes(applied.t1.begin(), applied.t1.end()), (Bytes{0x13, 0x10, 0x00, 0x45, 0x00, 0xFE, 0x00}));

    // Cleared so that the values checked next can only come from the reader's answer.
    memset(r().ProtocolDataT1, 0, 7);
    ASSERT_EQ(PC_to_RDR_GetParameters(ext()), STATUS_SUCCESS);
    EXPECT_EQ(r().ProtocolDataT1[0], 0x13);
    EXPECT_EQ(r().ProtocolDataT1[5], 0xFE);

    // A block the reader refuses: bad parameter at the block's first byte, offset 10.
    r().ProtocolDataT1[0] = 0x77;
    EXPECT_EQ(PC_to_RDR_SetParameters(ext()), STATUS_UNSUCCESSFUL);
}

TEST_F(ReaderLink, EmvBusyRetryAgainstTheReader) {
    reader->insertCard();
    reader->slot().setPowered(true);
    r().dwCardInterface = 2;
    // The next three replies carry error 0xC1, so the fourth command is the first to succeed.
    reader->firmware().injectReplyFault(emu::ReplyFault::withError(0xC1), 3);
    UCHAR apdu[4] = {0x00, 0xCA, 0x00, 0x00};
    UCHAR out[8];
    ULONG length;
    const host::Nanos start = host::now();
    ASSERT_EQ(PC_to_RDR_XfrBlock(ext(), apdu, 4, out, sizeof(out), &length), STATUS_SUCCESS);
    // Three retries in at least 300 ms come to an average of 100 ms or more before each new
    // attempt.
    EXPECT_GE(host::now() - start, 300 * host::kMillisecond);
    EXPECT_EQ(reader->registers().exchanges().size(), 4u);
    EXPECT_EQ(r().bSeq, 4) << "each retry is a new command";
}

TEST_F(ReaderLink, FramesThatDoNotBelongAreRefusedAndTheLinkGoesOn) {
    using emu::ReplyFault;
    const ReplyFault faults[] = {
        ReplyFault::wrongSeq(),
        ReplyFault::wrongSlot(),
        ReplyFault::reservedStatus(emu::ReservedStatusBits::Bit2),
        ReplyFault::reservedStatus(emu::ReservedStatusBits::IccStatus3),
        ReplyFault::reservedStatus(emu::ReservedStatusBits::CommandStatus3),
    };
    UCHAR reply[10];
    for (const auto& fault : faults) {
        reader->firmware().injectReplyFault(fault);
        // A fault spoils one reply only. The second call, with nothing injected, shows that the
        // refused frame left nothing behind that upsets the next exchange.
        EXPECT_EQ(PC_to_RDR_GetSlotStatus(ext(), reply), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(PC_to_RDR_GetSlotStatus(ext(), reply), STATUS_SUCCESS);
    }
    reader->firmware().injectReplyFault(ReplyFault::oversizedData(500));
    // Too much data gets a status of its own, unlike the frames above whose header is wrong.
    EXPECT_EQ(PC_to_RDR_GetSlotStatus(ext(), reply), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(PC_to_RDR_GetSlotStatus(ext(), reply), STATUS_SUCCESS);
    EXPECT_EQ(PC_to_RDR_IccPowerOff(ext()), STATUS_SUCCESS);
}

}  // namespace
