// The virtual processor: on the virtual clock, the one processor that every participating
// thread shares, handed from thread to thread only inside kernel calls and by a fixed rule,
// so that what the threads do, and when on the clock, is the same on every run.
//
// Each thread has a slot. A slot is Running (it holds the processor), Ready (it waits for
// it), Blocked (in a wait, a delay, an external wait or the DPC service's idle loop) or Free
// (the clock is real, or the thread has not asked for the processor since the clock became
// virtual). Host threads still run underneath, but a thread without the processor sleeps on
// its slot's condition variable until it is given the processor, so only one of them runs
// platform code at a time. Whoever gives the processor away (the running thread, or a thread
// waking another while nobody holds it) chooses the next one: the ready slot of the highest
// class, the earliest made ready among equals. When nobody is ready, time jumps to the next
// deadline and whatever that wakes runs.
#include <atomic>
#include <memory>
#include <set>
#include <unordered_map>

#include "nt/kernel_internal.h"

namespace host::kernel {

enum class SlotState { Free, Ready, Running, Blocked };

struct CpuSlot {
    ULONG_PTR id = 0;
    SchedulingClass schedulingClass = SchedulingClass::Passive;
    SlotState state = SlotState::Free;
    std::uint64_t readySince = 0;  // order among the ready of one class
    std::atomic<bool> holds{false};  // read without the lock by the thread itself
    std::condition_variable wake;
};

namespace {

struct ReadyOrder {
    bool operator()(const CpuSlot* a, const CpuSlot* b) const {
        if (a->schedulingClass != b->schedulingClass) return a->schedulingClass > b->schedulingClass;
        return a->readySince < b->readySince;
    }
};

struct Processor {
    CpuSlot* running = nullptr;
    std::set<CpuSlot*, ReadyOrder> ready;
    std::atomic<std::size_t> readyCount{0};  // ready.size(), for the yield points' fast path
    std::uint64_t nextReady = 1;
    bool dispatching = false;
    std::unordered_map<ULONG_PTR, std::unique_ptr<CpuSlot>> slots;
};

// Never destroyed, like the dispatcher database whose lock guards it.
Processor& cpu() {
    static Processor* p = new Processor;
    return *p;
}

void enqueue_locked(CpuSlot* slot) {
    Processor& p = cpu();
    slot->state = SlotState::Ready;
    slot->readySince = p.nextReady++;
    p.ready.insert(slot);
    p.readyCount.store(p.ready.size(), std::memory_order_relaxed);
}

void dequeue_locked(CpuSlot* slot) {
    Processor& p = cpu();
    if (slot->state != SlotState::Ready) return;
    p.ready.erase(slot);
    p.readyCount.store(p.ready.size(), std::memory_order_relaxed);
}

void grant_locked(CpuSlot* slot) {
    Processor& p = cpu();
    dequeue_locked(slot);
    p.running = slot;
    slot->state = SlotState::Running;
    slot->holds.store(true, std::memory_order_relaxed);
    slot->wake.notify_one();
}

// The running thread steps down, to block or to give way.
void stepDown_locked(CpuSlot* slot, SlotState next) {
    Processor& p = cpu();
    if (p.running == slot) p.running = nullptr;
    slot->holds.store(false, std::memory_order_relaxed);
    if (next == SlotState::Ready) {
        enqueue_locked(slot);
    } else {
        dequeue_locked(slot);
        slot->state = next;
    }
}

}  // namespace

CpuSlot* newSlot_locked(ULONG_PTR id, SchedulingClass schedulingClass) {
    auto slot = std::make_unique<CpuSlot>();
    slot->id = id;
    slot->schedulingClass = schedulingClass;
    CpuSlot* raw = slot.get();
    cpu().slots[id] = std::move(slot);
    if (virtualTimeActive()) makeReady_locked(raw);
    return raw;
}

CpuSlot* slotOf_locked(ULONG_PTR id) {
    auto it = cpu().slots.find(id);
    return it == cpu().slots.end() ? nullptr : it->second.get();
}

std::condition_variable& slotWake(CpuSlot* slot) {
    return slot->wake;
}

void notifySlot_locked(CpuSlot* slot) {
    if (slot) slot->wake.notify_one();
}

void dispatch_locked() {
    Processor& p = cpu();
    if (!virtualTimeActive() || p.running != nullptr || p.dispatching) return;
    p.dispatching = true;
    while (p.running == nullptr) {
        if (!p.ready.empty()) {
            grant_locked(*p.ready.begin());
            break;
        }
        // Nobody can run: the clock moves to what wakes somebody, or, when nothing ever will,
        // a wait that may be ended is ended.
        if (!advanceToNextEvent_locked() && !endWaitNothingCanEnd_locked()) break;
    }
    p.dispatching = false;
}

void makeReady_locked(CpuSlot* slot) {
    if (slot == nullptr) return;
    if (!virtualTimeActive()) {
        slot->wake.notify_one();
        return;
    }
    if (slot->state == SlotState::Ready || slot->state == SlotState::Running) return;
    enqueue_locked(slot);
    dispatch_locked();
}

void relinquish_locked(ThreadState& self) {
    if (self.slot == nullptr || !virtualTimeActive()) {
        if (self.slot) self.slot->state = SlotState::Blocked;
        return;
    }
    stepDown_locked(self.slot, SlotState::Blocked);
    dispatch_locked();
}

void awaitProcessor(Lock& lock, ThreadState& self) {
    CpuSlot* slot = self.slot;
    if (slot == nullptr) return;
    while (virtualTimeActive() && cpu().running != slot) {
        // A thread that runs without the processor (the clock became virtual under it) asks
        // for it first.
        if (slot->state == SlotState::Free || slot->state == SlotState::Blocked) makeReady_locked(slot);
        if (cpu().running == slot) break;
        slot->wake.wait(lock);
    }
}

bool holdsProcessor_locked(const ThreadState& self) {
    return self.slot != nullptr && cpu().running == self.slot;
}

void yieldProcessor(ThreadState& self, bool contended) {
    if (!virtualTimeActive()) return;
    CpuSlot* slot = self.slot;
    if (slot == nullptr) return;
    // The common case, without the lock: this thread runs and nobody else is ready.
    if (!contended && slot->holds.load(std::memory_order_relaxed) &&
        cpu().readyCount.load(std::memory_order_relaxed) == 0)
        return;
    Lock lock(dispatcherLock());
    Processor& p = cpu();
    if (p.running != slot) {
        awaitProcessor(lock, self);
        return;
    }
    if (p.ready.empty()) return;
    // Nothing takes the processor from code at DISPATCH_LEVEL, as on a uniprocessor, and a
    // thread gives way only to one of its own class or above.
    const CpuSlot* next = *p.ready.begin();
    if (!contended && (self.irql >= DISPATCH_LEVEL || next->schedulingClass < slot->schedulingClass)) return;
    stepDown_locked(slot, SlotState::Ready);
    dispatch_locked();
    awaitProcessor(lock, self);
}

void retireSlot_locked(CpuSlot* slot) {
    if (slot == nullptr) return;
    stepDown_locked(slot, SlotState::Free);
    cpu().slots.erase(slot->id);
    dispatch_locked();
}

void retireThread_locked(ThreadState& self) {
    CpuSlot* slot = self.slot;
    self.slot = nullptr;
    retireSlot_locked(slot);
}

void processorClockReplaced_locked(ThreadState* caller) {
    Processor& p = cpu();
    for (CpuSlot* slot : p.ready) slot->state = SlotState::Free;
    p.ready.clear();
    p.readyCount.store(0, std::memory_order_relaxed);
    if (p.running) {
        p.running->holds.store(false, std::memory_order_relaxed);
        p.running->state = SlotState::Free;
        p.running = nullptr;
    }
    for (auto& [id, slot] : p.slots) slot->wake.notify_all();
    if (!virtualTimeActive() || caller == nullptr || caller->slot == nullptr) return;
    grant_locked(caller->slot);
}

}  // namespace host::kernel
