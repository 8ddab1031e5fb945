// Driver entry and unload. The platform's PC Card support leaves one full resource descriptor
// per card under the discovery key; the driver asks for one value per possible reader and
// stops at the first that is missing or whose device fails.
#include "driver/driver_entry.h"

#include <smclib.h>

#include "driver/device_lifecycle.h"
#include "driver/dispatch.h"
#include "platform/kernel_wrappers.h"
#include "resources/messages.h"

// "VSKDRV04" for slot 0, "VSKDRV04" and the slot digit for the others.
static VOID DiscoveryValueName(ULONG Slot, WCHAR (&Name)[16]) {
    const WCHAR* prefix = DISCOVERY_VALUE_PREFIX;
    ULONG n = 0;
    while (prefix[n] != 0) {
        Name[n] = prefix[n];
        ++n;
    }
    // Slot 3 gives "VSKDRV043". The prefix, one digit and the terminator take 10 of the 16
    // characters; the sum yields a digit only for slots up to 9.
    if (Slot != 0) Name[n++] = (WCHAR)(u'0' + Slot);
    Name[n] = 0;
}

static NTSTATUS QueryDescriptor(ULONG Slot, PCM_FULL_RESOURCE_DESCRIPTOR Descriptor) {
    WCHAR name[16];
    DiscoveryValueName(Slot, name);
    RTL_QUERY_REGISTRY_TABLE table[2];
    // The zeroed second entry ends the table for RtlQueryRegistryValues.
    RtlZeroMemory(table, sizeof(table));
    // Direct mode writes the value straight into the descriptor, with no callback.
    table[0].Flags = RTL_QUERY_REGISTRY_DIRECT;
    table[0].Name = name;
    table[0].EntryContext = Descriptor;
    table[0].DefaultType = REG_FULL_RESOURCE_DESCRIPTOR;
    return RtlQueryRegistryValues(RTL_REGISTRY_ABSOLUTE, DISCOVERY_KEY, table, NULL, NULL);
}

NTSTATUS CreateAndStartDevice(PDRIVER_OBJECT DriverObject) {
    auto descriptor = (PCM_FULL_RESOURCE_DESCRIPTOR)BV_ExAllocatePool(PagedPool, DESCRIPTOR_BUFFER_SIZE);
    if (descriptor == NULL) return STATUS_INSUFFICIENT_RESOURCES;
    RtlZeroMemory(descriptor, DESCRIPTOR_BUFFER_SIZE);
    // The registry query reads the buffer's size from its first word.
    const LONG size = -DESCRIPTOR_BUFFER_SIZE;
    // A negative first word gives the size of the whole buffer, here 64 bytes, and has the value's
    // data stored from the first byte, over the size itself.
    memcpy(descriptor, &size, sizeof(size));

    // Which number the next device gets.
    ULONG slot;
    NTSTATUS status = BV_AcquireDeviceSlot(&slot);
    if (!NT_SUCCESS(status)) {
        SmartcardLogError(DriverObject, MSG_INSUFFICIENT_RESOURCES, NULL, 0);
        BV_ExFreePool(descriptor);
        return status;
    }
    // The slot was taken only to learn the number that picks the value name. It is not held during
    // the query, nor passed to CreateDevice.
    BV_ReleaseDeviceSlot(slot);

    status = QueryDescriptor(slot, descriptor);
    if (!NT_SUCCESS(status) || descriptor->PartialResourceList.Count == 0) {
        BV_ExFreePool(descriptor);
        return status;
    }
    // Cleared before StartDevice sees the descriptor; ReportResources copies both fields into the
    // claim.
    descriptor->PartialResourceList.Version = 0;
    descriptor->PartialResourceList.Revision = 0;

    PDEVICE_OBJECT device = NULL;
    status = CreateDevice(DriverObject, NULL, &device);
    if (NT_SUCCESS(status)) status = StartDevice(device, descriptor);
    if (NT_SUCCESS(status)) {
        status = ReportResources(DriverObject, descriptor);
        // Only a device that has started is stopped here; one whose start failed goes straight to
        // UnloadDevice.
        if (!NT_SUCCESS(status)) StopDevice(device);
    }
    if (!NT_SUCCESS(status) && device != NULL) UnloadDevice(device);
    BV_ExFreePool(descriptor);
    return status;
}

// The last port descriptor of a full descriptor, or NULL.
static PCM_PARTIAL_RESOURCE_DESCRIPTOR LastPortDescriptor(PCM_FULL_RESOURCE_DESCRIPTOR Descriptor) {
    PCM_PARTIAL_RESOURCE_DESCRIPTOR port = NULL;
    // The loop must not run on the raw Count, which comes from the registry: the 64-byte buffer
    // holds (64 - 16) / 16 = 3 partial descriptors.
    const ULONG count = PartialCount(Descriptor);
    for (ULONG i = 0; i < count; ++i) {
        PCM_PARTIAL_RESOURCE_DESCRIPTOR partial = &Descriptor->PartialResourceList.PartialDescriptors[i];
        if (partial->Type == CmResourceTypePort) port = partial;
    }
    return port;
}

