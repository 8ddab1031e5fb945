// Device creation, start, stop and deletion. A device is stopped only on its way to deletion;
// one whose start fails is deleted without being stopped.
#include "driver/device_lifecycle.h"

#include "config/registry_config.h"
#include "async/atr_evaluation.h"
#include "async/card_power.h"
#include "async/protocol_selection.h"
#include "driver/card_tracking.h"
#include "exchange/transmit.h"
#include "link/ccid_commands.h"
#include "link/reader_escapes.h"
#include "platform/kernel_wrappers.h"
#include "vendor/card_eject.h"
#include "vendor/vendor_ioctl.h"

// Room is kept for the two underscores and the unit digit that follow the names: if the vendor
// name fills up to 125, these bring the count to 128, exactly the 256-byte buffer's worth of wide
// characters.
#define DEVICE_NAME_MAX_8BIT 125
#define DEVICE_NAME_BUFFER_BYTES 256
#define SMARTCARD_BUFFER_SIZE 288

static const char szVendorName[] = "BRAVELT";
static const char szIfdType[] = "Veskarn 7310";
static const char szIfdSerialNo[] = "12345678";

// The library's capability record keeps pointers to these two arrays, so they must be static, and
// the Entries values in InitializeExtensionsPart2 must be changed together with them.
static ULONG dataRatesSupported[5] = {9600, 19200, 38400, 76800, 115200};
static ULONG CLKFrequenciesSupported[1] = {3580};

static PDEVICE_EXTENSION DeviceExtensionOf(PDEVICE_OBJECT DeviceObject) {
    return (PDEVICE_EXTENSION)DeviceObject->DeviceExtension;
}

// Caps the count the descriptor claims, so that StartDevice's loop stays within
// DESCRIPTOR_MAX_PARTIALS whatever the descriptor says.
ULONG PartialCount(PCM_FULL_RESOURCE_DESCRIPTOR Descriptor) {
    ULONG count = Descriptor->PartialResourceList.Count;
    return count < DESCRIPTOR_MAX_PARTIALS ? count : DESCRIPTOR_MAX_PARTIALS;
}

// Copies a counted attribute string with its terminating zero, as the names are kept.
template <size_t N>
static void SetAttribute(USHORT* Length, UCHAR (&Buffer)[MAXIMUM_ATTR_STRING_LENGTH], const char (&Text)[N]) {
    // N counts the terminating zero, so "BRAVELT" gives Length 8. A text too long for the
    // attribute buffer stops the build instead of overrunning it at run time.
    static_assert(N <= MAXIMUM_ATTR_STRING_LENGTH);
    memcpy(Buffer, Text, N);
    *Length = (USHORT)N;
}

// Fills the library's record before a device object exists, because the device name is built from
// the vendor name, reader type and unit number set here. The callbacks, names and buffer sizes
// have to be in place before SmartcardInitialize at the end.
NTSTATUS InitializeExtensionsPart1(PVOID Context, PSMARTCARD_EXTENSION SmartcardExtension, ULONG SlotNumber) {
    PREADER_EXTENSION reader = SmartcardExtension->ReaderExtension;
    SmartcardExtension->Version = SMCLIB_VERSION;
    // Swallow and confiscate stay uninstalled: the reader has no such mechanics, and the
    // library answers STATUS_NOT_SUPPORTED for them.
    SmartcardExtension->ReaderFunction[RDF_CARD_POWER] = CardPower;
    SmartcardExtension->ReaderFunction[RDF_TRANSMIT] = Transmit;
    SmartcardExtension->ReaderFunction[RDF_CARD_TRACKING] = CardTracking;
    SmartcardExtension->ReaderFunction[RDF_SET_PROTOCOL] = SetProtocol;
    SmartcardExtension->ReaderFunction[RDF_ATR_PARSE] = AtrParse;
    SmartcardExtension->ReaderFunction[RDF_IOCTL_VENDOR] = IoCtlVendor;
    SmartcardExtension->ReaderFunction[RDF_CARD_EJECT] = Eject;

    VENDOR_ATTR& vendor = SmartcardExtension->VendorAttr;
    SetAttribute(&vendor.VendorName.Length, vendor.VendorName.Buffer, szVendorName);
    SetAttribute(&vendor.IfdType.Length, vendor.IfdType.Buffer, szIfdType);
    vendor.UnitNo = SlotNumber;
    // UnloadDevice gives the slot back from this copy, so it must keep the number CreateDevice
    // acquired.
    reader->SlotNumber = SlotNumber;

    NTSTATUS status = BV_SetVendorAndIfdName(Context, SmartcardExtension, SlotNumber);
    if (!NT_SUCCESS(status)) return status;

    vendor.IfdVersion.VersionMajor = 1;
    vendor.IfdVersion.VersionMinor = 1;
    vendor.IfdVersion.BuildNumber = 0;
    SetAttribute(&vendor.IfdSerialNo.Length, vendor.IfdSerialNo.Buffer, szIfdSerialNo);

    SCARD_READER_CAPABILITIES& caps = SmartcardExtension->ReaderCapabilities;
    caps.SupportedProtocols = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
    caps.ReaderType = SCARD_READER_TYPE_PCMCIA;
    caps.MechProperties = 0;
    caps.Channel = 0;
    caps.CurrentState = SCARD_ABSENT;

    // 255 is the tracking code's mark for no update yet. The first successful poll therefore
    // counts as a change whatever it finds, and sets the state to SCARD_SWALLOWED or SCARD_ABSENT.
    reader->PreviousIccStatus = 255;
    reader->CurrentIccStatus = 255;
    // SmartcardInitialize allocates the request and reply buffers from these sizes, so they must
    // be set before the call.
    SmartcardExtension->SmartcardRequest.BufferSize = SMARTCARD_BUFFER_SIZE;
    SmartcardExtension->SmartcardReply.BufferSize = SMARTCARD_BUFFER_SIZE;
    return SmartcardInitialize(SmartcardExtension);
}

