// The time the card's traffic takes on the I/O line: exact figures for known speeds, clocks
// and guard times; then through the firmware, the latency each command's reply gets for the
// characters it moved (the answer to reset, T=0 and T=1 exchanges, PPS, raw bytes, carried
// blocks) and the card's processing, and none with the model off.
#include "emu/reader/wire_time.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <vector>

#include "emu/card/card.h"
#include "emu/card/pps.h"
#include "emu/ccid/escape.h"
#include "emu/reader/firmware.h"
#include "tests/emu/firmware_fixture.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace ccid = emu::ccid;

// 4.8 MHz (the reader's default clock code 38) and 8 MHz (code 42).
const emu::ClockPeriod k4800kHz = emu::dividedClockPeriod(10);
const emu::ClockPeriod k8MHz = emu::dividedClockPeriod(6);

TEST(EmuWireTime, CharactersAtKnownSpeeds) {
    struct Case {
        const char* name;
        std::size_t characters;
        emu::LineSpeed speed;
        host::Nanos nanos;
    };
    const Case cases[] = {
        // 372 cycles of 208 1/3 ns: 77.5 us an etu, 930 us a character.
        {"default speed at 4.8 MHz", 1, {0x11, 0, 0, k4800kHz}, 930'000},
        {"a 4-byte answer to reset", 4, {0x11, 0, 0, k4800kHz}, 3'720'000},
        // F 512, D 32: 16 cycles of 125 ns an etu.
        {"TA1 96 at 8 MHz", 1, {0x96, 0, 0, k8MHz}, 24'000},
        {"extra guard time 2", 1, {0x96, 2, 0, k8MHz}, 28'000},
        {"N 255 under T=0: 12 etu", 1, {0x96, 255, 0, k8MHz}, 24'000},
        {"N 255 under T=1: 11 etu", 1, {0x96, 255, 1, k8MHz}, 22'000},
        {"N 254 under T=1", 1, {0x96, 254, 1, k8MHz}, 532'000},
        // 12 * 372 * 10^6 / 3692 = 1209100.76 ns: the fractions add up before rounding.
        {"the reduced 3.692 MHz clock", 1, {0x11, 0, 0, emu::clockPeriodOfKhz(3692)}, 1'209'100},
        {"three characters on it", 3, {0x11, 0, 0, emu::clockPeriodOfKhz(3692)}, 3'627'302},
        {"a reserved Fi index times as the default", 1, {0xF1, 0, 0, k4800kHz}, 930'000},
        {"nothing", 0, {0x11, 0, 0, k4800kHz}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(emu::wireTime(c.characters, c.speed), c.nanos);
    }
    EXPECT_EQ(emu::wireTime(~std::size_t{0}, {0x11, 254, 0, k4800kHz}),
              std::numeric_limits<host::Nanos>::max())
        << "saturates, never wraps";
}

// The firmware's plan for one command, taken directly so that its latency shows exactly.
class EmuReaderWireTime : public emutest::FirmwareTest {
protected:
    emu::ReplyPlan plan(std::uint8_t type, const Bytes& data = {}, std::uint8_t byte7 = 0) {
        const Bytes command = next(type, data, byte7);
        emu::ReplyPlan p;
        reader.firmware().execute({command, command.size()}, p);
        return p;
    }
    host::Nanos latency(std::uint8_t type, const Bytes& data = {}, std::uint8_t byte7 = 0) {
        return plan(type, data, byte7).finalLatency;
    }
    static constexpr host::Nanos kChar = 930'000;  // at the default speed and clock
};

TEST_F(EmuReaderWireTime, EachCommandWaitsForItsCharacters) {
    insertCard();
    EXPECT_EQ(latency(ccid::PC_to_RDR_IccPowerOn, {}, 1), 4 * kChar) << "the 4-byte answer to reset";
    // T=0, case 1: a 5-byte header out, 90 00 back.
    EXPECT_EQ(latency(ccid::PC_to_RDR_XfrBlock, {0x00, 0x70, 0x00, 0x00}), 7 * kChar);
    // Case 2 with 3 bytes: header, the ACK, 3 data bytes and the status word.
    card->setBlockAnswer([](std::span<const std::uint8_t>) { return Bytes{1, 2, 3, 0x90, 0x00}; });
    EXPECT_EQ(latency(ccid::PC_to_RDR_XfrBlock, {0x00, 0xB0, 0x00, 0x00, 0x03}), 11 * kChar);
    // The card's processing adds once per command it answers.
    card->setProcessingTime(2'000'000);
    EXPECT_EQ(latency(ccid::PC_to_RDR_XfrBlock, {0x00, 0xB0, 0x00, 0x00, 0x03}), 11 * kChar + 2'000'000);
    card->setProcessingTime(0);
    // A raw transfer: 2 bytes each way; a command that reaches no card costs nothing.
    EXPECT_EQ(latency(ccid::PC_to_RDR_Escape, {ccid::ESC_RAW_TRANSFER, 0x00, 0x02, 0x00, 0x02, 0xAB, 0xCD}),
              4 * kChar);
    EXPECT_EQ(latency(ccid::PC_to_RDR_GetSlotStatus), 0);

    // A faster clock and speed: the ETU escape retimes the line, 24 us a character. With
    // response data a case-1 command costs a GET RESPONSE as well: 7 + 11 characters.
    plan(ccid::PC_to_RDR_Escape, {ccid::ESC_CLOCK_CHANGE, 42});
    plan(ccid::PC_to_RDR_Escape, {ccid::ESC_SET_ETU, 0x96});
    EXPECT_EQ(latency(ccid::PC_to_RDR_XfrBlock, {0x00, 0x70, 0x00, 0x00}), 18 * 24'000);
}

TEST_F(EmuReaderWireTime, T1PpsAndCarriedBlocks) {
    // T=1 only, IFSC 32, LRC.
    insertCard()->setAtr({0x3B, 0x80, 0x81, 0x31, 0x20, 0x45, 0xD5});
    EXPECT_EQ(latency(ccid::PC_to_RDR_IccPowerOn, {}, 1), 7 * kChar);
    // S(IFS) out and back (5 + 5), the I-block (3 + 4 + 1) and the card's (3 + 2 + 1).
    EXPECT_EQ(latency(ccid::PC_to_RDR_XfrBlock, {0x00, 0x70, 0x00, 0x00}), 24 * kChar);
    EXPECT_EQ(latency(ccid::PC_to_RDR_XfrBlock, {0x00, 0x70, 0x00, 0x00}), 14 * kChar) << "announced once";
    // A PPS runs at the default speed whatever it sets up: 4 bytes out, 4 back.
    EXPECT_EQ(latency(ccid::PC_to_RDR_SetParameters, {0x13, 0x10, 0x00, 0x45, 0x00, 0x20, 0x00}, 1),
              8 * kChar);
    // Then the blocks go at F 372 / D 4; a carried S(RESYNCH) is 4 bytes each way.
    EXPECT_EQ(latency(ccid::PC_to_RDR_Escape, {ccid::ESC_T1_BLOCK, 0x00, 0xC0, 0x00, 0xC0}), 8 * kChar / 4);
}

TEST_F(EmuReaderWireTime, TheSwitchTurnsItOffAndFaultsStillAdd) {
    auto config = reader.firmware().config();
    config.wireTime = false;
    reader.firmware().setConfig(config);
    insertCard()->setProcessingTime(5'000'000);
    EXPECT_EQ(latency(ccid::PC_to_RDR_IccPowerOn, {}, 1), 0);
    EXPECT_EQ(latency(ccid::PC_to_RDR_XfrBlock, {0x00, 0x70, 0x00, 0x00}), 0);
    // Traffic the model did not count stays uncounted when it comes back on.
    config.wireTime = true;
    reader.firmware().setConfig(config);
    EXPECT_EQ(latency(ccid::PC_to_RDR_XfrBlock, {0x00, 0x70, 0x00, 0x00}), 7 * kChar + 5'000'000);
    EXPECT_EQ(state().wireTimeTotal, 7 * kChar + 5'000'000) << "only what the replies waited for";

    // On the virtual clock the host sees the reply that much later.
    const host::Nanos start = host::now();
    const auto result = hostSide.exchange(next(ccid::PC_to_RDR_XfrBlock, {0x00, 0x70, 0x00, 0x00}));
    ASSERT_EQ(result.outcome, emutest::Outcome::Ok);
    EXPECT_GE(host::now() - start, 7 * kChar + 5'000'000);
}

}  // namespace
