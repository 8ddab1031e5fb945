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
// The EDC is an LRC when one byte follows the information field, a CRC when two do (the
// framing of emu/card/t1_block.h).
std::string describeT1Block(std::span<const std::uint8_t> block);

}  // namespace emu::ccid
