// The firmware's slot commands through the registers: each reply's layout and status for the
// slot's states, the errors with their offsets, and the state the commands leave behind.
#include "emu/reader/firmware.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "firmware_fixture.h"

namespace {

using emutest::Bytes;
namespace ccid = emu::ccid;

// A command's reply type is fixed whether it succeeds or fails. Power-on and block transfers
// answer with a data block, the parameter commands with a parameter block, and power-off, slot
// status, clock and mechanical commands with a slot status.
constexpr std::uint8_t kDataBlock = ccid::RDR_to_PC_DataBlock;
constexpr std::uint8_t kSlotStatus = ccid::RDR_to_PC_SlotStatus;
constexpr std::uint8_t kParameters = ccid::RDR_to_PC_Parameters;

// The three answers differ in length and content, so a reply from the wrong class cannot match.
// The low digit of the second byte counts the historical bytes: 02 is followed by two, 01 by one
// and 00 by none.
const Bytes kAtr5V = {0x3B, 0x02, 0x14, 0x50};
const Bytes kAtr3V = {0x3B, 0x01, 0x33};
const Bytes kAtr1V8 = {0x3B, 0x00};
// The five-byte T=0 block in the order SetParameters takes it: speed 11 (the default Fi/Di),
// convention byte, extra guard time, waiting integer 0A and clock stop.
const Bytes kT0Defaults = {0x11, 0x00, 0x00, 0x0A, 0x00};

// A failed reply's byte 9: the clock state of an inactive card for a slot status, else 0.
std::uint8_t clockIfSlotStatus(std::uint8_t replyType) {
    // Right only for a card that is absent or unpowered. A slot status that fails on a powered
    // card carries the running clock instead, as the clock and mechanical tests expect.
    return replyType == kSlotStatus ? ccid::kClockStoppedUnknown : 0;
}

class EmuFirmware : public emutest::FirmwareTest {
protected:
    // Runs after each test, so a test whose replies all match still fails if the registers noted a
    // misuse on the way.
    void TearDown() override { EXPECT_TRUE(reader.registers().misuse().empty()); }

    // A card with a different answer to reset at each class.
    void insertThreeClassCard() {
        // This has to come first, since it puts a new card into the pointer that the next lines
        // configure.
        insertCard();
        card->setAtr(emu::VoltageClass::A5V, kAtr5V);
        card->setAtr(emu::VoltageClass::B3V, kAtr3V);
        card->setAtr(emu::VoltageClass::C1V8, kAtr1V8);
    }
};

TEST_F(EmuFirmware, PowerOnAnswersTheAtrOfTheClassAsked) {
    insertThreeClassCard();
    struct Case {
        std::uint8_t powerSelect;
        const Bytes& atr;
        emu::VoltageClass voltage;
    };
    // One card goes through all the rows and stays powered between them, so each row after the
    // first also tests a power-on of a card that already has power, at the same class or another.
    const Case cases[] = {
        {0, kAtr5V, emu::VoltageClass::A5V},  // automatic: 5 V
        {1, kAtr5V, emu::VoltageClass::A5V},
        {2, kAtr3V, emu::VoltageClass::B3V},
        {3, kAtr1V8, emu::VoltageClass::C1V8},
        {1, kAtr5V, emu::VoltageClass::A5V},  // from 1.8 V back to 5 V: a cold reset
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.powerSelect));
        EXPECT_EQ(send(ccid::PC_to_RDR_IccPowerOn, {}, c.powerSelect),
                  expected(kDataBlock, 0x00, 0, 0, c.atr));
        const auto slot = state().slot;
        EXPECT_TRUE(slot.powered);
        EXPECT_EQ(slot.voltage, c.voltage);
        // The first reply has no clock state in its byte 9, so a slot status is asked for to see
        // that the power-on left the clock running.
        EXPECT_EQ(send(ccid::PC_to_RDR_GetSlotStatus), expected(kSlotStatus, 0x00, 0, ccid::kClockRunning));
    }
}

