// Control and inspection of the I/O manager: loading a driver (its DriverEntry runs with the
// registry path of its service key) and unloading it, with the verifier's checks of what a
// driver must have undone by then, and a view of the objects it made: devices, symbolic links
// and the handles callers hold open to them. The caller's side, which opens handles and sends
// requests, is in caller.h.
#pragma once

#include <ntddk.h>

#include <cstdint>
#include <string>
#include <vector>

namespace host::io {

// A caller's open handle to a device; 0 is never a handle.
using Handle = std::uint32_t;

struct LoadResult {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    PDRIVER_OBJECT driver = nullptr;  // null unless DriverEntry succeeded
};

// Creates a driver object named "\Driver\<name>" and calls `entry` at PASSIVE_LEVEL with
// "\Registry\Machine\System\CurrentControlSet\Services\<name>". If DriverEntry fails the driver
// object is freed; devices or links it left are verifier findings and are removed. A second
// driver of a loaded name is refused with STATUS_OBJECT_NAME_COLLISION.
LoadResult loadDriver(PDRIVER_INITIALIZE entry, std::u16string name);

// Calls the driver's DriverUnload (if it set one) and then reports what it left: its devices
// and links (which are then removed), its pending requests, running system threads, I/O space
// mappings (removed) and allocated pool (kept, for the quiescent check or the test to free).
void unloadDriver(PDRIVER_OBJECT driver);

std::vector<PDRIVER_OBJECT> loadedDrivers();
// The driver's devices, newest first, as DriverObject->DeviceObject / NextDevice list them.
std::vector<PDEVICE_OBJECT> devices(PDRIVER_OBJECT driver);
// The device's full name, embedded zeros included; empty for an unnamed or unknown device.
std::u16string deviceName(PDEVICE_OBJECT device);

struct SymbolicLink {
    std::u16string name;
    std::u16string target;
};
// In the order they were created.
std::vector<SymbolicLink> symbolicLinks();

struct OpenHandle {
    Handle handle = 0;
    PDEVICE_OBJECT device = nullptr;
    bool deviceDeleted = false;
};
std::vector<OpenHandle> openHandles();

// Requests sent to the driver's devices that it has not completed yet.
std::vector<PIRP> pendingIrps(PDRIVER_OBJECT driver);

}  // namespace host::io
