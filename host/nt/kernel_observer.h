// Hooks through which tests observe the kernel calls whose arguments matter but leave no trace
// in any object: processor stalls and thread delays.
#pragma once

#include <cstdint>
#include <functional>

namespace host {

struct KernelObserver {
    std::function<void(std::uint32_t microseconds)> onStall;
    std::function<void(std::int64_t interval100ns)> onDelay;
};

// Installs the observer for every thread; pass {} to remove it.
void setKernelObserver(KernelObserver observer);

}  // namespace host
