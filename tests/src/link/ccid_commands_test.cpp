// The CCID command layer against a scripted register device, where the exact command bytes
// and crafted replies are the point: sequence numbers, reply validation, time-outs by type,
// the builders' layouts and their handling of the reader's answers.
#include "link/ccid_commands.h"

#include <gtest/gtest.h>

#include "nt/clock.h"
#include "nt/port_bus.h"
#include "records/reader_extension.h"
#include "support/reader_context.h"
#include "support/scripted_port_device.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using vktest::ccidReply;

// Each test queues the reader's replies, calls one of the command functions, and then looks at the
// bytes sent, the status returned and the fields left in the reader extension. Replies are played
// back in the order they were queued and must carry the sequence number the command will use, so
// the fixture counts along with the reader. Time runs on a virtual clock, which lets long pauses
// be measured without waiting for them. The constants are the message types of the reader's
// replies.
constexpr std::uint8_t kDataBlock = 0x80;
constexpr std::uint8_t kSlotStatus = 0x81;
constexpr std::uint8_t kParameters = 0x82;
constexpr std::uint8_t kEscapeReply = 0x83;

// Holds one device and one reader for the test, both starting at sequence number 0.
class CcidCommands : public ::testing::Test {
protected:
    void SetUp() override { host::useVirtualClock(); }

    // Queues the reply to the next command, which will carry sequence number `seq`.
    void answer(std::uint8_t type, std::uint8_t status = 0, std::uint8_t error = 0, const Bytes& data = {},
                std::uint8_t specific = 0) {
        // Each reply queued must be used up by exactly one command, or this counter and the
        // reader's bSeq drift apart and later replies are refused. Both are one byte wide and wrap
        // from 255 to 0 together.
        dev.queueReply(ccidReply(type, nextSeq++, status, error, data, 0, specific));
    }
    // At least one command must have been sent, since back() on an empty list is undefined.
    Bytes lastCommand() const { return dev.commands().back(); }
    PREADER_EXTENSION reader() { return ctx.reader.get(); }

    // Declared before ctx because members are built in this order and ctx is given the device when
    // it is made.
    vktest::ScriptedPortDevice dev;
    vktest::ReaderContext ctx{dev};
    std::uint8_t nextSeq = 0;
};

TEST_F(CcidCommands, SequenceNumberStartsAtZeroAndWrapsAfter256Commands) {
    UCHAR reply[10];
    for (int i = 0; i < 257; ++i) {
        answer(kSlotStatus, 0x01);
        ASSERT_EQ(PC_to_RDR_GetSlotStatus(ctx.ext(), reply), STATUS_SUCCESS) << i;
    }
    const auto commands = dev.commands();
    EXPECT_EQ(commands.front()[6], 0);
    EXPECT_EQ(commands[255][6], 255);
    EXPECT_EQ(commands[256][6], 0);
    // bSeq holds the number for the next command, so 257 commands leave 257 - 256 = 1. The unary
    // plus turns the UCHAR into an int, which a failed check prints as a number and not as a
    // character.
    EXPECT_EQ(+reader()->bSeq, 1);
}

