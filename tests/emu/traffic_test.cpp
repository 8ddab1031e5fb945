// The traffic decoder's one-line view of CCID messages in both directions, well-formed and not,
// and of escape replies named through the command they answer.
#include "emu/ccid/traffic.h"

#include "emu/card/t1_block.h"
#include "emu/ccid/t1_block.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using emu::ccid::trafficLine;

// A raw message and the line it must give. Byte 0 is the type, 1 to 4 dwLength with the low byte
// first, 5 the slot, 6 the sequence number, 7 to 9 depend on the type, and data starts at 10.
struct Case {
    Bytes message;
    const char* line;
};

TEST(EmuTraffic, CommandsAreNamedWithTheirFieldsAndData) {
    // Bytes 7 to 9 are read by type: as power, protocol, clock or function, and for XfrBlock as
    // bBWI and a little-endian wLevelParameter, so 34 12 prints 0x1234. XfrBlock leaves these out
    // when they are zero, as sequence 5 shows against 6. An Escape is named by its first data
    // byte, which stays in the data dump; a value without a name prints as a number.
    const Case cases[] = {
        {{0x62, 0, 0, 0, 0, 0, 1, 0x01, 0, 0}, "PC_to_RDR_IccPowerOn slot 0 seq 1: power 5 V"},
        {{0x62, 0, 0, 0, 0, 0, 2, 0x00, 0, 0}, "PC_to_RDR_IccPowerOn slot 0 seq 2: power automatic"},
        {{0x62, 0, 0, 0, 0, 0, 3, 0x07, 0, 0}, "PC_to_RDR_IccPowerOn slot 0 seq 3: power 0x07"},
        {{0x65, 0, 0, 0, 0, 0, 4, 0, 0, 0}, "PC_to_RDR_GetSlotStatus slot 0 seq 4"},
        {{0x6F, 4, 0, 0, 0, 0, 5, 0, 0, 0, 0x00, 0xA4, 0x04, 0x00},
         "PC_to_RDR_XfrBlock slot 0 seq 5: data 00 A4 04 00"},
        {{0x6F, 1, 0, 0, 0, 0, 6, 0x04, 0x34, 0x12, 0xAA},
         "PC_to_RDR_XfrBlock slot 0 seq 6: bBWI 0x04; wLevelParameter 0x1234; data AA"},
        {{0x61, 5, 0, 0, 0, 0, 7, 0x00, 0, 0, 0x11, 0x00, 0x00, 0x0A, 0x00},
         "PC_to_RDR_SetParameters slot 0 seq 7: protocol T=0; data 11 00 00 0A 00"},
        {{0x6E, 0, 0, 0, 0, 0, 8, 0x01, 0, 0}, "PC_to_RDR_IccClock slot 0 seq 8: clock stop"},
        {{0x71, 0, 0, 0, 0, 0, 9, 0x02, 0, 0}, "PC_to_RDR_Mechanical slot 0 seq 9: function eject card"},
        {{0x6B, 1, 0, 0, 0, 0, 10, 0, 0, 0, 0x01},
         "PC_to_RDR_Escape slot 0 seq 10: reader information (0x01); data 01"},
        {{0x6B, 3, 0, 0, 0, 0, 11, 0, 0, 0, 0x0D, 0x01, 0x2C},
         "PC_to_RDR_Escape slot 0 seq 11: guard time (0x0D); data 0D 01 2C"},
        {{0x6B, 2, 0, 0, 0, 0, 12, 0, 0, 0, 0x13, 0x01},
         "PC_to_RDR_Escape slot 0 seq 12: contacts C4/C8 (0x13); data 13 01"},
        {{0x6B, 1, 0, 0, 0, 0, 13, 0, 0, 0, 0x05}, "PC_to_RDR_Escape slot 0 seq 13: escape 0x05; data 05"},
        {{0x6B, 0, 0, 0, 0, 0, 14, 0, 0, 0}, "PC_to_RDR_Escape slot 0 seq 14: no sub-command"},
        {{0x65, 0, 0, 0, 0, 1, 255, 0, 0, 0}, "PC_to_RDR_GetSlotStatus slot 1 seq 255"},
    };
    for (const auto& c : cases) EXPECT_EQ(trafficLine(c.message), c.line);
}

