// I2C memory cards through the reader's I2C escapes. A block transfer addresses the card anew
// each time: a card busy with its internal write cycle does not acknowledge its slave address,
// so a chunk the card did not acknowledge is sent again at once, up to a limit. The card can
// be pulled out between two chunks; the tracking thread's verdict is checked after every
// answered command, so that nothing read from an absent card is taken for data.
#include "memcard/i2c_cards.h"

#include <string.h>

#include "link/ccid_commands.h"
#include "link/reader_escapes.h"
#include "platform/card_state.h"
#include "records/reader_extension.h"

const UCHAR I2C_ATR[I2C_ATR_LENGTH] = {0x3B, 0x04, 0x49, 0x32, 0x43, 0x2E};

namespace {

// The write page when I2cPageSize is 0.
const ULONG DefaultPageSize = 256;

ULONG ReadLe32(const UCHAR* Bytes) {
    return (ULONG)Bytes[0] | ((ULONG)Bytes[1] << 8) | ((ULONG)Bytes[2] << 16) | ((ULONG)Bytes[3] << 24);
}

// Start address + length beyond what one address byte reaches. Summed in 64 bits: both come
// from the application and may be anything.
BOOLEAN BeyondOneByteReach(ULONG Address, ULONG Length) {
    return (ULONGLONG)Address + Length > I2C_ONE_BYTE_LIMIT;
}

// A chunk starting at Address cut where its 64 KiB bank ends.
ULONG WithinBank(ULONG Address, ULONG Chunk) {
    ULONG left = I2C_BANK_SIZE - Address % I2C_BANK_SIZE;
    return Chunk > left ? left : Chunk;
}

// The block transfer command for Count bytes at Address; returns its length. One address byte
// carries bits 8 to 10 in the slave address; two carry bits 16 and up there. Any mode but 1
// is laid out as two address bytes (reads are not refused for it).
ULONG BuildBlockCommand(PUCHAR Payload, UCHAR Mode, ULONG Address, ULONG Count, BOOLEAN Read,
                        const UCHAR* Data) {
    ULONG block = Mode == 1 ? Address / 256 : Address / I2C_BANK_SIZE;
    Payload[0] = ESC_I2C_BLOCK;
    Payload[1] = (UCHAR)(Mode + 1);
    Payload[2] = (UCHAR)(Count >> 8);
    Payload[3] = (UCHAR)Count;
    Payload[4] = (UCHAR)(I2C_SLAVE_ADDRESS + 2 * block + (Read ? 1 : 0));
    if (Mode == 1) {
        Payload[5] = (UCHAR)Address;
        Payload[6] = 0;
    } else {
        Payload[5] = (UCHAR)(Address >> 8);
        Payload[6] = (UCHAR)Address;
    }
    if (Read) {
        memset(Payload + I2C_BLOCK_HEAD, 0xFF, Count);
    } else if (Count != 0) {
        memcpy(Payload + I2C_BLOCK_HEAD, Data, Count);
    }
    return I2C_BLOCK_HEAD + Count;
}

// Sends one chunk until the card acknowledges it, at most Attempts times, without a pause.
// On success Reply holds the acknowledged answer.
NTSTATUS SendChunk(PSMARTCARD_EXTENSION SmartcardExtension, PUCHAR Payload, ULONG PayloadLength,
                   ULONG Attempts, PUCHAR Reply, PULONG ReplyLength) {
    for (ULONG attempt = 1;; ++attempt) {
        *ReplyLength = 0;
        NTSTATUS status =
            PC_to_RDR_Escape(SmartcardExtension, Payload, PayloadLength, Reply, I2C_REPLY_ROOM, ReplyLength);
        if (!NT_SUCCESS(status)) return status;
        // Byte 1 tells whether the card answered; a reply without it says nothing.
        if (*ReplyLength < 2) return STATUS_INVALID_PARAMETER;
        BOOLEAN absent = SmartcardExtension->ReaderCapabilities.CurrentState == SCARD_ABSENT;
        if (Reply[1] != I2C_NOT_ACKNOWLEDGED) return absent ? STATUS_UNSUCCESSFUL : STATUS_SUCCESS;
        if (absent || attempt >= Attempts) return STATUS_UNSUCCESSFUL;
    }
}

}  // namespace

