// Thin wrappers over the kernel services the driver uses most: pool memory with the driver's
// tag and a retry policy, delays that busy-wait at raised IRQL, the device mutex, deadline
// timers in milliseconds, the operating-system version, and the driver-wide table of device
// slots that numbers the readers.
#pragma once

#include <ntddk.h>
#include <smclib.h>

#define BV_POOL_TAG NT_POOL_TAG('V', 'K', 'P', 'L')
#define BV_MAX_DEVICE_SLOTS 10
#define BV_OEM_NAMES 4
#define BV_OEM_NAME_LENGTH 64

// Allocation attempts after the first, and the pause between two attempts.
#define BV_POOL_RETRIES 50
#define BV_POOL_RETRY_PAUSE_MS 100

PVOID BV_ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes);
VOID BV_ExFreePool(PVOID P);

NTSTATUS BV_Wait(LONG Milliseconds);
NTSTATUS BV_Wait_us(LONG Microseconds);

VOID BV_InitializeMutex(PKMUTEX Mutex);
NTSTATUS BV_WaitForMutexObject(PKMUTEX Mutex, PLARGE_INTEGER Timeout);
LONG BV_ReleaseMutex(PKMUTEX Mutex);

VOID BV_InitializeTimer(PKTIMER Timer);
VOID BV_SetTimer(PKTIMER Timer, LONGLONG Milliseconds);
BOOLEAN BV_ReadStateTimer(PKTIMER Timer);
BOOLEAN BV_CancelTimer(PKTIMER Timer);

NTSTATUS BV_GetOsVersion(PULONG Version);

VOID BV_InitDeviceSlots();
NTSTATUS BV_AcquireDeviceSlot(PULONG SlotNumber);
VOID BV_ReleaseDeviceSlot(ULONG SlotNumber);
NTSTATUS BV_SetVendorAndIfdName(PVOID Context, PSMARTCARD_EXTENSION SmartcardExtension, ULONG SlotNumber);

// The slot tables, driver-wide. Only the first BV_MAX_DEVICE_SLOTS entries of the two index
// arrays are used. Exposed for inspection; only the BV_ slot operations change them.
extern UCHAR DeviceSlot[BV_MAX_DEVICE_SLOTS];
extern LONG OemDeviceSlotNameIndex[16];
extern LONG OemDeviceSlotReaderIndex[16];
extern UCHAR OemDeviceSlot[BV_OEM_NAMES * BV_MAX_DEVICE_SLOTS];
extern STRING OemName[BV_OEM_NAMES];
extern UCHAR OemNameBuffer[BV_OEM_NAMES * BV_OEM_NAME_LENGTH];
