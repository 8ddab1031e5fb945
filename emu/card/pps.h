// Transmission speed as card and reader agree on it: the Fi/Di byte (the form of TA1, Fi index
// in the high nibble, Di index in the low one) and its factors, the ISO/IEC 7816-3 PPS request
// that asks a card for a speed, and a card's policy on the speeds it is asked for.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace emu {

// Fi 372, Di 1: the speed of every answer to reset, and the one that needs no PPS.
inline constexpr std::uint8_t kDefaultFiDi = 0x11;

// F (clock rate conversion factor) and D (baud rate adjustment factor) of a Fi/Di byte; 0 where
// the index is reserved. One bit lasts F / D card clock cycles.
unsigned clockRateFactor(std::uint8_t fiDi);
unsigned bitRateFactor(std::uint8_t fiDi);
// Both indexes assigned.
bool isAssignedFiDi(std::uint8_t fiDi);

// What a PPS request asks for. Without PPS1 the request keeps the default speed.
struct PpsRequest {
    std::uint8_t protocol = 0;
    std::uint8_t fiDi = kDefaultFiDi;
};

// PPSS (FF), PPS0 (PPS1 present, the protocol), PPS1, PCK: what a reader sends.
std::vector<std::uint8_t> ppsRequest(std::uint8_t protocol, std::uint8_t fiDi);
// A well-formed request, or nothing: PPSS, PPS0, exactly the PPS1 to PPS3 that PPS0 announces,
// and a PCK that brings the exclusive-or of every byte to 0.
std::optional<PpsRequest> parsePpsRequest(std::span<const std::uint8_t> bytes);

// Which speeds a card takes when a PPS asks for them. Whatever the policy, the default speed is
// always taken and a byte with a reserved index never.
class PpsPolicy {
public:
    enum class Kind : std::uint8_t {
        AcceptAll,
        RefuseAll,
        AcceptListed,  // only the Fi/Di bytes listed
        MaxD,          // D at most limit()
        MinEtu,        // F / D at least limit(): no fewer clock cycles per bit
    };

    // Accepts every proposal.
    PpsPolicy() = default;
    static PpsPolicy acceptAll() { return {}; }
    static PpsPolicy refuseAll() { return PpsPolicy(Kind::RefuseAll, 0, {}); }
    static PpsPolicy acceptOnly(std::vector<std::uint8_t> fiDi) {
        return PpsPolicy(Kind::AcceptListed, 0, std::move(fiDi));
    }
    static PpsPolicy maxD(unsigned d) { return PpsPolicy(Kind::MaxD, d, {}); }
    static PpsPolicy minEtu(unsigned clocksPerBit) { return PpsPolicy(Kind::MinEtu, clocksPerBit, {}); }

    bool accepts(std::uint8_t fiDi) const;

    Kind kind() const { return kind_; }
    unsigned limit() const { return limit_; }
    const std::vector<std::uint8_t>& listed() const { return listed_; }

    bool operator==(const PpsPolicy&) const = default;

private:
    PpsPolicy(Kind kind, unsigned limit, std::vector<std::uint8_t> listed)
        : kind_(kind), limit_(limit), listed_(std::move(listed)) {}

    Kind kind_ = Kind::AcceptAll;
    unsigned limit_ = 0;
    std::vector<std::uint8_t> listed_;
};

}  // namespace emu
