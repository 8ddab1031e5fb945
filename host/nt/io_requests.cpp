// Requests: building an IRP for a file, dispatching it to the driver and checking what the
// dispatch routine did with it, completion, and cancellation under the cancel spin lock.
//
// A request's memory stays until its caller has read the result, and a while after that (the
// released list), so that completing it twice is reported rather than landing on freed memory
// or on a newer request at the same address. Its system buffer goes at completion, as the I/O
// manager copies the output back then, to a few kept for the next requests: a caller such as
// the PC/SC daemon offers 64 KiB for every reply, and taking that from the heap and giving it
// back each time costs more than the rest of a short exchange. A kept buffer is poisoned for
// the address sanitizer, as are the bytes past a request's size, so a driver that touches it
// after completion, or past its end, is still caught; every request gets it zeroed.
#include <algorithm>
#include <atomic>
#include <cstring>

#include <sanitizer/asan_interface.h>

#include "nt/caller.h"
#include "nt/io_internal.h"
#include "nt/kernel_internal.h"

namespace host::io::detail {
namespace {

using verifier::Check;

constexpr std::size_t kRememberedReleases = 256;

// System buffers kept for reuse: a few, none larger than a daemon's reply room and a margin.
constexpr std::size_t kKeptBuffers = 4;
constexpr std::size_t kLargestKeptBuffer = std::size_t{256} << 10;
constexpr std::size_t kBufferGranule = 4096;

// Under the I/O lock.
std::vector<SystemBuffer>& keptBuffers() {
    static std::vector<SystemBuffer>* kept = new std::vector<SystemBuffer>;
    return *kept;
}

void keepBuffer_locked(SystemBuffer buffer) {
    if (!buffer || buffer.capacity > kLargestKeptBuffer) return;
    auto& kept = keptBuffers();
    if (kept.size() == kKeptBuffers) kept.erase(kept.begin());  // the oldest goes
    ASAN_POISON_MEMORY_REGION(buffer.get(), buffer.capacity);
    kept.push_back(std::move(buffer));
}

// The cancel spin lock: one for the system, as the published routines have no other.
constinit KSPIN_LOCK g_cancelLock = 0;

std::atomic_ref<PDRIVER_CANCEL> cancelRoutine(IRP& irp) {
    return std::atomic_ref<PDRIVER_CANCEL>(irp.CancelRoutine);
}

// What a driver that does not handle a major function answers.
NTSTATUS invalidRequest(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_INVALID_DEVICE_REQUEST;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return STATUS_INVALID_DEVICE_REQUEST;
}

// Errors carry no data back; success, information and warning statuses do.
bool isError(NTSTATUS status) {
    return (static_cast<ULONG>(status) >> 30) == 3;
}

std::shared_ptr<IrpRecord> find_locked(const IRP* irp) {
    auto it = state().irps.find(irp);
    return it == state().irps.end() ? nullptr : it->second;
}

std::shared_ptr<IrpRecord> findReleased_locked(const IRP* irp) {
    for (const auto& record : state().released) {
        if (&record->irp == irp) return record;
    }
    return nullptr;
}

void release_locked(const std::shared_ptr<IrpRecord>& record) {
    State& s = state();
    s.irps.erase(&record->irp);
    s.released.push_back(record);
    if (s.released.size() > kRememberedReleases) s.released.pop_front();
}

// Records the request's final state. The caller then sets its event, outside the I/O lock.
void complete_locked(const std::shared_ptr<IrpRecord>& record) {
    IRP& irp = record->irp;
    record->completed = true;
    record->completedAt = now();
    record->result = irp.IoStatus;
    irp.PendingReturned = (irp.StackLocation.Control & kPendingReturned) != 0;
    if (record->buffer && !isError(record->result.Status)) {
        const std::size_t length = std::min<ULONG_PTR>(record->result.Information, record->outputSize);
        record->output.assign(record->buffer.get(), record->buffer.get() + length);
    }
    keepBuffer_locked(std::move(record->buffer));
    record->buffer = {};
    if (DeviceRecord* device = record->device) {
        record->device = nullptr;
        --device->pendingIrps;
        collectDevice_locked(device);
    }
    if (!record->owned) release_locked(record);
}

void signal(IrpRecord& record) {
    KeSetEvent(&record.done, IO_NO_INCREMENT, FALSE);
}

// The checks of a dispatch routine's return: a final status means the routine completed the
// request, STATUS_PENDING that it marked it pending. A request left incomplete is completed
// here with the status returned, so that its caller does not wait for ever.
bool checkReturn_locked(const std::shared_ptr<IrpRecord>& record, NTSTATUS status) {
    IRP& irp = record->irp;
    const bool marked = (irp.StackLocation.Control & kPendingReturned) != 0;
    const UCHAR major = irp.StackLocation.MajorFunction;
    if ((status == STATUS_PENDING) != marked) {
        verifier::report(
            Check::IrpPendingMismatch,
            kernel::formatted("request %p (major function 0x%02X): returned 0x%08X %s IoMarkIrpPending",
                              (void*)&irp, major, (unsigned)status, marked ? "after" : "without"));
    }
    if (status == STATUS_PENDING || record->completed) return false;
    verifier::report(
        Check::IrpNotCompleted,
        kernel::formatted("request %p (major function 0x%02X): returned 0x%08X without completing it",
                          (void*)&irp, major, (unsigned)status));
    cancelRoutine(irp).store(nullptr);
    irp.IoStatus.Status = status;
    complete_locked(record);
    return true;
}

}  // namespace

SystemBuffer newSystemBuffer_locked(std::span<const std::uint8_t> input, std::size_t size) {
    SystemBuffer buffer;
    auto& kept = keptBuffers();
    // The newest that fits, as it is the likeliest to be in the cache still.
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
        if (it->capacity < size) continue;
        buffer = std::move(*it);
        kept.erase(std::next(it).base());
        break;
    }
    if (!buffer) {
        const bool keepable = size <= kLargestKeptBuffer;
        buffer.capacity = keepable ? (size + kBufferGranule - 1) / kBufferGranule * kBufferGranule : size;
        buffer.bytes = std::make_unique_for_overwrite<UCHAR[]>(buffer.capacity);
        ASAN_POISON_MEMORY_REGION(buffer.get(), buffer.capacity);
    }
    buffer.size = size;
    ASAN_UNPOISON_MEMORY_REGION(buffer.get(), size);
    if (!input.empty()) std::memcpy(buffer.get(), input.data(), input.size());
    std::memset(buffer.get() + input.size(), 0, size - input.size());
    return buffer;
}

