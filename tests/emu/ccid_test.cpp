// The CCID helpers: header access, the command-to-reply pairing and the decoder the tool's
// traffic display relies on.
#include "emu/ccid/ccid.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace ccid = emu::ccid;

TEST(EmuCcid, HeaderFieldsRoundTripWithLittleEndianLength) {
    std::uint8_t out[ccid::kHeaderSize] = {};
    // The values differ from field to field, so two swapped fields would show. The length
    // 0x12345678 must come out lowest byte first, as 78 56 34 12.
    ccid::ReplyHeader h{ccid::RDR_to_PC_DataBlock, 0x12345678, 3, 0xA5, 0x41, ccid::ICC_MUTE, 7};
    ccid::writeReplyHeader(out, h);
    EXPECT_EQ(Bytes(out, out + 10), (Bytes{0x80, 0x78, 0x56, 0x34, 0x12, 3, 0xA5, 0x41, 0xFE, 7}));

    auto parsed = ccid::parseHeader(Bytes(out, out + 10));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->type, 0x80);
    EXPECT_EQ(parsed->length, 0x12345678u);
    EXPECT_EQ(parsed->slot, 3);
    EXPECT_EQ(parsed->seq, 0xA5);
    // The parser leaves the last three bytes undivided, because their meaning depends on the
    // message type.
    EXPECT_EQ(parsed->specific, (std::array<std::uint8_t, 3>{0x41, 0xFE, 7}));

    // Nine bytes are one short of a full header, so nothing is parsed.
    EXPECT_FALSE(ccid::parseHeader(Bytes(9, 0)));
    // The command status sits in the top two bits and the card status in the lowest two: failed (1
    // << 6) with no card (2) gives 0x42.
    EXPECT_EQ(ccid::makeStatus(ccid::IccStatus::NoIcc, ccid::CommandStatus::Failed), 0x42);
    EXPECT_EQ(ccid::makeStatus(ccid::IccStatus::Inactive, ccid::CommandStatus::TimeExtension), 0x81);
}

TEST(EmuCcid, EveryCommandIsAnsweredByItsReplyType) {
    const std::pair<std::uint8_t, std::uint8_t> cases[] = {
        {ccid::PC_to_RDR_SetParameters, ccid::RDR_to_PC_Parameters},
        {ccid::PC_to_RDR_IccPowerOn, ccid::RDR_to_PC_DataBlock},
        {ccid::PC_to_RDR_IccPowerOff, ccid::RDR_to_PC_SlotStatus},
        {ccid::PC_to_RDR_GetSlotStatus, ccid::RDR_to_PC_SlotStatus},
        {ccid::PC_to_RDR_Secure, ccid::RDR_to_PC_DataBlock},
        {ccid::PC_to_RDR_T0APDU, ccid::RDR_to_PC_SlotStatus},
        {ccid::PC_to_RDR_Escape, ccid::RDR_to_PC_Escape},
        {ccid::PC_to_RDR_GetParameters, ccid::RDR_to_PC_Parameters},
        {ccid::PC_to_RDR_ResetParameters, ccid::RDR_to_PC_Parameters},
        {ccid::PC_to_RDR_IccClock, ccid::RDR_to_PC_SlotStatus},
        {ccid::PC_to_RDR_XfrBlock, ccid::RDR_to_PC_DataBlock},
        {ccid::PC_to_RDR_Mechanical, ccid::RDR_to_PC_SlotStatus},
        {ccid::PC_to_RDR_Abort, ccid::RDR_to_PC_SlotStatus},
        {ccid::PC_to_RDR_SetDataRateAndClockFrequency, ccid::RDR_to_PC_DataRateAndClockFrequency},
        {0x00, ccid::RDR_to_PC_SlotStatus},  // no command
        {0x80, ccid::RDR_to_PC_SlotStatus},  // a reply type is no command either
    };
    for (const auto& [command, reply] : cases) {
        SCOPED_TRACE(static_cast<int>(command));
        EXPECT_EQ(ccid::replyTypeFor(command), reply);
        // The range holds for the rows of this table but does not define a command: CCID leaves
        // values inside it, such as 0x64, unassigned.
        EXPECT_EQ(ccid::isCommandType(command), command >= 0x61 && command <= 0x73);
        EXPECT_TRUE(ccid::isReplyType(reply));
    }
}

