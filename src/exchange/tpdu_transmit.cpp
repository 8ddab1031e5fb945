// The T=1 TPDU engine loop. The library builds each block the driver sends and digests each
// block the card answers; the loop only carries them, one block-exchange escape per block,
// and steps in where the reader knows more than the library: a card gone from the slot, a card
// that asks for more time (the reader's own deadline must grow too), and a card's abort.
//
// Invariant: nothing the reader returns is copied past SmartcardReply.BufferSize. A reply that
// does not fit is handed to the library as an empty block, the same as one that never came, so
// that it asks for the block again; a reply that keeps not fitting ends the command, and the
// card is resynchronised so that the next command starts in step with it.
#include "exchange/tpdu_transmit.h"

#include <string.h>

#include "link/ccid_commands.h"
#include "link/reader_escapes.h"
#include "records/reader_extension.h"

// The information field size announced to the card for its blocks.
#define TPDU_IFSD 251
#define TPDU_REPLY_CAPACITY 1024
// Seconds beyond the card's block waiting time that the reader may take to answer.
#define TPDU_ESCAPE_MARGIN_S 3
// Seconds an escape may take once the card has asked for a waiting time extension.
#define TPDU_WTX_TIMEOUT_S 165
// Oversized replies in a row that end the command.
#define TPDU_OVERSIZED_REPLIES_MAX 3

// Reply bytes: the reader's own byte, then the card's block.
#define REPLY_READER_BYTE 0
#define REPLY_NAD 1
#define REPLY_PCB 2
#define REPLY_INF 4

#define PCB_S_ABORT_REQUEST 0xC2
#define PCB_S_WTX_REQUEST 0xC3
// The library's state while it sends an S(IFS response).
#define T1_STATE_S_IFS_RESPONSE 0xE1