std::shared_ptr<IrpRecord> newIrp_locked(FileRecord& file, UCHAR major) {
    auto record = std::make_shared<IrpRecord>();
    IRP& irp = record->irp;
    irp.Type = kTypeIrp;
    irp.Size = sizeof(IRP);
    irp.Overlay.CurrentStackLocation = &irp.StackLocation;
    irp.StackLocation.MajorFunction = major;
    irp.StackLocation.DeviceObject = &file.device->object;
    irp.StackLocation.FileObject = &file.object;
    KeInitializeEvent(&record->done, NotificationEvent, FALSE);
    record->device = file.device;
    record->handle = file.handle;
    ++file.device->pendingIrps;
    state().irps.emplace(&irp, record);
    return record;
}

void dispatch(const std::shared_ptr<IrpRecord>& record) {
    Lock lock(state().lock);
    DeviceRecord* device = record->device;
    if (device->deleted) {
        // Deleted between the lookup of its handle and now: the request never reaches it.
        record->irp.IoStatus.Status = STATUS_DELETE_PENDING;
        complete_locked(record);
        lock.unlock();
        signal(*record);
        return;
    }
    DriverRecord* driver = device->driver;
    PDRIVER_DISPATCH routine = driver->object.MajorFunction[record->irp.StackLocation.MajorFunction];
    lock.unlock();

    const NTSTATUS status =
        callDispatch(driver, routine ? routine : invalidRequest, &device->object, &record->irp);
    lock.lock();
    const bool completedHere = checkReturn_locked(record, status);
    lock.unlock();
    if (completedHere) signal(*record);
}

// The caller's waits are the ones the platform may end when nothing else can
// (host::setEndWaitsNothingCanEnd): the request then simply stays pending.
bool waitCompleted(IrpRecord& record, Nanos timeout) {
    if (timeout == kWaitForever) return kernel::waitForObject(&record.done, NULL, true) == STATUS_SUCCESS;
    LARGE_INTEGER relative;
    relative.QuadPart = timeout <= 0 ? 0 : -(timeout / 100 + (timeout % 100 != 0 ? 1 : 0));
    return kernel::waitForObject(&record.done, &relative, true) == STATUS_SUCCESS;
}

