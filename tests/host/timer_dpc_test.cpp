// Kernel timers and DPCs on the virtual clock: expiry, re-arming and cancellation, waits on
// timers, and the service thread that runs DPCs at DISPATCH_LEVEL.
#include <gtest/gtest.h>
#include <ntddk.h>

#include <atomic>
#include <thread>
#include <vector>

#include "nt/clock.h"
#include "nt/system_threads.h"

namespace {

using host::kMillisecond;
using host::kSecond;
using host::Nanos;

LARGE_INTEGER relative(Nanos interval) {
    LARGE_INTEGER t;
    t.QuadPart = -(interval / 100);
    return t;
}

NTSTATUS waitFor(PVOID object, LARGE_INTEGER* timeout = NULL) {
    return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, timeout);
}

// A DPC that records every run and signals `ran` after the `signalAfter`th.
struct DpcProbe {
    struct Run {
        KIRQL irql;
        std::uintptr_t thread;
        Nanos at;
        PVOID argument1;
        PVOID argument2;
    };

    KDPC dpc;
    KEVENT ran;
    std::vector<Run> runs;
    std::size_t signalAfter = 1;

    DpcProbe() {
        KeInitializeDpc(&dpc, &DpcProbe::routine, this);
        KeInitializeEvent(&ran, NotificationEvent, FALSE);
    }

    static VOID routine(PKDPC, PVOID self, PVOID argument1, PVOID argument2) {
        auto* probe = static_cast<DpcProbe*>(self);
        probe->runs.push_back(
            {KeGetCurrentIrql(), host::platformThreadId(), host::now(), argument1, argument2});
        if (probe->runs.size() == probe->signalAfter) KeSetEvent(&probe->ran, IO_NO_INCREMENT, FALSE);
    }

    void waitUntilRan() { ASSERT_EQ(waitFor(&ran), STATUS_SUCCESS); }
};

class Timers : public ::testing::Test {
protected:
    void SetUp() override { host::useVirtualClock(); }
};

TEST_F(Timers, ATimerDpcRunsAtDispatchLevelOnTheServiceThreadAtTheDueTime) {
    KTIMER timer;
    KeInitializeTimer(&timer);
    DpcProbe probe;
    EXPECT_FALSE(KeSetTimer(&timer, relative(25 * kMillisecond), &probe.dpc));
    probe.waitUntilRan();

    ASSERT_EQ(probe.runs.size(), 1u);
    const DpcProbe::Run& run = probe.runs[0];
    EXPECT_EQ(run.irql, DISPATCH_LEVEL);
    EXPECT_NE(run.thread, host::platformThreadId());
    EXPECT_EQ(run.at, 25 * kMillisecond);
    EXPECT_EQ(run.argument1, reinterpret_cast<PVOID>(250000)) << "the expiry's interrupt time";
    EXPECT_EQ(host::now(), 25 * kMillisecond) << "time stops once the waiter is satisfied";
    EXPECT_TRUE(KeReadStateTimer(&timer));
    EXPECT_EQ(KeGetCurrentIrql(), PASSIVE_LEVEL);
}

TEST_F(Timers, ACancelledTimerDpcNeverRunsAndARearmedOneRunsOnceAtItsNewTime) {
    KTIMER cancelled, rearmed;
    KeInitializeTimer(&cancelled);
    KeInitializeTimer(&rearmed);
    DpcProbe neverRuns, runsOnce;
    KeSetTimer(&cancelled, relative(10 * kMillisecond), &neverRuns.dpc);
    KeSetTimer(&rearmed, relative(10 * kMillisecond), &runsOnce.dpc);
    EXPECT_TRUE(KeCancelTimer(&cancelled));
    EXPECT_FALSE(KeCancelTimer(&cancelled));
    EXPECT_TRUE(KeSetTimer(&rearmed, relative(20 * kMillisecond), &runsOnce.dpc));

    // DPCs run in order, so the cancelled one would have run before this one.
    runsOnce.waitUntilRan();
    EXPECT_TRUE(neverRuns.runs.empty());
    ASSERT_EQ(runsOnce.runs.size(), 1u);
    EXPECT_EQ(runsOnce.runs[0].at, 20 * kMillisecond);
}

