// T=1 blocks: building them with their epilogue and judging the card's. Every length is
// checked against the bytes that are there before a byte is read or written.
#include "smclib/t1_block.h"

namespace smclib::t1 {

namespace {

// The CRC polynomial 0x1021 with its bits reversed, to suit crc16, which shifts right and takes
// the low bit first.
constexpr USHORT kCrcPolynomialReflected = 0x8408;

// Reads one or two bytes past `covered`, so parse must first have matched the received length to
// the LEN byte.
bool edcMatches(const UCHAR* bytes, ULONG covered, bool crc) {
    if (!crc) return lrc(bytes, covered) == bytes[covered];
    const USHORT value = crc16(bytes, covered);
    return bytes[covered] == (value & 0xFF) && bytes[covered + 1] == (value >> 8);
}

Fault judgeI(UCHAR pcb, UCHAR len, UCHAR ifsd) {
    // Beyond the clear top bit, an I-block's PCB may set only 0x40 and 0x20; the five low bits
    // must be zero.
    if ((pcb & 0x1F) != 0) return Fault::Malformed;
    if (len > ifsd) return Fault::Malformed;
    // A chained block that carries nothing would let a chain go on for ever.
    if ((pcb & kIBlockMore) != 0 && len == 0) return Fault::Malformed;
    return Fault::None;
}

Fault judgeR(UCHAR pcb, UCHAR len) {
    if ((pcb & 0x20) != 0 || (pcb & 0x0F) > kOtherError) return Fault::Malformed;
    return len == 0 ? Fault::None : Fault::Malformed;
}

Fault judgeS(UCHAR pcb, UCHAR len, const UCHAR* inf) {
    const UCHAR type = pcb & 0x1F;
    if (type == kResynch || type == kAbort) return len == 0 ? Fault::None : Fault::Malformed;
    if (type != kIfs && type != kWtx) return Fault::Malformed;
    // This check must precede the reads of inf[0]: with no information, that byte would be the
    // start of the epilogue.
    if (len != 1) return Fault::Malformed;
    if (type == kIfs && (inf[0] == 0 || inf[0] > kLargestIfs)) return Fault::Malformed;
    if (type == kWtx && inf[0] == 0) return Fault::Malformed;
    return Fault::None;
}

}  // namespace

ULONG edcLength(bool crc) {
    return crc ? 2 : 1;
}

UCHAR lrc(const UCHAR* bytes, ULONG length) {
    UCHAR value = 0;
    for (ULONG i = 0; i < length; ++i) value ^= bytes[i];
    return value;
}

// Starts from all ones and returns the complement, so an empty input gives 0.
USHORT crc16(const UCHAR* bytes, ULONG length) {
    USHORT value = 0xFFFF;
    for (ULONG i = 0; i < length; ++i) {
        value ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit)
            value = (value & 1) ? (value >> 1) ^ kCrcPolynomialReflected : value >> 1;
    }
    return static_cast<USHORT>(~value);
}

ULONG build(UCHAR* out, ULONG room, UCHAR pcb, const UCHAR* inf, UCHAR len, bool crc) {
    const ULONG total = kPrologue + len + edcLength(crc);
    // Nothing is written unless the whole block fits: 32 information bytes with a CRC need 3 + 32
    // + 2 = 37. A return of 0 means no block was built.
    if (out == NULL || total > room) return 0;
    out[0] = 0;  // NAD: one card, no addressing
    out[1] = pcb;
    out[2] = len;
    for (ULONG i = 0; i < len; ++i) out[kPrologue + i] = inf[i];
    const ULONG covered = kPrologue + len;
    if (!crc) {
        out[covered] = lrc(out, covered);
        return total;
    }
    const USHORT value = crc16(out, covered);
    // The CRC goes out low byte first, the order edcMatches expects.
    out[covered] = static_cast<UCHAR>(value & 0xFF);
    out[covered + 1] = static_cast<UCHAR>(value >> 8);
    return total;
}

// On success block->inf points into `bytes`, so the block is usable only while that buffer stays
// unchanged. A fault found before the PCB is examined leaves *block untouched.
Fault parse(const UCHAR* bytes, ULONG length, bool crc, UCHAR ifsd, Block* block) {
    if (length == 0 || bytes == NULL) return Fault::Missing;
    if (length < kPrologue + edcLength(crc)) return Fault::Malformed;
    const UCHAR len = bytes[2];
    // The length must match exactly, so surplus bytes are refused like missing ones: LEN 4 with an
    // LRC means 8 bytes.
    if (len == 0xFF || length != kPrologue + len + edcLength(crc)) return Fault::Malformed;
    // Checked before NAD and PCB are judged, so a transmission error in either is reported as Edc,
    // not Malformed.
    if (!edcMatches(bytes, kPrologue + len, crc)) return Fault::Edc;
    if (bytes[0] != 0) return Fault::Malformed;

    const UCHAR pcb = bytes[1];
    const UCHAR* inf = bytes + kPrologue;
    Fault fault;
    if ((pcb & 0x80) == 0) {
        block->kind = Kind::I;
        fault = judgeI(pcb, len, ifsd);
    } else if ((pcb & 0xC0) == kRBlock) {
        block->kind = Kind::R;
        fault = judgeR(pcb, len);
    } else {
        block->kind = Kind::S;
        fault = judgeS(pcb, len, inf);
    }
    // Filled in even when a judge found a fault, so the caller must go by the returned value.
    block->pcb = pcb;
    block->len = len;
    block->inf = inf;
    return fault;
}

}  // namespace smclib::t1
