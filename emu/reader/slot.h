// The reader's one card slot: which card sits in it, if any. The card keeps its own activation
// state; the slot reports both together. The firmware reads and changes it while it runs a
// command; tests and tools insert and remove cards from other threads, so every access goes
// through the slot's own lock (and then the card's). The slot holds an asynchronous card or a
// memory card, never both.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "emu/card/card.h"
#include "emu/card/memory_card.h"

namespace emu {

class Slot {
public:
    struct State {
        bool cardPresent = false;
        bool powered = false;  // only ever true with a card present
        // While powered: the class, the speed the card runs at, and whether a refused PPS has
        // left it silent until the next activation.
        VoltageClass voltage = VoltageClass::A5V;
        std::uint8_t cardFiDi = kDefaultFiDi;
        bool silent = false;
    };

    State state() const;
    // The asynchronous card in the slot, nullptr when there is none (or a memory card is in).
    // A card that has left by itself (Card::present) is none.
    std::shared_ptr<Card> card() const;
    // The memory card in the slot, nullptr when there is none (or an asynchronous card is in).
    std::shared_ptr<MemoryCard> memoryCard() const;
    template <class Kind>
    std::shared_ptr<Kind> memoryCardAs() const {
        return std::dynamic_pointer_cast<Kind>(memoryCard());
    }

    // A card goes in unpowered; one already in the slot is taken out first.
    void insertCard(std::shared_ptr<Card> card);
    void insertCard(std::shared_ptr<MemoryCard> card);
    // The default card (see Card()).
    void insertCard();
    // Removing the card cuts its power.
    void removeCard();
    // On: powers the card at 5 V as a power-on would, without an exchange with the reader; false
    // (and no change) with no card in the slot, and false with a card that gives no ATR at 5 V
    // (it is then unpowered). Off: cuts the power.
    bool setPowered(bool on);

private:
    void takeOut();  // under the lock

    mutable std::mutex mutex_;
    std::shared_ptr<Card> card_;
    std::shared_ptr<MemoryCard> memoryCard_;
};

}  // namespace emu
