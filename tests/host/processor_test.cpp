// The virtual processor: on the virtual clock one thread runs at a time and hands the
// processor on only inside kernel calls, by class (the DPC service above threads at
// PASSIVE_LEVEL), then in the order threads became ready. What each thread sees, and when on
// the clock, follows from that rule alone.
#include <gtest/gtest.h>
#include <ntddk.h>

#include <functional>
#include <string>
#include <vector>

#include "nt/clock.h"

namespace {

using host::kMicrosecond;
using host::kMillisecond;
using host::Nanos;

struct Mark {
    std::string who;
    Nanos at;
    bool operator==(const Mark&) const = default;
};

void PrintTo(const Mark& m, std::ostream* os) {
    *os << m.who << "@" << m.at / kMicrosecond << "us";
}

// System threads running `body`, all waited for by the destructor.
class Threads {
public:
    void start(std::function<void()> body) {
        bodies_.push_back(std::make_unique<std::function<void()>>(std::move(body)));
        HANDLE handle;
        ASSERT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, NULL, NULL, NULL, &Threads::entry,
                                       bodies_.back().get()),
                  STATUS_SUCCESS);
        PVOID object;
        ASSERT_EQ(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, PsThreadType, KernelMode, &object, NULL),
                  STATUS_SUCCESS);
        ZwClose(handle);
        objects_.push_back(object);
    }
    ~Threads() {
        for (PVOID object : objects_) {
            EXPECT_EQ(KeWaitForSingleObject(object, Executive, KernelMode, FALSE, NULL), STATUS_SUCCESS);
            ObDereferenceObject(object);
        }
    }

private:
    static VOID entry(PVOID body) { (*static_cast<std::function<void()>*>(body))(); }
    std::vector<std::unique_ptr<std::function<void()>>> bodies_;
    std::vector<PVOID> objects_;
};

class Processor : public ::testing::Test {
public:
    void mark(const std::string& who) { marks_.push_back({who, host::now()}); }

protected:
    void SetUp() override { host::useVirtualClock(); }
    std::vector<Mark> marks_;
};

TEST_F(Processor, ThreadsOfOneClassTakeTurnsAtEveryYieldPointAndTheirStallsAddUp) {
    {
        Threads threads;
        for (const char* name : {"A", "B"}) {
            threads.start([this, name] {
                for (int i = 0; i < 3; ++i) {
                    mark(name);
                    KeStallExecutionProcessor(10);
                }
            });
        }
    }
    const std::vector<Mark> expected = {{"A", 0},
                                        {"B", 10 * kMicrosecond},
                                        {"A", 20 * kMicrosecond},
                                        {"B", 30 * kMicrosecond},
                                        {"A", 40 * kMicrosecond},
                                        {"B", 50 * kMicrosecond}};
    EXPECT_EQ(marks_, expected);
}

TEST_F(Processor, ADpcTakesTheProcessorAtTheFirstYieldPointAfterItsTimerExpires) {
    struct Probe {
        KDPC dpc;
        Processor* test;
    } probe{{}, this};
    KeInitializeDpc(&probe.dpc, [](PKDPC, PVOID p, PVOID, PVOID) { static_cast<Probe*>(p)->test->mark("dpc"); },
                    &probe);
    KTIMER timer;
    KeInitializeTimer(&timer);
    LARGE_INTEGER due;
    due.QuadPart = -250;  // 25 us
    KeSetTimer(&timer, due, &probe.dpc);
    for (int i = 0; i < 4; ++i) {
        mark("caller");
        KeStallExecutionProcessor(10);
    }
    const std::vector<Mark> expected = {{"caller", 0},
                                        {"caller", 10 * kMicrosecond},
                                        {"caller", 20 * kMicrosecond},
                                        {"dpc", 30 * kMicrosecond},
                                        {"caller", 30 * kMicrosecond}};
    EXPECT_EQ(marks_, expected) << "expired during the third stall, run at its end";
}

TEST_F(Processor, NothingTakesTheProcessorFromCodeAtDispatchLevel) {
    Threads threads;
    threads.start([this] { mark("thread"); });
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    KeStallExecutionProcessor(10);
    mark("caller at DISPATCH_LEVEL");
    KeLowerIrql(old);
    KeStallExecutionProcessor(10);
    mark("caller");
    const std::vector<Mark> expected = {
        {"caller at DISPATCH_LEVEL", 10 * kMicrosecond}, {"thread", 20 * kMicrosecond}, {"caller", 20 * kMicrosecond}};
    EXPECT_EQ(marks_, expected);
}

// B and C begin to wait at once, A after a stall: woken at one instant they run in the order
// they began to wait, whatever the host does with their threads.
TEST_F(Processor, ThreadsWokenAtOneInstantRunInTheOrderTheyBeganToWait) {
    {
        Threads threads;
        LARGE_INTEGER until;
        KeQuerySystemTime(&until);
        until.QuadPart += 100 * kMillisecond / 100;
        for (const char* name : {"A", "B", "C"}) {
            threads.start([this, name, until]() mutable {
                if (std::string(name) == "A") KeStallExecutionProcessor(10);
                KeDelayExecutionThread(KernelMode, FALSE, &until);
                mark(name);
            });
        }
    }
    const std::vector<Mark> expected = {{"B", 100 * kMillisecond}, {"C", 100 * kMillisecond}, {"A", 100 * kMillisecond}};
    EXPECT_EQ(marks_, expected);
}

}  // namespace
