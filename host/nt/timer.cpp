// Kernel timers and DPCs, and the service thread that expires timers on the real clock and
// runs queued DPCs at DISPATCH_LEVEL, one at a time, in the order they were queued.
//
// A timer without a DPC that nobody waits on is the driver's deadline for a busy poll, set and
// cancelled for every byte it moves; such a timer is private to its thread and its operations
// are plain field accesses with one clock reading, its expiry noted when it is next looked at.
// A timer that gets a DPC or a period, or that a thread waits on, becomes watched: it is kept
// in the dispatcher's timer queue and every operation on it takes the dispatcher lock, until
// it is initialised again. A timer must not be first waited on or given a DPC by one thread
// while another still uses it unwatched.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <set>
#include <system_error>
#include <thread>

#include "nt/kernel_internal.h"

namespace host::kernel {
namespace {

// Bits of a timer's Header.Absolute, the byte a dispatcher header keeps for timer control.
constexpr UCHAR kAbsoluteDueTime = 0x01;
constexpr UCHAR kWatched = 0x80;

constexpr UCHAR kDpcObject = 19;
constexpr UCHAR kMediumImportance = 1;

struct QueuedDpc {
    KDPC* dpc;
    KTIMER* timer;  // the timer whose expiry queued it, if any
};

struct TimerQueue {
    std::map<KTIMER*, Nanos> armed;  // watched timers that are set, with their due times
    std::set<std::pair<Nanos, KTIMER*>> byDueTime;
    std::deque<QueuedDpc> dpcs;

