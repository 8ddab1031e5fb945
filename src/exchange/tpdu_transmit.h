// The T=1 TPDU engine's carrier: the smart card library builds and digests the blocks, the
// reader moves each one to the card and back in a block-exchange escape command.
#pragma once

#include <ntddk.h>
#include <smclib.h>

// Sends the command in IoRequest.RequestBuffer block by block; the library leaves the response
// in IoRequest.ReplyBuffer and IoRequest.Information.
NTSTATUS TPDUTransmitT1(PSMARTCARD_EXTENSION SmartcardExtension);
