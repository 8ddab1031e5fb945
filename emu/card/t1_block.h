// The ISO/IEC 7816-3 T=1 block as it travels between the reader and the card: prologue (NAD,
// PCB, LEN), information field, and epilogue (an LRC byte or a two-byte CRC). Building blocks,
// the two error detection codes, and the check a receiver makes before it believes a block.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace emu::t1 {

using Bytes = std::vector<std::uint8_t>;

enum class Edc : std::uint8_t { Lrc, Crc };

inline constexpr std::size_t kPrologueSize = 3;
inline constexpr std::size_t kMaxInf = 254;  // LEN FF is reserved
inline constexpr std::uint8_t kDefaultIfs = 32;

std::size_t edcSize(Edc edc);

// The exclusive-or of every byte.
std::uint8_t lrc(std::span<const std::uint8_t> bytes);
// The frame check sequence of ISO/IEC 13239: generator x^16 + x^12 + x^5 + 1, preset to all
// ones, bits taken least significant first, the remainder complemented; sent least
// significant byte first.
std::uint16_t crc(std::span<const std::uint8_t> bytes);

// PCB coding.
inline constexpr std::uint8_t kIBlockMore = 0x20;  // M bit of an I-block
inline constexpr std::uint8_t kIBlockSeq = 0x40;   // N(S) of an I-block
inline constexpr std::uint8_t kRBlock = 0x80;
inline constexpr std::uint8_t kRBlockSeq = 0x10;  // N(R) of an R-block
inline constexpr std::uint8_t kSBlock = 0xC0;
inline constexpr std::uint8_t kSResponse = 0x20;

enum class RError : std::uint8_t { None = 0, Edc = 1, Other = 2 };

enum class SType : std::uint8_t { Resynch = 0, Ifs = 1, Abort = 2, Wtx = 3 };

inline std::uint8_t iPcb(std::uint8_t ns, bool more) {
    return static_cast<std::uint8_t>((ns ? kIBlockSeq : 0) | (more ? kIBlockMore : 0));
}
inline std::uint8_t rPcb(std::uint8_t nr, RError error) {
    return static_cast<std::uint8_t>(kRBlock | (nr ? kRBlockSeq : 0) | static_cast<std::uint8_t>(error));
}
inline std::uint8_t sPcb(SType type, bool response) {
    return static_cast<std::uint8_t>(kSBlock | (response ? kSResponse : 0) | static_cast<std::uint8_t>(type));
}

// NAD, PCB, LEN = inf.size() (at most kMaxInf), INF and the EDC over all of it.
Bytes makeBlock(std::uint8_t nad, std::uint8_t pcb, std::span<const std::uint8_t> inf, Edc edc);

enum class BlockKind : std::uint8_t { I, R, S };

// A block that passed every check: its prologue and a view of its information field into the
// bytes it was read from.
struct Block {
    std::uint8_t nad = 0;
    std::uint8_t pcb = 0;
    std::span<const std::uint8_t> inf;

    BlockKind kind() const;
    // I-blocks.
    std::uint8_t ns() const { return (pcb & kIBlockSeq) ? 1 : 0; }
    bool more() const { return (pcb & kIBlockMore) != 0; }
    // R-blocks.
    std::uint8_t nr() const { return (pcb & kRBlockSeq) ? 1 : 0; }
    // S-blocks.
    SType sType() const { return static_cast<SType>(pcb & 0x03); }
    bool isResponse() const { return (pcb & kSResponse) != 0; }
};

// Why a block is not believed: its EDC is wrong (or it is too short to hold one), or its LEN or
// PCB is one the protocol does not allow.
enum class BlockFault : std::uint8_t { Edc, Other };

struct ParsedBlock {
    std::optional<Block> block;
    BlockFault fault = BlockFault::Other;  // when there is no block
};

// Checks, in this order: room for a prologue and an epilogue, LEN against the bytes that came,
// the EDC, then the PCB and LEN for its kind (an R-block or S(RESYNCH)/S(ABORT) carries no
// information, S(IFS) and S(WTX) one byte, an I-block at most kMaxInf; reserved bits clear).
ParsedBlock parseBlock(std::span<const std::uint8_t> bytes, Edc edc);

}  // namespace emu::t1