TEST(EmuTraffic, RepliesShowStatusErrorAndByte9) {
    // Byte 7 packs two fields: bits 0-1 the ICC status and bits 6-7 the command status, so 0x42 is
    // no ICC plus failed and 0x80 a time extension. Byte 8 then depends on the outcome: an error
    // name, the offset of a bad parameter, or the multiplier. Byte 9 is the clock status in
    // SlotStatus and the protocol in Parameters; a DataBlock mentions it when it is not zero.
    const Case cases[] = {
        {{0x80, 4, 0, 0, 0, 0, 1, 0x00, 0, 0, 0x3B, 0x02, 0x14, 0x50},
         "RDR_to_PC_DataBlock slot 0 seq 1: active, processed; data 3B 02 14 50"},
        {{0x80, 0, 0, 0, 0, 0, 2, 0x42, 0xFE, 0},
         "RDR_to_PC_DataBlock slot 0 seq 2: no ICC, failed (ICC_MUTE)"},
        {{0x81, 0, 0, 0, 0, 0, 3, 0x41, 0x07, 3},
         "RDR_to_PC_SlotStatus slot 0 seq 3: inactive, failed (bad parameter at offset 7); clock stopped, "
         "state "
         "unknown"},
        {{0x81, 0, 0, 0, 0, 0, 4, 0x40, 0x00, 0},
         "RDR_to_PC_SlotStatus slot 0 seq 4: active, failed (CMD_NOT_SUPPORTED); clock running"},
        {{0x81, 0, 0, 0, 0, 0, 5, 0x00, 0, 2},
         "RDR_to_PC_SlotStatus slot 0 seq 5: active, processed; clock stopped high"},
        {{0x80, 0, 0, 0, 0, 0, 6, 0x80, 0x03, 0},
         "RDR_to_PC_DataBlock slot 0 seq 6: active, time extension x3"},
        {{0x80, 0, 0, 0, 0, 0, 7, 0x40, 0xC1, 0}, "RDR_to_PC_DataBlock slot 0 seq 7: active, failed (0xC1)"},
        {{0x82, 7, 0, 0, 0, 0, 8, 0x00, 0, 1, 0x11, 0x10, 0x00, 0x4D, 0x00, 0x20, 0x00},
         "RDR_to_PC_Parameters slot 0 seq 8: active, processed; protocol T=1; data 11 10 00 4D 00 20 00"},
        {{0x83, 1, 0, 0, 0, 0, 9, 0x01, 0, 0, 0x00},
         "RDR_to_PC_Escape slot 0 seq 9: inactive, processed; data 00"},
        // Reserved status bits, and a bError where none belongs.
        {{0x81, 0, 0, 0, 0, 0, 10, 0xC3, 0, 0},
         "RDR_to_PC_SlotStatus slot 0 seq 10: ICC status 3, command status 3; clock running"},
        {{0x81, 0, 0, 0, 0, 0, 11, 0x04, 0x12, 0},
         "RDR_to_PC_SlotStatus slot 0 seq 11: active, processed, bError 0x12, RFU bits 0x04; clock running"},
        {{0x80, 0, 0, 0, 0, 0, 12, 0x00, 0, 0x01},
         "RDR_to_PC_DataBlock slot 0 seq 12: active, processed; byte 9 0x01"},
    };
    for (const auto& c : cases) EXPECT_EQ(trafficLine(c.message), c.line);
}

TEST(EmuTraffic, EscapeRepliesAreNamedThroughTheirCommand) {
    const Bytes command = {0x6B, 1, 0, 0, 0, 0, 9, 0, 0, 0, 0x03};
    // The reply's data does not repeat the sub-command 0x03, so the name can come from byte 10 of
    // the command alone.
    const Bytes reply = {0x83, 5, 0, 0, 0, 0, 9, 0x00, 0, 0, 0x00, 0xC0, 0x12, 0x00, 0x00};
    EXPECT_EQ(trafficLine(reply, command),
              "RDR_to_PC_Escape slot 0 seq 9: card clock (0x03); active, processed; data 00 C0 12 00 00");
    EXPECT_EQ(trafficLine(reply), "RDR_to_PC_Escape slot 0 seq 9: active, processed; data 00 C0 12 00 00");
    // A command of another type names nothing.
    EXPECT_EQ(trafficLine(reply, Bytes{0x65, 0, 0, 0, 0, 0, 9, 0, 0, 0}), trafficLine(reply));
    // This Escape command ends before byte 10, so there is no sub-command to read and the reply
    // must print as if it stood alone.
    EXPECT_EQ(trafficLine(reply, Bytes{0x6B, 0, 0}), trafficLine(reply));
}

