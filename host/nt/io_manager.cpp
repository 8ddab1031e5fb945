// The I/O manager's objects: driver objects and their loading and unloading, device objects,
// and the symbolic links that name them. The records are the I/O manager's own host memory,
// not pool, so that the pool checks at unload see only what the driver allocated.
#include "nt/io_manager.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "nt/event_log.h"
#include "nt/fault_injection.h"
#include "nt/io_internal.h"
#include "nt/registry.h"
#include "nt/kernel_internal.h"
#include "nt/pool.h"
#include "nt/system_threads.h"

namespace host::io::detail {
namespace {

using verifier::Check;

// Extensions larger than this fail as an exhausted pool would.
constexpr ULONG kLargestExtension = 1u << 24;
// posix_memalign demands a power of two that is a multiple of the pointer size; 16 meets both.
constexpr std::size_t kExtensionAlignment = 16;

// Set and restored by DriverScope and read through currentDriver(). Each thread starts with null,
// so driver code that runs outside a DriverScope, on a thread of its own for instance, has no
// current driver unless something sets one.
VK_INITIAL_EXEC thread_local constinit DriverRecord* t_driver = nullptr;

// Only A to Z change: U+00C9 stays as it is and does not match U+00E9.
char16_t folded(char16_t c) {
    return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c - u'A' + u'a') : c;
}

// Whether `name` begins with `prefix` (lower case) once its ASCII letters are folded.
bool startsFolded(std::u16string_view name, std::u16string_view prefix) {
    // Without this check the loop would index past the end of a name shorter than the prefix.
    if (name.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        // The prefix is compared unfolded, so a capital letter in it could match nothing.
        if (folded(name[i]) != prefix[i]) return false;
    }
    return true;
}

// A name below the DOS device directory, whichever of its aliases spells it, is that
// directory's and the rest; any other name is its own. Names are compared this way, without
// a copy, as a driver's start compares every name it tries with every name taken.
struct NameParts {
    bool dosDevices = false;
    std::u16string_view rest;
};

NameParts partsOf(std::u16string_view name) {
    for (std::u16string_view alias : {u"\\??\\", u"\\dosdevices\\", u"\\\\.\\"}) {
        if (startsFolded(name, alias)) return {true, name.substr(alias.size())};
    }
    return {false, name};
}

std::u16string withPrefix(const char16_t* prefix, const std::u16string& name) {
    return std::u16string(prefix) + name;
}

// The string borrows the storage, which must neither move nor change while the string is in use.
// Lengths are in bytes: 10 characters give Length 20 and MaximumLength 22, the extra 2 covering
// the terminator. The cap of 0xFFFC keeps Length even and lets MaximumLength, at most 0xFFFE, fit
// in a USHORT.
void setCounted(UNICODE_STRING& string, std::u16string& storage) {
    string.Length = static_cast<USHORT>(std::min<std::size_t>(storage.size() * sizeof(WCHAR), 0xFFFC));
    string.MaximumLength = static_cast<USHORT>(string.Length + sizeof(WCHAR));
    string.Buffer = storage.data();
}

// Devices and links share one namespace, so a new name of either kind is checked against both. A
// deleted device's name is free at once, even while handles keep its record.
bool nameTaken_locked(const std::u16string& name) {
    if (findDeviceByName_locked(name)) return true;
    return std::any_of(state().links.begin(), state().links.end(),
                       [&](const LinkRecord& link) { return sameName(link.name, name); });
}

// Mirrors the record's list in the objects, where the driver walks it.
void relinkDevices(DriverRecord& driver) {
    // The links are rebuilt from the front each time, so this must run after every insertion into
    // or removal from `devices`. A device already taken out of the list is not touched here;
    // deleteDevice_locked clears that one's NextDevice itself.
    driver.object.DeviceObject = driver.devices.empty() ? nullptr : &driver.devices.front()->object;
    for (std::size_t i = 0; i < driver.devices.size(); ++i) {
        const bool last = i + 1 == driver.devices.size();
        driver.devices[i]->object.NextDevice = last ? nullptr : &driver.devices[i + 1]->object;
    }
}

// Takes the device away from its driver at once, but leaves freeing the record to
// collectDevice_locked, which waits for open handles and pending requests. Both are reported here
// and do not stop the deletion. The caller must not use `device` afterwards, as it may be gone.
void deleteDevice_locked(DeviceRecord* device) {
    if (device->openFiles > 0 || device->pendingIrps > 0) {
        verifier::report(
            Check::DeviceInUse,
            kernel::formatted("device %s deleted with %u handle(s) open and %u request(s) pending",
                              printable(device->name).c_str(), device->openFiles, device->pendingIrps));
    }
    DriverRecord& driver = *device->driver;
    std::erase(driver.devices, device);
    relinkDevices(driver);
    device->object.NextDevice = nullptr;
    device->deleted = true;
    forgetClaims_locked(&device->object, nullptr);
    // This comes last because it may free the record; it does nothing unless `deleted` is already
    // set.
    collectDevice_locked(device);
}

// A link also counts as the driver's when its target is now the name of one of the driver's
// devices. That catches a link made before the device existed, whose recorded owner may be null or
// another driver.
bool linkOwnedBy(const LinkRecord& link, const DriverRecord* driver) {
    if (link.owner == driver) return true;
    const DeviceRecord* target = findDeviceByName_locked(link.target);
    return target != nullptr && target->driver == driver;
}

// Reports and removes the devices and links a driver should have deleted.
void removeLeftovers_locked(DriverRecord* driver, const char* when) {
    // Links go before devices: linkOwnedBy looks the target up among devices not yet deleted, so
    // removing the devices first would hide links tied to the driver only by their target.
    auto& links = state().links;
    for (auto it = links.begin(); it != links.end();) {
        if (!linkOwnedBy(*it, driver)) {
            ++it;
            continue;
        }
        verifier::report(Check::LinkLeftBehind,
                         kernel::formatted("%s: link %s -> %s", when, printable(it->name).c_str(),
                                           printable(it->target).c_str()));
        // erase returns the next element, so the iterator is not advanced again on this path.
        it = links.erase(it);
    }
    // The loop ends because deleteDevice_locked takes the device out of this list. The report
    // precedes the deletion since the name may be freed with the record.
    while (!driver->devices.empty()) {
        DeviceRecord* device = driver->devices.front();
        verifier::report(Check::DeviceLeftBehind,
                         kernel::formatted("%s: device %s", when, printable(device->name).c_str()));
        deleteDevice_locked(device);
    }
}

// `devices` holds just the devices not yet deleted, so an empty list is not enough. If a deleted
// device still has an open handle, the loop over state().devices finds it and the driver stays;
// collectDevice_locked calls here again once that device is erased.
void collectDriver_locked(DriverRecord* driver) {
    if (!driver->unloaded || !driver->devices.empty()) return;
    for (const auto& [object, device] : state().devices) {
        if (device->driver == driver) return;
    }
    state().drivers.erase(&driver->object);
}

// The flag must be set before collectDriver_locked, which otherwise returns without freeing
// anything. Call this after removeLeftovers_locked has emptied the device list, and do not use
// `driver` afterwards.
void finishDriver_locked(DriverRecord* driver) {
    driver->unloaded = true;
    forgetClaims_locked(nullptr, &driver->object);
    collectDriver_locked(driver);
}

// What DriverUnload must have ended or freed beyond the I/O manager's objects. These are not
// the driver's alone (the platform cannot tell whose pool block or thread it is), so a test
// unloads its driver when it holds none of them itself.
void reportPlatformLeftovers() {
    if (const std::size_t threads = runningSystemThreads(); threads > 0) {
        verifier::report(Check::ThreadLeftRunning,
                         kernel::formatted("unload: %zu system thread(s) still running", threads));
    }
    for (const MappingLeft& m : takeMappings()) {
        verifier::report(Check::MappingLeftBehind,
                         kernel::formatted("unload: mapping at 0x%lX of %zu bytes at physical 0x%llX",
                                           (unsigned long)m.token, m.size, (unsigned long long)m.physical));
    }
    for (const pool::LiveBlock& block : pool::liveBlocks()) {
        verifier::report(Check::PoolLeftAllocated,
                         kernel::formatted("unload: %p: %zu bytes, tag %s", block.address, block.size,
                                           pool::tagName(block.tag).c_str()));
    }
}

// Marks the calling thread as running this driver's code for the lifetime of the scope. The
// earlier value is saved rather than reset to null, so when one driver's routine leads to
// another's, the outer driver is current again after the inner scope ends.
class DriverScope {
public:
    explicit DriverScope(DriverRecord* driver) : saved_(t_driver) { t_driver = driver; }
    ~DriverScope() { t_driver = saved_; }
    DriverScope(const DriverScope&) = delete;
    DriverScope& operator=(const DriverScope&) = delete;

private:
    DriverRecord* saved_;
};

}  // namespace

