// The caller's side against a small driver: opening by link and device name, the buffered
// device I/O control and what comes back of it, requests pended and completed later by a
// system thread or a DPC, overlapped waits, cancellation, close, and the request rules a
// driver can break.
#include "nt/caller.h"

#include <gtest/gtest.h>

#include "support/counted_string.h"
#include <ntddk.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nt/clock.h"
#include "nt/io_manager.h"
#include "nt/verifier.h"

namespace {

using namespace std::string_literals;
using host::kSecond;
using host::Nanos;
using host::verifier::Check;

// The s suffix keeps the whole literal, 14 characters with a zero before the last one. Built from
// a plain pointer the string would stop at that zero, and both devices would have the same name.
const std::u16string kNameA = u"\\Device\\Echo\0A"s;
const std::u16string kNameB = u"\\Device\\Echo\0B"s;  // exclusive
const std::u16string kLinkA = u"\\DosDevices\\Echo0";
const std::u16string kLinkB = u"\\DosDevices\\Echo1";
const ULONG kPoolTag = NT_POOL_TAG('V', 'K', 'e', 'c');

// METHOD_BUFFERED puts input and output in one system buffer, which is why the handlers below read
// from and write to AssociatedIrp.SystemBuffer alone.
constexpr ULONG code(ULONG function) {
    return CTL_CODE(FILE_DEVICE_SMARTCARD, function, METHOD_BUFFERED, FILE_ANY_ACCESS);
}

enum : ULONG {
    kEcho = code(1),    // the input reversed, as much as the output holds
    kAnswer = code(2),  // completes with the status and information the input names
    kQueue = code(3),   // pends, cancellable, until cancelled or the handle is cleaned up
    kHold = code(4),    // pends, not cancellable, until the test completes it
    kLater = code(5),   // completed 2 s later by the driver's system thread
    kDpc = code(6),     // completed by a DPC
    kCompleteTwice = code(7),
    kCompleteWithCancelRoutine = code(8),
    kReturnWithoutCompleting = code(9),
    kPendingUnmarked = code(10),
    kMarkedButCompleted = code(11),
    kCountStale = code(12),  // answers how many bytes past the input are not zero
};

using vktest::Counted;

// Recorded when a request arrives, before it is completed. The tests compare the two pointers as
// identities and do not follow them.
struct Seen {
    UCHAR major;
    PDEVICE_OBJECT device;
    PFILE_OBJECT file;
};

// Describes the latest device control request only; deviceControl overwrites it each time. The
// buffer flag tells whether a system buffer was supplied at all.
struct Parameters {
    ULONG input = 0;
    ULONG output = 0;
    ULONG code = 0;
    bool buffer = false;
};

// State shared by the driver's callbacks, which reach it through g_echo, and the test, which owns
// it as a fixture member. The mutex covers the records that dispatch and completeLater write; the
// queue has its own lock.
struct EchoDriver {
    std::mutex lock;  // the test's view of what the driver saw
    std::vector<Seen> seen;
    Parameters parameters;
    NTSTATUS createStatus = STATUS_SUCCESS;

    std::vector<PIRP> queue;  // under the cancel spin lock
    // The kHold request. The driver keeps only the pointer, and the test itself completes the
    // request with completeWith.
    PIRP held = nullptr;
    int cancelled = 0;
    BOOLEAN sawCancel = FALSE;
    // This and completionIrql start at a level that no test expects, so a routine that never ran
    // cannot pass for one that ran at the right level.
    KIRQL cancelIrql = HIGH_LEVEL;
    KIRQL routineIrql = PASSIVE_LEVEL;
    KIRQL completionIrql = HIGH_LEVEL;

