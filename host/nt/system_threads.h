// Inspection of the threads that take part in the platform: the system threads the kernel
// runs for the driver, and the identity the kernel gives the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>

namespace host {

// System threads started by PsCreateSystemThread whose routine has not yet returned or
// terminated. A thread's end is counted before its thread object becomes signalled.
std::size_t runningSystemThreads();

// The calling thread's platform id: what a mutex it owns records in OwnerThread and what a
// spin lock it holds contains. Makes the calling thread take part in the platform.
std::uintptr_t platformThreadId();

}  // namespace host
