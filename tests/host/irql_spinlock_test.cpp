// IRQL and spin locks: what acquiring and releasing do to the level, mutual exclusion, and the
// misuse the verifier reports (waits at raised IRQL or under a spin lock, bad releases).
#include <gtest/gtest.h>
#include <ntddk.h>

#include <functional>
#include <thread>
#include <vector>

#include "nt/clock.h"
#include "nt/system_threads.h"
#include "nt/verifier.h"

namespace {

using host::verifier::Check;

// Checks how the level changes around spin locks, and that misuse is reported while the call
// returns instead of hanging. The tests take a lock or raise the IRQL, make the calls in question,
// then compare the verifier's reports, the level and the lock word. Reports build up until
// takeChecks() takes them, so it has to be called after each misuse to keep the next comparison
// exact. Time-outs are in units of 100 ns: a negative value is relative to now, and 0 makes the
// wait a poll.
LARGE_INTEGER kernelTime(LONGLONG units100ns) {
    LARGE_INTEGER t;
    t.QuadPart = units100ns;
    return t;
}

// Keeps the order of the reports, so an expected list of two also fixes which was recorded first.
std::vector<Check> takeChecks() {
    std::vector<Check> checks;
    for (const auto& v : host::verifier::takeViolations()) checks.push_back(v.check);
    return checks;
}

TEST(SpinLocks, AcquiringRaisesToDispatchLevelAndReleasingRestoresTheLevel) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    // No valid level, so the next check shows that the acquire really stored the previous one.
    KIRQL old = 0xFF;
    KeAcquireSpinLock(&lock, &old);
    EXPECT_EQ(old, PASSIVE_LEVEL);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    // The lock word holds the owner's thread id while the lock is taken and 0 once it is free.
    EXPECT_EQ(lock, host::platformThreadId());

    KSPIN_LOCK inner;
    KeInitializeSpinLock(&inner);
    // This form leaves the level alone and relies on the caller being at DISPATCH_LEVEL, which the
    // outer lock provides. Its release must not lower the level either, as the outer lock is still
    // held.
    KeAcquireSpinLockAtDpcLevel(&inner);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    KeReleaseSpinLockFromDpcLevel(&inner);
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL);
    EXPECT_EQ(inner, 0u);

    KeReleaseSpinLock(&lock, old);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
    EXPECT_EQ(lock, 0u);
}

TEST(SpinLocks, TheyExcludeEachOtherAcrossThreads) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    long counter = 0;  // deliberately not atomic: only the lock protects it
    LONG interlocked = 0;
    auto work = [&] {
        for (int i = 0; i < 20000; ++i) {
            KIRQL old;
            KeAcquireSpinLock(&lock, &old);
            ++counter;
            KeReleaseSpinLock(&lock, old);
            // Done outside the lock, so this count relies on the atomic increment alone.
            InterlockedIncrement(&interlocked);
        }
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
    // Two threads with 20000 rounds each; an increment lost to a race would make the sum smaller.
    EXPECT_EQ(counter, 40000);
    EXPECT_EQ(interlocked, 40000);
}

TEST(SpinLocks, ReleasingALockThatIsNotHeldIsReportedAndChangesNothing) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    KeReleaseSpinLock(&lock, old);
    EXPECT_TRUE(takeChecks().empty());

    // Raised first so that a wrong release would show: had it restored the PASSIVE_LEVEL passed to
    // it, the level would drop.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    KeReleaseSpinLock(&lock, PASSIVE_LEVEL);
    EXPECT_EQ(takeChecks(), std::vector<Check>{Check::SpinLockReleasedTwice});
    EXPECT_EQ(KeGetCurrentIrql(), DISPATCH_LEVEL) << "the level stays";
    EXPECT_EQ(lock, 0u);

    // Held by another thread: still not this thread's to release.
    std::thread([&] {
        // The thread ends while holding the lock, so the lock word goes on naming a thread other
        // than this one.
        KIRQL o;
        KeAcquireSpinLock(&lock, &o);
    }).join();
    const KSPIN_LOCK owner = lock;
    KeReleaseSpinLockFromDpcLevel(&lock);
    EXPECT_EQ(takeChecks(), std::vector<Check>{Check::SpinLockReleasedTwice});
    EXPECT_EQ(lock, owner);
    // Undoes the raise made for the first misuse, which was in force for the second as well.
    KeLowerIrql(old);
}