TEST_F(EmuFirmware, PowerOnFailures) {
    // The status byte has two parts: 0x40 marks a failed command, and the low bits give the card
    // as 0 powered, 1 unpowered, 2 absent. So 0x41 is a failure with an unpowered card and 0x42
    // one with an empty slot.
    struct Case {
        const char* name;
        std::function<void()> setup;
        Bytes data;
        std::uint8_t powerSelect;
        std::uint8_t status;
        // Either a named error code or the offset of the byte refused: 7 is the power select byte,
        // 1 the start of dwLength.
        std::uint8_t error;
    };
    const Case cases[] = {
        {"no card", [] {}, {}, 1, 0x42, ccid::ICC_MUTE},
        {"mute at the class asked",
         [this] {
             // The card would still answer at 5 V and 1.8 V. The failure expected at 3 V shows
             // that a class asked for by number is not replaced by another.
             insertThreeClassCard();
             card->setMute(emu::VoltageClass::B3V);
         },
         {},
         2,
         0x41,
         ccid::ICC_MUTE},
        {"mute at 5 V, asked automatic",
         [this] {
             insertCard();
             card->setMute(emu::VoltageClass::A5V);
         },
         {},
         0,
         0x41,
         ccid::ICC_MUTE},
        {"powered card mute at the new class loses its power",
         [this] {
             // The card starts powered at 5 V. The status expected after the failed change is
             // 0x41, not 0x40: the reader does not go back to the class that worked.
             powerOn();
             card->setMute(emu::VoltageClass::C1V8);
         },
         {},
         3,
         0x41,
         ccid::ICC_MUTE},
        {"refuses the class asked",
         [this] {
             powerOn();
             card->setRefusing(emu::VoltageClass::B3V);
         },
         {},
         2,
         0x41,
         ccid::ICC_CLASS_NOT_SUPPORTED},
        {"bPowerSelect 4", [this] { insertCard(); }, {}, 4, 0x41, 7},
        {"bPowerSelect 0xFF without a card: the command's form comes first", [] {}, {}, 0xFF, 0x42, 7},
        {"data on a command without any", [this] { insertCard(); }, {0x00}, 1, 0x41, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reader.removeCard();
        // The fixture's pointer has to go as well as the card in the slot. powerOn() inserts a
        // card only when this pointer is null, so with a stale one the setups that call it would
        // power an empty slot.
        card.reset();
        c.setup();
        EXPECT_EQ(send(ccid::PC_to_RDR_IccPowerOn, c.data, c.powerSelect),
                  expected(kDataBlock, c.status, c.error));
        EXPECT_FALSE(state().slot.powered);
    }
}

TEST_F(EmuFirmware, PowerOffLeavesTheCardUnpowered) {
    powerOn();
    // Status 0x01 has no failure bit: the command succeeded and the card is now unpowered.
    EXPECT_EQ(send(ccid::PC_to_RDR_IccPowerOff), expected(kSlotStatus, 0x01, 0, ccid::kClockStoppedUnknown));
    // Asks the card model itself, so the test does not rest on the reader's account alone.
    EXPECT_FALSE(card->state().powered);
    EXPECT_EQ(send(ccid::PC_to_RDR_GetSlotStatus),
              expected(kSlotStatus, 0x01, 0, ccid::kClockStoppedUnknown));
    // Again, and with no card: nothing to do, and said so in bmICCStatus.
    EXPECT_EQ(send(ccid::PC_to_RDR_IccPowerOff), expected(kSlotStatus, 0x01, 0, ccid::kClockStoppedUnknown));
    reader.removeCard();
    EXPECT_EQ(send(ccid::PC_to_RDR_IccPowerOff), expected(kSlotStatus, 0x02, 0, ccid::kClockStoppedUnknown));
}

TEST_F(EmuFirmware, XfrBlockCarriesTheCardsAnswer) {
    powerOn();
    EXPECT_EQ(send(ccid::PC_to_RDR_XfrBlock, {0x00, 0xA4, 0x04, 0x00}),
              expected(kDataBlock, 0x00, 0, 0, {0x90, 0x00}));

    std::vector<Bytes> seen;
    // The second byte of the answer is the length of what the card received. The five-byte command
    // below must therefore come back as 62 05, which shows that none of it was lost or added.
    card->setBlockAnswer([&](std::span<const std::uint8_t> c) {
        seen.emplace_back(c.begin(), c.end());
        return Bytes{0x62, static_cast<std::uint8_t>(c.size())};
    });
    const Bytes apdu = {0x00, 0xB0, 0x00, 0x00, 0x10};
    EXPECT_EQ(send(ccid::PC_to_RDR_XfrBlock, apdu), expected(kDataBlock, 0x00, 0, 0, {0x62, 0x05}));
    // One entry also means that the card was asked just once for the one command.
    EXPECT_EQ(seen, std::vector<Bytes>{apdu});

    // The largest answer one reply holds, and one byte more: in T=0 the card gives it 256 bytes
    // at a time behind 61xx.
    auto answerOf = [](std::size_t size) {
        // The size is captured by value because the card keeps the inner function after answerOf
        // has returned. Two bytes of the size are the closing 90 00, so it must be at least 2.
        return [size](std::span<const std::uint8_t>) {
            Bytes answer(size - 2, 0x42);
            answer.push_back(0x90);
            answer.push_back(0x00);
            return answer;
        };
    };
    card->setBlockAnswer(answerOf(emu::kMaxReplyData));
    EXPECT_EQ(send(ccid::PC_to_RDR_XfrBlock, apdu).size(), emu::kDefaultMaxMessageLength);
    card->setBlockAnswer(answerOf(emu::kMaxReplyData + 1));
    // An answer one byte too long fails with no data at all, where a raw escape transfer would cut
    // it to fit. The card keeps its power, hence 0x40.
    EXPECT_EQ(send(ccid::PC_to_RDR_XfrBlock, apdu), expected(kDataBlock, 0x40, ccid::XFR_OVERRUN));
}

TEST_F(EmuFirmware, CardCommandsNeedAPoweredCard) {
    // bmICCStatus tells the two cases apart: 2 without a card, 1 with one not powered.
    struct Case {
        std::uint8_t type;
        Bytes data;
        std::uint8_t byte7;
        std::uint8_t replyType;
    };
    // The rows cover the reply types a card command can have here. The empty transfer shows that
    // the check on the card applies even when there is nothing to send, and the escape is a raw
    // transfer of one byte.
    const Case cases[] = {
        {ccid::PC_to_RDR_XfrBlock, {0x00, 0xA4, 0x04, 0x00}, 0, kDataBlock},
        {ccid::PC_to_RDR_XfrBlock, {}, 0, kDataBlock},
        {ccid::PC_to_RDR_IccClock, {}, 1, kSlotStatus},
        {ccid::PC_to_RDR_Escape, {0x15, 0x00, 0x01, 0x00, 0x01, 0xAA}, 0, ccid::RDR_to_PC_Escape},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.type));
        // The round before left a card in the slot, so it is taken out first. The same command is
        // then sent to the empty slot and to a new card that has never been powered.
        reader.removeCard();
        EXPECT_EQ(send(c.type, c.data, c.byte7),
                  expected(c.replyType, 0x42, ccid::ICC_MUTE, clockIfSlotStatus(c.replyType)));
        insertCard();
        EXPECT_EQ(send(c.type, c.data, c.byte7),
                  expected(c.replyType, 0x41, ccid::ICC_MUTE, clockIfSlotStatus(c.replyType)));
    }
}

