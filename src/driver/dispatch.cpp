// Request dispatch. Device control keeps count of the requests in flight, holds them until the
// device has started, refuses them while it goes away, serialises them on the device mutex
// and lets protocol selection see an ATR whose TA1 names a usable clock rate factor.
#include "driver/dispatch.h"

#include "driver/card_tracking.h"
#include "platform/kernel_wrappers.h"
#include "records/device_extension.h"

static NTSTATUS CompleteWith(PIRP Irp, NTSTATUS Status) {
    Irp->IoStatus.Status = Status;
    Irp->IoStatus.Information = 0;
    IoCompleteRequest(Irp, IO_NO_INCREMENT);
    return Status;
}

NTSTATUS CreateClose(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PDEVICE_EXTENSION device = (PDEVICE_EXTENSION)DeviceObject->DeviceExtension;
    NTSTATUS status = STATUS_SUCCESS;
    switch (IoGetCurrentIrpStackLocation(Irp)->MajorFunction) {
        case IRP_MJ_CREATE:
            // One handle per reader.
            if (InterlockedIncrement(&device->OpenCount) > 1) {
                InterlockedDecrement(&device->OpenCount);
                status = STATUS_ACCESS_DENIED;
            }
            break;
        case IRP_MJ_CLOSE:
            InterlockedDecrement(&device->OpenCount);
            break;
        default:
            status = STATUS_INVALID_DEVICE_REQUEST;
            break;
    }
    return CompleteWith(Irp, status);
}

NTSTATUS Cleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PDEVICE_EXTENSION device = (PDEVICE_EXTENSION)DeviceObject->DeviceExtension;
    PSMARTCARD_EXTENSION smartcard = &device->SmartcardExtension;
    // Cleanup runs beside requests and card tracking, which change both under their locks.
    if (smartcard->OsData != NULL && smartcard->ReaderExtension != NULL &&
        InterlockedCompareExchange(&device->OpenCount, 0, 0) == 1 && CardTrackingRequestPending(smartcard)) {
        CompleteCardTracking(smartcard);
    }
    return CompleteWith(Irp, STATUS_SUCCESS);
}

static VOID EndRequest(PDEVICE_EXTENSION Device) {
    KIRQL irql;
    KeAcquireSpinLock(&Device->IoCountLock, &irql);
    --Device->IoCount;
    KeReleaseSpinLock(&Device->IoCountLock, irql);
}

// Holds the first request in flight until the device has started; the device talks to the
// reader without the mutex while it starts.
static VOID BeginRequest(PDEVICE_EXTENSION Device) {
    KIRQL irql;
    KeAcquireSpinLock(&Device->IoCountLock, &irql);
    if (Device->IoCount == 0) {
        KeReleaseSpinLock(&Device->IoCountLock, irql);
        KeWaitForSingleObject(&Device->ReaderStarted, Executive, KernelMode, FALSE, NULL);
        KeAcquireSpinLock(&Device->IoCountLock, &irql);
    }
    ++Device->IoCount;
    KeReleaseSpinLock(&Device->IoCountLock, irql);
}

// Operating-system versions whose library expects FI of at least 1 in TA1.
static BOOLEAN AdjustsTA1(ULONG OsVersion) {
    return OsVersion == 1 || OsVersion == 4 || OsVersion == 5 || OsVersion == 6;
}

NTSTATUS DeviceIoControl(PDEVICE_OBJECT DeviceObject, PIRP Irp) {
    PDEVICE_EXTENSION device = (PDEVICE_EXTENSION)DeviceObject->DeviceExtension;
    PSMARTCARD_EXTENSION smartcard = &device->SmartcardExtension;
    const ULONG code = IoGetCurrentIrpStackLocation(Irp)->Parameters.DeviceIoControl.IoControlCode;

    BeginRequest(device);
    if (ReadUCharAcquire(&device->Unloading) || !NT_SUCCESS(SmartcardAcquireRemoveLock(smartcard))) {
        CompleteWith(Irp, STATUS_DELETE_PENDING);
        EndRequest(device);
        return STATUS_DELETE_PENDING;
    }

    const BOOLEAN serialised = code != IOCTL_SMARTCARD_GET_STATE && code != IOCTL_VENDOR_UNSERIALISED;
    if (serialised) BV_WaitForMutexObject(&device->DeviceMutex, NULL);

    // The ATR belongs to whoever holds the mutex: a power request or card tracking may be
    // changing it until then, and the next holder must find the card's own TA1 again.
    PUCHAR atr = smartcard->CardCapabilities.ATR.Buffer;
    BOOLEAN adjusted = FALSE;
    UCHAR savedTA1 = 0;
    if (AdjustsTA1(device->OsVersion) && code == IOCTL_SMARTCARD_SET_PROTOCOL && (atr[1] & 0x10) && atr[2] < 0x10) {
        savedTA1 = atr[2];
        atr[2] = (UCHAR)(savedTA1 | 0x10);
        adjusted = TRUE;
    }

    NTSTATUS status = SmartcardDeviceControl(smartcard, Irp);
    if (adjusted) atr[2] = savedTA1;
    SmartcardReleaseRemoveLock(smartcard);
    EndRequest(device);
    if (serialised) BV_ReleaseMutex(&device->DeviceMutex);
    return status;
}
