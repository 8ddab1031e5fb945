// One T=1 block (ISO/IEC 7816-3, 11.3) in words, for traces of the block carrier escape: its
// kind with N(S), N(R) and the M bit, or the S-block's request or response, LEN, and whether
// the EDC holds. Any byte string gets a description, a damaged one included.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace emu::ccid {

// For example
//   "I(N(S)=0) LEN 7, LRC ok"
//   "I(N(S)=1, M) LEN 254, LRC ok"
//   "R(N(R)=1, EDC error) LEN 0, LRC ok"
//   "S(WTX request) LEN 1 INF 02, LRC ok"
// The EDC is an LRC when one byte follows the information field, a CRC when two do.
std::string describeT1Block(std::span<const std::uint8_t> block);

// The EDCs of ISO/IEC 7816-3: the exclusive-or of the bytes, and the CRC of ISO/IEC 3309
// (polynomial 0x1021, initial value 0xFFFF), sent most significant byte first.
std::uint8_t t1Lrc(std::span<const std::uint8_t> bytes);
std::uint16_t t1Crc(std::span<const std::uint8_t> bytes);

}  // namespace emu::ccid