    HANDLE thread = nullptr;
    PVOID threadObject = nullptr;
    KEVENT work{};
    // Set before work is signalled and read by the worker after its wait, so the wake-up that ends
    // the thread is told apart from one that brings a request.
    bool stopping = false;
    // A single slot that the worker reads after its delay, so only one kLater request may be
    // outstanding at a time.
    PIRP later = nullptr;
};

// The callbacks dereference this without a check: it has to be set before the driver loads and
// stay set until its unload has finished.
EchoDriver* g_echo = nullptr;

// Both IoStatus fields must be filled in before IoCompleteRequest, which gives the request away.
// Callers must not touch the irp afterwards, so they return the status from their own copy.
void completeWith(PIRP irp, NTSTATUS status, ULONG_PTR information) {
    irp->IoStatus.Status = status;
    irp->IoStatus.Information = information;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// Shared ending of kLater and kDpc, run by the worker thread or by the DPC. It writes one byte, so
// the request must have a buffer of at least one byte; the tests ask for an output of 1.
void completeLater(PIRP irp) {
    *static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer) = 0x5A;
    {
        // The IRQL is stored before the completion, because completing lets the waiting test go on
        // and read it. The scope frees the mutex first, since that test takes the same one.
        std::lock_guard<std::mutex> lock(g_echo->lock);
        g_echo->completionIrql = KeGetCurrentIrql();
    }
    completeWith(irp, STATUS_SUCCESS, 1);
}

// Sleeps on work and handles one kLater request per signal. The thread ends only through stopping,
// which unload sets.
VOID worker(PVOID) {
    for (;;) {
        KeWaitForSingleObject(&g_echo->work, Executive, KernelMode, FALSE, NULL);
        if (g_echo->stopping) return;
        LARGE_INTEGER delay;
        // A negative value means an interval relative to now, in units of 100 ns: 2 s is
        // 2,000,000,000 ns, which gives -20,000,000.
        delay.QuadPart = -2 * kSecond / 100;
        KeDelayExecutionThread(KernelMode, FALSE, &delay);
        completeLater(g_echo->later);
    }
}

VOID completeFromDpc(PKDPC dpc, PVOID irp, PVOID, PVOID) {
    // queueDpc allocates a KDPC for each request and this routine owns it from here on. The tag
    // must match the one used for the allocation.
    ExFreePoolWithTag(dpc, kPoolTag);
    completeLater(static_cast<PIRP>(irp));
}

void queueDpc(PIRP irp) {
    // Nonpaged memory, because the DPC is used at DISPATCH_LEVEL, where a page fault cannot be
    // served. One object per request lets several callers have DPCs queued at once.
    auto* dpc = static_cast<PKDPC>(ExAllocatePoolWithTag(NonPagedPool, sizeof(KDPC), kPoolTag));
    // The irp travels as the deferred context and arrives as the second argument of
    // completeFromDpc.
    KeInitializeDpc(dpc, completeFromDpc, irp);
    KeInsertQueueDpc(dpc, NULL, NULL);
}

// Called with the cancel spin lock held, which also guards the queue.
VOID cancelQueued(PDEVICE_OBJECT, PIRP irp) {
    // These records let the test check the conditions under which the routine was called. They are
    // taken while the lock is held, since releasing it changes the IRQL.
    g_echo->routineIrql = KeGetCurrentIrql();
    g_echo->sawCancel = irp->Cancel;
    g_echo->cancelIrql = irp->CancelIrql;
    ++g_echo->cancelled;
    // Taken off the queue while the lock is still held, so that a cleanup running next cannot find
    // the request and complete it a second time.
    std::erase(g_echo->queue, irp);
    // The canceller's IRQL was saved in the irp when it took the lock, so the release has to
    // restore that value. It must happen before the completion, after which the irp may no longer
    // be read.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    completeWith(irp, STATUS_CANCELLED, 0);
}

NTSTATUS queueCancellable(PIRP irp) {
    // Marked before the request is visible to others: once the lock is released below, a cancel or
    // a cleanup may complete it at any moment.
    IoMarkIrpPending(irp);
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    // The routine is set and the request queued under one hold of the lock, so a canceller finds
    // either both done or neither. With a gap between them, cancelQueued could run before the
    // request was in the queue and leave a dead pointer there.
    IoSetCancelRoutine(irp, cancelQueued);
    g_echo->queue.push_back(irp);
    IoReleaseCancelSpinLock(irql);
    return STATUS_PENDING;
}

// Completes every queued request of the file being cleaned up, as a driver must.
void flushQueue(PFILE_OBJECT file) {
    // Requests are gathered here under the lock and completed after its release, so that no
    // completion runs while the spin lock is held.
    std::vector<PIRP> flushed;
    KIRQL irql;
    IoAcquireCancelSpinLock(&irql);
    std::erase_if(g_echo->queue, [&](PIRP irp) {
        // Requests made through other handles to the same device stay queued.
        if (IoGetCurrentIrpStackLocation(irp)->FileObject != file) return false;
        // Without its routine the request can no longer reach cancelQueued, so this function alone
        // completes it. Completing it with the routine still set would also break the rule that
        // kCompleteWithCancelRoutine exercises.
        IoSetCancelRoutine(irp, NULL);
        flushed.push_back(irp);
        return true;
    });
    IoReleaseCancelSpinLock(irql);
    for (PIRP irp : flushed) completeWith(irp, STATUS_CANCELLED, 0);
}

// Works in place in the shared buffer. Input 1 2 3 4 5 6 with an output of 2 becomes 6 5 4 3 2 1,
// and an information of 2 returns 6 5. With both lengths zero the ranges are empty, so a null
// buffer is never dereferenced.
NTSTATUS echo(PIRP irp, const IO_STACK_LOCATION& stack) {
    const ULONG in = stack.Parameters.DeviceIoControl.InputBufferLength;
    const ULONG out = stack.Parameters.DeviceIoControl.OutputBufferLength;
    auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    std::reverse(buffer, buffer + in);
    // The whole buffer is the driver's to write: max(in, out) bytes.
    std::fill(buffer + in, buffer + std::max(in, out), UCHAR{0xEE});
    completeWith(irp, STATUS_SUCCESS, std::min(in, out));
    return STATUS_SUCCESS;
}

// The input must hold at least eight bytes, a status followed by an information value. The
// information is passed on unchecked against the output size, which lets a test claim more bytes
// than there is room for.
NTSTATUS answer(PIRP irp, const IO_STACK_LOCATION& stack) {
    auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    NTSTATUS status;
    ULONG information;
    // Both values are copied out first because the fill below overwrites the same buffer.
    std::memcpy(&status, buffer, sizeof(status));
    std::memcpy(&information, buffer + sizeof(status), sizeof(information));
    std::fill(buffer, buffer + stack.Parameters.DeviceIoControl.OutputBufferLength, UCHAR{0xA5});
    completeWith(irp, status, information);
    return status;
}

// Looks only at the bytes beyond the input: with 2 in and 300 out it examines 298. When the output
// is no longer than the input the range is empty and the count is 0.
NTSTATUS countStale(PIRP irp, const IO_STACK_LOCATION& stack) {
    const ULONG in = stack.Parameters.DeviceIoControl.InputBufferLength;
    const ULONG out = stack.Parameters.DeviceIoControl.OutputBufferLength;
    auto* buffer = static_cast<UCHAR*>(irp->AssociatedIrp.SystemBuffer);
    const auto stale = static_cast<ULONG>(
        std::count_if(buffer + in, buffer + std::max(in, out), [](UCHAR b) { return b != 0; }));
    // The count is finished before this line writes over the start of the buffer. The buffer needs
    // room for four bytes, so callers ask for at least that much output.
    std::memcpy(buffer, &stale, sizeof(stale));
    completeWith(irp, STATUS_SUCCESS, sizeof(stale));
    return STATUS_SUCCESS;
}

NTSTATUS deviceControl(PDEVICE_OBJECT device, PIRP irp) {
    // This refers to memory belonging to the irp, so the handlers read what they need from it
    // before they complete the request.
    const IO_STACK_LOCATION& stack = *IoGetCurrentIrpStackLocation(irp);
    {
        // The request is recorded before any handler can complete it, so a caller that has its
        // result also finds the record. The scope ends before the switch because kDpc and kLater
        // lead to completeLater, which takes the same non-recursive mutex.
        std::lock_guard<std::mutex> lock(g_echo->lock);
        g_echo->seen.push_back({stack.MajorFunction, device, stack.FileObject});
        g_echo->parameters = {stack.Parameters.DeviceIoControl.InputBufferLength,
                              stack.Parameters.DeviceIoControl.OutputBufferLength,
                              stack.Parameters.DeviceIoControl.IoControlCode,
                              irp->AssociatedIrp.SystemBuffer != nullptr};
    }
    switch (stack.Parameters.DeviceIoControl.IoControlCode) {
        case kEcho:
            return echo(irp, stack);
        case kAnswer:
            return answer(irp, stack);
        case kCountStale:
            return countStale(irp, stack);
        case kQueue:
            return queueCancellable(irp);
        case kHold:
            // No cancel routine is set, so a cancel can only mark this request; it stays pending
            // until the test completes it.
            IoMarkIrpPending(irp);
            g_echo->held = irp;
            return STATUS_PENDING;
        case kLater:
            IoMarkIrpPending(irp);
            // Stored before the event is set, since the worker may wake at once and take the
            // request from this field.
            g_echo->later = irp;
            KeSetEvent(&g_echo->work, IO_NO_INCREMENT, FALSE);
            return STATUS_PENDING;
        case kDpc:
            // Marked before the DPC is queued, because the DPC may complete the request before
            // queueDpc returns.
            IoMarkIrpPending(irp);
            queueDpc(irp);
            return STATUS_PENDING;
        case kCompleteTwice:
            completeWith(irp, STATUS_SUCCESS, 0);
            // The first completion already gave the irp away. This second one is the broken rule,
            // and the test expects it to be reported as IrpCompletedTwice.
            IoCompleteRequest(irp, IO_NO_INCREMENT);
            return STATUS_SUCCESS;
        case kCompleteWithCancelRoutine:
            // The routine is still set when the request completes, which is the broken rule here.
            // The request never enters the queue.
            IoSetCancelRoutine(irp, cancelQueued);
            completeWith(irp, STATUS_SUCCESS, 0);
            return STATUS_SUCCESS;
        case kReturnWithoutCompleting:
            // No one completes this irp. The test expects the returned error to reach the caller
            // as the result, together with an IrpNotCompleted report.
            return STATUS_IO_DEVICE_ERROR;
        case kPendingUnmarked:
            // The DPC does complete the request; what is broken is returning STATUS_PENDING
            // without IoMarkIrpPending. The next case is the opposite mismatch, marked but
            // returning a final status.
            queueDpc(irp);
            return STATUS_PENDING;
        case kMarkedButCompleted:
            IoMarkIrpPending(irp);
            completeWith(irp, STATUS_SUCCESS, 0);
            return STATUS_SUCCESS;
        default:
            completeWith(irp, STATUS_INVALID_DEVICE_REQUEST, 0);
            return STATUS_INVALID_DEVICE_REQUEST;
    }
}

// Serves three major functions. The status chosen by the test applies to a create alone, so a
// cleanup or a close succeeds even while creates are being refused.
NTSTATUS createCleanupClose(PDEVICE_OBJECT device, PIRP irp) {
    const IO_STACK_LOCATION& stack = *IoGetCurrentIrpStackLocation(irp);
    NTSTATUS status = STATUS_SUCCESS;
    {
        std::lock_guard<std::mutex> lock(g_echo->lock);
        g_echo->seen.push_back({stack.MajorFunction, device, stack.FileObject});
        if (stack.MajorFunction == IRP_MJ_CREATE) status = g_echo->createStatus;
    }
    // The queued requests of this handle are finished before the cleanup itself is completed. A
    // close waits for outstanding requests, and nothing else would end these.
    if (stack.MajorFunction == IRP_MJ_CLEANUP) flushQueue(stack.FileObject);
    completeWith(irp, status, 0);
    return status;
}

// The order matters: stop the worker, wait until it has ended, release it, and only then remove
// the links and devices. The loop rereads the head of the driver's device list after each deletion
// until the list is empty.
VOID unload(PDRIVER_OBJECT driver) {
    g_echo->stopping = true;
    KeSetEvent(&g_echo->work, IO_NO_INCREMENT, FALSE);
    // The thread runs this driver's code and uses g_echo, so unloading may not go on until it has
    // returned.
    KeWaitForSingleObject(g_echo->threadObject, Executive, KernelMode, FALSE, NULL);
    // The object pointer and the handle are two separate references, taken in entry, and each is
    // given back.
    ObDereferenceObject(g_echo->threadObject);
    ZwClose(g_echo->thread);
    IoDeleteSymbolicLink(Counted(kLinkA).get());
    IoDeleteSymbolicLink(Counted(kLinkB).get());
    while (driver->DeviceObject != nullptr) IoDeleteDevice(driver->DeviceObject);
}

NTSTATUS entry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    driver->DriverUnload = unload;
    driver->MajorFunction[IRP_MJ_CREATE] = createCleanupClose;
    driver->MajorFunction[IRP_MJ_CLEANUP] = createCleanupClose;
    driver->MajorFunction[IRP_MJ_CLOSE] = createCleanupClose;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = deviceControl;
    // Both creations write to this variable and it is not read again. The fixture finds the
    // devices through the driver's own list.
    PDEVICE_OBJECT device = nullptr;
    // STATUS_SUCCESS is zero, so the chain stops at the first call that returns anything else. The
    // devices come before the links that name them.
    if (IoCreateDevice(driver, 0, Counted(kNameA).get(), FILE_DEVICE_SMARTCARD, 0, FALSE, &device) ||
        IoCreateDevice(driver, 0, Counted(kNameB).get(), FILE_DEVICE_SMARTCARD, 0, TRUE, &device) ||
        IoCreateSymbolicLink(Counted(kLinkA).get(), Counted(kNameA).get()) ||
        IoCreateSymbolicLink(Counted(kLinkB).get(), Counted(kNameB).get())) {
        return STATUS_UNSUCCESSFUL;
    }
    // Initialized before the thread exists, because the worker waits on it straight away. A
    // synchronization event resets itself when it releases a wait, so one signal gives one pass of
    // the loop.
    KeInitializeEvent(&g_echo->work, SynchronizationEvent, FALSE);
    // The thread is also referenced as an object, because KeWaitForSingleObject in unload takes an
    // object and not a handle.
    return PsCreateSystemThread(&g_echo->thread, THREAD_ALL_ACCESS, NULL, NULL, NULL, worker, NULL) ||
                   ObReferenceObjectByHandle(g_echo->thread, THREAD_ALL_ACCESS, PsThreadType, KernelMode,
                                             &g_echo->threadObject, NULL)
               ? STATUS_UNSUCCESSFUL
               : STATUS_SUCCESS;
}

