// The kernel observer. It is installed from any thread and called from every thread that
// stalls or delays, outside any lock, so that an observer may itself call into the platform.
#include "nt/kernel_observer.h"

#include <atomic>
#include <memory>
#include <mutex>

#include "nt/kernel_internal.h"

namespace host {
namespace {

struct Installed {
    std::mutex lock;
    std::shared_ptr<const KernelObserver> observer;
    std::atomic<bool> present{false};  // spares stalls the lock while nobody observes
};

Installed& installed() {
    static Installed* i = new Installed;
    return *i;
}

std::shared_ptr<const KernelObserver> current() {
    Installed& i = installed();
    if (!i.present.load(std::memory_order_acquire)) return nullptr;
    std::lock_guard<std::mutex> lock(i.lock);
    return i.observer;
}

}  // namespace

void setKernelObserver(KernelObserver observer) {
    std::shared_ptr<const KernelObserver> next;
    if (observer.onStall || observer.onDelay)
        next = std::make_shared<const KernelObserver>(std::move(observer));
    Installed& i = installed();
    std::lock_guard<std::mutex> lock(i.lock);
    i.observer.swap(next);
    i.present.store(i.observer != nullptr, std::memory_order_release);
}

namespace kernel {

void notifyStall(std::uint32_t microseconds) {
    if (auto observer = current(); observer && observer->onStall) observer->onStall(microseconds);
}

void notifyDelay(std::int64_t interval100ns) {
    if (auto observer = current(); observer && observer->onDelay) observer->onDelay(interval100ns);
}

}  // namespace kernel
}  // namespace host
