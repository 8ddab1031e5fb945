// Control and inspection of the kernel pool: per-tag accounting, the live blocks, and fault
// injection so that callers' retry policies can be exercised.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace host::pool {

struct TagStats {
    std::uint32_t tag = 0;
    std::uint64_t attempts = 0;  // ExAllocatePool* calls, failed ones included
    std::uint64_t failures = 0;  // calls answered with NULL
    std::uint64_t frees = 0;
    std::size_t liveBlocks = 0;
    std::size_t liveBytes = 0;
};

struct LiveBlock {
    const void* address = nullptr;
    std::size_t size = 0;
    std::uint32_t tag = 0;
};

// The next `count` allocations (of any tag) return NULL: a plan of fault_injection.h's
// PoolAllocation, which can also let calls pass first.
void failNextAllocations(unsigned count);
unsigned pendingFailures();

TagStats stats(std::uint32_t tag);
std::vector<TagStats> allStats();
std::vector<LiveBlock> liveBlocks();

// "VKPL" for the tag NT_POOL_TAG('V','K','P','L').
std::string tagName(std::uint32_t tag);

// Forgets the counters (not the live blocks) and any pending failures.
void resetCounters();

}  // namespace host::pool