// Sorted, so that an expected list does not depend on the order in which violations were reported.
std::vector<Check> takeChecks() {
    std::vector<Check> checks;
    for (const auto& v : host::verifier::takeViolations()) checks.push_back(v.check);
    std::sort(checks.begin(), checks.end());
    return checks;
}

// Takes int values so that a list of int variables such as {t, round} compiles; a braced list of
// bytes would reject them as narrowing. Each value keeps its low eight bits.
std::vector<std::uint8_t> bytes(std::initializer_list<int> values) {
    std::vector<std::uint8_t> b;
    for (int v : values) b.push_back(static_cast<std::uint8_t>(v));
    return b;
}

// The driver loaded on the virtual clock, which must be in place before its thread first waits.
class Caller : public ::testing::Test {
protected:
    void SetUp() override {
        host::useVirtualClock();
        // Must precede loadDriver, whose call to entry already uses the event and thread fields
        // through this pointer.
        g_echo = &echo_;
        const host::io::LoadResult loaded = host::io::loadDriver(entry, u"Vk7310Echo");
        ASSERT_EQ(loaded.status, STATUS_SUCCESS);
        driver_ = loaded.driver;
        const std::vector<PDEVICE_OBJECT> devices = host::io::devices(driver_);
        // The device list starts with the newest device, so the second one created, kNameB, comes
        // first.
        deviceB_ = devices.at(0);
        deviceA_ = devices.at(1);
    }
    void TearDown() override {
        // Tests may leave handles open and rely on this. Closing needs a loaded driver, which has
        // to answer the cleanup and the close, so it comes before the unload.
        for (const host::io::OpenHandle& open : host::io::openHandles()) host::io::close(open.handle);
        if (driver_) host::io::unloadDriver(driver_);
        g_echo = nullptr;
    }