TEST_F(EmuFirmware, ParametersInForceFollowPowerOnAndSetParameters) {
    powerOn();
    EXPECT_EQ(send(ccid::PC_to_RDR_GetParameters), expected(kParameters, 0x00, 0, 0, kT0Defaults));

    // Seven bytes for T=1: speed 96, checksum and convention 11 (bit 0 selects CRC), guard time
    // 02, waiting integers 95, clock stop 03, IFSC FE and NAD 00. Almost every byte differs from
    // the defaults, so a field that was dropped or swapped would show.
    const Bytes t1 = {0x96, 0x11, 0x02, 0x95, 0x03, 0xFE, 0x00};
    // Byte 9 of a parameter reply is the protocol number, so it changes from 0 to 1 with the
    // block.
    EXPECT_EQ(send(ccid::PC_to_RDR_SetParameters, t1, 1), expected(kParameters, 0x00, 0, 1, t1));
    EXPECT_EQ(send(ccid::PC_to_RDR_GetParameters), expected(kParameters, 0x00, 0, 1, t1));
    const auto p = state().parameters;
    EXPECT_EQ(p.protocol, 1);
    EXPECT_EQ(Bytes(p.t1.begin(), p.t1.end()), t1);
    EXPECT_EQ(p.fiDi(), 0x96);
    EXPECT_EQ(p.guardTime(), 0x02);
    EXPECT_EQ(p.waitingIntegers(), 0x95);
    EXPECT_EQ(state().fiDi, 0x96) << "the reader runs at the speed set up";

    const Bytes t0 = {0x13, 0x02, 0x05, 0x20, 0x01};
    EXPECT_EQ(send(ccid::PC_to_RDR_SetParameters, t0, 0), expected(kParameters, 0x00, 0, 0, t0));
    EXPECT_EQ(state().parameters.protocol, 0);

    // A power-on starts over from the defaults, with the convention the ATR announces.
    card->setAtr({0x3F, 0x00});
    send(ccid::PC_to_RDR_IccPowerOn, {}, 1);
    // Three fields of the T=0 block set above are gone: speed 13 is 11 again, guard time 05 is 00
    // and waiting integer 20 is 0A. The 02 stays for another reason: bit 1 stands for the inverse
    // convention, which the first ATR byte 3F announces.
    EXPECT_EQ(send(ccid::PC_to_RDR_GetParameters),
              expected(kParameters, 0x00, 0, 0, {0x11, 0x02, 0x00, 0x0A, 0x00}));

    // An unpowered card still has parameters in force; no card has none.
    send(ccid::PC_to_RDR_IccPowerOff);
    // Success with an unpowered card, where the empty slot below gives a failure.
    EXPECT_EQ(send(ccid::PC_to_RDR_GetParameters)[ccid::kOffsetStatus], 0x01);
    reader.removeCard();
    EXPECT_EQ(send(ccid::PC_to_RDR_GetParameters), expected(kParameters, 0x42, ccid::ICC_MUTE));
    EXPECT_EQ(send(ccid::PC_to_RDR_SetParameters, t0, 0), expected(kParameters, 0x42, ccid::ICC_MUTE));
}

