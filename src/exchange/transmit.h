// Transmission of a command to an asynchronous card in the protocol in force: T=0 and T=1 as
// whole APDUs that the reader runs itself (short-APDU mode), and T=1 block by block through
// the TPDU engine once a command needs it or the card has gone that way before.
#pragma once

#include <ntddk.h>
#include <smclib.h>

// The RDF_TRANSMIT callback. IoRequest.RequestBuffer holds the SCARD_IO_REQUEST header and the
// command APDU; the reply repeats the header before the card's response.
NTSTATUS Transmit(PSMARTCARD_EXTENSION SmartcardExtension);

NTSTATUS TransmitT0(PSMARTCARD_EXTENSION SmartcardExtension);
NTSTATUS TransmitT1(PSMARTCARD_EXTENSION SmartcardExtension);

// A T=0 command with data and a trailing Le byte (case 4).
BOOLEAN IsCase4Apdu(PSMARTCARD_EXTENSION SmartcardExtension);
// An extended-length T=1 command whose data or expected response is too long for one reader
// message.
BOOLEAN IsT1_TPDU_ModeNecessary(PSMARTCARD_EXTENSION SmartcardExtension);
