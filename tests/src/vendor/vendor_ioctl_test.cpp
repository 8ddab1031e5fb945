// The vendor requests the driver serves itself, through the caller's side: the fixed-size
// answers at their size and one under, the codes and requests it refuses without a word to
// the reader, the settings it hands the reader, raw CCID messages, the card parameter hooks,
// the resync timer and eject.
#include "vendor/vendor_ioctl.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "vendor_fixture.h"

namespace vktest {
namespace {

namespace ccid = emu::ccid;

// The five values differ, so a swapped field shows. The minor numbers are decimal digits packed in
// hex: 1 and 0x19 are reported as 1 * 100 + 19 = 119, where reading 0x19 as binary would give 125.
// The build number is reported as it stands, 0xFE.
emu::ReaderConfig distinctVersions() {
    emu::ReaderConfig c;
    c.libraryMajor = 1;
    c.libraryMinor = 0x19;  // 119
    c.firmwareMajor = 3;
    c.firmwareMinor = 0x10;  // 310
    c.firmwareBuild = 0xFE;
    return c;
}

class VendorRequests : public VendorTest {
protected:
    void SetUp() override { start(distinctVersions()); }
};

TEST_F(VendorRequests, FixedSizeAnswersFitWholeOrNotAtAll) {
    const auto state = reader_->firmware().state();
    struct Case {
        ULONG n;
        Bytes answer;
        NTSTATUS tooSmall;
    };
    // No card has been powered, so the TA1 in use and the voltage are 0. The emulator keeps the
    // clock in kHz and the answer is in Hz, hence the factor 1000. Two codes report a short buffer
    // as STATUS_BUFFER_TOO_SMALL and the others as STATUS_BUFFER_OVERFLOW, a difference callers
    // can see.
    const Case cases[] = {
        {VENDOR_SET_READER_TA1, {0x00}, STATUS_BUFFER_TOO_SMALL},
        {VENDOR_GET_FW_VERSION, le32(310), STATUS_BUFFER_OVERFLOW},
        {VENDOR_GET_TYPE, {0x01, 0x00, 0x00, 0x00}, STATUS_BUFFER_OVERFLOW},
        {VENDOR_GET_LIB_VERSION, le32(119), STATUS_BUFFER_OVERFLOW},
        {VENDOR_GET_CARD_CLOCK, le32(state.clockKhz * 1000), STATUS_BUFFER_OVERFLOW},
        {VENDOR_GET_USED_TA1, le32(0), STATUS_BUFFER_OVERFLOW},
        {VENDOR_GET_BUILD_NUMBER, le32(0xFE), STATUS_BUFFER_OVERFLOW},
        {VENDOR_GET_VOLTAGE, le32(0), STATUS_BUFFER_OVERFLOW},
        {VENDOR_CCID_CLOCK_STATE, le32(state.clockStatus), STATUS_BUFFER_TOO_SMALL},
        {VENDOR_TLV_INFORMATION, {0xA0, 0x02, 0x01, 0x64, 0xB0, 0x01, 0x01}, STATUS_BUFFER_OVERFLOW},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        const auto exact = vendor(c.n, {}, c.answer.size());
        EXPECT_EQ(exact.status, STATUS_SUCCESS);
        EXPECT_EQ(exact.information, c.answer.size());
        EXPECT_EQ(exact.output, c.answer);
        // A larger buffer changes nothing: the answer has its size.
        EXPECT_EQ(vendor(c.n, {}, c.answer.size() + 8).output, c.answer);

        // For the one-byte answer this means no room at all. STATUS_BUFFER_OVERFLOW is a warning
        // under which a driver may return part of its data, so the count and the output are
        // checked to be empty as well.
        const auto under = vendor(c.n, {}, c.answer.size() - 1);
        EXPECT_EQ(under.status, c.tooSmall);
        EXPECT_EQ(under.information, 0u);
        EXPECT_TRUE(under.output.empty());
    }
}

// The TA1 in use is the speed byte of the parameter block of the protocol in force, and none
// while a memory card is powered, whatever the blocks still hold.
TEST_F(VendorRequests, TheUsedTa1IsThatOfTheProtocolInForce) {
    struct Case {
        const char* name;
        UCHAR protocolNum;
        UCHAR sync, i2c, spi;
        ULONG expected;
    };
    // Both parameter blocks are filled in each round, so the result shows which one was used: 0x95
    // comes from the T=0 block, 0x18 from the T=1 block. The two-wire row keeps protocol number 1
    // and still expects 0, so the card flags take precedence over the protocol.
    const Case cases[] = {
        {"T=0", 0, 0, 0, 0, 0x95},   {"T=1", 1, 0, 0, 0, 0x18},   {"two-wire card", 1, 1, 0, 0, 0},
        {"I2C card", 0, 0, 1, 0, 0}, {"SPI card", 0, 0, 0, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rx().ProtocolDataT0[T0_bmFindexDindex] = 0x95;
        rx().ProtocolDataT1[T1_bmFindexDindex] = 0x18;
        rx().bProtocolNum = c.protocolNum;
        rx().SyncCardActive = c.sync;
        rx().I2cCardActive = c.i2c;
        rx().SPICardActive = c.spi;
        clearTraffic();
        const auto r = vendor(VENDOR_GET_USED_TA1, {}, 4);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.output, le32(c.expected));
        EXPECT_TRUE(requestTraffic().empty()) << "answered from the record";
    }
    // The flags were set by hand with no such card present, so they are cleared before the driver
    // shuts down.
    rx().SyncCardActive = rx().I2cCardActive = rx().SPICardActive = 0;
}

TEST_F(VendorRequests, RefusedRequestsReachNoReader) {
    struct Case {
        const char* name;
        ULONG n;
        Bytes input;
        std::size_t output;
        NTSTATUS status;
    };
    const Bytes shortI2cBus = {0x00, 0x10, 0x01, 0x03, 0x00, 0xA0, 0x00, 0x00, 0xAA, 0xBB};
    // Most lengths here miss by little: a guard time is exactly 2 bytes, so 1 and 3 are both
    // refused. The long CCID message agrees with itself, 0x01A6 being 422 and the header another
    // 10, which makes 432. Its size is therefore what gets it refused, not a wrong count.
    const Case cases[] = {
        {"the unserialised code", 3064, {}, 16, STATUS_INVALID_DEVICE_REQUEST},
        {"a code in no row", 3005, {1, 2, 3, 4}, 16, STATUS_INVALID_DEVICE_REQUEST},
        {"a code in no row", 2048, {}, 0, STATUS_INVALID_DEVICE_REQUEST},
        {"past the table", 4081, {}, 0, STATUS_INVALID_DEVICE_REQUEST},
        {"SPI on a reader without the port",
         VENDOR_SPI_TRANSFER,
         {1, 0, 1, 0, 0, 0, 0x05},
         16,
         STATUS_INVALID_DEVICE_REQUEST},
        {"guard time of 1 byte", VENDOR_SET_GUARD_TIME, {0x0A}, 0, STATUS_INVALID_PARAMETER},
        {"guard time of 3 bytes", VENDOR_SET_GUARD_TIME, {0x0A, 0, 0}, 0, STATUS_INVALID_PARAMETER},
        {"ETU without bytes", VENDOR_SET_ETU, {}, 0, STATUS_INVALID_PARAMETER},
        {"ETU of 3 bytes", VENDOR_SET_ETU, {0x94, 0, 0}, 0, STATUS_INVALID_PARAMETER},
        {"C4 level missing", VENDOR_WRITE_C4, {}, 4, STATUS_INVALID_PARAMETER},
        {"C8 level missing", VENDOR_WRITE_C8, {}, 4, STATUS_INVALID_PARAMETER},
        {"no room for the C4 level", VENDOR_READ_C4, {}, 0, STATUS_BUFFER_TOO_SMALL},
        {"no room for the C8 level", VENDOR_READ_C8, {}, 0, STATUS_BUFFER_TOO_SMALL},
        {"clock command missing", VENDOR_CCID_ICC_CLOCK, {}, 0, STATUS_INVALID_PARAMETER},
        {"TA1 without the protocol", VENDOR_TEST_TA1, {0x94}, 0, STATUS_INVALID_PARAMETER},
        {"NAD missing", VENDOR_SET_NAD, {}, 0, STATUS_INVALID_PARAMETER},
        {"CCID message shorter than its header", VENDOR_CCID_TRANSFER, Bytes(9, 0), 64,
         STATUS_INVALID_PARAMETER},
        {"CCID message of 432 bytes", VENDOR_CCID_TRANSFER,
         concat({0x6B, 0xA6, 0x01, 0, 0}, Bytes(427, 0x01)), 512, STATUS_BUFFER_OVERFLOW},
        {"I2C bus request without its head",
         VENDOR_I2C_BUS,
         {0x00, 0x10, 0x01, 0x00, 0x00, 0xA0, 0x00},
         16,
         STATUS_INVALID_PARAMETER},
        {"I2C bus request with less data than counted", VENDOR_I2C_BUS, shortI2cBus, 16,
         STATUS_INVALID_PARAMETER},
        {"I2C card parameters cut", VENDOR_I2C_INIT, {16, 1, 0, 0, 0}, 0, STATUS_INVALID_PARAMETER},
    };
    // The 432-byte message names slot 1 in its byte 5, so finding the same slot afterwards shows
    // that the refusal did not leave the message's slot in the record.
    const UCHAR slot = rx().bSlot;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clearTraffic();
        const auto r = vendor(c.n, c.input, c.output);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.information, 0u);
        // requestTraffic leaves out the slot polls. The tracking thread may send one at a time of
        // its own, so the unfiltered traffic could not be expected to be empty.
        EXPECT_TRUE(requestTraffic().empty()) << traffic();
    }
    EXPECT_EQ(rx().bSlot, slot) << "restored after the refused CCID message";
    EXPECT_EQ(rx().EscapeTimeout, 0u);

