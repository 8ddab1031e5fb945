// SPI memory cards through the reader's SPI escapes.
#include "memcard/spi_cards.h"

#include <string.h>

#include "link/ccid_commands.h"
#include "link/reader_escapes.h"
#include "platform/card_state.h"
#include "records/reader_extension.h"

namespace {

// The fixed first five ATR bytes; SPIPowerUp appends the sixth from the reader's reply.
const UCHAR SpiAtrHead[SPI_ATR_LENGTH - 1] = {0x3B, 0x04, 0x53, 0x50, 0x49};

// Least significant byte first: 2C 01 gives 0x012C, 300. Reading byte by byte asks no alignment of
// the request buffer.
USHORT ReadLe16(const UCHAR* Bytes) {
    return (USHORT)(Bytes[0] | (Bytes[1] << 8));
}

}  // namespace

NTSTATUS SPIPowerUp(PSMARTCARD_EXTENSION SmartcardExtension) {
    UCHAR payload[1] = {ESC_SPI_POWER_UP};
    // Cleared first: a short answer then reads as no card.
    UCHAR reply[SPI_POWER_UP_REPLY_ROOM];
    memset(reply, 0, sizeof(reply));
    ULONG replyLength = 0;
    NTSTATUS status =
        PC_to_RDR_Escape(SmartcardExtension, payload, sizeof(payload), reply, sizeof(reply), &replyLength);
    if (status != STATUS_SUCCESS) return status;
    // Tested on the raw byte, before the mask: 0xFF would otherwise become 0x3C and pass for a
    // card's indication.
    if (reply[1] == SPI_NO_CARD_LOW || reply[1] == SPI_NO_CARD_HIGH) return STATUS_UNRECOGNIZED_MEDIA;

    SCARD_CARD_CAPABILITIES& caps = SmartcardExtension->CardCapabilities;
    UCHAR atr[SPI_ATR_LENGTH];
    memcpy(atr, SpiAtrHead, sizeof(SpiAtrHead));
    // The mask keeps bits 2 to 5, so a reply byte of 0x97 ends the ATR with 0x14.
    atr[SPI_ATR_LENGTH - 1] = (UCHAR)(reply[1] & SPI_INDICATION_MASK);
    // The ATR has to be in place before SmartcardUpdateCardCapabilities, which parses it.
    SetCardAtr(SmartcardExtension, atr, SPI_ATR_LENGTH);
    SetCardStateAndProtocol(SmartcardExtension, SCARD_SPECIFIC, SCARD_PROTOCOL_T0);
    status = SmartcardUpdateCardCapabilities(SmartcardExtension);
    if (status != STATUS_SUCCESS) return status;

    // A missing or short reply buffer does not fail the power-up; the ATR is just not returned and
    // Information stays as it was.
    if (SmartcardExtension->IoRequest.ReplyBuffer != NULL &&
        SmartcardExtension->IoRequest.ReplyBufferLength >= SPI_ATR_LENGTH) {
        memcpy(SmartcardExtension->IoRequest.ReplyBuffer, caps.ATR.Buffer, SPI_ATR_LENGTH);
        if (SmartcardExtension->IoRequest.Information != NULL) {
            *SmartcardExtension->IoRequest.Information = SPI_ATR_LENGTH;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS SPITransfer(PSMARTCARD_EXTENSION SmartcardExtension) {
    ULONG requestLength = SmartcardExtension->IoRequest.RequestBufferLength;
    if (requestLength < SPI_TRANSFER_REQUEST_HEAD) return STATUS_INVALID_PARAMETER;
    const PUCHAR request = SmartcardExtension->IoRequest.RequestBuffer;
    USHORT writeCount = ReadLe16(request);
    USHORT readCount = ReadLe16(request + 2);
    // The write limit keeps the data within payload; the read limit keeps a full answer, 1 + 300
    // bytes, within reply.
    if (writeCount > SPI_TRANSFER_MAX || readCount > SPI_TRANSFER_MAX) return STATUS_BUFFER_OVERFLOW;
    // The head check above keeps this subtraction from wrapping. A request of 10 bytes can
    // announce at most 4 to write.
    if (writeCount > requestLength - SPI_TRANSFER_REQUEST_HEAD) return STATUS_INVALID_PARAMETER;

    // The whole request goes into the payload before anything is written to the reply: the
    // two buffers may be one.
    UCHAR payload[SPI_TRANSFER_HEAD + SPI_TRANSFER_MAX];
    payload[0] = ESC_SPI_TRANSFER;
    // The counts change byte order here: 300 arrives as 2C 01 and leaves as 01 2C.
    payload[1] = (UCHAR)(writeCount >> 8);
    payload[2] = (UCHAR)writeCount;
    payload[3] = (UCHAR)(readCount >> 8);
    payload[4] = (UCHAR)readCount;
    payload[5] = request[4];
    payload[6] = request[5];
    if (writeCount != 0) memcpy(payload + SPI_TRANSFER_HEAD, request + SPI_TRANSFER_REQUEST_HEAD, writeCount);

    UCHAR reply[SPI_TRANSFER_REPLY_ROOM];
    ULONG replyLength = 0;
    NTSTATUS status = PC_to_RDR_Escape(SmartcardExtension, payload, SPI_TRANSFER_HEAD + writeCount, reply,
                                       sizeof(reply), &replyLength);
    if (!NT_SUCCESS(status)) return status;
    // Byte 0 comes before the bytes read; a reply without it is no answer to the transfer.
    if (replyLength < 1) return STATUS_INVALID_PARAMETER;
    ULONG count = replyLength - 1;
    // The count comes from the answer, not from readCount. By this point the exchange has already
    // run, so a caller that repeats it with a larger buffer sends its bytes to the card again.
    if (count > SmartcardExtension->IoRequest.ReplyBufferLength) return STATUS_BUFFER_TOO_SMALL;
    if (count != 0) memcpy(SmartcardExtension->IoRequest.ReplyBuffer, reply + 1, count);
    *SmartcardExtension->IoRequest.Information = count;
    return status;
}
