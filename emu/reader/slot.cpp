// The slot's changes, each under the slot's lock.
#include "emu/reader/slot.h"

#include <utility>

namespace emu {

Slot::State Slot::state() const {
    std::lock_guard lock(mutex_);
    if (!card_) return {};
    const Card::State card = card_->state();
    return {true, card.powered, card.voltage, card.fiDi, card.silent};
}

std::shared_ptr<Card> Slot::card() const {
    std::lock_guard lock(mutex_);
    return card_;
}

void Slot::insertCard(std::shared_ptr<Card> card) {
    std::lock_guard lock(mutex_);
    if (card_) card_->deactivate();
    card_ = std::move(card);
    if (card_) card_->deactivate();
}

void Slot::insertCard() {
    insertCard(std::make_shared<Card>());
}

void Slot::removeCard() {
    std::lock_guard lock(mutex_);
    if (card_) card_->deactivate();
    card_.reset();
}

bool Slot::setPowered(bool on) {
    std::lock_guard lock(mutex_);
    if (!card_) return !on;
    if (!on) {
        card_->deactivate();
        return true;
    }
    return card_->activate(VoltageClass::A5V).has_value();
}

}  // namespace emu