// Hands the reader's own limits to the library. StartDevice calls it after
// GetCCIDReaderCapabilities has succeeded; at creation the reader record was merely zeroed.
NTSTATUS InitializeExtensionsPart2(PSMARTCARD_EXTENSION SmartcardExtension) {
    PREADER_EXTENSION reader = SmartcardExtension->ReaderExtension;
    SCARD_READER_CAPABILITIES& caps = SmartcardExtension->ReaderCapabilities;
    caps.CLKFrequency.Default = reader->dwDefaultClock;
    caps.CLKFrequency.Max = reader->dwMaximumClock;
    caps.DataRate.Default = reader->dwDataRate;
    caps.DataRate.Max = reader->dwMaxDataRate;
    caps.MaxIFSD = reader->dwMaxIFSD;
    caps.DataRatesSupported.List = dataRatesSupported;
    caps.DataRatesSupported.Entries = 5;
    caps.CLKFrequenciesSupported.List = CLKFrequenciesSupported;
    caps.CLKFrequenciesSupported.Entries = 1;
    return STATUS_SUCCESS;
}

NTSTATUS InitializeDeviceExtension(PDEVICE_EXTENSION DeviceExtension) {
    // The tracking thread takes this mutex before every poll, so it has to be initialised before
    // StartCardTracking can run.
    BV_InitializeMutex(&DeviceExtension->DeviceMutex);
    return STATUS_SUCCESS;
}

// "\Device\" + vendor name + "_" + reader type (spaces as "_") + "_" + unit digit, as wide
// characters. The names are copied with their terminating zeros, which the name keeps.
static VOID BuildDeviceName(PSMARTCARD_EXTENSION SmartcardExtension, WCHAR* Buffer, PUNICODE_STRING Name) {
    const VENDOR_ATTR& vendor = SmartcardExtension->VendorAttr;
    UCHAR name[DEVICE_NAME_BUFFER_BYTES / sizeof(WCHAR)];
    ULONG n = 0;
    for (const char* p = "\\Device\\"; *p; ++p) name[n++] = (UCHAR)*p;
    for (ULONG i = 0; i < vendor.VendorName.Length && n < DEVICE_NAME_MAX_8BIT; ++i) name[n++] = vendor.VendorName.Buffer[i];
    name[n++] = '_';
    for (ULONG i = 0; i < vendor.IfdType.Length && n < DEVICE_NAME_MAX_8BIT; ++i) {
        UCHAR c = vendor.IfdType.Buffer[i];
        name[n++] = c == ' ' ? '_' : c;
    }
    name[n++] = '_';
    // One character holds the unit number, so it must lie between 0 and 9; unit 3 gives '3'.
    name[n++] = (UCHAR)('0' + vendor.UnitNo);
    for (ULONG i = 0; i < n; ++i) Buffer[i] = name[i];
    Name->Buffer = Buffer;
    // Length is in bytes and counts the copied zeros. With the names as Part1 first sets them, the
    // parts are 8 + 8 + 1 + 13 + 1 + 1 = 32 characters, so Length is 64.
    Name->Length = (USHORT)(n * sizeof(WCHAR));
    Name->MaximumLength = DEVICE_NAME_BUFFER_BYTES;
}