    host::io::Handle openA() {
        // EXPECT is used because a fatal ASSERT cannot appear in a function that returns a value.
        const host::io::OpenResult opened = host::io::open(kLinkA);
        EXPECT_EQ(opened.status, STATUS_SUCCESS);
        return opened.handle;
    }

    std::vector<Seen> seen() {
        // Returns a copy made under the lock, so a test can inspect it while the driver goes on
        // recording.
        std::lock_guard<std::mutex> lock(echo_.lock);
        return echo_.seen;
    }

    EchoDriver echo_;
    PDRIVER_OBJECT driver_ = nullptr;
    PDEVICE_OBJECT deviceA_ = nullptr;
    PDEVICE_OBJECT deviceB_ = nullptr;
};

TEST_F(Caller, OpenFollowsLinksToTheDeviceTheyName) {
    // Creating a link does not require its target to exist; the missing device shows only when the
    // link is opened.
    ASSERT_EQ(IoCreateSymbolicLink(Counted(u"\\??\\Dangling").get(), Counted(u"\\Device\\Gone").get()),
              STATUS_SUCCESS);
    // A link to itself: following it has to end in a failure rather than go on for ever.
    ASSERT_EQ(IoCreateSymbolicLink(Counted(u"\\??\\Loop").get(), Counted(u"\\??\\Loop").get()),
              STATUS_SUCCESS);
    struct Case {
        std::u16string name;
        NTSTATUS expected;
        PDEVICE_OBJECT reaches;
    };
    const Case cases[] = {
        {kLinkA, STATUS_SUCCESS, deviceA_},
        {u"\\\\.\\Echo0", STATUS_SUCCESS, deviceA_},
        {u"\\??\\ECHO1", STATUS_SUCCESS, deviceB_},
        {kNameA, STATUS_SUCCESS, deviceA_},
        {u"\\Device\\Echo", STATUS_OBJECT_NAME_NOT_FOUND, nullptr},  // kNameA up to its zero
        {u"\\DosDevices\\Dangling", STATUS_OBJECT_NAME_NOT_FOUND, nullptr},
        {u"\\DosDevices\\Loop", STATUS_OBJECT_NAME_NOT_FOUND, nullptr},
        {u"", STATUS_OBJECT_NAME_INVALID, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name.size());
        // Taken afresh for each case, because a successful one adds three records: the create
        // checked here, then the cleanup and the close.
        const std::size_t before = seen().size();
        const host::io::OpenResult opened = host::io::open(c.name);
        EXPECT_EQ(opened.status, c.expected);
        if (opened.status != STATUS_SUCCESS) {
            EXPECT_EQ(seen().size(), before) << "the driver saw nothing";
            continue;
        }
        ASSERT_EQ(seen().size(), before + 1);
        EXPECT_EQ(seen().back().major, IRP_MJ_CREATE);
        EXPECT_EQ(seen().back().device, c.reaches);
        EXPECT_EQ(host::io::close(opened.handle), STATUS_SUCCESS);
    }
    // The driver's unload removes just its own two links, so the test deletes the ones it made.
    IoDeleteSymbolicLink(Counted(u"\\??\\Dangling").get());
    IoDeleteSymbolicLink(Counted(u"\\??\\Loop").get());
}