TEST(EmuCcid, ErrorsAreNamedOrDescribedAsAnOffset) {
    EXPECT_STREQ(ccid::errorName(ccid::CMD_SLOT_BUSY), "CMD_SLOT_BUSY");
    EXPECT_STREQ(ccid::errorName(0x00), "CMD_NOT_SUPPORTED");
    // A code without a name yields a null pointer, so callers must check before printing.
    // describeError handles that case itself: 0x05 becomes an offset, 0xF9 plain hex.
    EXPECT_EQ(ccid::errorName(0x05), nullptr);
    EXPECT_EQ(ccid::describeError(0x05), "bad parameter at offset 5");
    EXPECT_EQ(ccid::describeError(0xF9), "0xF9");
    EXPECT_EQ(ccid::describeError(ccid::ICC_MUTE), "ICC_MUTE");
}

TEST(EmuCcid, DecoderNamesTheMessageAndItsSpecificFields) {
    struct Case {
        Bytes message;
        const char* text;
    };
    // Whole lines are compared, so spacing and field order count too. The bytes 34 12 must read as
    // 0x1234, and status 0x42 splits into no ICC and failed. An error of 0x00 in a processed reply
    // is printed without the name errorName has for it. The unknown type shows its three bytes
    // raw, and a dwLength that disagrees with the data present is reported.
    const Case cases[] = {
        {{0x6F, 2, 0, 0, 0, 0, 9, 4, 0x34, 0x12, 0xAA, 0xBB},
         "PC_to_RDR_XfrBlock dwLength=2 bSlot=0 bSeq=9 bBWI=0x04 wLevelParameter=0x1234"},
        {{0x81, 0, 0, 0, 0, 0, 7, 0x01, 0, 3},
         "RDR_to_PC_SlotStatus dwLength=0 bSlot=0 bSeq=7 bStatus=0x01 (inactive, processed) bError=0x00 "
         "bClockStatus=0x03"},
        {{0x80, 0, 0, 0, 0, 1, 2, 0x42, 5, 0},
         "RDR_to_PC_DataBlock dwLength=0 bSlot=1 bSeq=2 bStatus=0x42 (no ICC, failed) bError=0x05 (bad "
         "parameter "
         "at "
         "offset 5) bChainParameter=0x00"},
        {{0x65, 0, 0, 0, 0, 0, 1, 0, 0, 0}, "PC_to_RDR_GetSlotStatus dwLength=0 bSlot=0 bSeq=1"},
        {{0x99, 3, 0, 0, 0, 0, 1, 0, 0, 0},
         "unknown type 0x99 dwLength=3 bSlot=0 bSeq=1 byte7=0x00 byte8=0x00 byte9=0x00 [data 0 bytes, "
         "dwLength "
         "says 3]"},
        {{0x65, 0, 0}, "short message (3 bytes)"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ccid::describeMessage(c.message), c.text);
    }

    // The three specific bytes of this message form only two fields, one byte for bBWI and two for
    // wLevelParameter.
    auto decoded = ccid::decodeHeader(cases[0].message);
    ASSERT_TRUE(decoded);
    EXPECT_TRUE(decoded->command);
    EXPECT_EQ(decoded->dataPresent, 2u);
    // This must hold before fields[1] is read below, so a wrong count ends the test here.
    ASSERT_EQ(decoded->fieldCount, 2u);
    EXPECT_STREQ(decoded->fields[1].name, "wLevelParameter");
    EXPECT_EQ(decoded->fields[1].value, 0x1234u);
}

}  // namespace
