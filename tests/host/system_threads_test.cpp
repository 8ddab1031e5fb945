// System threads and the waits between threads: a thread's life from PsCreateSystemThread to
// its signalled object, the handle and reference rules that keep the object, and several
// threads blocked at once on the virtual clock, which must wake in deadline order.
#include "nt/system_threads.h"

#include <gtest/gtest.h>
#include <ntddk.h>

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "nt/clock.h"
#include "nt/verifier.h"

namespace {

using host::kMillisecond;
using host::kSecond;
using host::Nanos;
using host::verifier::Check;

// A negative QuadPart marks a due time relative to now, in units of 100 ns, so 10 ms (10,000,000
// ns) becomes -100000. An interval under 100 ns truncates to 0, which makes a wait a mere poll.
LARGE_INTEGER relative(Nanos interval) {
    LARGE_INTEGER t;
    t.QuadPart = -(interval / 100);
    return t;
}

// With no timeout the wait lasts until the object is signalled, so a signal that never comes hangs
// the test; with one, STATUS_TIMEOUT is the other outcome to expect.
NTSTATUS waitFor(PVOID object, LARGE_INTEGER* timeout = NULL) {
    return KeWaitForSingleObject(object, Executive, KernelMode, FALSE, timeout);
}

// Runs `body` on a system thread and holds a reference to its object; waits for its end when
// destroyed.
class SystemThread {
public:
    // The new thread gets `this` and may run before the constructor returns, so `body_` is set
    // before the thread is created, and a body must not count on handle() or object() being filled
    // in yet.
    explicit SystemThread(std::function<void()> body) : body_(std::move(body)) {
        EXPECT_EQ(
            PsCreateSystemThread(&handle_, THREAD_ALL_ACCESS, NULL, NULL, NULL, &SystemThread::entry, this),
            STATUS_SUCCESS);
        EXPECT_EQ(
            ObReferenceObjectByHandle(handle_, THREAD_ALL_ACCESS, PsThreadType, KernelMode, &object_, NULL),
            STATUS_SUCCESS);
    }
    // Joining comes first because the body uses this object and, through its captures, the
    // caller's locals. After an explicit join() the second wait returns at once, since an ended
    // thread's object stays signalled.
    ~SystemThread() {
        join();
        ObDereferenceObject(object_);
        if (handle_) ZwClose(handle_);
    }
    // The running thread holds this object's address, so it can be neither copied nor moved.
    SystemThread(const SystemThread&) = delete;
    SystemThread& operator=(const SystemThread&) = delete;

    // Waits on the referenced object, not the handle, so it still works after closeHandle().
    void join() { EXPECT_EQ(waitFor(object_), STATUS_SUCCESS); }
    void closeHandle() {
        EXPECT_EQ(ZwClose(handle_), STATUS_SUCCESS);
        // Keeps the destructor from closing the same handle twice.
        handle_ = NULL;
    }
    HANDLE handle() const { return handle_; }
    PVOID object() const { return object_; }

private:
    static VOID entry(PVOID self) { static_cast<SystemThread*>(self)->body_(); }

