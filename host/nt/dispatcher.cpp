// The dispatcher: the database of who takes part in the platform, the waits on dispatcher
// objects and their wake-ups, events and mutexes, and the rule by which virtual time jumps
// ahead when no thread can run (the virtual processor, processor.cpp, asks for it).
#include <algorithm>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <unordered_set>

#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include "nt/kernel_internal.h"

namespace host::kernel {
namespace {

// One blocked thread. It lives on the waiter's stack for the duration of the wait.
struct WaitBlock {
    void* object = nullptr;  // nullptr for a delay
    ULONG_PTR threadId = 0;
    Nanos deadline = kNever;
    NTSTATUS status = STATUS_TIMEOUT;
    bool done = false;
    bool endable = false;  // the platform may end it when nothing else ever could
    CpuSlot* slot = nullptr;
    WaitBlock* previous = nullptr;
    WaitBlock* next = nullptr;
};

struct Database {
    std::mutex lock;
    int externalWaiters = 0;  // threads in an ExternalWait: they may wake anybody at any time
    bool endWaitsNothingCanEnd = false;
    ULONG_PTR nextThreadId = 1;
    std::unordered_set<ULONG_PTR> liveThreads;
    WaitBlock* first = nullptr;  // waiters, oldest first
    WaitBlock* last = nullptr;
};

// Never destroyed: threads that outlive main still find it at their end.
Database& db() {
    static Database* database = new Database;
    return *database;
}

thread_local ThreadState t_state;

// The host may let a sleeping thread's wake-up slip by its timer slack (50 us by default) to
// group wake-ups; a platform thread's time-outs and delays are to end at their deadlines, so
// they get the least slack the host grants.
void minimiseTimerSlack() {
#if defined(__linux__)
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
}

void link_locked(WaitBlock& wb) {
    Database& d = db();
    wb.previous = d.last;
    (d.last ? d.last->next : d.first) = &wb;
    d.last = &wb;
}

void unlink_locked(WaitBlock& wb) {
    Database& d = db();
    (wb.previous ? wb.previous->next : d.first) = wb.next;
    (wb.next ? wb.next->previous : d.last) = wb.previous;
    wb.previous = wb.next = nullptr;
}

void complete_locked(WaitBlock& wb, NTSTATUS status) {
    unlink_locked(wb);
    wb.status = status;
    wb.done = true;
    makeReady_locked(wb.slot);
}

bool isEvent(const DISPATCHER_HEADER& h) {
    return h.Type == EventNotificationObject || h.Type == EventSynchronizationObject;
}

bool isTimer(const DISPATCHER_HEADER& h) {
    return h.Type == TimerNotificationObject || h.Type == TimerSynchronizationObject;
}

// When a real-clock waiter is to look at its wait unasked: at its deadline, or when the timer
// it waits on falls due, so that the wait ends after one host wake-up and not two.
Nanos realWakeTime_locked(const WaitBlock& wb) {
    if (wb.object == nullptr) return wb.deadline;
    auto* timer = static_cast<KTIMER*>(wb.object);
    if (!isTimer(timer->Header) || !timer->Header.Inserted) return wb.deadline;
    return std::min<Nanos>(wb.deadline, timer->DueTime);
}

// Blocks the caller until a waker completes `wb` or its deadline passes. On the virtual clock
// the caller gives up the processor and returns once the wait is over and it has the
// processor back; on the real clock it sleeps until then or its deadline.
NTSTATUS block_locked(Lock& lock, WaitBlock& wb, ThreadState& self) {
    wb.slot = self.slot;
    link_locked(wb);
    relinquish_locked(self);
    std::condition_variable& wake = slotWake(self.slot);
    for (;;) {
        if (virtualTimeActive()) {
            if (!wb.done) {
                wake.wait(lock);
                continue;
            }
            if (holdsProcessor_locked(self)) break;
            awaitProcessor(lock, self);
            continue;
        }
        if (wb.done) break;
        const Nanos wakeAt = realWakeTime_locked(wb);
        if (wakeAt != kNever) {
            wake.wait_until(lock, hostTimePoint(wakeAt));
        } else {
            wake.wait(lock);
        }
        if (wb.done) continue;
        // A timer waited on expires here rather than when the DPC service gets round to it.
        if (now() >= wakeAt) processDue_locked();
        if (!wb.done && now() >= wb.deadline) complete_locked(wb, STATUS_TIMEOUT);
    }
    return wb.status;
}

Nanos earliestWaiterDeadline_locked() {
    Nanos earliest = kNever;
    for (WaitBlock* wb = db().first; wb; wb = wb->next) earliest = std::min(earliest, wb->deadline);
    return earliest;
}

bool waitable_locked(const void* object) {
    if (object == nullptr) return false;
    const auto* h = static_cast<const DISPATCHER_HEADER*>(object);
    if (h->Type == ThreadObject) return isThreadObject_locked(object);
    return isEvent(*h) || isTimer(*h) || h->Type == MutantObject;
}

// Whether `object` satisfies a wait by thread `threadId` now; if so, applies the side effect
// of a satisfied wait (auto-reset, mutex ownership).
bool trySatisfy_locked(void* object, ULONG_PTR threadId) {
    auto* h = static_cast<DISPATCHER_HEADER*>(object);
    switch (h->Type) {
        case EventNotificationObject:
        case ThreadObject:
            return h->SignalState != 0;
        case EventSynchronizationObject:
            if (h->SignalState == 0) return false;
            h->SignalState = 0;
            return true;
        case MutantObject: {
            auto* m = static_cast<KMUTEX*>(object);
            if (m->Header.SignalState <= 0 && m->OwnerThread != threadId) return false;
            --m->Header.SignalState;
            m->OwnerThread = threadId;
            return true;
        }
        case TimerNotificationObject:
            return timerSignalled_locked(static_cast<KTIMER*>(object));
        case TimerSynchronizationObject:
            if (!timerSignalled_locked(static_cast<KTIMER*>(object))) return false;
            h->SignalState = 0;
            return true;
        default:
            return false;
    }
}

// The checks every wait and delay share. Returns whether the thread may block.
bool mayBlock(ThreadState& self, const char* who, KIRQL highestLevel, bool blocking) {
    if (self.spinLocksHeld > 0) {
        verifier::report(verifier::Check::SpinLockHeldAcrossWait,
                         formatted("%s while holding %u spin lock(s)", who, self.spinLocksHeld));
    }
    if (!blocking || self.irql <= highestLevel) return true;
    verifier::report(verifier::Check::WaitAtRaisedIrql, formatted("%s at IRQL %u", who, self.irql));
    return false;
}

}  // namespace

VK_INITIAL_EXEC thread_local constinit ThreadState* t_self = nullptr;

std::mutex& dispatcherLock() {
    return db().lock;
}

// A thread the platform did not start joins the schedule at its first call, and waits for the
// processor like everyone else.
ThreadState& registerCurrentThread() {
    Lock lock(dispatcherLock());
    Database& d = db();
    t_state.id = d.nextThreadId++;
    d.liveThreads.insert(t_state.id);
    t_state.slot = newSlot_locked(t_state.id, SchedulingClass::Passive);
    t_self = &t_state;
    minimiseTimerSlack();
    awaitProcessor(lock, t_state);
    return t_state;
}

ULONG_PTR preRegisterThread_locked(SchedulingClass schedulingClass) {
    Database& d = db();
    ULONG_PTR id = d.nextThreadId++;
    d.liveThreads.insert(id);
    newSlot_locked(id, schedulingClass);
    return id;
}

void cancelPreRegistration_locked(ULONG_PTR id) {
    db().liveThreads.erase(id);
    retireSlot_locked(slotOf_locked(id));
}

void adoptThread(ULONG_PTR id, _KTHREAD* object, bool systemThread) {
    Lock lock(dispatcherLock());
    t_state.id = id;
    t_state.object = object;
    t_state.systemThread = systemThread;
    t_state.slot = slotOf_locked(id);
    t_self = &t_state;
    minimiseTimerSlack();
    awaitProcessor(lock, t_state);
}

bool threadAlive(ULONG_PTR id) {
    Lock lock(dispatcherLock());
    return db().liveThreads.count(id) != 0;
}

ThreadState::~ThreadState() {
    if (id == 0) return;
    Lock lock(dispatcherLock());
    Database& d = db();
    if (object) endThreadObject_locked(object);
    object = nullptr;
    if (externalWaits > 0) --d.externalWaiters;
    externalWaits = 0;
    d.liveThreads.erase(id);
    t_self = nullptr;
    retireThread_locked(*this);
    id = 0;
}

void satisfyWaiters_locked(void* object) {
    for (WaitBlock* wb = db().first; wb;) {
        WaitBlock* next = wb->next;
        if (wb->object == object && trySatisfy_locked(object, wb->threadId))
            complete_locked(*wb, STATUS_SUCCESS);
        wb = next;
    }
}

bool hasWaiters_locked(const void* object) {
    for (WaitBlock* wb = db().first; wb; wb = wb->next) {
        if (wb->object == object) return true;
    }
    return false;
}

void beginExternalWait(ThreadState& self) {
    Lock lock(dispatcherLock());
    if (self.externalWaits++ > 0) return;
    ++db().externalWaiters;
    relinquish_locked(self);
}

void endExternalWait(ThreadState& self) {
    Lock lock(dispatcherLock());
    if (self.externalWaits == 0 || --self.externalWaits > 0) return;
    --db().externalWaiters;
    awaitProcessor(lock, self);
}

void processDue_locked() {
    const Nanos t = now();
    expireTimers_locked(t);
    for (WaitBlock* wb = db().first; wb;) {
        WaitBlock* next = wb->next;
        if (wb->deadline <= t) complete_locked(*wb, STATUS_TIMEOUT);
        wb = next;
    }
}

// One step suffices: every deadline taken into account wakes somebody when it is reached
// (a waiter times out, a timer's DPC is queued, or a timer's waiter is satisfied).
bool advanceToNextEvent_locked() {
    if (!virtualTimeActive()) return false;
    const Nanos next = std::min(earliestWaiterDeadline_locked(), nextTimerEvent_locked());
    if (next == kNever) return false;
    setVirtualNow_locked(next);
    processDue_locked();
    return true;
}

// Only while no thread is in an external wait: such a thread may set an event at any time.
bool endWaitNothingCanEnd_locked() {
    Database& d = db();
    if (!d.endWaitsNothingCanEnd || d.externalWaiters > 0) return false;
    for (WaitBlock* wb = d.first; wb; wb = wb->next) {
        if (!wb->endable) continue;
        complete_locked(*wb, STATUS_POSSIBLE_DEADLOCK);
        return true;
    }
    return false;
}

void clockReplaced_locked() {
    processorClockReplaced_locked(t_self);
    wakeDpcService_locked();
}

// The body of KeWaitForSingleObject; `endable` marks a wait the platform may end when every
// thread waits and no deadline is left.
NTSTATUS waitForObject(PVOID Object, PLARGE_INTEGER Timeout, bool endable) {
    auto& self = currentThread();
    const bool poll = Timeout != NULL && Timeout->QuadPart == 0;
    const bool blockingAllowed = mayBlock(self, "KeWaitForSingleObject", APC_LEVEL, !poll);
    Lock lock(dispatcherLock());
    if (!waitable_locked(Object)) {
        verifier::report(verifier::Check::BadObject, formatted("wait on %p, not a dispatcher object", Object));
        return STATUS_INVALID_PARAMETER;
    }
    if (trySatisfy_locked(Object, self.id)) return STATUS_SUCCESS;
    if (poll || !blockingAllowed) return STATUS_TIMEOUT;
    WaitBlock wb;
    wb.object = Object;
    wb.threadId = self.id;
    wb.endable = endable;
    wb.deadline = Timeout ? platformDeadline(Timeout->QuadPart, now()) : kNever;
    if (wb.deadline <= now()) return STATUS_TIMEOUT;
    auto* header = static_cast<DISPATCHER_HEADER*>(Object);
    if (isTimer(*header)) watchTimer_locked(static_cast<KTIMER*>(Object));
    return block_locked(lock, wb, self);
}

void reportNullObject(const char* who) {
    verifier::report(verifier::Check::BadObject, formatted("%s on a null object", who));
}

std::string formatted(const char* format, ...) {
    char buffer[256];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    return buffer;
}

}  // namespace host::kernel

