// The driver's own evaluation of an answer to reset into CardCapabilities: historical bytes,
// transmission factors, protocols with their T=0 and T=1 parameters, times, the speed to use
// and whether the card is in negotiable or specific mode. Used in place of the library's
// evaluation for asynchronous cards.
#pragma once

#include <ntddk.h>
#include <smclib.h>

NTSTATUS BV_SmartcardUpdateCardCapabilities(PSMARTCARD_EXTENSION SmartcardExtension);

// The RDF_ATR_PARSE callback.
NTSTATUS AtrParse(PSMARTCARD_EXTENSION SmartcardExtension);

// 2 to the power N in 32 bits: 0 from N = 32 on.
ULONG Pow2(UCHAR N);
