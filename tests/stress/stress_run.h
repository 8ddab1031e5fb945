// The stress run: caller threads sending mixed requests to two readers while a chaos thread
// inserts and removes cards, cancels presence waits, makes readers stop answering and come
// back, and closes and reopens the handles; then the driver is unloaded and what it left is
// counted. On the virtual clock a seed gives one schedule (the digest says which); on the real
// clock the threads run freely, for the soak.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "board/board.h"

namespace vkstress {

// The kinds of request the callers send; each has the statuses it may end with (stress_run.cpp).
enum class Kind {
    PowerCold,
    PowerWarm,
    PowerDown,
    SetProtocol,
    Transmit,
    GetAttribute,
    SetAttribute,
    GetState,
    VendorInfo,      // answered from the driver's record
    VendorCcid,      // a raw slot-status message through to the reader
    VendorResync,    // arms the resync timer, whose DPC may complete a presence wait
    VendorUnserialised,  // the code served without the device mutex, which the driver refuses
    IsPresent,
    IsAbsent,
};
inline constexpr std::size_t kKinds = 14;
const char* kindName(Kind kind);

enum class Fault { Insert, Remove, CancelWait, Withhold, HoldBusy, Reopen };
inline constexpr std::size_t kFaults = 6;
const char* faultName(Fault fault);

struct Options {
    vk7310::Board::Clock clock = vk7310::Board::Clock::Virtual;
    std::uint64_t seed = 1;
    unsigned callers = 8;           // shared out over the two readers
    unsigned chaosActions = 200;    // virtual clock: the run ends after these
    std::int64_t realDurationMs = 0;  // real clock: the run ends after this much time
    unsigned stallSeconds = 120;    // the watchdog's limit on a run without progress
    // Called by the run's sampler about once a second on the real clock, from its own thread.
    std::function<void()> sample;
};

struct Counters {
    std::array<std::atomic<std::uint64_t>, kKinds> sent{};
    std::array<std::atomic<std::uint64_t>, kKinds> completed{};
    std::array<std::atomic<std::uint64_t>, kFaults> faults{};
    std::uint64_t totalCompleted() const;
};

struct Report {
    std::vector<std::string> failures;  // empty when the run held every check
    std::uint64_t digest = 0;           // of every completion: kind, status, time, in order per thread
    std::int64_t platformNanos = 0;     // the platform clock when the last caller ended
    std::array<std::uint64_t, kKinds> completed{};
    std::array<std::uint64_t, kFaults> faults{};
    std::vector<std::pair<std::string, std::uint64_t>> statuses;  // "kind status" -> count
};

// Runs one stress round on a fresh board: plug two readers, load, stress, unload, count what
// is left, then load again and serve one power request. `counters`, when given, is updated as
// the run goes (the soak samples it).
Report run(const Options& options, Counters* counters = nullptr);

}  // namespace vkstress
