// A register interface on the port bus without a firmware of its own: the transport benchmarks
// give it a command processor that answers as they need.
#pragma once

#include <cstdint>

#include "emu/reader/register_interface.h"
#include "nt/port_bus.h"

namespace bench {

class RegisterDevice : public host::PortDevice {
public:
    explicit RegisterDevice(emu::RegisterInterface& registers) : registers_(registers) {}
    std::uint8_t readPort(std::uint32_t offset) override { return registers_.read(offset); }
    void writePort(std::uint32_t offset, std::uint8_t value) override { registers_.write(offset, value); }

private:
    emu::RegisterInterface& registers_;
};

}  // namespace bench
