// The vendor request table and the operations it serves itself. Request and reply may be the
// same buffer: each operation takes what it needs from the request before it writes the
// first reply byte. Where a row's layout meets a buffer too short for it, nothing is read or
// written past the buffer: a short request is STATUS_INVALID_PARAMETER with nothing sent, a
// reply with no room for a variable answer STATUS_BUFFER_TOO_SMALL with nothing copied, and a
// fixed-size answer without room STATUS_BUFFER_OVERFLOW.
#include "vendor/vendor_ioctl.h"

#include <string.h>

#include "async/card_activation.h"
#include "async/card_power.h"
#include "link/ccid_commands.h"
#include "link/reader_escapes.h"
#include "memcard/i2c_cards.h"
#include "memcard/spi_cards.h"
#include "memcard/sync_cards.h"
#include "records/reader_extension.h"
#include "vendor/i2c_bus.h"

// Matches the control code in MajorIoControlCode against a constant table and runs the one handler
// found there. A handler gets nothing but the library's record of the device: its buffers are in
// IoRequest, and the reader's settings are in the record behind ReaderExtension. Small handlers
// answer straight from that record or pass a fixed argument to another module. Those that force
// card parameters change the stored parameter block first and then have PC_to_RDR_SetParameters
// bring the reader in line with it, so the order of these two steps matters. The status goes back
// to the caller as the handler returned it.
#define HIGH_SPEED_FIDI 0x94
#define HIGH_SPEED_GUARD_TIME 10
#define HIGH_SPEED_PPS_LENGTH 4
// Roomier than the four bytes expected, so a longer answer still has a place to land.
#define HIGH_SPEED_ANSWER_ROOM 16
#define HIGH_SPEED_WAITING_FACTOR 10

// A PPS request in the ISO 7816-3 form: start byte, a format byte offering T=1 with one parameter
// byte, the Fi/Di byte, and a check byte that makes the XOR of all four zero. Here 0xFF ^ 0x11 =
// 0xEE and 0xEE ^ 0x94 = 0x7A, so a change of HIGH_SPEED_FIDI needs a new last byte too.
static const UCHAR HighSpeedPps[HIGH_SPEED_PPS_LENGTH] = {0xFF, 0x11, HIGH_SPEED_FIDI, 0x7A};

// One signature for every row; a handler that needs a further argument, such as a wire count, is
// reached through a small wrapper that supplies it.
typedef NTSTATUS (*VENDOR_OPERATION)(PSMARTCARD_EXTENSION SmartcardExtension);

// Function holds the bare function number; IoCtlVendor turns it into a full control code when it
// compares.
typedef struct _VENDOR_ROW {
    ULONG Function;
    VENDOR_OPERATION Operation;
} VENDOR_ROW;

// Information is optional, so byte counts are stored through this helper, which skips a null
// pointer.
static VOID SetInformation(PSMARTCARD_EXTENSION SmartcardExtension, ULONG Value) {
    if (SmartcardExtension->IoRequest.Information != NULL) *SmartcardExtension->IoRequest.Information = Value;
}

// A fixed-size answer: all of it, or nothing and STATUS_BUFFER_OVERFLOW.
static NTSTATUS ReplyFixed(PSMARTCARD_EXTENSION SmartcardExtension, const VOID* Bytes, ULONG Length) {
    if (SmartcardExtension->IoRequest.ReplyBufferLength < Length) {
        SetInformation(SmartcardExtension, 0);
        return STATUS_BUFFER_OVERFLOW;
    }
    // The length check above must come first: the copy itself has no bound but Length.
    memcpy(SmartcardExtension->IoRequest.ReplyBuffer, Bytes, Length);
    SetInformation(SmartcardExtension, Length);
    return STATUS_SUCCESS;
}

// Lays the value out low byte first, whatever the alignment of the reply buffer: firmware version
// 202 is answered as CA 00 00 00.
static NTSTATUS ReplyUlong(PSMARTCARD_EXTENSION SmartcardExtension, ULONG Value) {
    UCHAR bytes[4] = {(UCHAR)Value, (UCHAR)(Value >> 8), (UCHAR)(Value >> 16), (UCHAR)(Value >> 24)};
    return ReplyFixed(SmartcardExtension, bytes, sizeof(bytes));
}

// A lower bound only: longer requests pass as well. It must precede the first read of
// RequestBuffer.
static BOOLEAN RequestHolds(PSMARTCARD_EXTENSION SmartcardExtension, ULONG Length) {
    return SmartcardExtension->IoRequest.RequestBufferLength >= Length;
}

