// The lock that guards a device model's state. The host's port accesses take it for a few
// instructions each, millions of times a second, and almost never meet another thread, so
// its uncontended path is what counts: one atomic exchange to take it, one store to release
// it, both inline. A thread that does meet a holder (a test reading a long trace, say) spins
// briefly and then yields its processor rather than burn it.
#pragma once

#include <atomic>
#include <thread>

namespace emu {

class SpinLock {
public:
    void lock() {
        while (held_.exchange(true, std::memory_order_acquire)) waitForRelease();
    }
    void unlock() { held_.store(false, std::memory_order_release); }

private:
    void waitForRelease() const {
        for (int spins = 0; held_.load(std::memory_order_relaxed); ++spins) {
            if (spins >= kSpinsBeforeYield) std::this_thread::yield();
        }
    }

    static constexpr int kSpinsBeforeYield = 64;
    std::atomic<bool> held_{false};
};

}  // namespace emu