TEST_F(Caller, AnExclusiveDeviceAndARefusedCreateGiveNoHandle) {
    const host::io::OpenResult first = host::io::open(kLinkB);
    ASSERT_EQ(first.status, STATUS_SUCCESS);
    EXPECT_EQ(host::io::open(kLinkB).status, STATUS_ACCESS_DENIED);
    EXPECT_EQ(host::io::close(first.handle), STATUS_SUCCESS);

    // The first handle is closed by now, so the refusal comes from the driver's create and not
    // from the exclusive rule. The refused open must leave no reference behind either.
    echo_.createStatus = STATUS_SHARING_VIOLATION;
    const host::io::OpenResult refused = host::io::open(kLinkB);
    EXPECT_EQ(refused.status, STATUS_SHARING_VIOLATION);
    EXPECT_EQ(refused.handle, 0u);
    EXPECT_TRUE(host::io::openHandles().empty());
    EXPECT_EQ(deviceB_->ReferenceCount, 0);
}

TEST_F(Caller, AnIoctlCarriesItsInputInOneBufferAndReturnsTheOutput) {
    const host::io::Handle handle = openA();
    struct Case {
        std::vector<std::uint8_t> input;
        std::size_t outputSize;
        std::vector<std::uint8_t> output;
    };
    // Output room beyond the input, a truncated reply, room without input, and neither. A
    // truncated reply starts with the last input byte because the driver reverses before the copy
    // is cut.
    const Case cases[] = {
        {bytes({1, 2, 3}), 8, bytes({3, 2, 1})},
        {bytes({1, 2, 3, 4, 5, 6}), 2, bytes({6, 5})},
        {{}, 4, {}},
        {{}, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.input.size() << " in, " << c.outputSize << " out");
        const host::io::IoResult result = host::io::deviceIoControl(handle, kEcho, c.input, c.outputSize);
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        EXPECT_EQ(result.information, std::min(c.input.size(), c.outputSize));
        EXPECT_EQ(result.output, c.output);
        // Held only to the end of this iteration; the next request's dispatch needs the same
        // mutex.
        std::lock_guard<std::mutex> lock(echo_.lock);
        EXPECT_EQ(echo_.parameters.input, c.input.size());
        EXPECT_EQ(echo_.parameters.output, c.outputSize);
        EXPECT_EQ(echo_.parameters.code, ULONG{kEcho});
        // The system buffer is missing only when both lengths are zero.
        EXPECT_EQ(echo_.parameters.buffer, !c.input.empty() || c.outputSize > 0);
    }
}

