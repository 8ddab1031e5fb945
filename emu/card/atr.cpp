// The walk reads every group of interface bytes, as far as the answer holds them; the
// historical bytes and TCK are not looked at.
#include "emu/card/atr.h"

#include "emu/card/pps.h"

namespace emu {
namespace {

constexpr std::uint8_t kInverseTs = 0x3F;
constexpr std::uint8_t kTaPresent = 0x10;
constexpr std::uint8_t kTbPresent = 0x20;
constexpr std::uint8_t kTcPresent = 0x40;
constexpr std::uint8_t kTdPresent = 0x80;
constexpr std::uint8_t kImplicitParameters = 0x10;  // TA2 bit 5
constexpr std::uint8_t kCrcBit = 0x01;
constexpr std::uint8_t kGlobalProtocol = 15;
// No answer holds more groups than its 32 bytes after TS leave room for.
constexpr int kMaxGroups = 32;

struct Group {
    std::optional<std::uint8_t> ta, tb, tc, td;
};

// Which protocol-specific groups have been taken: only the first of each counts.
struct Seen {
    bool t1 = false;
    bool t15 = false;
};

void note(AtrStart& start, Seen& seen, int index, std::optional<std::uint8_t> protocol, const Group& g) {
    if (index == 1) {
        start.ta1 = g.ta;
        start.tc1 = g.tc;
        if (g.td) start.firstProtocol = static_cast<std::uint8_t>(*g.td & 0x0F);
        return;
    }
    if (index == 2) {
        start.ta2 = g.ta;
        start.tc2 = g.tc;
        return;
    }
    if (protocol == 1 && !seen.t1) {
        seen.t1 = true;
        start.t1Ta = g.ta;
        start.t1Tb = g.tb;
        start.t1Tc = g.tc;
    }
    if (protocol == kGlobalProtocol && !seen.t15) {
        seen.t15 = true;
        start.t15Ta = g.ta;
    }
}

}  // namespace

std::optional<AtrStart::Specific> AtrStart::specific() const {
    if (!ta2) return std::nullopt;
    const bool fromTa1 = (*ta2 & kImplicitParameters) == 0 && ta1;
    return Specific{static_cast<std::uint8_t>(*ta2 & 0x0F), fromTa1 ? *ta1 : kDefaultFiDi};
}

std::uint8_t AtrStart::fiDi() const {
    const auto mode = specific();
    return mode ? mode->fiDi : kDefaultFiDi;
}

std::uint8_t AtrStart::protocolInForce() const {
    if (const auto mode = specific()) return mode->protocol;
    return firstProtocol.value_or(0);
}

std::uint8_t AtrStart::t1Ifsc() const {
    // 00 and FF are reserved values of IFSC.
    if (!t1Ta || *t1Ta == 0x00 || *t1Ta == 0xFF) return t1::kDefaultIfs;
    return *t1Ta;
}

t1::Edc AtrStart::t1Edc() const {
    return t1Tc && (*t1Tc & kCrcBit) ? t1::Edc::Crc : t1::Edc::Lrc;
}

AtrStart readAtrStart(std::span<const std::uint8_t> atr) {
    AtrStart start;
    if (atr.empty()) return start;
    start.inverseConvention = atr[0] == kInverseTs;
    std::size_t pos = 1;
    if (pos >= atr.size()) return start;
    std::uint8_t y = atr[pos];
    std::optional<std::uint8_t> protocol;  // what the previous TD named
    Seen seen;
    for (int index = 1; index <= kMaxGroups; ++index) {
        // Y's bits 5 to 8 announce TA, TB, TC and TD of this group, in that order.
        Group g;
        std::optional<std::uint8_t>* slots[] = {&g.ta, &g.tb, &g.tc, &g.td};
        const std::uint8_t bits[] = {kTaPresent, kTbPresent, kTcPresent, kTdPresent};
        for (int i = 0; i < 4; ++i) {
            if ((y & bits[i]) == 0) continue;
            if (++pos >= atr.size()) {
                note(start, seen, index, protocol, g);
                return start;
            }
            *slots[i] = atr[pos];
        }
        note(start, seen, index, protocol, g);
        if (!g.td) break;
        y = *g.td;
        protocol = static_cast<std::uint8_t>(*g.td & 0x0F);
    }
    return start;
}

}  // namespace emu
