// Interrupt request levels, kept per thread, spin locks and the interlocked operations. A
// spin lock holds its owner's platform thread id, so that a release by a thread that does not
// hold it, or an acquire by the thread that does, can be told apart from honest contention.
#include <atomic>
#include <cstring>
#include <thread>

#include "nt/kernel_internal.h"

namespace host::kernel {
namespace {

using verifier::Check;

// Spins between yields, and yields between checks that the owner still exists.
constexpr unsigned kSpinsPerYield = 64;
constexpr unsigned kYieldsPerOwnerCheck = 1024;

bool usableLock(PKSPIN_LOCK lock, const char* who) {
    const auto address = reinterpret_cast<std::uintptr_t>(lock);
    if (lock != NULL && address % std::atomic_ref<ULONG_PTR>::required_alignment == 0) return true;
    verifier::report(Check::BadObject, formatted("%s on %p, not an aligned spin lock", who, (void*)lock));
    return false;
}

void raiseTo(ThreadState& self, KIRQL level, const char* who) {
    if (level < self.irql || level > HIGH_LEVEL) {
        verifier::report(Check::IrqlMisuse, formatted("%s to IRQL %u from %u", who, level, self.irql));
        return;
    }
    self.irql = level;
}

void lowerTo(ThreadState& self, KIRQL level, const char* who) {
    if (level > self.irql) {
        verifier::report(Check::IrqlMisuse, formatted("%s to IRQL %u from %u", who, level, self.irql));
        return;
    }
    self.irql = level;
}

void acquire(ThreadState& self, PKSPIN_LOCK lock, const char* who) {
    if (!usableLock(lock, who)) return;
    std::atomic_ref<ULONG_PTR> word(*lock);
    if (word.load(std::memory_order_relaxed) == self.id) {
        // On a processor this spins forever.
        verifier::report(Check::BadObject,
                         formatted("%s on %p, already held by this thread", who, (void*)lock));
        return;
    }
    unsigned spins = 0, yields = 0;
    for (;;) {
        ULONG_PTR owner = 0;
        if (word.compare_exchange_weak(owner, self.id, std::memory_order_acquire, std::memory_order_relaxed))
            break;
        if (++spins < kSpinsPerYield) continue;
        spins = 0;
        // On the virtual processor the owner can only release it once it runs.
        if (virtualTimeActive()) {
            yieldProcessor(self, true);
        } else {
            std::this_thread::yield();
        }
        if (owner == 0 || ++yields < kYieldsPerOwnerCheck) continue;
        yields = 0;
        if (threadAlive(owner)) continue;
        verifier::report(Check::BadObject,
                         formatted("%s on %p, held by thread %lu which has ended or never existed", who,
                                   (void*)lock, (unsigned long)owner));
        if (word.compare_exchange_strong(owner, self.id, std::memory_order_acquire)) break;
    }
    ++self.spinLocksHeld;
}

bool release(ThreadState& self, PKSPIN_LOCK lock, const char* who) {
    std::atomic_ref<ULONG_PTR> word(*lock);
    const ULONG_PTR owner = word.load(std::memory_order_relaxed);
    if (owner != self.id) {
        verifier::report(
            Check::SpinLockReleasedTwice,
            owner == 0 ? formatted("%s on %p, which is not held", who, (void*)lock)
                       : formatted("%s on %p, held by thread %lu", who, (void*)lock, (unsigned long)owner));
        return false;
    }
    word.store(0, std::memory_order_release);
    --self.spinLocksHeld;
    return true;
}

bool usableCounter(PLONG p, const char* who) {
    if (p != NULL && reinterpret_cast<std::uintptr_t>(p) % std::atomic_ref<LONG>::required_alignment == 0)
        return true;
    verifier::report(Check::BadObject, formatted("%s on %p, not an aligned LONG", who, (void*)p));
    return false;
}

}  // namespace
}  // namespace host::kernel

using host::kernel::currentThread;

KIRQL KeGetCurrentIrql() {
    return currentThread().irql;
}