    // With the flag off, both write codes are turned down as unknown requests and nothing is sent.
    // It is set again right after, so the rest of the test sees the reader as it was.
    rx().SyncWriteBlockSupported = 0;
    clearTraffic();
    EXPECT_EQ(vendor(VENDOR_SYNC_WRITE_2WIRE, Bytes(11, 0)).status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_EQ(vendor(VENDOR_SYNC_WRITE_3WIRE, Bytes(11, 0)).status, STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_TRUE(requestTraffic().empty());
    rx().SyncWriteBlockSupported = 1;

    EXPECT_EQ(vendor(VENDOR_NOTHING, {1, 2}, 4).status, STATUS_SUCCESS);
    EXPECT_TRUE(requestTraffic().empty());
}

TEST_F(VendorRequests, SettingsReachTheReaderAsTheirEscapes) {
    struct Case {
        ULONG n;
        Bytes input;
        Bytes payload;
    };
    // The second ETU byte is dropped, so 0x77 does not reach the reader. The guard time comes in
    // low byte first and goes out high byte first: 34 12 is sent as 12 34, which the reader holds
    // as 0x1234.
    const Case cases[] = {
        {VENDOR_SET_ETU_13, {}, {ccid::ESC_SET_ETU, 0x13}},
        {VENDOR_SET_ETU_11, {}, {ccid::ESC_SET_ETU, 0x11}},
        {VENDOR_SET_ETU, {0x95, 0x77}, {ccid::ESC_SET_ETU, 0x95}},
        {VENDOR_SET_GUARD_TIME, {0x34, 0x12}, {ccid::ESC_GUARD_TIME, 0x12, 0x34}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.n);
        clearTraffic();
        const auto r = vendor(c.n, c.input, 8);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.information, 0u);
        EXPECT_EQ(escapes(), std::vector<Bytes>{c.payload});
        EXPECT_EQ(requestTraffic().size(), 1u);
    }
    EXPECT_EQ(reader_->firmware().state().guardTime, 0x1234);
}

TEST_F(VendorRequests, TheCardClockStopsAndRestartsAndItsStateIsReported) {
    insert(std::make_shared<emu::Card>());
    ASSERT_EQ(coldReset(), STATUS_SUCCESS);
    auto clockState = [&] {
        const auto r = vendor(VENDOR_CCID_CLOCK_STATE, {}, 4);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        EXPECT_EQ(r.information, 4u);
        return r.output;
    };
    EXPECT_EQ(clockState(), le32(ccid::kClockRunning));

    clearTraffic();
    EXPECT_EQ(vendor(VENDOR_CCID_ICC_CLOCK, {0x01}).status, STATUS_SUCCESS);
    const auto sent = received(ccid::PC_to_RDR_IccClock);
    ASSERT_EQ(sent.size(), 1u);
    // Byte 7 of the message carries the clock command: 1 stops the clock, 0 starts it again.
    EXPECT_EQ(sent[0][7], 0x01);
    // Taken from the reader's own state, because the test does not fix which of the stopped states
    // it chooses. The driver's answer has to match it.
    const auto stopped = reader_->firmware().state().clockStatus;
    EXPECT_NE(stopped, ccid::kClockRunning);
    EXPECT_EQ(clockState(), le32(stopped));

    EXPECT_EQ(vendor(VENDOR_CCID_ICC_CLOCK, {0x00}).status, STATUS_SUCCESS);
    EXPECT_EQ(clockState(), le32(ccid::kClockRunning));
    // A command the reader refuses comes back as its error.
    EXPECT_NE(vendor(VENDOR_CCID_ICC_CLOCK, {0x07}).status, STATUS_SUCCESS);
}

TEST_F(VendorRequests, RawCcidMessagesTravelWithTheirOwnSlotAndComeBackWhole) {
    // The reader information escape, with a sequence number the driver replaces.
    const Bytes information = {0x6B, 0x01, 0x00, 0x00, 0x00, 0x00, 0x55, 0x00, 0x00, 0x00, 0x01};
    auto r = vendor(VENDOR_CCID_TRANSFER, information, 64);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    // 10 header bytes and 7 of payload. The payload holds the version bytes unconverted, 0x19 and
    // 0x10, where the version requests answer 119 and 310.
    ASSERT_EQ(r.information, 17u);
    EXPECT_EQ(r.output[0], ccid::RDR_to_PC_Escape);
    EXPECT_EQ(Bytes(r.output.begin() + 10, r.output.end()), (Bytes{0x00, 1, 0x19, 3, 0x10, 0xFE, 0x00}));
    const auto sent = received(ccid::PC_to_RDR_Escape);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back()[6], r.output[6]) << "the reply answers the driver's own sequence number";
    EXPECT_EQ(rx().EscapeTimeout, 0u);

