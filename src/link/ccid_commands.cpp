// CCID command layer. Each builder frames its command in a local buffer, runs it through
// CCIDSendReceive with the reply buffer size its command needs, and turns the reader's error
// code into a status. Only the EMV-mode transfer retries, on the reader's busy answer.
#include "link/ccid_commands.h"

#include "link/port_transport.h"
#include "platform/kernel_wrappers.h"
#include "records/reader_extension.h"

// Reply time-outs in seconds, by message type.
#define CCID_TIMEOUT_POWER_ON 50
#define CCID_TIMEOUT_CARD_EXCHANGE 165
#define CCID_TIMEOUT_DEFAULT 3

// Room for the header and the longer of the two blocks, 10 + 7 = 17 bytes. The transport refuses a
// longer reply with STATUS_BUFFER_TOO_SMALL.
#define CCID_PARAMETERS_REPLY_SIZE 17
#define CCID_SLOT_STATUS_REPLY_SIZE 10
#define CCID_T0_BLOCK_SIZE 5
#define CCID_T1_BLOCK_SIZE 7

// A transfer the reader answers busy in EMV mode is sent again after a pause, this often.
#define XFR_BUSY_MAX_RETRIES 255
#define XFR_BUSY_PAUSE_MS 100

// Rows are keyed by the code GetCCIDError returns, not by the raw bError byte, so a derived code
// such as CCID_ERR_MUTE_NO_CARD has its own row.
typedef struct _CCID_ERROR_TRANSLATION {
    UCHAR Code;
    NTSTATUS Status;
} CCID_ERROR_TRANSLATION;

// Searched in order; the first match wins.
static const CCID_ERROR_TRANSLATION CCIDErrorToNtStatusTranslationTable[14] = {
    {CCID_ERR_XFR_OVERRUN, STATUS_DATA_OVERRUN},
    {CCID_ERR_XFR_PARITY_ERROR, STATUS_PARITY_ERROR},
    {CCID_ERR_BAD_ATR_TS, STATUS_DEVICE_PROTOCOL_ERROR},
    {CCID_ERR_BAD_ATR_TCK, STATUS_DEVICE_PROTOCOL_ERROR},
    {CCID_ERR_PROCEDURE_BYTE_CONFLICT, STATUS_DEVICE_PROTOCOL_ERROR},
    {CCID_ERR_DEACTIVATED_PROTOCOL, STATUS_INVALID_DEVICE_REQUEST},
    {CCID_ERR_ICC_PROTOCOL_NOT_SUPPORTED, STATUS_INVALID_DEVICE_REQUEST},
    {CCID_ERR_ICC_CLASS_NOT_SUPPORTED, STATUS_INVALID_DEVICE_REQUEST},
    {CCID_ERR_ICC_MUTE, STATUS_IO_TIMEOUT},
    {CCID_ERR_PIN_TIMEOUT, STATUS_IO_TIMEOUT},
    {CCID_ERR_MUTE_NO_CARD, STATUS_IO_TIMEOUT},
    {CCID_ERR_READER_C2, STATUS_CANCELLED},
    {CCID_ERR_READER_C0, STATUS_UNRECOGNIZED_MEDIA},
    {CCID_ERR_READER_BUSY, STATUS_DEVICE_PROTOCOL_ERROR},
};

// Chooses how long the first byte of a reply may take; the bytes after it run on the transport's
// short deadline. A type without a case here, such as SetParameters, gets the 3-second default.
static ULONG ReplyTimeoutFor(PREADER_EXTENSION Reader, UCHAR Type) {
    switch (Type) {
        case CCID_PC_to_RDR_IccPowerOn:
            return CCID_TIMEOUT_POWER_ON;
        case CCID_PC_to_RDR_Secure:
        case CCID_PC_to_RDR_XfrBlock:
        case 0x74:
        case 0x89:
            return CCID_TIMEOUT_CARD_EXCHANGE;
        case CCID_PC_to_RDR_Escape:
            // EscapeTimeout is in seconds, and zero selects the default rather than no wait.
            return Reader->EscapeTimeout != 0 ? Reader->EscapeTimeout : CCID_TIMEOUT_DEFAULT;
        default:
            return CCID_TIMEOUT_DEFAULT;
    }
}