namespace {

// S(RESYNCH request): NAD 00, PCB C0, LEN 00, LRC C0.
const UCHAR ResynchronizationPayload[5] = {ESC_TPDU_TRANSMIT_T1, 0x00, 0xC0, 0x00, 0xC0};

struct BLOCK_REPLY {
    UCHAR Bytes[TPDU_REPLY_CAPACITY];
    ULONG Length;
};

// S(RESYNCH request) through the reader: on success the card's sequence numbers and the
// library's start again from 0. The answer block is not examined.
BOOLEAN Resynchronize(PSMARTCARD_EXTENSION SmartcardExtension, BLOCK_REPLY* Reply) {
    UCHAR payload[sizeof(ResynchronizationPayload)];
    memcpy(payload, ResynchronizationPayload, sizeof(payload));
    NTSTATUS status = PC_to_RDR_Escape(SmartcardExtension, payload, sizeof(payload), Reply->Bytes,
                                       sizeof(Reply->Bytes), &Reply->Length);
    if (!NT_SUCCESS(status)) return FALSE;
    SmartcardExtension->T1.RSN = 0;
    SmartcardExtension->T1.SSN = 0;
    return TRUE;
}

// Blocks the reader's own T=1 handling numbered before must not confuse either side. Once per
// card: the reader's T=1 is not used again for it, and a card the ATR checks sent to TPDU mode
// never had it.
VOID ResynchronizeOnce(PSMARTCARD_EXTENSION SmartcardExtension, BLOCK_REPLY* Reply) {
    PREADER_EXTENSION reader = SmartcardExtension->ReaderExtension;
    if (reader->T1Resynchronized || reader->T1TpduMode) return;
    if (Resynchronize(SmartcardExtension, Reply)) reader->T1Resynchronized = 1;
}

// One block to the card and its answer back. The reply is cleared first, so that bytes a short
// answer leaves out read as zero.
NTSTATUS ExchangeBlock(PSMARTCARD_EXTENSION SmartcardExtension, BLOCK_REPLY* Reply) {
    const SMARTCARD_REQUEST& request = SmartcardExtension->SmartcardRequest;
    memset(Reply, 0, sizeof(*Reply));
    // Only this exchange's error code may say that the card has gone.
    SmartcardExtension->ReaderExtension->LastCCIDError = 0;
    if (request.BufferLength > request.BufferSize || request.BufferLength > CCID_MAX_DATA_LENGTH - 1) {
        return STATUS_BUFFER_OVERFLOW;
    }
    UCHAR payload[CCID_MAX_DATA_LENGTH];
    payload[0] = ESC_TPDU_TRANSMIT_T1;
    if (request.BufferLength != 0) memcpy(payload + 1, request.Buffer, request.BufferLength);
    return PC_to_RDR_Escape(SmartcardExtension, payload, request.BufferLength + 1, Reply->Bytes,
                            sizeof(Reply->Bytes), &Reply->Length);
}

// A reply whose block would not fit the library's reply buffer, whether the reader delivered
// it or the transport found it longer than a reader message.
BOOLEAN IsOversized(PSMARTCARD_EXTENSION SmartcardExtension, NTSTATUS Status, const BLOCK_REPLY* Reply) {
    if (Status == STATUS_BUFFER_TOO_SMALL) return TRUE;
    return NT_SUCCESS(Status) && Reply->Length > 1 &&
           Reply->Length - 1 > SmartcardExtension->SmartcardReply.BufferSize;
}

// After a card's S(ABORT request), the reader reports the end of the aborted chain in its own
// form rather than as a block.
BOOLEAN IsAbortEnd(const BLOCK_REPLY* Reply) {
    const UCHAR* bytes = Reply->Bytes;
    return bytes[REPLY_READER_BYTE] == 0x00 && (bytes[1] == 0x80 || bytes[1] == 0x90) && bytes[2] == 0x00;
}

VOID HandBlockToLibrary(PSMARTCARD_EXTENSION SmartcardExtension, const BLOCK_REPLY* Reply) {
    ULONG blockLength = Reply->Length > 1 ? Reply->Length - 1 : 0;
    if (blockLength != 0) memcpy(SmartcardExtension->SmartcardReply.Buffer, Reply->Bytes + 1, blockLength);
    SmartcardExtension->SmartcardReply.BufferLength = blockLength;
}

// The library's machine back at the start of a command, for one the loop ends itself: the
// next command must not take up where this one stopped.
VOID EndCommand(PSMARTCARD_EXTENSION SmartcardExtension) {
    SmartcardExtension->T1.WaitForReply = FALSE;
    SmartcardExtension->T1.State = T1_START;
    *SmartcardExtension->IoRequest.Information = 0;
}

NTSTATUS ExchangeBlocks(PSMARTCARD_EXTENSION SmartcardExtension, BLOCK_REPLY* Reply) {
    PREADER_EXTENSION reader = SmartcardExtension->ReaderExtension;
    PT1_DATA t1 = &SmartcardExtension->T1;
    BOOLEAN abortSeen = FALSE;
    ULONG oversizedInARow = 0;
    for (;;) {
        SmartcardExtension->SmartcardRequest.BufferLength = 0;
        NTSTATUS status = SmartcardT1Request(SmartcardExtension);
        if (!NT_SUCCESS(status)) return status;

        status = ExchangeBlock(SmartcardExtension, Reply);
        if (!NT_SUCCESS(status) && reader->LastCCIDError == CCID_ERR_MUTE_NO_CARD) {
            EndCommand(SmartcardExtension);
            return STATUS_NO_MEDIA;
        }
        if (IsOversized(SmartcardExtension, status, Reply)) {
            if (++oversizedInARow >= TPDU_OVERSIZED_REPLIES_MAX) {
                // The card has answered a block the library never took: without this the
                // next command would meet that answer.
                Resynchronize(SmartcardExtension, Reply);
                EndCommand(SmartcardExtension);
                return STATUS_BUFFER_OVERFLOW;
            }
            SmartcardExtension->SmartcardReply.BufferLength = 0;
        } else if (!NT_SUCCESS(status)) {
            oversizedInARow = 0;
            SmartcardExtension->SmartcardReply.BufferLength = 0;
        } else {
            oversizedInARow = 0;
            // The reply was cleared before the exchange: what a short one leaves out reads as 0.
            UCHAR pcb = Reply->Bytes[REPLY_PCB];
            if (pcb == PCB_S_WTX_REQUEST) {
                // The card works on; the reader must wait as long as it does.
                reader->EscapeTimeout = TPDU_WTX_TIMEOUT_S;
                SetWtx(SmartcardExtension, Reply->Bytes[REPLY_INF]);
            }
            if (abortSeen) {
                abortSeen = FALSE;
                if (IsAbortEnd(Reply)) {
                    EndCommand(SmartcardExtension);
                    return STATUS_CANCELLED;
                }
            }
            if (pcb == PCB_S_ABORT_REQUEST) abortSeen = TRUE;
            HandBlockToLibrary(SmartcardExtension, Reply);
        }

        // Back to I-blocks once the library has answered the card's S(IFS request) in the
        // middle of them.
        if (t1->State == T1_STATE_S_IFS_RESPONSE && t1->PrevState == T1_I_BLOCK) t1->State = T1_I_BLOCK;

        status = SmartcardT1Reply(SmartcardExtension);
        // The reader's handling of the card's abort spends a send sequence number that the
        // library does not count.
        if (abortSeen) t1->SSN ^= 1;
        if (status != STATUS_MORE_PROCESSING_REQUIRED) return status;
    }
}

}  // namespace

NTSTATUS TPDUTransmitT1(PSMARTCARD_EXTENSION SmartcardExtension) {
    PREADER_EXTENSION reader = SmartcardExtension->ReaderExtension;
    BLOCK_REPLY reply;
    SmartcardExtension->T1.IFSD = TPDU_IFSD;
    reader->EscapeTimeout = SmartcardExtension->CardCapabilities.T1.BWT / 1000000 + TPDU_ESCAPE_MARGIN_S;
    ResynchronizeOnce(SmartcardExtension, &reply);
    NTSTATUS status = ExchangeBlocks(SmartcardExtension, &reply);
    reader->EscapeTimeout = 0;
    return status;
}
