// Control and inspection of the HAL's bus translation, its I/O space mappings and the
// resource claims drivers report.
//
// HalTranslateBusAddress turns a bus port address into an I/O space port (the default, at an
// offset that is 0 unless a test moves it) or into a physical address in a memory window, which
// the driver must then map with MmMapIoSpace; or it fails. Ports are 16 bits wide: a range that
// does not end within them is not translated, whether it starts beyond them or runs past their
// end. Its length is that of the port range the bus's description of its cards assigns at the
// start (kCardResourcesKey); a start no description names is taken as one port. A mapping is a token address that
// READ_PORT_UCHAR / WRITE_PORT_UCHAR resolve to the ports behind it, so a driver that maps its
// range and uses the port routines at the mapped base reaches the same device. Tokens lie at
// and above kMappedTokenBase, out of reach of any I/O port (ports are below 0x10000), and fit in
// 32 bits, as drivers keep their port base in a ULONG.
#pragma once

#include <ntddk.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host::hal {

// Where the PC Card support describes the resources of the cards in the sockets: one value of
// full resource descriptor data per card.
inline constexpr std::string_view kCardResourcesKey =
    "\\Registry\\Machine\\HARDWARE\\DESCRIPTION\\System\\PCMCIA PCCARDs";

enum class Translation {
    IoSpace,      // AddressSpace out 1, TranslatedAddress = bus address + ioOffset
    MemorySpace,  // AddressSpace out 0, TranslatedAddress = memoryWindow + bus address
    Fail,         // HalTranslateBusAddress returns FALSE
};

struct TranslationConfig {
    Translation mode = Translation::IoSpace;
    std::uint32_t ioOffset = 0;
    std::uint64_t memoryWindow = 0xFE00'0000;
};

// A default-constructed config puts the default back.
void setTranslation(const TranslationConfig& config);
TranslationConfig translation();
// The mode for ranges that start at one bus address, in place of the config's (one card's
// window, say); nullopt gives that address back to the config.
void setTranslationAt(std::uint64_t busAddress, std::optional<Translation> mode);
// The mode a range starting at `busAddress` is translated with.
Translation translationAt(std::uint64_t busAddress);

struct Mapping {
    std::uintptr_t token = 0;  // what MmMapIoSpace returned
    std::uint64_t physical = 0;
    std::size_t size = 0;
    std::uint32_t port = 0;  // the port the token's first byte reaches
};
std::vector<Mapping> mappings();

struct ClaimedResource {
    INTERFACE_TYPE interfaceType = Internal;
    ULONG busNumber = 0;
    // As reported. It is packed to 4 bytes: bind no reference to its 8-byte fields (a gtest
    // EXPECT_EQ does), read them by value or use start and length below.
    CM_PARTIAL_RESOURCE_DESCRIPTOR descriptor{};
    std::uint64_t start = 0;  // of a port or memory range
    std::uint64_t length = 0;
};

// One claimant's resources: a device's, or its driver's own (device null).
struct Claim {
    PDRIVER_OBJECT driver = nullptr;
    PDEVICE_OBJECT device = nullptr;
    std::u16string driverClass;
    std::vector<ClaimedResource> resources;
};
// In the order the claimants first claimed. A device's claim goes when the device is deleted,
// a driver's when the driver is unloaded.
std::vector<Claim> claims();

// The next `count` calls of IoReportResourceUsage fail with `status` and change nothing: a plan
// of fault_injection.h's ResourceClaim.
void failNextResourceReports(NTSTATUS status, unsigned count = 1);

// For the port bus: the port behind a mapped token address, or the address cut to 32 bits if no
// mapping holds it (so that the access is reported as one to a port no device owns).
inline constexpr std::uintptr_t kMappedTokenBase = 0xC000'0000;
std::uint32_t portBehindToken(std::uintptr_t address);

}  // namespace host::hal
