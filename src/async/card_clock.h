// The card clock and the reader settings an ATR calls for. The clock the reader gives an
// asynchronous card is fixed by the registry, fixed for a few card families, or else the
// fastest one at which the card's FI suits it and the reader can still keep up with the bit
// rate that results. The ATR also decides a fixed ETU or clock for two families, the waiting
// integer, and a forced transmission speed at activation.
#pragma once

#include <ntddk.h>
#include <smclib.h>

// Sets the card clock for the Fi/Di byte about to be used, or leaves it. STATUS_UNSUCCESSFUL
// when no clock gives a bit rate the reader supports; the caller then proposes a slower speed.
NTSTATUS ScSetOptimalCardClock(PSMARTCARD_EXTENSION SmartcardExtension, UCHAR Fidi);

// TRUE when the bit rate of that Fi/Di byte at the clock of that code does not exceed the
// reader's maximum data rate.
BOOLEAN IsBaudrateSupported(PSMARTCARD_EXTENSION SmartcardExtension, UCHAR Fidi, UCHAR ClockCode);

// The fixed ETU or fixed clock of the two families that need one after their ATR.
NTSTATUS CheckForATRSetEtuAndClockFrequency(PSMARTCARD_EXTENSION SmartcardExtension);

// The waiting integer from the registry, or the one a card family needs, sent to the reader
// with the protocol parameters.
NTSTATUS CheckForATRSetWI(PSMARTCARD_EXTENSION SmartcardExtension);

// Has the reader take up the registry's forced Fi/Di byte with the card.
NTSTATUS ForcePPS(PSMARTCARD_EXTENSION SmartcardExtension);
