// The plans of the platform's injected failures, one per call, under one lock that is taken
// last: the calls consult it while holding their own.
#include "nt/fault_injection.h"

#include <array>
#include <mutex>

namespace host::faults {
namespace {

struct Names {
    Call call;
    std::string_view name;
};
// nameOf and callNamed both search this table, so a Call without a row would be shown as "?" and
// could not be named by a script.
constexpr Names kNames[] = {{Call::PoolAllocation, "pool"},
                            {Call::DeviceCreation, "device"},
                            {Call::LinkCreation, "link"},
                            {Call::ResourceClaim, "resources"},
                            {Call::LibraryInitialisation, "library"},
                            {Call::ThreadCreation, "thread"},
                            {Call::ThreadReference, "reference"}};

struct Plans {
    std::mutex lock;
    // Indexed by the enumerator's value, which works while Call counts up from 0 and kCalls lists
    // each enumerator once.
    std::array<std::optional<Plan>, std::size(kCalls)> plans;
};

// Never destroyed: system threads may still allocate at exit.
Plans& plans() {
    static Plans* p = new Plans;
    return *p;
}

std::optional<Plan>& planOf_locked(Call call) {
    return plans().plans[static_cast<std::size_t>(call)];
}

}  // namespace

void arm(Call call, Plan plan) {
    std::lock_guard<std::mutex> lock(plans().lock);
    // Replaces whatever is left of an earlier plan. A count of 0 must not be stored: failsNow
    // would decrement it to ~0u, which is kAlways.
    planOf_locked(call) = plan.count == 0 ? std::nullopt : std::optional<Plan>(plan);
}

void disarm(Call call) {
    std::lock_guard<std::mutex> lock(plans().lock);
    planOf_locked(call).reset();
}

void disarmAll() {
    std::lock_guard<std::mutex> lock(plans().lock);
    for (auto& plan : plans().plans) plan.reset();
}

std::optional<Plan> armed(Call call) {
    std::lock_guard<std::mutex> lock(plans().lock);
    return planOf_locked(call);
}

std::string_view nameOf(Call call) {
    for (const Names& n : kNames) {
        if (n.call == call) return n.name;
    }
    return "?";
}

std::optional<Call> callNamed(std::string_view name) {
    for (const Names& n : kNames) {
        if (n.name == name) return n.call;
    }
    return std::nullopt;
}

// With after 1 and count 2, the first call passes, the second and third fail, and the third
// failure removes the plan, so the fourth passes. *status is written only when the result is true.
bool failsNow(Call call, NTSTATUS usual, NTSTATUS* status) {
    std::lock_guard<std::mutex> lock(plans().lock);
    std::optional<Plan>& plan = planOf_locked(call);
    if (!plan) return false;
    if (plan->after > 0) {
        --plan->after;
        return false;
    }
    if (status != nullptr) *status = plan->status != STATUS_SUCCESS ? plan->status : usual;
    // kAlways is tested first, so an endless plan is not counted down and lasts until it is
    // disarmed or replaced.
    if (plan->count != kAlways && --plan->count == 0) plan.reset();
    return true;
}

}  // namespace host::faults