void host::setEndWaitsNothingCanEnd(bool on) {
    kernel::Lock lock(kernel::dispatcherLock());
    kernel::db().endWaitsNothingCanEnd = on;
}

using host::kernel::currentThread;
using host::kernel::dispatcherLock;
using host::kernel::Lock;
using host::verifier::Check;

NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON, KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Timeout) {
    return host::kernel::waitForObject(Object, Timeout, false);
}

NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE, BOOLEAN, PLARGE_INTEGER Interval) {
    auto& self = currentThread();
    if (Interval == NULL) return STATUS_INVALID_PARAMETER;
    host::kernel::notifyDelay(Interval->QuadPart);
    if (!host::kernel::mayBlock(self, "KeDelayExecutionThread", APC_LEVEL, true)) return STATUS_SUCCESS;
    Lock lock(dispatcherLock());
    host::kernel::WaitBlock wb;
    wb.threadId = self.id;
    wb.deadline = host::kernel::platformDeadline(Interval->QuadPart, host::now());
    if (wb.deadline <= host::now()) return STATUS_SUCCESS;
    host::kernel::block_locked(lock, wb, self);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Events

VOID KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State) {
    currentThread();
    if (!host::kernel::present(Event, "KeInitializeEvent")) return;
    Lock lock(dispatcherLock());
    Event->Header.Type = Type == SynchronizationEvent ? EventSynchronizationObject : EventNotificationObject;
    Event->Header.Absolute = 0;
    Event->Header.Size = sizeof(KEVENT) / sizeof(LONG);
    Event->Header.Inserted = 0;
    Event->Header.SignalState = State ? 1 : 0;
}