NTSTATUS I2cPowerUpUsingCommand(PSMARTCARD_EXTENSION SmartcardExtension) {
    UCHAR payload[2] = {ESC_I2C_POWER_UP, I2C_SLAVE_ADDRESS};
    UCHAR reply[I2C_REPLY_ROOM];
    ULONG replyLength = 0;
    return PC_to_RDR_Escape(SmartcardExtension, payload, sizeof(payload), reply, sizeof(reply), &replyLength);
}

NTSTATUS I2cPowerUp(PSMARTCARD_EXTENSION SmartcardExtension) {
    NTSTATUS status = I2cPowerUpUsingCommand(SmartcardExtension);
    if (!NT_SUCCESS(status)) return status;

    SCARD_CARD_CAPABILITIES& caps = SmartcardExtension->CardCapabilities;
    SetCardAtr(SmartcardExtension, I2C_ATR, I2C_ATR_LENGTH);
    SetCardStateAndProtocol(SmartcardExtension, SCARD_SPECIFIC, SCARD_PROTOCOL_T0);
    status = SmartcardUpdateCardCapabilities(SmartcardExtension);
    if (status != STATUS_SUCCESS) return status;

    if (SmartcardExtension->IoRequest.ReplyBuffer != NULL &&
        SmartcardExtension->IoRequest.ReplyBufferLength >= caps.ATR.Length) {
        memcpy(SmartcardExtension->IoRequest.ReplyBuffer, caps.ATR.Buffer, caps.ATR.Length);
        if (SmartcardExtension->IoRequest.Information != NULL) {
            *SmartcardExtension->IoRequest.Information = caps.ATR.Length;
        }
    }
    return STATUS_SUCCESS;
}

NTSTATUS I2cPowerOff(PSMARTCARD_EXTENSION SmartcardExtension) {
    return PC_to_RDR_IccPowerOff(SmartcardExtension);
}

NTSTATUS I2cInit(PSMARTCARD_EXTENSION SmartcardExtension) {
    if (SmartcardExtension->IoRequest.RequestBufferLength < I2C_INIT_REQUEST_LENGTH) {
        return STATUS_INVALID_PARAMETER;
    }
    PREADER_EXTENSION reader = SmartcardExtension->ReaderExtension;
    reader->I2cPageSize = SmartcardExtension->IoRequest.RequestBuffer[0];
    reader->I2cAddressMode = SmartcardExtension->IoRequest.RequestBuffer[1];
    *SmartcardExtension->IoRequest.Information = 0;
    return STATUS_SUCCESS;
}

NTSTATUS I2cRead(PSMARTCARD_EXTENSION SmartcardExtension) {
    if (SmartcardExtension->IoRequest.RequestBufferLength < I2C_TRANSFER_REQUEST_HEAD) {
        return STATUS_INVALID_PARAMETER;
    }
    // Both numbers are taken before the reply is written: the two buffers may be one.
    const PUCHAR request = SmartcardExtension->IoRequest.RequestBuffer;
    ULONG address = ReadLe32(request);
    ULONG length = ReadLe32(request + 4);
    return I2cReadUsingCommand(SmartcardExtension, address, length);
}

NTSTATUS I2cWrite(PSMARTCARD_EXTENSION SmartcardExtension) {
    ULONG requestLength = SmartcardExtension->IoRequest.RequestBufferLength;
    if (requestLength < I2C_TRANSFER_REQUEST_HEAD) return STATUS_INVALID_PARAMETER;
    const PUCHAR request = SmartcardExtension->IoRequest.RequestBuffer;
    ULONG address = ReadLe32(request);
    ULONG length = ReadLe32(request + 4);
    if (length > requestLength - I2C_TRANSFER_REQUEST_HEAD) return STATUS_INVALID_PARAMETER;
    return I2cWriteUsingCommand(SmartcardExtension, address, length, request + I2C_TRANSFER_REQUEST_HEAD);
}

