// The kernel pool. Every block is its own host allocation, so that the address sanitizer sees
// an overrun of any one of them; the pool keeps the live blocks and a bounded memory of freed
// addresses, which tell a double free from a free of something never allocated.
#include "nt/pool.h"

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>

#include "nt/fault_injection.h"
#include "nt/kernel_internal.h"

namespace host::pool {
namespace {

using verifier::Check;

// Larger requests fail as an exhausted pool would, rather than reach the host allocator
// (which, under a sanitizer, ends the process for absurd sizes).
constexpr std::size_t kLargestBlock = std::size_t{1} << 30;
// Bounds the queue, and with it the map. Once an address has dropped out, freeing it again is
// reported as never allocated rather than as a double free.
constexpr std::size_t kRememberedFrees = 4096;
constexpr std::size_t kCacheLine = 64;
const std::uint32_t kNoneTag = NT_POOL_TAG('N', 'o', 'n', 'e');

struct Block {
    std::size_t size;
    std::uint32_t tag;
    POOL_TYPE type;
    std::uint64_t serial;  // allocation order, for reports
};

// The lock guards every other field. It isn't recursive, so the _locked helpers expect the caller
// to hold it and must not take it themselves.
struct Pool {
    std::mutex lock;
    std::unordered_map<const void*, Block> live;
    std::map<std::uint32_t, TagStats> tags;
    // Freed addresses with the serial of their free; the queue forgets the oldest first.
    std::unordered_map<const void*, std::uint64_t> freed;
    std::deque<std::pair<const void*, std::uint64_t>> freedOrder;
    // Allocations and frees draw from this one counter, so no two events share a number.
    std::uint64_t serial = 0;
};

Pool& pool() {
    static Pool* p = new Pool;
    return *p;
}

// The lowest bit of the type marks paged pool, so cache-aligned variants are classified correctly
// too.
bool isPaged(POOL_TYPE type) {
    return (static_cast<int>(type) & 1) != 0;
}

// Creates the tag's entry on first use. The reference survives later insertions because std::map
// doesn't move its nodes.
TagStats& statsFor_locked(std::uint32_t tag) {
    TagStats& s = pool().tags[tag];
    s.tag = tag;
    return s;
}

void rememberFree_locked(const void* address) {
    Pool& p = pool();
    const std::uint64_t serial = ++p.serial;
    p.freed[address] = serial;
    p.freedOrder.emplace_back(address, serial);
    if (p.freedOrder.size() <= kRememberedFrees) return;
    const auto [oldest, oldestSerial] = p.freedOrder.front();
    p.freedOrder.pop_front();
    auto it = p.freed.find(oldest);
    // An address freed, reused and freed again has two queue entries but one map entry, holding
    // the later serial. With frees numbered 5 and 9, dropping the entry for 5 must leave the
    // address remembered, since the map says 9.
    if (it != p.freed.end() && it->second == oldestSerial) p.freed.erase(it);
}

void* hostAllocate(POOL_TYPE type, std::size_t size) {
    if (size > kLargestBlock) return nullptr;
    // The type is tested as a bit mask. A request for zero bytes takes one byte from the host, so
    // success still yields a real address, while the books keep the size as 0.
    if ((static_cast<int>(type) & NonPagedPoolCacheAligned) == 0) return std::malloc(size ? size : 1);
    void* p = nullptr;
    return posix_memalign(&p, kCacheLine, size ? size : 1) == 0 ? p : nullptr;
}

// Takes a live block off the books and gives its memory back.
void release_locked(std::unordered_map<const void*, Block>::iterator it) {
    Pool& p = pool();
    TagStats& s = statsFor_locked(it->second.tag);
    --s.liveBlocks;
    s.liveBytes -= it->second.size;
    // The address is copied out first because erasing the entry invalidates the iterator.
    void* address = const_cast<void*>(it->first);
    p.live.erase(it);
    rememberFree_locked(address);
    std::free(address);
}

// Above DISPATCH_LEVEL every pool type is reported, at DISPATCH_LEVEL only paged pool. The check
// only reports; it gives the caller no result to act on.
void checkIrql(KIRQL irql, POOL_TYPE type, const char* who) {
    if (irql > DISPATCH_LEVEL || (irql == DISPATCH_LEVEL && isPaged(type))) {
        verifier::report(Check::IrqlMisuse, kernel::formatted("%s of %s pool at IRQL %u", who,
                                                              isPaged(type) ? "paged" : "non-paged", irql));
    }
}

void* allocateBlock(POOL_TYPE type, std::size_t size, std::uint32_t tag) {
    checkIrql(kernel::currentThread().irql, type, "allocation");
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.lock);
    TagStats& s = statsFor_locked(tag);
    // Counted before anything can fail, so injected failures appear in both attempts and failures.
    ++s.attempts;
    if (faults::failsNow(faults::Call::PoolAllocation, STATUS_INSUFFICIENT_RESOURCES, nullptr)) {
        ++s.failures;
        return nullptr;
    }
    void* address = hostAllocate(type, size);
    if (address == nullptr) {
        ++s.failures;
        return nullptr;
    }
    p.live[address] = Block{size, tag, type, ++p.serial};
    // The host allocator may hand out an address freed earlier. Dropping it here keeps an address
    // from being live and freed at once; its old queue entry stays and is discarded when it
    // reaches the front.
    p.freed.erase(address);
    ++s.liveBlocks;
    s.liveBytes += size;
    return address;
}

void freeBlock(void* address, std::uint32_t tag, bool checkTag, const char* who) {
    auto& self = kernel::currentThread();
    if (address == nullptr) {
        verifier::report(Check::BadFree, kernel::formatted("%s of NULL", who));
        return;
    }
    Pool& p = pool();
    std::lock_guard<std::mutex> lock(p.lock);
    auto it = p.live.find(address);
    if (it == p.live.end()) {
        const bool twice = p.freed.count(address) != 0;
        verifier::report(twice ? Check::DoubleFree : Check::BadFree,
                         kernel::formatted("%s of %p, %s", who, address,
                                           twice ? "already freed" : "never allocated from the pool"));
        return;
    }
    // On a mismatch the block stays live and its counters untouched, so it can still be freed with
    // the right tag or turn up as a leak.
    if (checkTag && it->second.tag != tag) {
        verifier::report(Check::BadFree,
                         kernel::formatted("%s of %p with tag %s, allocated with tag %s", who, address,
                                           tagName(tag).c_str(), tagName(it->second.tag).c_str()));
        return;
    }
    // The check waits until here because the pool type is known only from the block's record.
    checkIrql(self.irql, it->second.type, who);
    ++statsFor_locked(it->second.tag).frees;
    release_locked(it);
}

}  // namespace

