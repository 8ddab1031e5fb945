// Two- and three-wire memory cards. The reader's firmware knows their read and write protocols;
// the driver only splits long transfers into chunks and moves the card address on. For the answer
// to reset there are four methods, because older firmware cannot clock the answer out itself: the
// firmware's own reset-and-answer escape, the transparent exchange escape, the same exchange played
// one register write at a time, and the type-2 read-out. Which one a reader gets depends on its
// variant and firmware, as the table below says.
//
// A vendor request's request and reply may be the same buffer: every handler takes the request's
// fields before it stores a reply byte, and the transparent request, which reads its steps chunk
// by chunk, never writes where steps still to be read lie.
#include "memcard/sync_cards.h"

#include <string.h>

#include "link/ccid_commands.h"
#include "link/reader_escapes.h"
#include "memcard/sync_primitives.h"
#include "platform/card_state.h"
#include "records/reader_extension.h"

#define ATR_TS 0x3B
#define ATR_T0_SHORT_ANSWER 0x04  // four historical bytes
#define ATR_T0_TYPE2_ANSWER 0x08  // eight historical bytes
#define SHORT_ANSWER_BYTES 4
#define TYPE2_ANSWER_BYTES 8

#define SYNC_READ_PAYLOAD 7
#define SYNC_WRITE_HEAD 6
#define SYNC_C4C8_LEVEL_BYTE 2

// Steps of the transparent power-ups.
#define STEP_IDLE 0xCC         // reset and clock low, data released
#define STEP_RESET 0xDD        // reset high, clock low
#define STEP_RESET_CLOCK 0xFF  // reset high, clock high
#define STEP_READ_BIT 0xEC     // one clock pulse; the sample is the card's bit
#define ANSWER_STEPS 41
#define TYPE2_STEPS 65

typedef NTSTATUS (*SYNC_POWER_UP_METHOD)(PSMARTCARD_EXTENSION SmartcardExtension);

enum { SYNC_VARIANT_A, SYNC_VARIANT_B, SYNC_VARIANT_NONE };

// One row of the method choice: firmware versions and builds are ranges, both ends included.
typedef struct _SYNC_POWER_UP_CHOICE {
    UCHAR Variant;
    ULONG VersionLow;
    ULONG VersionHigh;
    ULONG BuildLow;
    ULONG BuildHigh;
    SYNC_POWER_UP_METHOD Method;
} SYNC_POWER_UP_CHOICE;

#define NO_LIMIT 0xFFFFFFFFUL

// Which firmware can clock a synchronous answer out itself, and which only knows the transparent
// exchange or the register bits. Every variant, version and build falls in exactly one row.
static const SYNC_POWER_UP_CHOICE SyncPowerUpChoices[] = {
    {SYNC_VARIANT_B, 0, 100, 0, NO_LIMIT, SyncPowerUpUsingTransparentIO},
    {SYNC_VARIANT_B, 101, NO_LIMIT, 0, NO_LIMIT, SyncPowerUpUsingFwCmd},
    {SYNC_VARIANT_A, 0, 102, 0, NO_LIMIT, SyncPowerUpUsingTransparentIO},
    {SYNC_VARIANT_A, 103, 103, 0, NO_LIMIT, SyncPowerUpUsingWriteBit},
    {SYNC_VARIANT_A, 104, NO_LIMIT, 0, NO_LIMIT, SyncPowerUpUsingFwCmd},
    {SYNC_VARIANT_NONE, 0, 199, 0, NO_LIMIT, SyncPowerUpUsingTransparentIO},
    {SYNC_VARIANT_NONE, 200, 200, 0, NO_LIMIT, SyncPowerUpUsingWriteBit},
    {SYNC_VARIANT_NONE, 201, 201, 3, NO_LIMIT, SyncPowerUpUsingFwCmd},
    {SYNC_VARIANT_NONE, 201, 201, 0, 2, SyncPowerUpUsingWriteBit},
    {SYNC_VARIANT_NONE, 202, NO_LIMIT, 0, NO_LIMIT, SyncPowerUpUsingFwCmd},
};

static ULONG ReadLe32(const UCHAR* Bytes) {
    return (ULONG)Bytes[0] | ((ULONG)Bytes[1] << 8) | ((ULONG)Bytes[2] << 16) | ((ULONG)Bytes[3] << 24);
}

static ULONG BytesForBits(ULONG Bits) {
    return Bits / 8 + (Bits % 8 != 0);
}

