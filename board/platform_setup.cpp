/*
 * Encodes port ranges as the binary resource descriptor kept in a discovery value, writes that
 * value to the registry, and hands the driver's messages to the event log. A descriptor is built
 * first and then stored under the name derived from its slot.
 */
#include "board/platform_setup.h"

#include <ntddk.h>

#include <cstring>

#include "nt/event_log.h"
#include "nt/registry.h"
#include "resources/messages.h"

namespace vk7310 {

std::vector<std::uint8_t> portDescriptor(const std::vector<std::pair<std::uint32_t, std::uint32_t>>& ranges) {
    std::vector<std::uint8_t> bytes(16 + 16 * ranges.size(), 0);
    CM_FULL_RESOURCE_DESCRIPTOR header{};
    header.InterfaceType = Isa;
    header.BusNumber = 0;
    header.PartialResourceList.Version = 1;
    header.PartialResourceList.Revision = 1;
    header.PartialResourceList.Count = static_cast<ULONG>(ranges.size());
    // Only the 16 bytes up to and including Count are copied, because the structure's own first
    // partial descriptor follows them and the loop writes the entries there. One range gives 32
    // bytes in all, two give 48.
    std::memcpy(bytes.data(), &header, 16);
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        CM_PARTIAL_RESOURCE_DESCRIPTOR partial{};
        partial.Type = CmResourceTypePort;
        partial.ShareDisposition = CmResourceShareDeviceExclusive;
        partial.Flags = 1;  // I/O port
        partial.u.Port.Start.QuadPart = ranges[i].first;
        partial.u.Port.Length = ranges[i].second;
        // Sixteen bytes cover a port entry: 4 for type, sharing and flags, 8 for the start, 4 for
        // the length.
        std::memcpy(bytes.data() + 16 + 16 * i, &partial, 16);
    }
    return bytes;
}

std::string discoveryValueName(unsigned slot) {
    return slot == 0 ? "VSKDRV04" : "VSKDRV04" + std::to_string(slot);
}

bool setDiscoveryValue(unsigned slot, const std::vector<std::uint8_t>& descriptor) {
    return host::registry::setValue(kDiscoveryKey, discoveryValueName(slot), REG_FULL_RESOURCE_DESCRIPTOR, descriptor);
}

void registerDriverMessages() {
    std::vector<host::eventlog::Message> messages;
    for (const auto& m : DriverMessageTable) messages.push_back({static_cast<std::uint32_t>(m.Id), m.Text});
    host::eventlog::registerMessageTable(kDriverName, std::move(messages));
}

}  // namespace vk7310
