// The HAL's bus translation and I/O space mappings, and the I/O manager's record of the
// hardware resources drivers claim with IoReportResourceUsage.
#include "nt/hal_resources.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "nt/fault_injection.h"
#include "nt/io_internal.h"
#include "nt/kernel_internal.h"
#include "nt/registry.h"

namespace host::hal {
namespace {

using verifier::Check;

// No mapping reaches past this, so each token fits in 32 bits.
constexpr std::uintptr_t kTokenEnd = std::uintptr_t{1} << 32;
// Each mapping starts at a slot of its own, so an access past its end reaches no other mapping.
constexpr std::uintptr_t kTokenSlot = 0x10000;
// I/O port numbers are 16 bits wide: a range must end at or below this.
constexpr std::uint64_t kPortSpace = 0x10000;

// Rounds up to whole slots: 1 byte takes 0x10000, and 0x10001 bytes take 0x20000. Size 0 would
// take no space at all, but MmMapIoSpace refuses it earlier.
std::uintptr_t spanOf(std::size_t size) {
    return (size + kTokenSlot - 1) / kTokenSlot * kTokenSlot;
}

struct MappingRecord {
    Mapping mapping;
    std::uintptr_t span;  // token space taken, whole slots
};

// One mutex guards all of this. It is not recursive: the helpers of this namespace ending in
// _locked expect it held, while the public functions take it themselves. IoReportResourceUsage
// takes it after the I/O manager's lock, so code holding this one must not go on to take that one.
struct Hal {
    std::mutex lock;
    TranslationConfig config;
    std::map<std::uint64_t, Translation> modeAt;  // by the bus address a range starts at
    std::vector<MappingRecord> mappings;
    // Where the next search for token space begins. It moves past each mapping made and does not
    // go back when one is unmapped.
    std::uintptr_t nextToken = kMappedTokenBase;
    std::vector<Claim> claims;
};

// Never destroyed: system threads may still map or access ports at exit.
Hal& hal() {
    static Hal* h = new Hal;
    return *h;
}

const MappingRecord* tokenClash_locked(std::uintptr_t token, std::uintptr_t span) {
    for (const MappingRecord& m : hal().mappings) {
        // Both ranges are half open, so neighbours that merely touch do not clash: a one-slot
        // mapping at T leaves T + 0x10000 free. Spans are compared, not sizes, to keep the unused
        // rest of a slot reserved.
        if (token < m.mapping.token + m.span && m.mapping.token < token + span) return &m;
    }
    return nullptr;
}

// Tokens are handed out upwards from the last one, so that a stale token of an unmapped range
// stays unmapped for as long as the space lasts; then the search starts again from the base.
std::uintptr_t allocateToken_locked(std::size_t size) {
    const std::uintptr_t span = spanOf(size);
    // A span larger than the whole token space can never fit. 0 stands for failure, and
    // MmMapIoSpace turns it into NULL.
    if (span > kTokenEnd - kMappedTokenBase) return 0;
    for (std::uintptr_t start : {hal().nextToken, kMappedTokenBase}) {
        std::uintptr_t candidate = start;
        while (candidate + span <= kTokenEnd) {
            const MappingRecord* clash = tokenClash_locked(candidate, span);
            if (clash == nullptr) {
                hal().nextToken = candidate + span;
                return candidate;
            }
            // Jumps to the end of the mapping in the way instead of trying slot by slot. The
            // candidate grows each time, so the loop ends, and it stays a whole number of slots
            // from the base because spans are whole slots.
            candidate = clash->mapping.token + clash->span;
        }
    }
    return 0;
}

// A resource list is a count of full descriptors, each a header and its partial descriptors.
bool parseList(const CM_RESOURCE_LIST* list, ULONG size, std::vector<ClaimedResource>& resources) {
    constexpr std::size_t kListHeader = offsetof(CM_RESOURCE_LIST, List);
    constexpr std::size_t kFullHeader =
        offsetof(CM_FULL_RESOURCE_DESCRIPTOR, PartialResourceList.PartialDescriptors);
    constexpr std::size_t kPartial = sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR);
    const auto* bytes = reinterpret_cast<const unsigned char*>(list);
    if (size < kListHeader) return false;
    ULONG count;
    std::memcpy(&count, bytes, sizeof(count));
    std::size_t offset = kListHeader;
    // The count is the driver's and is not checked up front; the first descriptor that does not
    // fit ends the walk. A count of 0 succeeds with no resources, which record_locked treats as
    // giving up a claim.
    for (ULONG i = 0; i < count; ++i) {
        if (size - offset < kFullHeader) return false;
        CM_FULL_RESOURCE_DESCRIPTOR full;
        // Only the header is copied; the partial descriptor declared as part of the structure is
        // read in the loop below, and may be absent when Count is 0.
        std::memcpy(&full, bytes + offset, kFullHeader);
        offset += kFullHeader;
        // Dividing the bytes left avoids the overflow that multiplying a huge Count could bring.
        // Once this passes, the inner loop needs no checks of its own.
        if (full.PartialResourceList.Count > (size - offset) / kPartial) return false;
        for (ULONG j = 0; j < full.PartialResourceList.Count; ++j) {
            ClaimedResource resource;
            resource.interfaceType = full.InterfaceType;
            resource.busNumber = full.BusNumber;
            std::memcpy(&resource.descriptor, bytes + offset, kPartial);
            offset += kPartial;
            if (resource.descriptor.Type == CmResourceTypePort ||
                resource.descriptor.Type == CmResourceTypeMemory) {
                // Port and Memory share their layout.
                resource.start = static_cast<std::uint64_t>(resource.descriptor.u.Port.Start.QuadPart);
                resource.length = resource.descriptor.u.Port.Length;
            }
            resources.push_back(resource);
        }
    }
    return true;
}

// Starts by value: in the 4-byte packed descriptors they are not aligned for a reference.
bool rangesOverlap(LONGLONG aStart, ULONG aLength, LONGLONG bStart, ULONG bLength) {
    const auto a = static_cast<std::uint64_t>(aStart);
    const auto b = static_cast<std::uint64_t>(bStart);
    // An empty range overlaps nothing. Without this test, one lying inside the other range would
    // count as an overlap.
    if (aLength == 0 || bLength == 0) return false;
    // One of the two unsigned differences is the true distance and the other wraps to a huge
    // value. For 0x3F8 with length 8 and 0x3FC with length 8, b - a is 4, below 8, so they
    // overlap; with b at 0x400 it is 8 and they do not. No end address is computed, so none can
    // overflow.
    return a - b < bLength || b - a < aLength;
}

bool conflict(const CM_PARTIAL_RESOURCE_DESCRIPTOR& a, const CM_PARTIAL_RESOURCE_DESCRIPTOR& b) {
    if (a.Type != b.Type) return false;
    // Sharing takes both sides: a shared claim still conflicts with one that is not shared.
    if (a.ShareDisposition == CmResourceShareShared && b.ShareDisposition == CmResourceShareShared)
        return false;
    switch (a.Type) {
        case CmResourceTypePort:
            return rangesOverlap(a.u.Port.Start.QuadPart, a.u.Port.Length, b.u.Port.Start.QuadPart,
                                 b.u.Port.Length);
        case CmResourceTypeMemory:
            return rangesOverlap(a.u.Memory.Start.QuadPart, a.u.Memory.Length, b.u.Memory.Start.QuadPart,
                                 b.u.Memory.Length);
        case CmResourceTypeInterrupt:
            // Interrupts are compared by vector alone; level and affinity play no part.
            return a.u.Interrupt.Vector == b.u.Interrupt.Vector;
        default:
            return false;
    }
}

// A driver's own claim and those of its devices do not contend with one another; two devices
// do, whoever their drivers are.
bool contends(const Claim& claim, PDRIVER_OBJECT driver, PDEVICE_OBJECT device) {
    if (claim.driver != driver) return true;
    // A null device marks the driver's own claim. The same device does not contend with itself, so
    // a driver can report a changed list for it without first giving up the old one.
    return claim.device != nullptr && device != nullptr && claim.device != device;
}

bool conflicts_locked(const std::vector<ClaimedResource>& wanted, PDRIVER_OBJECT driver,
                      PDEVICE_OBJECT device) {
    // Compares only with claims already recorded; the driver and device lists of a single report
    // are not compared with each other.
    for (const Claim& claim : hal().claims) {
        if (!contends(claim, driver, device)) continue;
        for (const ClaimedResource& held : claim.resources) {
            for (const ClaimedResource& want : wanted) {
                if (conflict(held.descriptor, want.descriptor)) return true;
            }
        }
    }
    return false;
}

// There is at most one claim for each pair of driver and device. A new report replaces the earlier
// list as a whole rather than adding to it, and an empty list removes the claim.
void record_locked(PDRIVER_OBJECT driver, PDEVICE_OBJECT device, const std::u16string& driverClass,
                   std::vector<ClaimedResource> resources) {
    auto& claims = hal().claims;
    auto it = std::find_if(claims.begin(), claims.end(),
                           [&](const Claim& c) { return c.driver == driver && c.device == device; });
    if (resources.empty()) {
        if (it != claims.end()) claims.erase(it);
        return;
    }
    if (it == claims.end()) it = claims.insert(claims.end(), Claim{driver, device, {}, {}});
    it->driverClass = driverClass;
    it->resources = std::move(resources);
}

// A missing or empty name is accepted and leaves name as it was. Length counts bytes, so 8 means
// four characters, and an odd length is refused.
bool className(const UNICODE_STRING* string, std::u16string& name) {
    if (string == nullptr || string->Length == 0) return true;
    if (string->Length % sizeof(WCHAR) != 0 || string->Buffer == nullptr) return false;
    name.assign(string->Buffer, string->Length / sizeof(WCHAR));
    return true;
}

// The longest port range that the bus's description of its cards assigns at `start`, or one
// port when none does: a driver translates only the start of its range, and the range must
// fit the port space as a whole.
std::uint64_t describedLength(INTERFACE_TYPE type, ULONG bus, std::uint64_t start) {
    constexpr std::size_t kFullHeader =
        offsetof(CM_FULL_RESOURCE_DESCRIPTOR, PartialResourceList.PartialDescriptors);
    constexpr std::size_t kPartial = sizeof(CM_PARTIAL_RESOURCE_DESCRIPTOR);
    std::uint64_t longest = 1;
    const auto listing = registry::listKey(kCardResourcesKey);
    if (!listing) return longest;
    for (const registry::Value& value : listing->values) {
        // Each value's data is read as one full descriptor, with no list count ahead of it. Data
        // too short for the header is skipped.
        if (value.data.size() < kFullHeader) continue;
        CM_FULL_RESOURCE_DESCRIPTOR full;
        std::memcpy(&full, value.data.data(), kFullHeader);
        if (full.InterfaceType != type || full.BusNumber != bus) continue;
        const std::size_t fit = (value.data.size() - kFullHeader) / kPartial;
        // The stored Count is capped by what the data can hold, so a damaged value is read only to
        // its end. With Count 5 and room for two descriptors, two are read.
        const std::size_t count = std::min<std::size_t>(full.PartialResourceList.Count, fit);
        for (std::size_t i = 0; i < count; ++i) {
            CM_PARTIAL_RESOURCE_DESCRIPTOR partial;
            std::memcpy(&partial, value.data.data() + kFullHeader + i * kPartial, kPartial);
            if (partial.Type != CmResourceTypePort) continue;
            // Only an exact start matches: a range from 0x300 of length 0x20 says nothing about a
            // translation of 0x310, which then counts as one port.
            if (static_cast<std::uint64_t>(partial.u.Port.Start.QuadPart) != start) continue;
            longest = std::max<std::uint64_t>(longest, partial.u.Port.Length);
        }
    }
    return longest;
}

bool fitsPortSpace(std::uint64_t port, std::uint64_t length) {
    // The first test keeps the subtraction from wrapping. Port 0xFFF8 with length 8 ends exactly
    // at the limit and fits; with length 9 it does not.
    return port < kPortSpace && length <= kPortSpace - port;
}

}  // namespace

