// What the I/O manager's modules (io_manager.cpp, io_requests.cpp, caller.cpp) and the HAL's
// resource bookkeeping share: the records behind driver, device and file objects and requests,
// and the one lock under which all of them change. Tests and tools use io_manager.h and
// caller.h instead.
//
// Lock order: the I/O lock, then the HAL's lock or the dispatcher lock. Driver code (dispatch,
// cancel and unload routines) is never called with the I/O lock held, since it calls back in.
#pragma once

#include <ntddk.h>

#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "nt/clock.h"
#include "nt/io_manager.h"

// The object a handle refers to. The driver sees only its address (IO_STACK_LOCATION's
// FileObject), which tells its opens apart.
struct _FILE_OBJECT {
    SHORT Type;
    SHORT Size;
    PDEVICE_OBJECT DeviceObject;
};

namespace host::io::detail {

// Object type codes the executive puts in the Type field of its objects.
constexpr SHORT kTypeDriver = 4;
constexpr SHORT kTypeDevice = 3;
constexpr SHORT kTypeIrp = 6;
constexpr SHORT kTypeFile = 5;

// IO_STACK_LOCATION Control bit that IoMarkIrpPending sets.
constexpr UCHAR kPendingReturned = 0x01;

struct DeviceRecord;

struct DriverRecord {
    DRIVER_OBJECT object{};
    std::u16string name;
    std::u16string driverName;    // storage of object.DriverName
    std::u16string registryPath;  // with a terminator, for the UNICODE_STRING given to DriverEntry
    UNICODE_STRING registryPathString{};
    std::vector<DeviceRecord*> devices;  // newest first, mirrored in the object's list
    bool unloaded = false;               // freed once no deleted device refers to it any longer
};

struct DeviceRecord {
    DEVICE_OBJECT object{};
    DriverRecord* driver = nullptr;
    std::u16string name;  // empty for an unnamed device
    bool exclusive = false;
    bool deleted = false;  // kept until the last handle and pending request let go of it
    unsigned openFiles = 0;
    unsigned pendingIrps = 0;
    void* extension = nullptr;
};

struct FileRecord {
    _FILE_OBJECT object{};
    Handle handle = 0;
    DeviceRecord* device = nullptr;
};

struct LinkRecord {
    std::u16string name;
    std::u16string target;
    DriverRecord* owner = nullptr;  // whose unload must have deleted it; may be unknown
};

// A METHOD_BUFFERED request's system buffer: `size` bytes the driver may use, in memory of
// `capacity` bytes that may come from an earlier request.
struct SystemBuffer {
    std::unique_ptr<UCHAR[]> bytes;
    std::size_t size = 0;
    std::size_t capacity = 0;

    UCHAR* get() const { return bytes.get(); }
    explicit operator bool() const { return bytes != nullptr; }
};

// A request from its building until its owner has read the result. The IRP comes first, so an
// IRP pointer is the record's address.
struct IrpRecord {
    IRP irp{};
    KEVENT done{};  // notification event, set on completion
    SystemBuffer buffer;
    std::size_t outputSize = 0;
    DeviceRecord* device = nullptr;  // cleared on completion
    Handle handle = 0;
    bool completed = false;
    Nanos completedAt = 0;  // platform time of the completion
    bool owned = true;  // a caller still holds it; once it lets go, completion releases it
    IO_STATUS_BLOCK result{};
    std::vector<std::uint8_t> output;
};

struct State {
    std::mutex lock;
    std::unordered_map<const DRIVER_OBJECT*, std::unique_ptr<DriverRecord>> drivers;
    std::unordered_map<const DEVICE_OBJECT*, std::unique_ptr<DeviceRecord>> devices;
    std::vector<LinkRecord> links;  // in creation order
    std::unordered_map<Handle, std::unique_ptr<FileRecord>> files;
    std::unordered_map<const IRP*, std::shared_ptr<IrpRecord>> irps;
    // Released requests, kept a while so that a late second completion of one is told apart
    // from a bad pointer and cannot land on a new request at the same address.
    std::deque<std::shared_ptr<IrpRecord>> released;
    Handle nextHandle = 4;
};

State& state();

using Lock = std::unique_lock<std::mutex>;

// The driver whose code the calling thread runs on the I/O manager's behalf, if any.
DriverRecord*& currentDriver();

// Names are compared over their full length, embedded zeros included, ignoring the case of
// ASCII letters as the object manager does; "\DosDevices\" is the same directory as "\??\".
bool sameName(const std::u16string& a, const std::u16string& b);
// The counted string's characters; false for one that cannot be a name.
bool nameOf(const UNICODE_STRING* string, std::u16string& name);
std::string printable(const std::u16string& name);

DeviceRecord* findDevice_locked(const DEVICE_OBJECT* device);
DeviceRecord* findDeviceByName_locked(const std::u16string& name);
DriverRecord* findDriver_locked(const DRIVER_OBJECT* driver);
// Frees a deleted device nothing refers to any longer, and then its driver if that is unloaded.
void collectDevice_locked(DeviceRecord* device);

// Whether the caller runs at or below `highest`; reports the misuse if not.
bool checkIrql(KIRQL highest, const char* who);
// Driver code must return at PASSIVE_LEVEL; a routine that did not is reported and its caller
// put back there.
void checkReturnedAtPassive(const char* who);
// Runs a dispatch routine on the driver's behalf.
NTSTATUS callDispatch(DriverRecord* driver, PDRIVER_DISPATCH routine, PDEVICE_OBJECT device, PIRP irp);

// Requests (io_requests.cpp)

// A new request of `major` to the file's device, registered as outstanding.
std::shared_ptr<IrpRecord> newIrp_locked(FileRecord& file, UCHAR major);
// Calls the driver's dispatch routine for it in the calling thread, at PASSIVE_LEVEL, and checks
// what the routine did with it.
void dispatch(const std::shared_ptr<IrpRecord>& record);
bool waitCompleted(IrpRecord& record, Nanos timeout);
// A system buffer holding `input` and zeros up to `size`, so that the driver sees nothing of
// another request; `size` is at least the input's.
SystemBuffer newSystemBuffer_locked(std::span<const std::uint8_t> input, std::size_t size);
// The caller lets go of its request; a request still pending is released when it completes.
void letGo(std::shared_ptr<IrpRecord>& record);
// Outstanding requests of a driver or a handle.
std::vector<std::shared_ptr<IrpRecord>> pendingIrps_locked(const DriverRecord* driver, Handle handle);

// The HAL state the I/O manager clears (hal_resources.cpp)

void forgetClaims_locked(const DEVICE_OBJECT* device, const DRIVER_OBJECT* driver);
struct MappingLeft {
    std::uintptr_t token;
    std::uint64_t physical;
    std::size_t size;
};
std::vector<MappingLeft> takeMappings();

}  // namespace host::io::detail
