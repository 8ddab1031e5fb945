// The CCID message layer: framing of every command the driver sends to the reader, the
// sequence number, the reply time-out chosen by message type, the check that a reply belongs
// to its command, and the translation of the reader's error codes into status codes.
#pragma once

#include <ntddk.h>
#include <smclib.h>

#define CCID_HEADER_SIZE 10
#define CCID_MAX_MESSAGE_LENGTH 431
#define CCID_MAX_DATA_LENGTH (CCID_MAX_MESSAGE_LENGTH - CCID_HEADER_SIZE)

// Message types.
enum {
    CCID_PC_to_RDR_SetParameters = 0x61,
    CCID_PC_to_RDR_IccPowerOn = 0x62,
    CCID_PC_to_RDR_IccPowerOff = 0x63,
    CCID_PC_to_RDR_GetSlotStatus = 0x65,
    CCID_PC_to_RDR_Secure = 0x69,
    CCID_PC_to_RDR_Escape = 0x6B,
    CCID_PC_to_RDR_GetParameters = 0x6C,
    CCID_PC_to_RDR_IccClock = 0x6E,
    CCID_PC_to_RDR_XfrBlock = 0x6F,
    CCID_PC_to_RDR_Mechanical = 0x71,
};

// Header offsets, both directions.
enum {
    CCID_OFFSET_TYPE = 0,
    CCID_OFFSET_LENGTH = 1,
    CCID_OFFSET_SLOT = 5,
    CCID_OFFSET_SEQ = 6,
    CCID_OFFSET_STATUS = 7,  // replies; commands carry message-specific bytes 7 to 9
    CCID_OFFSET_ERROR = 8,
    CCID_OFFSET_SPECIFIC = 9,  // bClockStatus, bProtocolNum
};

// CCID error codes as the reader reports them in bError, and the driver's derived codes.
enum {
    CCID_ERR_CMD_ABORTED = 0xFF,
    CCID_ERR_ICC_MUTE = 0xFE,
    CCID_ERR_XFR_PARITY_ERROR = 0xFD,
    CCID_ERR_XFR_OVERRUN = 0xFC,
    CCID_ERR_HW_ERROR = 0xFB,
    CCID_ERR_BAD_ATR_TS = 0xF8,
    CCID_ERR_BAD_ATR_TCK = 0xF7,
    CCID_ERR_ICC_PROTOCOL_NOT_SUPPORTED = 0xF6,
    CCID_ERR_ICC_CLASS_NOT_SUPPORTED = 0xF5,
    CCID_ERR_PROCEDURE_BYTE_CONFLICT = 0xF4,
    CCID_ERR_DEACTIVATED_PROTOCOL = 0xF3,
    CCID_ERR_PIN_TIMEOUT = 0xF0,
    CCID_ERR_MUTE_NO_CARD = 0xCF,  // ICC_MUTE while the reader sees no card
    CCID_ERR_READER_C2 = 0xC2,
    CCID_ERR_READER_BUSY = 0xC1,
    CCID_ERR_READER_C0 = 0xC0,
    CCID_ERR_PARAMETER_BASE = 0xA0,  // 0xA0 + bError for bError 0x00 to 0x09
};

NTSTATUS CCIDSendReceive(PSMARTCARD_EXTENSION SmartcardExtension, PUCHAR Command, ULONG CommandLength, PUCHAR Reply,
                         ULONG ReplySize, PULONG ReplyLength);

NTSTATUS PC_to_RDR_IccClock(PSMARTCARD_EXTENSION SmartcardExtension, UCHAR bClockCommand);
NTSTATUS PC_to_RDR_Escape(PSMARTCARD_EXTENSION SmartcardExtension, PUCHAR Payload, ULONG PayloadLength,
                          PUCHAR Output, ULONG OutputCapacity, PULONG OutputLength);
NTSTATUS PC_to_RDR_XfrBlock(PSMARTCARD_EXTENSION SmartcardExtension, PUCHAR Data, ULONG DataLength, PUCHAR Output,
                            ULONG OutputCapacity, PULONG OutputLength);
NTSTATUS PC_to_RDR_GetParameters(PSMARTCARD_EXTENSION SmartcardExtension);
NTSTATUS PC_to_RDR_SetParameters(PSMARTCARD_EXTENSION SmartcardExtension);
NTSTATUS PC_to_RDR_GetSlotStatus(PSMARTCARD_EXTENSION SmartcardExtension, PUCHAR Reply);
NTSTATUS PC_to_RDR_IccPowerOff(PSMARTCARD_EXTENSION SmartcardExtension);

UCHAR GetCCIDError(PUCHAR Reply);
NTSTATUS CCIDErrorToNtStatus(UCHAR Code);

// Fills a command header: type, dwLength, the reader's slot and bytes 7 to 9; bSeq is
// stamped by CCIDSendReceive.
VOID CCIDBuildHeader(PSMARTCARD_EXTENSION SmartcardExtension, PUCHAR Command, UCHAR Type, ULONG DataLength,
                     UCHAR Byte7, UCHAR Byte8, UCHAR Byte9);
