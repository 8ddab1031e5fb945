// The I/O manager's objects: a driver loaded and unloaded, the devices and links it makes,
// names that carry embedded zeros, and what the verifier finds when a driver leaves things
// behind at unload or after a failed DriverEntry.
#include "nt/io_manager.h"

#include <gtest/gtest.h>

#include "support/counted_string.h"
#include <ntddk.h>

#include <algorithm>
#include <string>
#include <vector>

#include "nt/caller.h"
#include "nt/hal_resources.h"
#include "nt/system_threads.h"
#include "nt/verifier.h"

namespace {

using namespace std::string_literals;
using host::verifier::Check;

// Runs one small driver through the I/O manager, from load to unload, and compares what the
// verifier recorded with what the driver was told to leave behind. A test sets fields of g_driver,
// then loads; entry() reads them while it creates the devices and links, and unload() reads the
// same flags to decide what to skip. Results come back the same way: the registry path, the IRQL,
// the held request and the left-over objects. SetUp replaces that shared state, so flags have to
// be set after it and before the load.
const std::u16string kNameA = u"\\Device\\Vk\0A"s;
// The s suffix builds the string from the literal's full length, so the zero and the letter after
// it are kept: 12 characters here. Built from a plain pointer, the name would stop at the zero and
// equal kNameA.
const std::u16string kNameB = u"\\Device\\Vk\0B"s;
const std::u16string kLinkA = u"\\DosDevices\\Vk0";
const std::u16string kLinkB = u"\\DosDevices\\Vk1";
constexpr ULONG kExtensionSize = 40;
const ULONG kPoolTag = NT_POOL_TAG('V', 'K', 't', 's');

using vktest::Counted;

// One bit per kind of object, so values can be combined and are tested with &. unload() reads the
// device and link bits; entry() reads the other three, since those objects exist only when they
// are to be left behind.
enum Leave : unsigned {
    kLeaveNothing = 0,
    kLeaveDevice = 1,
    kLeaveLink = 2,
    kLeavePool = 4,
    kLeaveThread = 8,
    kLeaveMapping = 16,
};

// The test driver: two named devices with a link each, a device control routine that holds
// every request, and an unload routine that undoes all of it but what `leave` says.
struct TestDriver {
    unsigned leave = kLeaveNothing;
    NTSTATUS entryStatus = STATUS_SUCCESS;
    std::u16string registryPath;
    // Starts at a level entry() is not expected to see, so the PASSIVE_LEVEL check fails if
    // entry() never stored one.
    KIRQL entryIrql = HIGH_LEVEL;
    PVOID block = nullptr;
    PVOID mapping = nullptr;
    HANDLE thread = nullptr;
    // A reference of its own, apart from the handle, so the test can wait for the thread. Both
    // have to be given up by whoever set kLeaveThread.
    PVOID threadObject = nullptr;
    // waitForStop() waits on this very object, so g_driver must not be overwritten while that
    // thread still runs.
    KEVENT stop{};
    PIRP held = nullptr;
};

// Global because the driver's routines have signatures fixed by the kernel interface, with no room
// for a test context.
TestDriver g_driver;

// The status goes in before the completion, and a constant is returned instead of
// irp->IoStatus.Status, because the request no longer belongs to the driver once IoCompleteRequest
// has been called.
NTSTATUS completeAtOnce(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_SUCCESS;
}

// Marking the request pending and returning STATUS_PENDING go together: one without the other
// breaks the contract for asynchronous requests. There is one slot, so a second request would
// replace the first and the test could no longer complete it.
NTSTATUS hold(PDEVICE_OBJECT, PIRP irp) {
    IoMarkIrpPending(irp);
    g_driver.held = irp;
    return STATUS_PENDING;
}

VOID waitForStop(PVOID) {
    KeWaitForSingleObject(&g_driver.stop, Executive, KernelMode, FALSE, NULL);
}

VOID unload(PDRIVER_OBJECT driver) {
    IoDeleteSymbolicLink(Counted(kLinkA).get());
    if (!(g_driver.leave & kLeaveLink)) IoDeleteSymbolicLink(Counted(kLinkB).get());
    // New devices go to the head of the list, so this is the kNameB device, the one that
    // kLeaveDevice spares. It is taken before the loop because deletions change the list.
    const PDEVICE_OBJECT newest = driver->DeviceObject;
    for (PDEVICE_OBJECT device = driver->DeviceObject; device != nullptr;) {
        // Read before the deletion, since the device object must not be touched after
        // IoDeleteDevice.
        const PDEVICE_OBJECT next = device->NextDevice;
        if (!(g_driver.leave & kLeaveDevice) || device != newest) IoDeleteDevice(device);
        device = next;
    }
}

NTSTATUS entry(PDRIVER_OBJECT driver, PUNICODE_STRING registryPath) {
    // Length counts bytes, not characters, and the buffer need not end in a zero, so the string is
    // built from an explicit count.
    g_driver.registryPath.assign(registryPath->Buffer, registryPath->Length / sizeof(WCHAR));
    g_driver.entryIrql = KeGetCurrentIrql();
    driver->DriverUnload = unload;
    driver->MajorFunction[IRP_MJ_CREATE] = completeAtOnce;
    driver->MajorFunction[IRP_MJ_CLEANUP] = completeAtOnce;
    driver->MajorFunction[IRP_MJ_CLOSE] = completeAtOnce;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = hold;
    PDEVICE_OBJECT a = nullptr, b = nullptr;
    // STATUS_SUCCESS is 0, so the chain goes on while calls succeed and stops at the first other
    // status. Nothing is undone here on failure.
    if (IoCreateDevice(driver, kExtensionSize, Counted(kNameA).get(), FILE_DEVICE_SMARTCARD, 0, FALSE, &a) ||
        IoCreateDevice(driver, kExtensionSize, Counted(kNameB).get(), FILE_DEVICE_SMARTCARD, 0, FALSE, &b) ||
        IoCreateSymbolicLink(Counted(kLinkA).get(), Counted(kNameA).get()) ||
        IoCreateSymbolicLink(Counted(kLinkB).get(), Counted(kNameB).get())) {
        return STATUS_UNSUCCESSFUL;
    }
    // Kept in g_driver so that the test can free the block after the unload has reported it.
    if (g_driver.leave & kLeavePool) g_driver.block = ExAllocatePoolWithTag(NonPagedPool, 24, kPoolTag);
    if (g_driver.leave & kLeaveThread) {
        KeInitializeEvent(&g_driver.stop, NotificationEvent, FALSE);
        PsCreateSystemThread(&g_driver.thread, THREAD_ALL_ACCESS, NULL, NULL, NULL, waitForStop, NULL);
        // Turns the handle into an object pointer that can be waited on; the reference it takes is
        // dropped by the test.
        ObReferenceObjectByHandle(g_driver.thread, THREAD_ALL_ACCESS, PsThreadType, KernelMode,
                                  &g_driver.threadObject, NULL);
    }
    if (g_driver.leave & kLeaveMapping) {
        PHYSICAL_ADDRESS physical;
        physical.QuadPart = static_cast<LONGLONG>(host::hal::translation().memoryWindow + 0x300);
        g_driver.mapping = MmMapIoSpace(physical, 3, MmNonCached);
    }
    // Returned after everything has been created, so a failing entryStatus leaves two devices and
    // two links for the I/O manager to deal with.
    return g_driver.entryStatus;
}

// Sorted so that a comparison does not depend on the order of the reports; expected lists must
// therefore follow the order of the Check values. Duplicates stay, so two devices left behind give
// two entries.
std::vector<Check> takeChecks() {
    std::vector<Check> checks;
    for (const auto& v : host::verifier::takeViolations()) checks.push_back(v.check);
    std::sort(checks.begin(), checks.end());
    return checks;
}

class IoManager : public ::testing::Test {
protected:
    void SetUp() override { g_driver = TestDriver{}; }
    // Unloads what a test left loaded, so its device, link and driver names do not collide with
    // those of the next test.
    void TearDown() override {
        for (PDRIVER_OBJECT driver : host::io::loadedDrivers()) host::io::unloadDriver(driver);
    }

