// The discovery values the platform's PC Card support would write, and the driver's message
// table for the event log: what a board is made of, for those that assemble one by hand.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vk7310 {

inline constexpr const char* kDiscoveryKey = "\\Registry\\Machine\\HARDWARE\\DESCRIPTION\\System\\PCMCIA PCCARDs";
// The name the driver is loaded under; its event-log entries are rendered from the message
// table registered under it.
inline constexpr const char* kDriverName = "vk7310";

// A full resource descriptor of port ranges (start, length), as the PC Card support writes it.
std::vector<std::uint8_t> portDescriptor(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& ranges);
// "VSKDRV04" for slot 0, "VSKDRV04" followed by the slot digit for the others.
std::string discoveryValueName(unsigned slot);
// Writes the discovery value of `slot`.
bool setDiscoveryValue(unsigned slot, const std::vector<std::uint8_t>& descriptor);
// Registers the driver's message table with the event log under kDriverName.
void registerDriverMessages();

}  // namespace vk7310
