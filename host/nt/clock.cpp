// The platform clock: the real and the virtual clock, the ways virtual time moves, and the
// kernel's time services (stall, system time, interrupt time) that read it.
#include "nt/clock.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "nt/kernel_internal.h"

namespace host {

namespace kernel {
constinit ClockState g_clock;
constinit InterruptClock g_interrupt;
}  // namespace kernel

namespace {

using kernel::g_clock;

Nanos hostNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::atomic<Nanos> g_pollQuantum{kMillisecond};

// The real clock counts from the moment the platform was loaded.
const bool g_realClockInstalled = [] {
    g_clock.realEpoch.store(hostNanos(), std::memory_order_relaxed);
    return true;
}();

}  // namespace

Nanos now() {
    if (g_clock.virtualTime.load(std::memory_order_acquire)) {
        return g_clock.virtualNow.load(std::memory_order_acquire);
    }
    return hostNanos() - g_clock.realEpoch.load(std::memory_order_relaxed);
}

bool virtualTimeActive() {
    return g_clock.virtualTime.load(std::memory_order_acquire);
}

void useRealClock() {
    kernel::Lock lock(kernel::dispatcherLock());
    g_clock.realEpoch.store(hostNanos(), std::memory_order_relaxed);
    g_clock.virtualTime.store(false, std::memory_order_release);
    kernel::clockReplaced_locked();
}

// The caller takes part first, so that it holds the processor once the clock is virtual.
void useVirtualClock(Nanos start) {
    kernel::currentThread();
    kernel::Lock lock(kernel::dispatcherLock());
    g_clock.virtualNow.store(start, std::memory_order_release);
    g_clock.virtualTime.store(true, std::memory_order_release);
    kernel::clockReplaced_locked();
}

void advanceVirtualTime(Nanos delta) {
    if (delta <= 0) return;
    kernel::Lock lock(kernel::dispatcherLock());
    if (!virtualTimeActive()) return;
    kernel::setVirtualNow_locked(
        kernel::saturatingAdd(g_clock.virtualNow.load(std::memory_order_relaxed), delta));
    kernel::processDue_locked();
}

// A zero quantum would let a busy-wait on a timer spin forever.
void setVirtualPollQuantum(Nanos quantum) {
    g_pollQuantum.store(quantum > 0 ? quantum : 1);
}

Nanos virtualPollQuantum() {
    return g_pollQuantum.load();
}

ExternalWait::ExternalWait() {
    kernel::beginExternalWait(kernel::currentThread());
}

ExternalWait::~ExternalWait() {
    kernel::endExternalWait(kernel::currentThread());
}

namespace kernel {

std::chrono::steady_clock::time_point hostTimePoint(Nanos t) {
    const Nanos host = saturatingAdd(t, g_clock.realEpoch.load(std::memory_order_relaxed));
    return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(host));
}

namespace {

// The clock-interrupt thread. It is no platform thread: it only publishes the time, so it
// neither counts for virtual time nor takes any platform lock.
struct InterruptSource {
    std::mutex mutex;
    std::condition_variable wake;
    bool wakeRequested = false;
    bool stopping = false;
    std::thread thread;

    ~InterruptSource() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
            wake.notify_one();
        }
        if (thread.joinable()) thread.join();
    }

    void publish() { g_interrupt.hostTime.store(hostNanos(), std::memory_order_release); }

    void run() {
        int idle = 0;
        std::unique_lock<std::mutex> lock(mutex);
        while (!stopping) {
            publish();
            idle = g_interrupt.used.exchange(false, std::memory_order_relaxed) ? 0 : idle + 1;
            if (idle < kInterruptIdleTicks) {
                wake.wait_for(lock, std::chrono::nanoseconds(kInterruptTick), [&] { return stopping; });
                continue;
            }
            // Nobody reads the interrupt time: stop ticking until someone does.
            g_interrupt.running.store(false, std::memory_order_release);
            wake.wait(lock, [&] { return stopping || wakeRequested; });
            wakeRequested = false;
            idle = 0;
            publish();
            g_interrupt.running.store(true, std::memory_order_release);
        }
        g_interrupt.running.store(false, std::memory_order_release);
    }
};

InterruptSource& interruptSource() {
    static InterruptSource source;
    return source;
}

}  // namespace

namespace {
// Per thread: the start of the current tick-long window of parked readings and their count.
VK_INITIAL_EXEC thread_local constinit Nanos t_readWindowStart = 0;
VK_INITIAL_EXEC thread_local constinit unsigned t_readsInWindow = 0;
}  // namespace

TimerClock readParkedTimerClock() {
    const Nanos t = now();
    // A window from before the epoch was reset starts afresh too.
    if (t - t_readWindowStart > kInterruptTick || t < t_readWindowStart) {
        t_readWindowStart = t;
        t_readsInWindow = 0;
    }
    if (++t_readsInWindow == kSustainedReads) wakeInterruptClock();
    return {t, t, false};
}

void wakeInterruptClock() {
    InterruptSource& source = interruptSource();
    std::lock_guard<std::mutex> lock(source.mutex);
    if (source.stopping || g_interrupt.running.load(std::memory_order_acquire)) return;
    if (!source.thread.joinable()) {
        source.publish();
        g_interrupt.running.store(true, std::memory_order_release);
        source.thread = std::thread([&source] { source.run(); });
        return;
    }
    source.wakeRequested = true;
    source.wake.notify_one();
}

void setVirtualNow_locked(Nanos t) {
    if (t > g_clock.virtualNow.load(std::memory_order_relaxed)) {
        g_clock.virtualNow.store(t, std::memory_order_release);
    }
}

void consumeVirtualTime_locked(Nanos delta) {
    if (!virtualTimeActive()) return;
    setVirtualNow_locked(saturatingAdd(g_clock.virtualNow.load(std::memory_order_relaxed), delta));
    processDue_locked();
}

}  // namespace kernel
}  // namespace host

VOID KeStallExecutionProcessor(ULONG MicroSeconds) {
    auto& self = host::kernel::currentThread();
    host::kernel::notifyStall(MicroSeconds);
    const host::Nanos interval = static_cast<host::Nanos>(MicroSeconds) * host::kMicrosecond;
    if (host::virtualTimeActive()) {
        {
            host::kernel::Lock lock(host::kernel::dispatcherLock());
            host::kernel::consumeVirtualTime_locked(interval);
        }
        host::kernel::yieldProcessor(self);
        return;
    }
    const host::Nanos end = host::now() + interval;
    while (host::now() < end) {
    }
}

VOID KeQuerySystemTime(PLARGE_INTEGER CurrentTime) {
    host::kernel::currentThread();
    if (CurrentTime == NULL) return;
    CurrentTime->QuadPart = host::kernel::kBootSystemTime + host::now() / 100;
}

ULONGLONG KeQueryInterruptTime() {
    host::kernel::currentThread();
    host::Nanos t = host::now();
    return t > 0 ? static_cast<ULONGLONG>(t / 100) : 0;
}