static ULONG Smaller(ULONG A, ULONG B) {
    return A < B ? A : B;
}

static VOID SetInformation(PSMARTCARD_EXTENSION SmartcardExtension, ULONG Value) {
    if (SmartcardExtension->IoRequest.Information != NULL) *SmartcardExtension->IoRequest.Information = Value;
}

// The control and address bytes of the chunk that starts Done bytes after the request's address.
// A three-wire card's address has ten bits: bits 8 and 9 travel in bits 6 and 7 of the control byte.
static VOID SyncChunkAddress(UCHAR Wires, UCHAR Control, UCHAR Address, ULONG Done, PUCHAR ChunkControl,
                             PUCHAR ChunkAddress) {
    if (Wires == 2) {
        *ChunkControl = Control;
        *ChunkAddress = (UCHAR)((Address + Done) % 256);
        return;
    }
    const ULONG t = Address + Done + 256 * (ULONG)(Control / 64);
    *ChunkControl = (UCHAR)(Control % 64 + 64 * ((t / 256) % 4));
    *ChunkAddress = (UCHAR)(t % 256);
}

// The reset-and-answer escape into a cleared reply area, so that what a short reply leaves out
// reads as 0x00.
static NTSTATUS SyncResetAndAnswer(PSMARTCARD_EXTENSION SmartcardExtension, PUCHAR Reply,
                                   PULONG ReplyLength) {
    UCHAR payload[1] = {ESC_SYNC_RESET_AND_ATR};
    RtlZeroMemory(Reply, SYNC_ANSWER_REPLY_ROOM);
    *ReplyLength = 0;
    return PC_to_RDR_Escape(SmartcardExtension, payload, sizeof(payload), Reply, SYNC_ANSWER_REPLY_ROOM,
                            ReplyLength);
}

// First step of the two- and three-wire methods: a card that answers nothing but ones or nothing
// but zeros is no such card.
static NTSTATUS SyncCheckAnswer(PSMARTCARD_EXTENSION SmartcardExtension, PUCHAR Reply, PULONG ReplyLength) {
    NTSTATUS status = SyncResetAndAnswer(SmartcardExtension, Reply, ReplyLength);
    if (status != STATUS_SUCCESS) return status;
    BOOLEAN allOnes = TRUE;
    BOOLEAN allZeros = TRUE;
    for (ULONG i = 1; i <= SHORT_ANSWER_BYTES; ++i) {
        if (Reply[i] != 0xFF) allOnes = FALSE;
        if (Reply[i] != 0x00) allZeros = FALSE;
    }
    return allOnes || allZeros ? STATUS_UNRECOGNIZED_MEDIA : STATUS_SUCCESS;
}

// The common ending: the ATR in CardCapabilities already, its length given.
static NTSTATUS SyncFinishPowerUp(PSMARTCARD_EXTENSION SmartcardExtension, UCHAR AtrLength) {
    PSCARD_CARD_CAPABILITIES caps = &SmartcardExtension->CardCapabilities;
    SetCardAtr(SmartcardExtension, caps->ATR.Buffer, AtrLength);
    SetCardStateAndProtocol(SmartcardExtension, SCARD_SPECIFIC, SCARD_PROTOCOL_T0);
    NTSTATUS status = SmartcardUpdateCardCapabilities(SmartcardExtension);
    if (status != STATUS_SUCCESS) return status;
    if (SmartcardExtension->IoRequest.ReplyBuffer != NULL &&
        SmartcardExtension->IoRequest.ReplyBufferLength >= caps->ATR.Length) {
        memcpy(SmartcardExtension->IoRequest.ReplyBuffer, caps->ATR.Buffer, caps->ATR.Length);
        SetInformation(SmartcardExtension, caps->ATR.Length);
    }
    return STATUS_SUCCESS;
}

// The 41 steps that reset the card and clock 32 answer bits out of it, as an escape payload.
static VOID SyncBuildAnswerSteps(PUCHAR Payload) {
    static const UCHAR prologue[] = {STEP_IDLE,  STEP_IDLE,        STEP_IDLE,  STEP_IDLE,
                                     STEP_RESET, STEP_RESET_CLOCK, STEP_RESET, STEP_IDLE};
    Payload[0] = ESC_SYNC_TRANSPARENT_IO;
    Payload[1] = 0;
    memcpy(Payload + SYNC_TRANSPARENT_HEAD, prologue, sizeof(prologue));
    memset(Payload + SYNC_TRANSPARENT_HEAD + sizeof(prologue), STEP_READ_BIT, 32);
    Payload[SYNC_TRANSPARENT_HEAD + ANSWER_STEPS - 1] = STEP_IDLE;
}

