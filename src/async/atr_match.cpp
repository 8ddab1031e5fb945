/*
 * Compares an ATR with a pattern by length, then head, then tail, stopping at the first mismatch.
 */
#include "async/atr_match.h"

namespace {

BOOLEAN PositionMatches(ULONG Expected, UCHAR Actual) {
    // Tested first, since the final cast would reduce ATR_ANY (0x100) to a plain 0x00.
    if (Expected == ATR_ANY) return TRUE;
    if (Expected & 0x10000UL) {
        // ATR_EITHER(0x3B, 0x3F) is 0x13F3B, so either byte matches.
        return (UCHAR)(Expected & 0xFF) == Actual || (UCHAR)((Expected >> 8) & 0xFF) == Actual;
    }
    return (UCHAR)Expected == Actual;
}

}  // namespace

BOOLEAN AtrBytesMatch(const UCHAR* Atr, ULONG Length, const ATR_PATTERN* Pattern) {
    if (Pattern->Length != 0 ? Length != Pattern->Length : Length < Pattern->MinLength) return FALSE;
    if (Pattern->HeadCount > Length || Pattern->HeadCount > ATR_PATTERN_HEAD) return FALSE;
    for (ULONG i = 0; i < Pattern->HeadCount; ++i) {
        if (!PositionMatches(Pattern->Head[i], Atr[i])) return FALSE;
    }
    if (Pattern->TailCount == 0) return TRUE;
    // Keeps the subtraction below from wrapping and the run inside both the ATR and Tail.
    if (Pattern->TailFromEnd > Length || Pattern->TailCount > Pattern->TailFromEnd ||
        Pattern->TailCount > ATR_PATTERN_TAIL) {
        return FALSE;
    }
    // Length 18 with TailFromEnd 2 starts at byte 16.
    const ULONG start = Length - Pattern->TailFromEnd;
    for (ULONG i = 0; i < Pattern->TailCount; ++i) {
        if (!PositionMatches(Pattern->Tail[i], Atr[start + i])) return FALSE;
    }
    return TRUE;
}

BOOLEAN AtrMatches(PSMARTCARD_EXTENSION SmartcardExtension, const ATR_PATTERN* Pattern) {
    const SCARD_CARD_CAPABILITIES& caps = SmartcardExtension->CardCapabilities;
    ULONG length = caps.ATR.Length;
    // Caps the length so the comparison stays inside Buffer.
    if (length > sizeof(caps.ATR.Buffer)) length = sizeof(caps.ATR.Buffer);
    return AtrBytesMatch(caps.ATR.Buffer, length, Pattern);
}