// Stamps the sequence number into the caller's buffer, so Command must be writable, then runs the
// exchange and checks the reply header. Success means that a matching reply arrived, not that the
// reader carried out the command: a reply with command status 1 passes, and its error is left for
// GetCCIDError. ReplySize must be at least 10, or no reply fits.
NTSTATUS CCIDSendReceive(PSMARTCARD_EXTENSION SmartcardExtension, PUCHAR Command, ULONG CommandLength, PUCHAR Reply,
                         ULONG ReplySize, PULONG ReplyLength) {
    PREADER_EXTENSION reader = SmartcardExtension->ReaderExtension;
    if (CommandLength > CCID_MAX_MESSAGE_LENGTH) return STATUS_BUFFER_OVERFLOW;
    // A message shorter than its header has no sequence field to stamp.
    if (CommandLength < CCID_HEADER_SIZE) return STATUS_INVALID_PARAMETER;

    UCHAR seq = reader->bSeq;
    Command[CCID_OFFSET_SEQ] = seq;
    // Advanced before the exchange, so a failed command uses up its number too and a late reply to
    // it does not match the next command. The byte wraps from 255 to 0.
    reader->bSeq = (UCHAR)(seq + 1);
    // Must be set before the transport runs, which reads it from the extension as the deadline for
    // the first reply byte: 165 here becomes 165000 ms.
    reader->ReplyTimeout = ReplyTimeoutFor(reader, Command[CCID_OFFSET_TYPE]);

    *ReplyLength = 0;
    NTSTATUS status = BusSpecificCCIDSendReceive(SmartcardExtension, Command, CommandLength, Reply, ReplySize,
                                                 ReplyLength);
    if (!NT_SUCCESS(status)) return status;

    UCHAR bStatus = Reply[CCID_OFFSET_STATUS];
    if (Reply[CCID_OFFSET_SLOT] != Command[CCID_OFFSET_SLOT] || Reply[CCID_OFFSET_SEQ] != seq) {
        return STATUS_INVALID_PARAMETER;  // a reply to another command
    }
    // Rejects the value 3 in the card status (bits 0-1) and in the command status (bits 6-7), and
    // a set bit 2. For example, 0x42 passes as a failed command with no card present, while 0x43
    // and 0x44 are refused.
    if ((bStatus & 0x03) == 3 || (bStatus >> 6) == 3 || (bStatus & 0x04) != 0) return STATUS_INVALID_PARAMETER;
    return status;
}

// Expects a reply that CCIDSendReceive has accepted. The result is zero unless the command status
// is 1, so a stale or meaningless error byte in a successful reply is ignored.
UCHAR GetCCIDError(PUCHAR Reply) {
    UCHAR bStatus = Reply[CCID_OFFSET_STATUS];
    if ((bStatus >> 6) != 1) return 0;
    UCHAR code = Reply[CCID_OFFSET_ERROR];
    // Moves 0x00-0x09 to 0xA0-0xA9. Without this, a failed command with bError 0 would return 0
    // and look like success to the callers.
    if (code < 0x0A) code = (UCHAR)(code + CCID_ERR_PARAMETER_BASE);
    // Card status 2 means no card is present. The sum is cut to a byte: 0xFE + 0xD1 = 0x1CF, which
    // leaves 0xCF, CCID_ERR_MUTE_NO_CARD.
    if (code == CCID_ERR_ICC_MUTE && (bStatus & 0x03) == 2) code = (UCHAR)(code + 0xD1);
    return code;
}

// A code without a row, such as CCID_ERR_HW_ERROR or the whole 0xA0-0xA9 range, becomes
// STATUS_UNSUCCESSFUL. So does 0, so callers must test for "no error" before they translate.
NTSTATUS CCIDErrorToNtStatus(UCHAR Code) {
    for (const auto& entry : CCIDErrorToNtStatusTranslationTable) {
        if (entry.Code == Code) return entry.Status;
    }
    return STATUS_UNSUCCESSFUL;
}

VOID CCIDBuildHeader(PSMARTCARD_EXTENSION SmartcardExtension, PUCHAR Command, UCHAR Type, ULONG DataLength,
                     UCHAR Byte7, UCHAR Byte8, UCHAR Byte9) {
    Command[CCID_OFFSET_TYPE] = Type;
    // dwLength goes out low byte first and counts only the data after the header: 300 bytes
    // (0x12C) are written as 2C 01 00 00.
    Command[1] = (UCHAR)DataLength;
    Command[2] = (UCHAR)(DataLength >> 8);
    Command[3] = (UCHAR)(DataLength >> 16);
    Command[4] = (UCHAR)(DataLength >> 24);
    Command[CCID_OFFSET_SLOT] = SmartcardExtension->ReaderExtension->bSlot;
    Command[CCID_OFFSET_SEQ] = 0;
    Command[7] = Byte7;
    Command[8] = Byte8;
    Command[9] = Byte9;
}

