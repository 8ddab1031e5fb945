// The ATR is first walked into its layout (which bytes are there and which group and protocol
// each belongs to), then the layout is worded: the walk is the part that must never step past
// the end, and keeping it apart keeps it small.
#include "cards/atr_decode.h"

#include <algorithm>
#include <cstdio>
#include <optional>

namespace vk7310 {
namespace {

// TS and at most 32 characters after it.
constexpr std::size_t kMaxAtrSize = 33;
constexpr int kGlobalProtocol = 15;
// Indexed by bit number in an indicator nibble, bit 0 being A and bit 3 D. classIndicator takes
// the supply class letters from it as well.
constexpr char kLetters[] = "ABCD";

struct InterfaceByte {
    char letter;  // 'A' to 'D'
    int group;    // the i of TAi
    std::uint8_t value;
    int protocol;          // T of TD(i-1); -1 in group 1
    bool firstOfProtocol;  // from group 3 on: the first TA (TB, TC) the groups of that protocol give
};

// What the walk found. After a truncation the members not reached keep their defaults, and the two
// complete flags tell the wording how far the walk came. The historical span points into the
// caller's bytes, so a layout must not outlive them.
struct AtrLayout {
    std::optional<std::uint8_t> ts;
    std::optional<std::uint8_t> t0;
    std::vector<InterfaceByte> interfaceBytes;
    std::vector<int> indicated;  // T of every TD, in order
    bool interfaceComplete = false;
    std::span<const std::uint8_t> historical;
    bool historicalComplete = false;
    bool tckNeeded = false;
    std::optional<std::uint8_t> tck;
    // Means something only once tck is set.
    std::uint8_t tckExpected = 0;
    std::vector<std::string> problems;
};

std::string hexByte(std::uint8_t value) {
    // Two digits and the terminator.
    char text[3];
    std::snprintf(text, sizeof text, "%02X", value);
    return text;
}

std::string plural(std::size_t count, const char* noun) {
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

std::string byteName(char letter, int group) {
    return std::string("T") + letter + std::to_string(group);
}

// --- The walk ------------------------------------------------------------------------------

bool walkInterfaceBytes(std::span<const std::uint8_t> atr, std::size_t& pos, AtrLayout& layout) {
    bool seen[16][3] = {};  // [protocol][A, B, C] from group 3 on
    // The high nibble of T0 announces group 1: 0x9 means TA1 and TD1.
    int indicator = *layout.t0 >> 4;
    int protocol = -1;
    // Each further round has consumed a TD, so the loop ends with the input at the latest. For T0
    // 80, TD1 80, TD2 01, group 1 reads TD1 (T=0, TD2 follows), group 2 reads TD2 (T=1, nothing
    // follows), and group 3 is empty and ends the loop with 0 and 1 indicated.
    for (int group = 1;; ++group) {
        for (int b = 0; b < 4; ++b) {
            if (!(indicator & (1 << b))) continue;
            if (pos >= atr.size()) {
                layout.problems.push_back("truncated: " + byteName(kLetters[b], group) + " missing");
                // Where the historical bytes start depends on every interface byte, so nothing
                // after a missing one can be placed.
                return false;
            }
            // protocol is still that of the previous group's TD; a TD read in this group takes
            // effect from the next one.
            InterfaceByte byte{kLetters[b], group, atr[pos++], protocol, false};
            if (group >= 3 && b < 3) {
                // Group 3 is only reached through a TD, so protocol is 0 to 15 here and no longer
                // -1, and can serve as an index.
                byte.firstOfProtocol = !seen[protocol][b];
                seen[protocol][b] = true;
            }
            layout.interfaceBytes.push_back(byte);
        }
        if (!(indicator & 0x8)) break;
        // D is the highest bit and is read last, so the newest byte is this group's TD.
        const std::uint8_t td = layout.interfaceBytes.back().value;
        protocol = td & 0x0F;
        indicator = td >> 4;
        layout.indicated.push_back(protocol);
        // Noted without stopping, as the bytes can still be placed.
        if (group == 1 && protocol == kGlobalProtocol)
            layout.problems.push_back("TD1 indicates T=15, which only TD2 on may");
    }
    layout.interfaceComplete = true;
    return true;
}

bool walkHistorical(std::span<const std::uint8_t> atr, std::size_t& pos, AtrLayout& layout) {
    const std::size_t declared = *layout.t0 & 0x0F;
    // pos is at most atr.size() here, since it moves only past bytes that were checked to exist,
    // so the subtraction cannot wrap. With 5 declared and 3 left, 3 are kept and "2 of 5" are
    // reported missing.
    const std::size_t present = std::min(declared, atr.size() - pos);
    layout.historical = atr.subspan(pos, present);
    pos += present;
    if (present < declared) {
        layout.problems.push_back("truncated: " + std::to_string(declared - present) + " of " +
                                  plural(declared, "historical byte") + " missing");
        return false;
    }
    layout.historicalComplete = true;
    return true;
}

// TCK is there exactly when something other than T=0 is indicated; it makes the exclusive-or
// of T0 to TCK zero.
bool walkTck(std::span<const std::uint8_t> atr, std::size_t& pos, AtrLayout& layout) {
    // T=15 counts here too: an ATR that indicates T=0 and T=15 carries a TCK.
    layout.tckNeeded =
        std::any_of(layout.indicated.begin(), layout.indicated.end(), [](int t) { return t != 0; });
    if (!layout.tckNeeded) return true;
    if (pos >= atr.size()) {
        layout.problems.push_back("truncated: TCK missing");
        return false;
    }
    // Starts at 1 because TS is not part of the sum, and stops before pos, where TCK stands. For
    // 3B 80 80 01 the sum is 80 ^ 80 ^ 01 = 01, the TCK that brings the whole to zero.
    for (std::size_t i = 1; i < pos; ++i) layout.tckExpected ^= atr[i];
    layout.tck = atr[pos++];
    return true;
}

AtrLayout walk(std::span<const std::uint8_t> atr) {
    AtrLayout layout;
    if (atr.empty()) {
        layout.problems.push_back("empty ATR");
        return layout;
    }
    layout.ts = atr[0];
    if (atr.size() < 2) {
        layout.problems.push_back("truncated: T0 missing");
        return layout;
    }
    layout.t0 = atr[1];
    std::size_t pos = 2;
    // The order is that of the bytes, each step starting at the pos the one before left. The first
    // failure ends the walk with its problem already noted.
    if (!walkInterfaceBytes(atr, pos, layout) || !walkHistorical(atr, pos, layout) ||
        !walkTck(atr, pos, layout)) {
        return layout;
    }
    // pos counts only the bytes the ATR itself claims, so surplus input does not set this off but
    // is reported below.
    if (pos > kMaxAtrSize) {
        layout.problems.push_back(std::to_string(pos) + " bytes, more than the " +
                                  std::to_string(kMaxAtrSize) + " an ATR may have");
    }
    if (atr.size() > pos) layout.problems.push_back(plural(atr.size() - pos, "byte") + " after the ATR");
    return layout;
}

// --- Wording -------------------------------------------------------------------------------

struct RateFactor {
    int fi;            // 0: reserved
    const char* fMax;  // MHz
};
// Indexed by the high nibble of TA1. Entries 0 and 1 share Fi 372 and differ in the clock limit.
// fMax is null exactly where fi is 0, so fi has to be tested before fMax is used. It is text
// because of the 7.5.
constexpr RateFactor kFi[16] = {{372, "4"},   {372, "5"},   {558, "6"},   {744, "8"},
                                {1116, "12"}, {1488, "16"}, {1860, "20"}, {0, nullptr},
                                {0, nullptr}, {512, "5"},   {768, "7.5"}, {1024, "10"},
                                {1536, "15"}, {2048, "20"}, {0, nullptr}, {0, nullptr}};
constexpr int kDi[16] = {0, 1, 2, 4, 8, 16, 32, 64, 12, 20, 0, 0, 0, 0, 0, 0};  // 0: reserved

// TA1 0x95 takes entry 9 and entry 5: "Fi 512, Di 16, f max 5 MHz", or "Fi 512 Di 16" without the
// clock. A reserved half shows its raw nibble, and a reserved Fi has no clock limit to show.
std::string fiDi(std::uint8_t ta1, bool withClock) {
    const RateFactor& f = kFi[ta1 >> 4];
    const int di = kDi[ta1 & 0x0F];
    std::string text = f.fi ? "Fi " + std::to_string(f.fi) : "Fi reserved (" + std::to_string(ta1 >> 4) + ")";
    text += withClock ? ", " : " ";
    text += di ? "Di " + std::to_string(di) : "Di reserved (" + std::to_string(ta1 & 0x0F) + ")";
    if (withClock && f.fi) text += std::string(", f max ") + f.fMax + " MHz";
    return text;
}

// Names the bytes a nibble announces: 0x9 for group 1 gives "TA1 TD1", and 0 gives an empty text
// that the callers word themselves.
std::string followers(int indicator, int group) {
    std::string text;
    for (int b = 0; b < 4; ++b) {
        if (indicator & (1 << b)) text += (text.empty() ? "" : " ") + byteName(kLetters[b], group);
    }
    return text;
}

// T0 0x95 reads "Y1 TA1 TD1, K 5 historical bytes".
std::string t0Meaning(std::uint8_t t0) {
    const std::string present = followers(t0 >> 4, 1);
    return "Y1 " + (present.empty() ? "none" : present) + ", K " + plural(t0 & 0x0F, "historical byte");
}

std::string tdMeaning(const InterfaceByte& td) {
    // A TD announces the group after its own: TD1 0x81 has TD2 following.
    const std::string present = followers(td.value >> 4, td.group + 1);
    const bool one = present.size() == 3;
    return "T=" + std::to_string(td.value & 0x0F) + ", " +
           (present.empty() ? "no further interface bytes" : present + (one ? " follows" : " follow"));
}

std::string guardTime(std::uint8_t n) {
    // 255 is a code for the minimum and not an amount, so it is worded apart.
    if (n == 0xFF) return "extra guard time N 255: minimum guard time";
    return "extra guard time N " + std::to_string(n);
}

// The low nibble is the protocol, bit 7 the ability to change and bit 4 the source of Fi and Di:
// 0x81 is T=1, unable to change, with Fi and Di from TA1.
std::string specificMode(std::uint8_t ta2) {
    return "specific mode T=" + std::to_string(ta2 & 0x0F) +
           ((ta2 & 0x80) ? ", unable to change" : ", able to change") +
           ((ta2 & 0x10) ? ", implicit Fi Di" : ", Fi Di from TA1");
}

std::string classIndicator(std::uint8_t ta) {
    // None of these texts may contain a comma and a space: atrSummary cuts at the first such pair
    // to keep only the classes.
    static const char* const kClockStop[4] = {"clock stop not supported", "clock stop in state L",
                                              "clock stop in state H", "clock stop in either state"};
    std::string classes;
    // The low three bits are the classes and the top two the clock stop: 0xC3 gives "clock stop in
    // either state, classes A, B".
    for (int c = 0; c < 3; ++c) {
        if (ta & (1 << c)) classes += (classes.empty() ? "" : ", ") + std::string(1, kLetters[c]);
    }
    std::string text = std::string(kClockStop[ta >> 6]) + ", ";
    if (classes.empty()) return text + "no class";
    // A single class is a single character; with two or more the separators make it longer.
    return text + (classes.size() == 1 ? "class " : "classes ") + classes;
}

// For groups 1 and 2, where position and not protocol gives the meaning. D has been dealt with by
// interfaceMeaning, so the default case is TC.
std::string globalMeaning(const InterfaceByte& byte) {
    const std::uint8_t v = byte.value;
    switch (byte.letter) {
        case 'A':
            return byte.group == 1 ? fiDi(v, true) : specificMode(v);
        case 'B':
            return v == 0 ? "no Vpp (deprecated byte)" : "Vpp (deprecated byte)";
        default:
            return byte.group == 1 ? guardTime(v) : "waiting time WI " + std::to_string(v) + " (T=0)";
    }
}

// For the first TA, TB and TC given for T=1 from group 3 on; the default case is TC.
std::string t1Meaning(const InterfaceByte& byte) {
    const std::uint8_t v = byte.value;
    switch (byte.letter) {
        case 'A':
            return "IFSC " + std::to_string(v) + (v == 0 || v == 0xFF ? " (invalid)" : "");
        case 'B':
            // The block waiting time is in the high nibble and the character waiting time in the
            // low one: 0x45 is BWI 4, CWI 5.
            return "BWI " + std::to_string(v >> 4) + ", CWI " + std::to_string(v & 0x0F) + " (T=1)";
        default:
            return std::string((v & 0x01) ? "CRC" : "LRC") + " (T=1)";
    }
}

std::string t15Meaning(const InterfaceByte& byte) {
    const std::uint8_t v = byte.value;
    if (byte.letter == 'A') return classIndicator(v);
    // Zero is sorted out first, then bit 7 decides: 0x01 to 0x7F is standard use, 0x80 and above
    // proprietary.
    if (byte.letter == 'B')
        return v == 0 ? "SPU not used" : (v & 0x80) ? "SPU proprietary use" : "SPU standard use";
    return "global (T=15)";
}

// The order of the tests matters. TD reads alike in every group, groups 1 and 2 go by position,
// and only then does the protocol decide. A second TA for T=1, or a byte for a protocol without
// wording of its own, ends at the last line.
std::string interfaceMeaning(const InterfaceByte& byte) {
    if (byte.letter == 'D') return tdMeaning(byte);
    if (byte.group <= 2) return globalMeaning(byte);
    if (byte.firstOfProtocol && byte.protocol == 1) return t1Meaning(byte);
    if (byte.firstOfProtocol && byte.protocol == kGlobalProtocol) return t15Meaning(byte);
    return "for T=" + std::to_string(byte.protocol);
}

std::string tsMeaning(std::uint8_t ts) {
    if (ts == 0x3B) return "3B direct convention";
    if (ts == 0x3F) return "3F inverse convention";
    return hexByte(ts) + " invalid";
}

std::string historicalMeaning(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return "none";
    std::string hex;
    std::string text;
    bool printable = true;
    for (const std::uint8_t b : bytes) {
        hex += (hex.empty() ? "" : " ") + hexByte(b);
        // A single byte outside 0x20 to 0x7E drops the quoted text as a whole, while the hex is
        // kept: 41 42 gives 41 42 "AB", but 41 00 only 41 00.
        printable = printable && b >= 0x20 && b < 0x7F;
        text += static_cast<char>(b);
    }
    return printable ? hex + " \"" + text + "\"" : hex;
}

std::string tckMeaning(const AtrLayout& layout) {
    // tckNeeded is worked out by walkTck, so this is to be asked only once the historical bytes
    // were complete; before that it would say "absent" of a TCK that was not looked for.
    if (!layout.tckNeeded) return "absent";
    if (!layout.tck) return "missing";
    const std::string head = hexByte(*layout.tck) + ": present, ";
    if (*layout.tck == layout.tckExpected) return head + "correct";
    return head + "wrong (expected " + hexByte(layout.tckExpected) + ")";
}

// The transmission protocols offered, T=15 being global bytes rather than a protocol; with no
// TD1, T=0.
std::vector<int> protocolsOf(const AtrLayout& layout) {
    if (layout.indicated.empty()) return {0};
    std::vector<int> protocols;
    for (const int t : layout.indicated) {
        // The first mention keeps its place: 0, 1, 1, 15 gives 0, 1.
        if (t != kGlobalProtocol && std::find(protocols.begin(), protocols.end(), t) == protocols.end()) {
            protocols.push_back(t);
        }
    }
    return protocols;
}

std::string protocolList(const AtrLayout& layout) {
    std::string text;
    for (const int t : protocolsOf(layout)) text += (text.empty() ? "T=" : ", T=") + std::to_string(t);
    // Empty when T=15 was the only one indicated, as protocolsOf answers T=0 itself when there was
    // no TD.
    return text.empty() ? "none" : text;
}

// The pointer leads into the layout and lasts no longer than it; null when the ATR has no such
// byte.
const InterfaceByte* findByte(const AtrLayout& layout, char letter, int group) {
    for (const InterfaceByte& byte : layout.interfaceBytes) {
        if (byte.letter == letter && byte.group == group) return &byte;
    }
    return nullptr;
}

const InterfaceByte* findClassIndicator(const AtrLayout& layout) {
    for (const InterfaceByte& byte : layout.interfaceBytes) {
        // firstOfProtocol is set only from group 3 on, so a TA2 after a TD1 with T=15 is not
        // mistaken for the class indicator.
        if (byte.letter == 'A' && byte.protocol == kGlobalProtocol && byte.firstOfProtocol) return &byte;
    }
    return nullptr;
}

}  // namespace

// Fields follow the order of the bytes, then come the protocols and the problems. A truncated ATR
// still yields what was read before the cut, and an empty one yields a single problem field.
std::vector<AtrField> decodeAtr(std::span<const std::uint8_t> atr) {
    const AtrLayout layout = walk(atr);
    std::vector<AtrField> fields;
    if (layout.ts) fields.push_back({"TS", tsMeaning(*layout.ts)});
    if (layout.t0) fields.push_back({"T0", hexByte(*layout.t0) + ": " + t0Meaning(*layout.t0)});
    for (const InterfaceByte& byte : layout.interfaceBytes) {
        fields.push_back(
            {byteName(byte.letter, byte.group), hexByte(byte.value) + ": " + interfaceMeaning(byte)});
    }
    // The flag and not the span decides: no historical bytes declared reads "none", while an ATR
    // cut short among its interface bytes gets no such field.
    if (layout.interfaceComplete) fields.push_back({"historical", historicalMeaning(layout.historical)});
    if (layout.historicalComplete) fields.push_back({"TCK", tckMeaning(layout)});
    // After a truncation these are the protocols of the TDs read so far.
    if (layout.t0) fields.push_back({"protocols", protocolList(layout)});
    for (const std::string& problem : layout.problems) fields.push_back({"problem", problem});
    return fields;
}

std::string atrSummary(std::span<const std::uint8_t> atr) {
    const AtrLayout layout = walk(atr);
    std::vector<std::string> parts;
    if (layout.ts) {
        parts.push_back(*layout.ts == 0x3B   ? "direct convention"
                        : *layout.ts == 0x3F ? "inverse convention"
                                             : "invalid TS " + hexByte(*layout.ts));
    }
    if (layout.t0) {
        parts.push_back(protocolList(layout));
        const InterfaceByte* ta1 = findByte(layout, 'A', 1);
        // Without TA1 the default values hold, which 0x11 encodes: Fi 372, Di 1.
        parts.push_back(fiDi(ta1 ? ta1->value : 0x11, false));
        if (const InterfaceByte* classes = findClassIndicator(layout)) {
            const std::string text = classIndicator(classes->value);
            // Drops the clock stop part and the separator after it, leaving for example "classes
            // A, B".
            parts.push_back(text.substr(text.find(", ") + 2));
        }
        // Counts the bytes that are there; any shortfall is told by the problem at the end.
        parts.push_back(plural(layout.historical.size(), "historical byte"));
    }
    // Only a wrong TCK is mentioned here, as a missing one is already among the problems.
    if (layout.tck && *layout.tck != layout.tckExpected) parts.push_back("TCK wrong");
    std::string line;
    for (const std::string& part : parts) line += (line.empty() ? "" : ", ") + part;
    // A semicolon sets the problems apart from the facts; an empty ATR has no facts, and the line
    // is just "empty ATR".
    for (const std::string& problem : layout.problems) line += (line.empty() ? "" : "; ") + problem;
    return line;
}

}  // namespace vk7310