    // Uses EXPECT because gtest's ASSERT macros need a function returning void. Callers therefore
    // have to check the pointer themselves before using it.
    PDRIVER_OBJECT load() {
        const host::io::LoadResult loaded = host::io::loadDriver(entry, u"Vk7310Test");
        EXPECT_EQ(loaded.status, STATUS_SUCCESS);
        return loaded.driver;
    }
};

TEST_F(IoManager, DriverEntryGetsItsServiceKeyAndItsDevicesAreListedNewestFirst) {
    PDRIVER_OBJECT driver = load();
    ASSERT_NE(driver, nullptr);
    EXPECT_EQ(g_driver.registryPath, u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\Vk7310Test");
    EXPECT_EQ(g_driver.entryIrql, PASSIVE_LEVEL);
    EXPECT_EQ(std::u16string(driver->DriverName.Buffer, driver->DriverName.Length / sizeof(WCHAR)),
              u"\\Driver\\Vk7310Test");
    // Differs from the loaded name in case alone, which is not enough to make it another driver.
    EXPECT_EQ(host::io::loadDriver(entry, u"vk7310test").status, STATUS_OBJECT_NAME_COLLISION);

    const std::vector<PDEVICE_OBJECT> devices = host::io::devices(driver);
    ASSERT_EQ(devices.size(), 2u);
    std::vector<PDEVICE_OBJECT> walked;
    for (PDEVICE_OBJECT d = driver->DeviceObject; d != nullptr; d = d->NextDevice) walked.push_back(d);
    EXPECT_EQ(walked, devices) << "the driver's own list agrees";
    // entry() creates kNameA first and kNameB second, so newest first puts kNameB at index 0.
    EXPECT_EQ(host::io::deviceName(devices[0]), kNameB);
    EXPECT_EQ(host::io::deviceName(devices[1]), kNameA);
    for (PDEVICE_OBJECT d : devices) {
        EXPECT_EQ(d->DriverObject, driver);
        EXPECT_EQ(d->DeviceType, ULONG{FILE_DEVICE_SMARTCARD});
        ASSERT_NE(d->DeviceExtension, nullptr);
        // The extension has to be aligned to 16 bytes and, as checked below, zeroed over all of
        // its 40 bytes.
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(d->DeviceExtension) % 16, 0u);
        const auto* extension = static_cast<const UCHAR*>(d->DeviceExtension);
        EXPECT_TRUE(std::all_of(extension, extension + kExtensionSize, [](UCHAR c) { return c == 0; }));
    }
    const std::vector<host::io::SymbolicLink> links = host::io::symbolicLinks();
    ASSERT_EQ(links.size(), 2u);
    EXPECT_EQ(links[0].name, kLinkA);
    EXPECT_EQ(links[0].target, kNameA);

    host::io::unloadDriver(driver);
    EXPECT_TRUE(host::io::loadedDrivers().empty());
    EXPECT_TRUE(host::io::symbolicLinks().empty());
}

// Each step keeps what it created, so later names are judged against earlier ones.
TEST_F(IoManager, DeviceNamesAreComparedOverTheirFullLength) {
    PDRIVER_OBJECT driver = load();
    ASSERT_NE(driver, nullptr);
    struct Step {
        std::u16string name;
        NTSTATUS expected;
    };
    const Step steps[] = {
        {u"\\Device\\Vk\0C"s, STATUS_SUCCESS},
        {u"\\Device\\Vk\0D"s, STATUS_SUCCESS},  // differs from the last only after the zero
        {u"\\Device\\Vk"s, STATUS_SUCCESS},     // a prefix of both, up to their zero
        {u"\\Device\\Vk\0C"s, STATUS_OBJECT_NAME_COLLISION},
        {u"\\DEVICE\\vk\0c"s, STATUS_OBJECT_NAME_COLLISION},  // object names ignore case
        {kLinkA, STATUS_OBJECT_NAME_COLLISION},               // links and devices share the namespace
        {u"Device\\NoRoot"s, STATUS_OBJECT_NAME_INVALID},
        {u""s, STATUS_OBJECT_NAME_INVALID},
    };
    std::vector<PDEVICE_OBJECT> created;
    for (const Step& step : steps) {
        PDEVICE_OBJECT device = nullptr;
        EXPECT_EQ(IoCreateDevice(driver, 0, Counted(step.name).get(), 0, 0, FALSE, &device), step.expected)
            << step.name.size() << " characters";
        // A refused step leaves the pointer null, so it has nothing to check or delete.
        if (device == nullptr) continue;
        EXPECT_EQ(host::io::deviceName(device), step.name);
        EXPECT_EQ(device->DeviceExtension, nullptr) << "no extension asked for";
        created.push_back(device);
    }
    // Length 3 is one and a half UTF-16 characters, so the name is malformed although its text
    // starts with a backslash.
    UNICODE_STRING odd{3, 4, const_cast<PWSTR>(u"\\X")};
    PDEVICE_OBJECT device = nullptr;
    EXPECT_EQ(IoCreateDevice(driver, 0, &odd, 0, 0, FALSE, &device), STATUS_OBJECT_NAME_INVALID);
    EXPECT_EQ(IoCreateDevice(driver, 0, NULL, 0, 0, FALSE, &device), STATUS_SUCCESS) << "unnamed";
    EXPECT_EQ(host::io::deviceName(device), u"");
    IoDeleteDevice(device);
    for (PDEVICE_OBJECT d : created) IoDeleteDevice(d);
    // The three accepted names and the unnamed device are gone again, which leaves the two made by
    // entry().
    EXPECT_EQ(host::io::devices(driver).size(), 2u);
}

TEST_F(IoManager, SymbolicLinksAreUniqueAndDeletedByName) {
    PDRIVER_OBJECT driver = load();
    ASSERT_NE(driver, nullptr);
    struct Step {
        bool create;
        std::u16string link;
        NTSTATUS expected;
    };
    const Step steps[] = {
        {true, u"\\DosDevices\\Extra", STATUS_SUCCESS},
        {true, u"\\DosDevices\\Extra", STATUS_OBJECT_NAME_COLLISION},
        {true, u"\\??\\EXTRA", STATUS_OBJECT_NAME_COLLISION},  // the same directory, another case
        {true, kNameA, STATUS_OBJECT_NAME_COLLISION},
        {false, u"\\??\\Extra", STATUS_SUCCESS},
        {false, u"\\DosDevices\\Extra", STATUS_OBJECT_NAME_NOT_FOUND},
        {false, u"\\DosDevices\\Never", STATUS_OBJECT_NAME_NOT_FOUND},
    };
    for (const Step& step : steps) {
        Counted link(step.link);
        const NTSTATUS status = step.create ? IoCreateSymbolicLink(link.get(), Counted(kNameB).get())
                                            : IoDeleteSymbolicLink(link.get());
        EXPECT_EQ(status, step.expected) << (step.create ? "create " : "delete ") << step.link.size();
    }
    // The two links made by entry() remain, so no step removed or added one by mistake.
    EXPECT_EQ(host::io::symbolicLinks().size(), 2u);
}

TEST_F(IoManager, AFailedDriverEntryIsFreedAndWhatItLeftIsReported) {
    g_driver.entryStatus = STATUS_INSUFFICIENT_RESOURCES;
    const host::io::LoadResult failed = host::io::loadDriver(entry, u"Vk7310Test");
    EXPECT_EQ(failed.status, STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(failed.driver, nullptr);
    // entry() had created everything before it failed, and unload() did not run to undo it, hence
    // two of each.
    EXPECT_EQ(takeChecks(), (std::vector<Check>{Check::DeviceLeftBehind, Check::DeviceLeftBehind,
                                                Check::LinkLeftBehind, Check::LinkLeftBehind}));
    EXPECT_TRUE(host::io::loadedDrivers().empty());
    EXPECT_TRUE(host::io::symbolicLinks().empty());

    // The second load creates the same devices and links, so it succeeds only if the failed one
    // released its names.
    g_driver.entryStatus = STATUS_SUCCESS;
    EXPECT_NE(load(), nullptr) << "its names and its driver name are free again";
}

TEST_F(IoManager, WhatADriverLeavesAtUnloadIsReported) {
    struct Case {
        const char* what;
        unsigned leave;
        std::vector<Check> expected;
    };
    const Case cases[] = {
        {"nothing", kLeaveNothing, {}},
        {"a device", kLeaveDevice, {Check::DeviceLeftBehind}},
        {"a link", kLeaveLink, {Check::LinkLeftBehind}},
        {"a pool block", kLeavePool, {Check::PoolLeftAllocated}},
        {"a running thread", kLeaveThread, {Check::ThreadLeftRunning}},
        {"a mapping", kLeaveMapping, {Check::MappingLeftBehind}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh state for each case: block and threadObject are null again, so the clean-up at
        // the end acts just for the case that set them.
        g_driver = TestDriver{};
        g_driver.leave = c.leave;
        PDRIVER_OBJECT driver = load();
        ASSERT_NE(driver, nullptr);
        host::io::unloadDriver(driver);
        EXPECT_EQ(takeChecks(), c.expected);
        EXPECT_TRUE(host::io::loadedDrivers().empty());
        EXPECT_TRUE(host::io::symbolicLinks().empty());
        // Holds for the mapping case too: the unload reports the mapping and also removes it.
        EXPECT_TRUE(host::hal::mappings().empty());

        // Unlike devices, links and mappings, the pool block and the thread outlive the unload and
        // have to be ended here.
        if (g_driver.block) ExFreePoolWithTag(g_driver.block, kPoolTag);
        if (g_driver.threadObject) {
            KeSetEvent(&g_driver.stop, IO_NO_INCREMENT, FALSE);
            // Waiting before the reference is dropped makes sure the thread is done with
            // g_driver.stop before the next case overwrites it.
            KeWaitForSingleObject(g_driver.threadObject, Executive, KernelMode, FALSE, NULL);
            ObDereferenceObject(g_driver.threadObject);
            ZwClose(g_driver.thread);
        }
    }
}

TEST_F(IoManager, ARequestPendingAtUnloadAndItsDeviceInUseAreReported) {
    PDRIVER_OBJECT driver = load();
    ASSERT_NE(driver, nullptr);
    const host::io::OpenResult opened = host::io::open(kLinkA);
    ASSERT_EQ(opened.status, STATUS_SUCCESS);
    host::io::Request request = host::io::deviceIoControlOverlapped(opened.handle, 1, {}, 0);
    ASSERT_NE(g_driver.held, nullptr);
    EXPECT_EQ(host::io::pendingIrps(driver), std::vector<PIRP>{g_driver.held});

    host::io::unloadDriver(driver);
    // The open handle accounts for DeviceInUse and the held request for IrpLeftPending. No device
    // counts as left behind, because unload() did ask for both to be deleted.
    EXPECT_EQ(takeChecks(), (std::vector<Check>{Check::DeviceInUse, Check::IrpLeftPending}));

    // The late completion still reaches the caller; the handle outlived its device.
    g_driver.held->IoStatus.Status = STATUS_SUCCESS;
    IoCompleteRequest(g_driver.held, IO_NO_INCREMENT);
    EXPECT_TRUE(request.wait(0));
    EXPECT_EQ(request.result().status, STATUS_SUCCESS);
    // The handle is still known, but a new request through it is refused instead of reaching the
    // driver.
    EXPECT_EQ(host::io::deviceIoControl(opened.handle, 1, {}, 0).status, STATUS_DELETE_PENDING);
    ASSERT_EQ(host::io::openHandles().size(), 1u);
    EXPECT_TRUE(host::io::openHandles()[0].deviceDeleted);
    EXPECT_EQ(host::io::close(opened.handle), STATUS_SUCCESS);
    EXPECT_TRUE(host::io::openHandles().empty());
}

TEST_F(IoManager, ForeignObjectsAreReportedAndLeftAlone) {
    PDRIVER_OBJECT driver = load();
    ASSERT_NE(driver, nullptr);
    DRIVER_OBJECT stranger{};
    PDEVICE_OBJECT device = nullptr;
    EXPECT_EQ(IoCreateDevice(&stranger, 0, NULL, 0, 0, FALSE, &device), STATUS_INVALID_PARAMETER);
    // The driver is valid here; the missing place for the result is what gets refused.
    EXPECT_EQ(IoCreateDevice(driver, 0, NULL, 0, 0, FALSE, NULL), STATUS_INVALID_PARAMETER);
    host::io::unloadDriver(&stranger);
    DEVICE_OBJECT fakeDevice{};
    IoDeleteDevice(&fakeDevice);
    IRP fakeIrp{};
    IoCompleteRequest(&fakeIrp, IO_NO_INCREMENT);
    EXPECT_FALSE(IoCancelIrp(&fakeIrp));
    // Six calls are refused above and five reports are expected, so one refusal shows in its
    // return value alone.
    EXPECT_EQ(takeChecks(), std::vector<Check>(5, Check::BadObject));
    EXPECT_EQ(host::io::devices(driver).size(), 2u);
}

}  // namespace
