// Port register transport. Every wait is a busy poll of the status register against a kernel
// timer armed for the wait's deadline; the reader answers only when the card has, so the
// first reply byte may take seconds while every other step has a 1000 ms deadline.
#include "link/port_transport.h"

#include "platform/kernel_wrappers.h"
#include "records/reader_extension.h"

static PUCHAR PortAddress(PREADER_EXTENSION Reader, USHORT Index) {
    return (PUCHAR)(ULONG_PTR)(Reader->PortBase + Index);
}

NTSTATUS ReadRegister(PSMARTCARD_EXTENSION SmartcardExtension, USHORT Index, PUCHAR Value) {
    *Value = READ_PORT_UCHAR(PortAddress(SmartcardExtension->ReaderExtension, Index));
    return STATUS_SUCCESS;
}

NTSTATUS WriteRegister(PSMARTCARD_EXTENSION SmartcardExtension, USHORT Index, UCHAR Value) {
    WRITE_PORT_UCHAR(PortAddress(SmartcardExtension->ReaderExtension, Index), Value);
    return STATUS_SUCCESS;
}

// Polls the status register until (status & Mask) == Wanted or the deadline passes. The expiry
// test comes before the condition test: a status read that shows the condition but falls
// after the deadline still counts as a time-out.
static NTSTATUS WaitForStatus(PSMARTCARD_EXTENSION SmartcardExtension, UCHAR Mask, UCHAR Wanted,
                              LONGLONG DeadlineMs) {
    KTIMER timer;
    BV_InitializeTimer(&timer);
    BV_SetTimer(&timer, DeadlineMs);
    for (;;) {
        UCHAR status;
        ReadRegister(SmartcardExtension, REG_STATUS, &status);
        if (BV_ReadStateTimer(&timer)) return STATUS_IO_TIMEOUT;
        if ((status & Mask) == Wanted) break;
    }
    BV_CancelTimer(&timer);
    return STATUS_SUCCESS;
}

static LONGLONG CurrentDeadlineMs(PREADER_EXTENSION Reader) {
    if (Reader->UseShortTimeout == 1) return SHORT_TIMEOUT_MS;
    return (LONGLONG)Reader->ReplyTimeout * 1000;
}

NTSTATUS WaitUntilBulkOutIsReady(PSMARTCARD_EXTENSION SmartcardExtension) {
    return WaitForStatus(SmartcardExtension, BulkOutBusy, 0, CurrentDeadlineMs(SmartcardExtension->ReaderExtension));
}

NTSTATUS WaitUntilBulkInIsReady(PSMARTCARD_EXTENSION SmartcardExtension) {
    return WaitForStatus(SmartcardExtension, BulkInReady, BulkInReady,
                         CurrentDeadlineMs(SmartcardExtension->ReaderExtension));
}

NTSTATUS SyncControl(PSMARTCARD_EXTENSION SmartcardExtension, UCHAR Value) {
    SmartcardExtension->ReaderExtension->UseShortTimeout = 1;
    NTSTATUS status = WaitUntilBulkOutIsReady(SmartcardExtension);
    if (!NT_SUCCESS(status)) return status;
    WriteRegister(SmartcardExtension, REG_CONTROL, Value);
    return WaitUntilBulkOutIsReady(SmartcardExtension);
}

NTSTATUS WriteBuffer(PSMARTCARD_EXTENSION SmartcardExtension, ULONG Length, PUCHAR Bytes) {
    SmartcardExtension->ReaderExtension->UseShortTimeout = 1;
    for (ULONG i = 0; i < Length; ++i) {
        if (!NT_SUCCESS(WaitUntilBulkOutIsReady(SmartcardExtension))) return STATUS_IO_TIMEOUT;
        WriteRegister(SmartcardExtension, REG_DATA, Bytes[i]);
    }
    return STATUS_SUCCESS;
}

// Reads one byte of a reply, after waiting for the reader to have it.
static NTSTATUS ReadReplyByte(PSMARTCARD_EXTENSION SmartcardExtension, PUCHAR Byte) {
    NTSTATUS status = WaitUntilBulkInIsReady(SmartcardExtension);
    if (!NT_SUCCESS(status)) return status;
    return ReadRegister(SmartcardExtension, REG_DATA, Byte);
}