    std::thread service;
    CpuSlot* serviceSlot = nullptr;  // the service thread's place in the schedule; it sleeps on it
    bool serviceStarted = false;
    bool stopping = false;
    bool serviceIdle = false;  // blocked waiting for work
};

// Never destroyed; the service thread is stopped by ServiceStop at exit.
TimerQueue& queue() {
    static TimerQueue* q = new TimerQueue;
    return *q;
}

// The control byte is the one field a thread may read while another changes it under the
// lock, so it is accessed atomically; a byte needs no alignment for that.
std::atomic_ref<UCHAR> controlByte(KTIMER* timer) {
    return std::atomic_ref<UCHAR>(timer->Header.Absolute);
}

bool watched(KTIMER* timer) {
    return (controlByte(timer).load(std::memory_order_acquire) & kWatched) != 0;
}

void setControl(KTIMER* timer, bool absolute, bool watch) {
    const UCHAR bits = static_cast<UCHAR>((absolute ? kAbsoluteDueTime : 0) | (watch ? kWatched : 0));
    controlByte(timer).store(bits, std::memory_order_release);
}

// Whether a timer about to be initialised may be one the dispatcher knows. A timer is first
// initialised on memory that held anything, a driver's stack most often, whose control byte
// has the watched bit as often as not; only an initialised timer has a timer's type and size
// beside it, so memory without them is taken for new without the dispatcher lock.
bool initializedWatched(KTIMER* timer) {
    if (!watched(timer)) return false;
    const UCHAR type = timer->Header.Type;
    return (type == TimerNotificationObject || type == TimerSynchronizationObject) &&
           timer->Header.Size == sizeof(KTIMER) / sizeof(LONG);
}

void markWatched_locked(KTIMER* timer) {
    const UCHAR bits = controlByte(timer).load(std::memory_order_relaxed);
    controlByte(timer).store(static_cast<UCHAR>(bits | kWatched), std::memory_order_release);
}

// The service runs at DISPATCH_LEVEL, so on the virtual processor it is chosen before every
// thread at PASSIVE_LEVEL at the running thread's next yield point.
void unblockService_locked() {
    TimerQueue& q = queue();
    if (q.serviceIdle) {
        q.serviceIdle = false;
        makeReady_locked(q.serviceSlot);
    }
    notifySlot_locked(q.serviceSlot);
}

void runNextDpc(Lock& lock, ThreadState& self) {
    TimerQueue& q = queue();
    KDPC* dpc = q.dpcs.front().dpc;
    q.dpcs.pop_front();
    dpc->Inserted = 0;
    const PKDEFERRED_ROUTINE routine = dpc->DeferredRoutine;
    PVOID context = dpc->DeferredContext;
    PVOID argument1 = dpc->SystemArgument1;
    PVOID argument2 = dpc->SystemArgument2;
    lock.unlock();
    self.irql = DISPATCH_LEVEL;
    if (routine == NULL) {
        verifier::report(verifier::Check::BadObject,
                         formatted("DPC %p queued without a routine", (void*)dpc));
    } else {
        try {
            routine(dpc, context, argument1, argument2);
        } catch (const ThreadTermination&) {
            // Reported where it was thrown; the service thread goes on.
        }
    }
    if (self.irql != DISPATCH_LEVEL) {
        verifier::report(verifier::Check::IrqlMisuse,
                         formatted("DPC routine of %p returned at IRQL %u", (void*)dpc, self.irql));
    }
    self.irql = PASSIVE_LEVEL;
    lock.lock();
}

void waitForWork(Lock& lock, ThreadState& self) {
    TimerQueue& q = queue();
    q.serviceIdle = true;
    relinquish_locked(self);
    std::condition_variable& wake = slotWake(q.serviceSlot);
    if (virtualTimeActive()) {
        // Work, a stop or a change of clock gives it the processor back (or frees it).
        while (virtualTimeActive() && q.serviceIdle && !q.stopping) wake.wait(lock);
    } else if (q.serviceIdle && !q.stopping) {
        const Nanos next = q.byDueTime.empty() ? kNever : q.byDueTime.begin()->first;
        if (next == kNever) {
            wake.wait(lock);
        } else {
            wake.wait_until(lock, hostTimePoint(next));
        }
    }
    // Any wake-up is a reason to look again: time passed, the clock changed, work arrived.
    q.serviceIdle = false;
    awaitProcessor(lock, self);
}

void serviceMain(ULONG_PTR id) {
    adoptThread(id, nullptr, false);
    ThreadState& self = currentThread();
    TimerQueue& q = queue();
    Lock lock(dispatcherLock());
    while (!q.stopping) {
        if (!virtualTimeActive()) processDue_locked();
        if (!q.dpcs.empty()) {
            runNextDpc(lock, self);
        } else {
            waitForWork(lock, self);
        }
    }
    retireThread_locked(self);
}

struct ServiceStop {
    ServiceStop() = default;
    ServiceStop(const ServiceStop&) = delete;
    ServiceStop& operator=(const ServiceStop&) = delete;
    ~ServiceStop() {
        TimerQueue& q = queue();
        {
            Lock lock(dispatcherLock());
            q.stopping = true;
            unblockService_locked();
            // The service needs the processor to see the stop.
            if (t_self != nullptr && holdsProcessor_locked(*t_self)) relinquish_locked(*t_self);
        }
        if (q.service.joinable()) q.service.join();
    }
};

void ensureService_locked() {
    TimerQueue& q = queue();
    if (q.serviceStarted || q.stopping) return;
    const ULONG_PTR id = preRegisterThread_locked(SchedulingClass::Dispatch);
    q.serviceSlot = slotOf_locked(id);
    try {
        q.service = std::thread(serviceMain, id);
    } catch (const std::system_error&) {
        q.serviceSlot = nullptr;
        cancelPreRegistration_locked(id);
        return;
    }
    q.serviceStarted = true;
    // Constructed after everything the driver and the tests set up before their first timer,
    // so destroyed before it: DPCs stop before what they touch goes away.
    static ServiceStop stop;
}

BOOLEAN queueDpc_locked(KDPC* dpc, PVOID argument1, PVOID argument2, KTIMER* timer) {
    if (dpc->Inserted) return FALSE;
    dpc->SystemArgument1 = argument1;
    dpc->SystemArgument2 = argument2;
    dpc->Inserted = 1;
    queue().dpcs.push_back({dpc, timer});
    ensureService_locked();
    unblockService_locked();
    return TRUE;
}

bool dequeueDpc_locked(KDPC* dpc, KTIMER* timer) {
    auto& dpcs = queue().dpcs;
    auto it = std::find_if(dpcs.begin(), dpcs.end(), [&](const QueuedDpc& q) {
        return q.dpc == dpc && (timer == nullptr || q.timer == timer);
    });
    if (it == dpcs.end()) return false;
    dpcs.erase(it);
    dpc->Inserted = 0;
    return true;
}

void arm_locked(KTIMER* timer) {
    TimerQueue& q = queue();
    q.armed[timer] = timer->DueTime;
    q.byDueTime.emplace(Nanos{timer->DueTime}, timer);
    ensureService_locked();
    // On the real clock the service thread sleeps until the earliest due time; it must look
    // again. On the virtual clock time only moves by the dispatcher's hand.
    if (!virtualTimeActive()) notifySlot_locked(q.serviceSlot);
}

bool unarm_locked(KTIMER* timer) {
    TimerQueue& q = queue();
    auto it = q.armed.find(timer);
    if (it == q.armed.end()) return false;
    q.byDueTime.erase({it->second, timer});
    q.armed.erase(it);
    return true;
}

Nanos nextPeriod(Nanos due, Nanos now, LONG periodMs) {
    const Nanos period = static_cast<Nanos>(periodMs) * kMillisecond;
    const Nanos missed = (now - due) / period;
    if (missed >= (kNever - due) / period - 1) return kNever;
    return due + period * (missed + 1);
}

void initialize(KTIMER* timer, TIMER_TYPE type, bool keepWatched) {
    timer->Header.Type = type == SynchronizationTimer ? TimerSynchronizationObject : TimerNotificationObject;
    timer->Header.Size = sizeof(KTIMER) / sizeof(LONG);
    timer->Header.Inserted = 0;
    timer->Header.SignalState = 0;
    timer->DueTime = 0;
    timer->Dpc = NULL;
    timer->Period = 0;
    timer->Generation = 0;
    timer->Polls = 0;
    setControl(timer, false, keepWatched);
}

// The time a relative due time of an unwatched timer counts from. The interrupt time's
// `latest` may be a tick late and a precise reading is not, but costs several times more; the
// cheap one is taken where its window is at most 1% of the interval, as for the transport's
// deadlines of a second and more, set for every byte it moves.
Nanos relativeBase(const TimerClock& clock, LONGLONG dueTime) {
    if (clock.latest == clock.earliest || dueTime >= 0 || dueTime == std::numeric_limits<LONGLONG>::min())
        return clock.latest;
    if (times100(-dueTime) / 100 >= clock.latest - clock.earliest) return clock.latest;
    return now();
}

// The watched paths are kept out of line, so that the unwatched ones stay small.

// A timer initialised again is forgotten by the queue, unless threads still wait on it.
[[gnu::noinline, gnu::cold]] void initializeWatched(KTIMER* timer, TIMER_TYPE type) {
    Lock lock(dispatcherLock());
    unarm_locked(timer);
    initialize(timer, type, hasWaiters_locked(timer));
}

[[gnu::noinline, gnu::cold]] BOOLEAN setWatched(KTIMER* timer, LONGLONG dueTime, LONG period, KDPC* dpc) {
    Lock lock(dispatcherLock());
    const Nanos t = now();
    BOOLEAN wasSet = watched(timer) ? unarm_locked(timer) : (timer->Header.Inserted && t < timer->DueTime);
    timer->DueTime = platformDeadline(dueTime, t);
    timer->Header.Inserted = 1;
    timer->Header.SignalState = 0;
    timer->Dpc = dpc;
    timer->Period = std::max<LONG>(period, 0);
    ++timer->Generation;
    timer->Polls = 0;
    setControl(timer, dueTime >= 0, true);
    arm_locked(timer);
    if (timer->DueTime <= t) expireTimers_locked(t);
    return wasSet;
}

[[gnu::noinline, gnu::cold]] BOOLEAN cancelWatched(KTIMER* timer) {
    Lock lock(dispatcherLock());
    BOOLEAN wasSet = unarm_locked(timer);
    timer->Header.Inserted = 0;
    ++timer->Generation;
    // A DPC that this timer's expiry queued and that has not started yet is taken back too, so
    // that TRUE means: nothing of this setting will run.
    if (timer->Dpc && dequeueDpc_locked(timer->Dpc, timer)) wasSet = TRUE;
    return wasSet;
}

// Virtual time one more poll of an unexpired timer consumes. The first poll after a set takes
// a microsecond and each further one twice the last, up to the poll quantum: a wait whose
// condition already holds costs next to nothing, and a long wait still ends after about one
// poll per quantum.
Nanos nextPollStep(KTIMER* timer) {
    const ULONG polls = timer->Polls++;
    const Nanos quantum = virtualPollQuantum();
    if (polls >= 40) return quantum;
    return std::min<Nanos>(kMicrosecond << polls, quantum);
}

[[gnu::noinline, gnu::cold]] BOOLEAN readWatched(KTIMER* timer, ThreadState& self) {
    {
        Lock lock(dispatcherLock());
        if (timerSignalled_locked(timer)) return TRUE;
        if (!timer->Header.Inserted) return FALSE;
        consumeVirtualTime_locked(nextPollStep(timer));
    }
    yieldProcessor(self);
    return FALSE;
}

}  // namespace

void expireTimers_locked(Nanos now) {
    TimerQueue& q = queue();
    while (!q.byDueTime.empty() && q.byDueTime.begin()->first <= now) {
        const auto [due, timer] = *q.byDueTime.begin();
        q.byDueTime.erase(q.byDueTime.begin());
        q.armed.erase(timer);
        timer->Header.SignalState = 1;
        if (timer->Period > 0) {
            timer->DueTime = nextPeriod(due, now, timer->Period);
            q.armed[timer] = timer->DueTime;
            q.byDueTime.emplace(Nanos{timer->DueTime}, timer);
        } else {
            timer->Header.Inserted = 0;
        }
        satisfyWaiters_locked(timer);
        if (timer->Dpc == NULL) continue;
        // As the kernel does, the DPC gets the expiry's interrupt time, low part first.
        const ULONGLONG interruptTime = static_cast<ULONGLONG>(std::max<Nanos>(due, 0) / 100);
        queueDpc_locked(timer->Dpc,
                        reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(interruptTime & 0xFFFFFFFFu)),
                        reinterpret_cast<PVOID>(static_cast<ULONG_PTR>(interruptTime >> 32)), timer);
    }
}

