// Transmit dispatch. In short-APDU mode one PC_to_RDR_XfrBlock carries the whole command and
// the reader runs the protocol with the card; the library is asked only whether the command
// is well formed. Extended-length T=1 commands that do not fit one reader message go through
// the TPDU engine, and so does every later T=1 command of the same card.
#include "exchange/transmit.h"

#include <string.h>

#include "exchange/tpdu_transmit.h"
#include "link/ccid_commands.h"
#include "platform/kernel_wrappers.h"
#include "records/reader_extension.h"

#define T0_PAUSE_MS 600
// The reader carries T=1 blocks for the TPDU engine from this firmware on.
#define TPDU_MIN_FIRMWARE 101
// What a reader message leaves for an APDU's data or response once framing is paid for.
#define TPDU_LENGTH_MARGIN 20
#define EXTENDED_LENGTH_ABSENT 0xFFFF

// A high-speed card's command whose time extensions are bounded, so that a card that never
// finishes it cannot hold the reader for ever.
static const UCHAR HighSpeedCardLongCommand[4] = {0x80, 0xD2, 0x83, 0x11};

namespace {

// The APDU behind the SCARD_IO_REQUEST header; *Length 0 when there is none.
PUCHAR ApduOf(PSMARTCARD_EXTENSION SmartcardExtension, PULONG Length) {
    ULONG requestLength = SmartcardExtension->IoRequest.RequestBufferLength;
    if (SmartcardExtension->IoRequest.RequestBuffer == NULL || requestLength <= sizeof(SCARD_IO_REQUEST)) {
        *Length = 0;
        return NULL;
    }
    *Length = requestLength - sizeof(SCARD_IO_REQUEST);
    return SmartcardExtension->IoRequest.RequestBuffer + sizeof(SCARD_IO_REQUEST);
}

// A 16-bit big-endian length in which 00 00 stands for the largest.
ULONG ExtendedLength(PUCHAR Bytes) {
    ULONG value = ((ULONG)Bytes[0] << 8) | Bytes[1];
    return value == 0 ? EXTENDED_LENGTH_ABSENT : value;
}

// Sends the command and puts the header and the card's response into the reply buffer. The
// request and reply buffers may be the same memory, so the header is taken before anything is
// written.
NTSTATUS ExchangeApdu(PSMARTCARD_EXTENSION SmartcardExtension, PUCHAR Command, ULONG CommandLength) {
    UCHAR header[sizeof(SCARD_IO_REQUEST)];
    if (SmartcardExtension->IoRequest.RequestBufferLength < sizeof(header)) return STATUS_INVALID_PARAMETER;
    memcpy(header, SmartcardExtension->IoRequest.RequestBuffer, sizeof(header));

    UCHAR response[CCID_MAX_DATA_LENGTH];
    ULONG responseLength = 0;
    NTSTATUS status = PC_to_RDR_XfrBlock(SmartcardExtension, Command, CommandLength, response,
                                         sizeof(response), &responseLength);
    if (!NT_SUCCESS(status)) return status;

    if (SmartcardExtension->IoRequest.ReplyBufferLength < responseLength + sizeof(header)) {
        *SmartcardExtension->IoRequest.Information = 0;
        return STATUS_BUFFER_TOO_SMALL;
    }
    PUCHAR reply = SmartcardExtension->IoRequest.ReplyBuffer;
    memcpy(reply, header, sizeof(header));
    if (responseLength != 0) memcpy(reply + sizeof(header), response, responseLength);
    *SmartcardExtension->IoRequest.Information = responseLength + sizeof(header);
    return STATUS_SUCCESS;
}

// The library's verdict on a T=0 command. A case-4 command is checked as T=0 carries it,
// without its Le byte: the reader takes Le and fetches the response itself.
NTSTATUS ValidateT0(PSMARTCARD_EXTENSION SmartcardExtension) {
    SmartcardExtension->SmartcardRequest.BufferLength = 0;
    if (!IsCase4Apdu(SmartcardExtension)) return SmartcardT0Request(SmartcardExtension);
    SmartcardExtension->IoRequest.RequestBufferLength -= 1;
    NTSTATUS status = SmartcardT0Request(SmartcardExtension);
    SmartcardExtension->IoRequest.RequestBufferLength += 1;
    return status;
}

NTSTATUS TransmitT1ShortApdu(PSMARTCARD_EXTENSION SmartcardExtension) {
    SmartcardExtension->SmartcardRequest.BufferLength = 0;
    NTSTATUS status = SmartcardT1Request(SmartcardExtension);
    if (!NT_SUCCESS(status)) return status;

    ULONG length;
    PUCHAR apdu = ApduOf(SmartcardExtension, &length);
    if (length > CCID_MAX_DATA_LENGTH) return STATUS_BUFFER_TOO_SMALL;
    UCHAR command[CCID_MAX_DATA_LENGTH];
    if (length != 0) memcpy(command, apdu, length);
    // A case-2 command written with a leading zero byte before its Le: the reader takes the
    // short form.
    if (length == 6 && command[4] == 0) {
        command[4] = command[5];
        length = 5;
    }
    return ExchangeApdu(SmartcardExtension, command, length);
}

}  // namespace

