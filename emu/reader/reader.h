// The emulated reader as the port bus sees it: firmware, slot and register interface in one
// device, to be mapped at a 3-port range. Tests and tools reach the parts through it: the slot
// to insert and remove cards, the firmware for its configuration, state and reply faults, the
// register interface for register-level faults, traces and logs, the card's T=1 faults.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "emu/card/card.h"
#include "emu/reader/firmware.h"
#include "emu/reader/register_interface.h"
#include "emu/reader/slot.h"
#include "nt/port_bus.h"

namespace emu {

class Reader final : public host::PortDevice {
public:
    using Options = RegisterInterface::Options;
    using Config = Firmware::Config;

    explicit Reader(Options options, Config config = {})
        : firmware_(slot_, config), registers_(firmware_, std::move(options)) {}
    Reader() : Reader(Options{}) {}
    explicit Reader(Config config) : Reader(Options{}, config) {}

    std::uint8_t readPort(std::uint32_t offset) override { return registers_.read(offset); }
    void writePort(std::uint32_t offset, std::uint8_t value) override { registers_.write(offset, value); }

    // A power cycle: the registers and the firmware return to their power-on state and the
    // card loses power.
    void reset() {
        registers_.reset();
        firmware_.reset();
        slot_.setPowered(false);
    }

    void insertCard() { slot_.insertCard(); }
    void insertCard(std::shared_ptr<Card> card) { slot_.insertCard(std::move(card)); }
    void insertCard(std::shared_ptr<MemoryCard> card) { slot_.insertCard(std::move(card)); }
    void removeCard() { slot_.removeCard(); }

    // Faults of the T=1 layer of the asynchronous card in the slot; they go with the card.
    // False when the slot holds no asynchronous card.
    bool injectCardT1Fault(const T1Fault& fault) {
        const auto card = slot_.card();
        if (card) card->injectT1Fault(fault);
        return card != nullptr;
    }
    void clearCardT1Faults() {
        if (const auto card = slot_.card()) card->clearT1Faults();
    }
    // The same for its T=0 layer.
    bool injectCardT0Fault(const T0Fault& fault) {
        const auto card = slot_.card();
        if (card) card->injectT0Fault(fault);
        return card != nullptr;
    }
    void clearCardT0Faults() {
        if (const auto card = slot_.card()) card->clearT0Faults();
    }

    Slot& slot() { return slot_; }
    Firmware& firmware() { return firmware_; }
    RegisterInterface& registers() { return registers_; }

private:
    Slot slot_;
    Firmware firmware_;
    RegisterInterface registers_;
};

}  // namespace emu
