// Two- and three-wire memory cards (and the type-2 card): power-up with a synthesised ATR,
// power-off, reads and writes that the reader's firmware carries out, transparent contact
// sequences, the auxiliary contacts C4 and C8, and the card reset.
#pragma once

#include <ntddk.h>
#include <smclib.h>

// Reply room of the reset-and-answer escape.
#define SYNC_ANSWER_REPLY_ROOM 38
// Reply room of the transparent exchanges of the power-ups.
#define SYNC_POWER_UP_REPLY_ROOM 64
// Reply room of the read, write and transparent escapes of the vendor requests.
#define SYNC_DATA_REPLY_ROOM 517
#define SYNC_C4C8_REPLY_ROOM 16

// The most bytes one escape moves.
#define SYNC_READ_CHUNK 277
#define SYNC_WRITE_CHUNK 275
#define SYNC_TRANSPARENT_CHUNK 277

// The synchronous command record of the read, write and transparent requests.
#define SYNC_REQUEST_WORD0 0    // u32: write: bits to send; transparent: number of steps
#define SYNC_REQUEST_WORD1 4    // u32: read: bits to read; transparent: mode in the low byte
#define SYNC_REQUEST_CONTROL 8  // control byte, or the first step byte
#define SYNC_REQUEST_ADDRESS 9
#define SYNC_REQUEST_DATA 10

// Operations of Sync_RW_C4C8.
#define SYNC_C4C8_WRITE_C4 1
#define SYNC_C4C8_READ_C4 2
#define SYNC_C4C8_WRITE_C8 3
#define SYNC_C4C8_READ_C8 4

// Finds a two- or three-wire card (or, with bSyncPowerUpTypes, a type-2 card) and makes its
// ATR the card's; on success the ATR is also returned to the caller when the reply has room.
NTSTATUS SyncPowerUp(PSMARTCARD_EXTENSION SmartcardExtension);
NTSTATUS SyncPowerOff(PSMARTCARD_EXTENSION SmartcardExtension);

// The power-up methods SyncPowerUp chooses from.
NTSTATUS SyncPowerUpUsingFwCmd(PSMARTCARD_EXTENSION SmartcardExtension);
NTSTATUS SyncPowerUpUsingTransparentIO(PSMARTCARD_EXTENSION SmartcardExtension);
NTSTATUS SyncPowerUpUsingWriteBit(PSMARTCARD_EXTENSION SmartcardExtension);
NTSTATUS SyncPowerUpType2Card(PSMARTCARD_EXTENSION SmartcardExtension);

// Vendor request handlers; they work on IoRequest. Wires is 2 or 3.
NTSTATUS SyncTransfer(PSMARTCARD_EXTENSION SmartcardExtension, UCHAR Wires);
NTSTATUS SyncWriteBlock(PSMARTCARD_EXTENSION SmartcardExtension, UCHAR Wires);
NTSTATUS SyncTransparentIo(PSMARTCARD_EXTENSION SmartcardExtension);
// Operation 1 or 3 sets C4 or C8 to *Level; 2 or 4 reads it into *Level. On success *Level is
// the contact's level as the reader reports it.
NTSTATUS Sync_RW_C4C8(PSMARTCARD_EXTENSION SmartcardExtension, UCHAR Operation, PUCHAR Level);
// Power off, then reset the card; the answer is not kept.
NTSTATUS SyncResetCardAndReadATR(PSMARTCARD_EXTENSION SmartcardExtension);