BOOLEAN IsCase4Apdu(PSMARTCARD_EXTENSION SmartcardExtension) {
    ULONG length;
    PUCHAR apdu = ApduOf(SmartcardExtension, &length);
    return length > 6 && length > (ULONG)apdu[4] + 5;
}

BOOLEAN IsT1_TPDU_ModeNecessary(PSMARTCARD_EXTENSION SmartcardExtension) {
    ULONG length;
    PUCHAR apdu = ApduOf(SmartcardExtension, &length);
    if (length < 7 || apdu[4] != 0) return FALSE;

    ULONG maxMessage = SmartcardExtension->ReaderExtension->MaxMessageLength;
    ULONG limit = maxMessage > TPDU_LENGTH_MARGIN ? maxMessage - TPDU_LENGTH_MARGIN : 0;
    ULONG lc = 0;
    ULONG le = 0;
    if (length == 7) {
        le = ExtendedLength(apdu + 5);
    } else {
        lc = ((ULONG)apdu[5] << 8) | apdu[6];
        if (length > lc + 7) le = ExtendedLength(apdu + length - 2);
    }
    return lc > limit || le > limit;
}

NTSTATUS TransmitT0(PSMARTCARD_EXTENSION SmartcardExtension) {
    PREADER_EXTENSION reader = SmartcardExtension->ReaderExtension;
    reader->bLimitTimeExtension = 0;
    NTSTATUS status = ValidateT0(SmartcardExtension);
    if (!NT_SUCCESS(status)) return status;

    ULONG length;
    PUCHAR apdu = ApduOf(SmartcardExtension, &length);
    if (reader->HighSpeedCard && length >= sizeof(HighSpeedCardLongCommand) &&
        memcmp(apdu, HighSpeedCardLongCommand, sizeof(HighSpeedCardLongCommand)) == 0) {
        reader->bLimitTimeExtension = 1;
    }
    // Le goes to the reader too. A command too long for one message is refused by the transfer.
    return ExchangeApdu(SmartcardExtension, apdu, length);
}

NTSTATUS TransmitT1(PSMARTCARD_EXTENSION SmartcardExtension) {
    PREADER_EXTENSION reader = SmartcardExtension->ReaderExtension;
    if (reader->FirmwareVersion >= TPDU_MIN_FIRMWARE &&
        (reader->T1TpduMode || IsT1_TPDU_ModeNecessary(SmartcardExtension))) {
        NTSTATUS status = TPDUTransmitT1(SmartcardExtension);
        // The library now holds the card's T=1 state: the reader's own T=1 must not take over
        // again before the next power request.
        reader->T1TpduMode = 1;
        return status;
    }
    NTSTATUS status = TransmitT1ShortApdu(SmartcardExtension);
    // The library's verdict started a block exchange that the reader ran instead.
    SmartcardExtension->T1.State = T1_START;
    return status;
}

NTSTATUS Transmit(PSMARTCARD_EXTENSION SmartcardExtension) {
    PREADER_EXTENSION reader = SmartcardExtension->ReaderExtension;
    if (reader->SyncCardActive || reader->I2cCardActive) return STATUS_INVALID_DEVICE_REQUEST;

    NTSTATUS status;
    switch (SmartcardExtension->CardCapabilities.Protocol.Selected) {
        case SCARD_PROTOCOL_T0:
            if (reader->DelayBeforeT0) BV_Wait(T0_PAUSE_MS);
            status = TransmitT0(SmartcardExtension);
            break;
        case SCARD_PROTOCOL_T1:
            status = TransmitT1(SmartcardExtension);
            break;
        default:
            status = STATUS_INVALID_DEVICE_REQUEST;
            break;
    }
    // Slow cards need the pause after every command, failed ones included. BV_Wait_us takes a
    // signed count: a larger setting waits the longest it can express.
    if (reader->dwTransmitDelay > 0) {
        ULONG delay = reader->dwTransmitDelay;
        BV_Wait_us(delay > 0x7FFFFFFFUL ? 0x7FFFFFFF : (LONG)delay);
    }
    return status;
}
