// The reader's three port registers and the handshake that moves one CCID message to the
// reader and brings its reply back, byte by byte. This is the only code that touches the
// hardware; message contents are opaque here except for the reply's length and status bytes.
#pragma once

#include <ntddk.h>
#include <smclib.h>

// Register indices relative to PortBase.
#define REG_DATA 0
#define REG_STATUS 1
#define REG_CONTROL 2

// Status register bits.
#define BulkOutBusy 0x01  // the reader cannot take a byte yet
#define BulkInReady 0x02  // the reader has a byte for the host

// Control register values.
#define ControlCommandStart 0x80
#define ControlCommandEnd 0x04
#define ControlReplyDone 0x08
#define ControlAbort 0x40

#define SHORT_TIMEOUT_MS 1000
// Replies after which an exchange with bLimitTimeExtension set is cut off.
#define MAX_TIME_EXTENSIONS 1000
// bStatus of a reply that only asks for more time: time extension, card status 0.
#define CCID_STATUS_TIME_EXTENSION 0x80
#define CCID_HEADER_LENGTH 10

NTSTATUS BusSpecificCCIDSendReceive(PSMARTCARD_EXTENSION SmartcardExtension, PUCHAR Command, ULONG CommandLength,
                                    PUCHAR Reply, ULONG ReplySize, PULONG ReplyLength);

NTSTATUS ReadRegister(PSMARTCARD_EXTENSION SmartcardExtension, USHORT Index, PUCHAR Value);
NTSTATUS WriteRegister(PSMARTCARD_EXTENSION SmartcardExtension, USHORT Index, UCHAR Value);
NTSTATUS WriteBuffer(PSMARTCARD_EXTENSION SmartcardExtension, ULONG Length, PUCHAR Bytes);
NTSTATUS ReadBuffer(PSMARTCARD_EXTENSION SmartcardExtension, ULONG BufferSize, PUCHAR Buffer, PULONG Length);
NTSTATUS SyncControl(PSMARTCARD_EXTENSION SmartcardExtension, UCHAR Value);
NTSTATUS WaitUntilBulkOutIsReady(PSMARTCARD_EXTENSION SmartcardExtension);
NTSTATUS WaitUntilBulkInIsReady(PSMARTCARD_EXTENSION SmartcardExtension);
NTSTATUS Abort(PSMARTCARD_EXTENSION SmartcardExtension);