TEST_F(EmuFirmware, SetParametersChecksEachField) {
    struct Case {
        const char* name;
        std::uint8_t protocol;
        Bytes block;
        std::uint8_t error;  // 0: taken
    };
    // The errors are offsets into the whole message. The block starts at offset 10, so its speed
    // byte is 10, the checksum byte 11, the waiting integers 13, clock stop 14 and IFSC 15. For
    // BWI 10 the byte is A4, whose high digit is A, at 10 + 3 = 13. No row refuses a guard time,
    // and the last two take FF there.
    const Case cases[] = {
        {"protocol 2", 2, {0x11, 0x00, 0x00, 0x0A, 0x00}, 7},
        {"protocol 0xFF", 0xFF, {0x11, 0x00, 0x00, 0x0A, 0x00}, 7},
        {"T=0 with a T=1 block", 0, {0x11, 0x10, 0x00, 0x4D, 0x00, 0x20, 0x00}, 1},
        {"T=1 with a T=0 block", 1, {0x11, 0x00, 0x00, 0x0A, 0x00}, 1},
        {"T=0 without a block", 0, {}, 1},
        {"Fi index 7 is reserved", 0, {0x71, 0x00, 0x00, 0x0A, 0x00}, 10},
        {"Fi index 15 is reserved", 1, {0xF1, 0x10, 0x00, 0x4D, 0x00, 0x20, 0x00}, 10},
        {"Di index 0 is reserved", 0, {0x10, 0x00, 0x00, 0x0A, 0x00}, 10},
        {"Di index 10 is reserved", 0, {0x1A, 0x00, 0x00, 0x0A, 0x00}, 10},
        {"T=0 bmTCCKST0 bit 0", 0, {0x11, 0x01, 0x00, 0x0A, 0x00}, 11},
        {"T=1 bmTCCKST1 without bit 4", 1, {0x11, 0x00, 0x00, 0x4D, 0x00, 0x20, 0x00}, 11},
        {"T=1 bmTCCKST1 bit 2", 1, {0x11, 0x14, 0x00, 0x4D, 0x00, 0x20, 0x00}, 11},
        {"BWI 10", 1, {0x11, 0x10, 0x00, 0xA4, 0x00, 0x20, 0x00}, 13},
        {"T=0 bClockStop 4", 0, {0x11, 0x00, 0x00, 0x0A, 0x04}, 14},
        {"T=1 bClockStop 4", 1, {0x11, 0x10, 0x00, 0x4D, 0x04, 0x20, 0x00}, 14},
        {"IFSC 0xFF", 1, {0x11, 0x10, 0x00, 0x4D, 0x00, 0xFF, 0x00}, 15},
        {"the first bad byte counts", 1, {0x11, 0x10, 0x00, 0xA4, 0x04, 0xFF, 0x00}, 13},
        // The edges of what is allowed.
        {"Fi 13, Di 9, inverse, clock stop either", 0, {0xD9, 0x02, 0xFF, 0x00, 0x03}, 0},
        {"Fi 9, Di 1, CRC and inverse, BWI 9, IFSC 0xFE", 1, {0x91, 0x13, 0xFF, 0x9F, 0x03, 0xFE, 0xFF}, 0},
    };
    // The card is powered once for all the rows, so a refusal has status 0x40. The accepted rows
    // ask for speeds D9 and 91, which are negotiated, so they also need a card that agrees to
    // them.
    powerOn();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Read again for each row, so that a refusal is compared with what was in force just
        // before it, even after a row that was taken.
        const auto before = state().parameters;
        const Bytes reply = send(ccid::PC_to_RDR_SetParameters, c.block, c.protocol);
        if (c.error != 0) {
            EXPECT_EQ(reply, expected(kParameters, 0x40, c.error));
            EXPECT_EQ(state().parameters, before) << "a refused block changes nothing";
        } else {
            EXPECT_EQ(reply, expected(kParameters, 0x00, 0, c.protocol, c.block));
        }
    }
}

TEST_F(EmuFirmware, CardThatRefusesParametersKeepsThoseInForce) {
    powerOn();
    // The card takes T=0 blocks only. The T=1 block below asks for the default speed, so no PPS is
    // involved and the refusal comes from this policy alone.
    card->setParameterPolicy(
        [](std::uint8_t protocol, std::span<const std::uint8_t>) { return protocol == 0; });
    const auto before = state().parameters;
    EXPECT_EQ(send(ccid::PC_to_RDR_SetParameters, {0x11, 0x10, 0x00, 0x4D, 0x00, 0x20, 0x00}, 1),
              expected(kParameters, 0x40, ccid::ICC_PROTOCOL_NOT_SUPPORTED));
    EXPECT_EQ(state().parameters, before);
    // Unlike a refused PPS, this refusal does not silence the card: a T=0 block is taken straight
    // afterwards, with no power-on between.
    EXPECT_EQ(send(ccid::PC_to_RDR_SetParameters, {0x11, 0x00, 0x00, 0x0A, 0x00}, 0)[ccid::kOffsetStatus],
              0x00);
}

