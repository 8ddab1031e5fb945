// What the platform's own kernel modules share and nobody else may use: the dispatcher lock,
// the per-thread state, the blocking and waking of waiters, and the hooks through which the
// clock, the timers and the thread objects reach one another. Tests and tools use the control
// headers beside this one.
#pragma once

#include <ntddk.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <limits>
#include <mutex>
#include <string>

#include "nt/clock.h"
#include "nt/verifier.h"

// A thread object. Like every waitable object it starts with a dispatcher header; it is
// signalled once the thread has ended.
struct _KTHREAD {
    DISPATCHER_HEADER Header;
    ULONG_PTR Id;          // the platform thread id
    LONG References;       // handle, running thread and object references; under the lock
    BOOLEAN SystemThread;  // started by PsCreateSystemThread
};

namespace host::kernel {

constexpr Nanos kNever = INT64_MAX;

using Lock = std::unique_lock<std::mutex>;

// The dispatcher database lock: every dispatcher object changes state under it, and so does
// the bookkeeping of who is blocked, which virtual time depends on.
std::mutex& dispatcherLock();

// ---------------------------------------------------------------------------------------------
// Threads

struct ThreadState {
    ULONG_PTR id = 0;
    KIRQL irql = PASSIVE_LEVEL;
    unsigned spinLocksHeld = 0;
    unsigned externalWaits = 0;  // nesting depth of host::ExternalWait
    _KTHREAD* object = nullptr;  // from the start for system threads, else made on request
    bool systemThread = false;
    struct CpuSlot* slot = nullptr;  // its place in the virtual processor's schedule
    ~ThreadState();
};

// The hot paths' thread-locals take the initial-exec model: in the shared library the PC/SC
// daemon loads, the default model reaches each one through a call to the loader
// (__tls_get_addr) on every port access; this one finds it at a fixed offset from the thread
// pointer, in the few bytes of static TLS the loader keeps for libraries loaded late.
#define VK_INITIAL_EXEC [[gnu::tls_model("initial-exec")]]

// Set once the calling thread takes part in the platform. constinit lets other modules test
// it without a call, which keeps the per-call cost of the hot paths (port access, timers) low.
VK_INITIAL_EXEC extern thread_local constinit ThreadState* t_self;

[[gnu::cold]] ThreadState& registerCurrentThread();

// The calling thread's state; the first call makes the thread take part in the platform.
inline ThreadState& currentThread() {
    ThreadState* self = t_self;
    return self ? *self : registerCurrentThread();
}

// How the virtual processor ranks a thread that is ready to run: the DPC service runs at
// DISPATCH_LEVEL, above every thread at PASSIVE_LEVEL.
enum class SchedulingClass { Passive = 0, Dispatch = 1 };

// A thread about to be started is counted as taking part from here on, and is ready to run,
// so that virtual time cannot run ahead of it before its first instruction. Returns the id it
// is to adopt.
ULONG_PTR preRegisterThread_locked(SchedulingClass schedulingClass = SchedulingClass::Passive);
// Undoes preRegisterThread_locked for a thread that could not be started.
void cancelPreRegistration_locked(ULONG_PTR id);
// Called first thing by a thread started after preRegisterThread_locked; on the virtual clock
// it returns once the thread has the processor.
void adoptThread(ULONG_PTR id, _KTHREAD* object, bool systemThread);
// Takes the calling thread out of the platform: it gives up the processor for good.
void retireThread_locked(ThreadState& self);
// Whether a thread with this platform id is still alive.
bool threadAlive(ULONG_PTR id);

// Thrown by PsTerminateSystemThread and caught where the platform entered the thread.
struct ThreadTermination {
    NTSTATUS status;
};

// ---------------------------------------------------------------------------------------------
// Waiting and waking (dispatcher.cpp)

// Wakes, with STATUS_SUCCESS, the waiters on `object` that its state now satisfies, oldest first.
void satisfyWaiters_locked(void* object);
bool hasWaiters_locked(const void* object);
// Counts the caller as blocked outside any wait (host::ExternalWait) and back.
void beginExternalWait(ThreadState& self);
void endExternalWait(ThreadState& self);
// Runs what is due at the current time: expires due timers, times out expired waits.
void processDue_locked();
// Moves virtual time to the earliest deadline that would wake a thread (a waiter's time-out, a
// timer with a DPC or a waiter) and runs what is then due. False when no such deadline exists.
bool advanceToNextEvent_locked();
// When every thread waits and no deadline is left: ends the oldest wait that the platform may
// end (one marked endable) with STATUS_POSSIBLE_DEADLOCK. False when there is none.
bool endWaitNothingCanEnd_locked();
// Makes every blocked thread re-read the clock, after the clock was replaced.
void clockReplaced_locked();
// KeWaitForSingleObject; `endable` marks a wait that the platform may end (with
// STATUS_POSSIBLE_DEADLOCK) when every thread waits and no deadline is left.
NTSTATUS waitForObject(PVOID object, PLARGE_INTEGER timeout, bool endable);

// ---------------------------------------------------------------------------------------------
// The virtual processor (processor.cpp)
//
// On the virtual clock exactly one participating thread runs at a time: the one holding the
// processor. It gives the processor up only inside kernel calls: when it blocks (a wait, a
// delay, an external wait, the DPC service idling), and at the yield points (a stall, a poll
// of an unexpired timer, a port access, a contended spin lock), where a ready thread of the
// same or a higher class takes over. The next thread is the ready one of the highest class,
// the earliest made ready among equals. Time moves only when no thread is ready (or by a
// thread's own stall or poll), so a run is the same on every host and every build. On the real
// clock all of this is off and threads run freely.

struct CpuSlot;
CpuSlot* newSlot_locked(ULONG_PTR id, SchedulingClass schedulingClass);
CpuSlot* slotOf_locked(ULONG_PTR id);
// Takes a slot out of the schedule for good (a thread that ended, or one that never started).
void retireSlot_locked(CpuSlot* slot);
// A blocked thread may run again; on the real clock, wakes it to look at its wait.
void makeReady_locked(CpuSlot* slot);
// The calling thread blocks: the processor goes to the next ready thread, or time moves on.
void relinquish_locked(ThreadState& self);
// Returns once the calling thread holds the processor (at once on the real clock).
void awaitProcessor(Lock& lock, ThreadState& self);
// A yield point. `contended`: the caller cannot go on until another thread has run (a spin
// lock held elsewhere), so it gives way even at DISPATCH_LEVEL and to a lower class.
void yieldProcessor(ThreadState& self, bool contended = false);
// Whether the calling thread holds the processor (always false on the real clock).
bool holdsProcessor_locked(const ThreadState& self);
// Wakes a thread blocked in a real-clock wait so that it looks at its wait again.
void notifySlot_locked(CpuSlot* slot);
// The clock was replaced: on the virtual clock the caller holds the processor and every other
// thread that is not blocked asks for it at its next kernel call; on the real clock nobody does.
void processorClockReplaced_locked(ThreadState* caller);
// Gives the processor to the next ready thread if nobody holds it, moving time if none is ready.
void dispatch_locked();
// The condition variable a thread blocks on, for waits and for the processor alike.
std::condition_variable& slotWake(CpuSlot* slot);

// ---------------------------------------------------------------------------------------------
// Clock internals (clock.cpp)

// The clock's state. The timers' hot path reads it inline.
struct ClockState {
    std::atomic<bool> virtualTime{false};
    std::atomic<Nanos> virtualNow{0};
    std::atomic<Nanos> realEpoch{0};  // host monotonic time at which the real clock read 0
};
extern constinit ClockState g_clock;

// The interrupt time: the real clock as a clock-interrupt thread publishes it once a tick
// (kInterruptTick), so a reading is one atomic load. It only makes a long run of busy polls
// cheap (an exchange with the reader reads the timer clock three times a byte); no timer waits
// for a tick to expire. Each tick wakes the host, so the thread runs only while such a run goes
// on: a thread that reads the timer clock kSustainedReads times within a tick wakes it, and it
// parks after kInterruptIdleTicks ticks without a reader. Short runs, like card tracking's
// slot poll, read the precise clock and keep the host idle in between.
inline constexpr Nanos kInterruptTick = kMillisecond;
inline constexpr int kInterruptIdleTicks = 4;
inline constexpr unsigned kSustainedReads = 1024;
// How far behind the true time an interrupt-time reading is taken to be at most: a tick, and
// room for the thread to be scheduled late. A decision within this window of a due time takes a
// precise reading.
inline constexpr Nanos kInterruptSlack = 10 * kMillisecond;

struct InterruptClock {
    std::atomic<Nanos> hostTime{0};  // host monotonic time of the last tick
    std::atomic<bool> running{false};
    std::atomic<bool> used{false};  // read since the last tick
};
extern constinit InterruptClock g_interrupt;

[[gnu::cold]] void wakeInterruptClock();

// A cheap reading for timers: the true time lies in [earliest, latest]. A timer set from
// `latest` and tested against `earliest` does not expire early. On the real clock this is the
// interrupt time (one atomic load) while the interrupt thread runs, else a precise reading.
struct TimerClock {
    Nanos earliest;
    Nanos latest;
    bool virtualTime;
};

// A precise reading, counted towards waking the interrupt thread.
TimerClock readParkedTimerClock();

inline TimerClock readTimerClock() {
    if (g_clock.virtualTime.load(std::memory_order_acquire)) {
        const Nanos t = g_clock.virtualNow.load(std::memory_order_acquire);
        return {t, t, true};
    }
    if (!g_interrupt.running.load(std::memory_order_acquire)) return readParkedTimerClock();
    if (!g_interrupt.used.load(std::memory_order_relaxed)) g_interrupt.used.store(true, std::memory_order_relaxed);
    // A tick from before the epoch was last reset reads as before time 0: late, never early.
    const Nanos tick =
        g_interrupt.hostTime.load(std::memory_order_acquire) - g_clock.realEpoch.load(std::memory_order_relaxed);
    return {tick, tick + kInterruptSlack, false};
}

// Whether `due` has passed by `clock`. Where the reading cannot tell (the due time lies in
// its window), a precise reading decides, so that a busy poll on a deadline ends at it.
inline bool duePassed(const TimerClock& clock, Nanos due) {
    if (clock.earliest >= due) return true;
    if (clock.latest < due || clock.virtualTime) return false;
    return now() >= due;
}

// The host time point of a platform time, for waits on the real clock.
std::chrono::steady_clock::time_point hostTimePoint(Nanos t);

constexpr LONGLONG kBootSystemTime = 134116992000000000LL;  // 2026-01-01 00:00 UTC, 100 ns since 1601
constexpr Nanos kDistantPast = std::numeric_limits<Nanos>::min();

inline Nanos saturatingAdd(Nanos a, Nanos b) {
    if (b > 0 && a > kNever - b) return kNever;
    if (b < 0 && a < kDistantPast - b) return kDistantPast;
    return a + b;
}

inline Nanos times100(LONGLONG units) {
    if (units > kNever / 100) return kNever;
    if (units < kDistantPast / 100) return kDistantPast;
    return units * 100;
}

// A kernel time in 100-ns units (negative: relative to `base`, else absolute system time) as
// an absolute time on the platform clock.
inline Nanos platformDeadline(LONGLONG kernelTime, Nanos base) {
    if (kernelTime < 0) {
        if (kernelTime == std::numeric_limits<LONGLONG>::min()) return kNever;
        return saturatingAdd(base, times100(-kernelTime));
    }
    return times100(kernelTime - kBootSystemTime);
}

// Moves virtual time to `t` if that is later. The caller then runs processDue_locked.
void setVirtualNow_locked(Nanos t);
// Consumes virtual time on behalf of the calling thread (stall, poll of a timer).
void consumeVirtualTime_locked(Nanos delta);

// ---------------------------------------------------------------------------------------------
// Timers and the DPC service (timer.cpp)

void expireTimers_locked(Nanos now);
// The earliest due time of a set timer whose expiry would wake somebody (its DPC or a waiter).
Nanos nextTimerEvent_locked();
// A timer's state for a wait; an unwatched timer that has expired is noted as signalled.
bool timerSignalled_locked(KTIMER* timer);
// Puts a timer under the dispatcher's care before a thread blocks on it.
void watchTimer_locked(KTIMER* timer);
void wakeDpcService_locked();

// ---------------------------------------------------------------------------------------------
// Thread objects (system_threads.cpp)

bool isThreadObject_locked(const void* object);
// Marks a thread object signalled and drops the running thread's reference to it.
void endThreadObject_locked(_KTHREAD* object);

// ---------------------------------------------------------------------------------------------
// Observer and diagnostics

[[gnu::cold]] void reportNullObject(const char* who);

// Whether a kernel routine got an object; a null one is reported and the routine does nothing.
inline bool present(const void* object, const char* who) {
    if (object != nullptr) [[likely]]
        return true;
    reportNullObject(who);
    return false;
}

void notifyStall(std::uint32_t microseconds);
void notifyDelay(std::int64_t interval100ns);

std::string formatted(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace host::kernel