    std::function<void()> body_;
    HANDLE handle_ = NULL;
    PVOID object_ = NULL;
};

TEST(SystemThreads, TheRoutineRunsAtPassiveLevelAndItsEndSignalsTheObject) {
    // PASSIVE_LEVEL is 0, so this start value makes the check below fail if the body never ran.
    KIRQL irql = 0xFF;
    PETHREAD current = NULL;
    std::uintptr_t id = 0;
    {
        SystemThread thread([&] {
            irql = KeGetCurrentIrql();
            current = PsGetCurrentThread();
            id = host::platformThreadId();
        });
        thread.join();
        EXPECT_EQ(host::runningSystemThreads(), 0u) << "ended before its object was signalled";
        // The reference held by `thread` keeps the object from being freed, so the pointer
        // comparison stays meaningful after the thread has ended.
        EXPECT_EQ(current, thread.object());
        LARGE_INTEGER poll = relative(0);
        EXPECT_EQ(waitFor(thread.object(), &poll), STATUS_SUCCESS) << "stays signalled";
        EXPECT_NE(KeGetCurrentThread(), current);
    }
    EXPECT_EQ(irql, PASSIVE_LEVEL);
    EXPECT_NE(id, host::platformThreadId());
}

TEST(SystemThreads, PsTerminateSystemThreadEndsTheThreadWhereItIsCalled) {
    bool before = false, after = false;
    {
        // The end of the inner scope joins the thread, so both flags are final when they are read.
        SystemThread thread([&] {
            before = true;
            PsTerminateSystemThread(STATUS_SUCCESS);
            after = true;
        });
    }
    EXPECT_TRUE(before);
    EXPECT_FALSE(after);
    EXPECT_EQ(host::runningSystemThreads(), 0u);
}

TEST(SystemThreads, PsTerminateSystemThreadOutsideASystemThreadIsReported) {
    host::useVirtualClock();
    KEVENT done;
    KeInitializeEvent(&done, NotificationEvent, FALSE);
    KDPC terminating, next;
    KeInitializeDpc(
        &terminating, [](PKDPC, PVOID, PVOID, PVOID) { PsTerminateSystemThread(STATUS_SUCCESS); }, NULL);
    KeInitializeDpc(
        &next, [](PKDPC, PVOID event, PVOID, PVOID) { KeSetEvent(static_cast<PKEVENT>(event), 0, FALSE); },
        &done);
    // Queue order matters: the wait on `done` can end only after the second DPC, by which time the
    // first has made its misplaced call.
    KeInsertQueueDpc(&terminating, NULL, NULL);
    KeInsertQueueDpc(&next, NULL, NULL);
    EXPECT_EQ(waitFor(&done), STATUS_SUCCESS) << "the DPC service went on";
    const auto found = host::verifier::takeViolations();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].check, Check::BadObject);
}

TEST(SystemThreads, TheObjectOutlivesItsHandleWhileReferenced) {
    KEVENT go;
    KeInitializeEvent(&go, NotificationEvent, FALSE);
    // The body blocks until `go` is set, so the thread is still alive when its handle is closed.
    // `go` is declared first because it must outlive the join in the destructor.
    SystemThread thread([&] { waitFor(&go); });
    // Copied because closeHandle() clears the member, and the stale value is needed for the lookup
    // below.
    const HANDLE handle = thread.handle();
    thread.closeHandle();
    PVOID object = NULL;
    EXPECT_EQ(ObReferenceObjectByHandle(handle, THREAD_ALL_ACCESS, PsThreadType, KernelMode, &object, NULL),
              STATUS_INVALID_HANDLE);
    KeSetEvent(&go, 0, FALSE);
    thread.join();  // on the object, kept by the reference alone

    ObfReferenceObject(thread.object());
    ObDereferenceObject(thread.object());
    EXPECT_TRUE(host::verifier::takeViolations().empty());
}