// Changes nothing, unlike ReplyFixed, so the caller picks the status and decides what happens to
// Information.
static BOOLEAN ReplyHolds(PSMARTCARD_EXTENSION SmartcardExtension, ULONG Length) {
    return SmartcardExtension->IoRequest.ReplyBufferLength >= Length;
}

// Neither the request nor the reader is consulted: the answer is a single zero byte.
NTSTATUS SetReader_TA1(PSMARTCARD_EXTENSION SmartcardExtension) {
    if (!ReplyHolds(SmartcardExtension, 1)) return STATUS_BUFFER_TOO_SMALL;
    SmartcardExtension->IoRequest.ReplyBuffer[0] = 0x00;
    SetInformation(SmartcardExtension, 1);
    return STATUS_SUCCESS;
}

// A card that does not echo the proposal may have heard something else; it starts afresh.
static NTSTATUS HighSpeedRefused(PSMARTCARD_EXTENSION SmartcardExtension) {
    // The kind of reset travels in MinorIoControlCode and not as an argument, so it is set before
    // the power request.
    SmartcardExtension->MinorIoControlCode = SCARD_COLD_RESET;
    // The result is dropped on purpose of the return value: the switch has failed whether or not
    // the card comes up again.
    PC_to_RDR_IccPowerOn(SmartcardExtension);
    return STATUS_UNSUCCESSFUL;
}

// The proposal goes out while card and reader still use the old speed; the reader's own timing is
// changed only after the card has echoed it. A step that fails ends the sequence with its status,
// and the later ones are not run.
static NTSTATUS HighSpeedSwitch(PSMARTCARD_EXTENSION SmartcardExtension) {
    // Zeroed so that a short answer cannot match by leftover stack bytes: a missing last byte
    // reads 0, not 0x7A.
    UCHAR answer[HIGH_SPEED_ANSWER_ROOM] = {0};
    UCHAR sent[HIGH_SPEED_PPS_LENGTH];
    // The transfer works on a copy, which leaves the constant as the reference for the echo check.
    memcpy(sent, HighSpeedPps, sizeof(sent));
    NTSTATUS status = RawTransfer(SmartcardExtension, sent, HIGH_SPEED_PPS_LENGTH, answer, sizeof(answer),
                                  HIGH_SPEED_PPS_LENGTH);
    if (!NT_SUCCESS(status)) return status;
    if (memcmp(answer, HighSpeedPps, HIGH_SPEED_PPS_LENGTH) != 0) return HighSpeedRefused(SmartcardExtension);

    // The card's bytes come ten times as fast; its waiting time in bit times grows with them.
    PUCHAR t1 = SmartcardExtension->ReaderExtension->ProtocolDataT1;
    t1[T1_bmWaitingIntegersT1] = (UCHAR)(t1[T1_bmWaitingIntegersT1] * HIGH_SPEED_WAITING_FACTOR);
    status = PC_to_RDR_SetParameters(SmartcardExtension);
    if (!NT_SUCCESS(status)) return status;
    status = SetETU(SmartcardExtension, HIGH_SPEED_FIDI);
    if (!NT_SUCCESS(status)) return status;
    return SetGuardTime(SmartcardExtension, HIGH_SPEED_GUARD_TIME);
}

// The card's echo stays inside the driver, so Information is 0 on success and failure alike.
NTSTATUS SetHighSpeed_CR80S_SAMOS(PSMARTCARD_EXTENSION SmartcardExtension) {
    NTSTATUS status = HighSpeedSwitch(SmartcardExtension);
    SetInformation(SmartcardExtension, 0);
    return status;
}

// Reads the stored parameter block and sends nothing to the reader. An active memory card has no
// such parameter and yields 0. After a power request has reset the block to 0xFF, bProtocolNum is
// not 0 either, so the T=1 byte is read and the answer is 255 until parameters are filled in.
NTSTATUS GetUsedTA1(PSMARTCARD_EXTENSION SmartcardExtension) {
    PREADER_EXTENSION reader = SmartcardExtension->ReaderExtension;
    ULONG ta1 = 0;
    if (!reader->SyncCardActive && !reader->I2cCardActive && !reader->SPICardActive) {
        ta1 = reader->bProtocolNum == 0 ? reader->ProtocolDataT0[T0_bmFindexDindex]
                                        : reader->ProtocolDataT1[T1_bmFindexDindex];
    }
    return ReplyUlong(SmartcardExtension, ta1);
}

