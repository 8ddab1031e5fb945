// The request routines: open and close, cleanup of the last handle, and device control, which
// hands every standard request to the smart card library under the device's rules.
#pragma once

#include <ntddk.h>

// The vendor code served without the device mutex (the vendor dispatcher refuses it).
#define IOCTL_VENDOR_UNSERIALISED 0x312FE0

NTSTATUS CreateClose(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS Cleanup(PDEVICE_OBJECT DeviceObject, PIRP Irp);
NTSTATUS DeviceIoControl(PDEVICE_OBJECT DeviceObject, PIRP Irp);
