// Kernel service wrappers: the slot table's order, the delays by IRQL with their stall split,
// the timer's units and the pool retry policy, observed through the platform.
#include "platform/kernel_wrappers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "nt/clock.h"
#include "nt/kernel_observer.h"
#include "nt/pool.h"

namespace {

TEST(DeviceSlots, LowestFreeSlotIsTakenAndAnEleventhFails) {
    BV_InitDeviceSlots();
    ULONG slot = 99;
    for (ULONG expected = 0; expected < 3; ++expected) {
        ASSERT_EQ(BV_AcquireDeviceSlot(&slot), STATUS_SUCCESS);
        EXPECT_EQ(slot, expected);
        EXPECT_EQ(OemDeviceSlotNameIndex[slot], -1);
        EXPECT_EQ(OemDeviceSlotReaderIndex[slot], -1);
    }
    // Freeing slot 1 and later slot 0 shows that the search begins at the lowest index each time
    // and not behind the slot handed out last.
    BV_ReleaseDeviceSlot(1);  // slots 0 and 2 taken
    ASSERT_EQ(BV_AcquireDeviceSlot(&slot), STATUS_SUCCESS);
    EXPECT_EQ(slot, 1u);
    BV_ReleaseDeviceSlot(0);
    ASSERT_EQ(BV_AcquireDeviceSlot(&slot), STATUS_SUCCESS);
    EXPECT_EQ(slot, 0u);

    for (ULONG expected = 3; expected < 10; ++expected) {
        ASSERT_EQ(BV_AcquireDeviceSlot(&slot), STATUS_SUCCESS);
        EXPECT_EQ(slot, expected);
    }
    slot = 77;
    EXPECT_EQ(BV_AcquireDeviceSlot(&slot), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(slot, 77u) << "the output stays untouched";

    BV_ReleaseDeviceSlot(10);  // outside the table: ignored
    // Ten slots are still taken at this point, and initialising frees them at once.
    BV_InitDeviceSlots();
    ASSERT_EQ(BV_AcquireDeviceSlot(&slot), STATUS_SUCCESS);
    EXPECT_EQ(slot, 0u);
    for (int i = 0; i < BV_OEM_NAMES; ++i) {
        // The lengths count bytes. Name i owns the 64 bytes of OemNameBuffer that start at 64 * i,
        // so neighbouring names do not overlap.
        EXPECT_EQ(OemName[i].MaximumLength, 64);
        EXPECT_EQ(OemName[i].Length, 0);
        EXPECT_EQ(reinterpret_cast<UCHAR*>(OemName[i].Buffer), &OemNameBuffer[64 * i]);
    }
    // The table is global, so it is left empty for whichever test runs next.
    BV_InitDeviceSlots();
}

// Records the kernel calls a delay makes.
class DelayRecorder {
public:
    // The hooks capture this, so a recorder has to stay where it was built until its destructor
    // replaces them. Stalls arrive in microseconds, delays in units of 100 ns, negative when
    // relative.
    DelayRecorder() {
        host::setKernelObserver({[this](std::uint32_t us) { stalls.push_back(us); },
                                 [this](std::int64_t interval) { delays.push_back(interval); }});
    }
    ~DelayRecorder() { host::setKernelObserver({}); }
    std::vector<std::uint32_t> stalls;
    std::vector<std::int64_t> delays;
};

// Holds DISPATCH_LEVEL, where a thread may not sleep, for the length of a scope and then restores
// the level found before.
class RaisedIrql {
public:
    RaisedIrql() { KeRaiseIrql(DISPATCH_LEVEL, &old_); }
    ~RaisedIrql() { KeLowerIrql(old_); }

private:
    KIRQL old_ = PASSIVE_LEVEL;
};

TEST(Delays, AtRaisedIrqlTheyStallInFiftyMicrosecondSteps) {
    host::useVirtualClock();
    struct Case {
        bool microseconds;
        LONG amount;
        std::vector<std::uint32_t> stalls;
    };
    // 101 us is 50 + 50 + 1, while a multiple of 50 gets no empty stall at the end. 1 ms is 1000
    // us and so 20 stalls of 50.
    const Case cases[] = {
        {true, 101, {50, 50, 1}}, {true, 100, {50, 50}}, {true, 50, {50}},
        {true, 7, {7}},           {false, 0, {}},        {false, 1, std::vector<std::uint32_t>(20, 50)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << (c.microseconds ? "us " : "ms ") << c.amount);
        DelayRecorder rec;
        RaisedIrql raised;
        EXPECT_EQ(c.microseconds ? BV_Wait_us(c.amount) : BV_Wait(c.amount), STATUS_SUCCESS);
        EXPECT_EQ(rec.stalls, c.stalls);
        EXPECT_TRUE(rec.delays.empty());
    }
}

TEST(Delays, AtPassiveLevelTheThreadSleepsForARelativeInterval) {
    host::useVirtualClock();
    DelayRecorder rec;
    const host::Nanos start = host::now();
    EXPECT_EQ(BV_Wait(250), STATUS_SUCCESS);
    EXPECT_EQ(BV_Wait_us(70), STATUS_SUCCESS);
    // 250 ms is 2,500,000 units of 100 ns and 70 us is 700. The minus sign marks the interval as
    // relative.
    EXPECT_EQ(rec.delays, (std::vector<std::int64_t>{-2500000, -700}));
    EXPECT_TRUE(rec.stalls.empty());
    EXPECT_EQ(host::now() - start, 250 * host::kMillisecond + 70 * host::kMicrosecond);
}

TEST(Timer, SetTimerArmsARelativeDueTimeInMilliseconds) {
    // Starting at 5 s and not at 0 tells a relative due time from an absolute one: a timer of 1000
    // ms has to be due at 6 s.
    host::useVirtualClock(5 * host::kSecond);
    KTIMER timer;
    BV_InitializeTimer(&timer);
    BV_SetTimer(&timer, 1000);
    EXPECT_EQ(timer.DueTime - host::now(), host::kSecond);
    EXPECT_FALSE(BV_ReadStateTimer(&timer));
    EXPECT_TRUE(BV_CancelTimer(&timer));
    // Cancelling reports whether the timer was still queued, so the second call returns false.
    EXPECT_FALSE(BV_CancelTimer(&timer));

    BV_SetTimer(&timer, 20);
    host::advanceVirtualTime(20 * host::kMillisecond);
    EXPECT_TRUE(BV_ReadStateTimer(&timer));
}

TEST(Pool, AllocationIsRetriedFiftyTimesAtHundredMillisecondPauses) {
    struct Case {
        unsigned failures;
        bool succeeds;
        std::uint64_t attempts;
    };
    // One first attempt and 50 retries make 51. After 50 failures the last attempt succeeds; after
    // 51 the call gives up and returns null.
    for (const Case c : {Case{0, true, 1}, Case{50, true, 51}, Case{51, false, 51}}) {
        SCOPED_TRACE(c.failures);
        host::useVirtualClock();
        host::pool::resetCounters();
        host::pool::failNextAllocations(c.failures);
        PVOID p = BV_ExAllocatePool(NonPagedPool, 24);
        EXPECT_EQ(p != nullptr, c.succeeds);
        const auto stats = host::pool::stats(BV_POOL_TAG);
        EXPECT_EQ(stats.attempts, c.attempts);
        // The clock starts at 0 and the pauses lie between attempts, so 51 attempts take 50 * 100
        // ms = 5 s, with no pause after a failing last one.
        EXPECT_EQ(host::now(), static_cast<host::Nanos>(c.attempts - 1) * 100 * host::kMillisecond);
        if (p) BV_ExFreePool(p);
        // Takes back failures not used up, so that they cannot hit a later allocation.
        host::pool::failNextAllocations(0);
    }
    EXPECT_EQ(host::pool::tagName(BV_POOL_TAG), "VKPL");
    const ULONG tag = BV_POOL_TAG;
    EXPECT_EQ(std::memcmp(&tag, "VKPL", 4), 0) << "the tag's characters lie in memory order";
}

}  // namespace
