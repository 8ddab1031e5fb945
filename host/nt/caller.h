// The caller's side of the I/O manager, for tests and tools in the place of an application:
// open a device by a symbolic link or device name, send it device I/O controls synchronously
// or overlapped, close it. Each call builds the request the driver sees (one stack location,
// METHOD_BUFFERED system buffer) and runs the driver's dispatch routine in the calling thread
// at PASSIVE_LEVEL. A request the driver pends is waited for in a kernel wait, so the virtual
// clock moves on meanwhile, and it may be completed by any thread or DPC.
//
// Several threads may use the caller's side at once, on different handles or the same one.
#pragma once

#include <ntddk.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "nt/clock.h"
#include "nt/io_manager.h"

namespace host::io {

namespace detail {
struct IrpRecord;
}

inline constexpr Nanos kWaitForever = std::numeric_limits<Nanos>::max();

// Requests larger than this are refused as the pool would refuse their system buffer.
inline constexpr std::size_t kLargestBuffer = std::size_t{1} << 24;

struct OpenResult {
    NTSTATUS status = STATUS_UNSUCCESSFUL;
    Handle handle = 0;  // 0 unless the driver accepted the open
};

struct IoResult {
    NTSTATUS status = STATUS_PENDING;
    ULONG_PTR information = 0;
    // What the driver left in the system buffer: Information bytes at most, and no more than the
    // output size; nothing for an error status, as the I/O manager copies nothing back then.
    std::vector<std::uint8_t> output;
};

// "\??\Name", "\DosDevices\Name" and "\\.\Name" name the same link. Links are followed to the
// device they name. Fails with STATUS_OBJECT_NAME_NOT_FOUND for an unknown name,
// STATUS_ACCESS_DENIED for an exclusive device already open, or the driver's IRP_MJ_CREATE
// status.
OpenResult open(std::u16string_view name);

// Sends IRP_MJ_CLEANUP, waits for the handle's outstanding requests (the driver is to complete
// them on cleanup) and sends IRP_MJ_CLOSE. A handle to a deleted device is just dropped.
// STATUS_INVALID_HANDLE for an unknown handle, else STATUS_SUCCESS.
NTSTATUS close(Handle handle);

// An overlapped request. Destroying it while it is pending cancels it; it is released when the
// driver completes it. A request refused before it reached the driver (and an empty one) reads
// as completed with the refusal's status.
class Request {
public:
    Request() = default;
    Request(Request&& other) noexcept;
    Request& operator=(Request&& other) noexcept;
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;
    ~Request();

    // Waits up to `timeout` platform nanoseconds (0 polls) for completion; true once completed.
    bool wait(Nanos timeout = kWaitForever);
    bool completed() const;
    // IoCancelIrp: true if the driver's cancel routine was called.
    bool cancel();
    // status STATUS_PENDING while not completed.
    IoResult result() const;
    // The platform time at which the request completed; nullopt while it has not. A request
    // refused before it reached the driver has no time of its own.
    std::optional<Nanos> completionTime() const;
    // The request as the driver sees it; null for one refused before it reached the driver.
    PIRP irp() const;

private:
    friend Request deviceIoControlOverlapped(Handle, ULONG, std::span<const std::uint8_t>, std::size_t);
    explicit Request(NTSTATUS refusal) : refusal_(refusal) {}
    void release();

    std::shared_ptr<detail::IrpRecord> record_;
    NTSTATUS refusal_ = STATUS_INVALID_HANDLE;
};

// Sends IRP_MJ_DEVICE_CONTROL with a system buffer of max(input, output) bytes holding the
// input, and returns once the dispatch routine has returned.
Request deviceIoControlOverlapped(Handle handle, ULONG code, std::span<const std::uint8_t> input,
                                  std::size_t outputSize);
// The same, waiting for the request to complete.
IoResult deviceIoControl(Handle handle, ULONG code, std::span<const std::uint8_t> input,
                         std::size_t outputSize);

}  // namespace host::io
