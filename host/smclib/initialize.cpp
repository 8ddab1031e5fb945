// Setting up and tearing down the library's part of a reader's record: the request and reply
// buffers, the OsData block with its mutex, spin lock and remove lock, and the defaults the
// protocol state starts from.
//
// The driver builds the record in a temporary block, calls SmartcardInitialize on it and then
// copies it byte for byte into its device extension. Everything allocated here is therefore a
// separate pool block reached by pointer, and nothing points back into the record.
#include <smclib.h>

#include <algorithm>

#include "nt/fault_injection.h"
#include "smclib/smclib_internal.h"

namespace smclib {

// ISO/IEC 7816-3, table 7 (Fi, fmax) and table 8 (Di). Reserved values stay zero.
CLOCK_RATE_CONVERSION clockRateConversion[16] = {
    {372, 4000000},   {372, 5000000},   {558, 6000000}, {744, 8000000}, {1116, 12000000}, {1488, 16000000},
    {1860, 20000000}, {0, 0},           {0, 0},         {512, 5000000}, {768, 7500000},   {1024, 10000000},
    {1536, 15000000}, {2048, 20000000}, {0, 0},         {0, 0},
};

BIT_RATE_ADJUSTMENT bitRateAdjustment[16] = {
    {0, 0},  {1, 1},  {2, 1}, {4, 1}, {8, 1}, {16, 1}, {32, 1}, {64, 1},
    {12, 1}, {20, 1}, {0, 0}, {0, 0}, {0, 0}, {0, 0},  {0, 0},  {0, 0},
};

}  // namespace smclib

namespace {

// ISO/IEC 7816-3 defaults before any ATR: IFSC and IFSD are 32 bytes.
constexpr UCHAR kDefaultIfs = 32;
constexpr UCHAR kLargestIfs = 254;
// A T=1 block adds a three-byte prologue and at most a two-byte epilogue to its information.
constexpr ULONG kT1Framing = 5;

void freeBlock(PVOID* block) {
    if (*block == NULL) return;
    ExFreePoolWithTag(*block, smclib::kPoolTag);
    *block = NULL;
}

void freeAll(PSMARTCARD_EXTENSION extension) {
    freeBlock(reinterpret_cast<PVOID*>(&extension->SmartcardRequest.Buffer));
    freeBlock(reinterpret_cast<PVOID*>(&extension->SmartcardReply.Buffer));
    freeBlock(reinterpret_cast<PVOID*>(&extension->OsData));
}

bool allocateBuffer(SMARTCARD_REQUEST* buffer) {
    buffer->BufferSize = std::max<ULONG>(buffer->BufferSize, MIN_BUFFER_SIZE);
    buffer->BufferLength = 0;
    buffer->Buffer =
        static_cast<PUCHAR>(ExAllocatePoolWithTag(NonPagedPool, buffer->BufferSize, smclib::kPoolTag));
    if (buffer->Buffer == NULL) return false;
    RtlZeroMemory(buffer->Buffer, buffer->BufferSize);
    return true;
}

bool allocateOsData(PSMARTCARD_EXTENSION extension) {
    auto* state = static_cast<smclib::LibraryState*>(
        ExAllocatePoolWithTag(NonPagedPool, sizeof(smclib::LibraryState), smclib::kPoolTag));
    if (state == NULL) return false;
    RtlZeroMemory(state, sizeof(*state));
    KeInitializeMutex(&state->os.Mutex, 0);
    KeInitializeSpinLock(&state->os.SpinLock);
    // The creator's reference, which SmartcardReleaseRemoveLockAndWait drops.
    state->os.RemoveLock.RefCount = 1;
    state->os.RemoveLock.Removed = FALSE;
    KeInitializeEvent(&state->os.RemoveLock.RemoveEvent, NotificationEvent, FALSE);
    extension->OsData = &state->os;
    return true;
}

// The reader's largest IFSD, bounded by what one block in the reply buffer can carry.
UCHAR defaultIfsd(const SMARTCARD_EXTENSION& extension) {
    const ULONG readerMax = extension.ReaderCapabilities.MaxIFSD;
    if (readerMax == 0) return kDefaultIfs;
    const ULONG bufferMax = extension.SmartcardReply.BufferSize - kT1Framing;
    return static_cast<UCHAR>(std::min<ULONG>({readerMax, kLargestIfs, bufferMax}));
}

void setProtocolDefaults(PSMARTCARD_EXTENSION extension) {
    SCARD_CARD_CAPABILITIES& card = extension->CardCapabilities;
    card.ClockRateConversion = smclib::clockRateConversion;
    card.BitRateAdjustment = smclib::bitRateAdjustment;
    card.Fl = 1;
    card.Dl = 1;
    card.T1.IFSC = kDefaultIfs;
    RtlZeroMemory(&extension->T1, sizeof(extension->T1));
    extension->T1.IFSC = kDefaultIfs;
    extension->T1.IFSD = defaultIfsd(*extension);
    extension->T1.State = T1_INIT;
}

}  // namespace

NTSTATUS SmartcardInitialize(PSMARTCARD_EXTENSION SmartcardExtension) {
    if (SmartcardExtension == NULL) return STATUS_INVALID_PARAMETER;
    if (SmartcardExtension->Version < SMCLIB_VERSION) return STATUS_UNSUCCESSFUL;
    // Whatever the record held there was not ours: never free it.
    SmartcardExtension->SmartcardRequest.Buffer = NULL;
    SmartcardExtension->SmartcardReply.Buffer = NULL;
    SmartcardExtension->OsData = NULL;
    NTSTATUS injected;
    if (host::faults::failsNow(host::faults::Call::LibraryInitialisation, STATUS_INSUFFICIENT_RESOURCES, &injected))
        return injected;
    if (!allocateOsData(SmartcardExtension) || !allocateBuffer(&SmartcardExtension->SmartcardRequest) ||
        !allocateBuffer(&SmartcardExtension->SmartcardReply)) {
        freeAll(SmartcardExtension);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    setProtocolDefaults(SmartcardExtension);
    return STATUS_SUCCESS;
}

VOID SmartcardExit(PSMARTCARD_EXTENSION SmartcardExtension) {
    if (SmartcardExtension == NULL) return;
    freeAll(SmartcardExtension);
}