void letGo(std::shared_ptr<IrpRecord>& record) {
    if (!record) return;
    Lock lock(state().lock);
    if (record->completed) {
        release_locked(record);
    } else {
        record->owned = false;
    }
    record.reset();
}

std::vector<std::shared_ptr<IrpRecord>> pendingIrps_locked(const DriverRecord* driver, Handle handle) {
    std::vector<std::shared_ptr<IrpRecord>> pending;
    for (const auto& [irp, record] : state().irps) {
        if (record->completed) continue;
        const bool match = driver != nullptr ? record->device->driver == driver : record->handle == handle;
        if (match) pending.push_back(record);
    }
    return pending;
}

}  // namespace host::io::detail

using host::io::detail::IrpRecord;
using host::io::detail::Lock;
using host::io::detail::state;
using host::verifier::Check;

PIO_STACK_LOCATION IoGetCurrentIrpStackLocation(PIRP Irp) {
    if (!host::kernel::present(Irp, "IoGetCurrentIrpStackLocation")) return NULL;
    return &Irp->StackLocation;
}

VOID IoMarkIrpPending(PIRP Irp) {
    if (!host::kernel::present(Irp, "IoMarkIrpPending")) return;
    Irp->StackLocation.Control |= host::io::detail::kPendingReturned;
}

VOID IoCompleteRequest(PIRP Irp, CHAR) {
    host::kernel::currentThread();
    host::io::detail::checkIrql(DISPATCH_LEVEL, "IoCompleteRequest");
    std::shared_ptr<IrpRecord> record;
    {
        Lock lock(state().lock);
        record = host::io::detail::find_locked(Irp);
        if (!record || record->completed) {
            const bool twice = record || host::io::detail::findReleased_locked(Irp);
            host::verifier::report(twice ? Check::IrpCompletedTwice : Check::BadObject,
                                   host::kernel::formatted("IoCompleteRequest of %p, %s", (void*)Irp,
                                                           twice ? "already completed" : "not a request"));
            return;
        }
        if (host::io::detail::cancelRoutine(*Irp).exchange(nullptr) != nullptr) {
            host::verifier::report(
                Check::IrpCancelRoutineSet,
                host::kernel::formatted("IoCompleteRequest of %p with its cancel routine set", (void*)Irp));
        }
        host::io::detail::complete_locked(record);
    }
    host::io::detail::signal(*record);
}

PDRIVER_CANCEL IoSetCancelRoutine(PIRP Irp, PDRIVER_CANCEL CancelRoutine) {
    if (!host::kernel::present(Irp, "IoSetCancelRoutine")) return NULL;
    return host::io::detail::cancelRoutine(*Irp).exchange(CancelRoutine);
}

VOID IoAcquireCancelSpinLock(PKIRQL Irql) {
    KeAcquireSpinLock(&host::io::detail::g_cancelLock, Irql);
}

VOID IoReleaseCancelSpinLock(KIRQL Irql) {
    KeReleaseSpinLock(&host::io::detail::g_cancelLock, Irql);
}

// The routine is called with the cancel spin lock held and releases it itself.
BOOLEAN IoCancelIrp(PIRP Irp) {
    host::kernel::currentThread();
    host::io::detail::checkIrql(DISPATCH_LEVEL, "IoCancelIrp");
    std::shared_ptr<IrpRecord> keep;  // holds the memory while it is cancelled
    {
        Lock lock(state().lock);
        keep = host::io::detail::find_locked(Irp);
        if (!keep) keep = host::io::detail::findReleased_locked(Irp);
        if (!keep) {
            host::verifier::report(Check::BadObject,
                                   host::kernel::formatted("IoCancelIrp of %p, not a request", (void*)Irp));
            return FALSE;
        }
    }
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    Irp->Cancel = TRUE;
    const PDRIVER_CANCEL routine = IoSetCancelRoutine(Irp, NULL);
    if (routine == NULL) {
        IoReleaseCancelSpinLock(irql);
        return FALSE;
    }
    Irp->CancelIrql = irql;
    routine(Irp->StackLocation.DeviceObject, Irp);
    return TRUE;
}
