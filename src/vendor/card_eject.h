// Mechanical eject, on readers that have the mechanism.
#pragma once

#include <ntddk.h>
#include <smclib.h>

// PC_to_RDR_Mechanical function byte that pushes the card out.
#define MECHANICAL_EJECT_CARD 0x02

// The RDF_CARD_EJECT callback. It always succeeds: a reader without the mechanism is left
// alone, and what the reader says about a failed eject lands in LastCCIDError.
NTSTATUS Eject(PSMARTCARD_EXTENSION SmartcardExtension);
