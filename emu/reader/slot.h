// The reader's one card slot: whether a card sits in it and whether the reader powers it. The
// firmware reads and changes it while it runs a command; tests and tools insert and remove
// cards from other threads, so every access goes through the slot's own lock.
#pragma once

#include <cstdint>
#include <mutex>

namespace emu {

class Slot {
public:
    struct State {
        bool cardPresent = false;
        bool powered = false;  // only ever true with a card present
    };

    State state() const;
    void insertCard();
    // Removing the card cuts its power.
    void removeCard();
    // False (and no change) when powering up with no card in the slot.
    bool setPowered(bool on);

private:
    mutable std::mutex mutex_;
    State state_;
};

}  // namespace emu
