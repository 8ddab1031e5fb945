// Reader-level escape commands: the reader information and the capabilities derived from it,
// the card clock query, and the settings the driver hands the reader (active mode, elementary
// time unit, guard time, waiting time extension, card clock), plus raw card exchanges.
#include "link/reader_escapes.h"

#include "link/ccid_commands.h"
#include "records/reader_extension.h"

// These capacities count reply data without the CCID header. A reply with more data makes the
// escape fail with STATUS_BUFFER_TOO_SMALL.
#define READER_INFO_REPLY_CAPACITY 16
#define SETTING_REPLY_CAPACITY 16
// One leading byte and the four bytes of the clock value.
#define CARD_CLOCK_REPLY_CAPACITY 5
#define GUARD_TIME_REPLY_CAPACITY 1

// The CCID descriptor block in the two columns the reader variants need.
typedef struct _CCID_DESCRIPTOR_VALUES {
    // Clocks are in kHz and data rates in bits per second, as in the CCID class descriptor.
    ULONG dwDefaultClock;
    ULONG dwMaximumClock;
    ULONG dwDataRate;
    ULONG dwMaxDataRate;
} CCID_DESCRIPTOR_VALUES;

static const CCID_DESCRIPTOR_VALUES DescriptorFullVariant = {4800, 8000, 10752, 412903};
static const CCID_DESCRIPTOR_VALUES DescriptorReducedVariant = {3692, 3692, 9924, 119096};

// A reply byte, or 0 where a short reply stops before it.
static UCHAR ReplyByte(const UCHAR* Reply, ULONG Length, ULONG Index) { return Index < Length ? Reply[Index] : 0; }

// Version bytes: the major as a plain number, the minor as two digits that may exceed 9.
static ULONG DecimalVersion(UCHAR Major, UCHAR Minor) { return Major * 100u + (Minor >> 4) * 10u + (Minor & 0x0Fu); }

// A setting: code and one parameter byte, the reply not evaluated.
static NTSTATUS SendSetting(PSMARTCARD_EXTENSION SmartcardExtension, UCHAR Code, UCHAR Value) {
    UCHAR payload[2] = {Code, Value};
    UCHAR reply[SETTING_REPLY_CAPACITY];
    ULONG replyLength;
    // The reply's content is dropped, but a reader error or a failed exchange still comes back as
    // the status.
    return PC_to_RDR_Escape(SmartcardExtension, payload, sizeof(payload), reply, sizeof(reply), &replyLength);
}

// Reads versions and feature flags into the extension. Byte 0 of the reply is skipped, bytes 1 to
// 5 hold the versions and build, and byte 6, if present, holds the flags.
NTSTATUS GetReaderInformation(PSMARTCARD_EXTENSION SmartcardExtension) {
    PREADER_EXTENSION reader = SmartcardExtension->ReaderExtension;
    UCHAR payload[1] = {ESC_GET_READER_INFORMATION};
    UCHAR reply[READER_INFO_REPLY_CAPACITY];
    ULONG length = 0;
    NTSTATUS status = PC_to_RDR_Escape(SmartcardExtension, payload, sizeof(payload), reply, sizeof(reply), &length);
    if (!NT_SUCCESS(status)) return status;

    // Major 1 with minor 0x23 gives 100 + 20 + 3 = 123. A minor of 0x1A gives 10 + 10, so the
    // result is 120.
    reader->LibVersion = DecimalVersion(ReplyByte(reply, length, 1), ReplyByte(reply, length, 2));
    reader->FirmwareVersion = DecimalVersion(ReplyByte(reply, length, 3), ReplyByte(reply, length, 4));
    reader->FirmwareBuild = ReplyByte(reply, length, 5);
    // Missing bytes read as 0, so an empty reply ends here too and is not taken for a reader's
    // answer.
    if (reader->LibVersion == 0 && reader->FirmwareVersion == 0 && reader->FirmwareBuild == 0) {
        return STATUS_UNSUCCESSFUL;
    }
    // A reply without the flags byte is accepted, and the variant and feature fields keep their
    // values.
    if (length <= 6) return STATUS_SUCCESS;

    UCHAR flags = reply[6];
    // The variant fields are only set here, not cleared, while the two feature fields below are
    // overwritten. Flags of 0x1D set ReaderVariantA, ReducedVariant, SPISupported and
    // EjectSupported.
    if (flags & 0x01) {
        reader->ReaderVariantA = 1;
    } else {
        reader->ReaderVariantB = 1;
    }
    if (flags & 0x10) reader->ReducedVariant = 1;
    reader->SPISupported = (flags >> 2) & 1;
    reader->EjectSupported = (flags >> 3) & 1;
    return STATUS_SUCCESS;
}