// A speed other than the default and the card's own is negotiated with the card; what it
// refuses fails the command and changes nothing.
TEST_F(EmuFirmware, SetParametersNegotiatesANewSpeedWithTheCard) {
    using emu::PpsPolicy;
    struct Case {
        const char* name;
        PpsPolicy policy;
        std::uint8_t cardSpeed;  // 0: the ATR's
        std::uint8_t protocol;
        Bytes block;
        bool taken;
        // The speed the card itself ends at, which can differ from the reader's. When the default
        // is set up on a card running at 95, the command succeeds without a PPS, the reader goes
        // to 11 and the card stays at 95.
        std::uint8_t cardSpeedAfter;
    };
    // The low digit of 96 is Di index 6, which stands for D = 32. That is why a policy with a
    // maximum of 8 refuses it, and later one with a maximum of 16.
    const Bytes t1At96 = {0x96, 0x10, 0x00, 0x4D, 0x00, 0x20, 0x00};
    const Case cases[] = {
        {"taken", PpsPolicy::acceptAll(), 0, 1, t1At96, true, 0x96},
        {"refused: D 32 is above 8", PpsPolicy::maxD(8), 0, 1, t1At96, false, 0x11},
        {"listed", PpsPolicy::acceptOnly({0x95}), 0, 0, {0x95, 0x00, 0x00, 0x0A, 0x00}, true, 0x95},
        {"not listed", PpsPolicy::acceptOnly({0x95}), 0, 0, {0x94, 0x00, 0x00, 0x0A, 0x00}, false, 0x11},
        {"the default speed needs no PPS", PpsPolicy::refuseAll(), 0, 0, kT0Defaults, true, 0x11},
        {"nor does the card's own",
         PpsPolicy::refuseAll(),
         0x95,
         1,
         {0x95, 0x10, 0x00, 0x4D, 0x00, 0x20, 0x00},
         true,
         0x95},
        {"the default from a card at another speed", PpsPolicy::refuseAll(), 0x95, 0, kT0Defaults, true,
         0x95},
        {"refused from a card at another speed", PpsPolicy::refuseAll(), 0x95, 1, t1At96, false, 0x95},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row needs a new card, because one that refused a PPS would stay silent into the
        // next row.
        insertCard()->setPpsPolicy(c.policy);
        powerOn();
        // Set after the power-on, so that the negotiation starts from this speed and not from the
        // one in the ATR.
        if (c.cardSpeed != 0) card->setSpeed(c.cardSpeed);
        const auto before = state();
        if (c.taken) {
            EXPECT_EQ(send(ccid::PC_to_RDR_SetParameters, c.block, c.protocol),
                      expected(kParameters, 0x00, 0, c.protocol, c.block));
            EXPECT_EQ(state().fiDi, c.block[0]);
            EXPECT_FALSE(state().slot.silent);
        } else {
            EXPECT_EQ(send(ccid::PC_to_RDR_SetParameters, c.block, c.protocol),
                      expected(kParameters, 0x40, ccid::ICC_MUTE));
            EXPECT_EQ(state().parameters, before.parameters);
            EXPECT_EQ(state().fiDi, before.fiDi);
            EXPECT_TRUE(state().slot.silent);
            // The reader answers this from its own record, so it succeeds although the card is now
            // silent.
            EXPECT_EQ(send(ccid::PC_to_RDR_GetParameters), expected(kParameters, 0x00, 0, 0, kT0Defaults))
                << "the parameters in force before";
        }
        EXPECT_EQ(state().slot.cardFiDi, c.cardSpeedAfter);
    }
}

// After a refused PPS the card answers nothing, a second PPS included, until a power-on; the
// reader can still set up what needs no PPS.
TEST_F(EmuFirmware, CardThatRefusedAPpsIsMuteUntilTheNextPowerOn) {
    // D up to 16 lets the card take 95 but not 96. The test can then show that after refusing 96
    // the card ignores even a 95 it would have agreed to.
    insertCard()->setPpsPolicy(emu::PpsPolicy::maxD(16));
    powerOn();
    const Bytes apdu = {0x00, 0xA4, 0x00, 0x00};
    const Bytes at96 = {0x96, 0x00, 0x00, 0x0A, 0x00};
    const Bytes at95 = {0x95, 0x00, 0x00, 0x0A, 0x00};
    EXPECT_EQ(send(ccid::PC_to_RDR_SetParameters, at96, 0), expected(kParameters, 0x40, ccid::ICC_MUTE));
    EXPECT_EQ(send(ccid::PC_to_RDR_XfrBlock, apdu), expected(kDataBlock, 0x40, ccid::ICC_MUTE));
    // The raw transfer itself succeeds. The silence shows only in the last two bytes of its head,
    // which count zero bytes received, while the block transfer above reports a mute card.
    EXPECT_EQ(escape({0x15, 0x00, 0x01, 0x00, 0x01, 0xAA}),
              expected(ccid::RDR_to_PC_Escape, 0x00, 0, 0, {0x15, 0x00, 0x01, 0x00, 0x00}))
        << "raw bytes get no answer";
    EXPECT_EQ(send(ccid::PC_to_RDR_SetParameters, at95, 0), expected(kParameters, 0x40, ccid::ICC_MUTE))
        << "a speed the card would take";
    EXPECT_EQ(send(ccid::PC_to_RDR_SetParameters, kT0Defaults, 0),
              expected(kParameters, 0x00, 0, 0, kT0Defaults));
    EXPECT_EQ(send(ccid::PC_to_RDR_GetSlotStatus), expected(kSlotStatus, 0x00, 0, ccid::kClockRunning))
        << "still powered";

    powerOn();
    EXPECT_EQ(send(ccid::PC_to_RDR_XfrBlock, apdu), expected(kDataBlock, 0x00, 0, 0, {0x90, 0x00}));
    EXPECT_EQ(send(ccid::PC_to_RDR_SetParameters, at95, 0), expected(kParameters, 0x00, 0, 0, at95));
    EXPECT_EQ(send(ccid::PC_to_RDR_GetParameters), expected(kParameters, 0x00, 0, 0, at95));
    EXPECT_EQ(state().slot.cardFiDi, 0x95);

    // An unpowered card cannot answer a PPS; the default speed needs none.
    send(ccid::PC_to_RDR_IccPowerOff);
    // Status 0x41 where the silent card above gave 0x40: the error code is the same, but this card
    // has no power.
    EXPECT_EQ(send(ccid::PC_to_RDR_SetParameters, at95, 0), expected(kParameters, 0x41, ccid::ICC_MUTE));
    EXPECT_EQ(send(ccid::PC_to_RDR_SetParameters, kT0Defaults, 0)[ccid::kOffsetStatus], 0x01);
}

