// SPI memory cards. The reader's firmware handles them entirely: one escape powers the card up
// and reports whether one answered, another carries one SPI exchange (bytes written to the
// card, then bytes read back) that the application composes itself.
#pragma once

#include <ntddk.h>
#include <smclib.h>

// The answer to reset reported for an SPI card: TS, T0 with four historical bytes, "SPI" and
// the card indication of the power-up limited to SPI_INDICATION_MASK.
#define SPI_ATR_LENGTH 6
#define SPI_INDICATION_MASK 0x3C
// Power-up reply byte 1 when no SPI card answered.
#define SPI_NO_CARD_LOW 0x00
#define SPI_NO_CARD_HIGH 0xFF
#define SPI_POWER_UP_REPLY_ROOM 38

// Transfer request (vendor request, little-endian): write count, read count, two option bytes
// passed to the reader unchanged, the bytes to write.
#define SPI_TRANSFER_REQUEST_HEAD 6
#define SPI_TRANSFER_MAX 300
// The escape: code, write count and read count (most significant byte first), the two option
// bytes, the bytes to write. Its reply: one byte, then the bytes read.
#define SPI_TRANSFER_HEAD 7
#define SPI_TRANSFER_REPLY_ROOM 512

// As the card power request calls it: on success the card's ATR, SCARD_SPECIFIC and
// SCARD_PROTOCOL_T0 are set and the ATR is returned to the caller when its reply buffer takes
// it; STATUS_UNRECOGNIZED_MEDIA when no SPI card answered. An SPI card is switched off with
// PC_to_RDR_IccPowerOff.
NTSTATUS SPIPowerUp(PSMARTCARD_EXTENSION SmartcardExtension);

// The vendor request: one SPI exchange from IoRequest.RequestBuffer, the bytes read into
// IoRequest.ReplyBuffer and their count into Information.
NTSTATUS SPITransfer(PSMARTCARD_EXTENSION SmartcardExtension);
