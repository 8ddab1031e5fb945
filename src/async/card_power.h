// The card power requests: switch the card off, or reset it and find out what kind of card
// is in the slot by trying the activations of each kind in the configured order.
#pragma once

#include <ntddk.h>
#include <smclib.h>

// The RDF_CARD_POWER callback; MinorIoControlCode is SCARD_POWER_DOWN, SCARD_COLD_RESET or
// SCARD_WARM_RESET.
NTSTATUS CardPower(PSMARTCARD_EXTENSION SmartcardExtension);