// Frees what creation took before the device object existed.
static VOID ReleaseCreation(ULONG Slot, PSMARTCARD_EXTENSION Temporary, PREADER_EXTENSION Reader) {
    // SmartcardExit comes before the free because it releases what the library hung on this
    // record. Callers pass NULL for a record that was not allocated or not yet zeroed.
    if (Temporary != NULL) {
        SmartcardExit(Temporary);
        BV_ExFreePool(Temporary);
    }
    if (Reader != NULL) BV_ExFreePool(Reader);
    BV_ReleaseDeviceSlot(Slot);
}

// Steps of creation that need the device object; a failure leaves it for UnloadDevice.
static NTSTATUS SetUpDevice(PDEVICE_OBJECT DeviceObject, PUNICODE_STRING DeviceName) {
    PDEVICE_EXTENSION device = DeviceExtensionOf(DeviceObject);
    PSMARTCARD_EXTENSION smartcard = &device->SmartcardExtension;
    NTSTATUS status = InitializeDeviceExtension(device);
    if (!NT_SUCCESS(status)) return status;
    KeInitializeSpinLock(&device->IoCountLock);
    // A notification event stays signalled once StartDevice sets it, until StopDevice clears it,
    // so it shows a state and is not used up by one waiter.
    KeInitializeEvent(&device->ReaderStarted, NotificationEvent, FALSE);

    BV_GetOsVersion(&device->OsVersion);
    // The flag is kept in the extension because UnloadDevice must take the same decision when it
    // removes the link.
    device->SuppressLink = device->OsVersion == 7 || device->OsVersion == 8;

    smartcard->OsData->DeviceObject = DeviceObject;
    PREADER_EXTENSION reader = smartcard->ReaderExtension;
    KeInitializeTimer(&reader->ResyncTimer);
    // The DPC gets the record inside the device extension as its context. The temporary record has
    // been freed by now, so its address must not be used here.
    KeInitializeDpc(&reader->ResyncDpc, ResyncRM, smartcard);

    // The library allocates the buffer of LinkName; UnloadDevice deletes the link and frees that
    // buffer.
    if (!device->SuppressLink) return SmartcardCreateLink(&device->LinkName, DeviceName);
    return STATUS_SUCCESS;
}

// The getters fall back to defaults instead of failing, so there is no status to return. With the
// production test on, reading it also writes an error code of 0 to the registry.
static VOID ReadFixedConfiguration(PSMARTCARD_EXTENSION SmartcardExtension) {
    SmartcardExtension->ReaderExtension->dwCardInterface = 0;
    BV_GetDisableSynchronousCards(SmartcardExtension);
    BV_GetSyncPowerUpTypes(SmartcardExtension);
    BV_GetPowerUpSynchronousFirst(SmartcardExtension);
    BV_GetProductionTest(SmartcardExtension);
    BV_GetForcePPS(SmartcardExtension);
    BV_GetTransmitDelay(SmartcardExtension);
}

