// Card tracking: a system thread per reader polls the slot status every 500 ms, updates the
// reader state the library reports and completes the pending card-tracking request on an
// insertion or a removal. The request may also end by a cancel, the cleanup of the last
// handle, unload, or the resync timer.
#pragma once

#include <ntddk.h>
#include <smclib.h>

#define TRACKING_PERIOD_MS 500
#define TRACKING_STOP_POLL_MS 20
// Consecutive failed polls that count as a removed card.
#define TRACKING_FAILURES_AS_REMOVAL 3
#define TRACKING_THREAD_ACCESS 0x1F03FF

NTSTATUS CardTracking(PSMARTCARD_EXTENSION SmartcardExtension);
VOID CancelCardTracking(PDEVICE_OBJECT DeviceObject, PIRP Irp);
VOID CompleteCardTracking(PSMARTCARD_EXTENSION SmartcardExtension);
// Whether a card-tracking request waits in OsData->NotificationIrp, read under its spin lock.
BOOLEAN CardTrackingRequestPending(PSMARTCARD_EXTENSION SmartcardExtension);
VOID ResyncRM(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2);
NTSTATUS StartCardTracking(PDEVICE_OBJECT DeviceObject);
VOID StopCardTracking(PDEVICE_OBJECT DeviceObject);
VOID UpdateCurrentStateThread(PVOID Context);
NTSTATUS UpdateCurrentState(PSMARTCARD_EXTENSION SmartcardExtension, PUCHAR SlotStatusReply);