TEST(SpinLocks, AnAcquireThatCouldNeverSucceedIsReportedInsteadOfSpinning) {
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);
    KeAcquireSpinLockAtDpcLevel(&lock);  // by its holder
    EXPECT_EQ(takeChecks(), std::vector<Check>{Check::BadObject});
    // One release is enough, since the refused second acquire did not count as another hold.
    KeReleaseSpinLock(&lock, old);

    std::thread([&] {  // a holder that ends without releasing
        KIRQL o;
        KeAcquireSpinLock(&lock, &o);
    })
        .join();
    // The owner is gone and can never release, so the acquire reports that and hands the lock to
    // the caller, as the lock word shows.
    KeAcquireSpinLock(&lock, &old);
    EXPECT_EQ(lock, host::platformThreadId());
    KeReleaseSpinLock(&lock, old);
    EXPECT_EQ(takeChecks(), std::vector<Check>{Check::BadObject});

    alignas(8) unsigned char storage[16] = {};
    // One byte past an 8-byte boundary; the 16 bytes of storage leave room for a whole lock word
    // there.
    auto* misaligned = reinterpret_cast<PKSPIN_LOCK>(storage + 1);
    KeAcquireSpinLock(misaligned, &old);
    KeReleaseSpinLock(misaligned, old);
    // One report for the acquire and one for the release. The pair still leaves the level where it
    // began.
    EXPECT_EQ(takeChecks(), (std::vector<Check>{Check::BadObject, Check::BadObject}));
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST(SpinLocks, WaitingWhileHoldingOneIsReported) {
    host::useVirtualClock();
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    KIRQL old;
    KeAcquireSpinLock(&lock, &old);

    LARGE_INTEGER poll = kernelTime(0);
    // One report, not two: a wait with a zero time-out is allowed at DISPATCH_LEVEL, but not under
    // a spin lock.
    EXPECT_EQ(KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &poll), STATUS_TIMEOUT);
    EXPECT_EQ(takeChecks(), std::vector<Check>{Check::SpinLockHeldAcrossWait}) << "even a poll";

    // 10,000,000 units of 100 ns make one second, counted from now. Unlike the poll this would
    // block, so the raised level is reported too.
    LARGE_INTEGER second = kernelTime(-10000000);
    EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &second), STATUS_SUCCESS);
    EXPECT_EQ(takeChecks(), (std::vector<Check>{Check::SpinLockHeldAcrossWait, Check::WaitAtRaisedIrql}));
    // The virtual clock would have shown 1 s had the thread slept, although the call answered
    // STATUS_SUCCESS.
    EXPECT_EQ(host::now(), 0) << "the delay did not happen";
    KeReleaseSpinLock(&lock, old);
}

TEST(Irql, ABlockingWaitAtDispatchLevelIsReportedAndDoesNotBlock) {
    host::useVirtualClock();
    KEVENT unsignalled, signalled;
    KeInitializeEvent(&unsignalled, NotificationEvent, FALSE);
    KeInitializeEvent(&signalled, NotificationEvent, TRUE);
    LARGE_INTEGER second = kernelTime(-10000000);
    LARGE_INTEGER poll = kernelTime(0);
    struct Case {
        const char* name;
        PKEVENT event;
        PLARGE_INTEGER timeout;
        NTSTATUS result;
        bool reported;
    };
    // What matters is whether the wait may block by its time-out, not whether it would: the
    // signalled event is reported too, yet the wait succeeds. An unsignalled event gives
    // STATUS_TIMEOUT even with no time-out, because the call must return.
    const Case cases[] = {
        {"no time-out", &unsignalled, NULL, STATUS_TIMEOUT, true},
        {"a time-out", &unsignalled, &second, STATUS_TIMEOUT, true},
        {"already signalled", &signalled, NULL, STATUS_SUCCESS, true},
        {"a poll is allowed", &unsignalled, &poll, STATUS_TIMEOUT, false},
    };
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(KeWaitForSingleObject(c.event, Executive, KernelMode, FALSE, c.timeout), c.result);
        EXPECT_EQ(takeChecks(),
                  c.reported ? std::vector<Check>{Check::WaitAtRaisedIrql} : std::vector<Check>{});
    }
    KeLowerIrql(old);
    EXPECT_EQ(host::now(), 0);
}

TEST(Irql, ChangesInTheWrongDirectionAreReportedAndIgnored) {
    struct Case {
        const char* name;
        std::function<void()> misuse;
        KIRQL levelAfter;
    };
    const Case cases[] = {
        {"raise below the current level", [] { KeRaiseIrql(PASSIVE_LEVEL, NULL); }, DISPATCH_LEVEL},
        {"lower above the current level", [] { KeLowerIrql(HIGH_LEVEL); }, DISPATCH_LEVEL},
        {"raise past HIGH_LEVEL", [] { KeRaiseIrql(HIGH_LEVEL + 1, NULL); }, DISPATCH_LEVEL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        KIRQL old;
        // Each case starts from DISPATCH_LEVEL, which leaves room for a wrong move both below and
        // above it.
        KeRaiseIrql(DISPATCH_LEVEL, &old);
        c.misuse();
        EXPECT_EQ(takeChecks(), std::vector<Check>{Check::IrqlMisuse});
        EXPECT_EQ(KeGetCurrentIrql(), c.levelAfter);
        KeLowerIrql(old);
    }

    KSPIN_LOCK lock;
    KeInitializeSpinLock(&lock);
    // Taken without raising first, which this form of the acquire requires of its caller.
    KeAcquireSpinLockAtDpcLevel(&lock);
    EXPECT_EQ(takeChecks(), std::vector<Check>{Check::IrqlMisuse}) << "at PASSIVE_LEVEL";
    KeReleaseSpinLockFromDpcLevel(&lock);
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

}  // namespace
