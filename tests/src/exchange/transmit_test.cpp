// Transmit dispatch: what is refused before anything is sent, the pauses around a command, the
// bytes the reader receives in short-APDU mode for T=0 and T=1, the switch to TPDU mode, and
// the reply buffer's boundary.
#include <gtest/gtest.h>

#include "exchange_fixture.h"

namespace vktest {
namespace {

using emu::ccid::IccStatus;

// Calls the transmit entry directly on the fixture's reader and library state, with the reader's
// answers scripted through rdr.transfer where a test needs a particular one. Tables of cases share
// one fixture, so a value set by one case reaches the next unless the loop sets it again.
// Information starts out as kUnset, which lets a test tell a result that was never written from
// one written as 0.
class TransmitTest : public ExchangeTest {};

TEST_F(TransmitTest, RefusalsSendNothingAndWaitTheTransmitDelayUnlessAMemoryCardIsActive) {
    struct Case {
        const char* name;
        ULONG selected;
        bool syncCard;
        bool i2cCard;
        ULONG transmitDelayUs;
        host::Nanos expectedWait;
    };
    // An active memory card turns the command away without the pause: with a delay of 100 us the
    // I2C and two-wire cases expect no wait at all. A selection mask holding both T=0 and T=1 is
    // no usable choice and is refused like raw.
    const Case cases[] = {
        {"no protocol", SCARD_PROTOCOL_UNDEFINED, false, false, 0, 0},
        {"no protocol, delay", SCARD_PROTOCOL_UNDEFINED, false, false, 250, 250 * host::kMicrosecond},
        {"T=0 and T=1 at once", SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, false, false, 100,
         100 * host::kMicrosecond},
        {"raw", SCARD_PROTOCOL_RAW, false, false, 100, 100 * host::kMicrosecond},
        {"I2C card, delay", SCARD_PROTOCOL_T0, false, true, 100, 0},
        {"two-wire card, delay", SCARD_PROTOCOL_T1, true, false, 100, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rdr.commands.clear();
        sc.CardCapabilities.Protocol.Selected = c.selected;
        reader->SyncCardActive = c.syncCard;
        reader->I2cCardActive = c.i2cCard;
        reader->dwTransmitDelay = c.transmitDelayUs;
        const host::Nanos before = host::now();
        EXPECT_EQ(transmit({0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00}), STATUS_INVALID_DEVICE_REQUEST);
        const host::Nanos waited = host::now() - before;
        EXPECT_GE(waited, c.expectedWait);
        // The 50 us of slack is less than the 100 us delay of the memory card cases, so a pause
        // taken there by mistake would fail this check.
        EXPECT_LT(waited, c.expectedWait + 50 * host::kMicrosecond);
        EXPECT_TRUE(rdr.commands.empty());
        EXPECT_EQ(information, kUnset);
    }
}

TEST_F(TransmitTest, PausesBeforeT0CommandsOfMarkedCardsAndAfterEveryCommand) {
    struct Case {
        const char* name;
        bool t0;
        bool delayBeforeT0;
        ULONG transmitDelayUs;
        host::Nanos least;
    };
    // The two pauses add up: a marked T=0 card with a delay of 100 us needs at least 600.1 ms. The
    // mark has no effect on T=1, where just the transmit delay counts.
    const Case cases[] = {
        {"T=0, no pause", true, false, 0, 0},
        {"T=0, marked card", true, true, 0, 600 * host::kMillisecond},
        {"T=0, marked card and delay", true, true, 100, 600 * host::kMillisecond + 100 * host::kMicrosecond},
        {"T=1 ignores the T=0 mark", false, true, 0, 0},
        {"T=1, delay", false, false, 2000, 2 * host::kMillisecond},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.t0 ? useT0() : useT1();
        reader->DelayBeforeT0 = c.delayBeforeT0;
        reader->dwTransmitDelay = c.transmitDelayUs;
        const host::Nanos before = host::now();
        EXPECT_EQ(transmit({0x00, 0xB0, 0x00, 0x00, 0x02}), STATUS_SUCCESS);
        const host::Nanos took = host::now() - before;
        // For T=1 with a delay of 2000 us the accepted time runs from 2 ms up to 102 ms, well
        // short of the 600 ms pause.
        EXPECT_GE(took, c.least);
        EXPECT_LT(took, c.least + 100 * host::kMillisecond) << "no pause of 600 ms unless marked";
    }
}

// The error path has to reach the pause as well; returning as soon as the exchange fails would
// break this.
TEST_F(TransmitTest, TransmitDelayFollowsAFailedExchangeToo) {
    useT0();
    // The delay is in microseconds, so 5000 gives the 5 ms checked below.
    reader->dwTransmitDelay = 5000;
    rdr.transfer = [](const Bytes&) { return ReaderAnswer::failure(emu::ccid::XFR_PARITY_ERROR); };
    const host::Nanos before = host::now();
    EXPECT_EQ(transmit({0x00, 0xB0, 0x00, 0x00, 0x02}), STATUS_PARITY_ERROR);
    EXPECT_GE(host::now() - before, 5 * host::kMillisecond);
    EXPECT_EQ(information, kUnset) << "a failed exchange leaves Information alone";
}

// The library checks a case-4 command without its Le byte; the reader gets every byte.
TEST_F(TransmitTest, T0CommandsGoWholeToTheReaderAndTheLibrarySeesCase4WithoutLe) {
    struct Case {
        const char* name;
        Bytes apdu;
        std::size_t libraryLength;
        ULONG libraryLc;
        ULONG libraryLe;
    };
    // P3 and the length together tell case 3 from case 4. With P3 = 2, seven bytes are 2 + 5 and
    // end with the data, while eight bytes leave one over, which is Le. The library is then given
    // 7 of the 8 bytes. A four-byte command goes the other way and is given to the library as 5
    // bytes.
    const Case cases[] = {
        {"case 4", {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00, 0x00}, 7, 2, 0},
        {"case 3 (7 = Lc + 5)", {0x00, 0xD6, 0x00, 0x00, 0x02, 0x11, 0x22}, 7, 2, 0},
        {"case 2", {0x00, 0xB0, 0x00, 0x00, 0x10}, 5, 0, 16},
        {"case 1, P3 00 added for the library's check", {0x00, 0x70, 0x00, 0x00}, 5, 0, 0},
    };
    useT0();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        rdr.commands.clear();
        // Cleared so that the length read after the call can only come from this command.
        sc.SmartcardRequest.BufferLength = 0;
        rdr.transfer = [](const Bytes&) { return ReaderAnswer{Bytes{0x6F, 0x00, 0x90, 0x00}}; };
        ASSERT_EQ(transmit(c.apdu), STATUS_SUCCESS);
        // The length given to the library differs from the caller's in cases 4 and 1, so the
        // caller's value has to be put back afterwards, here kHeaderSize + 8 for case 4 and
        // kHeaderSize + 4 for case 1.
        EXPECT_EQ(requestLengthAfter, kHeaderSize + c.apdu.size()) << "the request length is restored";
        EXPECT_EQ(sc.SmartcardRequest.BufferLength, c.libraryLength);
        EXPECT_EQ(sc.T0.Lc, c.libraryLc);
        EXPECT_EQ(sc.T0.Le, c.libraryLe) << "the library never sees a case-4 Le";
        ASSERT_EQ(rdr.transfers().size(), 1u);
        EXPECT_EQ(rdr.transfers()[0], c.apdu);
        // The leading 6F 00 has the shape of a status word but is data, and must come back in
        // front of the real 90 00.
        EXPECT_EQ(response(), (Bytes{0x6F, 0x00, 0x90, 0x00}));
        EXPECT_EQ(replyHeader().dwProtocol, SCARD_PROTOCOL_T0);
        EXPECT_EQ(replyHeader().cbPciLength, kHeaderSize);
    }
}

// Both protocols pass the command through the library's own check before the reader is used, so a
// command of two bytes stops there.
TEST_F(TransmitTest, ALibraryRefusalIsReturnedAndNothingIsSent) {
    for (ULONG protocol : {SCARD_PROTOCOL_T0, SCARD_PROTOCOL_T1}) {
        SCOPED_TRACE(protocol);
        protocol == SCARD_PROTOCOL_T0 ? useT0() : useT1();
        rdr.commands.clear();
        const NTSTATUS status = transmit({0x00, 0xA4});  // shorter than any command header
        // The exact status is left open because it is the library's; the rule kept here is that a
        // refusal sends nothing.
        EXPECT_FALSE(NT_SUCCESS(status));
        EXPECT_TRUE(rdr.commands.empty());
        EXPECT_EQ(information, kUnset);
    }
}

// The reader gives up on a high-speed card's long command after 1000 time extensions, and
// waits for as many as it takes on any other command.
TEST_F(TransmitTest, AHighSpeedCardsLongCommandBoundsTheReadersTimeExtensions) {
    struct Case {
        const char* name;
        bool highSpeedCard;
        Bytes apdu;
        NTSTATUS expected;
        UCHAR limitAfter;
    };
    // Both conditions must hold. The second command differs from the first in its fourth byte
    // alone, 12 in place of 11, and is not bounded; neither is the first command on another card.
    const Case cases[] = {
        {"high-speed card, its command", true, {0x80, 0xD2, 0x83, 0x11, 0x00}, STATUS_IO_TIMEOUT, 1},
        {"high-speed card, another command", true, {0x80, 0xD2, 0x83, 0x12, 0x00}, STATUS_SUCCESS, 0},
        {"other card, the same command", false, {0x80, 0xD2, 0x83, 0x11, 0x00}, STATUS_SUCCESS, 0},
    };
    useT0();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reader->HighSpeedCard = c.highSpeedCard;
        rdr.transfer = [](const Bytes&) {
            ReaderAnswer answer{Bytes{0x90, 0x00}};
            // 1500 extensions lie above the bound of 1000, so a bounded exchange times out while
            // an unbounded one goes on to 90 00.
            answer.timeExtensions = 1500;
            return answer;
        };
        EXPECT_EQ(transmit(c.apdu), c.expected);
        // The flag is still set after the first case has timed out, so the second case also shows
        // that the next T=0 command clears it.
        EXPECT_EQ(reader->bLimitTimeExtension, c.limitAfter);
    }
}

TEST_F(TransmitTest, TheTimeExtensionBoundStaysUntilTheNextT0Command) {
    useT0();
    // The card stays marked for the whole test, so the 0 at the end comes from the different
    // command and not from a change of card.
    reader->HighSpeedCard = 1;
    ASSERT_EQ(transmit({0x80, 0xD2, 0x83, 0x11, 0x00}), STATUS_SUCCESS);
    useT1();
    ASSERT_EQ(transmit({0x00, 0xB0, 0x00, 0x00, 0x02}), STATUS_SUCCESS);
    EXPECT_EQ(reader->bLimitTimeExtension, 1) << "T=1 leaves it";
    useT0();
    ASSERT_EQ(transmit({0x00, 0xB0, 0x00, 0x00, 0x02}), STATUS_SUCCESS);
    EXPECT_EQ(reader->bLimitTimeExtension, 0);
}

// The ways a T=1 command can end up: in one XfrBlock, as T=1 blocks inside escapes, or turned away
// with nothing sent.
enum class Route { ShortApdu, Tpdu, Refused };

// Which way a T=1 command goes, and what the reader receives on the short way.
TEST_F(TransmitTest, T1CommandsGoShortUnlessExtendedBeyondTheMessageOrTheCardWentTpdu) {
    struct Case {
        const char* name;
        Bytes apdu;
        ULONG firmware;
        bool tpduMode;
        Route route;
        Bytes sent;  // short way: what the reader received, if not the APDU itself
    };
    // With firmware 1.01 and 2.02, Lc and Le are each held against 411, and an extended Le of 00
    // 00 stands for 65536, so it goes by TPDU. Firmware 1.00 has no TPDU way and goes by the whole
    // length: Lc 414 makes 7 + 414 = 421 bytes and is sent, Lc 415 makes 422 and is refused. The
    // six-byte command loses its zero byte 4 and reaches the reader as five bytes.
    const Case cases[] = {
        {"short case 4", {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00, 0x00}, 202, false, Route::ShortApdu, {}},
        {"6 bytes with a zero byte 4",
         {0x00, 0xB0, 0x00, 0x00, 0x00, 0x10},
         202,
         false,
         Route::ShortApdu,
         {0x00, 0xB0, 0x00, 0x00, 0x10}},
        {"extended case 2, Le 00 00",
         {0x00, 0xB0, 0x00, 0x00, 0x00, 0x00, 0x00},
         202,
         false,
         Route::Tpdu,
         {}},
        {"extended case 2, Le 411",
         {0x00, 0xB0, 0x00, 0x00, 0x00, 0x01, 0x9B},
         202,
         false,
         Route::ShortApdu,
         {}},
        {"extended case 2, Le 412", {0x00, 0xB0, 0x00, 0x00, 0x00, 0x01, 0x9C}, 202, false, Route::Tpdu, {}},
        {"extended case 3, Lc 411", extendedApdu(411), 202, false, Route::ShortApdu, {}},
        {"extended case 3, Lc 412", extendedApdu(412), 202, false, Route::Tpdu, {}},
        {"extended case 4, Lc 16, Le 00 00", extendedApdu(16, 0x0000), 202, false, Route::Tpdu, {}},
        {"extended case 4, Lc 16, Le 256", extendedApdu(16, 0x0100), 202, false, Route::ShortApdu, {}},
        {"firmware 1.01, extended case 2",
         {0x00, 0xB0, 0x00, 0x00, 0x00, 0x00, 0x00},
         101,
         false,
         Route::Tpdu,
         {}},
        {"firmware 1.00, 500 bytes", extendedApdu(493), 100, false, Route::Refused, {}},
        {"firmware 1.00, 422 bytes", extendedApdu(415), 100, false, Route::Refused, {}},
        {"firmware 1.00, 421 bytes", extendedApdu(414), 100, false, Route::ShortApdu, {}},
        {"card in TPDU mode, short command", {0x00, 0xB0, 0x00, 0x00, 0x02}, 202, true, Route::Tpdu, {}},
        {"firmware 1.00 ignores TPDU mode", {0x00, 0xB0, 0x00, 0x00, 0x02}, 100, true, Route::ShortApdu, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        useT1();
        rdr.reset();
        reader->FirmwareVersion = c.firmware;
        // A case that went by TPDU leaves this flag at 1. Without setting it again, the later
        // cases would take the TPDU way whatever their command.
        reader->T1TpduMode = c.tpduMode;
        reader->T1Resynchronized = 0;
        const NTSTATUS status = transmit(c.apdu);
        switch (c.route) {
            case Route::ShortApdu:
                EXPECT_EQ(status, STATUS_SUCCESS);
                ASSERT_EQ(rdr.transfers().size(), 1u);
                EXPECT_EQ(rdr.transfers()[0], c.sent.empty() ? c.apdu : c.sent);
                EXPECT_TRUE(rdr.blocks().empty());
                // The short way leaves the mode as it found it, which for firmware 1.00 can be 1.
                EXPECT_EQ(reader->T1TpduMode, c.tpduMode);
                // The library must not be left in the middle of a T=1 exchange, neither here nor
                // after a refusal, or the next command would not begin from the start state.
                EXPECT_EQ(sc.T1.State, T1_START);
                break;
            case Route::Tpdu:
                EXPECT_EQ(status, STATUS_SUCCESS);
                EXPECT_TRUE(rdr.transfers().empty());
                ASSERT_EQ(rdr.card.apdus.size(), 1u);
                // The command is compared as the emulated card put it together from the blocks, so
                // chaining must lose or repeat nothing.
                EXPECT_EQ(rdr.card.apdus[0], c.apdu);
                // The mode lasts beyond this command, and from then on even short commands go by
                // TPDU.
                EXPECT_EQ(reader->T1TpduMode, 1);
                break;
            case Route::Refused:
                EXPECT_EQ(status, STATUS_BUFFER_TOO_SMALL);
                EXPECT_TRUE(rdr.commands.empty());
                EXPECT_EQ(sc.T1.State, T1_START);
                break;
        }
        if (c.route == Route::Refused) {
            EXPECT_EQ(information, kUnset);
        } else {
            // The caller cannot tell the two ways apart: the response has the same form on both.
            EXPECT_EQ(response(), (Bytes{0x90, 0x00}));
        }
    }
}

// Exactly room for header and response succeeds; one byte less loses the response.
TEST_F(TransmitTest, TheReplyBufferMustHoldTheHeaderAndTheWholeResponse) {
    const Bytes answer{0x01, 0x02, 0x03, 0x04, 0x05, 0x90, 0x00};
    struct Case {
        const char* name;
        ULONG protocol;
        std::size_t room;
        NTSTATUS expected;
        ULONG information;
    };
    // The room counts the reply header as well as the response. The answer is five data bytes and
    // two status bytes, so kHeaderSize + 7 just fits and kHeaderSize + 6 does not.
    const Case cases[] = {
        {"T=0, exactly", SCARD_PROTOCOL_T0, kHeaderSize + 7, STATUS_SUCCESS, kHeaderSize + 7},
        {"T=0, one short", SCARD_PROTOCOL_T0, kHeaderSize + 6, STATUS_BUFFER_TOO_SMALL, 0},
        {"T=1, exactly", SCARD_PROTOCOL_T1, kHeaderSize + 7, STATUS_SUCCESS, kHeaderSize + 7},
        {"T=1, one short", SCARD_PROTOCOL_T1, kHeaderSize + 6, STATUS_BUFFER_TOO_SMALL, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.protocol == SCARD_PROTOCOL_T0 ? useT0() : useT1();
        rdr.transfer = [&answer](const Bytes&) { return ReaderAnswer{answer}; };
        EXPECT_EQ(transmit({0x00, 0xB0, 0x00, 0x00, 0x05}, c.room), c.expected);
        // A response that does not fit sets Information to 0, unlike a refused command or a failed
        // exchange, which leaves it untouched.
        EXPECT_EQ(information, c.information);
        if (c.expected == STATUS_SUCCESS) {
            EXPECT_EQ(response(), answer);
        }
    }
}

TEST_F(TransmitTest, ReaderFailuresComeBackAsTheTransferReportsThem) {
    struct Case {
        const char* name;
        ULONG protocol;
        ReaderAnswer answer;
        NTSTATUS expected;
    };
    // A missing card gives the same time-out as a mute one here, whereas the TPDU way reports
    // STATUS_NO_MEDIA for it.
    const Case cases[] = {
        {"T=0, mute card", SCARD_PROTOCOL_T0, ReaderAnswer::failure(emu::ccid::ICC_MUTE), STATUS_IO_TIMEOUT},
        {"T=1, no card", SCARD_PROTOCOL_T1, ReaderAnswer::failure(emu::ccid::ICC_MUTE, IccStatus::NoIcc),
         STATUS_IO_TIMEOUT},
        {"T=1, overrun", SCARD_PROTOCOL_T1, ReaderAnswer::failure(emu::ccid::XFR_OVERRUN),
         STATUS_DATA_OVERRUN},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.protocol == SCARD_PROTOCOL_T0 ? useT0() : useT1();
        rdr.transfer = [&c](const Bytes&) { return c.answer; };
        EXPECT_EQ(transmit({0x00, 0xB0, 0x00, 0x00, 0x05}), c.expected);
        EXPECT_EQ(information, kUnset);
        if (c.protocol == SCARD_PROTOCOL_T1) {
            // A failed transfer must also bring the library's T=1 state back to the start, ready
            // for the next command.
            EXPECT_EQ(sc.T1.State, T1_START);
        }
    }
}

}  // namespace
}  // namespace vktest