// Steps 4 and 5 of the transparent methods. Samples 0 to 7 are in byte 1; the sample taken after
// reset fell, before the first clock pulse, is the card's first bit.
static NTSTATUS SyncFinishTransparentAnswer(PSMARTCARD_EXTENSION SmartcardExtension, PUCHAR Samples) {
    Samples[2] = (UCHAR)((Samples[2] & 0xFE) | (Samples[1] >> 7));
    PUCHAR atr = SmartcardExtension->CardCapabilities.ATR.Buffer;
    atr[0] = ATR_TS;
    atr[1] = ATR_T0_SHORT_ANSWER;
    memcpy(atr + 2, Samples + 2, SHORT_ANSWER_BYTES);
    return SyncFinishPowerUp(SmartcardExtension, 2 + SHORT_ANSWER_BYTES);
}

NTSTATUS SyncPowerUpUsingFwCmd(PSMARTCARD_EXTENSION SmartcardExtension) {
    UCHAR reply[SYNC_ANSWER_REPLY_ROOM];
    ULONG length;
    NTSTATUS status = SyncCheckAnswer(SmartcardExtension, reply, &length);
    if (status != STATUS_SUCCESS) return status;
    // The check has seen a byte other than 0x00 in bytes 1 to 4, so the reply holds byte 1 at least.
    const ULONG answerBytes = length - 1;
    PUCHAR atr = SmartcardExtension->CardCapabilities.ATR.Buffer;
    atr[0] = ATR_TS;
    atr[1] = ATR_T0_SHORT_ANSWER;
    memcpy(atr + 2, reply + 1, answerBytes);
    return SyncFinishPowerUp(SmartcardExtension, (UCHAR)(2 + answerBytes));
}

// The answer check, then the hold line cleared so that the steps raise it again.
static NTSTATUS SyncPrepareTransparentAnswer(PSMARTCARD_EXTENSION SmartcardExtension) {
    UCHAR reply[SYNC_ANSWER_REPLY_ROOM];
    ULONG length;
    NTSTATUS status = SyncCheckAnswer(SmartcardExtension, reply, &length);
    if (status != STATUS_SUCCESS) return status;
    return WriteBit(SmartcardExtension, SYNC_CONTACT_REGISTER, SYNC_LINE_HOLD, 0);
}

NTSTATUS SyncPowerUpUsingTransparentIO(PSMARTCARD_EXTENSION SmartcardExtension) {
    NTSTATUS status = SyncPrepareTransparentAnswer(SmartcardExtension);
    if (!NT_SUCCESS(status)) return status;
    UCHAR payload[SYNC_TRANSPARENT_HEAD + ANSWER_STEPS];
    SyncBuildAnswerSteps(payload);
    UCHAR samples[SYNC_POWER_UP_REPLY_ROOM] = {0};
    ULONG length = 0;
    status =
        PC_to_RDR_Escape(SmartcardExtension, payload, sizeof(payload), samples, sizeof(samples), &length);
    if (!NT_SUCCESS(status)) return status;
    return SyncFinishTransparentAnswer(SmartcardExtension, samples);
}

NTSTATUS SyncPowerUpUsingWriteBit(PSMARTCARD_EXTENSION SmartcardExtension) {
    NTSTATUS status = SyncPrepareTransparentAnswer(SmartcardExtension);
    if (!NT_SUCCESS(status)) return status;
    UCHAR payload[SYNC_TRANSPARENT_HEAD + ANSWER_STEPS];
    SyncBuildAnswerSteps(payload);
    UCHAR samples[SYNC_POWER_UP_REPLY_ROOM] = {0};
    ULONG count = 0;
    status = MyTranparentIo(SmartcardExtension, payload, sizeof(payload), samples, sizeof(samples), &count);
    if (!NT_SUCCESS(status)) return status;
    return SyncFinishTransparentAnswer(SmartcardExtension, samples);
}

