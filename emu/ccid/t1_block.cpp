// T=1 blocks described: the prologue (NAD, PCB, LEN), the information field and the EDC.
#include "emu/ccid/t1_block.h"

#include <cstdio>

#include "emu/card/t1_block.h"

namespace emu::ccid {
namespace {

// Puts a T=1 block into words from front to back: the PCB gives the kind, LEN tells where the
// information field ends, and the number of bytes after it selects LRC or CRC. Sizes are tested
// before the bytes are read, so a truncated block yields the text gathered so far and a note.
constexpr std::size_t kPrologue = 3;

std::string hexByte(std::uint8_t b) {
    char text[3];
    std::snprintf(text, sizeof text, "%02X", b);
    return text;
}

const char* sBlockName(std::uint8_t pcb) {
    switch (pcb & 0x1F) {
        case 0x00: return "RESYNCH";
        case 0x01: return "IFS";
        case 0x02: return "ABORT";
        case 0x03: return "WTX";
        default: return nullptr;
    }
}

std::string kindOf(std::uint8_t pcb) {
    // Bit 7 clear is an I-block, top bits 10 an R-block, 11 an S-block. So 0x60 gives "I(N(S)=1,
    // M)", 0x91 "R(N(R)=1, EDC error)" and 0xE3 "S(WTX response)".
    if ((pcb & 0x80) == 0) {
        return std::string("I(N(S)=") + ((pcb & 0x40) ? "1" : "0") + ((pcb & 0x20) ? ", M)" : ")");
    }
    if ((pcb & 0xC0) == 0x80) {
        std::string text = std::string("R(N(R)=") + ((pcb & 0x10) ? "1" : "0");
        switch (pcb & 0x0F) {
            case 0x00: break;
            case 0x01: text += ", EDC error"; break;
            case 0x02: text += ", other error"; break;
            default: text += ", error bits " + hexByte(pcb & 0x0F); break;
        }
        return text + ")";
    }
    const char* name = sBlockName(pcb);
    const std::string what = name ? name : "unknown " + hexByte(pcb & 0x1F);
    return "S(" + what + ((pcb & 0x20) ? " response)" : " request)");
}

}  // namespace

std::string describeT1Block(std::span<const std::uint8_t> block) {
    if (block.size() < kPrologue) return "short T=1 block (" + std::to_string(block.size()) + " bytes)";
    const std::uint8_t pcb = block[1];
    const std::size_t length = block[2];
    std::string text = kindOf(pcb);
    if (block[0] != 0) text += " NAD " + hexByte(block[0]);
    text += " LEN " + std::to_string(length);
    const bool sBlock = (pcb & 0xC0) == 0xC0;
    if (sBlock && length == 1 && block.size() > kPrologue) text += " INF " + hexByte(block[kPrologue]);
    const std::size_t body = kPrologue + length;
    // At least one EDC byte must follow: with LEN 7 the body is 10 bytes, and a 10-byte block
    // already counts as cut short. Past this test first(body) stays in range.
    if (block.size() < body + 1) return text + ", information field cut short (" + std::to_string(block.size()) + " bytes)";
    const std::size_t edc = block.size() - body;
    const auto covered = block.first(body);
    if (edc == 1) return text + (t1::lrc(covered) == block[body] ? ", LRC ok" : ", LRC wrong");
    if (edc == 2) {
        // The low byte comes first: trailing bytes 34 12 are compared as 0x1234.
        const std::uint16_t sent = static_cast<std::uint16_t>(block[body] | block[body + 1] << 8);
        return text + (t1::crc(covered) == sent ? ", CRC ok" : ", CRC wrong");
    }
    return text + ", " + std::to_string(edc) + " bytes after the information field (LEN wrong?)";
}

}  // namespace emu::ccid