NTSTATUS GetCCIDReaderCapabilities(PSMARTCARD_EXTENSION SmartcardExtension) {
    // Must come first, because it sets the ReducedVariant flag that picks the column below. If it
    // fails, none of the capability fields are touched.
    NTSTATUS status = GetReaderInformation(SmartcardExtension);
    if (!NT_SUCCESS(status)) return status;

    PREADER_EXTENSION reader = SmartcardExtension->ReaderExtension;
    // Only the clocks and data rates depend on the variant; the other values are the same for
    // both.
    const CCID_DESCRIPTOR_VALUES& column = reader->ReducedVariant ? DescriptorReducedVariant : DescriptorFullVariant;
    reader->bVoltageSupport = 7;
    reader->dwProtocols = 3;
    reader->dwDefaultClock = column.dwDefaultClock;
    reader->dwMaximumClock = column.dwMaximumClock;
    reader->bNumClockSupported = 4;
    reader->dwDataRate = column.dwDataRate;
    reader->dwMaxDataRate = column.dwMaxDataRate;
    reader->bNumDataRatesSupported = 106;
    reader->dwMaxIFSD = 254;
    reader->dwSynchProtocols = 7;
    reader->dwMechanical = 0;
    reader->dwFeatures = 0x000007B2;
    reader->dwMaxCCIDMessageLength = 421;
    reader->bClassGetResponse = 0;
    reader->bClassEnvelope = 0;
    reader->wLcdLayout = 0;
    reader->bPINSupport = 0;
    reader->bMaxCCIDBusySlots = 1;

    reader->ReaderTypeCode = 1;
    // Counts the whole message with its header, 431, whereas the 421 above equals the data part
    // alone.
    reader->MaxMessageLength = CCID_MAX_MESSAGE_LENGTH;
    reader->SyncWriteBlockSupported = 1;
    reader->I2cCommandSupported = 1;
    return STATUS_SUCCESS;
}

// Returns the card clock in hertz as a ULONG in the request's reply buffer. The buffer is checked
// before the reader is asked, so a caller with too little room causes no exchange.
NTSTATUS GetCardClock(PSMARTCARD_EXTENSION SmartcardExtension) {
    PREADER_EXTENSION reader = SmartcardExtension->ReaderExtension;
    if (SmartcardExtension->IoRequest.ReplyBufferLength < 4) return STATUS_BUFFER_OVERFLOW;

    ULONG hertz = 0;
    // A memory card has no clock the reader could report.
    if (!reader->SyncCardActive && !reader->I2cCardActive) {
        UCHAR payload[1] = {ESC_GET_CARD_CLOCK};
        UCHAR reply[CARD_CLOCK_REPLY_CAPACITY];
        ULONG length = 0;
        NTSTATUS status = PC_to_RDR_Escape(SmartcardExtension, payload, sizeof(payload), reply, sizeof(reply), &length);
        if (!NT_SUCCESS(status)) return status;
        // The reader reports kHz, low byte first, after one leading byte: C0 12 00 00 is 0x12C0 =
        // 4800 kHz, returned as 4800000.
        ULONG kilohertz = (ULONG)ReplyByte(reply, length, 1) | ((ULONG)ReplyByte(reply, length, 2) << 8) |
                          ((ULONG)ReplyByte(reply, length, 3) << 16) | ((ULONG)ReplyByte(reply, length, 4) << 24);
        hertz = kilohertz * 1000;
    }
    // For a memory card this copies the initial 0, so the request succeeds with a clock of zero.
    memcpy(SmartcardExtension->IoRequest.ReplyBuffer, &hertz, sizeof(hertz));
    *SmartcardExtension->IoRequest.Information = sizeof(hertz);
    return STATUS_SUCCESS;
}

