// The caller's side: what an application's open, device I/O control and close turn into, as
// requests to the driver sent and waited for in the calling thread.
#include "nt/caller.h"

#include <algorithm>
#include <cstring>

#include "nt/io_internal.h"
#include "nt/kernel_internal.h"

namespace host::io {
namespace {

using detail::DeviceRecord;
using detail::FileRecord;
using detail::IrpRecord;
using detail::Lock;
using detail::state;

// Links naming links: more hops than this are taken for a loop.
constexpr int kMostLinkHops = 8;
constexpr Handle kHandleStep = 4;

// Gate at the head of open, close and deviceIoControlOverlapped: when it returns false they refuse
// the call before touching any shared state.
bool atPassive(const char* who) {
    kernel::currentThread();
    return detail::checkIrql(PASSIVE_LEVEL, who);
}

// Follows links until a name belongs to a device; the device lookup comes first, so a device wins
// over a link of the same name. The name is taken by value because each hop overwrites it. Hops 0
// to 8 make nine lookups, so a chain of eight links resolves and one of nine gives nullptr, as a
// loop does.
DeviceRecord* resolve_locked(std::u16string name) {
    for (int hop = 0; hop <= kMostLinkHops; ++hop) {
        if (DeviceRecord* device = detail::findDeviceByName_locked(name)) return device;
        const auto& links = state().links;
        auto link = std::find_if(links.begin(), links.end(),
                                 [&](const detail::LinkRecord& l) { return detail::sameName(l.name, name); });
        if (link == links.end()) return nullptr;
        name = link->target;
    }
    return nullptr;
}

// Zero is skipped because open returns it as the handle of a failure, and handles still in the
// table are skipped once the counter wraps. The counter moves on even when the open later fails.
Handle newHandle_locked() {
    detail::State& s = state();
    do {
        s.nextHandle += kHandleStep;
    } while (s.nextHandle == 0 || s.files.count(s.nextHandle) != 0);
    return s.nextHandle;
}

// Gives back the count that open took, so it must run exactly once per counted file. The count
// falls before collectDevice_locked is called, which therefore sees the new value.
void dropFile_locked(FileRecord& file) {
    DeviceRecord* device = file.device;
    --device->openFiles;
    device->object.ReferenceCount = static_cast<LONG>(device->openFiles);
    detail::collectDevice_locked(device);
}

// Sends a request without buffers on the file and waits for it; returns its final status.
NTSTATUS sendAndWait(FileRecord& file, UCHAR major) {
    std::shared_ptr<IrpRecord> record;
    {
        Lock lock(state().lock);
        record = detail::newIrp_locked(file, major);
    }
    // The lock is not held here: it covers only building the record and reading its result, not
    // the dispatch or the unbounded wait.
    detail::dispatch(record);
    detail::waitCompleted(*record, kWaitForever);
    NTSTATUS status;
    {
        Lock lock(state().lock);
        status = record->result.Status;
    }
    detail::letGo(record);
    return status;
}

}  // namespace

OpenResult open(std::u16string_view name) {
    if (!atPassive("open")) return {STATUS_INVALID_DEVICE_STATE, 0};
    if (name.empty()) return {STATUS_OBJECT_NAME_INVALID, 0};
    auto file = std::make_unique<FileRecord>();
    {
        Lock lock(state().lock);
        DeviceRecord* device = resolve_locked(std::u16string(name));
        if (device == nullptr) return {STATUS_OBJECT_NAME_NOT_FOUND, 0};
        // A create request still in progress already counts as an open file, so a second open of
        // an exclusive device is refused during it too.
        if (device->exclusive && device->openFiles > 0) return {STATUS_ACCESS_DENIED, 0};
        file->object.Type = detail::kTypeFile;
        file->object.Size = sizeof(_FILE_OBJECT);
        file->object.DeviceObject = &device->object;
        file->device = device;
        file->handle = newHandle_locked();
        ++device->openFiles;
        device->object.ReferenceCount = static_cast<LONG>(device->openFiles);
    }
    const NTSTATUS status = sendAndWait(*file, IRP_MJ_CREATE);
    Lock lock(state().lock);
    // Warning codes fail the open as well: STATUS_DEVICE_BUSY, 0x80000011, is negative as an
    // NTSTATUS. The count taken before the create request is then given back.
    if (!NT_SUCCESS(status)) {
        dropFile_locked(*file);
        return {status, 0};
    }
    const Handle handle = file->handle;
    // The handle enters the table only after the create request succeeded, so no other call can
    // find it earlier.
    state().files.emplace(handle, std::move(file));
    return {STATUS_SUCCESS, handle};
}

NTSTATUS close(Handle handle) {
    if (!atPassive("close")) return STATUS_INVALID_DEVICE_STATE;
    std::unique_ptr<FileRecord> file;
    {
        // Off the table first, so that no new request starts on the handle.
        Lock lock(state().lock);
        auto it = state().files.find(handle);
        if (it == state().files.end()) return STATUS_INVALID_HANDLE;
        file = std::move(it->second);
        state().files.erase(it);
        // A deleted device gets neither cleanup nor close request; only the count is dropped.
        if (file->device->deleted) {
            dropFile_locked(*file);
            return STATUS_SUCCESS;
        }
    }
    // Cleanup goes first, then every request still pending on the handle is waited for, and only
    // then is close sent. The wait has no limit, so a request the driver never completes blocks
    // the caller here. The local pointer keeps the file record alive throughout.
    sendAndWait(*file, IRP_MJ_CLEANUP);
    std::vector<std::shared_ptr<IrpRecord>> outstanding;
    {
        Lock lock(state().lock);
        outstanding = detail::pendingIrps_locked(nullptr, handle);
    }
    for (const auto& record : outstanding) detail::waitCompleted(*record, kWaitForever);
    outstanding.clear();
    sendAndWait(*file, IRP_MJ_CLOSE);
    Lock lock(state().lock);
    dropFile_locked(*file);
    return STATUS_SUCCESS;
}

Request deviceIoControlOverlapped(Handle handle, ULONG code, std::span<const std::uint8_t> input,
                                  std::size_t outputSize) {
    if (!atPassive("deviceIoControl")) return Request(STATUS_INVALID_DEVICE_STATE);
    if (input.size() > kLargestBuffer || outputSize > kLargestBuffer)
        return Request(STATUS_INSUFFICIENT_RESOURCES);
    std::shared_ptr<IrpRecord> record;
    {
        // Lookup and request creation share one lock hold, so close cannot take the file off the
        // table between them.
        Lock lock(state().lock);
        auto it = state().files.find(handle);
        if (it == state().files.end()) return Request(STATUS_INVALID_HANDLE);
        FileRecord& file = *it->second;
        if (file.device->deleted) return Request(STATUS_DELETE_PENDING);
        record = detail::newIrp_locked(file, IRP_MJ_DEVICE_CONTROL);
        // No buffer when there is nothing to carry either way, as the I/O manager does.
        if (const std::size_t size = std::max(input.size(), outputSize); size > 0) {
            record->buffer = detail::newSystemBuffer_locked(input, size);
        }
        record->outputSize = outputSize;
        IRP& irp = record->irp;
        irp.AssociatedIrp.SystemBuffer = record->buffer.get();
        auto& parameters = irp.StackLocation.Parameters.DeviceIoControl;
        parameters.OutputBufferLength = static_cast<ULONG>(outputSize);
        parameters.InputBufferLength = static_cast<ULONG>(input.size());
        parameters.IoControlCode = code;
    }
    detail::dispatch(record);
    Request request;
    request.record_ = std::move(record);
    return request;
}

IoResult deviceIoControl(Handle handle, ULONG code, std::span<const std::uint8_t> input,
                         std::size_t outputSize) {
    Request request = deviceIoControlOverlapped(handle, code, input, outputSize);
    request.wait();
    return request.result();
}

Request::Request(Request&& other) noexcept : record_(std::move(other.record_)), refusal_(other.refusal_) {}

// The request held so far is released first, which cancels it if pending. Without the
// self-assignment check, an object would cancel its own request.
Request& Request::operator=(Request&& other) noexcept {
    if (this == &other) return *this;
    release();
    record_ = std::move(other.record_);
    refusal_ = other.refusal_;
    return *this;
}

Request::~Request() {
    release();
}

// A request given up while pending is cancelled, as when an application's thread ends.
void Request::release() {
    if (!record_) return;
    if (!completed()) IoCancelIrp(&record_->irp);
    detail::letGo(record_);
}

bool Request::wait(Nanos timeout) {
    if (!record_) return true;
    return detail::waitCompleted(*record_, timeout);
}

bool Request::completed() const {
    if (!record_) return true;
    Lock lock(state().lock);
    return record_->completed;
}

// True reports what IoCancelIrp answered, not that the request has completed; wait for that before
// reading the result.
bool Request::cancel() {
    if (!record_ || completed()) return false;
    return IoCancelIrp(&record_->irp) != FALSE;
}

IoResult Request::result() const {
    if (!record_) return {refusal_, 0, {}};
    Lock lock(state().lock);
    // STATUS_PENDING passes NT_SUCCESS, so a caller that polls must not take this answer for a
    // finished request.
    if (!record_->completed) return {STATUS_PENDING, 0, {}};
    return {record_->result.Status, record_->result.Information, record_->output};
}

std::optional<Nanos> Request::completionTime() const {
    if (!record_) return std::nullopt;
    Lock lock(state().lock);
    if (!record_->completed) return std::nullopt;
    return record_->completedAt;
}

PIRP Request::irp() const {
    return record_ ? &record_->irp : nullptr;
}

}  // namespace host::io
