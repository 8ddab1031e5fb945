// Checks on a card's answer to reset: the quick walk that activation runs at every voltage to
// refuse a malformed answer and learn TA1, TA2 and the voltage classes the card accepts; the
// reader's permission to try the lower voltages; the repair of two known malformed ATR
// families; and the reader settings a few known cards need once their ATR is evaluated.
#pragma once

#include <ntddk.h>
#include <smclib.h>

// Summary points at READER_EXTENSION.AtrTA2Present, the first of the seven summary bytes
// (AtrTA2Present, AtrTA2, AtrTA1Present, AtrTA1, AtrClassA, AtrClassB, AtrClassC).
NTSTATUS GetCardCapabilities(const UCHAR* Atr, ULONG Length, PUCHAR Summary);

BOOLEAN IsPowerUp3VAllowed(PSMARTCARD_EXTENSION SmartcardExtension);
BOOLEAN IsPowerUp1_8VAllowed(PSMARTCARD_EXTENSION SmartcardExtension);

// Works in place on the ATR held in CardCapabilities.
VOID CheckForDamagedAtr(PUCHAR Atr, ULONG Length);

// Card-specific reader settings; the status of the last reader command sent.
NTSTATUS CheckForATR(PSMARTCARD_EXTENSION SmartcardExtension);