TEST_F(Timers, APeriodicTimerDpcRunsOncePerPeriodUntilCancelled) {
    KTIMER timer;
    KeInitializeTimer(&timer);
    DpcProbe probe;
    probe.signalAfter = 3;
    KeSetTimerEx(&timer, relative(10 * kMillisecond), 15, &probe.dpc);
    probe.waitUntilRan();
    EXPECT_TRUE(KeCancelTimer(&timer));

    ASSERT_EQ(probe.runs.size(), 3u);
    EXPECT_EQ(probe.runs[0].at, 10 * kMillisecond);
    EXPECT_EQ(probe.runs[1].at, 25 * kMillisecond);
    EXPECT_EQ(probe.runs[2].at, 40 * kMillisecond);
}

// Timers without a DPC take a lock-free path until a thread waits on them; both paths must
// answer alike.
class TimerState : public Timers, public ::testing::WithParamInterface<bool> {
protected:
    void initialize(KTIMER& timer) {
        KeInitializeTimer(&timer);
        if (!GetParam()) return;
        LARGE_INTEGER instant = relative(100);
        ASSERT_EQ(waitFor(&timer, &instant), STATUS_TIMEOUT);
    }
};

TEST_P(TimerState, SetAndCancelTellWhetherTheTimerWasSetAndExpiryLeavesItSignalled) {
    KTIMER timer;
    initialize(timer);

    EXPECT_FALSE(KeSetTimer(&timer, relative(kSecond), NULL));
    EXPECT_TRUE(KeSetTimer(&timer, relative(2 * kSecond), NULL)) << "re-arming replaces the due time";
    host::advanceVirtualTime(1500 * kMillisecond);
    EXPECT_FALSE(KeReadStateTimer(&timer));
    EXPECT_TRUE(KeCancelTimer(&timer));
    EXPECT_FALSE(KeCancelTimer(&timer));
    const Nanos before = host::now();
    EXPECT_FALSE(KeReadStateTimer(&timer));
    EXPECT_EQ(host::now(), before) << "polling a timer that is not set consumes no time";

    EXPECT_FALSE(KeSetTimer(&timer, relative(kSecond), NULL));
    host::advanceVirtualTime(kSecond);
    EXPECT_FALSE(KeCancelTimer(&timer)) << "it had expired";
    EXPECT_TRUE(KeReadStateTimer(&timer));
    EXPECT_FALSE(KeSetTimer(&timer, relative(kSecond), NULL));
    EXPECT_FALSE(KeReadStateTimer(&timer)) << "setting clears the signal";
    KeCancelTimer(&timer);
}

INSTANTIATE_TEST_SUITE_P(Timers, TimerState, ::testing::Values(false, true),
                         [](const auto& param) { return param.param ? "WaitedOn" : "NeverWaitedOn"; });