NTSTATUS SyncPowerUpType2Card(PSMARTCARD_EXTENSION SmartcardExtension) {
    UCHAR reply[SYNC_ANSWER_REPLY_ROOM];
    ULONG length;
    NTSTATUS status = SyncResetAndAnswer(SmartcardExtension, reply, &length);
    if (!NT_SUCCESS(status)) return status;

    // One clock pulse, then the control line that lets the card talk.
    static const UCHAR lineWrites[][2] = {{SYNC_LINE_CLOCK, 1}, {SYNC_LINE_CLOCK, 0}, {SYNC_LINE_SELECT, 1}};
    for (ULONG i = 0; i < sizeof(lineWrites) / sizeof(lineWrites[0]); ++i) {
        status = WriteBit(SmartcardExtension, SYNC_CONTACT_REGISTER, lineWrites[i][0], lineWrites[i][1]);
        if (!NT_SUCCESS(status)) return status;
    }

    UCHAR payload[SYNC_TRANSPARENT_HEAD + TYPE2_STEPS];
    payload[0] = ESC_SYNC_TRANSPARENT_IO;
    payload[1] = 0;
    memset(payload + SYNC_TRANSPARENT_HEAD, STEP_READ_BIT, TYPE2_STEPS - 1);
    payload[SYNC_TRANSPARENT_HEAD + TYPE2_STEPS - 1] = STEP_IDLE;
    UCHAR samples[SYNC_POWER_UP_REPLY_ROOM] = {0};
    ULONG count = 0;
    status = MyTranparentIo(SmartcardExtension, payload, sizeof(payload), samples, sizeof(samples), &count);
    if (!NT_SUCCESS(status)) return status;

    // The card sends its most significant bit first; the samples pack the first bit into bit 0.
    BOOLEAN onlyFilled = TRUE;
    for (ULONG i = 1; i <= TYPE2_ANSWER_BYTES; ++i) {
        samples[i] = MirrorByte(samples[i]);
        if (samples[i] != 0x00 && samples[i] != 0xFF) onlyFilled = FALSE;
    }
    if (onlyFilled) return STATUS_UNRECOGNIZED_MEDIA;

    PUCHAR atr = SmartcardExtension->CardCapabilities.ATR.Buffer;
    atr[0] = ATR_TS;
    atr[1] = ATR_T0_TYPE2_ANSWER;
    memcpy(atr + 2, samples + 1, TYPE2_ANSWER_BYTES);
    return SyncFinishPowerUp(SmartcardExtension, 2 + TYPE2_ANSWER_BYTES);
}

static SYNC_POWER_UP_METHOD SyncChooseMethod(PREADER_EXTENSION Reader) {
    const UCHAR variant = Reader->ReaderVariantB == 1   ? SYNC_VARIANT_B
                          : Reader->ReaderVariantA == 1 ? SYNC_VARIANT_A
                                                        : SYNC_VARIANT_NONE;
    const ULONG version = Reader->FirmwareVersion;
    const ULONG build = Reader->FirmwareBuild;
    for (ULONG i = 0; i < sizeof(SyncPowerUpChoices) / sizeof(SyncPowerUpChoices[0]); ++i) {
        const SYNC_POWER_UP_CHOICE* row = &SyncPowerUpChoices[i];
        if (row->Variant == variant && version >= row->VersionLow && version <= row->VersionHigh &&
            build >= row->BuildLow && build <= row->BuildHigh) {
            return row->Method;
        }
    }
    return NULL;
}

NTSTATUS SyncPowerUp(PSMARTCARD_EXTENSION SmartcardExtension) {
    PREADER_EXTENSION reader = SmartcardExtension->ReaderExtension;
    SYNC_POWER_UP_METHOD method = SyncChooseMethod(reader);
    NTSTATUS status = method != NULL ? method(SmartcardExtension) : STATUS_UNRECOGNIZED_MEDIA;
    if (status != STATUS_SUCCESS && reader->bSyncPowerUpTypes == 1)
        return SyncPowerUpType2Card(SmartcardExtension);
    return status;
}

NTSTATUS SyncPowerOff(PSMARTCARD_EXTENSION SmartcardExtension) {
    return PC_to_RDR_IccPowerOff(SmartcardExtension);
}

NTSTATUS SyncResetCardAndReadATR(PSMARTCARD_EXTENSION SmartcardExtension) {
    NTSTATUS status = SyncPowerOff(SmartcardExtension);
    if (!NT_SUCCESS(status)) return status;
    UCHAR reply[SYNC_ANSWER_REPLY_ROOM];
    ULONG length;
    return SyncResetAndAnswer(SmartcardExtension, reply, &length);
}

