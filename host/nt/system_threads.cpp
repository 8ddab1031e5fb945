// System threads and the object manager's part in them: PsCreateSystemThread runs a routine
// on a host thread at PASSIVE_LEVEL; its handle and references keep the thread object, which
// becomes signalled when the thread ends, alive until the last of them is gone.
#include "nt/system_threads.h"

#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include "nt/fault_injection.h"
#include "nt/kernel_internal.h"

struct _OBJECT_TYPE {
    const char* name;
};

// Object types are compared by address, through PsThreadType; the name plays no part in the check.
static _OBJECT_TYPE g_threadType{"Thread"};
POBJECT_TYPE PsThreadType = &g_threadType;

namespace host::kernel {
namespace {

// Reported in ClientId->UniqueProcess for the threads PsCreateSystemThread starts.
constexpr ULONG_PTR kSystemProcessId = 4;
constexpr ULONG_PTR kHandleStep = 4;  // handle values are multiples of four, as the kernel's

// Guarded by the dispatcher lock. An entry in handles owns one reference to its object; objects
// owns none and only records which addresses are live thread objects, so a pointer can be checked
// without reading through it.
struct ObjectTable {
    std::unordered_map<HANDLE, _KTHREAD*> handles;
    std::unordered_set<const void*> objects;
    // Only grows: 0x100, then 0x104, then 0x108. A closed handle's value is therefore not handed
    // out again to a later thread, and a stale handle is simply not found.
    ULONG_PTR nextHandle = 0x100;
    std::size_t running = 0;
};

// Never destroyed, like the dispatcher database whose lock guards it.
ObjectTable& table() {
    static ObjectTable* t = new ObjectTable;
    return *t;
}

// The caller states how many references exist from the start: two for a thread created here
// (handle and running thread), one for a thread that only asked for its own object.
_KTHREAD* newThreadObject_locked(ULONG_PTR id, bool systemThread, LONG references) {
    auto* object = new _KTHREAD{};
    object->Header.Type = ThreadObject;
    // A dispatcher header gives its size in LONGs, not bytes.
    object->Header.Size = sizeof(_KTHREAD) / sizeof(LONG);
    object->Id = id;
    object->References = references;
    object->SystemThread = systemThread;
    table().objects.insert(object);
    return object;
}

// The address leaves the set before the memory is freed, so later checks reject it. The caller
// must not touch the object afterwards unless it holds another reference.
void dereference_locked(_KTHREAD* object) {
    if (--object->References > 0) return;
    table().objects.erase(object);
    delete object;
}

// Looks the address up without dereferencing it, so even a pointer to a deleted object can be
// passed. A miss is reported under the name in who, and the caller then leaves the object alone.
bool checkObject_locked(PVOID object, const char* who) {
    if (table().objects.count(object)) return true;
    verifier::report(verifier::Check::BadObject, formatted("%s on %p, not a thread object", who, object));
    return false;
}

// Body of the host thread. It adopts the id registered by the creator, runs the routine, and does
// the same ending work whether the routine returned or PsTerminateSystemThread threw.
void systemThreadMain(_KTHREAD* object, PKSTART_ROUTINE routine, PVOID context) {
    adoptThread(object->Id, object, true);
    try {
        routine(context);
    } catch (const ThreadTermination&) {
        // The thread asked to end; unwinding brought it here.
    }
    ThreadState& self = currentThread();
    if (self.irql != PASSIVE_LEVEL) {
        verifier::report(verifier::Check::IrqlMisuse,
                         formatted("system thread %lu ended at IRQL %u", (unsigned long)self.id, self.irql));
    }
    Lock lock(dispatcherLock());
    // Cleared first, because the next call drops the running thread's reference and may delete the
    // object.
    self.object = nullptr;
    endThreadObject_locked(object);
    // Done with the platform: whoever waited for this end may run now.
    retireThread_locked(self);
}

}  // namespace

bool isThreadObject_locked(const void* object) {
    return table().objects.count(object) != 0;
}

// The count falls before waiters are satisfied, so a thread woken by this end no longer finds it
// counted as running. The dereference comes last because it may delete the object the earlier
// steps use.
void endThreadObject_locked(_KTHREAD* object) {
    object->Header.SignalState = 1;
    if (object->SystemThread) --table().running;
    satisfyWaiters_locked(object);
    dereference_locked(object);
}

}  // namespace host::kernel

namespace host {

std::size_t runningSystemThreads() {
    kernel::Lock lock(kernel::dispatcherLock());
    return kernel::table().running;
}

std::uintptr_t platformThreadId() {
    return kernel::currentThread().id;
}

}  // namespace host

using host::kernel::currentThread;
using host::kernel::dispatcherLock;
using host::kernel::Lock;

