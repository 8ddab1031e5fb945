// Kernel service wrappers. Most forward; the pool allocation retries, the delays choose
// between sleeping and stalling by IRQL, and the slot table hands out reader numbers.
#include "platform/kernel_wrappers.h"

UCHAR DeviceSlot[BV_MAX_DEVICE_SLOTS];
LONG OemDeviceSlotNameIndex[16];
LONG OemDeviceSlotReaderIndex[16];
UCHAR OemDeviceSlot[BV_OEM_NAMES * BV_MAX_DEVICE_SLOTS];
STRING OemName[BV_OEM_NAMES];
UCHAR OemNameBuffer[BV_OEM_NAMES * BV_OEM_NAME_LENGTH];

// Kernel intervals are in 100-ns units; a negative interval is relative to now.
static LARGE_INTEGER RelativeInterval(LONGLONG units100ns) {
    LARGE_INTEGER interval;
    interval.QuadPart = -units100ns;
    return interval;
}

PVOID BV_ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes) {
    PVOID p = ExAllocatePoolWithTag(PoolType, NumberOfBytes, BV_POOL_TAG);
    // Pool runs short for moments under load; waiting a little usually gets the memory.
    for (int retries = 0; p == NULL && retries < BV_POOL_RETRIES; ++retries) {
        BV_Wait(BV_POOL_RETRY_PAUSE_MS);
        p = ExAllocatePoolWithTag(PoolType, NumberOfBytes, BV_POOL_TAG);
    }
    return p;
}

VOID BV_ExFreePool(PVOID P) { ExFreePool(P); }

NTSTATUS BV_Wait(LONG Milliseconds) {
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        // The thread may not sleep here: burn the time in 50 us steps.
        for (LONGLONG i = 0; i < (LONGLONG)Milliseconds * 20; ++i) KeStallExecutionProcessor(50);
        return STATUS_SUCCESS;
    }
    LARGE_INTEGER interval = RelativeInterval((LONGLONG)Milliseconds * 10000);
    return KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

NTSTATUS BV_Wait_us(LONG Microseconds) {
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) {
        if (Microseconds < 0) return STATUS_SUCCESS;  // nothing to wait for
        if (Microseconds <= 50) {
            KeStallExecutionProcessor((ULONG)Microseconds);
            return STATUS_SUCCESS;
        }
        // Whole 50 us steps, then a remainder of 1 to 50 us.
        LONG steps = (Microseconds - 1) / 50;
        for (LONG i = 0; i < steps; ++i) KeStallExecutionProcessor(50);
        KeStallExecutionProcessor((ULONG)(Microseconds - steps * 50));
        return STATUS_SUCCESS;
    }
    LARGE_INTEGER interval = RelativeInterval((LONGLONG)Microseconds * 10);
    return KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

VOID BV_InitializeMutex(PKMUTEX Mutex) { KeInitializeMutex(Mutex, 0); }

NTSTATUS BV_WaitForMutexObject(PKMUTEX Mutex, PLARGE_INTEGER Timeout) {
    return KeWaitForSingleObject(Mutex, Executive, KernelMode, FALSE, Timeout);
}

LONG BV_ReleaseMutex(PKMUTEX Mutex) { return KeReleaseMutex(Mutex, FALSE); }

VOID BV_InitializeTimer(PKTIMER Timer) { KeInitializeTimer(Timer); }

VOID BV_SetTimer(PKTIMER Timer, LONGLONG Milliseconds) {
    KeSetTimer(Timer, RelativeInterval(Milliseconds * 10000), NULL);
}

BOOLEAN BV_ReadStateTimer(PKTIMER Timer) { return KeReadStateTimer(Timer); }

BOOLEAN BV_CancelTimer(PKTIMER Timer) { return KeCancelTimer(Timer); }

NTSTATUS BV_GetOsVersion(PULONG Version) {
    *Version = 1;
    return STATUS_SUCCESS;
}

VOID BV_InitDeviceSlots() {
    for (ULONG slot = 0; slot < BV_MAX_DEVICE_SLOTS; ++slot) DeviceSlot[slot] = 0;
    for (ULONG i = 0; i < BV_OEM_NAMES; ++i) {
        OemName[i].MaximumLength = BV_OEM_NAME_LENGTH;
        OemName[i].Buffer = (PCHAR)&OemNameBuffer[BV_OEM_NAME_LENGTH * i];
    }
}

NTSTATUS BV_AcquireDeviceSlot(PULONG SlotNumber) {
    for (ULONG slot = 0; slot < BV_MAX_DEVICE_SLOTS; ++slot) {
        if (DeviceSlot[slot] != 0) continue;
        DeviceSlot[slot] = 1;
        OemDeviceSlotNameIndex[slot] = -1;
        OemDeviceSlotReaderIndex[slot] = -1;
        *SlotNumber = slot;
        return STATUS_SUCCESS;
    }
    return STATUS_INSUFFICIENT_RESOURCES;
}

VOID BV_ReleaseDeviceSlot(ULONG SlotNumber) {
    if (SlotNumber >= BV_MAX_DEVICE_SLOTS) return;
    DeviceSlot[SlotNumber] = 0;
    LONG name = OemDeviceSlotNameIndex[SlotNumber];
    LONG reader = OemDeviceSlotReaderIndex[SlotNumber];
    if (name == -1 || reader == -1) return;
    // An OEM binding outside the table would be a corrupted slot entry; leave memory alone.
    if (name < 0 || name >= BV_OEM_NAMES || reader < 0 || reader >= BV_MAX_DEVICE_SLOTS) return;
    OemDeviceSlot[name * BV_MAX_DEVICE_SLOTS + reader] = 0;
}

NTSTATUS BV_SetVendorAndIfdName(PVOID Context, PSMARTCARD_EXTENSION SmartcardExtension, ULONG SlotNumber) {
    // No OEM name is ever bound to a slot, so the names set at creation stand.
    (void)Context;
    (void)SmartcardExtension;
    (void)SlotNumber;
    return STATUS_SUCCESS;
}
