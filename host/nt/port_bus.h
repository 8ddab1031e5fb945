// The HAL's port space: emulated devices are mapped at port ranges, and the port routines
// READ_PORT_UCHAR / WRITE_PORT_UCHAR route each access to the device that owns the port.
// An access to a port that no device owns is a verifier violation and reads as 0xFF, as an
// open bus does.
#pragma once

#include <cstdint>
#include <vector>

namespace host {

// A device on the port bus. Offsets are relative to the base of the range it was mapped at.
// The bus serialises accesses: a device never sees two port accesses at once.
class PortDevice {
public:
    virtual ~PortDevice() = default;
    virtual std::uint8_t readPort(std::uint32_t offset) = 0;
    virtual void writePort(std::uint32_t offset, std::uint8_t value) = 0;
};

struct PortRange {
    std::uint32_t base = 0;
    std::uint32_t length = 0;
    PortDevice* device = nullptr;
};

// Maps `device` at [base, base + length). Fails (false) for an empty range, a range that wraps
// past 2^32 or one that overlaps a mapped range. A device may be mapped at several ranges.
bool mapPorts(std::uint32_t base, std::uint32_t length, PortDevice& device);
// Removes every range of `device`. Returns once no access to it is in progress.
void unmapPorts(PortDevice& device);
std::vector<PortRange> mappedPorts();

// Counts of port accesses since the last reset, for tests and benchmarks.
struct PortCounters {
    std::uint64_t reads = 0;
    std::uint64_t writes = 0;
    std::uint64_t unmapped = 0;
};
PortCounters portCounters();
void resetPortCounters();

}  // namespace host