// A card in specific mode starts with its protocol at its speed in force, and setting up that
// speed again needs no PPS.
TEST_F(EmuFirmware, PowerOnSetsUpTheSpeedOfACardInSpecificMode) {
    // TA2 in the ATR puts a card in specific mode. Its low digit names the protocol and bit 0x10
    // says that the parameters are implicit: 80 gives T=0 at the speed in TA1, while 91 gives T=1
    // with the defaults. The last row has no TA2 and is negotiable.
    const struct {
        const char* name;
        Bytes atr;
        std::uint8_t protocol;
        Bytes block;
    } cases[] = {
        {"T=1 at TA1",
         {0x3B, 0x95, 0x18, 0x91, 0x81, 0x31, 0xFE, 0x45, 0x54, 0x31, 0x53, 0x4D, 0x31, 0x5D},
         1,
         {0x18, 0x10, 0x00, 0x45, 0x00, 0xFE, 0x00}},
        {"T=0 at TA1, inverse", {0x3F, 0x90, 0x13, 0x10, 0x80}, 0, {0x13, 0x02, 0x00, 0x0A, 0x00}},
        {"implicit parameters: the defaults",
         {0x3B, 0x90, 0x13, 0x10, 0x91},
         1,
         {0x11, 0x10, 0x00, 0x4D, 0x00, 0x20, 0x00}},
        {"T=14: left to the host", {0x3B, 0x90, 0x13, 0x10, 0x8E}, 0, kT0Defaults},
        {"negotiable: the defaults", {0x3B, 0x10, 0x13}, 0, kT0Defaults},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        insertCard()->setAtr(c.atr);
        // With this policy a PPS would be refused and fail the command, so the success of
        // SetParameters below proves that none was sent.
        card->setPpsPolicy(emu::PpsPolicy::refuseAll());
        powerOn();
        EXPECT_EQ(send(ccid::PC_to_RDR_GetParameters), expected(kParameters, 0x00, 0, c.protocol, c.block));
        EXPECT_EQ(state().fiDi, c.block[0]);
        EXPECT_EQ(send(ccid::PC_to_RDR_SetParameters, c.block, c.protocol),
                  expected(kParameters, 0x00, 0, c.protocol, c.block));
    }
}

// What the reader sets up from an answer to reset in negotiable mode: the first protocol TD1
// offers at the default speed, with the interface bytes in both blocks.
TEST_F(EmuFirmware, ParametersInForceFollowTheAtr) {
    // In the CRC row, T0 = C0 announces TC1 = 02 and TD1. TD2 = 41 then leads to TC3 = 01, which
    // selects CRC. The checksum byte is the fixed 10, plus 01 for CRC and 02 for the inverse
    // convention of 3F, which makes 13, and TC1 becomes the guard time 02.
    const struct {
        const char* name;
        Bytes atr;
        std::uint8_t protocol;
        Bytes block;
    } cases[] = {
        {"T=1 only, no TA1", {0x3B, 0x81, 0x81, 0x31, 0xFE, 0x45, 0x54, 0xDE}, 1, {0x11, 0x10, 0x00, 0x45, 0x00, 0xFE, 0x00}},
        {"T=1 only, TA1 96: still the default speed", {0x3B, 0x90, 0x96, 0x81, 0x31, 0x80, 0x72, 0x00},
         1, {0x11, 0x10, 0x00, 0x72, 0x00, 0x80, 0x00}},
        {"T=1 with CRC, TC1 guard time 2, inverse", {0x3F, 0xC0, 0x02, 0x81, 0x41, 0x01, 0x00},
         1, {0x11, 0x13, 0x02, 0x4D, 0x00, 0x20, 0x00}},
        {"T=0 first, T=1 too: T=0 with TC2's waiting integer", {0x3B, 0x80, 0xC0, 0x20, 0x81, 0x11, 0xFE, 0x00},
         0, {0x11, 0x00, 0x00, 0x20, 0x00}},
        {"T=15 clock stop, state H", {0x3B, 0x80, 0x80, 0x1F, 0x83, 0x00}, 0, {0x11, 0x00, 0x00, 0x0A, 0x02}},
        {"reserved BWI and IFSC: the defaults", {0x3B, 0x80, 0x81, 0x31, 0xFF, 0xA5, 0x00},
         1, {0x11, 0x10, 0x00, 0x4D, 0x00, 0x20, 0x00}},
        {"T=14 first: T=0 left to the host", {0x3B, 0x80, 0x0E, 0x00}, 0, kT0Defaults},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        insertCard()->setAtr(c.atr);
        powerOn();
        EXPECT_EQ(send(ccid::PC_to_RDR_GetParameters), expected(kParameters, 0x00, 0, c.protocol, c.block));
        // Holds even for the row whose TA1 is 96: in negotiable mode TA1 is only an offer, and the
        // speed changes when the host sets parameters.
        EXPECT_EQ(state().fiDi, 0x11);
    }
}

