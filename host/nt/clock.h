// The platform clock. Every kernel notion of time (timers, delays, stalls, timer DPCs, system
// time) and the emulated hardware's latencies read this one clock.
//
// Two clocks are available. The real clock follows the host's monotonic clock and the
// platform's threads run freely. The virtual clock stands still until something moves it, so
// tests with deadlines of tens of seconds run instantly, and the platform runs as one virtual
// processor: exactly one participating thread runs at a time, handing the processor on only
// inside kernel calls (waits, stalls, timer polls, port accesses) by a fixed rule, so that the
// same program gives the same results, every figure of time included, on every run. Virtual
// time moves when
//   - a test advances it (advanceVirtualTime),
//   - a thread stalls the processor (KeStallExecutionProcessor consumes its interval),
//   - a thread polls an unexpired timer (KeReadStateTimer consumes a step that starts at 1 us
//     after each set and doubles with every further poll up to the poll quantum, so that a
//     wait whose condition holds at once costs next to nothing and a busy-wait on a deadline
//     terminates after about one poll per quantum), and
//   - no participating thread can run: time then jumps to the earliest deadline among the
//     waiters and timers, as in a discrete-event simulation.
// A thread takes part from its first call into the platform until it ends; on the virtual
// clock it holds the processor from then on except while it waits, so a thread that waits on
// something outside the platform (a host thread's end, a host condition) must say so with
// ExternalWait.
#pragma once

#include <cstdint>

namespace host {

// Nanoseconds on the platform clock, from the clock's own epoch (0 when it was installed).
using Nanos = std::int64_t;

constexpr Nanos kMicrosecond = 1000;
constexpr Nanos kMillisecond = 1000 * kMicrosecond;
constexpr Nanos kSecond = 1000 * kMillisecond;

Nanos now();
bool virtualTimeActive();

// Installs the real clock (the default). No thread may be waiting on the platform.
void useRealClock();
// Installs the virtual clock, starting at `start`. No thread may be waiting on the platform.
void useVirtualClock(Nanos start = 0);
// Moves virtual time forward and wakes the waiters whose deadlines have passed. Only valid
// while the virtual clock is installed; a no-op otherwise.
void advanceVirtualTime(Nanos delta);
// The largest step a poll of an unexpired timer consumes; default 1 ms.
void setVirtualPollQuantum(Nanos quantum);
Nanos virtualPollQuantum();

// On the virtual clock, when every thread waits and no deadline is left, nothing can end any
// of the waits. With this on, the oldest wait of a caller-side request (host::io) is then
// ended at once, the request still pending, instead of blocking for ever. Off by default:
// a test's host threads that have not yet called into the platform cannot be seen.
void setEndWaitsNothingCanEnd(bool on);

// Marks the calling thread as blocked outside the platform for the scope's life (joining a
// host thread, waiting on a host condition), so that virtual time may advance meanwhile.
class ExternalWait {
public:
    ExternalWait();
    ~ExternalWait();
    ExternalWait(const ExternalWait&) = delete;
    ExternalWait& operator=(const ExternalWait&) = delete;
};

}  // namespace host