    // A slot the reader does not have: the reader says so in the reply, which comes back as it
    // is; the driver's own slot is back afterwards.
    Bytes otherSlot = {0x65, 0, 0, 0, 0, 0x01, 0, 0, 0, 0};
    r = vendor(VENDOR_CCID_TRANSFER, otherSlot, 64);
    // The exchange itself worked, so the request succeeds and the failure is told inside the
    // reply: the two top bits of the status byte are 1, and the error byte gives the offset of the
    // field the reader rejected.
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    ASSERT_EQ(r.information, 10u);
    EXPECT_EQ(r.output[5], 0x01);
    EXPECT_EQ(r.output[ccid::kOffsetStatus] >> 6, 1) << "failed";
    EXPECT_EQ(r.output[ccid::kOffsetError], ccid::kOffsetSlot);
    EXPECT_EQ(rx().bSlot, 0);

    // A reply longer than the caller's room is not copied; the next message is answered.
    r = vendor(VENDOR_CCID_TRANSFER, information, 16);
    EXPECT_EQ(r.status, STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(r.information, 0u);
    // A bare slot status query, whose reply fills the 10 bytes of room exactly. It shows that the
    // reply dropped just before does not upset the next exchange.
    r = vendor(VENDOR_CCID_TRANSFER, {0x65, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 10);
    EXPECT_EQ(r.status, STATUS_SUCCESS) << traffic();
    EXPECT_EQ(r.information, 10u);
}

class HighSpeed : public VendorRequests {
protected:
    // A T=1 card of that profile, activated with T=1 selected; the traffic so far forgotten.
    void prepare(const std::string& profile) {
        // The order matters: a protocol is selected for a card that has been reset, and the
        // traffic is cleared last so that a test can count its own commands from 0.
        insertProfile(profile);
        ASSERT_EQ(coldReset(), STATUS_SUCCESS);
        ASSERT_EQ(selectProtocol(SCARD_PROTOCOL_T1), STATUS_SUCCESS) << traffic();
        clearTraffic();
    }
};

TEST_F(HighSpeed, AnEchoingCardIsSwitchedInOrder) {
    prepare("t1-high-speed-echo");
    const UCHAR waiting = rx().ProtocolDataT1[T1_bmWaitingIntegersT1];
    const auto r = vendor(VENDOR_SET_HIGH_SPEED, {}, 8);
    EXPECT_EQ(r.status, STATUS_SUCCESS) << traffic();
    EXPECT_EQ(r.information, 0u);

    // The sequence is what is tested: the card agrees to the new speed first, still at the old
    // one, and after that the reader gets its parameters, ETU and guard time. The other way round,
    // the card could no longer follow the exchange.
    const auto sent = requestTraffic();
    ASSERT_EQ(sent.size(), 4u) << traffic();
    // Behind the 10-byte CCID header comes the raw transfer with the PPS request FF 11 94 7A. Its
    // last byte is the XOR of the others: FF ^ 11 = EE and EE ^ 94 = 7A.
    EXPECT_EQ(Bytes(sent[0].begin() + 10, sent[0].end()),
              (Bytes{ccid::ESC_RAW_TRANSFER, 0x00, 0x04, 0x00, 0x04, 0xFF, 0x11, 0x94, 0x7A}));
    EXPECT_EQ(sent[1][0], ccid::PC_to_RDR_SetParameters);
    EXPECT_EQ(sent[1][7], 1) << "T=1";
    EXPECT_EQ(sent[1][10 + T1_bmWaitingIntegersT1], static_cast<std::uint8_t>(waiting * 10));
    EXPECT_EQ(Bytes(sent[2].begin() + 10, sent[2].end()), (Bytes{ccid::ESC_SET_ETU, 0x94}));
    EXPECT_EQ(Bytes(sent[3].begin() + 10, sent[3].end()), (Bytes{ccid::ESC_GUARD_TIME, 0x00, 0x0A}));
    const auto state = reader_->firmware().state();
    EXPECT_EQ(state.fiDi, 0x94);
    EXPECT_EQ(state.guardTime, 10);
}

TEST_F(HighSpeed, ACardThatAnswersOtherwiseIsColdReset) {
    prepare("t1-high-speed-refuses");
    // prepare has already done a cold reset, which may have left its code here. Zeroing it lets
    // the check below show that this request performed a reset of its own.
    sc().MinorIoControlCode = 0;
    const auto r = vendor(VENDOR_SET_HIGH_SPEED, {}, 8);
    EXPECT_EQ(r.status, STATUS_UNSUCCESSFUL);
    EXPECT_EQ(r.information, 0u);
    const auto sent = requestTraffic();
    ASSERT_GE(sent.size(), 2u) << traffic();
    EXPECT_EQ(sent[0][10], ccid::ESC_RAW_TRANSFER);
    EXPECT_TRUE(received(ccid::PC_to_RDR_IccPowerOn).size() >= 1) << traffic();
    // Neither setting follows the refusal, so the reader is not moved to a speed the card has not
    // accepted.
    EXPECT_TRUE(received(ccid::PC_to_RDR_SetParameters).empty());
    EXPECT_TRUE(escapes(ccid::ESC_SET_ETU).empty());
    EXPECT_EQ(sc().MinorIoControlCode, static_cast<ULONG>(SCARD_COLD_RESET));
    EXPECT_NE(reader_->firmware().state().fiDi, 0x94);
}

TEST_F(HighSpeed, ForcedParametersAreAppliedAfterAColdReset) {
    prepare("t1-high-speed-echo");
    auto r = vendor(VENDOR_TEST_TA1, {0x94, 0x01});
    EXPECT_EQ(r.status, STATUS_SUCCESS) << traffic();
    const auto powerOns = received(ccid::PC_to_RDR_IccPowerOn);
    ASSERT_FALSE(powerOns.empty());
    auto parameters = received(ccid::PC_to_RDR_SetParameters);
    ASSERT_FALSE(parameters.empty());
    // The last SetParameters is the one to look at, as the reset may cause earlier ones. Byte 7 is
    // the protocol, 1 for T=1, and byte 10 the first of the parameter block, where the forced TA1
    // belongs.
    EXPECT_EQ(parameters.back()[7], 1);
    EXPECT_EQ(parameters.back()[10], 0x94);
    EXPECT_EQ(reader_->firmware().state().fiDi, 0x94) << "the reader negotiated it with the card";
    // The forced value has to be in the driver's own record too, since that is what this request
    // answers from.
    EXPECT_EQ(vendor(VENDOR_GET_USED_TA1, {}, 4).output, le32(0x94));
    EXPECT_EQ(vendor(VENDOR_GET_VOLTAGE, {}, 4).output, le32(rx().PowerUpVoltage));
    EXPECT_NE(rx().PowerUpVoltage, 0);

    clearTraffic();
    r = vendor(VENDOR_SET_NAD, {0x21}, 4);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 0u);
    parameters = received(ccid::PC_to_RDR_SetParameters);
    ASSERT_EQ(parameters.size(), 1u);
    // The whole block is sent again with one byte changed: the NAD is 0x21, and the 0x94 forced
    // earlier still stands at its front.
    EXPECT_EQ(parameters[0][10 + T1_bNadValue], 0x21);
    EXPECT_EQ(parameters[0][10], 0x94) << "the rest of the block as it was";

    // Without a card the reset fails and nothing is forced.
    reader_->removeCard();
    DriverHarness::pass(600);
    clearTraffic();
    EXPECT_NE(vendor(VENDOR_TEST_TA1, {0x11, 0x00}).status, STATUS_SUCCESS);
    EXPECT_TRUE(received(ccid::PC_to_RDR_SetParameters).empty());
}

TEST_F(VendorRequests, ArmingTheResyncTimerAgainMovesItsOneExpiry) {
    // With no card in the slot the expiry completes the pending presence request; the tracking
    // thread's first poll, which reports the empty slot, is past.
    DriverHarness::pass(600);
    auto pending = host::io::deviceIoControlOverlapped(handle_, IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
    ASSERT_FALSE(pending.completed());
    // Counted from this first arming, the second comes at about 300 ms. A timer that was not moved
    // would expire at 500 ms, a moved one at 800. The check at about 750 must still find the
    // request pending, and the wait that follows reaches to 950.
    const auto first = host::now();
    EXPECT_EQ(vendor(VENDOR_ARM_RESYNC_TIMER).status, STATUS_SUCCESS);
    EXPECT_EQ(rx().ResyncTimerArmed, 1);
    DriverHarness::pass(300);
    // The two readings bracket the second arming, which happens at some moment during the call.
    // The expiry must lie 500 ms after a moment between them.
    const auto before = host::now();
    EXPECT_EQ(vendor(VENDOR_ARM_RESYNC_TIMER, {1, 2, 3}, 4).status, STATUS_SUCCESS);
    const auto after = host::now();
    ASSERT_GE(before - first, 300 * host::kMillisecond);

    DriverHarness::pass(450);
    EXPECT_FALSE(pending.completed()) << "not at 0.5 s after the first request";
    EXPECT_EQ(rx().ResyncTimerArmed, 1);
    ASSERT_TRUE(pending.wait(200 * host::kMillisecond));
    EXPECT_EQ(pending.result().status, STATUS_SUCCESS);
    const auto completed = *pending.completionTime();
    EXPECT_GE(completed, before + 500 * host::kMillisecond);
    EXPECT_LE(completed, after + 500 * host::kMillisecond);
    EXPECT_EQ(rx().ResyncTimerArmed, 0);

    // One expiry only: a new presence request stays pending.
    auto next = host::io::deviceIoControlOverlapped(handle_, IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
    // 2 s is four times the timer's delay, long enough for a leftover first expiry or a repeating
    // timer to show itself.
    DriverHarness::pass(2000);
    EXPECT_FALSE(next.completed());
    EXPECT_TRUE(next.cancel());
}

struct EjectCase {
    const char* name;
    bool mechanism;  // the reader information announces one
    bool canEject;   // the reader has one
    bool sent;
    bool removed;
    UCHAR lastError;  // after the request; 0x5A is the value before it
};

// Built on VendorTest and not on VendorRequests, because the reader's configuration differs per
// case and has to be complete before start is called.
class Eject : public VendorTest, public ::testing::WithParamInterface<EjectCase> {};

TEST_P(Eject, AlwaysSucceedsAndOnlyAReaderWithTheMechanismActs) {
    const auto& c = GetParam();
    emu::ReaderConfig config;
    // The capabilities decide what the firmware can do, the reader information what the driver is
    // told. They disagree in the third case, so the driver sends a command that the reader then
    // refuses.
    config.capabilities = c.canEject ? emu::kCapEject : 0;
    // A reader may announce a mechanism its firmware then refuses to move.
    if (c.mechanism && !c.canEject)
        config.readerInformation = Bytes{0x00, 1, 0x03, 2, 0x02, 7, emu::kCapEject};
    start(config);
    ASSERT_EQ(rx().EjectSupported, c.mechanism ? 1 : 0);
    insert(std::make_shared<emu::Card>());
    // Set right before the request, so finding 0x5A afterwards means that no command result was
    // recorded in between.
    rx().LastCCIDError = 0x5A;

    const auto r = request(IOCTL_SMARTCARD_EJECT);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    const auto sent = received(ccid::PC_to_RDR_Mechanical);
    ASSERT_EQ(sent.size(), c.sent ? 1u : 0u) << traffic();
    if (c.sent) {
        // The sequence number is copied from the message itself, as the driver is free to choose
        // it. 0x02 in byte 7 is the CCID function that ejects a card.
        EXPECT_EQ(sent[0], (Bytes{0x71, 0, 0, 0, 0, 0, sent[0][6], 0x02, 0, 0}));
    }
    EXPECT_EQ(rx().LastCCIDError, c.lastError);
    EXPECT_EQ(reader_->slot().state().cardPresent, !c.removed);

    // Card tracking sees the removal as any other.
    DriverHarness::pass(600);
    const auto state = request(IOCTL_SMARTCARD_GET_STATE, {}, 4);
    // A card that stays in has not been powered in this test, so it is reported as swallowed and
    // not as a powered one.
    EXPECT_EQ(state.output, le32(c.removed ? SCARD_ABSENT : SCARD_SWALLOWED));
}

// The firmware answers a mechanism it lacks "command not supported", bError 0, which the
// command layer reads as 0xA0.
INSTANTIATE_TEST_SUITE_P(Vendor, Eject,
                         ::testing::Values(EjectCase{"NoMechanism", false, false, false, false, 0x5A},
                                           EjectCase{"Mechanism", true, true, true, true, 0x00},
                                           EjectCase{"MechanismThatFails", true, false, true, false, 0xA0}),
                         [](const auto& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace vktest