// The card's policy, speed and classes may change under a negotiation; every reply still comes,
// and is one of those the card's settings allow.
TEST_F(EmuFirmware, CardReconfiguredFromAnotherThreadWhileTheHostNegotiates) {
    // The card is inserted before the thread starts and stays the same one throughout, so the two
    // threads share the card and the reader but never replace the pointer.
    insertCard();
    std::atomic<bool> stop{false};
    std::thread control([&] {
        for (int i = 0; !stop; ++i) {
            // The policy alternates every 2 rounds, the speed has a cycle of 3 and the class one
            // of 5. These have no common factor, so each combination comes up within 30 rounds.
            card->setPpsPolicy(i % 2 ? emu::PpsPolicy::refuseAll() : emu::PpsPolicy::maxD(32));
            card->setSpeed(i % 3 ? 0x11 : 0x96);
            if (i % 5) {
                card->setAtr(emu::VoltageClass::A5V, kAtr5V);
            } else {
                card->setRefusing(emu::VoltageClass::A5V);
            }
            (void)card->state();
            (void)reader.firmware().state();
        }
    });
    const Bytes at96 = {0x96, 0x00, 0x00, 0x0A, 0x00};
    for (int i = 0; i < 200; ++i) {
        const Bytes on = send(ccid::PC_to_RDR_IccPowerOn, {}, 1);
        ASSERT_TRUE(on[ccid::kOffsetStatus] == 0x00 ||
                    on[ccid::kOffsetError] == ccid::ICC_CLASS_NOT_SUPPORTED);
        // May fail because the card refused the PPS, or because the power-on before it was refused
        // and left the card without power. Both give the same error, so one check covers them.
        const Bytes set = send(ccid::PC_to_RDR_SetParameters, at96, 0);
        ASSERT_TRUE(set[ccid::kOffsetStatus] == 0x00 || set[ccid::kOffsetError] == ccid::ICC_MUTE);
        const Bytes xfr = send(ccid::PC_to_RDR_XfrBlock, {0x00, 0xA4, 0x00, 0x00});
        ASSERT_TRUE(xfr[ccid::kOffsetStatus] == 0x00 || xfr[ccid::kOffsetError] == ccid::ICC_MUTE);
    }
    stop = true;
    control.join();
}

TEST_F(EmuFirmware, IccClockStopsAndRestartsTheClock) {
    powerOn();
    // bClockStop 0 (not allowed) or 1: stopped low; 2: stopped high.
    EXPECT_EQ(send(ccid::PC_to_RDR_IccClock, {}, 1), expected(kSlotStatus, 0x00, 0, ccid::kClockStoppedLow));
    EXPECT_EQ(send(ccid::PC_to_RDR_GetSlotStatus), expected(kSlotStatus, 0x00, 0, ccid::kClockStoppedLow));
    EXPECT_EQ(send(ccid::PC_to_RDR_IccClock, {}, 0), expected(kSlotStatus, 0x00, 0, ccid::kClockRunning));

    // The last byte is the clock stop setting. With 02 the same stop command must leave the clock
    // high, where the defaults left it low.
    send(ccid::PC_to_RDR_SetParameters, {0x11, 0x00, 0x00, 0x0A, 0x02}, 0);
    EXPECT_EQ(send(ccid::PC_to_RDR_IccClock, {}, 1), expected(kSlotStatus, 0x00, 0, ccid::kClockStoppedHigh));
    EXPECT_EQ(state().clockStatus, ccid::kClockStoppedHigh);

    // A transfer needs the clock and restarts it.
    send(ccid::PC_to_RDR_XfrBlock, {0x00, 0xC0, 0x00, 0x00, 0x00});
    EXPECT_EQ(state().clockStatus, ccid::kClockRunning);

    // A refused command leaves the clock as it was, running since the transfer. The 7 is the
    // offset of the clock command byte, and the 1 below that of dwLength, as this command takes no
    // data.
    EXPECT_EQ(send(ccid::PC_to_RDR_IccClock, {}, 2), expected(kSlotStatus, 0x40, 7, ccid::kClockRunning));
    EXPECT_EQ(send(ccid::PC_to_RDR_IccClock, {0x01}, 1), expected(kSlotStatus, 0x40, 1, ccid::kClockRunning));
}

TEST_F(EmuFirmware, MechanicalEjectsOnlyOnAReaderThatCan) {
    powerOn();
    EXPECT_EQ(send(ccid::PC_to_RDR_Mechanical, {}, 2),
              expected(kSlotStatus, 0x40, ccid::CMD_NOT_SUPPORTED, ccid::kClockRunning));
    EXPECT_TRUE(state().slot.cardPresent);

    // The current configuration is read, changed and written back, so only the capabilities differ
    // from before.
    auto config = reader.firmware().config();
    config.capabilities = emu::kCapEject;
    reader.firmware().setConfig(config);
    // The eject capability brings in function 2 alone. The others get the code for an unsupported
    // command, not the offset of their byte.
    for (std::uint8_t function : {0, 1, 3, 4, 5, 0xFF}) {
        SCOPED_TRACE(static_cast<int>(function));
        EXPECT_EQ(send(ccid::PC_to_RDR_Mechanical, {}, function),
                  expected(kSlotStatus, 0x40, ccid::CMD_NOT_SUPPORTED, ccid::kClockRunning));
    }
    EXPECT_EQ(send(ccid::PC_to_RDR_Mechanical, {}, 2),
              expected(kSlotStatus, 0x02, 0, ccid::kClockStoppedUnknown));
    EXPECT_EQ(reader.slot().card(), nullptr);
    // The fixture still holds the ejected card, so its state can be read after the slot has let go
    // of it.
    EXPECT_FALSE(card->state().powered) << "an ejected card has no power";
}

