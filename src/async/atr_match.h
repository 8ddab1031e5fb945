// Recognising known cards by their answer to reset. The driver keeps tables of card families
// whose ATRs call for special treatment; each family is a pattern: an exact length (or a least
// length), the bytes expected from the start, and optionally a run of bytes counted from the
// end. A position may take any byte, or either of two.
#pragma once

#include <ntddk.h>
#include <smclib.h>

#define ATR_ANY 0x100UL                                          // any byte at this position
#define ATR_EITHER(a, b) (0x10000UL | (ULONG)(a) | ((ULONG)(b) << 8))  // byte a or byte b

#define ATR_PATTERN_HEAD 33
#define ATR_PATTERN_TAIL 8

typedef struct _ATR_PATTERN {
    ULONG Length;     // the ATR's length; 0: any length of at least MinLength
    ULONG MinLength;
    ULONG HeadCount;  // positions 0 .. HeadCount - 1 compared with Head
    ULONG Head[ATR_PATTERN_HEAD];
    ULONG TailFromEnd;  // the tail starts at ATR position Length - TailFromEnd
    ULONG TailCount;
    ULONG Tail[ATR_PATTERN_TAIL];
} ATR_PATTERN;

// TRUE when the ATR in CardCapabilities (Buffer, Length) fits the pattern.
BOOLEAN AtrMatches(PSMARTCARD_EXTENSION SmartcardExtension, const ATR_PATTERN* Pattern);
// The same test on any ATR.
BOOLEAN AtrBytesMatch(const UCHAR* Atr, ULONG Length, const ATR_PATTERN* Pattern);