// The state is created on first use and never destroyed, so code that runs during static
// destruction can still use it.
State& state() {
    static State* s = new State;
    return *s;
}

DriverRecord*& currentDriver() {
    return t_driver;
}

bool sameName(const std::u16string& a, const std::u16string& b) {
    const NameParts x = partsOf(a);
    const NameParts y = partsOf(b);
    return x.dosDevices == y.dosDevices &&
           std::equal(x.rest.begin(), x.rest.end(), y.rest.begin(), y.rest.end(),
                      [](char16_t l, char16_t r) { return folded(l) == folded(r); });
}

// Length is in bytes, so an odd one is refused and a Length of 10 yields 5 characters. The name
// must start with a backslash. On failure `name` is left unchanged.
bool nameOf(const UNICODE_STRING* string, std::u16string& name) {
    if (string == nullptr || string->Length == 0 || string->Length % sizeof(WCHAR) != 0) return false;
    if (string->Buffer == nullptr || string->Buffer[0] != u'\\') return false;
    name.assign(string->Buffer, string->Length / sizeof(WCHAR));
    return true;
}

std::string printable(const std::u16string& name) {
    if (name.empty()) return "(unnamed)";
    std::string text;
    for (char16_t c : name) {
        if (c >= 0x20 && c < 0x7F) {
            text += static_cast<char>(c);
        } else {
            // Two hex digits are the minimum, not the limit: a zero character becomes \x00 and
            // U+4E2D becomes \x4E2D.
            text += kernel::formatted("\\x%02X", static_cast<unsigned>(c));
        }
    }
    return text;
}