NTSTATUS ReadBuffer(PSMARTCARD_EXTENSION SmartcardExtension, ULONG BufferSize, PUCHAR Buffer, PULONG Length) {
    PREADER_EXTENSION reader = SmartcardExtension->ReaderExtension;
    // Only the first byte of a reply waits as long as the card may take.
    reader->UseShortTimeout = 0;
    // The message type and dwLength come first; they tell how much follows. The buffer may
    // be shorter than these five bytes, so they land in a local copy first.
    UCHAR head[5];
    for (ULONG i = 0; i < sizeof(head); ++i) {
        NTSTATUS status = ReadReplyByte(SmartcardExtension, &head[i]);
        if (!NT_SUCCESS(status)) return status;
        reader->UseShortTimeout = 1;
    }
    ULONG dwLength = (ULONG)head[1] | ((ULONG)head[2] << 8) | ((ULONG)head[3] << 16) | ((ULONG)head[4] << 24);
    if ((ULONGLONG)dwLength + CCID_HEADER_LENGTH > BufferSize) return STATUS_BUFFER_TOO_SMALL;
    memcpy(Buffer, head, sizeof(head));
    for (ULONG i = 0; i < dwLength + 5; ++i) {
        NTSTATUS status = ReadReplyByte(SmartcardExtension, &Buffer[sizeof(head) + i]);
        if (!NT_SUCCESS(status)) return status;
    }
    *Length = dwLength + CCID_HEADER_LENGTH;
    return STATUS_SUCCESS;
}

NTSTATUS Abort(PSMARTCARD_EXTENSION SmartcardExtension) {
    WriteRegister(SmartcardExtension, REG_CONTROL, ControlAbort);
    BV_Wait(10);
    WriteRegister(SmartcardExtension, REG_CONTROL, ControlAbort);
    // The reader takes bytes again once it has dropped the exchange.
    return WaitForStatus(SmartcardExtension, BulkOutBusy, 0, SHORT_TIMEOUT_MS);
}

// Reads replies until one is more than a time-extension request. Each reply overwrites the
// one before; the caller sees only the last.
static NTSTATUS ReceiveReplies(PSMARTCARD_EXTENSION SmartcardExtension, PUCHAR Reply, ULONG ReplySize,
                               PULONG ReplyLength) {
    PREADER_EXTENSION reader = SmartcardExtension->ReaderExtension;
    for (ULONG acknowledged = 0;; ++acknowledged) {
        NTSTATUS status = ReadBuffer(SmartcardExtension, ReplySize, Reply, ReplyLength);
        if (!NT_SUCCESS(status)) return status;
        if (reader->bLimitTimeExtension == 1 && acknowledged > MAX_TIME_EXTENSIONS) {
            Abort(SmartcardExtension);
            return STATUS_IO_TIMEOUT;
        }
        // Acknowledge: the reader raises BulkInReady once more, takes the reply-done control
        // value and hands over one byte that closes the reply.
        status = WaitUntilBulkInIsReady(SmartcardExtension);
        SyncControl(SmartcardExtension, ControlReplyDone);
        UCHAR discarded;
        ReadRegister(SmartcardExtension, REG_DATA, &discarded);
        if (Reply[7] != CCID_STATUS_TIME_EXTENSION) return status;
    }
}

NTSTATUS BusSpecificCCIDSendReceive(PSMARTCARD_EXTENSION SmartcardExtension, PUCHAR Command, ULONG CommandLength,
                                    PUCHAR Reply, ULONG ReplySize, PULONG ReplyLength) {
    NTSTATUS status = SyncControl(SmartcardExtension, ControlCommandStart);
    if (NT_SUCCESS(status)) status = WriteBuffer(SmartcardExtension, CommandLength, Command);
    if (NT_SUCCESS(status)) status = SyncControl(SmartcardExtension, ControlCommandEnd);
    if (NT_SUCCESS(status)) status = ReceiveReplies(SmartcardExtension, Reply, ReplySize, ReplyLength);
    if (status == STATUS_IO_TIMEOUT) Abort(SmartcardExtension);
    SyncControl(SmartcardExtension, ControlReplyDone);
    return status;
}