Nanos nextTimerEvent_locked() {
    TimerQueue& q = queue();
    const bool serviceRuns = q.serviceStarted && !q.stopping;
    for (const auto& [due, timer] : q.byDueTime) {
        if (due == kNever) break;
        const bool dpcWakes = timer->Dpc != NULL && !timer->Dpc->Inserted && serviceRuns;
        if (dpcWakes || hasWaiters_locked(timer)) return due;
    }
    return kNever;
}

bool timerSignalled_locked(KTIMER* timer) {
    if (timer->Header.Inserted && now() >= timer->DueTime) {
        if (watched(timer)) {
            expireTimers_locked(now());
        } else {
            timer->Header.SignalState = 1;
            timer->Header.Inserted = 0;
        }
    }
    return timer->Header.SignalState != 0;
}

void watchTimer_locked(KTIMER* timer) {
    if (watched(timer)) return;
    markWatched_locked(timer);
    if (timer->Header.Inserted) arm_locked(timer);
}

void wakeDpcService_locked() {
    notifySlot_locked(queue().serviceSlot);
}

}  // namespace host::kernel

using host::kernel::currentThread;
using host::kernel::dispatcherLock;
using host::kernel::Lock;

VOID KeInitializeTimer(PKTIMER Timer) {
    KeInitializeTimerEx(Timer, NotificationTimer);
}

