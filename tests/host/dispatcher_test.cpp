// Waits on dispatcher objects from one thread: time-outs in their three forms, mutex
// ownership and recursion, and waits on things that are not dispatcher objects.
#include <gtest/gtest.h>
#include <ntddk.h>

#include <thread>

#include "nt/clock.h"
#include "nt/system_threads.h"
#include "nt/verifier.h"

namespace {

using host::kMillisecond;
using host::Nanos;
using host::verifier::Check;

// System time in 100 ns units at which the virtual clock reads zero. An absolute time-out is this
// plus the wanted clock reading in nanoseconds divided by 100.
constexpr LONGLONG kBootSystemTime = 134116992000000000LL;

LARGE_INTEGER kernelTime(LONGLONG units100ns) {
    LARGE_INTEGER t;
    t.QuadPart = units100ns;
    return t;
}

// Leaving out the time-out passes NULL, which waits without limit, so tests do that only where the
// wait should end at once.
NTSTATUS waitFor(PVOID object, LARGE_INTEGER* timeout = NULL) {
    return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, timeout);
}

// Taking the violations also empties the record, so each comparison covers what happened since the
// previous one.
std::vector<Check> takeChecks() {
    std::vector<Check> checks;
    for (const auto& v : host::verifier::takeViolations()) checks.push_back(v.check);
    return checks;
}

TEST(Waits, ATimeOutEndsTheWaitAtItsDeadlineInEachForm) {
    struct Case {
        const char* name;
        LONGLONG timeout;
        Nanos end;
    };
    // Time-outs count 100 ns units and the clock counts nanoseconds, hence the division by 100.
    // The relative case is -100000 units, or 10 ms, so a clock at 1000 ms must stop at 1010 ms.
    const Case cases[] = {
        {"zero polls", 0, 1000 * kMillisecond},
        {"negative is relative", -10 * kMillisecond / 100, 1010 * kMillisecond},
        {"positive is absolute system time", kBootSystemTime + 1020 * kMillisecond / 100,
         1020 * kMillisecond},
        {"an absolute time already past", kBootSystemTime + 500 * kMillisecond / 100, 1000 * kMillisecond},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Starting at 1000 ms rather than zero leaves room for an absolute deadline of 500 ms that
        // has already passed. Each case restarts the clock because a wait moves it.
        host::useVirtualClock(1000 * kMillisecond);
        KEVENT never;
        KeInitializeEvent(&never, NotificationEvent, FALSE);
        LARGE_INTEGER timeout = kernelTime(c.timeout);
        EXPECT_EQ(waitFor(&never, &timeout), STATUS_TIMEOUT);
        EXPECT_EQ(host::now(), c.end);
    }
}

TEST(Waits, AWaitOnASignalledEventSucceedsAndOnlyASynchronizationEventResets) {
    host::useVirtualClock();
    LARGE_INTEGER poll = kernelTime(0);
    KEVENT notification, synchronization;
    KeInitializeEvent(&notification, NotificationEvent, TRUE);
    KeInitializeEvent(&synchronization, SynchronizationEvent, FALSE);
    // Setting an event twice stores no second signal: of the two polls on it below, the first
    // consumes the signal and the second times out.
    EXPECT_EQ(KeSetEvent(&synchronization, IO_NO_INCREMENT, FALSE), 0);
    EXPECT_EQ(KeSetEvent(&synchronization, IO_NO_INCREMENT, FALSE), 1) << "returns the previous state";

    EXPECT_EQ(waitFor(&notification, &poll), STATUS_SUCCESS);
    EXPECT_EQ(waitFor(&notification, &poll), STATUS_SUCCESS);
    EXPECT_EQ(waitFor(&synchronization, &poll), STATUS_SUCCESS);
    EXPECT_EQ(waitFor(&synchronization, &poll), STATUS_TIMEOUT);
    EXPECT_EQ(KeResetEvent(&notification), 1);
    EXPECT_EQ(KeReadStateEvent(&notification), 0);
}

TEST(Mutexes, TheOwnerMayAcquireRecursivelyAndReleasesOncePerAcquire) {
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    // The state is 1 when free and drops by one per acquire, so two acquires by the owner take it
    // from 1 through 0 to -1.
    EXPECT_EQ(KeReadStateMutex(&mutex), 1);
    ASSERT_EQ(waitFor(&mutex), STATUS_SUCCESS);
    ASSERT_EQ(waitFor(&mutex), STATUS_SUCCESS);
    EXPECT_EQ(KeReadStateMutex(&mutex), -1);
    EXPECT_EQ(mutex.OwnerThread, host::platformThreadId());

    NTSTATUS other = STATUS_PENDING;
    // The zero time-out lets this thread give up instead of blocking, so join returns while the
    // mutex is still held. The join also comes before the result is read.
    std::thread([&] {
        LARGE_INTEGER poll = kernelTime(0);
        other = waitFor(&mutex, &poll);
    }).join();
    EXPECT_EQ(other, STATUS_TIMEOUT) << "another thread may not take it";

    // A release returns the state from before it: -1 while held twice, then 0 for the last hold,
    // which frees the mutex and clears the owner.
    EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), -1);
    EXPECT_EQ(mutex.OwnerThread, host::platformThreadId()) << "still held once";
    EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), 0);
    EXPECT_EQ(KeReadStateMutex(&mutex), 1);
    EXPECT_EQ(mutex.OwnerThread, 0u);
}

TEST(Mutexes, AReleaseByAThreadThatDoesNotOwnItIsReportedAndChangesNothing) {
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), 1) << "a free mutex";
    EXPECT_EQ(takeChecks(), std::vector<Check>{Check::MutexNotOwner});

    ASSERT_EQ(waitFor(&mutex), STATUS_SUCCESS);
    // No mutex state here is 99, so a 0 below proves that the thread stored its answer.
    LONG answer = 99;
    std::thread([&] { answer = KeReleaseMutex(&mutex, FALSE); }).join();
    EXPECT_EQ(answer, 0);
    EXPECT_EQ(takeChecks(), std::vector<Check>{Check::MutexNotOwner});
    EXPECT_EQ(KeReadStateMutex(&mutex), 0);
    EXPECT_EQ(mutex.OwnerThread, host::platformThreadId());
    // The owner's release still finds state 0, so the refused one took nothing away.
    EXPECT_EQ(KeReleaseMutex(&mutex, FALSE), 0);
}

TEST(Waits, AWaitOnSomethingThatIsNotADispatcherObjectIsReportedAndReturns) {
    host::useVirtualClock();
    DISPATCHER_HEADER unknownType{};
    unknownType.Type = 42;
    DISPATCHER_HEADER strayThread{};  // looks like a thread object but is none
    strayThread.Type = ThreadObject;
    // These waits have no time-out and must be refused before blocking. The clock still at zero
    // afterwards shows that no time was spent waiting.
    for (PVOID object : {static_cast<PVOID>(&unknownType), static_cast<PVOID>(&strayThread), PVOID{}}) {
        EXPECT_EQ(waitFor(object), STATUS_INVALID_PARAMETER);
        EXPECT_EQ(takeChecks(), std::vector<Check>{Check::BadObject});
    }
    EXPECT_EQ(host::now(), 0);
}

}  // namespace
