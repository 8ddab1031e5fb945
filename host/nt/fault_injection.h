// Control of the platform's injected failures: a call of the kernel, the I/O manager, the HAL
// or the smart card library made to fail as it would when the system runs short, so that a
// driver's start and unwind paths can be driven on purpose. Each call has one plan at a time:
// the next `after` calls succeed, then `count` fail.
#pragma once

#include <ntdef.h>

#include <optional>
#include <string_view>

namespace host::faults {

enum class Call {
    PoolAllocation,         // ExAllocatePool*: NULL
    DeviceCreation,         // IoCreateDevice
    LinkCreation,           // IoCreateSymbolicLink (and so SmartcardCreateLink)
    ResourceClaim,          // IoReportResourceUsage
    LibraryInitialisation,  // SmartcardInitialize
    ThreadCreation,         // PsCreateSystemThread
    ThreadReference,        // ObReferenceObjectByHandle
};
inline constexpr Call kCalls[] = {Call::PoolAllocation,        Call::DeviceCreation, Call::LinkCreation,
                                  Call::ResourceClaim,         Call::LibraryInitialisation,
                                  Call::ThreadCreation,        Call::ThreadReference};

// A count that never runs out.
inline constexpr unsigned kAlways = ~0u;

struct Plan {
    unsigned after = 0;
    unsigned count = 1;
    // What a failing call returns; STATUS_SUCCESS for the call's own failure
    // (STATUS_INSUFFICIENT_RESOURCES, or NULL for the pool).
    NTSTATUS status = STATUS_SUCCESS;
};

// A plan with a count of 0 disarms the call.
void arm(Call call, Plan plan);
void disarm(Call call);
void disarmAll();
// What is left of the call's plan: the calls still to pass and the failures still to come.
std::optional<Plan> armed(Call call);

// The name scripts use ("pool", "device", "link", "resources", "library", "thread",
// "reference") and back.
std::string_view nameOf(Call call);
std::optional<Call> callNamed(std::string_view name);

// For the platform's own calls: true when this call is one to fail, with the status it
// returns (`usual` unless the plan names another).
bool failsNow(Call call, NTSTATUS usual, NTSTATUS* status);

}  // namespace host::faults