NTSTATUS ReportResources(PDRIVER_OBJECT DriverObject, PCM_FULL_RESOURCE_DESCRIPTOR Descriptor) {
    PCM_PARTIAL_RESOURCE_DESCRIPTOR port = PartialCount(Descriptor) != 0 ? LastPortDescriptor(Descriptor) : NULL;
    const ULONG partials = Descriptor->PartialResourceList.Count != 0 ? 1 : 0;
    // The fixed 20 bytes are the list count, interface type, bus number, version with revision,
    // and partial count. One entry makes 36 bytes; the empty descriptor from UnloadDriver makes
    // 20.
    const ULONG size = 20 + 16 * partials;
    auto list = (PCM_RESOURCE_LIST)BV_ExAllocatePool(PagedPool, size);
    if (list == NULL) {
        SmartcardLogError(DriverObject, MSG_INSUFFICIENT_RESOURCES, NULL, 0);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Zeroing also gives an entry without a port the type CmResourceTypeNull, which is 0.
    RtlZeroMemory(list, size);
    list->Count = 1;
    list->List[0].InterfaceType = Descriptor->InterfaceType;
    list->List[0].BusNumber = Descriptor->BusNumber;
    list->List[0].PartialResourceList.Version = Descriptor->PartialResourceList.Version;
    list->List[0].PartialResourceList.Revision = Descriptor->PartialResourceList.Revision;
    list->List[0].PartialResourceList.Count = partials;
    // A descriptor without a port range still claims one entry, left empty.
    if (partials == 1 && port != NULL) list->List[0].PartialResourceList.PartialDescriptors[0] = *port;

    // IoCreateDevice puts a new device at the head of this list, so during discovery the head is
    // the device just started, and during unload the one being taken down.
    PDEVICE_OBJECT device = DriverObject->DeviceObject;
    BOOLEAN conflict = FALSE;
    NTSTATUS status = IoReportResourceUsage(NULL, DriverObject, NULL, 0, device, list, size, FALSE, &conflict);
    // A conflict only adds a log entry; what the caller undoes depends on the returned status.
    if (conflict) SmartcardLogError(device, MSG_RESOURCE_CONFLICT, NULL, 0);
    BV_ExFreePool(list);
    return status;
}

VOID UnloadDriver(PDRIVER_OBJECT DriverObject) {
    PCM_FULL_RESOURCE_DESCRIPTOR empty = NULL;
    if (DriverObject->DeviceObject != NULL) {
        // One zeroed descriptor serves all devices. If its allocation fails, the devices are still
        // stopped and deleted, but no empty claim is reported.
        empty = (PCM_FULL_RESOURCE_DESCRIPTOR)BV_ExAllocatePool(PagedPool, sizeof(CM_FULL_RESOURCE_DESCRIPTOR));
        if (empty != NULL) RtlZeroMemory(empty, sizeof(CM_FULL_RESOURCE_DESCRIPTOR));
    }
    while (DriverObject->DeviceObject != NULL) {
        PDEVICE_OBJECT device = DriverObject->DeviceObject;
        // The order matters: the claim goes after the device has stopped using its ports, and
        // before UnloadDevice, because ReportResources needs the device still at the head of the
        // list.
        StopDevice(device);
        // An empty list withdraws the device's claim.
        if (empty != NULL) ReportResources(DriverObject, empty);
        UnloadDevice(device);
    }
    if (empty != NULL) BV_ExFreePool(empty);
}

NTSTATUS DriverEntry(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath) {
    (void)RegistryPath;
    // Must precede the first CreateAndStartDevice, which takes a slot.
    BV_InitDeviceSlots();
    DriverObject->MajorFunction[IRP_MJ_CREATE] = CreateClose;
    DriverObject->MajorFunction[IRP_MJ_CLOSE] = CreateClose;
    DriverObject->MajorFunction[IRP_MJ_CLEANUP] = Cleanup;
    DriverObject->MajorFunction[IRP_MJ_DEVICE_CONTROL] = DeviceIoControl;
    DriverObject->DriverUnload = UnloadDriver;

    for (int calls = 0; calls < MAX_DISCOVERY_CALLS; ++calls) {
        if (!NT_SUCCESS(CreateAndStartDevice(DriverObject))) break;
    }
    // The device list decides, not the last status: with two readers the third call may fail, and
    // the driver still loads with two devices.
    if (DriverObject->DeviceObject == NULL) {
        SmartcardLogError(DriverObject, MSG_NO_READER_FOUND, NULL, 0);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}
