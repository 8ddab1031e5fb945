// Card tracking. The thread polls only while it holds the device mutex, so its exchanges never
// interleave with a request's. The pending request is taken under the cancel spin lock and
// then OsData->SpinLock, so exactly one completer gets it.
#include "driver/card_tracking.h"

#include "link/ccid_commands.h"
#include "platform/card_state.h"
#include "platform/kernel_wrappers.h"
#include "records/device_extension.h"

// bmICCStatus values, and the mark of "no update yet".
#define ICC_ACTIVE 0
#define ICC_INACTIVE 1
#define ICC_ABSENT 2
#define ICC_NONE_YET 255

static PDEVICE_EXTENSION DeviceExtensionOf(PDEVICE_OBJECT DeviceObject) {
    return (PDEVICE_EXTENSION)DeviceObject->DeviceExtension;
}

NTSTATUS CardTracking(PSMARTCARD_EXTENSION SmartcardExtension) {
    PIRP irp = SmartcardExtension->OsData->NotificationIrp;
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    IoSetCancelRoutine(irp, CancelCardTracking);
    IoReleaseCancelSpinLock(irql);
    IoMarkIrpPending(irp);
    return STATUS_PENDING;
}

BOOLEAN CardTrackingRequestPending(PSMARTCARD_EXTENSION SmartcardExtension) {
    POS_DEP_DATA os = SmartcardExtension->OsData;
    KIRQL irql;
    KeAcquireSpinLock(&os->SpinLock, &irql);
    const BOOLEAN pending = os->NotificationIrp != NULL;
    KeReleaseSpinLock(&os->SpinLock, irql);
    return pending;
}