NTSTATUS SyncTransfer(PSMARTCARD_EXTENSION SmartcardExtension, UCHAR Wires) {
    if (Wires != 2 && Wires != 3) return STATUS_INVALID_PARAMETER;
    const PUCHAR request = SmartcardExtension->IoRequest.RequestBuffer;
    if (request == NULL || SmartcardExtension->IoRequest.RequestBufferLength < SYNC_REQUEST_DATA + 1) {
        return STATUS_INVALID_PARAMETER;
    }
    const ULONG total = BytesForBits(ReadLe32(request + SYNC_REQUEST_WORD1));
    const UCHAR control = request[SYNC_REQUEST_CONTROL];
    const UCHAR address = request[SYNC_REQUEST_ADDRESS];
    const UCHAR data = request[SYNC_REQUEST_DATA];

    const PUCHAR out = SmartcardExtension->IoRequest.ReplyBuffer;
    const ULONG room = SmartcardExtension->IoRequest.ReplyBufferLength;
    if (room < total) return STATUS_BUFFER_TOO_SMALL;
    if (out == NULL && room != 0) return STATUS_INVALID_PARAMETER;

    ULONG done = 0;
    NTSTATUS status;
    do {
        const ULONG chunk = Smaller(total - done, SYNC_READ_CHUNK);
        UCHAR payload[SYNC_READ_PAYLOAD] = {
            ESC_SYNC_TRANSFER, Wires, (UCHAR)(chunk >> 8), (UCHAR)chunk, 0, 0, data};
        SyncChunkAddress(Wires, control, address, done, &payload[4], &payload[5]);
        UCHAR reply[SYNC_DATA_REPLY_ROOM];
        ULONG length = 0;
        status =
            PC_to_RDR_Escape(SmartcardExtension, payload, sizeof(payload), reply, sizeof(reply), &length);
        if (!NT_SUCCESS(status)) return status;
        // Byte 0 at least; the bytes read must fit after those already there, and a chunk that
        // brings nothing would never end the read.
        if (length == 0) return STATUS_INVALID_PARAMETER;
        const ULONG got = length - 1;
        if (got > room - done) return STATUS_BUFFER_TOO_SMALL;
        if (got == 0 && chunk != 0) return STATUS_INVALID_PARAMETER;
        if (got != 0) memcpy(out + done, reply + 1, got);
        done += got;
    } while (status == STATUS_SUCCESS && done < total);
    SetInformation(SmartcardExtension, done);
    return status;
}

NTSTATUS SyncWriteBlock(PSMARTCARD_EXTENSION SmartcardExtension, UCHAR Wires) {
    if (Wires != 2 && Wires != 3) return STATUS_INVALID_PARAMETER;
    const PUCHAR request = SmartcardExtension->IoRequest.RequestBuffer;
    const ULONG requestLength = SmartcardExtension->IoRequest.RequestBufferLength;
    if (request == NULL || requestLength < SYNC_REQUEST_DATA) return STATUS_INVALID_PARAMETER;
    // The bit count covers the control and address bytes, and the request must hold the data it
    // announces.
    const ULONG bits = ReadLe32(request + SYNC_REQUEST_WORD0);
    if (bits < 16) return STATUS_INVALID_PARAMETER;
    const ULONG total = BytesForBits(bits) - 2;
    if (requestLength - SYNC_REQUEST_DATA < total) return STATUS_INVALID_PARAMETER;
    const UCHAR control = request[SYNC_REQUEST_CONTROL];
    const UCHAR address = request[SYNC_REQUEST_ADDRESS];

    ULONG done = 0;
    NTSTATUS status;
    do {
        const ULONG chunk = Smaller(total - done, SYNC_WRITE_CHUNK);
        UCHAR payload[SYNC_WRITE_HEAD + SYNC_WRITE_CHUNK];
        payload[0] = ESC_SYNC_WRITE_BLOCK;
        payload[1] = Wires;
        payload[2] = (UCHAR)(chunk >> 8);
        payload[3] = (UCHAR)chunk;
        SyncChunkAddress(Wires, control, address, done, &payload[4], &payload[5]);
        if (chunk != 0) memcpy(payload + SYNC_WRITE_HEAD, request + SYNC_REQUEST_DATA + done, chunk);
        UCHAR reply[SYNC_DATA_REPLY_ROOM];
        ULONG length = 0;
        status = PC_to_RDR_Escape(SmartcardExtension, payload, SYNC_WRITE_HEAD + chunk, reply, sizeof(reply),
                                  &length);
        if (!NT_SUCCESS(status)) return status;
        done += chunk;
    } while (status == STATUS_SUCCESS && done < total);
    SetInformation(SmartcardExtension, 0);
    return status;
}