VOID KeInitializeTimerEx(PKTIMER Timer, TIMER_TYPE Type) {
    currentThread();
    if (!host::kernel::present(Timer, "KeInitializeTimerEx")) return;
    if (host::kernel::initializedWatched(Timer)) {
        host::kernel::initializeWatched(Timer, Type);
        return;
    }
    host::kernel::initialize(Timer, Type, false);
}

BOOLEAN KeSetTimer(PKTIMER Timer, LARGE_INTEGER DueTime, PKDPC Dpc) {
    return KeSetTimerEx(Timer, DueTime, 0, Dpc);
}

BOOLEAN KeSetTimerEx(PKTIMER Timer, LARGE_INTEGER DueTime, LONG Period, PKDPC Dpc) {
    currentThread();
    if (!host::kernel::present(Timer, "KeSetTimerEx")) return FALSE;
    if (Dpc != NULL || Period != 0 || host::kernel::watched(Timer)) {
        return host::kernel::setWatched(Timer, DueTime.QuadPart, Period, Dpc);
    }
    const host::kernel::TimerClock clock = host::kernel::readTimerClock();
    const BOOLEAN wasSet = Timer->Header.Inserted && !host::kernel::duePassed(clock, Timer->DueTime);
    Timer->DueTime =
        host::kernel::platformDeadline(DueTime.QuadPart, host::kernel::relativeBase(clock, DueTime.QuadPart));
    Timer->Header.Inserted = 1;
    Timer->Header.SignalState = 0;
    Timer->Dpc = NULL;
    Timer->Period = 0;
    ++Timer->Generation;
    Timer->Polls = 0;
    host::kernel::setControl(Timer, DueTime.QuadPart >= 0, false);
    return wasSet;
}