TEST(EmuTraffic, TheBlocksOfTheBlockCarrierAreDescribed) {
    using emu::ccid::describeT1Block;
    // Each block is NAD, PCB, LEN, information field and EDC. The LRC is the XOR of everything
    // before it: 00 ^ 60 ^ 01 ^ AA = CB. In the PCB 0x60 is N(S) 1 (0x40) with M (0x20), and 0x91
    // is an R-block with N(R) 1 (0x10) and error 1. The block with LEN 5 holds 4 bytes in all, so
    // its field must not be read to the stated length.
    const struct {
        Bytes block;
        const char* text;
    } cases[] = {
        {{0x00, 0x00, 0x02, 0x90, 0x00, 0x92}, "I(N(S)=0) LEN 2, LRC ok"},
        {{0x00, 0x60, 0x01, 0xAA, 0xCB}, "I(N(S)=1, M) LEN 1, LRC ok"},
        {{0x00, 0x91, 0x00, 0x91}, "R(N(R)=1, EDC error) LEN 0, LRC ok"},
        {{0x00, 0xC3, 0x01, 0x02, 0xC0}, "S(WTX request) LEN 1 INF 02, LRC ok"},
        {{0x00, 0xE1, 0x01, 0xFE, 0x1E}, "S(IFS response) LEN 1 INF FE, LRC ok"},
        {{0x00, 0xC0, 0x00, 0xC1}, "S(RESYNCH request) LEN 0, LRC wrong"},
        {{0x00, 0x00, 0x05, 0x01}, "I(N(S)=0) LEN 5, information field cut short (4 bytes)"},
        {{0x00, 0x80}, "short T=1 block (2 bytes)"},
    };
    for (const auto& c : cases) EXPECT_EQ(describeT1Block(c.block), c.text);
    // A CRC block as the card frames it.
    const Bytes withCrc = emu::t1::makeBlock(0x00, 0x40, Bytes{0x90, 0x00}, emu::t1::Edc::Crc);
    EXPECT_EQ(describeT1Block(withCrc), "I(N(S)=1) LEN 2, CRC ok");
    Bytes damaged = withCrc;
    // Flipping one bit of the CRC leaves the header whole, so the number and length still print
    // and just the verdict changes.
    damaged.back() ^= 0x01;
    EXPECT_EQ(describeT1Block(damaged), "I(N(S)=1) LEN 2, CRC wrong");

    // The carried block starts one byte into the data on both sides: after the sub-command 0x1A
    // here, after a leading 00 in the reply. That makes dwLength 5 for a 4-byte block.
    const Bytes command = {0x6B, 5, 0, 0, 0, 0, 4, 0, 0, 0, 0x1A, 0x00, 0xC0, 0x00, 0xC0};
    const Bytes reply = {0x83, 5, 0, 0, 0, 0, 4, 0x00, 0, 0, 0x00, 0x00, 0xE0, 0x00, 0xE0};
    EXPECT_EQ(trafficLine(command),
              "PC_to_RDR_Escape slot 0 seq 4: T=1 block (0x1A); block S(RESYNCH request) LEN 0, LRC ok; "
              "data 1A 00 C0 00 C0");
    // The reply's block is described because the command passed along says that its data carries
    // one.
    EXPECT_EQ(trafficLine(reply, command),
              "RDR_to_PC_Escape slot 0 seq 4: T=1 block (0x1A); active, processed; block S(RESYNCH response) LEN 0, "
              "LRC ok; data 00 00 E0 00 E0");
}

TEST(EmuTraffic, MalformedMessagesStillGetALine) {
    // Fewer than the 10 header bytes give a plain dump, and an empty message gives no dump. An
    // unknown type shows bytes 7-9 raw, as their meaning is not known. When dwLength disagrees
    // with the data, the bytes present are printed with both counts; 58 02 reads as 0x0258, or
    // 600.
    const Case cases[] = {
        {{}, "short message (0 bytes)"},
        {{0x65, 0, 0}, "short message (3 bytes): 65 00 00"},
        {{0x99, 1, 0, 0, 0, 0, 1, 0x01, 0x02, 0x03, 0xEE},
         "unknown message 0x99 slot 0 seq 1: bytes 7-9 01 02 03; data EE"},
        {{0x6F, 5, 0, 0, 0, 0, 2, 0, 0, 0, 0xAA, 0xBB},
         "PC_to_RDR_XfrBlock slot 0 seq 2: data AA BB (2 data bytes, dwLength says 5)"},
        {{0x80, 0x58, 0x02, 0, 0, 0, 3, 0x00, 0, 0},
         "RDR_to_PC_DataBlock slot 0 seq 3: active, processed; (0 data bytes, dwLength says 600)"},
    };
    for (const auto& c : cases) EXPECT_EQ(trafficLine(c.message), c.line);

    // A5 01 is 0x01A5 = 421, which matches the size set below, so no length note mixes with the
    // truncation under test.
    Bytes longest = {0x80, 0xA5, 0x01, 0, 0, 0, 4, 0x00, 0, 0};
    longest.resize(10 + 421, 0x5A);
    const std::string line = trafficLine(longest);
    // The dump stops after 256 bytes, and 421 - 256 = 165 are counted instead. The note is 17
    // characters long, so finding it at size - 17 proves that nothing follows it.
    EXPECT_EQ(line.find(" ... (+165 bytes)"), line.size() - 17) << line;
    // The first data byte must come directly after the prefix, so the cut is made at the end of
    // the data.
    EXPECT_EQ(line.find("5A 5A"),
              std::string("RDR_to_PC_DataBlock slot 0 seq 4: active, processed; data ").size());
}

}  // namespace