void setTranslation(const TranslationConfig& config) {
    std::lock_guard<std::mutex> lock(hal().lock);
    hal().config = config;
}

TranslationConfig translation() {
    std::lock_guard<std::mutex> lock(hal().lock);
    return hal().config;
}

void setTranslationAt(std::uint64_t busAddress, std::optional<Translation> mode) {
    std::lock_guard<std::mutex> lock(hal().lock);
    if (mode) {
        hal().modeAt[busAddress] = *mode;
    } else {
        hal().modeAt.erase(busAddress);
    }
}

Translation translationAt(std::uint64_t busAddress) {
    std::lock_guard<std::mutex> lock(hal().lock);
    const auto it = hal().modeAt.find(busAddress);
    // An override applies only to the exact address it was set for, not to addresses within the
    // range behind it; anything else gets the general mode.
    return it != hal().modeAt.end() ? it->second : hal().config.mode;
}

std::vector<Mapping> mappings() {
    std::lock_guard<std::mutex> lock(hal().lock);
    std::vector<Mapping> list;
    for (const MappingRecord& m : hal().mappings) list.push_back(m.mapping);
    return list;
}

std::vector<Claim> claims() {
    std::lock_guard<std::mutex> lock(hal().lock);
    return hal().claims;
}

void failNextResourceReports(NTSTATUS status, unsigned count) {
    // Replaces any plan already armed for this call. A count of 0 disarms it, and STATUS_SUCCESS
    // as status makes the reports fail with STATUS_INSUFFICIENT_RESOURCES.
    faults::arm(faults::Call::ResourceClaim, {0, count, status});
}

