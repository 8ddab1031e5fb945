// The protocol parameters the reader applies to the card, in the layout of the USB CCID class:
// the 5-byte T=0 block (bmFindexDindex, bmTCCKST0, bGuardTimeT0, bWaitingIntegerT0,
// bClockStop) and the 7-byte T=1 block (bmFindexDindex, bmTCCKST1, bGuardTimeT1,
// bmWaitingIntegersT1, bClockStop, bIFSC, bNadValue), with the check of each byte against the
// values the class allows for it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace emu {

inline constexpr std::size_t kT0BlockSize = 5;
inline constexpr std::size_t kT1BlockSize = 7;

// Byte indexes within a block.
inline constexpr std::size_t kParamFindexDindex = 0;
inline constexpr std::size_t kParamTcckst = 1;
inline constexpr std::size_t kParamGuardTime = 2;
inline constexpr std::size_t kParamWaitingIntegers = 3;  // T=0: WI; T=1: BWI high nibble, CWI low
inline constexpr std::size_t kParamClockStop = 4;
inline constexpr std::size_t kParamIfsc = 5;  // T=1 only
inline constexpr std::size_t kParamNad = 6;   // T=1 only

// bClockStop values.
inline constexpr std::uint8_t kClockStopNotAllowed = 0;
inline constexpr std::uint8_t kClockStopLow = 1;
inline constexpr std::uint8_t kClockStopHigh = 2;
inline constexpr std::uint8_t kClockStopEither = 3;

// What holds after an answer to reset, before anything is negotiated: Fi 372, Di 1, the
// convention the ATR announced, no extra guard time, WI 10; for T=1 an IFSC of 32, BWI 4 and
// CWI 13, LRC.
struct ProtocolParameters {
    std::uint8_t protocol = 0;
    std::array<std::uint8_t, kT0BlockSize> t0 = {0x11, 0x00, 0x00, 0x0A, 0x00};
    std::array<std::uint8_t, kT1BlockSize> t1 = {0x11, 0x10, 0x00, 0x4D, 0x00, 0x20, 0x00};

    static ProtocolParameters afterReset(bool inverseConvention);
    // As the ATR configures them: in specific mode TA2's protocol (T=0 or T=1) at the speed the
    // card is fixed to, in negotiable mode the first protocol TD1 offers at the default speed;
    // the convention, TC1's guard time, TC2's waiting integer, T=1's IFSC, BWI and CWI and EDC,
    // and the clock stop T=15 announces, where the ATR gives them.
    static ProtocolParameters afterAtr(std::span<const std::uint8_t> atr);

    // The block of the protocol in force, and its fields.
    std::span<const std::uint8_t> block() const;
    std::uint8_t fiDi() const { return block()[kParamFindexDindex]; }
    std::uint8_t guardTime() const { return block()[kParamGuardTime]; }
    std::uint8_t waitingIntegers() const { return block()[kParamWaitingIntegers]; }
    std::uint8_t clockStop() const { return block()[kParamClockStop]; }
    // How T=1 frames its blocks, whichever protocol is in force.
    std::uint8_t t1Ifsc() const { return t1[kParamIfsc]; }
    std::uint8_t t1Nad() const { return t1[kParamNad]; }
    bool t1Crc() const { return (t1[kParamTcckst] & 0x01) != 0; }
    // Takes a checked block of protocol 0 or 1 and makes that protocol the one in force.
    void apply(std::uint8_t protocol, std::span<const std::uint8_t> block);

    bool operator==(const ProtocolParameters&) const = default;
};

// 5 for T=0, 7 for T=1, nothing for another protocol number.
std::optional<std::size_t> parameterBlockSize(std::uint8_t protocol);
// The index of the first byte of a block of the right size that the class does not allow,
// nothing when every byte is allowed.
std::optional<std::size_t> findBadParameter(std::uint8_t protocol, std::span<const std::uint8_t> block);

}  // namespace emu
