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

LARGE_INTEGER relative(Nanos interval) {
    return kernelTime(-(interval / 100));
}

constexpr LONGLONG kBootSystemTime = 134116992000000000LL;  // 2026-01-01 00:00 UTC

class VirtualClock : public ::testing::Test {
protected:
    void SetUp() override { host::useVirtualClock(); }
    void TearDown() override { host::setVirtualPollQuantum(kMillisecond); }
};

TEST_F(VirtualClock, ADelayEndsAtOnceWithTimeMovedToItsEnd) {
    struct Case {
        const char* name;
        LONGLONG interval;
        Nanos end;
    };
    const Case cases[] = {
        {"relative", -50 * kSecond / 100, 50 * kSecond},
        {"absolute", kBootSystemTime + 52 * kSecond / 100, 52 * kSecond},
        {"absolute, already past", kBootSystemTime - 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host::useVirtualClock();
        std::vector<std::int64_t> delays;
        host::setKernelObserver({.onStall = {}, .onDelay = [&](std::int64_t i) { delays.push_back(i); }});
        LARGE_INTEGER interval = kernelTime(c.interval);
        EXPECT_EQ(KeDelayExecutionThread(KernelMode, FALSE, &interval), STATUS_SUCCESS);
        EXPECT_EQ(host::now(), c.end);
        EXPECT_EQ(delays, std::vector<std::int64_t>{c.interval});
    }
}

TEST_F(VirtualClock, ABusyPollOfATimerEndsAfterOnePollPerQuantumOfItsInterval) {
    struct Case {
        Nanos quantum;
        int falsePolls;
        Nanos end;
    };
    const Case cases[] = {
        {kMillisecond, 1000, 1000 * kMillisecond},
        {10 * kMillisecond, 100, 1000 * kMillisecond},
        {300 * kMillisecond, 4, 1200 * kMillisecond},  // the last poll overshoots the deadline
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.quantum);
        host::useVirtualClock();
        host::setVirtualPollQuantum(c.quantum);
        KTIMER timer;
        KeInitializeTimer(&timer);
        KeSetTimer(&timer, relative(1000 * kMillisecond), NULL);
        int falsePolls = 0;
        while (!KeReadStateTimer(&timer) && falsePolls <= c.falsePolls) ++falsePolls;
        EXPECT_EQ(falsePolls, c.falsePolls);
        EXPECT_EQ(host::now(), c.end);
        EXPECT_FALSE(KeCancelTimer(&timer)) << "an expired timer is no longer set";
    }
}

TEST_F(VirtualClock, AZeroPollQuantumStillLetsABusyPollEnd) {
    host::setVirtualPollQuantum(0);
    KTIMER timer;
    KeInitializeTimer(&timer);
    KeSetTimer(&timer, relative(kMicrosecond), NULL);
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
        host::ExternalWait joining;
        sleeper.join();
    }
    EXPECT_EQ(host::now(), 5 * kSecond);
}

TEST_F(VirtualClock, AdvancingTimeWithNobodyWaitingOnlyMovesTheClock) {
    host::advanceVirtualTime(3 * kSecond);
    host::advanceVirtualTime(-kSecond);
    EXPECT_EQ(host::now(), 3 * kSecond);
    host::useRealClock();
    host::advanceVirtualTime(kSecond);
    EXPECT_FALSE(host::virtualTimeActive());
}

TEST_F(VirtualClock, SystemAndInterruptTimeCountFromTheBootMoment) {
    host::useVirtualClock(1500 * kMillisecond);
    LARGE_INTEGER system;
    KeQuerySystemTime(&system);
    EXPECT_EQ(system.QuadPart, kBootSystemTime + 15000000);
    EXPECT_EQ(KeQueryInterruptTime(), 15000000u);
}

}  // namespace