std::uint32_t portBehindToken(std::uintptr_t address) {
    std::lock_guard<std::mutex> lock(hal().lock);
    for (const MappingRecord& m : hal().mappings) {
        // An address below the token wraps to a huge offset and fails the size test, so one
        // comparison covers both ends. With port 0x3F8 mapped at T, T + 2 gives 0x3FA.
        const std::uintptr_t offset = address - m.mapping.token;
        if (offset < m.mapping.size) return m.mapping.port + static_cast<std::uint32_t>(offset);
    }
    // An address in no mapping is taken as a port number itself, cut to 32 bits.
    return static_cast<std::uint32_t>(address);
}

}  // namespace host::hal

namespace host::io::detail {

// Takes the HAL's lock itself, so it must not be called with that lock held. A null argument
// matches nothing. Passing a driver also drops the claims of its devices, since those are recorded
// under the owning driver.
void forgetClaims_locked(const DEVICE_OBJECT* device, const DRIVER_OBJECT* driver) {
    std::lock_guard<std::mutex> lock(hal::hal().lock);
    std::erase_if(hal::hal().claims, [&](const hal::Claim& c) {
        return (device != nullptr && c.device == device) || (driver != nullptr && c.driver == driver);
    });
}

std::vector<MappingLeft> takeMappings() {
    std::lock_guard<std::mutex> lock(hal::hal().lock);
    std::vector<MappingLeft> left;
    for (const hal::MappingRecord& m : hal::hal().mappings)
        left.push_back({m.mapping.token, m.mapping.physical, m.mapping.size});
    // Cleared under the same lock as the copy, so no mapping is lost or listed twice. nextToken
    // stays where it is, which keeps the old tokens from being handed out again at once.
    hal::hal().mappings.clear();
    return left;
}

}  // namespace host::io::detail