// Object, handle and running count are all in place before the host thread starts, since its
// routine may finish before this call returns. The unnamed parameters are ignored.
NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG, POBJECT_ATTRIBUTES, HANDLE, PCLIENT_ID ClientId,
                              PKSTART_ROUTINE StartRoutine, PVOID StartContext) {
    currentThread();
    if (ThreadHandle == NULL || StartRoutine == NULL) return STATUS_INVALID_PARAMETER;
    if (NTSTATUS s; host::faults::failsNow(host::faults::Call::ThreadCreation, STATUS_INSUFFICIENT_RESOURCES, &s))
        return s;
    auto& table = host::kernel::table();
    Lock lock(dispatcherLock());
    // Registering the id here lets ClientId report it even if the new thread has not run yet.
    const ULONG_PTR id = host::kernel::preRegisterThread_locked();
    // One reference for the handle, one for the running thread.
    _KTHREAD* object = host::kernel::newThreadObject_locked(id, true, 2);
    const HANDLE handle = reinterpret_cast<HANDLE>(table.nextHandle);
    table.nextHandle += host::kernel::kHandleStep;
    table.handles[handle] = object;
    ++table.running;
    lock.unlock();

    try {
        std::thread(host::kernel::systemThreadMain, object, StartRoutine, StartContext).detach();
    } catch (const std::system_error&) {
        // No thread was started, so nothing else will drop the running thread's reference; the
        // object is deleted directly instead of counting down from two. The handle value is not
        // reused.
        lock.lock();
        table.handles.erase(handle);
        --table.running;
        table.objects.erase(object);
        delete object;
        host::kernel::cancelPreRegistration_locked(id);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    *ThreadHandle = handle;
    if (ClientId != NULL) {
        ClientId->UniqueProcess = reinterpret_cast<HANDLE>(host::kernel::kSystemProcessId);
        ClientId->UniqueThread = reinterpret_cast<HANDLE>(id);
    }
    return STATUS_SUCCESS;
}

// Does not return: the exception unwinds the routine's stack, running destructors, until
// systemThreadMain or, for a DPC, runNextDpc catches it. A catch (...) in the routine must
// rethrow, or the thread carries on.
NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus) {
    auto& self = currentThread();
    if (!self.systemThread) {
        host::verifier::report(
            host::verifier::Check::BadObject,
            host::kernel::formatted("PsTerminateSystemThread on thread %lu, not a system thread",
                                    (unsigned long)self.id));
    }
    throw host::kernel::ThreadTermination{ExitStatus};
}

PETHREAD PsGetCurrentThread() {
    return KeGetCurrentThread();
}

PKTHREAD KeGetCurrentThread() {
    auto& self = currentThread();
    // Read without the lock, as this is the calling thread's own state.
    if (self.object) return self.object;
    // Threads the platform did not start get their object on first request; it is theirs
    // until they end.
    Lock lock(dispatcherLock());
    self.object = host::kernel::newThreadObject_locked(self.id, false, 1);
    return self.object;
}

// Success adds a reference that the caller gives back with ObDereferenceObject; it outlives the
// handle. A NULL ObjectType skips the type check. The failing returns leave the count and *Object
// unchanged.
NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK, POBJECT_TYPE ObjectType, KPROCESSOR_MODE,
                                   PVOID* Object, PVOID) {
    currentThread();
    if (NTSTATUS s; host::faults::failsNow(host::faults::Call::ThreadReference, STATUS_INSUFFICIENT_RESOURCES, &s))
        return s;
    Lock lock(dispatcherLock());
    auto& handles = host::kernel::table().handles;
    auto it = handles.find(Handle);
    if (it == handles.end()) return STATUS_INVALID_HANDLE;
    if (ObjectType != NULL && ObjectType != PsThreadType) return STATUS_OBJECT_TYPE_MISMATCH;
    if (Object == NULL) return STATUS_INVALID_PARAMETER;
    ++it->second->References;
    *Object = it->second;
    return STATUS_SUCCESS;
}

VOID ObfReferenceObject(PVOID Object) {
    currentThread();
    Lock lock(dispatcherLock());
    if (!host::kernel::checkObject_locked(Object, "ObfReferenceObject")) return;
    ++static_cast<_KTHREAD*>(Object)->References;
}

VOID ObDereferenceObject(PVOID Object) {
    currentThread();
    Lock lock(dispatcherLock());
    if (!host::kernel::checkObject_locked(Object, "ObDereferenceObject")) return;
    host::kernel::dereference_locked(static_cast<_KTHREAD*>(Object));
}

// Drops the handle's reference only. Closing the handle of a running thread takes the count from 2
// to 1, and the thread's end takes it to 0 and deletes the object. A second close finds no entry
// and returns STATUS_INVALID_HANDLE.
NTSTATUS ZwClose(HANDLE Handle) {
    currentThread();
    Lock lock(dispatcherLock());
    auto& handles = host::kernel::table().handles;
    auto it = handles.find(Handle);
    if (it == handles.end()) return STATUS_INVALID_HANDLE;
    // Copied out first, because erasing the entry invalidates the iterator.
    _KTHREAD* object = it->second;
    handles.erase(it);
    host::kernel::dereference_locked(object);
    return STATUS_SUCCESS;
}