VOID KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql) {
    auto& self = currentThread();
    if (OldIrql != NULL) *OldIrql = self.irql;
    host::kernel::raiseTo(self, NewIrql, "KeRaiseIrql");
}

VOID KeLowerIrql(KIRQL NewIrql) {
    host::kernel::lowerTo(currentThread(), NewIrql, "KeLowerIrql");
}

VOID KeInitializeSpinLock(PKSPIN_LOCK SpinLock) {
    currentThread();
    if (!host::kernel::usableLock(SpinLock, "KeInitializeSpinLock")) return;
    std::atomic_ref<ULONG_PTR>(*SpinLock).store(0, std::memory_order_release);
}

VOID KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql) {
    auto& self = currentThread();
    if (OldIrql != NULL) *OldIrql = self.irql;
    host::kernel::raiseTo(self, DISPATCH_LEVEL, "KeAcquireSpinLock");
    host::kernel::acquire(self, SpinLock, "KeAcquireSpinLock");
}

// A lock that cannot be used was reported by the acquire; the IRQL still follows the caller.
VOID KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql) {
    auto& self = currentThread();
    if (host::kernel::usableLock(SpinLock, "KeReleaseSpinLock") &&
        !host::kernel::release(self, SpinLock, "KeReleaseSpinLock")) {
        return;
    }
    host::kernel::lowerTo(self, NewIrql, "KeReleaseSpinLock");
}

VOID KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock) {
    auto& self = currentThread();
    if (self.irql < DISPATCH_LEVEL) {
        host::verifier::report(host::verifier::Check::IrqlMisuse,
                               host::kernel::formatted("KeAcquireSpinLockAtDpcLevel at IRQL %u", self.irql));
    }
    host::kernel::acquire(self, SpinLock, "KeAcquireSpinLockAtDpcLevel");
}

VOID KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock) {
    auto& self = currentThread();
    if (!host::kernel::usableLock(SpinLock, "KeReleaseSpinLockFromDpcLevel")) return;
    host::kernel::release(self, SpinLock, "KeReleaseSpinLockFromDpcLevel");
}

// A misaligned counter cannot be updated atomically; it is still updated, so that the
// caller's arithmetic goes on, and the misuse is reported.
template <class Operation>
static LONG interlocked(PLONG target, const char* who, Operation operation) {
    currentThread();
    if (target == NULL) {
        host::kernel::usableCounter(target, who);
        return 0;
    }
    if (host::kernel::usableCounter(target, who)) return operation(std::atomic_ref<LONG>(*target));
    LONG value;
    std::memcpy(&value, target, sizeof(value));
    std::atomic_ref<LONG> local(value);
    LONG result = operation(local);
    std::memcpy(target, &value, sizeof(value));
    return result;
}

LONG InterlockedIncrement(PLONG Addend) {
    return interlocked(Addend, "InterlockedIncrement", [](std::atomic_ref<LONG> v) { return ++v; });
}

LONG InterlockedDecrement(PLONG Addend) {
    return interlocked(Addend, "InterlockedDecrement", [](std::atomic_ref<LONG> v) { return --v; });
}

LONG InterlockedExchange(PLONG Target, LONG Value) {
    return interlocked(Target, "InterlockedExchange",
                       [=](std::atomic_ref<LONG> v) { return v.exchange(Value); });
}

LONG InterlockedCompareExchange(PLONG Destination, LONG Exchange, LONG Comparand) {
    return interlocked(Destination, "InterlockedCompareExchange", [=](std::atomic_ref<LONG> v) {
        LONG expected = Comparand;
        v.compare_exchange_strong(expected, Exchange);
        return expected;
    });
}

// A byte needs no alignment, so these work on flags inside packed records.
UCHAR ReadUCharAcquire(const volatile UCHAR* Source) {
    return std::atomic_ref<UCHAR>(*const_cast<UCHAR*>(Source)).load(std::memory_order_acquire);
}

VOID WriteUCharRelease(volatile UCHAR* Destination, UCHAR Value) {
    std::atomic_ref<UCHAR>(*const_cast<UCHAR*>(Destination)).store(Value, std::memory_order_release);
}