// Sends a command and returns its reply's CCID error code through *Code (0 for none).
static NTSTATUS Exchange(PSMARTCARD_EXTENSION SmartcardExtension, PUCHAR Command, ULONG CommandLength, PUCHAR Reply,
                         ULONG ReplySize, PULONG ReplyLength, PUCHAR Code) {
    NTSTATUS status = CCIDSendReceive(SmartcardExtension, Command, CommandLength, Reply, ReplySize, ReplyLength);
    // Written only after a good exchange, so callers must test the status before they read their
    // code variable.
    if (!NT_SUCCESS(status)) return status;
    *Code = GetCCIDError(Reply);
    return STATUS_SUCCESS;
}

// Copies a reply's data to a caller's buffer: the data length is reported even when it does
// not fit, and then nothing is copied.
static NTSTATUS CopyReplyData(PUCHAR Reply, ULONG ReplyLength, PUCHAR Output, ULONG OutputCapacity,
                              PULONG OutputLength) {
    // Cannot wrap below zero: the transport reports dwLength + 10 as the length of a successful
    // reply.
    ULONG dataLength = ReplyLength - CCID_HEADER_SIZE;
    *OutputLength = dataLength;
    if (OutputCapacity < dataLength) return STATUS_BUFFER_TOO_SMALL;
    if (dataLength != 0) memcpy(Output, Reply + CCID_HEADER_SIZE, dataLength);
    return STATUS_SUCCESS;
}

// The reply buffer holds a bare header, so a reply that carries data fails in the transport.
NTSTATUS PC_to_RDR_IccClock(PSMARTCARD_EXTENSION SmartcardExtension, UCHAR bClockCommand) {
    UCHAR command[CCID_HEADER_SIZE];
    UCHAR reply[CCID_HEADER_SIZE];
    ULONG replyLength;
    UCHAR code;
    CCIDBuildHeader(SmartcardExtension, command, CCID_PC_to_RDR_IccClock, 0, bClockCommand, 0, 0);
    NTSTATUS status = Exchange(SmartcardExtension, command, sizeof(command), reply, sizeof(reply), &replyLength, &code);
    if (!NT_SUCCESS(status)) return status;
    // Stored even when it is 0, so a successful command clears the error of an earlier one. A
    // failed exchange leaves the previous value in place.
    SmartcardExtension->ReaderExtension->LastCCIDError = code;
    return code != 0 ? CCIDErrorToNtStatus(code) : STATUS_SUCCESS;
}

// Sends Payload as the message data and returns the reply's data without its CCID header. Output
// is written only on full success; if it is too small, OutputLength still tells the size needed.
NTSTATUS PC_to_RDR_Escape(PSMARTCARD_EXTENSION SmartcardExtension, PUCHAR Payload, ULONG PayloadLength,
                          PUCHAR Output, ULONG OutputCapacity, PULONG OutputLength) {
    // Keeps the copy below inside the command buffer, which has room for 431 - 10 = 421 data
    // bytes.
    if (PayloadLength > CCID_MAX_DATA_LENGTH) return STATUS_BUFFER_OVERFLOW;
    UCHAR command[CCID_MAX_MESSAGE_LENGTH];
    UCHAR reply[CCID_MAX_MESSAGE_LENGTH];
    ULONG replyLength;
    UCHAR code;
    CCIDBuildHeader(SmartcardExtension, command, CCID_PC_to_RDR_Escape, PayloadLength, 0, 0, 0);
    if (PayloadLength != 0) memcpy(command + CCID_HEADER_SIZE, Payload, PayloadLength);
    NTSTATUS status = Exchange(SmartcardExtension, command, CCID_HEADER_SIZE + PayloadLength, reply, sizeof(reply),
                               &replyLength, &code);
    if (!NT_SUCCESS(status)) return status;
    SmartcardExtension->ReaderExtension->LastCCIDError = code;
    if (code != 0) return CCIDErrorToNtStatus(code);
    return CopyReplyData(reply, replyLength, Output, OutputCapacity, OutputLength);
}