BOOLEAN KeCancelTimer(PKTIMER Timer) {
    currentThread();
    if (!host::kernel::present(Timer, "KeCancelTimer")) return FALSE;
    if (host::kernel::watched(Timer)) return host::kernel::cancelWatched(Timer);
    if (!Timer->Header.Inserted) return FALSE;
    Timer->Header.Inserted = 0;
    ++Timer->Generation;
    if (!host::kernel::duePassed(host::kernel::readTimerClock(), Timer->DueTime)) return TRUE;
    Timer->Header.SignalState = 1;  // it had expired before it was cancelled
    return FALSE;
}

BOOLEAN KeReadStateTimer(PKTIMER Timer) {
    auto& self = currentThread();
    if (!host::kernel::present(Timer, "KeReadStateTimer")) return FALSE;
    if (host::kernel::watched(Timer)) return host::kernel::readWatched(Timer, self);
    if (Timer->Header.SignalState) return TRUE;
    if (!Timer->Header.Inserted) return FALSE;
    if (host::kernel::duePassed(host::kernel::readTimerClock(), Timer->DueTime)) {
        Timer->Header.SignalState = 1;
        Timer->Header.Inserted = 0;
        return TRUE;
    }
    if (host::virtualTimeActive()) {
        {
            Lock lock(dispatcherLock());
            host::kernel::consumeVirtualTime_locked(host::kernel::nextPollStep(Timer));
        }
        host::kernel::yieldProcessor(self);
    }
    return FALSE;
}

// ---------------------------------------------------------------------------------------------
// DPCs

VOID KeInitializeDpc(PRKDPC Dpc, PKDEFERRED_ROUTINE DeferredRoutine, PVOID DeferredContext) {
    currentThread();
    if (!host::kernel::present(Dpc, "KeInitializeDpc")) return;
    Lock lock(dispatcherLock());
    if (Dpc->Inserted) host::kernel::dequeueDpc_locked(Dpc, nullptr);
    Dpc->Type = host::kernel::kDpcObject;
    Dpc->Importance = host::kernel::kMediumImportance;
    Dpc->Inserted = 0;
    Dpc->DeferredRoutine = DeferredRoutine;
    Dpc->DeferredContext = DeferredContext;
    Dpc->SystemArgument1 = NULL;
    Dpc->SystemArgument2 = NULL;
}

BOOLEAN KeInsertQueueDpc(PRKDPC Dpc, PVOID SystemArgument1, PVOID SystemArgument2) {
    currentThread();
    if (!host::kernel::present(Dpc, "KeInsertQueueDpc")) return FALSE;
    Lock lock(dispatcherLock());
    return host::kernel::queueDpc_locked(Dpc, SystemArgument1, SystemArgument2, nullptr);
}

BOOLEAN KeRemoveQueueDpc(PRKDPC Dpc) {
    currentThread();
    if (!host::kernel::present(Dpc, "KeRemoveQueueDpc")) return FALSE;
    Lock lock(dispatcherLock());
    if (!Dpc->Inserted) return FALSE;
    return host::kernel::dequeueDpc_locked(Dpc, nullptr) ? TRUE : FALSE;
}