// Sends the caller's complete CCID message, header included, and puts the reader's reply directly
// into the reply buffer. The slot and escape time-out in the record are borrowed for this one
// exchange, so every path after the save must reach the two restoring lines at the end.
NTSTATUS CCIDTransfer(PSMARTCARD_EXTENSION SmartcardExtension) {
    PREADER_EXTENSION reader = SmartcardExtension->ReaderExtension;
    const ULONG length = SmartcardExtension->IoRequest.RequestBufferLength;
    // Without a header there is no slot to address, and a message longer than the reader
    // takes is refused as the command layer refuses it.
    if (length < CCID_HEADER_SIZE) {
        SetInformation(SmartcardExtension, 0);
        return STATUS_INVALID_PARAMETER;
    }
    // The message may name a slot other than the device's own, which later commands need back.
    const UCHAR savedSlot = reader->bSlot;
    reader->bSlot = SmartcardExtension->IoRequest.RequestBuffer[CCID_OFFSET_SLOT];
    reader->EscapeTimeout = CCID_TRANSFER_ESCAPE_TIMEOUT;

    // Stands as the result when the message is too long for the copy and nothing is sent.
    NTSTATUS status = STATUS_BUFFER_OVERFLOW;
    if (length <= CCID_MAX_MESSAGE_LENGTH) {
        // The message is sent from a copy: the reply may land where it came from, and the
        // reply's slot and sequence are checked against what was sent.
        UCHAR command[CCID_MAX_MESSAGE_LENGTH];
        memcpy(command, SmartcardExtension->IoRequest.RequestBuffer, length);
        status = CCIDSendReceive(
            SmartcardExtension, command, length, SmartcardExtension->IoRequest.ReplyBuffer,
            SmartcardExtension->IoRequest.ReplyBufferLength, SmartcardExtension->IoRequest.Information);
    }
    if (!NT_SUCCESS(status)) SetInformation(SmartcardExtension, 0);
    reader->bSlot = savedSlot;
    // 0 switches the override off, so later escapes get their ordinary time-out.
    reader->EscapeTimeout = 0;
    return status;
}

// Byte 0 of the request is the Fi/Di value to force, byte 1 the protocol. A request of 95 01
// cold-resets the card, sets bProtocolNum to 1, puts 0x95 into the T=1 block and sends the
// parameters.
NTSTATUS TestTA1(PSMARTCARD_EXTENSION SmartcardExtension) {
    if (!RequestHolds(SmartcardExtension, 2)) return STATUS_INVALID_PARAMETER;
    // Taken first: the power request may put the ATR where they are.
    const UCHAR ta1 = SmartcardExtension->IoRequest.RequestBuffer[0];
    const UCHAR protocol = SmartcardExtension->IoRequest.RequestBuffer[1];
    SmartcardExtension->MinorIoControlCode = SCARD_COLD_RESET;
    NTSTATUS status = CardPower(SmartcardExtension);
    if (!NT_SUCCESS(status)) return status;
    PREADER_EXTENSION reader = SmartcardExtension->ReaderExtension;
    // Must follow the power request, which resets the whole parameter block to 0xFF and would wipe
    // values stored earlier.
    reader->bProtocolNum = protocol;
    if (protocol == 0) {
        reader->ProtocolDataT0[T0_bmFindexDindex] = ta1;
    } else {
        reader->ProtocolDataT1[T1_bmFindexDindex] = ta1;
    }
    return PC_to_RDR_SetParameters(SmartcardExtension);
}

// The value is kept in the T=1 block, whatever protocol is current, and so goes along when that
// block is used again.
NTSTATUS SetNAD(PSMARTCARD_EXTENSION SmartcardExtension) {
    if (!RequestHolds(SmartcardExtension, 1)) return STATUS_INVALID_PARAMETER;
    SmartcardExtension->ReaderExtension->ProtocolDataT1[T1_bNadValue] =
        SmartcardExtension->IoRequest.RequestBuffer[0];
    NTSTATUS status = PC_to_RDR_SetParameters(SmartcardExtension);
    SetInformation(SmartcardExtension, 0);
    return status;
}