using host::verifier::Check;

BOOLEAN HalTranslateBusAddress(INTERFACE_TYPE InterfaceType, ULONG BusNumber, PHYSICAL_ADDRESS BusAddress,
                               PULONG AddressSpace, PPHYSICAL_ADDRESS TranslatedAddress) {
    host::kernel::currentThread();
    host::io::detail::checkIrql(PASSIVE_LEVEL, "HalTranslateBusAddress");
    if (AddressSpace == NULL || TranslatedAddress == NULL) return FALSE;
    if (InterfaceType < Internal || InterfaceType > PCMCIABus) return FALSE;
    const host::hal::TranslationConfig config = host::hal::translation();
    const auto bus = static_cast<std::uint64_t>(BusAddress.QuadPart);
    // The mode is looked up by the bus address before the address space is considered, so Fail
    // refuses memory addresses as well as ports. A refusal leaves both outputs untouched.
    const host::hal::Translation mode = host::hal::translationAt(bus);
    if (mode == host::hal::Translation::Fail) return FALSE;
    if (*AddressSpace == 0) {
        // Memory on the bus is memory to the processor, at the same address.
        *TranslatedAddress = BusAddress;
        return TRUE;
    }
    if (*AddressSpace != 1 || bus >= host::hal::kPortSpace) return FALSE;
    // The driver passes only a start, so the length comes from the card descriptions. With 0x20
    // ports described at 0xFFF0, the translation is refused although the start alone would fit.
    const std::uint64_t length = host::hal::describedLength(InterfaceType, BusNumber, bus);
    if (!host::hal::fitsPortSpace(bus, length)) return FALSE;
    if (mode == host::hal::Translation::MemorySpace) {
        // The port becomes an offset into the memory window: 0x3F8 gives memoryWindow + 0x3F8. The
        // address space turns to 0, so the caller knows to map the result with MmMapIoSpace, which
        // subtracts the window again.
        TranslatedAddress->QuadPart = static_cast<LONGLONG>(config.memoryWindow + bus);
        *AddressSpace = 0;
        return TRUE;
    }
    const std::uint64_t port = bus + config.ioOffset;
    // Checked a second time because the offset can push the range over the limit: with an ioOffset
    // of 0x1000, 0x3F8 becomes 0x13F8 and fits, but 0xF800 becomes 0x10800 and is refused.
    if (!host::hal::fitsPortSpace(port, length)) return FALSE;
    TranslatedAddress->QuadPart = static_cast<LONGLONG>(port);
    return TRUE;
}