TEST_F(Caller, WhatComesBackIsBoundedByInformationAndTheOutputAndNothingForAnError) {
    const host::io::Handle handle = openA();
    struct Case {
        NTSTATUS status;
        ULONG information;
        std::size_t copied;
    };
    // An information of 100 with 4 bytes of output copies 4 bytes, yet the result still reports
    // 100. The error case copies nothing although it claims 4.
    const Case cases[] = {
        {STATUS_SUCCESS, 2, 2},
        {STATUS_SUCCESS, 100, 4},
        {STATUS_BUFFER_OVERFLOW, 4, 4},  // a warning still carries its data
        {STATUS_INVALID_PARAMETER, 4, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.status << " " << c.information);
        // Laid out the way answer reads it: four bytes of status, then four of information.
        std::vector<std::uint8_t> input(8);
        std::memcpy(input.data(), &c.status, 4);
        std::memcpy(input.data() + 4, &c.information, 4);
        const host::io::IoResult result = host::io::deviceIoControl(handle, kAnswer, input, 4);
        EXPECT_EQ(result.status, c.status);
        EXPECT_EQ(result.information, c.information);
        EXPECT_EQ(result.output, std::vector<std::uint8_t>(c.copied, 0xA5));
    }
}

// The platform keeps system buffers for the next requests; what a driver wrote into one, its
// reply and whatever else, is never there for the driver of a later request to see.
TEST_F(Caller, ARequestsBufferHoldsItsInputAndZerosWhateverTheRequestBeforeWrote) {
    const host::io::Handle handle = openA();
    struct Case {
        NTSTATUS dirtiedWith;  // the status of the request that fills its whole buffer
        std::size_t dirtied;   // its output size
        std::size_t checked;   // the output size of the request that looks
    };
    const Case cases[] = {
        {STATUS_SUCCESS, 65548, 65548},           // a daemon's reply room, twice
        {STATUS_SUCCESS, 65548, 300},             // a large buffer kept, a small request
        {STATUS_INVALID_PARAMETER, 4096, 4096},   // an error carries nothing back
        {STATUS_SUCCESS, 100, 5000},              // a larger request than the one before
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.dirtied << " then " << c.checked);
        std::vector<std::uint8_t> answer(8);
        // With zero information the reply is empty, while the driver has still filled the whole
        // output length of the buffer with 0xA5.
        const ULONG information = 0;
        std::memcpy(answer.data(), &c.dirtiedWith, 4);
        std::memcpy(answer.data() + 4, &information, 4);
        // Several at once, so that every kept buffer is a dirtied one.
        std::vector<host::io::Request> dirtying;
        for (int i = 0; i < 4; ++i) {
            dirtying.push_back(host::io::deviceIoControlOverlapped(handle, kAnswer, answer, c.dirtied));
        }
        for (host::io::Request& r : dirtying) ASSERT_TRUE(r.wait());
        dirtying.clear();
        // Two non-zero input bytes: a count that wrongly began at the start of the buffer would
        // give at least 2 instead of 0.
        const std::vector<std::uint8_t> input = bytes({7, 7});
        const host::io::IoResult result = host::io::deviceIoControl(handle, kCountStale, input, c.checked);
        ASSERT_EQ(result.status, STATUS_SUCCESS);
        ASSERT_EQ(result.output.size(), 4u);
        // Starts at a failing value, so the check passes only if the driver's answer was really
        // copied in.
        ULONG stale = 1;
        std::memcpy(&stale, result.output.data(), 4);
        EXPECT_EQ(stale, 0u);
    }
}

TEST_F(Caller, CloseSendsCleanupThenCloseOnTheHandlesOwnFileObject) {
    const host::io::Handle first = openA();
    const host::io::Handle second = openA();
    EXPECT_NE(first, second);
    EXPECT_EQ(deviceA_->ReferenceCount, 2);
    host::io::deviceIoControl(first, kEcho, bytes({1}), 1);
    EXPECT_EQ(host::io::close(first), STATUS_SUCCESS);

    const std::vector<Seen> all = seen();
    // Two creates, one device control, then the cleanup and the close of the first handle.
    ASSERT_EQ(all.size(), 5u);
    const PFILE_OBJECT file = all[0].file;
    EXPECT_NE(all[1].file, file) << "each open has its own file object";
    const UCHAR expected[] = {IRP_MJ_DEVICE_CONTROL, IRP_MJ_CLEANUP, IRP_MJ_CLOSE};
    // The offset of 2 skips the creates; the remaining three must all carry the file object of the
    // first open.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(all[i + 2].major, expected[i]);
        EXPECT_EQ(all[i + 2].file, file);
    }
    EXPECT_EQ(host::io::close(first), STATUS_INVALID_HANDLE);
    EXPECT_EQ(host::io::deviceIoControl(first, kEcho, {}, 0).status, STATUS_INVALID_HANDLE);
    // Zero is what a refused open returns as its handle, so it must never be accepted as an open
    // one.
    EXPECT_EQ(host::io::close(0), STATUS_INVALID_HANDLE);
    EXPECT_EQ(host::io::close(second), STATUS_SUCCESS);
    EXPECT_EQ(deviceA_->ReferenceCount, 0);
}