// Returns without waiting: the work is left to ResyncDpc, queued when the timer expires.
NTSTATUS ArmResyncTimer(PSMARTCARD_EXTENSION SmartcardExtension) {
    PREADER_EXTENSION reader = SmartcardExtension->ReaderExtension;
    LARGE_INTEGER due;
    due.QuadPart = RESYNC_DUE_TIME;
    // Setting a pending timer again moves its one expiry.
    KeSetTimer(&reader->ResyncTimer, due, &reader->ResyncDpc);
    // Release order makes the timer setup visible to code that reads the flag as 1 with acquire
    // order.
    WriteUCharRelease(&reader->ResyncTimerArmed, 1);
    return STATUS_SUCCESS;
}

// The rows that only pick a handler or a fixed argument.

static NTSTATUS OpSuccess(PSMARTCARD_EXTENSION SmartcardExtension) {
    (void)SmartcardExtension;
    // Reply buffer and Information stay as they were.
    return STATUS_SUCCESS;
}

static NTSTATUS OpGetFWVersion(PSMARTCARD_EXTENSION SmartcardExtension) {
    return ReplyUlong(SmartcardExtension, SmartcardExtension->ReaderExtension->FirmwareVersion);
}

static NTSTATUS OpGetLibVersion(PSMARTCARD_EXTENSION SmartcardExtension) {
    return ReplyUlong(SmartcardExtension, SmartcardExtension->ReaderExtension->LibVersion);
}

static NTSTATUS OpGetBuildNumber(PSMARTCARD_EXTENSION SmartcardExtension) {
    return ReplyUlong(SmartcardExtension, SmartcardExtension->ReaderExtension->FirmwareBuild);
}

static NTSTATUS OpGetVoltage(PSMARTCARD_EXTENSION SmartcardExtension) {
    return ReplyUlong(SmartcardExtension, SmartcardExtension->ReaderExtension->PowerUpVoltage);
}

// The one fixed-size answer that leaves Information alone when it does not fit.
static NTSTATUS OpGetType(PSMARTCARD_EXTENSION SmartcardExtension) {
    // Tested ahead of ReplyFixed, whose own failure path would set Information to 0.
    if (!ReplyHolds(SmartcardExtension, 4)) return STATUS_BUFFER_OVERFLOW;
    // Just the low byte of the type code is reported; the other three are fixed at 0.
    const UCHAR bytes[4] = {(UCHAR)SmartcardExtension->ReaderExtension->ReaderTypeCode, 0, 0, 0};
    return ReplyFixed(SmartcardExtension, bytes, sizeof(bytes));
}

static NTSTATUS OpTLVGetInformation(PSMARTCARD_EXTENSION SmartcardExtension) {
    // Two tag-length-value entries: A0 with two value bytes and B0 with one, the low byte of the
    // type code. That is 4 + 3 = 7 bytes, the size TLV_INFORMATION_LENGTH must keep.
    const UCHAR block[TLV_INFORMATION_LENGTH] = {
        0xA0, 0x02, 0x01, 0x64, 0xB0, 0x01, (UCHAR)SmartcardExtension->ReaderExtension->ReaderTypeCode};
    return ReplyFixed(SmartcardExtension, block, sizeof(block));
}

static NTSTATUS OpSyncTransfer2(PSMARTCARD_EXTENSION SmartcardExtension) {
    return SyncTransfer(SmartcardExtension, 2);
}

static NTSTATUS OpSyncTransfer3(PSMARTCARD_EXTENSION SmartcardExtension) {
    return SyncTransfer(SmartcardExtension, 3);
}

// The capability is checked before the block write is started; any flag value but 1 counts as
// unsupported.
static NTSTATUS SyncWrite(PSMARTCARD_EXTENSION SmartcardExtension, UCHAR Wires) {
    if (SmartcardExtension->ReaderExtension->SyncWriteBlockSupported != 1)
        return STATUS_INVALID_DEVICE_REQUEST;
    return SyncWriteBlock(SmartcardExtension, Wires);
}

static NTSTATUS OpSyncWrite2(PSMARTCARD_EXTENSION SmartcardExtension) {
    return SyncWrite(SmartcardExtension, 2);
}

static NTSTATUS OpSyncWrite3(PSMARTCARD_EXTENSION SmartcardExtension) {
    return SyncWrite(SmartcardExtension, 3);
}

// The argument is an Fi/Di byte: 0x13 codes Fi 372 and Di 4, which makes 372 / 4 = 93 card clocks
// per bit.
static NTSTATUS OpSetEtu13(PSMARTCARD_EXTENSION SmartcardExtension) {
    return SetETU(SmartcardExtension, 0x13);
}

