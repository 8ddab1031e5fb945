// The factor tables of ISO/IEC 7816-3 and the PPS request's layout.
#include "emu/card/pps.h"

#include <algorithm>
#include <bit>

namespace emu {
namespace {

// Indexed by the Fi nibble; a 0 marks a reserved index, and isAssignedFiDi relies on it. Byte 0x95
// gives F 512 here and D 16 below, so a bit lasts 32 clocks.
constexpr unsigned kF[16] = {372, 372, 558, 744, 1116, 1488, 1860, 0, 0, 512, 768, 1024, 1536, 2048, 0, 0};
constexpr unsigned kD[16] = {0, 1, 2, 4, 8, 16, 32, 64, 12, 20, 0, 0, 0, 0, 0, 0};

constexpr std::uint8_t kPpss = 0xFF;
// PPS0: bits 4 to 6 announce PPS1 to PPS3, the low nibble names the protocol.
constexpr std::uint8_t kPps1Present = 0x10;
constexpr std::uint8_t kPpsOptionalBits = 0x70;
constexpr std::uint8_t kPpsBit7 = 0x80;

}  // namespace

unsigned clockRateFactor(std::uint8_t fiDi) {
    return kF[fiDi >> 4];
}

unsigned bitRateFactor(std::uint8_t fiDi) {
    return kD[fiDi & 0x0F];
}

bool isAssignedFiDi(std::uint8_t fiDi) {
    return clockRateFactor(fiDi) != 0 && bitRateFactor(fiDi) != 0;
}

// Protocol 1 at 0x95 gives FF 11 95 7B, the last byte being FF ^ 11 ^ 95.
std::vector<std::uint8_t> ppsRequest(std::uint8_t protocol, std::uint8_t fiDi) {
    const std::uint8_t pps0 = static_cast<std::uint8_t>(kPps1Present | (protocol & 0x0F));
    return {kPpss, pps0, fiDi, static_cast<std::uint8_t>(kPpss ^ pps0 ^ fiDi)};
}

std::optional<PpsRequest> parsePpsRequest(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 3 || bytes[0] != kPpss || (bytes[1] & kPpsBit7) != 0) return std::nullopt;
    const std::uint8_t pps0 = bytes[1];
    // PPS0 0x11 announces one optional byte, so 4 bytes in all; 0x71 announces three, so 6.
    const std::size_t optional = static_cast<std::size_t>(std::popcount(unsigned(pps0 & kPpsOptionalBits)));
    if (bytes.size() != 3 + optional) return std::nullopt;
    std::uint8_t check = 0;
    for (const std::uint8_t b : bytes) check ^= b;
    if (check != 0) return std::nullopt;
    PpsRequest request;
    request.protocol = pps0 & 0x0F;
    // PPS1 comes first when present, hence index 2. PPS2 and PPS3 count for the length and the
    // check byte but are not reported.
    if (pps0 & kPps1Present) request.fiDi = bytes[2];
    return request;
}

bool PpsPolicy::accepts(std::uint8_t fiDi) const {
    if (fiDi == kDefaultFiDi) return true;
    // Must precede the switch: a reserved D index reads as 0, which would pass any MaxD limit.
    if (!isAssignedFiDi(fiDi)) return false;
    switch (kind_) {
        case Kind::AcceptAll:
            return true;
        case Kind::RefuseAll:
            return false;
        case Kind::AcceptListed:
            return std::find(listed_.begin(), listed_.end(), fiDi) != listed_.end();
        case Kind::MaxD:
            return bitRateFactor(fiDi) <= limit_;
        case Kind::MinEtu:
            // F / D >= limit, multiplied out in 64 bits so that a large limit cannot wrap. With
            // limit 16, 0x95 passes (512 >= 256) and 0x97 does not (512 < 1024).
            return clockRateFactor(fiDi) >= std::uint64_t{limit_} * bitRateFactor(fiDi);
    }
    return false;
}

}  // namespace emu