TEST_F(Caller, APendingRequestWaitsForWhoeverCompletesIt) {
    const host::io::Handle handle = openA();
    struct Case {
        const char* by;
        ULONG code;
        Nanos takes;
        KIRQL irql;
    };
    // The worker's delay costs 2 s of virtual time, while the DPC completes the request without
    // moving the clock.
    const Case cases[] = {
        {"a system thread after a delay", kLater, 2 * kSecond, PASSIVE_LEVEL},
        {"a DPC", kDpc, 0, DISPATCH_LEVEL},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.by);
        const Nanos start = host::now();
        // One byte of output gives the request the buffer that completeLater writes into.
        const host::io::IoResult result = host::io::deviceIoControl(handle, c.code, {}, 1);
        EXPECT_EQ(host::now() - start, c.takes) << "the caller's wait let virtual time run";
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        EXPECT_EQ(result.output, bytes({0x5A}));
        std::lock_guard<std::mutex> lock(echo_.lock);
        EXPECT_EQ(echo_.completionIrql, c.irql);
    }
}

TEST_F(Caller, AnOverlappedWaitTimesOutAndACancelCompletesTheRequest) {
    const host::io::Handle handle = openA();
    host::io::Request request = host::io::deviceIoControlOverlapped(handle, kQueue, {}, 0);
    const Nanos start = host::now();
    // Running out of time ends only the wait; the request stays in the driver's queue and can
    // still be cancelled.
    EXPECT_FALSE(request.wait(kSecond));
    EXPECT_EQ(host::now() - start, kSecond);
    EXPECT_FALSE(request.completed());
    EXPECT_EQ(request.result().status, STATUS_PENDING);

    // Cancelled from above PASSIVE_LEVEL, so that the IRQL handed to the routine shows.
    KIRQL before;
    KeRaiseIrql(APC_LEVEL, &before);
    // The cancel runs cancelQueued on this thread: the lock raises it from APC_LEVEL to
    // DISPATCH_LEVEL, and the routine's release brings it back to APC_LEVEL.
    EXPECT_TRUE(request.cancel());
    EXPECT_EQ(KeGetCurrentIrql(), APC_LEVEL) << "the routine released the lock to the canceller's IRQL";
    KeLowerIrql(before);
    EXPECT_TRUE(request.wait(0));
    EXPECT_EQ(request.result().status, STATUS_CANCELLED);
    EXPECT_EQ(echo_.cancelled, 1);
    EXPECT_TRUE(echo_.sawCancel);
    EXPECT_EQ(echo_.cancelIrql, APC_LEVEL);
    EXPECT_EQ(echo_.routineIrql, DISPATCH_LEVEL) << "under the cancel spin lock";
    EXPECT_FALSE(request.cancel()) << "nothing left to cancel";
}

// The tool asks for it: on the virtual clock, a wait that nothing can end ends at once with
// the request still pending, while a wait that a deadline can end is left alone.
TEST_F(Caller, AWaitNothingCanEndEndsAtOnceWhenAskedTo) {
    const host::io::Handle handle = openA();
    host::setEndWaitsNothingCanEnd(true);
    host::io::Request held = host::io::deviceIoControlOverlapped(handle, kHold, {}, 0);
    const Nanos start = host::now();
    // The kHold request has no completer and no deadline, so the wait gives up without moving
    // virtual time.
    EXPECT_FALSE(held.wait());
    EXPECT_EQ(host::now(), start);
    EXPECT_EQ(held.result().status, STATUS_PENDING);
    host::io::Request later = host::io::deviceIoControlOverlapped(handle, kLater, {}, 1);
    // The worker's delay is a deadline that can end this wait, so it runs its full 2 s under the
    // same setting.
    EXPECT_TRUE(later.wait());
    EXPECT_EQ(host::now() - start, 2 * kSecond);
    // The setting outlives the fixture, so it is put back here. The held request is completed
    // next, because closing the handle in TearDown waits for outstanding requests.
    host::setEndWaitsNothingCanEnd(false);
    completeWith(echo_.held, STATUS_SUCCESS, 0);
    EXPECT_TRUE(held.wait(0));
}

TEST_F(Caller, ARequestWithoutACancelRoutineIsOnlyMarkedCancelled) {
    const host::io::Handle handle = openA();
    host::io::Request request = host::io::deviceIoControlOverlapped(handle, kHold, {}, 0);
    ASSERT_EQ(request.irp(), echo_.held);
    // False means that no cancel routine ran. The flag in the irp is set all the same, and
    // completion is left to whoever holds the request.
    EXPECT_FALSE(request.cancel());
    EXPECT_TRUE(echo_.held->Cancel);
    EXPECT_FALSE(request.completed());

    completeWith(echo_.held, STATUS_CANCELLED, 0);
    EXPECT_TRUE(request.wait(0));
    EXPECT_EQ(request.result().status, STATUS_CANCELLED);
    // Drops the caller's hold, so the completion below comes from a driver that kept its pointer
    // too long. It must still be recognised as a second completion.
    request = host::io::Request();
    IoCompleteRequest(echo_.held, IO_NO_INCREMENT);  // after its caller let go of it
    EXPECT_EQ(takeChecks(), std::vector<Check>{Check::IrpCompletedTwice});
}