// Only the memory window that bus ports are translated into is backed by anything here;
// a mapping of any other physical address fails.
PVOID MmMapIoSpace(PHYSICAL_ADDRESS PhysicalAddress, SIZE_T NumberOfBytes, MEMORY_CACHING_TYPE) {
    host::kernel::currentThread();
    host::io::detail::checkIrql(DISPATCH_LEVEL, "MmMapIoSpace");
    if (NumberOfBytes == 0) return NULL;
    auto& hal = host::hal::hal();
    std::lock_guard<std::mutex> lock(hal.lock);
    const auto physical = static_cast<std::uint64_t>(PhysicalAddress.QuadPart);
    const std::uint64_t window = hal.config.memoryWindow;
    // The first comparison must come before the subtraction, which would wrap for an address below
    // the window.
    if (physical < window || physical - window >= host::hal::kPortSpace) return NULL;
    const std::uint64_t port = physical - window;
    // The whole range must lie in the window. This also limits a mapping to 0x10000 bytes, so each
    // one made here takes a single token slot.
    if (NumberOfBytes > host::hal::kPortSpace - port) return NULL;
    const std::uintptr_t token = host::hal::allocateToken_locked(NumberOfBytes);
    if (token == 0) return NULL;
    hal.mappings.push_back({{token, physical, NumberOfBytes, static_cast<std::uint32_t>(port)},
                            host::hal::spanOf(NumberOfBytes)});
    // The pointer is a token, not the address of real storage; portBehindToken turns it back into
    // a port.
    return reinterpret_cast<PVOID>(token);
}

VOID MmUnmapIoSpace(PVOID BaseAddress, SIZE_T NumberOfBytes) {
    host::kernel::currentThread();
    host::io::detail::checkIrql(DISPATCH_LEVEL, "MmUnmapIoSpace");
    auto& hal = host::hal::hal();
    std::lock_guard<std::mutex> lock(hal.lock);
    const auto token = reinterpret_cast<std::uintptr_t>(BaseAddress);
    auto it = std::find_if(hal.mappings.begin(), hal.mappings.end(),
                           [&](const auto& m) { return m.mapping.token == token; });
    if (it == hal.mappings.end()) {
        host::verifier::report(Check::BadObject,
                               host::kernel::formatted("MmUnmapIoSpace of %p, not a mapping", BaseAddress));
        return;
    }
    // A wrong size is reported, but the mapping is still removed as a whole.
    if (it->mapping.size != NumberOfBytes) {
        host::verifier::report(Check::BadObject,
                               host::kernel::formatted("MmUnmapIoSpace of %p with %zu bytes, mapped with %zu",
                                                       BaseAddress, (size_t)NumberOfBytes, it->mapping.size));
    }
    hal.mappings.erase(it);
}

