// The virtual clock: the ways virtual time moves (delays, stalls, polls of a timer, every
// participating thread blocked) and the kernel's time services that read it.
#include "nt/clock.h"

#include <gtest/gtest.h>
#include <ntddk.h>

#include <thread>
#include <vector>

#include "nt/kernel_observer.h"

namespace {

using host::kMicrosecond;
using host::kMillisecond;
using host::kSecond;
using host::Nanos;

LARGE_INTEGER kernelTime(LONGLONG units100ns) {
    LARGE_INTEGER t;
    t.QuadPart = units100ns;
    return t;
}

// Turns nanoseconds into 100 ns units and negates them, which the kernel reads as relative to now:
// 5 s becomes -50,000,000. A remainder below 100 ns is dropped.
LARGE_INTEGER relative(Nanos interval) {
    return kernelTime(-(interval / 100));
}

constexpr LONGLONG kBootSystemTime = 134116992000000000LL;  // 2026-01-01 00:00 UTC

class VirtualClock : public ::testing::Test {
protected:
    void SetUp() override { host::useVirtualClock(); }
    // The quantum outlasts a single test, so it is put back to 1 ms for the tests that follow.
    void TearDown() override { host::setVirtualPollQuantum(kMillisecond); }
};

TEST_F(VirtualClock, ADelayEndsAtOnceWithTimeMovedToItsEnd) {
    struct Case {
        const char* name;
        LONGLONG interval;
        Nanos end;
    };
    // An absolute time that has already passed ends the delay at once and leaves the clock at
    // zero.
    const Case cases[] = {
        {"relative", -50 * kSecond / 100, 50 * kSecond},
        {"absolute", kBootSystemTime + 52 * kSecond / 100, 52 * kSecond},
        {"absolute, already past", kBootSystemTime - 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Restarted for each case, so that the expected end counts from zero.
        host::useVirtualClock();
        std::vector<std::int64_t> delays;
        host::setKernelObserver({.onStall = {}, .onDelay = [&](std::int64_t i) { delays.push_back(i); }});
        LARGE_INTEGER interval = kernelTime(c.interval);
        EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &interval), STATUS_SUCCESS);
        EXPECT_EQ(host::now(), c.end);
        // The observer receives the interval as the caller gave it, sign and 100 ns units
        // included.
        EXPECT_EQ(delays, std::vector<std::int64_t>{c.interval});
    }
}

// Each poll of an unexpired timer consumes a step: 1 us after the set, doubling up to the
// quantum. So a wait that ends at its first poll costs 1 us, and a long one about one poll per
// quantum, the poll that sees the expiry falling less than one quantum after the deadline.
TEST_F(VirtualClock, ABusyPollOfATimerEndsAfterAboutOnePollPerQuantumOfItsInterval) {
    for (const Nanos quantum : {kMillisecond, 10 * kMillisecond, 300 * kMillisecond}) {
        SCOPED_TRACE(quantum);
        host::useVirtualClock();
        host::setVirtualPollQuantum(quantum);
        KTIMER timer;
        KeInitializeTimer(&timer);
        KeSetTimer(&timer, relative(1000 * kMillisecond), NULL);
        int falsePolls = 0;
        while (!KeReadStateTimer(&timer) && falsePolls <= 100000) ++falsePolls;
        EXPECT_GE(host::now(), 1000 * kMillisecond);
        EXPECT_LT(host::now(), 1000 * kMillisecond + quantum);
        // The 20 covers the polls spent doubling. With a 300 ms quantum, 19 polls from 1 us to
        // about 262 ms add up to about 524 ms and two more of 300 ms pass the deadline: 21 polls
        // against a limit of 23.
        EXPECT_LE(falsePolls, 1000 * kMillisecond / quantum + 20);
        EXPECT_FALSE(KeCancelTimer(&timer)) << "an expired timer is no longer set";
    }
}

TEST_F(VirtualClock, APollStepStartsAtOneMicrosecondAfterEverySet) {
    KTIMER timer;
    KeInitializeTimer(&timer);
    // The second set comes after the step has grown to 8 us and must start again at 1 us; four
    // polls cost 1 + 2 + 4 + 8 = 15 us each time.
    for (int set = 0; set < 2; ++set) {
        KeSetTimer(&timer, relative(1000 * kMillisecond), NULL);
        const Nanos start = host::now();
        std::vector<Nanos> steps;
        for (int i = 0; i < 4; ++i) {
            const Nanos before = host::now();
            EXPECT_FALSE(KeReadStateTimer(&timer));
            steps.push_back(host::now() - before);
        }
        EXPECT_EQ(steps, (std::vector<Nanos>{1000, 2000, 4000, 8000}));
        EXPECT_EQ(host::now() - start, 15 * kMicrosecond);
    }
    KeCancelTimer(&timer);
}

TEST_F(VirtualClock, AZeroPollQuantumStillLetsABusyPollEnd) {
    host::setVirtualPollQuantum(0);
    KTIMER timer;
    KeInitializeTimer(&timer);
    KeSetTimer(&timer, relative(kMicrosecond), NULL);
    // The limit turns a clock that never moves into a failed check instead of an endless loop.
    int polls = 0;
    while (!KeReadStateTimer(&timer) && polls < 1000000) ++polls;
    EXPECT_TRUE(KeReadStateTimer(&timer));
}

TEST_F(VirtualClock, AStallConsumesItsIntervalAndIsObserved) {
    std::vector<std::uint32_t> stalls;
    host::setKernelObserver({.onStall = [&](std::uint32_t us) { stalls.push_back(us); }, .onDelay = {}});
    KeStallExecutionProcessor(50);
    KeStallExecutionProcessor(7);
    EXPECT_EQ(host::now(), 57 * kMicrosecond);
    EXPECT_EQ(stalls, (std::vector<std::uint32_t>{50, 7}));
}

TEST_F(VirtualClock, AThreadInAnExternalWaitLetsTimeAdvanceForOthers) {
    KeGetCurrentIrql();  // this thread takes part from here on
    std::thread sleeper([] {
        LARGE_INTEGER interval = relative(5 * kSecond);
        KeDelayExecutionThread(KernelMode, FALSE, &interval);
    });
    {
        // This thread already takes part in the clock. If its join were not declared as a wait it
        // would count as running, time would stand still and the sleeper would never finish.
        host::ExternalWait joining;
        sleeper.join();
    }
    EXPECT_EQ(host::now(), 5 * kSecond);
}

TEST_F(VirtualClock, AdvancingTimeWithNobodyWaitingOnlyMovesTheClock) {
    host::advanceVirtualTime(3 * kSecond);
    // A negative step is ignored, so the clock stays at 3 s.
    host::advanceVirtualTime(-kSecond);
    EXPECT_EQ(host::now(), 3 * kSecond);
    host::useRealClock();
    // On the real clock this must not switch virtual time back on.
    host::advanceVirtualTime(kSecond);
    EXPECT_FALSE(host::virtualTimeActive());
}

TEST_F(VirtualClock, SystemAndInterruptTimeCountFromTheBootMoment) {
    // The clock starts 1.5 s after boot, which is 15,000,000 units of 100 ns in both services;
    // system time adds the boot moment.
    host::useVirtualClock(1500 * kMillisecond);
    LARGE_INTEGER system;
    KeQuerySystemTime(&system);
    EXPECT_EQ(system.QuadPart, kBootSystemTime + 15000000);
    EXPECT_EQ(KeQueryInterruptTime(), 15000000u);
}

}  // namespace