// The pointer serves only as a lookup key and is not dereferenced, so a stale or wrong one from a
// driver simply gives null. A deleted device that is still held is found too; callers that need a
// live one check `deleted`.
DeviceRecord* findDevice_locked(const DEVICE_OBJECT* device) {
    auto it = state().devices.find(device);
    return it == state().devices.end() ? nullptr : it->second.get();
}

DeviceRecord* findDeviceByName_locked(const std::u16string& name) {
    for (const auto& [object, device] : state().devices) {
        // Unnamed devices are skipped, so they never collide with or resolve to a name.
        if (!device->deleted && !device->name.empty() && sameName(device->name, name)) return device.get();
    }
    return nullptr;
}

// Drivers that are unloaded but kept for a deleted device are found too, which is why callers
// check `unloaded`.
DriverRecord* findDriver_locked(const DRIVER_OBJECT* driver) {
    auto it = state().drivers.find(driver);
    return it == state().drivers.end() ? nullptr : it->second.get();
}

void collectDevice_locked(DeviceRecord* device) {
    if (!device->deleted || device->openFiles > 0 || device->pendingIrps > 0) return;
    // The driver is read before the erase, which destroys the record. The extension has to be
    // freed by hand: it is a raw posix_memalign allocation that the record's destructor does not
    // release. For a device without one, free gets null and does nothing.
    DriverRecord* driver = device->driver;
    std::free(device->extension);
    state().devices.erase(&device->object);
    collectDriver_locked(driver);
}

// The result is advice to the caller: loadDriver gives up on false, while IoCreateDevice and the
// other Io routines here report and carry on.
bool checkIrql(KIRQL highest, const char* who) {
    const KIRQL irql = kernel::currentThread().irql;
    if (irql <= highest) return true;
    verifier::report(Check::IrqlMisuse, kernel::formatted("%s at IRQL %u", who, irql));
    return false;
}

void checkReturnedAtPassive(const char* who) {
    kernel::ThreadState& self = kernel::currentThread();
    if (self.irql == PASSIVE_LEVEL) return;
    verifier::report(Check::IrqlMisuse, kernel::formatted("%s returned at IRQL %u", who, self.irql));
    // Lowering the IRQL here keeps one faulty routine from causing further misuse reports in
    // whatever the thread runs next.
    KeLowerIrql(PASSIVE_LEVEL);
}

// Call this without the I/O lock, since the routine may call back into functions that take it. The
// scope makes `driver` the owner of links the routine creates to names not in use.
NTSTATUS callDispatch(DriverRecord* driver, PDRIVER_DISPATCH routine, PDEVICE_OBJECT device, PIRP irp) {
    DriverScope scope(driver);
    const NTSTATUS status = routine(device, irp);
    checkReturnedAtPassive("a dispatch routine");
    return status;
}

}  // namespace host::io::detail