TEST_F(EmuFirmware, CommandsTheReaderLacksAreNotSupported) {
    insertCard();
    // Building the table already numbers all nine commands, 1 to 9, before the first is sent.
    const std::pair<Bytes, std::uint8_t> cases[] = {
        // No PIN support: the reply type of PC_to_RDR_Secure, failed.
        {next(ccid::PC_to_RDR_Secure, {0x00, 0x00, 0x00}), kDataBlock},
        {next(ccid::PC_to_RDR_T0APDU), kSlotStatus},
        {next(ccid::PC_to_RDR_ResetParameters), kParameters},
        {next(ccid::PC_to_RDR_Abort), kSlotStatus},
        {next(ccid::PC_to_RDR_SetDataRateAndClockFrequency, Bytes(8, 0)),
         ccid::RDR_to_PC_DataRateAndClockFrequency},
        // No CCID commands at all: a slot status, failed.
        {next(0x74, {0x01, 0x02}), kSlotStatus},
        {next(0x89), kSlotStatus},
        {next(0x99), kSlotStatus},
        {next(ccid::RDR_to_PC_SlotStatus), kSlotStatus},
    };
    for (const auto& [cmd, replyType] : cases) {
        SCOPED_TRACE(static_cast<int>(cmd[0]));
        const Bytes reply = sendCommand(cmd);
        Bytes want = expected(replyType, 0x41, ccid::CMD_NOT_SUPPORTED, clockIfSlotStatus(replyType)).bytes();
        // By now the fixture's counter stands at 9, and expected() would put that in every reply.
        // The number of the command actually sent replaces it: the third reply must carry 3.
        want[ccid::kOffsetSeq] = cmd[ccid::kOffsetSeq];
        EXPECT_EQ(reply, want);
    }
    // An unknown type is refused on its type, before a wrong dwLength is looked at.
    Bytes unknown = next(0x89);
    // The low byte of dwLength now claims seven data bytes, though none follow.
    unknown[1] = 7;
    EXPECT_EQ(sendCommand(unknown)[ccid::kOffsetError], ccid::CMD_NOT_SUPPORTED);
}

TEST_F(EmuFirmware, ResetRestoresThePowerOnState) {
    powerOn();
    escape({0x02, 0x05});
    escape({0x0C, 0x20});
    send(ccid::PC_to_RDR_SetParameters, {0x11, 0x10, 0x00, 0x4D, 0x00, 0x20, 0x00}, 1);
    // Changed along with the settings to show the difference: a reset clears what commands set up,
    // but not the configuration.
    auto config = reader.firmware().config();
    config.firmwareBuild = 9;
    reader.firmware().setConfig(config);

    reader.reset();
    const auto s = state();
    EXPECT_EQ(s.activeMode, 0);
    EXPECT_EQ(s.clockCode, emu::kDefaultClockCode);
    EXPECT_EQ(s.parameters, emu::ProtocolParameters{});
    EXPECT_FALSE(s.slot.powered);
    // The reset takes the card's power but leaves the card in the slot.
    EXPECT_TRUE(s.slot.cardPresent);
    EXPECT_EQ(reader.firmware().config().firmwareBuild, 9) << "the configuration is the reader's make";
}

TEST_F(EmuFirmware, RestoreReturnsToTheSnapshotNotToPowerOn) {
    // Settings made before the snapshot stay; those after it, the parameters and the reply
    // faults go.
    escape({0x02, 0x05});
    const auto snapshot = reader.firmware().snapshot();
    const auto before = state();
    powerOn();
    escape({0x0C, 0x20});
    escape({0x0D, 0x01, 0x2C});
    send(ccid::PC_to_RDR_SetParameters, {0x11, 0x10, 0x00, 0x4D, 0x00, 0x20, 0x00}, 1);
    // No command is sent between this and the restore, so the fault is still waiting when the
    // snapshot comes back.
    reader.firmware().injectReplyFault(emu::ReplyFault::wrongSeq());

    reader.firmware().restore(snapshot);
    const auto s = state();
    EXPECT_EQ(s.activeMode, 0x05);
    EXPECT_EQ(s.clockCode, before.clockCode);
    EXPECT_EQ(s.guardTime, before.guardTime);
    EXPECT_EQ(s.parameters, before.parameters);
    EXPECT_EQ(s.wireTimeTotal, before.wireTimeTotal);
    // No fault left for the next reply: it is the plain slot status.
    reader.removeCard();
    // The comparison covers the sequence number, so a fault that had survived the restore would
    // show here.
    EXPECT_EQ(send(ccid::PC_to_RDR_GetSlotStatus), expected(kSlotStatus, 0x02, 0, ccid::kClockStoppedUnknown));
}

}  // namespace