// One request the cleanup completes, one the driver's thread completes 2 s later: the close
// goes out after both.
TEST_F(Caller, CloseWaitsForTheHandlesOutstandingRequests) {
    const host::io::Handle handle = openA();
    host::io::Request queued = host::io::deviceIoControlOverlapped(handle, kQueue, {}, 0);
    host::io::Request inFlight = host::io::deviceIoControlOverlapped(handle, kLater, {}, 1);
    const Nanos start = host::now();
    EXPECT_EQ(host::io::close(handle), STATUS_SUCCESS);
    // The whole 2 s belong to the kLater request; the cleanup ends the queued one without any
    // delay.
    EXPECT_EQ(host::now() - start, 2 * kSecond);
    EXPECT_TRUE(queued.completed());
    EXPECT_EQ(queued.result().status, STATUS_CANCELLED);
    // flushQueue and cancelQueued both give STATUS_CANCELLED, so this counter is what tells the
    // two paths apart.
    EXPECT_EQ(echo_.cancelled, 0) << "completed by the cleanup, not cancelled";
    EXPECT_TRUE(inFlight.completed());
    EXPECT_EQ(inFlight.result().status, STATUS_SUCCESS);
    EXPECT_EQ(seen().back().major, IRP_MJ_CLOSE);
}

TEST_F(Caller, ARequestGivenUpWhilePendingIsCancelled) {
    const host::io::Handle handle = openA();
    { host::io::Request request = host::io::deviceIoControlOverlapped(handle, kQueue, {}, 0); }
    // Destroying the pending Request at the end of the scope above runs the cancel routine exactly
    // once, and that routine also empties the queue.
    EXPECT_EQ(echo_.cancelled, 1);
    EXPECT_TRUE(echo_.queue.empty());
}

TEST_F(Caller, RequestRulesADriverBreaksAreReported) {
    const host::io::Handle handle = openA();
    struct Case {
        const char* what;
        ULONG code;
        Check check;
        NTSTATUS status;
    };
    // Each case pairs one broken rule with the single report it must cause and the status the
    // caller still receives.
    const Case cases[] = {
        {"completed twice", kCompleteTwice, Check::IrpCompletedTwice, STATUS_SUCCESS},
        {"completed with a cancel routine", kCompleteWithCancelRoutine, Check::IrpCancelRoutineSet,
         STATUS_SUCCESS},
        {"returned without completing", kReturnWithoutCompleting, Check::IrpNotCompleted,
         STATUS_IO_DEVICE_ERROR},
        {"pending, not marked", kPendingUnmarked, Check::IrpPendingMismatch, STATUS_SUCCESS},
        {"marked, not pending", kMarkedButCompleted, Check::IrpPendingMismatch, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A bounded wait: a request nobody completes must fail the case, not hang the suite.
        host::io::Request request = host::io::deviceIoControlOverlapped(handle, c.code, {}, 1);
        if (!request.wait(kSecond)) {
            ADD_FAILURE() << "never completed";
            // Completes the request in the driver's place, so that the result can be read and the
            // remaining cases still run.
            completeWith(request.irp(), STATUS_UNSUCCESSFUL, 0);
        }
        EXPECT_EQ(request.result().status, c.status);
        EXPECT_EQ(takeChecks(), std::vector<Check>{c.check});
    }
    EXPECT_EQ(host::io::deviceIoControl(handle, kEcho, bytes({7}), 1).output, bytes({7}))
        << "the handle still works";
}

TEST_F(Caller, SeveralCallersUseTheirHandlesAtOnce) {
    constexpr int kCallers = 4;
    constexpr int kRounds = 25;
    std::vector<std::thread> callers;
    std::mutex failuresLock;
    int failures = 0;
    for (int t = 0; t < kCallers; ++t) {
        // The index is captured by value, because the loop changes t while earlier threads are
        // still using theirs.
        callers.emplace_back([&, t] {
            const host::io::OpenResult opened = host::io::open(kLinkA);
            int bad = opened.status == STATUS_SUCCESS ? 0 : 1;
            for (int round = 0; round < kRounds && bad == 0; ++round) {
                // The pair is different for every caller and round: caller 2 in round 5 sends 2 5
                // and expects 5 2, so a reply delivered to the wrong caller shows.
                const auto mine = bytes({t, round});
                bad += host::io::deviceIoControl(opened.handle, kEcho, mine, 2).output != bytes({round, t});
                bad += host::io::deviceIoControl(opened.handle, kDpc, {}, 1).output != bytes({0x5A});
            }
            bad += host::io::close(opened.handle) != STATUS_SUCCESS;
            // Each thread counts its own failures and adds them once under the lock; the check
            // itself is made on the test's thread.
            std::lock_guard<std::mutex> lock(failuresLock);
            failures += bad;
        });
    }
    {
        // A thread join is a wait the virtual clock cannot see. This object reports the thread as
        // blocked for that time, so the callers' own waits can still advance the clock.
        host::ExternalWait joining;
        for (std::thread& caller : callers) caller.join();
    }
    EXPECT_EQ(failures, 0);
    EXPECT_TRUE(host::io::openHandles().empty());
}

}  // namespace
