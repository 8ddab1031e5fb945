// The HAL's port space. One lock serialises every access and every change of the map, so a
// device never sees two accesses at once and unmapPorts returns only after the access in
// progress. The lock is recursive: a device that maps, unmaps or accesses ports from within
// an access does not deadlock.
#include "nt/port_bus.h"

#include <atomic>
#include <mutex>
#include <thread>

#include "nt/hal_resources.h"
#include "nt/kernel_internal.h"

namespace host {
namespace {

// The bus lock is taken for every port access, a driver's byte loop making millions a second
// that almost never meet another thread, so it is built for that: one compare-and-swap to
// take it and one exchange to let it go, inline, where a general recursive mutex costs
// several times as much. A thread that finds it held sleeps on the lock word until the holder
// lets go (a device may take long inside an access), and the holder wakes one sleeper.
class BusLock {
public:
    void lock() {
        const std::thread::id self = std::this_thread::get_id();
        // Only this thread can have stored its own id, so a match means it holds the lock.
        if (owner_.load(std::memory_order_relaxed) == self) {
            ++depth_;
            return;
        }
        int expected = kFree;
        if (!word_.compare_exchange_strong(expected, kHeld, std::memory_order_acquire)) waitAndTake();
        owner_.store(self, std::memory_order_relaxed);
        depth_ = 1;
    }

    void unlock() {
        if (--depth_ > 0) return;
        owner_.store(std::thread::id(), std::memory_order_relaxed);
        if (word_.exchange(kFree, std::memory_order_release) == kContended) word_.notify_one();
    }

private:
    static constexpr int kFree = 0;
    static constexpr int kHeld = 1;
    static constexpr int kContended = 2;  // held, and someone may sleep on it

    // Whoever takes the word from here marks it contended, since others may still sleep.
    [[gnu::noinline]] void waitAndTake() {
        while (word_.exchange(kContended, std::memory_order_acquire) != kFree) word_.wait(kContended);
    }

    std::atomic<int> word_{kFree};
    std::atomic<std::thread::id> owner_{};
    unsigned depth_ = 0;  // the holder's alone
};

struct PortBus {
    BusLock lock;
    std::vector<PortRange> ranges;
    PortCounters counters;
};

PortBus& bus() {
    static PortBus* b = new PortBus;
    return *b;
}

// Addresses from MmMapIoSpace lie above every port and go through the HAL's small table of
// mappings; a plain port costs one comparison more.
std::uint32_t portNumber(PUCHAR port) {
    const auto address = reinterpret_cast<std::uintptr_t>(port);
    if (address >= hal::kMappedTokenBase) [[unlikely]]
        return hal::portBehindToken(address);
    return static_cast<std::uint32_t>(address);
}

// Ranges never wrap past 2^32, so one unsigned comparison tells whether `port` lies in one.
PortDevice* owner_locked(PortBus& bus, std::uint32_t port, std::uint32_t& offset) {
    for (const PortRange& r : bus.ranges) {
        if (port - r.base < r.length) {
            offset = port - r.base;
            return r.device;
        }
    }
    return nullptr;
}

bool overlaps(const PortRange& r, std::uint64_t base, std::uint64_t end) {
    return base < std::uint64_t{r.base} + r.length && r.base < end;
}

}  // namespace

bool mapPorts(std::uint32_t base, std::uint32_t length, PortDevice& device) {
    const std::uint64_t end = std::uint64_t{base} + length;
    if (length == 0 || end > (std::uint64_t{1} << 32)) return false;
    std::lock_guard<BusLock> lock(bus().lock);
    for (const PortRange& r : bus().ranges) {
        if (overlaps(r, base, end)) return false;
    }
    bus().ranges.push_back({base, length, &device});
    return true;
}

void unmapPorts(PortDevice& device) {
    std::lock_guard<BusLock> lock(bus().lock);
    std::erase_if(bus().ranges, [&](const PortRange& r) { return r.device == &device; });
}

std::vector<PortRange> mappedPorts() {
    std::lock_guard<BusLock> lock(bus().lock);
    return bus().ranges;
}

PortCounters portCounters() {
    std::lock_guard<BusLock> lock(bus().lock);
    return bus().counters;
}

void resetPortCounters() {
    std::lock_guard<BusLock> lock(bus().lock);
    bus().counters = {};
}

}  // namespace host

UCHAR READ_PORT_UCHAR(PUCHAR Port) {
    // A port access is a point where the processor may pass to another thread.
    host::kernel::yieldProcessor(host::kernel::currentThread());
    const std::uint32_t port = host::portNumber(Port);
    host::PortBus& bus = host::bus();
    {
        std::lock_guard<host::BusLock> lock(bus.lock);
        ++bus.counters.reads;
        std::uint32_t offset = 0;
        if (host::PortDevice* device = host::owner_locked(bus, port, offset)) return device->readPort(offset);
        ++bus.counters.unmapped;
    }
    host::verifier::report(host::verifier::Check::UnmappedPort,
                           host::kernel::formatted("read of port 0x%X, which no device owns", port));
    return 0xFF;
}

VOID WRITE_PORT_UCHAR(PUCHAR Port, UCHAR Value) {
    // A port access is a point where the processor may pass to another thread.
    host::kernel::yieldProcessor(host::kernel::currentThread());
    const std::uint32_t port = host::portNumber(Port);
    host::PortBus& bus = host::bus();
    {
        std::lock_guard<host::BusLock> lock(bus.lock);
        ++bus.counters.writes;
        std::uint32_t offset = 0;
        if (host::PortDevice* device = host::owner_locked(bus, port, offset)) {
            device->writePort(offset, Value);
            return;
        }
        ++bus.counters.unmapped;
    }
    host::verifier::report(
        host::verifier::Check::UnmappedPort,
        host::kernel::formatted("write of 0x%02X to port 0x%X, which no device owns", Value, port));
}