void failNextAllocations(unsigned count) {
    // The zero lets no calls pass first, so failures begin with the very next allocation.
    faults::arm(faults::Call::PoolAllocation, {0, count});
}

unsigned pendingFailures() {
    const std::optional<faults::Plan> plan = faults::armed(faults::Call::PoolAllocation);
    return plan ? plan->count : 0;
}

TagStats stats(std::uint32_t tag) {
    std::lock_guard<std::mutex> lock(pool().lock);
    // Looks up without inserting, so asking about an unused tag doesn't add it to allStats.
    auto it = pool().tags.find(tag);
    if (it != pool().tags.end()) return it->second;
    TagStats none;
    none.tag = tag;
    return none;
}

std::vector<TagStats> allStats() {
    std::lock_guard<std::mutex> lock(pool().lock);
    std::vector<TagStats> all;
    for (const auto& entry : pool().tags) all.push_back(entry.second);
    return all;
}

// The live map has no useful order, so the blocks are sorted by serial, oldest allocation first.
std::vector<LiveBlock> liveBlocks() {
    std::lock_guard<std::mutex> lock(pool().lock);
    std::vector<std::pair<std::uint64_t, LiveBlock>> ordered;
    for (const auto& [address, block] : pool().live)
        ordered.push_back({block.serial, {address, block.size, block.tag}});
    std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<LiveBlock> blocks;
    for (const auto& entry : ordered) blocks.push_back(entry.second);
    return blocks;
}

std::string tagName(std::uint32_t tag) {
    std::string name;
    for (int i = 0; i < 4; ++i) {
        // Takes the lowest byte first: 0x00434241 gives "ABC\x00", the zero byte being
        // unprintable.
        const auto c = static_cast<unsigned char>(tag >> (8 * i));
        if (c >= 0x20 && c < 0x7F) {
            name += static_cast<char>(c);
        } else {
            name += kernel::formatted("\\x%02X", c);
        }
    }
    return name;
}

void resetCounters() {
    std::lock_guard<std::mutex> lock(pool().lock);
    Pool& p = pool();
    faults::disarm(faults::Call::PoolAllocation);
    for (auto it = p.tags.begin(); it != p.tags.end();) {
        TagStats& s = it->second;
        s.attempts = s.failures = s.frees = 0;
        // Tags with live blocks must keep their entry, since release_locked later subtracts from
        // liveBlocks and liveBytes; from a fresh entry at zero those would wrap around.
        it = s.liveBlocks == 0 ? p.tags.erase(it) : std::next(it);
    }
}

}  // namespace host::pool

namespace host::verifier {

// The pool is the only state that must be empty at a quiescent moment.
void checkQuiescent() {
    // Works from a snapshot because liveBlocks takes the same lock, so each block is looked up
    // again before it is touched.
    for (const pool::LiveBlock& block : pool::liveBlocks()) {
        std::lock_guard<std::mutex> lock(pool::pool().lock);
        auto it = pool::pool().live.find(block.address);
        if (it == pool::pool().live.end()) continue;  // freed meanwhile
        report(Check::PoolLeak, kernel::formatted("%p: %zu bytes, tag %s", block.address, block.size,
                                                  pool::tagName(block.tag).c_str()));
        // Releasing the block keeps the next check from reporting it again. The tag's frees
        // counter doesn't rise, as only freeBlock counts there.
        pool::release_locked(it);
    }
}

}  // namespace host::verifier

PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag) {
    return host::pool::allocateBlock(PoolType, NumberOfBytes, Tag);
}

PVOID ExAllocatePool(POOL_TYPE PoolType, SIZE_T NumberOfBytes) {
    // The block is recorded under this tag, so ExFreePoolWithTag accepts it only with the same
    // one.
    return host::pool::allocateBlock(PoolType, NumberOfBytes, host::pool::kNoneTag);
}

VOID ExFreePool(PVOID P) {
    // The 0 is a placeholder: with checkTag false the tag isn't compared.
    host::pool::freeBlock(P, 0, false, "ExFreePool");
}

VOID ExFreePoolWithTag(PVOID P, ULONG Tag) {
    host::pool::freeBlock(P, Tag, true, "ExFreePoolWithTag");
}
