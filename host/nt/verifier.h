// The platform's verifier: the kernel and the HAL report misuse here as it happens (a bad free,
// a wait at raised IRQL, a mutex released by a thread that does not own it, ...), and the checks
// of a quiescent moment (pool still allocated) run on request. Tests collect the findings after
// each test; the vk7310 tool prints them.
#pragma once

#include <string>
#include <vector>

namespace host::verifier {

enum class Check {
    PoolLeak,
    BadFree,
    DoubleFree,
    WaitAtRaisedIrql,
    MutexNotOwner,
    SpinLockReleasedTwice,
    SpinLockHeldAcrossWait,
    UnmappedPort,
    IrqlMisuse,
    BadObject,
    // I/O requests
    IrpCompletedTwice,
    IrpCancelRoutineSet,  // completed with its cancel routine still set
    IrpNotCompleted,      // a dispatch routine returned a final status without completing it
    IrpPendingMismatch,   // STATUS_PENDING returned without IoMarkIrpPending, or the reverse
    DeviceInUse,          // IoDeleteDevice with handles open or requests pending
    // What a driver left behind when it unloaded or its DriverEntry failed
    DeviceLeftBehind,
    LinkLeftBehind,
    IrpLeftPending,
    ThreadLeftRunning,
    PoolLeftAllocated,
    MappingLeftBehind,
};

struct Violation {
    Check check;
    std::string detail;
};

const char* checkName(Check check);

void report(Check check, std::string detail);
std::vector<Violation> violations();
std::vector<Violation> takeViolations();

// Checks of a moment when nothing should be outstanding: every live pool block is reported
// as a leak (and then forgotten, so the next check starts clean).
void checkQuiescent();

}  // namespace host::verifier