// Fi 372 and Di 1, the ISO 7816-3 default of 372 clocks per bit.
static NTSTATUS OpSetEtu11(PSMARTCARD_EXTENSION SmartcardExtension) {
    return SetETU(SmartcardExtension, 0x11);
}

// Operations 1 and 3 set a contact to the request's level byte.
static NTSTATUS WriteContact(PSMARTCARD_EXTENSION SmartcardExtension, UCHAR Operation) {
    if (!RequestHolds(SmartcardExtension, 1)) return STATUS_INVALID_PARAMETER;
    // Sync_RW_C4C8 takes a pointer for both directions, so a write hands it a local copy and the
    // request buffer is left alone.
    UCHAR level = SmartcardExtension->IoRequest.RequestBuffer[0];
    NTSTATUS status = Sync_RW_C4C8(SmartcardExtension, Operation, &level);
    SetInformation(SmartcardExtension, 0);
    return status;
}

// Operations 2 and 4 answer a contact's level in one byte.
static NTSTATUS ReadContact(PSMARTCARD_EXTENSION SmartcardExtension, UCHAR Operation) {
    // Checked before the contact is read, so no exchange is made for an answer that has no place
    // to go.
    if (!ReplyHolds(SmartcardExtension, 1)) return STATUS_BUFFER_TOO_SMALL;
    UCHAR level = 0;
    NTSTATUS status = Sync_RW_C4C8(SmartcardExtension, Operation, &level);
    // A failed read leaves the reply buffer and Information untouched.
    if (!NT_SUCCESS(status)) return status;
    SmartcardExtension->IoRequest.ReplyBuffer[0] = level;
    SetInformation(SmartcardExtension, 1);
    return status;
}

static NTSTATUS OpWriteC4(PSMARTCARD_EXTENSION SmartcardExtension) {
    return WriteContact(SmartcardExtension, SYNC_C4C8_WRITE_C4);
}

static NTSTATUS OpReadC4(PSMARTCARD_EXTENSION SmartcardExtension) {
    return ReadContact(SmartcardExtension, SYNC_C4C8_READ_C4);
}

static NTSTATUS OpWriteC8(PSMARTCARD_EXTENSION SmartcardExtension) {
    return WriteContact(SmartcardExtension, SYNC_C4C8_WRITE_C8);
}

static NTSTATUS OpReadC8(PSMARTCARD_EXTENSION SmartcardExtension) {
    return ReadContact(SmartcardExtension, SYNC_C4C8_READ_C8);
}

// The clock command byte is passed on unchanged; the caller gets a status and no data.
static NTSTATUS OpCCIDIccClock(PSMARTCARD_EXTENSION SmartcardExtension) {
    if (!RequestHolds(SmartcardExtension, 1)) return STATUS_INVALID_PARAMETER;
    NTSTATUS status = PC_to_RDR_IccClock(SmartcardExtension, SmartcardExtension->IoRequest.RequestBuffer[0]);
    SetInformation(SmartcardExtension, 0);
    return status;
}

// Asks for the slot status and answers one byte of that reply, widened to four. Room is checked
// first, so a short reply buffer causes no reader traffic, and ReplyUlong at the end cannot run
// out of space.
static NTSTATUS OpCCIDGetClockState(PSMARTCARD_EXTENSION SmartcardExtension) {
    if (!ReplyHolds(SmartcardExtension, 4)) {
        SetInformation(SmartcardExtension, 0);
        return STATUS_BUFFER_TOO_SMALL;
    }
    UCHAR reply[CCID_HEADER_SIZE];
    NTSTATUS status = PC_to_RDR_GetSlotStatus(SmartcardExtension, reply);
    if (!NT_SUCCESS(status)) {
        SetInformation(SmartcardExtension, 0);
        return status;
    }
    return ReplyUlong(SmartcardExtension, reply[CCID_OFFSET_SPECIFIC]);
}

static NTSTATUS OpSPITransfer(PSMARTCARD_EXTENSION SmartcardExtension) {
    if (SmartcardExtension->ReaderExtension->SPISupported != 1) return STATUS_INVALID_DEVICE_REQUEST;
    return SPITransfer(SmartcardExtension);
}

// The caller must have made sure of two request bytes. Low byte first: 0A 01 gives 0x010A, or 266.
static USHORT RequestLe16(PSMARTCARD_EXTENSION SmartcardExtension) {
    const PUCHAR request = SmartcardExtension->IoRequest.RequestBuffer;
    return (USHORT)(request[0] | (request[1] << 8));
}