VOID CompleteCardTracking(PSMARTCARD_EXTENSION SmartcardExtension) {
    POS_DEP_DATA os = SmartcardExtension->OsData;
    KIRQL cancelIrql;
    KIRQL irql;
    IoAcquireCancelSpinLock(&cancelIrql);
    KeAcquireSpinLock(&os->SpinLock, &irql);
    PIRP irp = os->NotificationIrp;
    os->NotificationIrp = NULL;
    KeReleaseSpinLock(&os->SpinLock, irql);
    if (irp != NULL) IoSetCancelRoutine(irp, NULL);
    IoReleaseCancelSpinLock(cancelIrql);
    if (irp == NULL) return;

    irp->IoStatus.Information = 0;
    irp->IoStatus.Status = irp->Cancel ? STATUS_CANCELLED : STATUS_SUCCESS;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// The platform's cancel routines return nothing; the request ends with STATUS_CANCELLED
// because its cancel flag is set.
VOID CancelCardTracking(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    IoReleaseCancelSpinLock(Irp->CancelIrql);
    CompleteCardTracking(&DeviceExtensionOf(DeviceObject)->SmartcardExtension);
}

VOID ResyncRM(PKDPC Dpc, PVOID DeferredContext, PVOID SystemArgument1, PVOID SystemArgument2) {
    (void)Dpc;
    (void)SystemArgument1;
    (void)SystemArgument2;
    PSMARTCARD_EXTENSION smartcard = (PSMARTCARD_EXTENSION)DeferredContext;
    WriteUCharRelease(&smartcard->ReaderExtension->ResyncTimerArmed, 0);
    if (GetCardState(smartcard) == SCARD_ABSENT) CompleteCardTracking(smartcard);
}

NTSTATUS UpdateCurrentState(PSMARTCARD_EXTENSION SmartcardExtension, PUCHAR SlotStatusReply) {
    PREADER_EXTENSION reader = SmartcardExtension->ReaderExtension;
    const ULONG current = SlotStatusReply[CCID_OFFSET_STATUS] & 3;
    const ULONG previous = reader->PreviousIccStatus;
    reader->CurrentIccStatus = current;

    BOOLEAN changed = FALSE;
    if ((current == ICC_ACTIVE || current == ICC_INACTIVE) && (previous == ICC_NONE_YET || previous == ICC_ABSENT)) {
        SetCardStateAndProtocol(SmartcardExtension, SCARD_SWALLOWED, SCARD_PROTOCOL_UNDEFINED);
        changed = TRUE;
    }
    if (current == ICC_ABSENT && (previous == ICC_NONE_YET || previous == ICC_ACTIVE || previous == ICC_INACTIVE)) {
        SetCardAtr(SmartcardExtension, NULL, 0);
        SetCardStateAndProtocol(SmartcardExtension, SCARD_ABSENT, SCARD_PROTOCOL_UNDEFINED);
        reader->PowerUpVoltage = 0;
        reader->HighSpeedCard = 0;
        changed = TRUE;
    }
    if (changed) CompleteCardTracking(SmartcardExtension);
    reader->PreviousIccStatus = current;
    return STATUS_SUCCESS;
}

VOID UpdateCurrentStateThread(PVOID Context) {
    PDEVICE_EXTENSION device = DeviceExtensionOf((PDEVICE_OBJECT)Context);
    PSMARTCARD_EXTENSION smartcard = &device->SmartcardExtension;
    PREADER_EXTENSION reader = smartcard->ReaderExtension;
    ULONG failures = 0;
    UCHAR reply[CCID_HEADER_SIZE];

    for (;;) {
        BV_Wait(TRACKING_PERIOD_MS);
        BV_WaitForMutexObject(&device->DeviceMutex, NULL);
        if (reader->StopTracking) {
            BV_ReleaseMutex(&device->DeviceMutex);
            WriteUCharRelease(&reader->TrackingActive, 0);
            PsTerminateSystemThread(STATUS_SUCCESS);
        }
        if (PC_to_RDR_GetSlotStatus(smartcard, reply) == STATUS_SUCCESS) {
            UpdateCurrentState(smartcard, reply);
            failures = 0;
        } else if (++failures == TRACKING_FAILURES_AS_REMOVAL) {
            // A reader that stops answering has, for all anyone can tell, no card.
            reply[CCID_OFFSET_STATUS] = ICC_ABSENT;
            UpdateCurrentState(smartcard, reply);
        }
        BV_ReleaseMutex(&device->DeviceMutex);
    }
}

// Waits until the thread has noticed StopTracking and ended.
static VOID WaitForTrackingEnd(PREADER_EXTENSION Reader) {
    while (ReadUCharAcquire(&Reader->TrackingActive)) BV_Wait(TRACKING_STOP_POLL_MS);
}

NTSTATUS StartCardTracking(PDEVICE_OBJECT DeviceObject) {
    PDEVICE_EXTENSION device = DeviceExtensionOf(DeviceObject);
    PREADER_EXTENSION reader = device->SmartcardExtension.ReaderExtension;
    BV_WaitForMutexObject(&device->DeviceMutex, NULL);
    reader->StopTracking = 0;

    HANDLE handle = NULL;
    NTSTATUS status = PsCreateSystemThread(&handle, TRACKING_THREAD_ACCESS, NULL, NULL, NULL,
                                           UpdateCurrentStateThread, DeviceObject);
    BOOLEAN orphaned = FALSE;
    if (NT_SUCCESS(status)) {
        // The thread runs from here on, whether or not it can be referenced.
        WriteUCharRelease(&reader->TrackingActive, 1);
        PVOID thread = NULL;
        status = ObReferenceObjectByHandle(handle, TRACKING_THREAD_ACCESS, NULL, KernelMode, &thread, NULL);
        if (NT_SUCCESS(status)) {
            reader->TrackingThread = (PETHREAD)thread;
        } else {
            reader->StopTracking = 1;  // it ends at its first poll
            orphaned = TRUE;
        }
        ZwClose(handle);
    }
    BV_ReleaseMutex(&device->DeviceMutex);

    // The device is about to be deleted: its records must outlive the thread.
    if (orphaned) WaitForTrackingEnd(reader);
    return status;
}

VOID StopCardTracking(PDEVICE_OBJECT DeviceObject) {
    PDEVICE_EXTENSION device = DeviceExtensionOf(DeviceObject);
    PREADER_EXTENSION reader = device->SmartcardExtension.ReaderExtension;
    if (!ReadUCharAcquire(&reader->TrackingActive)) return;
    BV_WaitForMutexObject(&device->DeviceMutex, NULL);
    reader->StopTracking = 1;
    BV_ReleaseMutex(&device->DeviceMutex);
    WaitForTrackingEnd(reader);
    // The flag falls just before the thread terminates; its object tells when it has.
    if (reader->TrackingThread != NULL) {
        KeWaitForSingleObject(reader->TrackingThread, Executive, KernelMode, FALSE, NULL);
        ObDereferenceObject(reader->TrackingThread);
        reader->TrackingThread = NULL;
    }
}
