// The T=1 block format of ISO/IEC 7816-3: prologue (NAD, PCB, LEN), information field and
// epilogue (LRC, or CRC when CardCapabilities.T1.EDC has bit 0 set), and the judgement of a
// block the card sent. The protocol engine (t1_protocol.cpp) builds and digests blocks only
// through this.
#pragma once

#include <ntddk.h>

namespace smclib::t1 {

inline constexpr ULONG kPrologue = 3;
inline constexpr UCHAR kLargestIfs = 254;  // LEN 0xFF is reserved
inline constexpr UCHAR kDefaultIfs = 32;

// PCB: an I-block has b8 = 0, N(S) in b7 and M in b6; an R-block b8 b7 = 10, N(R) in b5 and
// an error code in b4..b1; an S-block b8 b7 = 11, b6 for a response and its type in b5..b1.
inline constexpr UCHAR kIBlockNs = 0x40;
inline constexpr UCHAR kIBlockMore = 0x20;
inline constexpr UCHAR kRBlock = 0x80;
inline constexpr UCHAR kRBlockNr = 0x10;
inline constexpr UCHAR kSBlock = 0xC0;
inline constexpr UCHAR kSResponse = 0x20;

enum RError : UCHAR { kErrorFree = 0, kEdcError = 1, kOtherError = 2 };
enum SType : UCHAR { kResynch = 0, kIfs = 1, kAbort = 2, kWtx = 3 };

enum class Kind { I, R, S };

// A block the card sent, valid by its format. `inf` points into the bytes it was read from.
struct Block {
    Kind kind;
    UCHAR pcb;
    UCHAR len;
    const UCHAR* inf;

    UCHAR sequence() const { return kind == Kind::I ? (pcb >> 6) & 1 : (pcb >> 4) & 1; }
    bool more() const { return (pcb & kIBlockMore) != 0; }
    UCHAR sType() const { return pcb & 0x1F; }
    bool sResponse() const { return (pcb & kSResponse) != 0; }
};

// Why a block from the card cannot be used: it did not come, its EDC is wrong, or its length,
// NAD or PCB is not one ISO/IEC 7816-3 allows.
enum class Fault { None, Missing, Edc, Malformed };

ULONG edcLength(bool crc);
UCHAR lrc(const UCHAR* bytes, ULONG length);
// ISO/IEC 13239 FCS-16: x^16 + x^12 + x^5 + 1 on the bits least significant first, register
// starting at 0xFFFF, complemented at the end ("123456789" gives 0x906E). The epilogue carries
// it low byte first, the order ISO/IEC 13239 sends it.
USHORT crc16(const UCHAR* bytes, ULONG length);

// Writes a block with NAD 0 at `out`, which has room for `room` bytes; returns its length, or
// 0 when it does not fit.
ULONG build(UCHAR* out, ULONG room, UCHAR pcb, const UCHAR* inf, UCHAR len, bool crc);

// Judges the `length` bytes of a block from the card. `ifsd` is the most information an
// I-block may carry.
Fault parse(const UCHAR* bytes, ULONG length, bool crc, UCHAR ifsd, Block* block);

}  // namespace smclib::t1
