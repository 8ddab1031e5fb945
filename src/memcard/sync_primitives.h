// Contact-level primitives for synchronous memory cards: the register-bit write and the
// register read on the reader's interface chip, a transparent exchange carried out through
// them one line at a time, and the bit reversal of bytes read most significant bit first.
#pragma once

#include <ntddk.h>
#include <smclib.h>

// The contact-control register and its lines.
#define SYNC_CONTACT_REGISTER 0xAC
#define SYNC_LINE_HOLD 0x01    // held at 1 during transparent exchanges
#define SYNC_LINE_RESET 0x02   // RST
#define SYNC_LINE_CLOCK 0x04   // CLK
#define SYNC_LINE_DATA 0x08    // I/O, read back as the sample
#define SYNC_LINE_SELECT 0x10  // further control line of type-2 cards

// A transparent-exchange payload starts with the escape code and the mode byte; the steps follow.
#define SYNC_TRANSPARENT_HEAD 2
// Reply room of the register escapes.
#define SYNC_REGISTER_REPLY_ROOM 16

// Sends the register-bit write: register, mask, value (0 or 1).
NTSTATUS WriteBit(PSMARTCARD_EXTENSION SmartcardExtension, UCHAR Register, UCHAR Mask, UCHAR Value);
// Reads a register; *Value changes only on success.
NTSTATUS ReadRegisterRDCHIP(PSMARTCARD_EXTENSION SmartcardExtension, UCHAR Register, PUCHAR Value);
// Performs a transparent-exchange payload (escape code, mode byte, steps) with WriteBit and
// ReadRegisterRDCHIP on the contact register. The packed samples go to Out from byte 1 on; Out
// byte 0 is not written. *OutCount is set on success only.
NTSTATUS MyTranparentIo(PSMARTCARD_EXTENSION SmartcardExtension, PUCHAR Payload, ULONG PayloadLength,
                        PUCHAR Out, ULONG OutRoom, PULONG OutCount);
UCHAR MirrorByte(UCHAR Byte);