static bool checkEvent(PRKEVENT Event, const char* who) {
    if (Event != NULL && host::kernel::isEvent(Event->Header)) return true;
    host::verifier::report(Check::BadObject,
                           host::kernel::formatted("%s on %p, not an event", who, (void*)Event));
    return false;
}

LONG KeSetEvent(PRKEVENT Event, KPRIORITY, BOOLEAN) {
    currentThread();
    Lock lock(dispatcherLock());
    if (!checkEvent(Event, "KeSetEvent")) return 0;
    LONG previous = Event->Header.SignalState;
    Event->Header.SignalState = 1;
    host::kernel::satisfyWaiters_locked(Event);
    return previous;
}

LONG KeResetEvent(PRKEVENT Event) {
    currentThread();
    Lock lock(dispatcherLock());
    if (!checkEvent(Event, "KeResetEvent")) return 0;
    LONG previous = Event->Header.SignalState;
    Event->Header.SignalState = 0;
    return previous;
}

VOID KeClearEvent(PRKEVENT Event) {
    KeResetEvent(Event);
}

LONG KeReadStateEvent(PRKEVENT Event) {
    currentThread();
    Lock lock(dispatcherLock());
    if (!checkEvent(Event, "KeReadStateEvent")) return 0;
    return Event->Header.SignalState;
}

