// The reader's own sub-commands, carried in the payload of PC_to_RDR_Escape: byte 0 selects
// the sub-command. The reader-level ones live here; those of one feature (memory cards, the
// I2C bus, T=1 blocks) live with that feature and use the codes below.
#pragma once

#include <ntddk.h>
#include <smclib.h>

enum {
    ESC_GET_READER_INFORMATION = 0x01,
    ESC_SET_ACTIVE_MODE = 0x02,
    ESC_GET_CARD_CLOCK = 0x03,
    ESC_SET_ETU = 0x04,
    ESC_SYNC_TRANSPARENT_IO = 0x06,
    ESC_SYNC_RESET_AND_ATR = 0x07,
    ESC_SYNC_TRANSFER = 0x08,
    ESC_WRITE_BIT = 0x0B,
    ESC_MANUAL_CLOCK_CHANGE = 0x0C,
    ESC_SET_GUARD_TIME = 0x0D,
    ESC_I2C_BUS_IO = 0x0F,
    ESC_I2C_POWER_UP = 0x10,
    ESC_SYNC_WRITE_BLOCK = 0x11,
    ESC_I2C_BLOCK = 0x12,
    ESC_SYNC_RW_C4C8 = 0x13,
    ESC_READ_REGISTER = 0x14,
    ESC_RAW_TRANSFER = 0x15,
    ESC_TPDU_TRANSMIT_T1 = 0x1A,
    ESC_SET_WTX = 0x1C,
    ESC_SPI_POWER_UP = 0x1D,
    ESC_SPI_TRANSFER = 0x1E,
};

#define RAW_TRANSFER_MAX 256

NTSTATUS GetCCIDReaderCapabilities(PSMARTCARD_EXTENSION SmartcardExtension);
NTSTATUS GetReaderInformation(PSMARTCARD_EXTENSION SmartcardExtension);
NTSTATUS GetCardClock(PSMARTCARD_EXTENSION SmartcardExtension);
NTSTATUS SetActiveMode(PSMARTCARD_EXTENSION SmartcardExtension, UCHAR Mode);
NTSTATUS SetETU(PSMARTCARD_EXTENSION SmartcardExtension, UCHAR Fidi);
NTSTATUS ManualClockChange(PSMARTCARD_EXTENSION SmartcardExtension, UCHAR Code);
NTSTATUS SetGuardTime(PSMARTCARD_EXTENSION SmartcardExtension, USHORT Value);
NTSTATUS SetWtx(PSMARTCARD_EXTENSION SmartcardExtension, UCHAR Multiplier);
NTSTATUS RawTransfer(PSMARTCARD_EXTENSION SmartcardExtension, PUCHAR Data, USHORT Length, PUCHAR Output,
                     ULONG OutputCapacity, USHORT Expected);