// Sends one block to the card and returns the data of the reply. Unlike the escape command, it
// leaves LastCCIDError alone, so the error reaches the caller only as a status.
NTSTATUS PC_to_RDR_XfrBlock(PSMARTCARD_EXTENSION SmartcardExtension, PUCHAR Data, ULONG DataLength, PUCHAR Output,
                            ULONG OutputCapacity, PULONG OutputLength) {
    if (DataLength > CCID_MAX_DATA_LENGTH) return STATUS_BUFFER_OVERFLOW;
    UCHAR command[CCID_MAX_MESSAGE_LENGTH];
    UCHAR reply[CCID_MAX_MESSAGE_LENGTH];
    ULONG replyLength;
    UCHAR code;
    PREADER_EXTENSION reader = SmartcardExtension->ReaderExtension;
    // Each pass goes through CCIDSendReceive and so carries a new sequence number; a reply to an
    // earlier attempt is not taken for the current one.
    for (ULONG attempt = 1;; ++attempt) {
        CCIDBuildHeader(SmartcardExtension, command, CCID_PC_to_RDR_XfrBlock, DataLength, 0, 0, 0);
        if (DataLength != 0) memcpy(command + CCID_HEADER_SIZE, Data, DataLength);
        NTSTATUS status = Exchange(SmartcardExtension, command, CCID_HEADER_SIZE + DataLength, reply, sizeof(reply),
                                   &replyLength, &code);
        // A broken exchange ends the loop at once; only a busy code in a valid reply leads to
        // another attempt.
        if (!NT_SUCCESS(status)) return status;
        if (code == 0) return CopyReplyData(reply, replyLength, Output, OutputCapacity, OutputLength);
        if (code != CCID_ERR_READER_BUSY || reader->dwCardInterface != 2) return CCIDErrorToNtStatus(code);
        // In EMV mode a busy reader is given time and the same command again.
        BV_Wait(XFR_BUSY_PAUSE_MS);
        // Tested after the pause with attempt counted from 1, so the command goes out at most 256
        // times, once plus 255 retries. The pauses alone then add up to about 25.6 seconds.
        if (attempt > XFR_BUSY_MAX_RETRIES) return STATUS_UNSUCCESSFUL;
    }
}

// Keeps the parameter block the reader reports, by the protocol number in its byte 9.
static NTSTATUS StoreParameters(PREADER_EXTENSION Reader, PUCHAR Reply, ULONG ReplyLength) {
    // A number other than 0 or 1 changes nothing in the extension and still returns success.
    UCHAR protocol = Reply[CCID_OFFSET_SPECIFIC];
    ULONG dataLength = ReplyLength - CCID_HEADER_SIZE;
    if (protocol == 0) {
        // Checked before anything is stored, so a short block leaves both the protocol number and
        // the old parameters intact.
        if (dataLength < CCID_T0_BLOCK_SIZE) return STATUS_INVALID_PARAMETER;
        Reader->bProtocolNum = 0;
        memcpy(Reader->ProtocolDataT0, Reply + CCID_HEADER_SIZE, CCID_T0_BLOCK_SIZE);
    } else if (protocol == 1) {
        if (dataLength < CCID_T1_BLOCK_SIZE) return STATUS_INVALID_PARAMETER;
        Reader->bProtocolNum = 1;
        memcpy(Reader->ProtocolDataT1, Reply + CCID_HEADER_SIZE, CCID_T1_BLOCK_SIZE);
    }
    return STATUS_SUCCESS;
}

// Shared by the get and set commands, since the reader answers both with its parameter block.
// After success the extension holds what the reader reported, which may differ from what was sent.
static NTSTATUS ParametersExchange(PSMARTCARD_EXTENSION SmartcardExtension, PUCHAR Command, ULONG CommandLength) {
    UCHAR reply[CCID_PARAMETERS_REPLY_SIZE];
    ULONG replyLength;
    UCHAR code;
    NTSTATUS status = Exchange(SmartcardExtension, Command, CommandLength, reply, sizeof(reply), &replyLength, &code);
    if (!NT_SUCCESS(status)) return status;
    if (code != 0) return CCIDErrorToNtStatus(code);
    return StoreParameters(SmartcardExtension->ReaderExtension, reply, replyLength);
}

NTSTATUS PC_to_RDR_GetParameters(PSMARTCARD_EXTENSION SmartcardExtension) {
    UCHAR command[CCID_HEADER_SIZE];
    CCIDBuildHeader(SmartcardExtension, command, CCID_PC_to_RDR_GetParameters, 0, 0, 0, 0);
    return ParametersExchange(SmartcardExtension, command, sizeof(command));
}

// Fills a parameter block that no one has filled since the last power request from what the
// card's ATR said.
static VOID FillT0Block(PSMARTCARD_EXTENSION SmartcardExtension) {
    PUCHAR t0 = SmartcardExtension->ReaderExtension->ProtocolDataT0;
    const SCARD_CARD_CAPABILITIES& card = SmartcardExtension->CardCapabilities;
    // 0x3F as the first ATR byte marks a card with inverse convention, which bit 1 passes on to
    // the reader.
    t0[T0_bmTCCKST0] = card.ATR.Buffer[0] == 0x3F ? 0x02 : 0x00;
    t0[T0_bGuardTimeT0] = card.N;
    t0[T0_bWaitingIntegerT0] = card.T0.WI;
    t0[T0_bClockStop] = 0;
}

