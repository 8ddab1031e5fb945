// The emulated reader as the port bus sees it: firmware, slot and register interface in one
// device, to be mapped at a 3-port range. Tests and tools reach the parts through it: the slot
// to insert and remove cards, the register interface for faults, traces and logs.
#pragma once

#include <cstdint>
#include <utility>

#include "emu/reader/firmware.h"
#include "emu/reader/register_interface.h"
#include "emu/reader/slot.h"
#include "nt/port_bus.h"

namespace emu {

class Reader final : public host::PortDevice {
public:
    using Options = RegisterInterface::Options;

    explicit Reader(Options options) : firmware_(slot_), registers_(firmware_, std::move(options)) {}
    Reader() : Reader(Options{}) {}

    std::uint8_t readPort(std::uint32_t offset) override { return registers_.read(offset); }
    void writePort(std::uint32_t offset, std::uint8_t value) override { registers_.write(offset, value); }

    // A power cycle: the registers return to their power-on state and the card loses power.
    void reset() {
        registers_.reset();
        slot_.setPowered(false);
    }

    void insertCard() { slot_.insertCard(); }
    void removeCard() { slot_.removeCard(); }

    Slot& slot() { return slot_; }
    Firmware& firmware() { return firmware_; }
    RegisterInterface& registers() { return registers_; }

private:
    Slot slot_;
    Firmware firmware_;
    RegisterInterface registers_;
};

}  // namespace emu
