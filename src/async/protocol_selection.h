// Protocol selection: T=0 or T=1 among what the caller allows and the card offers, and a
// transmission speed proposed to the reader, which negotiates it with the card. A proposal the
// reader cannot carry out costs a cold reset and a slower proposal, three attempts at most.
#pragma once

#include <ntddk.h>
#include <smclib.h>

// The RDF_SET_PROTOCOL callback; MinorIoControlCode holds the requested protocol mask.
NTSTATUS SetProtocol(PSMARTCARD_EXTENSION SmartcardExtension);
// Re-reads "PreferedProtocolT0" and sets the flag for the one card family that needs T=0.
NTSTATUS CheckForPreferedProtocolT0(PSMARTCARD_EXTENSION SmartcardExtension);
