// Block coding and checking. The checks run cheapest-first, but EDC before the PCB rules: a
// receiver cannot trust a PCB whose block arrived damaged.
#include "emu/card/t1_block.h"

namespace emu::t1 {
namespace {

// The generator 0x1021 with its bits mirrored, to match the right shifts in crc().
constexpr std::uint16_t kCrcPolynomialReflected = 0x8408;
// An I-block PCB has only the top bit, N(S) and M to use, so 0x40 passes and 0x41 does not.
constexpr std::uint8_t kIReservedBits = 0x1F;
constexpr std::uint8_t kSReservedBits = 0x1C;

bool validPcb(const Block& b) {
    switch (b.kind()) {
        case BlockKind::I:
            return (b.pcb & kIReservedBits) == 0;
        case BlockKind::R:
            // Bit 0x10 is N(R) and stays free; 0x92 passes (N(R) 1, error 2), 0x83 fails because
            // its error code is above Other.
            return (b.pcb & 0x20) == 0 && (b.pcb & 0x0F) <= static_cast<std::uint8_t>(RError::Other) &&
                   b.inf.empty();
        case BlockKind::S: {
            if ((b.pcb & kSReservedBits) != 0) return false;
            // The type must be known before the size can be judged: a WTX or IFS block with an
            // empty field fails, as does a RESYNCH with one byte.
            const bool carriesByte = b.sType() == SType::Ifs || b.sType() == SType::Wtx;
            return b.inf.size() == (carriesByte ? 1u : 0u);
        }
    }
    return false;
}

}  // namespace

std::size_t edcSize(Edc edc) {
    return edc == Edc::Crc ? 2 : 1;
}

std::uint8_t lrc(std::span<const std::uint8_t> bytes) {
    std::uint8_t value = 0;
    for (const std::uint8_t b : bytes) value ^= b;
    return value;
}

std::uint16_t crc(std::span<const std::uint8_t> bytes) {
    std::uint16_t value = 0xFFFF;
    for (const std::uint8_t b : bytes) {
        value ^= b;
        for (int bit = 0; bit < 8; ++bit) {
            // The low bit leaves first; when it is 1, the polynomial is folded into what remains.
            value = (value & 1) ? static_cast<std::uint16_t>((value >> 1) ^ kCrcPolynomialReflected)
                                : static_cast<std::uint16_t>(value >> 1);
        }
    }
    return static_cast<std::uint16_t>(~value);
}

Bytes makeBlock(std::uint8_t nad, std::uint8_t pcb, std::span<const std::uint8_t> inf, Edc edc) {
    // Information past 254 bytes is dropped, which keeps LEN off the reserved FF; a longer message
    // has to be split by the caller beforehand.
    const std::size_t length = inf.size() < kMaxInf ? inf.size() : kMaxInf;
    // Built up by appending, which the optimiser's bounds check follows where an insert after
    // a list initialisation trips it.
    Bytes block;
    block.reserve(kPrologueSize + length + edcSize(edc));
    block.push_back(nad);
    block.push_back(pcb);
    block.push_back(static_cast<std::uint8_t>(length));
    for (std::size_t i = 0; i < length; ++i) block.push_back(inf[i]);
    if (edc == Edc::Lrc) {
        // The LRC is computed before the append, so it covers prologue and information but not
        // itself.
        block.push_back(lrc(block));
        return block;
    }
    const std::uint16_t code = crc(block);
    block.push_back(static_cast<std::uint8_t>(code));
    block.push_back(static_cast<std::uint8_t>(code >> 8));
    return block;
}

BlockKind Block::kind() const {
    if ((pcb & 0x80) == 0) return BlockKind::I;
    return (pcb & 0x40) ? BlockKind::S : BlockKind::R;
}

// The returned block's inf points into `bytes`, which must outlive it.
ParsedBlock parseBlock(std::span<const std::uint8_t> bytes, Edc edc) {
    const std::size_t epilogue = edcSize(edc);
    // Too few characters to hold a block at all: what arrived cannot be checked.
    if (bytes.size() < kPrologueSize + epilogue) return {std::nullopt, BlockFault::Edc};
    const std::size_t length = bytes[2];
    // An exact match keeps the epilogue reads below in bounds: LEN 5 with an LRC needs 3 + 5 + 1 =
    // 9 bytes. A mismatch is reported as Other without looking at the EDC.
    if (length > kMaxInf || bytes.size() != kPrologueSize + length + epilogue)
        return {std::nullopt, BlockFault::Other};
    const auto covered = bytes.first(kPrologueSize + length);
    const bool edcGood = edc == Edc::Lrc
                             ? lrc(covered) == bytes[covered.size()]
                             : crc(covered) == (bytes[covered.size()] | bytes[covered.size() + 1] << 8);
    if (!edcGood) return {std::nullopt, BlockFault::Edc};
    Block block{bytes[0], bytes[1], bytes.subspan(kPrologueSize, length)};
    if (!validPcb(block)) return {std::nullopt, BlockFault::Other};
    // The fault means nothing here, since a block is present.
    return {block, BlockFault::Other};
}

}  // namespace emu::t1