// ---------------------------------------------------------------------------------------------
// Mutexes

VOID KeInitializeMutex(PRKMUTEX Mutex, ULONG Level) {
    currentThread();
    if (!host::kernel::present(Mutex, "KeInitializeMutex")) return;
    Lock lock(dispatcherLock());
    Mutex->Header.Type = MutantObject;
    Mutex->Header.Absolute = 0;
    Mutex->Header.Size = sizeof(KMUTEX) / sizeof(LONG);
    Mutex->Header.Inserted = 0;
    Mutex->Header.SignalState = 1;
    Mutex->OwnerThread = 0;
    Mutex->Level = Level;
    Mutex->Abandoned = 0;
}

LONG KeReleaseMutex(PRKMUTEX Mutex, BOOLEAN) {
    auto& self = currentThread();
    Lock lock(dispatcherLock());
    if (Mutex == NULL || Mutex->Header.Type != MutantObject) {
        host::verifier::report(Check::BadObject,
                               host::kernel::formatted("KeReleaseMutex on %p, not a mutex", (void*)Mutex));
        return 0;
    }
    const LONG previous = Mutex->Header.SignalState;
    if (previous > 0 || Mutex->OwnerThread != self.id) {
        host::verifier::report(
            Check::MutexNotOwner,
            host::kernel::formatted("mutex %p released by thread %lu, owner %lu", (void*)Mutex,
                                    (unsigned long)self.id, (unsigned long)Mutex->OwnerThread));
        return previous;
    }
    if (++Mutex->Header.SignalState == 1) {
        Mutex->OwnerThread = 0;
        host::kernel::satisfyWaiters_locked(Mutex);
    }
    return previous;
}

LONG KeReadStateMutex(PRKMUTEX Mutex) {
    currentThread();
    if (!host::kernel::present(Mutex, "KeReadStateMutex")) return 0;
    Lock lock(dispatcherLock());
    return Mutex->Header.SignalState;
}