TEST_F(CcidCommands, RepliesThatDoNotBelongToTheCommandAreRefused) {
    struct Case {
        const char* name;
        Bytes reply;
    };
    // The command sent has number 0, so FF cannot be its reply. In the status byte, bits 0 and 1
    // are the card's state, bits 6 and 7 the command's, and those between are reserved: C1 is
    // command status 3 with card state 1, and 04 sets a reserved bit.
    const Case cases[] = {
        {"stale bSeq", ccidReply(kSlotStatus, 0xFF, 0x01, 0)},
        {"other slot", ccidReply(kSlotStatus, 0, 0x01, 0, {}, 1)},
        {"bmICCStatus 3", ccidReply(kSlotStatus, 0, 0x03, 0)},
        {"bmCommandStatus 3", ccidReply(kSlotStatus, 0, 0xC1, 0)},
        {"reserved bit 2", ccidReply(kSlotStatus, 0, 0x04, 0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A device and reader of its own for each case, so that every command is number 0 and no
        // earlier reply is left in the queue.
        vktest::ScriptedPortDevice d;
        vktest::ReaderContext context{d, 0x310};
        d.queueReply(c.reply);
        UCHAR reply[10];
        EXPECT_EQ(PC_to_RDR_GetSlotStatus(context.ext(), reply), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(+context.reader->bSeq, 1) << "a refused reply still used a sequence number";
    }
}

TEST_F(CcidCommands, FailedReplyIsAFrameAndItsErrorIsTranslated) {
    UCHAR reply[10];
    answer(kSlotStatus, 0x41, 0x05);  // failed, card inactive, bad parameter at offset 5
    EXPECT_EQ(PC_to_RDR_GetSlotStatus(ctx.ext(), reply), STATUS_UNSUCCESSFUL);
    // 42 is a failed command with no card in the slot. The status is a time-out all the same, so
    // the caller cannot tell from it whether the card is mute or missing.
    answer(kSlotStatus, 0x42, 0xFE);
    EXPECT_EQ(PC_to_RDR_GetSlotStatus(ctx.ext(), reply), STATUS_IO_TIMEOUT);
}

TEST_F(CcidCommands, ReplyTimeoutFollowsTheMessageType) {
    struct Case {
        std::uint8_t type;
        ULONG escapeTimeout;
        ULONG seconds;
    };
    // EscapeTimeout counts for the escape command 6B alone, and there 0 means the default of 3
    // seconds. With 9 set, 6B waits 9 seconds while 65 keeps its 3.
    const Case cases[] = {{0x62, 0, 50},  {0x6F, 0, 165}, {0x69, 0, 165}, {0x74, 0, 165}, {0x89, 0, 165},
                          {0x6B, 0, 3},   {0x6B, 9, 9},   {0x65, 9, 3},   {0x63, 0, 3},   {0x71, 0, 3}};
    for (const auto& c : cases) {
        reader()->EscapeTimeout = c.escapeTimeout;
        // A slot status reply is accepted for every command type here, as this layer does not
        // match the reply's type to the command's.
        answer(kSlotStatus);
        UCHAR command[10] = {c.type};
        UCHAR reply[10];
        ULONG length;
        EXPECT_EQ(CCIDSendReceive(ctx.ext(), command, 10, reply, 10, &length), STATUS_SUCCESS);
        EXPECT_EQ(+reader()->ReplyTimeout, c.seconds) << std::hex << int(c.type);
    }
}

TEST_F(CcidCommands, OversizedMessagesAreRefusedBeforeAnythingIsSent) {
    UCHAR big[CCID_MAX_MESSAGE_LENGTH + 1] = {0x6F};
    UCHAR reply[10];
    ULONG length = 0;
    EXPECT_EQ(CCIDSendReceive(ctx.ext(), big, sizeof(big), reply, 10, &length), STATUS_BUFFER_OVERFLOW);
    ULONG out = 0;
    // The builders add the ten-byte header themselves, so a payload of 422 bytes would make a
    // message of 432.
    EXPECT_EQ(PC_to_RDR_Escape(ctx.ext(), big, 422, reply, 10, &out), STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(PC_to_RDR_XfrBlock(ctx.ext(), big, 422, reply, 10, &out), STATUS_BUFFER_OVERFLOW);
    EXPECT_TRUE(dev.log().empty());
    // A message refused before sending spends no sequence number, whereas a refused reply does.
    EXPECT_EQ(+reader()->bSeq, 0);
}

TEST_F(CcidCommands, EscapeCarriesThePayloadAndHandsBackTheReplyData) {
    UCHAR payload[3] = {0x0D, 0x01, 0x02};
    UCHAR out[16] = {};
    ULONG length = 0;
    answer(kEscapeReply, 0, 0, {0xAB, 0xCD});
    ASSERT_EQ(PC_to_RDR_Escape(ctx.ext(), payload, 3, out, sizeof(out), &length), STATUS_SUCCESS);
    // The header holds the type, the payload length in four bytes with the lowest first, the slot,
    // the sequence number and three more bytes; the payload starts at byte 10.
    EXPECT_EQ(lastCommand(), (Bytes{0x6B, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0x0D, 0x01, 0x02}));
    EXPECT_EQ(length, 2u);
    EXPECT_EQ(out[0], 0xAB);
    EXPECT_EQ(+reader()->LastCCIDError, 0);

    // Twelve data bytes into room for eight: refused, with the length still told.
    answer(kEscapeReply, 0, 0, Bytes(12, 0x55));
    EXPECT_EQ(PC_to_RDR_Escape(ctx.ext(), payload, 3, out, 8, &length), STATUS_BUFFER_TOO_SMALL);
    // The caller learns the size it would have needed, although the reply data is dropped.
    EXPECT_EQ(length, 12u);
    EXPECT_EQ(out[0], 0xAB) << "nothing copied";
}

TEST_F(CcidCommands, LastCcidErrorTellsAMuteCardFromAMissingOne) {
    UCHAR payload[1] = {0x01};
    UCHAR out[16];
    ULONG length;
    // Status 40 is a failed command with the card present and active, so the reader's error FE is
    // stored as it came.
    answer(kEscapeReply, 0x40, 0xFE);
    EXPECT_EQ(PC_to_RDR_Escape(ctx.ext(), payload, 1, out, sizeof(out), &length), STATUS_IO_TIMEOUT);
    EXPECT_EQ(+reader()->LastCCIDError, 0xFE);
    answer(kEscapeReply, 0x42, 0xFE);
    EXPECT_EQ(PC_to_RDR_Escape(ctx.ext(), payload, 1, out, sizeof(out), &length), STATUS_IO_TIMEOUT);
    // With no card in the slot, CF is stored in place of FE, which is the one difference between
    // two calls that both return a time-out.
    EXPECT_EQ(+reader()->LastCCIDError, 0xCF);

    answer(kSlotStatus, 0x40, 0x07);
    EXPECT_EQ(PC_to_RDR_IccClock(ctx.ext(), 1), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(lastCommand()[7], 1) << "bClockCommand";
    // The stored value is not the reader's raw byte: error 07 is kept as A7.
    EXPECT_EQ(+reader()->LastCCIDError, 0xA7);
    answer(kSlotStatus);
    EXPECT_EQ(PC_to_RDR_IccClock(ctx.ext(), 0), STATUS_SUCCESS);
    EXPECT_EQ(+reader()->LastCCIDError, 0) << "stored even when there is no error";
}

TEST_F(CcidCommands, TransferHandsBackTheCardsAnswer) {
    UCHAR apdu[5] = {0x00, 0xA4, 0x04, 0x00, 0x00};
    // Six bytes of room hold the first answer of two bytes but not the later one of seven.
    UCHAR out[6];
    ULONG length = 0;
    answer(kDataBlock, 0, 0, {0x90, 0x00});
    ASSERT_EQ(PC_to_RDR_XfrBlock(ctx.ext(), apdu, 5, out, sizeof(out), &length), STATUS_SUCCESS);
    EXPECT_EQ(lastCommand(), (Bytes{0x6F, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0xA4, 0x04, 0x00, 0x00}));
    EXPECT_EQ(length, 2u);
    EXPECT_EQ(out[0], 0x90);

    answer(kDataBlock, 0, 0, Bytes(7, 0x11));
    EXPECT_EQ(PC_to_RDR_XfrBlock(ctx.ext(), apdu, 5, out, sizeof(out), &length), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, 7u);

    // A marker value, which the failed transfer below must leave standing; an escape or clock
    // command would have replaced it.
    reader()->LastCCIDError = 0x33;
    answer(kDataBlock, 0x40, 0xFD);
    EXPECT_EQ(PC_to_RDR_XfrBlock(ctx.ext(), apdu, 5, out, sizeof(out), &length), STATUS_PARITY_ERROR);
    EXPECT_EQ(+reader()->LastCCIDError, 0x33) << "a transfer leaves LastCCIDError alone";
}

TEST_F(CcidCommands, BusyTransferIsRetriedOnlyInEmvMode) {
    UCHAR apdu[4] = {0x00, 0xB0, 0x00, 0x00};
    UCHAR out[8];
    ULONG length;

    // Outside EMV mode a busy answer is an error at once.
    answer(kDataBlock, 0x40, 0xC1);
    EXPECT_EQ(PC_to_RDR_XfrBlock(ctx.ext(), apdu, 4, out, sizeof(out), &length), STATUS_DEVICE_PROTOCOL_ERROR);
    EXPECT_EQ(dev.commands().size(), 1u);

    // In EMV mode: two busy answers, then the card's answer.
    reader()->dwCardInterface = 2;
    host::Nanos start = host::now();
    answer(kDataBlock, 0x40, 0xC1);
    answer(kDataBlock, 0x40, 0xC1);
    answer(kDataBlock, 0, 0, {0x90, 0x00});
    EXPECT_EQ(PC_to_RDR_XfrBlock(ctx.ext(), apdu, 4, out, sizeof(out), &length), STATUS_SUCCESS);
    // One command from the part outside EMV mode and three from this one.
    EXPECT_EQ(dev.commands().size(), 4u);
    EXPECT_GE(host::now() - start, 200 * host::kMillisecond);
    EXPECT_LT(host::now() - start, 201 * host::kMillisecond) << "two pauses, and exchanges that cost next to nothing";

    // A reader that stays busy: 256 sends, 256 pauses of 100 ms, then failure.
    const std::size_t before = dev.commands().size();
    // More replies than the 256 sends can use, so the loop has to end by its own limit and not
    // because the replies run out.
    for (int i = 0; i < 300; ++i) answer(kDataBlock, 0x40, 0xC1);
    // Queuing 300 replies moved the counter 300 on, but only 256 get used. Taking the 300 off puts
    // it back at 4, which is where the reader's bSeq ends too, as 4 + 256 wraps to 4.
    nextSeq = static_cast<std::uint8_t>(nextSeq - 300);
    start = host::now();
    EXPECT_EQ(PC_to_RDR_XfrBlock(ctx.ext(), apdu, 4, out, sizeof(out), &length), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(dev.commands().size() - before, 256u);
    // A pause follows the last send as well, making 25.6 seconds in all; the upper limit of 25.7
    // rules out one pause more.
    EXPECT_GE(host::now() - start, 256 * 100 * host::kMillisecond);
    EXPECT_LT(host::now() - start, 257 * 100 * host::kMillisecond);
}

TEST_F(CcidCommands, GetParametersStoresTheBlockOfTheReportedProtocol) {
    // The last argument is the protocol number, carried in the reply's header and not in its data.
    // It decides which block is stored: five bytes for T=0 or seven for T=1.
    answer(kParameters, 0, 0, {0x11, 0x00, 0x02, 0x0A, 0x00}, 0);
    ASSERT_EQ(PC_to_RDR_GetParameters(ctx.ext()), STATUS_SUCCESS);
    EXPECT_EQ(+reader()->bProtocolNum, 0);
    EXPECT_EQ(Bytes(reader()->ProtocolDataT0, reader()->ProtocolDataT0 + 5), (Bytes{0x11, 0x00, 0x02, 0x0A, 0x00}));

    answer(kParameters, 0, 0, {0x13, 0x10, 0x00, 0x45, 0x00, 0xFE, 0x00}, 1);
    ASSERT_EQ(PC_to_RDR_GetParameters(ctx.ext()), STATUS_SUCCESS);
    EXPECT_EQ(+reader()->bProtocolNum, 1);
    EXPECT_EQ(+reader()->ProtocolDataT1[5], 0xFE);

    // An unknown protocol number is no error, but the number and blocks from the earlier answers
    // stay in place.
    answer(kParameters, 0, 0, {1, 2, 3, 4, 5}, 7);
    ASSERT_EQ(PC_to_RDR_GetParameters(ctx.ext()), STATUS_SUCCESS);
    EXPECT_EQ(+reader()->bProtocolNum, 1) << "an unknown protocol stores nothing";

    answer(kParameters, 0, 0, {0x11, 0x10}, 1);
    EXPECT_EQ(PC_to_RDR_GetParameters(ctx.ext()), STATUS_INVALID_PARAMETER) << "block shorter than T=1's";
    // Still the 13 of the earlier answer: the length is checked before anything is copied, so a
    // short block does not overwrite part of the old one.
    EXPECT_EQ(+reader()->ProtocolDataT1[0], 0x13);
}

// Starts from empty parameter blocks and a card using the inverse convention, whose values the
// empty fields are filled from.
class SetParameters : public CcidCommands {
protected:
    void SetUp() override {
        CcidCommands::SetUp();
        // The 13 bytes are the protocol number, the T=0 block of 5 and the T=1 block of 7, so this
        // relies on the three lying next to each other in that order. FF marks a field as empty.
        memset(&reader()->bProtocolNum, 0xFF, 13);  // as a card power request leaves them
        auto& card = ctx.smartcard.CardCapabilities;
        card.ATR.Buffer[0] = 0x3F;
        card.N = 2;
        card.T0.WI = 0x0A;
        card.InversConvention = 1;
        card.T1.BWI = 4;
        card.T1.CWI = 5;
        card.T1.IFSC = 0xFE;
    }
};

TEST_F(SetParameters, EmptyBlocksAreFilledFromTheCard) {
    reader()->bProtocolNum = 0;
    reader()->ProtocolDataT0[0] = 0x95;
    answer(kParameters, 0, 0, {0x95, 0x02, 0x02, 0x0A, 0x00}, 0);
    ASSERT_EQ(PC_to_RDR_SetParameters(ctx.ext()), STATUS_SUCCESS);
    // The first byte was set by the test and is kept. The rest comes from the card: 02 for the
    // inverse convention, 02 from N, 0A from WI, and 00 for the clock stop.
    EXPECT_EQ(lastCommand(), (Bytes{0x61, 5, 0, 0, 0, 0, 0, 0, 0, 0, 0x95, 0x02, 0x02, 0x0A, 0x00}));

    reader()->bProtocolNum = 1;
    reader()->ProtocolDataT1[0] = 0x13;
    answer(kParameters, 0, 0, {0x13, 0x12, 0x02, 0x45, 0x00, 0xFE, 0x00}, 1);
    ASSERT_EQ(PC_to_RDR_SetParameters(ctx.ext()), STATUS_SUCCESS);
    // 12 is the T=1 base value 10 with the inverse convention bit 02, and 45 joins BWI 4 and CWI 5
    // in one byte. FE is the card's IFSC. Header byte 7 now carries protocol 1.
    EXPECT_EQ(lastCommand(), (Bytes{0x61, 7, 0, 0, 0, 0, 1, 1, 0, 0, 0x13, 0x12, 0x02, 0x45, 0x00, 0xFE, 0x00}));
}

TEST_F(SetParameters, DirectConventionAndAFilledBlock) {
    ctx.smartcard.CardCapabilities.ATR.Buffer[0] = 0x3B;
    ctx.smartcard.CardCapabilities.InversConvention = 0;
    reader()->bProtocolNum = 0;
    answer(kParameters, 0, 0, {0x11, 0x00, 0x02, 0x0A, 0x00}, 0);
    ASSERT_EQ(PC_to_RDR_SetParameters(ctx.ext()), STATUS_SUCCESS);
    EXPECT_EQ(lastCommand()[11], 0x00) << "bmTCCKST0 for direct convention";

    // A filled block travels as it stands; the reader's answer replaces it.
    reader()->bProtocolNum = 1;
    // No byte here is FF, so nothing is taken from the card: the guard time stays 07 although N is
    // 2, and the IFSC stays 20 although the card has FE.
    const Bytes filled = {0x18, 0x11, 0x07, 0x33, 0x01, 0x20, 0x00};
    memcpy(reader()->ProtocolDataT1, filled.data(), 7);
    // The answer differs from the block sent in its first byte, 11 for 18, so the check at the end
    // can tell which of the two was kept.
    answer(kParameters, 0, 0, {0x11, 0x11, 0x07, 0x33, 0x01, 0x20, 0x00}, 1);
    ASSERT_EQ(PC_to_RDR_SetParameters(ctx.ext()), STATUS_SUCCESS);
    const Bytes sent = lastCommand();
    EXPECT_EQ(Bytes(sent.begin() + 10, sent.end()), filled);
    EXPECT_EQ(+reader()->ProtocolDataT1[0], 0x11) << "the block holds what the reader accepted";
}

TEST_F(SetParameters, UnknownProtocolIsRefusedAndAReaderErrorTranslated) {
    // The refusal comes before any message is built, so no reply is queued for it and the next
    // command is still number 0.
    reader()->bProtocolNum = 2;
    EXPECT_EQ(PC_to_RDR_SetParameters(ctx.ext()), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(dev.log().empty());

    reader()->bProtocolNum = 0;
    answer(kParameters, 0x40, 0xF6);
    EXPECT_EQ(PC_to_RDR_SetParameters(ctx.ext()), STATUS_INVALID_DEVICE_REQUEST);
}

// The reader's failure report is ignored, but a failed exchange is not: the second power-off has
// no reply queued and ends in a time-out.
TEST_F(CcidCommands, PowerOffSucceedsWhateverTheReaderSays) {
    answer(kSlotStatus, 0x41, 0xFB);
    EXPECT_EQ(PC_to_RDR_IccPowerOff(ctx.ext()), STATUS_SUCCESS);
    EXPECT_EQ(lastCommand(), (Bytes{0x63, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    // A broken exchange is still reported.
    EXPECT_EQ(PC_to_RDR_IccPowerOff(ctx.ext()), STATUS_IO_TIMEOUT);
}

}  // namespace