TEST_F(Timers, AWaitOnATimerEndsAtItsDueTimeAndASynchronizationTimerResets) {
    struct Case {
        TIMER_TYPE type;
        NTSTATUS secondWait;
        BOOLEAN stateAfter;
    };
    const Case cases[] = {
        {NotificationTimer, STATUS_SUCCESS, TRUE},
        {SynchronizationTimer, STATUS_TIMEOUT, FALSE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        host::useVirtualClock();
        KTIMER timer;
        KeInitializeTimerEx(&timer, c.type);
        KeSetTimer(&timer, relative(30 * kMillisecond), NULL);
        EXPECT_EQ(waitFor(&timer), STATUS_SUCCESS);
        EXPECT_EQ(host::now(), 30 * kMillisecond);
        LARGE_INTEGER poll = relative(0);
        EXPECT_EQ(waitFor(&timer, &poll), c.secondWait);
        EXPECT_EQ(KeReadStateTimer(&timer), c.stateAfter);
    }
}

TEST_F(Timers, ADpcIsQueuedOnceAndCanBeTakenBackBeforeItRuns) {
    // The service thread is held in a first DPC, so that the second stays queued.
    std::atomic<bool> open{false};
    KDPC gate;
    KeInitializeDpc(
        &gate,
        [](PKDPC, PVOID context, PVOID, PVOID) {
            while (!static_cast<std::atomic<bool>*>(context)->load()) std::this_thread::yield();
        },
        &open);
    DpcProbe probe;
    auto arg = [](std::uintptr_t v) { return reinterpret_cast<PVOID>(v); };

    EXPECT_TRUE(KeInsertQueueDpc(&gate, NULL, NULL));
    EXPECT_TRUE(KeInsertQueueDpc(&probe.dpc, arg(1), arg(2)));
    EXPECT_FALSE(KeInsertQueueDpc(&probe.dpc, arg(3), arg(4))) << "already queued";
    EXPECT_TRUE(KeRemoveQueueDpc(&probe.dpc));
    EXPECT_FALSE(KeRemoveQueueDpc(&probe.dpc));
    EXPECT_TRUE(KeInsertQueueDpc(&probe.dpc, arg(5), arg(6)));
    open = true;
    probe.waitUntilRan();

    ASSERT_EQ(probe.runs.size(), 1u);
    EXPECT_EQ(probe.runs[0].argument1, arg(5));
    EXPECT_EQ(probe.runs[0].argument2, arg(6));
}

// On the real clock a busy poll's deadline timer (no DPC, nobody waiting) is read against a
// cheap clock; once the processor has stalled past its due time it must read expired, read or
// cancelled first, however far behind that clock is. No timing is assumed: a stall lasts at
// least its interval, and near a due time the precise clock decides.
TEST(RealClockTimers, AnUnwatchedTimerHasExpiredOnceTheProcessorStalledPastItsDueTime) {
    host::useRealClock();
    struct Case {
        LONGLONG dueMs;
        bool readFirst;
    };
    for (const Case c : {Case{1, true}, Case{1, false}, Case{3, true}, Case{3, false}}) {
        SCOPED_TRACE(testing::Message() << c.dueMs << " ms, " << (c.readFirst ? "read" : "cancelled"));
        KTIMER timer;
        KeInitializeTimer(&timer);
        KeSetTimer(&timer, relative(c.dueMs * kMillisecond), NULL);
        KeStallExecutionProcessor(static_cast<ULONG>(c.dueMs * 1000 + 500));
        if (c.readFirst) {
            EXPECT_TRUE(KeReadStateTimer(&timer));
        }
        EXPECT_FALSE(KeCancelTimer(&timer));
        EXPECT_TRUE(KeReadStateTimer(&timer));
    }
}

// A real-clock wait on a timer ends when the timer falls due, never before, and leaves a
// notification timer signalled and a synchronization timer reset. The time-out is only there
// so that a fault shows as a failure rather than a hang.
TEST(RealClockTimers, AWaitOnATimerEndsWhenItFallsDueAndNotBefore) {
    host::useRealClock();
    for (const TIMER_TYPE type : {NotificationTimer, SynchronizationTimer}) {
        SCOPED_TRACE(type == NotificationTimer ? "notification" : "synchronization");
        KTIMER timer;
        KeInitializeTimerEx(&timer, type);
        const Nanos set = host::now();
        KeSetTimer(&timer, relative(2 * kMillisecond), NULL);
        LARGE_INTEGER hour = relative(3600 * kSecond);
        EXPECT_EQ(waitFor(&timer, &hour), STATUS_SUCCESS);
        EXPECT_GE(host::now(), set + 2 * kMillisecond);
        LARGE_INTEGER poll{};
        EXPECT_EQ(waitFor(&timer, &poll), type == NotificationTimer ? STATUS_SUCCESS : STATUS_TIMEOUT);
        KeCancelTimer(&timer);
    }
}

}  // namespace