NTSTATUS SyncTransparentIo(PSMARTCARD_EXTENSION SmartcardExtension) {
    const PUCHAR request = SmartcardExtension->IoRequest.RequestBuffer;
    const ULONG requestLength = SmartcardExtension->IoRequest.RequestBufferLength;
    if (request == NULL || requestLength < SYNC_REQUEST_CONTROL) return STATUS_INVALID_PARAMETER;
    const ULONG steps = ReadLe32(request + SYNC_REQUEST_WORD0);
    const UCHAR mode = request[SYNC_REQUEST_WORD1];
    if (requestLength - SYNC_REQUEST_CONTROL < steps) return STATUS_INVALID_PARAMETER;

    // Each chunk's samples are packed on their own and the chunks' bytes concatenated, so a chunk
    // that is not a multiple of eight steps adds a partial byte: the room needed is more than the
    // steps / 8 of a single exchange.
    const ULONG fullChunks = steps / SYNC_TRANSPARENT_CHUNK;
    const ULONG needed =
        fullChunks * BytesForBits(SYNC_TRANSPARENT_CHUNK) + BytesForBits(steps % SYNC_TRANSPARENT_CHUNK);
    const PUCHAR out = SmartcardExtension->IoRequest.ReplyBuffer;
    const ULONG room = SmartcardExtension->IoRequest.ReplyBufferLength;
    if (room < needed) return STATUS_BUFFER_TOO_SMALL;
    if (out == NULL && room != 0) return STATUS_INVALID_PARAMETER;

    // The steps are read chunk by chunk. That stays clear of the reply even in a shared buffer: a
    // chunk's samples are never more than an eighth of its steps (checked below), so the bytes
    // appended always end before the steps still to be read begin.
    ULONG sent = 0;
    ULONG appended = 0;
    NTSTATUS status;
    do {
        const ULONG chunk = Smaller(steps - sent, SYNC_TRANSPARENT_CHUNK);
        UCHAR payload[SYNC_TRANSPARENT_HEAD + SYNC_TRANSPARENT_CHUNK];
        payload[0] = ESC_SYNC_TRANSPARENT_IO;
        payload[1] = mode;
        if (chunk != 0) memcpy(payload + SYNC_TRANSPARENT_HEAD, request + SYNC_REQUEST_CONTROL + sent, chunk);
        UCHAR reply[SYNC_DATA_REPLY_ROOM];
        ULONG length = 0;
        status = PC_to_RDR_Escape(SmartcardExtension, payload, SYNC_TRANSPARENT_HEAD + chunk, reply,
                                  sizeof(reply), &length);
        if (!NT_SUCCESS(status)) return status;
        if (length == 0) return STATUS_INVALID_PARAMETER;
        const ULONG got = length - 1;
        if (got > room - appended) return STATUS_BUFFER_TOO_SMALL;
        if (got > BytesForBits(chunk)) return STATUS_INVALID_PARAMETER;
        if (got != 0) memcpy(out + appended, reply + 1, got);
        appended += got;
        sent += chunk;
    } while (status == STATUS_SUCCESS && sent < steps);
    SetInformation(SmartcardExtension, appended);
    return status;
}

NTSTATUS Sync_RW_C4C8(PSMARTCARD_EXTENSION SmartcardExtension, UCHAR Operation, PUCHAR Level) {
    if (Operation < SYNC_C4C8_WRITE_C4 || Operation > SYNC_C4C8_READ_C8 || Level == NULL) {
        return STATUS_INVALID_PARAMETER;
    }
    // A read carries no level of the caller's: 0 goes in its place.
    const BOOLEAN write = Operation == SYNC_C4C8_WRITE_C4 || Operation == SYNC_C4C8_WRITE_C8;
    UCHAR payload[3] = {ESC_SYNC_RW_C4C8, Operation, write ? *Level : (UCHAR)0};
    UCHAR reply[SYNC_C4C8_REPLY_ROOM];
    ULONG length = 0;
    NTSTATUS status =
        PC_to_RDR_Escape(SmartcardExtension, payload, sizeof(payload), reply, sizeof(reply), &length);
    if (!NT_SUCCESS(status)) return status;
    if (length <= SYNC_C4C8_LEVEL_BYTE) return STATUS_INVALID_PARAMETER;
    *Level = reply[SYNC_C4C8_LEVEL_BYTE];
    return status;
}
