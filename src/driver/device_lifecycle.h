// A reader device's life: creation (the two records, the library's part, the device object,
// its link, the configuration fixed for its life), start (ports, the reader's capabilities,
// card tracking), stop and deletion.
#pragma once

#include <ntddk.h>
#include <smclib.h>

#include "records/device_extension.h"

NTSTATUS CreateDevice(PDRIVER_OBJECT DriverObject, PVOID Context, PDEVICE_OBJECT* DeviceObject);
NTSTATUS InitializeExtensionsPart1(PVOID Context, PSMARTCARD_EXTENSION SmartcardExtension, ULONG SlotNumber);
NTSTATUS InitializeExtensionsPart2(PSMARTCARD_EXTENSION SmartcardExtension);
NTSTATUS InitializeDeviceExtension(PDEVICE_EXTENSION DeviceExtension);
NTSTATUS StartDevice(PDEVICE_OBJECT DeviceObject, PCM_FULL_RESOURCE_DESCRIPTOR Descriptor);
VOID StopDevice(PDEVICE_OBJECT DeviceObject);
VOID UnloadDevice(PDEVICE_OBJECT DeviceObject);

// Partial descriptors that fit in the 64-byte descriptor buffer after its 16-byte header.
#define DESCRIPTOR_BUFFER_SIZE 64
#define DESCRIPTOR_MAX_PARTIALS ((DESCRIPTOR_BUFFER_SIZE - 16) / 16)

// The partial count of a descriptor that came from the registry, bounded by what its buffer
// holds.
ULONG PartialCount(PCM_FULL_RESOURCE_DESCRIPTOR Descriptor);
