// The card state that requests read without the device mutex: IOCTL_SMARTCARD_GET_STATE and the
// resync timer's DPC read ReaderCapabilities.CurrentState, and the library takes the state, the
// selected protocol and the ATR as one snapshot for the attribute requests. Their writers (card
// tracking, the power and protocol requests, the memory-card power-ups) run under the device
// mutex, which those readers do not take, so every write of them goes through here and holds
// the library's OsData->SpinLock, as the library's own readers do.
#pragma once

#include <ntddk.h>
#include <smclib.h>

VOID SetCardState(PSMARTCARD_EXTENSION SmartcardExtension, ULONG State);
VOID SetSelectedProtocol(PSMARTCARD_EXTENSION SmartcardExtension, ULONG Protocol);
VOID SetCardStateAndProtocol(PSMARTCARD_EXTENSION SmartcardExtension, ULONG State, ULONG Protocol);
// Copies at most the record's buffer of Atr and sets the length; Length 0 forgets the ATR
// (Atr may then be NULL). Atr may be the record's own buffer.
VOID SetCardAtr(PSMARTCARD_EXTENSION SmartcardExtension, const UCHAR* Atr, ULONG Length);
ULONG GetCardState(PSMARTCARD_EXTENSION SmartcardExtension);