NTSTATUS SetActiveMode(PSMARTCARD_EXTENSION SmartcardExtension, UCHAR Mode) {
    return SendSetting(SmartcardExtension, ESC_SET_ACTIVE_MODE, Mode);
}

// Only tells the reader; the parameter blocks kept in the extension are not changed.
NTSTATUS SetETU(PSMARTCARD_EXTENSION SmartcardExtension, UCHAR Fidi) {
    return SendSetting(SmartcardExtension, ESC_SET_ETU, Fidi);
}

NTSTATUS ManualClockChange(PSMARTCARD_EXTENSION SmartcardExtension, UCHAR Code) {
    return SendSetting(SmartcardExtension, ESC_MANUAL_CLOCK_CHANGE, Code);
}

NTSTATUS SetWtx(PSMARTCARD_EXTENSION SmartcardExtension, UCHAR Multiplier) {
    return SendSetting(SmartcardExtension, ESC_SET_WTX, Multiplier);
}

NTSTATUS SetGuardTime(PSMARTCARD_EXTENSION SmartcardExtension, USHORT Value) {
    // The value goes out high byte first, unlike the lengths in the CCID header: 0x0102 is sent as
    // 01 02.
    UCHAR payload[3] = {ESC_SET_GUARD_TIME, (UCHAR)(Value >> 8), (UCHAR)Value};
    UCHAR reply[GUARD_TIME_REPLY_CAPACITY];
    ULONG replyLength;
    return PC_to_RDR_Escape(SmartcardExtension, payload, sizeof(payload), reply, sizeof(reply), &replyLength);
}

// Wraps raw card bytes in an escape: a code, the send length and the expected length, then the
// data. The limit check protects both local buffers, which are sized for RAW_TRANSFER_MAX.
NTSTATUS RawTransfer(PSMARTCARD_EXTENSION SmartcardExtension, PUCHAR Data, USHORT Length, PUCHAR Output,
                     ULONG OutputCapacity, USHORT Expected) {
    if (Length > RAW_TRANSFER_MAX || Expected > RAW_TRANSFER_MAX) return STATUS_BUFFER_TOO_SMALL;
    UCHAR payload[5 + RAW_TRANSFER_MAX];
    // Both lengths are high byte first: sending 7 bytes and expecting 258 gives 00 07 01 02 after
    // the code.
    payload[0] = ESC_RAW_TRANSFER;
    payload[1] = (UCHAR)(Length >> 8);
    payload[2] = (UCHAR)Length;
    payload[3] = (UCHAR)(Expected >> 8);
    payload[4] = (UCHAR)Expected;
    if (Length != 0) memcpy(payload + 5, Data, Length);

    UCHAR reply[5 + RAW_TRANSFER_MAX];
    ULONG replyLength = 0;
    // Passing 5 + Expected as the capacity means that a longer reply fails with
    // STATUS_BUFFER_TOO_SMALL and is not cut to size.
    NTSTATUS status = PC_to_RDR_Escape(SmartcardExtension, payload, 5u + Length, reply, 5u + Expected, &replyLength);
    if (!NT_SUCCESS(status)) return status;
    // A reply with no card bytes counts as success and leaves Output untouched. The test also
    // keeps the subtraction below from wrapping.
    if (replyLength <= 5) return STATUS_SUCCESS;
    // The card's bytes follow a 5-byte head; never more than was expected, and never more
    // than the caller's buffer holds.
    ULONG count = replyLength - 5;
    if (count > Expected) count = Expected;
    if (count > OutputCapacity) count = OutputCapacity;
    memcpy(Output, reply + 5, count);
    return STATUS_SUCCESS;
}