// Failures are undone in two ways. Until IoCreateDevice succeeds, ReleaseCreation frees the
// separate pieces; after that the device owns them and UnloadDevice does the work. The caller's
// pointer stays NULL unless every step succeeded.
NTSTATUS CreateDevice(PDRIVER_OBJECT DriverObject, PVOID Context, PDEVICE_OBJECT* DeviceObject) {
    *DeviceObject = NULL;
    ULONG slot;
    NTSTATUS status = BV_AcquireDeviceSlot(&slot);
    if (!NT_SUCCESS(status)) return status;

    auto temporary = (PSMARTCARD_EXTENSION)BV_ExAllocatePool(PagedPool, sizeof(SMARTCARD_EXTENSION));
    // The reader record must be nonpaged because ResyncRM, a DPC, writes to it at raised IRQL. The
    // temporary record serves just for setup and may be paged.
    auto reader = (PREADER_EXTENSION)BV_ExAllocatePool(NonPagedPool, sizeof(READER_EXTENSION));
    if (temporary == NULL || reader == NULL) {
        // Freed directly and passed on as NULL, because the memory is still uninitialised and
        // SmartcardExit would read garbage pointers from it.
        if (temporary != NULL) BV_ExFreePool(temporary);
        ReleaseCreation(slot, NULL, reader);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    RtlZeroMemory(temporary, sizeof(SMARTCARD_EXTENSION));
    RtlZeroMemory(reader, sizeof(READER_EXTENSION));
    temporary->ReaderExtension = reader;

    status = InitializeExtensionsPart1(Context, temporary, slot);
    if (!NT_SUCCESS(status)) {
        ReleaseCreation(slot, temporary, reader);
        return status;
    }

    // The name lives on this stack frame, so it is valid for IoCreateDevice and SetUpDevice but
    // must not be kept beyond this function.
    WCHAR nameBuffer[DEVICE_NAME_BUFFER_BYTES / sizeof(WCHAR)];
    UNICODE_STRING deviceName;
    BuildDeviceName(temporary, nameBuffer, &deviceName);
    PDEVICE_OBJECT deviceObject = NULL;
    status = IoCreateDevice(DriverObject, sizeof(DEVICE_EXTENSION), &deviceName, FILE_DEVICE_SMARTCARD, 0, FALSE,
                            &deviceObject);
    if (!NT_SUCCESS(status)) {
        ReleaseCreation(slot, temporary, reader);
        return status;
    }

    // The library's part was set up in the temporary record; the copy keeps its pointers.
    PDEVICE_EXTENSION device = DeviceExtensionOf(deviceObject);
    RtlZeroMemory(device, sizeof(DEVICE_EXTENSION));
    memcpy(&device->SmartcardExtension, temporary, sizeof(SMARTCARD_EXTENSION));
    // A plain free without SmartcardExit: the library's allocations and the reader record now
    // belong to the copy in the device extension, and releasing them here would leave it with
    // dangling pointers.
    BV_ExFreePool(temporary);

    status = SetUpDevice(deviceObject, &deviceName);
    if (!NT_SUCCESS(status)) {
        // The library counts the creator's remove-lock reference from SmartcardInitialize on,
        // which is the one UnloadDevice's release-and-wait drops; a further reference taken
        // here would never be released and the wait would not end.
        UnloadDevice(deviceObject);
        return status;
    }
    ReadFixedConfiguration(&device->SmartcardExtension);
    *DeviceObject = deviceObject;
    return STATUS_SUCCESS;
}

// Translates one port range; on success fills the base and notes a memory mapping.
static VOID TranslatePortRange(PDEVICE_EXTENSION Device, PCM_FULL_RESOURCE_DESCRIPTOR Descriptor,
                               PCM_PARTIAL_RESOURCE_DESCRIPTOR Partial) {
    PREADER_EXTENSION reader = Device->SmartcardExtension.ReaderExtension;
    reader->IoLength = Partial->u.Port.Length;
    // On input, 1 asks for I/O port space. The call overwrites it with the space the address ended
    // up in, where 0 means memory that has to be mapped before use.
    ULONG addressSpace = 1;
    PHYSICAL_ADDRESS translated;
    if (!HalTranslateBusAddress(Descriptor->InterfaceType, Descriptor->BusNumber, Partial->u.Port.Start, &addressSpace,
                                &translated)) {
        return;
    }
    // A later range replaces an earlier one; an earlier mapping must not be left behind.
    if (Device->IoSpaceMapped) {
        MmUnmapIoSpace((PVOID)(ULONG_PTR)reader->IoBaseTranslated, reader->IoLength);
        Device->IoSpaceMapped = 0;
        reader->IoBaseTranslated = 0;
    }
    if (addressSpace == 0) {
        PVOID mapped = MmMapIoSpace(translated, Partial->u.Port.Length, MmNonCached);
        if (mapped == NULL) return;
        reader->IoBaseTranslated = (ULONG)(ULONG_PTR)mapped;
        Device->IoSpaceMapped = 1;
        return;
    }
    // An address in port space is used as it is. IoSpaceMapped stays 0, so UnmapPorts leaves it
    // alone.
    reader->IoBaseTranslated = translated.u.LowPart;
}

static VOID UnmapPorts(PDEVICE_EXTENSION Device) {
    if (!Device->IoSpaceMapped) return;
    PREADER_EXTENSION reader = Device->SmartcardExtension.ReaderExtension;
    MmUnmapIoSpace((PVOID)(ULONG_PTR)reader->IoBaseTranslated, reader->IoLength);
    Device->IoSpaceMapped = 0;
}

NTSTATUS StartDevice(PDEVICE_OBJECT DeviceObject, PCM_FULL_RESOURCE_DESCRIPTOR Descriptor) {
    PDEVICE_EXTENSION device = DeviceExtensionOf(DeviceObject);
    PSMARTCARD_EXTENSION smartcard = &device->SmartcardExtension;
    PREADER_EXTENSION reader = smartcard->ReaderExtension;

    const ULONG count = PartialCount(Descriptor);
    for (ULONG i = 0; i < count; ++i) {
        PCM_PARTIAL_RESOURCE_DESCRIPTOR partial = &Descriptor->PartialResourceList.PartialDescriptors[i];
        if (partial->Type == CmResourceTypePort) TranslatePortRange(device, Descriptor, partial);
    }
    // The record was zeroed at creation, so a base of 0 means that no port range gave a usable
    // address.
    if (reader->IoBaseTranslated == 0) return STATUS_INSUFFICIENT_RESOURCES;
    reader->PortBase = reader->IoBaseTranslated;

    NTSTATUS status = GetCCIDReaderCapabilities(smartcard);
    if (NT_SUCCESS(status)) status = InitializeExtensionsPart2(smartcard);
    if (NT_SUCCESS(status)) status = StartCardTracking(DeviceObject);
    // Each step runs only if the one before succeeded, and tracking comes last. StartCardTracking
    // leaves no thread running when it fails, so the ports can be unmapped here without a poll
    // still using them.
    if (!NT_SUCCESS(status)) {
        // The device is deleted next; its mapping goes with it.
        UnmapPorts(device);
        return status;
    }
    // Set last, so whoever waits for ReaderStarted finds the capabilities filled in and tracking
    // running.
    KeSetEvent(&device->ReaderStarted, IO_NO_INCREMENT, FALSE);
    return STATUS_SUCCESS;
}

VOID StopDevice(PDEVICE_OBJECT DeviceObject) {
    if (DeviceObject == NULL) return;
    PDEVICE_EXTENSION device = DeviceExtensionOf(DeviceObject);
    PSMARTCARD_EXTENSION smartcard = &device->SmartcardExtension;
    PREADER_EXTENSION reader = smartcard->ReaderExtension;

    KeClearEvent(&device->ReaderStarted);
    // ResyncRM clears this flag when the timer fires, so 1 means the timer was armed and its
    // routine has not yet cleared the flag.
    if (ReadUCharAcquire(&reader->ResyncTimerArmed) == 1) {
        KeCancelTimer(&reader->ResyncTimer);
        WriteUCharRelease(&reader->ResyncTimerArmed, 0);
    }
    // Returns once the polling thread has ended. This has to precede the unmapping below, since a
    // poll talks to the reader, and it leaves PreviousIccStatus settled for the next test.
    StopCardTracking(DeviceObject);
    // 0 is the status of an active card, the one case that needs switching off. Inactive (1),
    // absent (2) and never polled (255) are skipped.
    if (reader->PreviousIccStatus == 0) {
        BV_WaitForMutexObject(&device->DeviceMutex, NULL);
        PC_to_RDR_IccPowerOff(smartcard);
        BV_ReleaseMutex(&device->DeviceMutex);
    }
    UnmapPorts(device);
}

// Also cleans up after a failed SetUpDevice, so the parts that may not exist yet are tested before
// they are released.
VOID UnloadDevice(PDEVICE_OBJECT DeviceObject) {
    if (DeviceObject == NULL) return;
    PDEVICE_EXTENSION device = DeviceExtensionOf(DeviceObject);
    PSMARTCARD_EXTENSION smartcard = &device->SmartcardExtension;
    WriteUCharRelease(&device->Unloading, 1);

    if (smartcard->OsData != NULL) {
        // The pending request is completed while OsData still exists, because its pointer and spin
        // lock live there. The wait that follows lets outstanding users drop their remove-lock
        // references before SmartcardExit frees the library's data.
        CompleteCardTracking(smartcard);
        SmartcardReleaseRemoveLockAndWait(smartcard);
        SmartcardExit(smartcard);
    }
    PREADER_EXTENSION reader = smartcard->ReaderExtension;
    if (reader != NULL) {
        // The slot number is stored in the reader record, so the slot is given back before that
        // record is freed.
        BV_ReleaseDeviceSlot(reader->SlotNumber);
        if (!device->SuppressLink && device->LinkName.Buffer != NULL) {
            IoDeleteSymbolicLink(&device->LinkName);
            ExFreePool(device->LinkName.Buffer);
            device->LinkName.Buffer = NULL;
        }
        BV_ExFreePool(reader);
        smartcard->ReaderExtension = NULL;
    }
    // The device extension is part of the device object, so this must be the last step; neither
    // may be touched afterwards.
    IoDeleteDevice(DeviceObject);
}
