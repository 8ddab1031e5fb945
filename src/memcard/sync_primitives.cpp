// The register escapes and the register-level transparent exchange. A step byte holds two
// phases, low nibble first; in each nibble bit 0 is the reset line, bit 1 the clock, bit 2 the
// data line and bit 3 the hold line. The hold line is written only when the register does not
// already hold the wanted level, which saves an exchange in most phases.
#include "memcard/sync_primitives.h"

#include "link/ccid_commands.h"
#include "link/reader_escapes.h"

// The register read answers the register's value in its byte 1.
#define REGISTER_VALUE_BYTE 1

// Where the bits of one phase nibble go.
typedef struct _SYNC_PHASE_LINE {
    UCHAR NibbleBit;
    UCHAR Line;
} SYNC_PHASE_LINE;

// Written in this order in every phase, before the register is read back.
static const SYNC_PHASE_LINE PhaseLines[] = {
    {0x01, SYNC_LINE_RESET},
    {0x02, SYNC_LINE_CLOCK},
    {0x04, SYNC_LINE_DATA},
};
#define PHASE_HOLD_BIT 0x08

NTSTATUS WriteBit(PSMARTCARD_EXTENSION SmartcardExtension, UCHAR Register, UCHAR Mask, UCHAR Value) {
    UCHAR payload[4] = {ESC_WRITE_BIT, Register, Mask, Value};
    UCHAR reply[SYNC_REGISTER_REPLY_ROOM];
    ULONG replyLength = 0;
    return PC_to_RDR_Escape(SmartcardExtension, payload, sizeof(payload), reply, sizeof(reply), &replyLength);
}

NTSTATUS ReadRegisterRDCHIP(PSMARTCARD_EXTENSION SmartcardExtension, UCHAR Register, PUCHAR Value) {
    UCHAR payload[2] = {ESC_READ_REGISTER, Register};
    UCHAR reply[SYNC_REGISTER_REPLY_ROOM];
    ULONG replyLength = 0;
    NTSTATUS status =
        PC_to_RDR_Escape(SmartcardExtension, payload, sizeof(payload), reply, sizeof(reply), &replyLength);
    if (!NT_SUCCESS(status)) return status;
    // A reply too short to hold the value carries none.
    if (replyLength <= REGISTER_VALUE_BYTE) return STATUS_INVALID_PARAMETER;
    *Value = reply[REGISTER_VALUE_BYTE];
    return STATUS_SUCCESS;
}

NTSTATUS MyTranparentIo(PSMARTCARD_EXTENSION SmartcardExtension, PUCHAR Payload, ULONG PayloadLength,
                        PUCHAR Out, ULONG OutRoom, PULONG OutCount) {
    if (PayloadLength < SYNC_TRANSPARENT_HEAD) return STATUS_INVALID_PARAMETER;
    const ULONG steps = PayloadLength - SYNC_TRANSPARENT_HEAD;
    const ULONG packed = steps / 8 + (steps % 8 != 0);
    // Out byte 0 is the reply's unused leading byte; the samples need the bytes after it.
    if (packed != 0 && OutRoom <= packed) return STATUS_BUFFER_TOO_SMALL;

    for (ULONG step = 0; step < steps; ++step) {
        const UCHAR stepByte = Payload[SYNC_TRANSPARENT_HEAD + step];
        UCHAR value = 0;
        for (ULONG phase = 0; phase < 2; ++phase) {
            const UCHAR nibble = (UCHAR)(phase == 0 ? stepByte & 0x0F : stepByte >> 4);
            NTSTATUS status;
            for (ULONG i = 0; i < sizeof(PhaseLines) / sizeof(PhaseLines[0]); ++i) {
                status = WriteBit(SmartcardExtension, SYNC_CONTACT_REGISTER, PhaseLines[i].Line,
                                  (nibble & PhaseLines[i].NibbleBit) ? 1 : 0);
                if (!NT_SUCCESS(status)) return status;
            }
            status = ReadRegisterRDCHIP(SmartcardExtension, SYNC_CONTACT_REGISTER, &value);
            if (!NT_SUCCESS(status)) return status;
            const UCHAR hold = (nibble & PHASE_HOLD_BIT) ? 1 : 0;
            if (((value & SYNC_LINE_HOLD) ? 1 : 0) != hold) {
                status = WriteBit(SmartcardExtension, SYNC_CONTACT_REGISTER, SYNC_LINE_HOLD, hold);
                if (!NT_SUCCESS(status)) return status;
            }
        }
        // The sample is the data line as read in the second phase; it enters its byte at bit 7.
        PUCHAR target = &Out[1 + step / 8];
        *target = (UCHAR)((*target >> 1) | ((value & SYNC_LINE_DATA) ? 0x80 : 0x00));
    }
    *OutCount = packed;
    return STATUS_SUCCESS;
}

UCHAR MirrorByte(UCHAR Byte) {
    UCHAR result = 0;
    for (int i = 0; i < 8; ++i) {
        result = (UCHAR)((result << 1) | (Byte & 1));
        Byte = (UCHAR)(Byte >> 1);
    }
    return result;
}