NTSTATUS I2cReadUsingCommand(PSMARTCARD_EXTENSION SmartcardExtension, ULONG Address, ULONG Length) {
    UCHAR mode = SmartcardExtension->ReaderExtension->I2cAddressMode;
    PUCHAR out = SmartcardExtension->IoRequest.ReplyBuffer;
    ULONG room = SmartcardExtension->IoRequest.ReplyBufferLength;
    if (room < Length) return STATUS_BUFFER_TOO_SMALL;
    ULONG largest = I2C_READ_CHUNK_TWO_BYTES;
    if (mode == 1) {
        if (BeyondOneByteReach(Address, Length)) return STATUS_INVALID_PARAMETER;
        largest = I2C_READ_CHUNK_ONE_BYTE;
    }

    UCHAR payload[I2C_BLOCK_HEAD + I2C_READ_CHUNK_TWO_BYTES];
    UCHAR reply[I2C_REPLY_ROOM];
    ULONG done = 0;
    while (done < Length) {
        ULONG address = Address + done;
        ULONG chunk = Length - done < largest ? Length - done : largest;
        if (mode == 2) chunk = WithinBank(address, chunk);

        ULONG payloadLength = BuildBlockCommand(payload, mode, address, chunk, TRUE, NULL);
        ULONG replyLength = 0;
        NTSTATUS status =
            SendChunk(SmartcardExtension, payload, payloadLength, I2C_READ_ATTEMPTS, reply, &replyLength);
        if (!NT_SUCCESS(status)) return status;
        // The head comes before the data; an answer without data would never get the read done,
        // and one with more than is left of the caller's buffer cannot be taken.
        if (replyLength <= I2C_BLOCK_HEAD) return STATUS_INVALID_PARAMETER;
        ULONG count = replyLength - I2C_BLOCK_HEAD;
        if (count > room - done) return STATUS_BUFFER_TOO_SMALL;
        memcpy(out + done, reply + I2C_BLOCK_HEAD, count);
        done += count;
    }
    *SmartcardExtension->IoRequest.Information = done;
    return STATUS_SUCCESS;
}

NTSTATUS I2cWriteUsingCommand(PSMARTCARD_EXTENSION SmartcardExtension, ULONG Address, ULONG Length,
                              const UCHAR* Data) {
    PREADER_EXTENSION reader = SmartcardExtension->ReaderExtension;
    UCHAR mode = reader->I2cAddressMode;
    if (mode == 0 || mode > 2) return STATUS_INVALID_PARAMETER;
    if (mode == 1 && BeyondOneByteReach(Address, Length)) return STATUS_INVALID_PARAMETER;
    ULONG page = reader->I2cPageSize != 0 ? reader->I2cPageSize : DefaultPageSize;

    // The first chunk ends where the start address's page ends; every later one is a page.
    ULONG offset = mode == 1 ? Address % 256 : Address % I2C_BANK_SIZE;
    ULONG chunk = page - offset % page;
    if (chunk > Length) chunk = Length;
    if (mode == 2) chunk = WithinBank(Address, chunk);

    UCHAR payload[I2C_BLOCK_HEAD + DefaultPageSize];
    UCHAR reply[I2C_REPLY_ROOM];
    ULONG done = 0;
    while (done < Length) {
        ULONG payloadLength = BuildBlockCommand(payload, mode, Address + done, chunk, FALSE, Data + done);
        ULONG replyLength = 0;
        NTSTATUS status =
            SendChunk(SmartcardExtension, payload, payloadLength, I2C_WRITE_ATTEMPTS, reply, &replyLength);
        if (!NT_SUCCESS(status)) return status;
        done += chunk;
        chunk = Length - done <= page ? Length - done : page;
        if (mode == 2) chunk = WithinBank(Address + done, chunk);
    }
    *SmartcardExtension->IoRequest.Information = 0;
    return STATUS_SUCCESS;
}