static NTSTATUS OpSetGuardTime(PSMARTCARD_EXTENSION SmartcardExtension) {
    // The length must be exactly 2; a longer request is refused too, unlike with RequestHolds.
    if (SmartcardExtension->IoRequest.RequestBufferLength != 2) return STATUS_INVALID_PARAMETER;
    NTSTATUS status = SetGuardTime(SmartcardExtension, RequestLe16(SmartcardExtension));
    SetInformation(SmartcardExtension, 0);
    return status;
}

// Takes two bytes like the guard time request, but only byte 0 is handed on: 95 00 sets 0x95.
static NTSTATUS OpSetETU(PSMARTCARD_EXTENSION SmartcardExtension) {
    if (SmartcardExtension->IoRequest.RequestBufferLength != 2) return STATUS_INVALID_PARAMETER;
    NTSTATUS status = SetETU(SmartcardExtension, SmartcardExtension->IoRequest.RequestBuffer[0]);
    SetInformation(SmartcardExtension, 0);
    return status;
}

// The first matching row wins, so function numbers must stay distinct; two numbers may share a
// handler, as both synchronous resets do. Buffer lengths are not part of a row: each operation
// checks its own.
static const VENDOR_ROW VendorTable[] = {
    {VENDOR_SET_READER_TA1, SetReader_TA1},
    {VENDOR_SET_HIGH_SPEED, SetHighSpeed_CR80S_SAMOS},
    {VENDOR_GET_FW_VERSION, OpGetFWVersion},
    {VENDOR_NOTHING, OpSuccess},
    {VENDOR_SYNC_RESET, SyncResetCardAndReadATR},
    {VENDOR_SYNC_TRANSFER_2WIRE, OpSyncTransfer2},
    {VENDOR_SYNC_TRANSFER_3WIRE, OpSyncTransfer3},
    {VENDOR_SYNC_RESET_AGAIN, SyncResetCardAndReadATR},
    {VENDOR_SYNC_WRITE_2WIRE, OpSyncWrite2},
    {VENDOR_SYNC_WRITE_3WIRE, OpSyncWrite3},
    {VENDOR_SET_ETU_13, OpSetEtu13},
    {VENDOR_SET_ETU_11, OpSetEtu11},
    {VENDOR_GET_TYPE, OpGetType},
    {VENDOR_GET_LIB_VERSION, OpGetLibVersion},
    {VENDOR_GET_CARD_CLOCK, GetCardClock},
    {VENDOR_GET_USED_TA1, GetUsedTA1},
    {VENDOR_I2C_INIT, I2cInit},
    {VENDOR_I2C_READ, I2cRead},
    {VENDOR_I2C_WRITE, I2cWrite},
    {VENDOR_WRITE_C4, OpWriteC4},
    {VENDOR_READ_C4, OpReadC4},
    {VENDOR_WRITE_C8, OpWriteC8},
    {VENDOR_READ_C8, OpReadC8},
    {VENDOR_SYNC_TRANSPARENT, SyncTransparentIo},
    {VENDOR_GET_BUILD_NUMBER, OpGetBuildNumber},
    {VENDOR_GET_VOLTAGE, OpGetVoltage},
    {VENDOR_CCID_TRANSFER, CCIDTransfer},
    {VENDOR_CCID_ICC_CLOCK, OpCCIDIccClock},
    {VENDOR_CCID_CLOCK_STATE, OpCCIDGetClockState},
    {VENDOR_SPI_TRANSFER, OpSPITransfer},
    {VENDOR_I2C_BUS, I2CBusIoCtl},
    {VENDOR_TLV_INFORMATION, OpTLVGetInformation},
    {VENDOR_SET_GUARD_TIME, OpSetGuardTime},
    {VENDOR_SET_ETU, OpSetETU},
    {VENDOR_TEST_TA1, TestTA1},
    {VENDOR_SET_NAD, SetNAD},
    {VENDOR_ARM_RESYNC_TIMER, ArmResyncTimer},
};

NTSTATUS IoCtlVendor(PSMARTCARD_EXTENSION SmartcardExtension) {
    const ULONG code = SmartcardExtension->MajorIoControlCode;
    for (const VENDOR_ROW& row : VendorTable) {
        // Whole control codes are compared, device type, access and method bits included: function
        // 3001 matches only 0x312EE4, that is 0x31 << 16 plus 3001 << 2.
        if (SCARD_CTL_CODE(row.Function) == code) return row.Operation(SmartcardExtension);
    }
    return STATUS_INVALID_DEVICE_REQUEST;
}