TEST(SystemThreads, BadHandlesAndArgumentsAreRefused) {
    EXPECT_EQ(ZwClose(reinterpret_cast<HANDLE>(0x7777)), STATUS_INVALID_HANDLE);
    PVOID object = NULL;
    EXPECT_EQ(ObReferenceObjectByHandle(NULL, 0, NULL, KernelMode, &object, NULL), STATUS_INVALID_HANDLE);
    HANDLE handle = NULL;
    EXPECT_EQ(PsCreateSystemThread(&handle, THREAD_ALL_ACCESS, NULL, NULL, NULL, NULL, NULL),
              STATUS_INVALID_PARAMETER);

    SystemThread thread([] {});
    thread.join();
    // An address that differs from PsThreadType is enough to be refused; the refusal takes no
    // reference, so no dereference follows it.
    POBJECT_TYPE otherType = reinterpret_cast<POBJECT_TYPE>(&object);
    EXPECT_EQ(ObReferenceObjectByHandle(thread.handle(), 0, otherType, KernelMode, &object, NULL),
              STATUS_OBJECT_TYPE_MISMATCH);
    EXPECT_EQ(ObReferenceObjectByHandle(thread.handle(), 0, NULL, KernelMode, &object, NULL), STATUS_SUCCESS)
        << "no type asked for";
    ObDereferenceObject(object);

    int notAnObject = 0;
    ObDereferenceObject(&notAnObject);
    // Exactly one report: the dereference of the stack variable counts, while the calls refused
    // with a status add none.
    EXPECT_EQ(host::verifier::takeViolations().size(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Several threads blocked at once on the virtual clock

class VirtualTimeWaits : public ::testing::Test {
protected:
    // Each test starts at virtual time 0, which lets the tests compare host::now() with absolute
    // times.
    void SetUp() override { host::useVirtualClock(); }
};

TEST_F(VirtualTimeWaits, SleepingThreadsWakeInDeadlineOrderEachAtItsDeadline) {
    std::mutex lock;
    std::vector<std::pair<int, Nanos>> wakes;
    {
        std::vector<std::unique_ptr<SystemThread>> threads;
        // Started out of deadline order, so waking in creation order would give 30, 10, 20 and
        // fail. The expected times also need the clock to stand still while this thread is still
        // creating the others.
        for (int ms : {30, 10, 20}) {
            threads.push_back(std::make_unique<SystemThread>([&, ms] {
                LARGE_INTEGER interval = relative(ms * kMillisecond);
                KeDelayExecutionThread(KernelMode, FALSE, &interval);
                std::lock_guard<std::mutex> guard(lock);
                wakes.push_back({ms, host::now()});
            }));
        }
    }
    const std::vector<std::pair<int, Nanos>> expected = {
        {10, 10 * kMillisecond}, {20, 20 * kMillisecond}, {30, 30 * kMillisecond}};
    EXPECT_EQ(wakes, expected);
    // The sleeps overlap, so time ends at the longest, 30 ms, not at their sum of 60 ms.
    EXPECT_EQ(host::now(), 30 * kMillisecond);
}

TEST_F(VirtualTimeWaits, OneSetOfAnEventReleasesEveryWaiterOrExactlyOne) {
    struct Case {
        EVENT_TYPE type;
        int released;
        LONG stateAfter;
    };
    // A notification event frees both waiters and stays at 1. A synchronization event is reset to
    // 0 by the one waiter it frees, and the other times out after a virtual second.
    const Case cases[] = {{NotificationEvent, 2, 1}, {SynchronizationEvent, 1, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        host::useVirtualClock();
        KEVENT event;
        KeInitializeEvent(&event, c.type, FALSE);
        LONG released = 0;
        auto waiter = [&] {
            LARGE_INTEGER timeout = relative(kSecond);
            if (waitFor(&event, &timeout) == STATUS_SUCCESS) InterlockedIncrement(&released);
        };
        {
            SystemThread a(waiter), b(waiter);
            // The set may come before either thread waits; the result is the same, because the
            // event holds its signal until a wait finds it.
            KeSetEvent(&event, IO_NO_INCREMENT, FALSE);
        }
        EXPECT_EQ(released, c.released);
        EXPECT_EQ(KeReadStateEvent(&event), c.stateAfter);
    }
}

TEST_F(VirtualTimeWaits, AMutexPassesToItsWaiterWhenTheOwnerReleasesIt) {
    KMUTEX mutex;
    KeInitializeMutex(&mutex, 0);
    ASSERT_EQ(waitFor(&mutex), STATUS_SUCCESS);
    NTSTATUS result = STATUS_PENDING;
    Nanos acquiredAt = -1;
    bool owned = false;
    SystemThread waiter([&] {
        LARGE_INTEGER timeout = relative(kSecond);
        result = waitFor(&mutex, &timeout);
        acquiredAt = host::now();
        // Read while the mutex is still held, since the release below gives up ownership.
        owned = mutex.OwnerThread == host::platformThreadId();
        KeReleaseMutex(&mutex, FALSE);
    });
    LARGE_INTEGER pause = relative(500 * kMillisecond);
    // With both threads blocked, the clock can move on to 500 ms, short of the waiter's one-second
    // timeout, so the release and not the timeout ends its wait.
    KeDelayExecutionThread(KernelMode, FALSE, &pause);
    KeReleaseMutex(&mutex, FALSE);
    waiter.join();
    EXPECT_EQ(result, STATUS_SUCCESS);
    EXPECT_EQ(acquiredAt, 500 * kMillisecond);
    EXPECT_TRUE(owned);
    // A state of 1 means free: each thread's acquisition was matched by its own release.
    EXPECT_EQ(KeReadStateMutex(&mutex), 1);
}

}  // namespace