namespace host::io {

using detail::DeviceRecord;
using detail::DriverRecord;
using detail::Lock;
using detail::state;

LoadResult loadDriver(PDRIVER_INITIALIZE entry, std::u16string name) {
    kernel::currentThread();
    if (entry == nullptr || name.empty()) return {STATUS_INVALID_PARAMETER, nullptr};
    if (!detail::checkIrql(PASSIVE_LEVEL, "loadDriver")) return {STATUS_INVALID_DEVICE_STATE, nullptr};
    Lock lock(state().lock);
    // Only drivers still loaded block a name, so a driver can be loaded again while the record of
    // its earlier load waits for a deleted device's last handle.
    for (const auto& [object, loaded] : state().drivers) {
        if (!loaded->unloaded && detail::sameName(loaded->name, name))
            return {STATUS_OBJECT_NAME_COLLISION, nullptr};
    }
    auto record = std::make_unique<DriverRecord>();
    DriverRecord* driver = record.get();
    driver->name = std::move(name);
    driver->driverName = detail::withPrefix(u"\\Driver\\", driver->name);
    driver->registryPath =
        detail::withPrefix(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\", driver->name);
    // The counted strings point into the record's own strings, so they are set once those are
    // final. From here on the record must stay where it is; the emplace below moves just the
    // unique_ptr, not the record.
    detail::setCounted(driver->object.DriverName, driver->driverName);
    detail::setCounted(driver->registryPathString, driver->registryPath);
    driver->object.Type = detail::kTypeDriver;
    driver->object.Size = sizeof(DRIVER_OBJECT);
    driver->object.DriverInit = entry;
    // The record is registered before DriverEntry runs because IoCreateDevice looks the driver
    // object up in this map and rejects one it does not find.
    state().drivers.emplace(&driver->object, std::move(record));
    // DriverEntry calls routines such as IoCreateDevice that take this lock. The mutex is not
    // recursive, so holding it here would deadlock.
    lock.unlock();
    // The event log renders a driver's entries from the message table registered under its name.
    host::eventlog::nameSource(&driver->object, host::registry::utf8FromUtf16(driver->name).value_or(""));

    NTSTATUS status;
    {
        detail::DriverScope scope(driver);
        status = entry(&driver->object, &driver->registryPathString);
        detail::checkReturnedAtPassive("DriverEntry");
    }
    if (NT_SUCCESS(status)) return {status, &driver->object};
    // DriverUnload is not called for a driver whose DriverEntry failed. What it left behind is
    // reported and removed here, and the caller gets the status with a null object, since the
    // record may be freed.
    lock.lock();
    detail::removeLeftovers_locked(driver, "failed DriverEntry");
    detail::finishDriver_locked(driver);
    return {status, nullptr};
}

void unloadDriver(PDRIVER_OBJECT object) {
    kernel::currentThread();
    detail::checkIrql(PASSIVE_LEVEL, "unloadDriver");
    Lock lock(state().lock);
    DriverRecord* driver = detail::findDriver_locked(object);
    if (driver == nullptr || driver->unloaded) {
        verifier::report(verifier::Check::BadObject,
                         kernel::formatted("unloadDriver of %p, not a loaded driver", (void*)object));
        return;
    }
    // The routine's address is read under the lock, which is then released because DriverUnload
    // calls IoDeleteDevice and similar routines that take it. A driver without the routine still
    // goes through all the checks below.
    const PDRIVER_UNLOAD unload = driver->object.DriverUnload;
    lock.unlock();
    if (unload != nullptr) {
        detail::DriverScope scope(driver);
        unload(object);
        detail::checkReturnedAtPassive("DriverUnload");
    }
    lock.lock();
    // Handle 0 is no real handle, as numbering starts at 4, so the driver alone selects the
    // requests. They are reported but not completed; their devices' records, and so the driver's,
    // stay until they are.
    for (const auto& record : detail::pendingIrps_locked(driver, 0)) {
        verifier::report(verifier::Check::IrpLeftPending,
                         kernel::formatted("unload: request %p (major function 0x%02X) to %s",
                                           (void*)&record->irp, record->irp.StackLocation.MajorFunction,
                                           detail::printable(record->device->name).c_str()));
    }
    // The order matters: removing the leftovers empties the device list, without which
    // finishDriver_locked could not free the driver. Neither `driver` nor its object may be used
    // after that.
    detail::removeLeftovers_locked(driver, "unload");
    detail::finishDriver_locked(driver);
    lock.unlock();
    detail::reportPlatformLeftovers();
}

std::vector<PDRIVER_OBJECT> loadedDrivers() {
    Lock lock(state().lock);
    std::vector<PDRIVER_OBJECT> drivers;
    // The map is unordered, so the result has no particular order, load order included.
    for (const auto& [object, driver] : state().drivers) {
        if (!driver->unloaded) drivers.push_back(&driver->object);
    }
    return drivers;
}

std::vector<PDEVICE_OBJECT> devices(PDRIVER_OBJECT object) {
    Lock lock(state().lock);
    std::vector<PDEVICE_OBJECT> list;
    if (const DriverRecord* driver = detail::findDriver_locked(object)) {
        // Newest first, without deleted devices; an unknown driver gives an empty list.
        for (DeviceRecord* device : driver->devices) list.push_back(&device->object);
    }
    return list;
}

std::u16string deviceName(PDEVICE_OBJECT object) {
    Lock lock(state().lock);
    const DeviceRecord* device = detail::findDevice_locked(object);
    // An empty result can mean an unknown object, a deleted device or one without a name.
    return device != nullptr && !device->deleted ? device->name : std::u16string();
}

std::vector<SymbolicLink> symbolicLinks() {
    Lock lock(state().lock);
    std::vector<SymbolicLink> links;
    for (const detail::LinkRecord& link : state().links) links.push_back({link.name, link.target});
    return links;
}

std::vector<OpenHandle> openHandles() {
    Lock lock(state().lock);
    std::vector<OpenHandle> handles;
    for (const auto& [handle, file] : state().files)
        handles.push_back({handle, &file->device->object, file->device->deleted});
    // The map has no order of its own; sorting by handle makes the result repeatable.
    std::sort(handles.begin(), handles.end(),
              [](const OpenHandle& a, const OpenHandle& b) { return a.handle < b.handle; });
    return handles;
}

std::vector<PIRP> pendingIrps(PDRIVER_OBJECT object) {
    Lock lock(state().lock);
    std::vector<PIRP> irps;
    if (const DriverRecord* driver = detail::findDriver_locked(object)) {
        for (const auto& record : detail::pendingIrps_locked(driver, 0)) irps.push_back(&record->irp);
    }
    return irps;
}

}  // namespace host::io

using host::io::detail::DeviceRecord;
using host::io::detail::DriverRecord;
using host::io::detail::Lock;
using host::io::detail::state;
using host::verifier::Check;

NTSTATUS IoCreateDevice(PDRIVER_OBJECT DriverObject, ULONG DeviceExtensionSize, PUNICODE_STRING DeviceName,
                        ULONG DeviceType, ULONG DeviceCharacteristics, BOOLEAN Exclusive,
                        PDEVICE_OBJECT* DeviceObject) {
    host::kernel::currentThread();
    host::io::detail::checkIrql(PASSIVE_LEVEL, "IoCreateDevice");
    if (DeviceObject == NULL) return STATUS_INVALID_PARAMETER;
    *DeviceObject = NULL;
    std::u16string name;
    // A null DeviceName asks for an unnamed device, but a string that is present and empty is an
    // invalid name.
    if (DeviceName != NULL && !host::io::detail::nameOf(DeviceName, name)) return STATUS_OBJECT_NAME_INVALID;
    // Exactly 1 << 24 bytes (16 MiB) still passes; one byte more fails.
    if (DeviceExtensionSize > host::io::detail::kLargestExtension) return STATUS_INSUFFICIENT_RESOURCES;

    Lock lock(state().lock);
    DriverRecord* driver = host::io::detail::findDriver_locked(DriverObject);
    if (driver == nullptr || driver->unloaded) {
        host::verifier::report(
            Check::BadObject,
            host::kernel::formatted("IoCreateDevice for %p, not a driver object", (void*)DriverObject));
        return STATUS_INVALID_PARAMETER;
    }
    // The injected failure comes after the argument checks and before anything is changed, so
    // there is nothing to undo.
    NTSTATUS injected;
    if (host::faults::failsNow(host::faults::Call::DeviceCreation, STATUS_INSUFFICIENT_RESOURCES, &injected))
        return injected;
    if (!name.empty() && host::io::detail::nameTaken_locked(name)) return STATUS_OBJECT_NAME_COLLISION;

    auto record = std::make_unique<DeviceRecord>();
    if (DeviceExtensionSize > 0) {
        // Its own allocation of the exact size, so that the address sanitizer sees an overrun.
        if (posix_memalign(&record->extension, host::io::detail::kExtensionAlignment, DeviceExtensionSize) !=
            0)
            return STATUS_INSUFFICIENT_RESOURCES;
        std::memset(record->extension, 0, DeviceExtensionSize);
    }
    DeviceRecord* device = record.get();
    device->driver = driver;
    device->name = std::move(name);
    device->exclusive = Exclusive != FALSE;
    DEVICE_OBJECT& object = device->object;
    object.Type = host::io::detail::kTypeDevice;
    // Size is 16 bits wide, so it saturates: an extension of 0x10000 bytes gives 0xFFFF rather
    // than a small wrapped value.
    object.Size =
        static_cast<USHORT>(std::min<std::size_t>(sizeof(DEVICE_OBJECT) + DeviceExtensionSize, 0xFFFF));
    object.DriverObject = DriverObject;
    object.DeviceExtension = device->extension;
    object.DeviceType = DeviceType;
    object.Characteristics = DeviceCharacteristics;
    object.StackSize = 1;
    // Only ownership moves into the map. The record stays at its address, so `object` and `device`
    // remain valid below.
    state().devices.emplace(&object, std::move(record));
    // Inserting at the front keeps the list newest first; relinkDevices must follow so that the
    // driver object's chain shows the new device.
    driver->devices.insert(driver->devices.begin(), device);
    host::io::detail::relinkDevices(*driver);
    host::eventlog::nameSource(&object, host::registry::utf8FromUtf16(driver->name).value_or(""));
    *DeviceObject = &object;
    return STATUS_SUCCESS;
}

VOID IoDeleteDevice(PDEVICE_OBJECT DeviceObject) {
    host::kernel::currentThread();
    host::io::detail::checkIrql(PASSIVE_LEVEL, "IoDeleteDevice");
    Lock lock(state().lock);
    DeviceRecord* device = host::io::detail::findDevice_locked(DeviceObject);
    // A second deletion reads as "already deleted" only while a handle or request keeps the
    // record. Once that is freed, the same pointer is "not a device object".
    if (device == nullptr || device->deleted) {
        host::verifier::report(Check::BadObject,
                               host::kernel::formatted("IoDeleteDevice of %p, %s", (void*)DeviceObject,
                                                       device ? "already deleted" : "not a device object"));
        return;
    }
    host::io::detail::deleteDevice_locked(device);
}

NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName) {
    host::kernel::currentThread();
    host::io::detail::checkIrql(PASSIVE_LEVEL, "IoCreateSymbolicLink");
    host::io::detail::LinkRecord link;
    if (!host::io::detail::nameOf(SymbolicLinkName, link.name) ||
        !host::io::detail::nameOf(DeviceName, link.target))
        return STATUS_OBJECT_NAME_INVALID;
    Lock lock(state().lock);
    NTSTATUS injected;
    if (host::faults::failsNow(host::faults::Call::LinkCreation, STATUS_INSUFFICIENT_RESOURCES, &injected))
        return injected;
    // The link's own name must be free, but its target need not exist.
    if (host::io::detail::nameTaken_locked(link.name)) return STATUS_OBJECT_NAME_COLLISION;
    // A link belongs to the driver of the device it names; one to a name not (yet) in use, to
    // the driver whose code made it.
    const DeviceRecord* target = host::io::detail::findDeviceByName_locked(link.target);
    // If driver B links to a name held by a device of driver A, the owner is A, and the link is
    // checked when A unloads. With no such device and no driver code running on this thread, the
    // owner is null.
    link.owner = target != nullptr ? target->driver : host::io::detail::currentDriver();
    state().links.push_back(std::move(link));
    return STATUS_SUCCESS;
}

NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName) {
    host::kernel::currentThread();
    host::io::detail::checkIrql(PASSIVE_LEVEL, "IoDeleteSymbolicLink");
    std::u16string name;
    if (!host::io::detail::nameOf(SymbolicLinkName, name)) return STATUS_OBJECT_NAME_INVALID;
    Lock lock(state().lock);
    auto& links = state().links;
    auto it = std::find_if(links.begin(), links.end(),
                           [&](const auto& link) { return host::io::detail::sameName(link.name, name); });
    if (it == links.end()) return STATUS_OBJECT_NAME_NOT_FOUND;
    links.erase(it);
    return STATUS_SUCCESS;
}