// Fills six of the block's seven bytes; the remaining one goes out as the extension holds it.
static VOID FillT1Block(PSMARTCARD_EXTENSION SmartcardExtension) {
    PREADER_EXTENSION reader = SmartcardExtension->ReaderExtension;
    PUCHAR t1 = reader->ProtocolDataT1;
    const SCARD_CARD_CAPABILITIES& card = SmartcardExtension->CardCapabilities;
    t1[T1_bmTCCKST1] = card.InversConvention == 1 ? 0x12 : 0x10;
    t1[T1_bGuardTimeT1] = card.N;
    // BWI takes the high four bits and CWI the low four: BWI 4 and CWI 13 give 0x4D.
    t1[T1_bmWaitingIntegersT1] = (UCHAR)(card.T1.BWI * 16 + card.T1.CWI);
    t1[T1_bIFSC] = card.T1.IFSC;
    t1[T1_bNadValue] = 0;
    // Taken from the T=0 block, so a clock-stop value set there also applies under T=1.
    t1[T1_bClockStop] = reader->ProtocolDataT0[T0_bClockStop];
}

// Sends the block of the protocol in bProtocolNum, which must be 0 or 1 beforehand; other values
// are refused before anything is sent.
NTSTATUS PC_to_RDR_SetParameters(PSMARTCARD_EXTENSION SmartcardExtension) {
    PREADER_EXTENSION reader = SmartcardExtension->ReaderExtension;
    UCHAR command[CCID_HEADER_SIZE + CCID_T1_BLOCK_SIZE];
    ULONG blockSize;
    if (reader->bProtocolNum == 0) {
        // 0xFF marks a block not yet filled. Once filled, or stored from a reader reply, the block
        // is sent as it stands, so values changed in it are kept.
        if (reader->ProtocolDataT0[T0_bmTCCKST0] == 0xFF) FillT0Block(SmartcardExtension);
        blockSize = CCID_T0_BLOCK_SIZE;
        memcpy(command + CCID_HEADER_SIZE, reader->ProtocolDataT0, blockSize);
    } else if (reader->bProtocolNum == 1) {
        if (reader->ProtocolDataT1[T1_bmTCCKST1] == 0xFF) FillT1Block(SmartcardExtension);
        blockSize = CCID_T1_BLOCK_SIZE;
        memcpy(command + CCID_HEADER_SIZE, reader->ProtocolDataT1, blockSize);
    } else {
        return STATUS_INVALID_PARAMETER;
    }
    CCIDBuildHeader(SmartcardExtension, command, CCID_PC_to_RDR_SetParameters, blockSize, reader->bProtocolNum, 0, 0);
    return ParametersExchange(SmartcardExtension, command, CCID_HEADER_SIZE + blockSize);
}

// Reply must have room for 10 bytes. It is also filled when the reader reports an error code, so
// the caller can still look at the status byte after such a failure.
NTSTATUS PC_to_RDR_GetSlotStatus(PSMARTCARD_EXTENSION SmartcardExtension, PUCHAR Reply) {
    UCHAR command[CCID_HEADER_SIZE];
    ULONG replyLength;
    UCHAR code;
    CCIDBuildHeader(SmartcardExtension, command, CCID_PC_to_RDR_GetSlotStatus, 0, 0, 0, 0);
    NTSTATUS status = Exchange(SmartcardExtension, command, sizeof(command), Reply, CCID_SLOT_STATUS_REPLY_SIZE,
                               &replyLength, &code);
    if (!NT_SUCCESS(status)) return status;
    return code != 0 ? CCIDErrorToNtStatus(code) : STATUS_SUCCESS;
}

NTSTATUS PC_to_RDR_IccPowerOff(PSMARTCARD_EXTENSION SmartcardExtension) {
    UCHAR command[CCID_HEADER_SIZE];
    // Full size, so that a reply with unexpected data is still read to its end and does not fail
    // the power-off.
    UCHAR reply[CCID_MAX_MESSAGE_LENGTH];
    ULONG replyLength;
    UCHAR code;
    CCIDBuildHeader(SmartcardExtension, command, CCID_PC_to_RDR_IccPowerOff, 0, 0, 0, 0);
    // The card is off whatever the reader says about it; only a broken exchange counts.
    return Exchange(SmartcardExtension, command, sizeof(command), reply, sizeof(reply), &replyLength, &code);
}
