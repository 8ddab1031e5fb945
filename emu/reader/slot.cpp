// The slot's state changes, each under the slot's lock.
#include "emu/reader/slot.h"

namespace emu {

Slot::State Slot::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

void Slot::insertCard() {
    std::lock_guard lock(mutex_);
    state_.cardPresent = true;
}

void Slot::removeCard() {
    std::lock_guard lock(mutex_);
    state_ = {};
}

bool Slot::setPowered(bool on) {
    std::lock_guard lock(mutex_);
    if (on && !state_.cardPresent) return false;
    state_.powered = on;
    return true;
}

}  // namespace emu
