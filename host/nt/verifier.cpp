// The verifier's record of misuse. Reports arrive from any thread; the record is kept until
// somebody takes it. The quiescent checks are the pool's and live with it (pool.cpp).
#include "nt/verifier.h"

#include <mutex>

namespace host::verifier {
namespace {

// Has its own mutex instead of the dispatcher lock, because reports are also made with that lock
// held, as in checkObject_locked. Code under this mutex must not take the dispatcher lock, or the
// two could deadlock.
struct Record {
    std::mutex lock;
    std::vector<Violation> found;
};

// Never destroyed: threads still running at exit may report.
Record& record() {
    static Record* r = new Record;
    return *r;
}

}  // namespace

const char* checkName(Check check) {
    switch (check) {
        case Check::PoolLeak:
            return "PoolLeak";
        case Check::BadFree:
            return "BadFree";
        case Check::DoubleFree:
            return "DoubleFree";
        case Check::WaitAtRaisedIrql:
            return "WaitAtRaisedIrql";
        case Check::MutexNotOwner:
            return "MutexNotOwner";
        case Check::SpinLockReleasedTwice:
            return "SpinLockReleasedTwice";
        case Check::SpinLockHeldAcrossWait:
            return "SpinLockHeldAcrossWait";
        case Check::UnmappedPort:
            return "UnmappedPort";
        case Check::IrqlMisuse:
            return "IrqlMisuse";
        case Check::BadObject:
            return "BadObject";
        case Check::IrpCompletedTwice:
            return "IrpCompletedTwice";
        case Check::IrpCancelRoutineSet:
            return "IrpCancelRoutineSet";
        case Check::IrpNotCompleted:
            return "IrpNotCompleted";
        case Check::IrpPendingMismatch:
            return "IrpPendingMismatch";
        case Check::DeviceInUse:
            return "DeviceInUse";
        case Check::DeviceLeftBehind:
            return "DeviceLeftBehind";
        case Check::LinkLeftBehind:
            return "LinkLeftBehind";
        case Check::IrpLeftPending:
            return "IrpLeftPending";
        case Check::ThreadLeftRunning:
            return "ThreadLeftRunning";
        case Check::PoolLeftAllocated:
            return "PoolLeftAllocated";
        case Check::MappingLeftBehind:
            return "MappingLeftBehind";
    }
    // Reached only by a value that matches no case. Without a default label, compilers that check
    // switches over enums can point out a missing case.
    return "Unknown";
}

// Only records, in order of arrival; the caller carries on and decides itself how to go on after
// the misuse.
void report(Check check, std::string detail) {
    std::lock_guard<std::mutex> lock(record().lock);
    record().found.push_back({check, std::move(detail)});
}

// Returns a copy made under the lock, so later reports do not change it, and the record stays for
// the next reader.
std::vector<Violation> violations() {
    std::lock_guard<std::mutex> lock(record().lock);
    return record().found;
}

// Swapping with an empty vector hands over and clears the record in one locked step. A report made
// meanwhile lands either in this batch or in the next, never in both and never lost.
std::vector<Violation> takeViolations() {
    std::lock_guard<std::mutex> lock(record().lock);
    std::vector<Violation> taken;
    taken.swap(record().found);
    return taken;
}

}  // namespace host::verifier
