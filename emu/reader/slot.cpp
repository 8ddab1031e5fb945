// The slot's changes, each under the slot's lock.
#include "emu/reader/slot.h"

#include <utility>

namespace emu {

Slot::State Slot::state() const {
    std::lock_guard lock(mutex_);
    // A memory card fills in only presence and power; voltage, speed and silent keep their
    // defaults and say nothing about it.
    if (memoryCard_) {
        State state;
        state.cardPresent = true;
        state.powered = memoryCard_->powered();
        return state;
    }
    // A card that has left by itself is still held in card_, yet reads as an empty slot.
    if (!card_ || !card_->present()) return {};
    const Card::State card = card_->state();
    return {true, card.powered, card.voltage, card.fiDi, card.silent};
}

std::shared_ptr<Card> Slot::card() const {
    std::lock_guard lock(mutex_);
    if (card_ && !card_->present()) return nullptr;
    return card_;
}

std::shared_ptr<MemoryCard> Slot::memoryCard() const {
    std::lock_guard lock(mutex_);
    return memoryCard_;
}

// The callers already hold mutex_, which is not recursive, so locking here would deadlock. Power
// is cut before the pointers go because a caller of card() or memoryCard() may still share the
// card.
void Slot::takeOut() {
    if (card_) card_->deactivate();
    if (memoryCard_) memoryCard_->deactivate();
    card_.reset();
    memoryCard_.reset();
}

void Slot::insertCard(std::shared_ptr<Card> card) {
    std::lock_guard lock(mutex_);
    takeOut();
    card_ = std::move(card);
    // A null pointer is accepted and leaves the slot empty.
    if (card_) card_->deactivate();
}

void Slot::insertCard(std::shared_ptr<MemoryCard> card) {
    std::lock_guard lock(mutex_);
    takeOut();
    memoryCard_ = std::move(card);
    if (memoryCard_) memoryCard_->deactivate();
}

void Slot::insertCard() {
    // Takes no lock itself, since the overload it calls does.
    insertCard(std::make_shared<Card>());
}

void Slot::removeCard() {
    std::lock_guard lock(mutex_);
    takeOut();
}

bool Slot::setPowered(bool on) {
    std::lock_guard lock(mutex_);
    if (memoryCard_) {
        if (!on) memoryCard_->deactivate();
        return !on;  // a memory card is powered by its own escapes
    }
    if (!card_) return !on;
    if (!on) {
        card_->deactivate();
        return true;
    }
    // Only success is kept; the activation's result is dropped.
    return card_->activate(VoltageClass::A5V).has_value();
}

}  // namespace emu