// Validates and parses both lists first, then takes the locks, tests for conflicts and only then
// records. Each early return therefore leaves the recorded claims as they were.
NTSTATUS IoReportResourceUsage(PUNICODE_STRING DriverClassName, PDRIVER_OBJECT DriverObject,
                               PCM_RESOURCE_LIST DriverList, ULONG DriverListSize,
                               PDEVICE_OBJECT DeviceObject, PCM_RESOURCE_LIST DeviceList,
                               ULONG DeviceListSize, BOOLEAN OverrideConflict, PBOOLEAN ConflictDetected) {
    host::kernel::currentThread();
    host::io::detail::checkIrql(PASSIVE_LEVEL, "IoReportResourceUsage");
    if (ConflictDetected == NULL) return STATUS_INVALID_PARAMETER;
    *ConflictDetected = FALSE;
    if (DriverList == NULL && DeviceList == NULL) return STATUS_INVALID_PARAMETER;
    if (DeviceList != NULL && DeviceObject == NULL) return STATUS_INVALID_PARAMETER;
    std::u16string driverClass;
    std::vector<host::hal::ClaimedResource> driverResources, deviceResources;
    if (!host::hal::className(DriverClassName, driverClass)) return STATUS_INVALID_PARAMETER;
    if (DriverList != NULL && !host::hal::parseList(DriverList, DriverListSize, driverResources))
        return STATUS_INVALID_PARAMETER;
    if (DeviceList != NULL && !host::hal::parseList(DeviceList, DeviceListSize, deviceResources))
        return STATUS_INVALID_PARAMETER;

    // Held to the end, so the driver and device found here cannot be unloaded or deleted under
    // this lock before their claims are recorded. It is taken before the HAL's lock, and that
    // order must be kept.
    host::io::detail::Lock io(host::io::detail::state().lock);
    const auto* driver = host::io::detail::findDriver_locked(DriverObject);
    const auto* device = DeviceObject ? host::io::detail::findDevice_locked(DeviceObject) : nullptr;
    if (driver == nullptr || driver->unloaded ||
        (DeviceObject != NULL && (device == nullptr || device->deleted))) {
        host::verifier::report(
            Check::BadObject,
            host::kernel::formatted("IoReportResourceUsage for driver %p, device %p: %s", (void*)DriverObject,
                                    (void*)DeviceObject, "not a loaded driver and one of its devices"));
        return STATUS_INVALID_PARAMETER;
    }
    auto& hal = host::hal::hal();
    std::lock_guard<std::mutex> lock(hal.lock);
    NTSTATUS injected;
    // Asked only once the arguments have passed, so an invalid report does not use up a planned
    // failure. No claim has changed yet at this point.
    if (host::faults::failsNow(host::faults::Call::ResourceClaim, STATUS_INSUFFICIENT_RESOURCES, &injected))
        return injected;
    // A device's claim is charged to the driver that owns it.
    const PDRIVER_OBJECT owner = device ? device->object.DriverObject : DriverObject;
    bool conflicting = false;
    // Both lists are tested before either is recorded, so a conflict in one keeps the other from
    // being recorded too.
    if (DriverList != NULL)
        conflicting |= host::hal::conflicts_locked(driverResources, DriverObject, nullptr);
    if (DeviceList != NULL) conflicting |= host::hal::conflicts_locked(deviceResources, owner, DeviceObject);
    // A conflict still returns STATUS_SUCCESS, so the caller must look at *ConflictDetected. With
    // OverrideConflict set, the claims are recorded despite the conflict and the flag stays FALSE.
    if (conflicting && !OverrideConflict) {
        *ConflictDetected = TRUE;
        return STATUS_SUCCESS;
    }
    // A NULL list leaves the earlier claim alone, while a list that is present but empty gives it
    // up.
    if (DriverList != NULL)
        host::hal::record_locked(DriverObject, nullptr, driverClass, std::move(driverResources));
    if (DeviceList != NULL)
        host::hal::record_locked(owner, DeviceObject, driverClass, std::move(deviceResources));
    return STATUS_SUCCESS;
}
