// The HAL's bus translation in its three modes, I/O space mappings that the port routines
// resolve to the ports behind them, and the resource claims of IoReportResourceUsage with
// their conflicts, replacement and withdrawal.
#include "nt/hal_resources.h"

#include <gtest/gtest.h>
#include <ntddk.h>

#include <cstring>
#include <vector>

#include "nt/io_manager.h"
#include "nt/port_bus.h"
#include "nt/registry.h"
#include "nt/verifier.h"

namespace {

using host::hal::Translation;
using host::hal::TranslationConfig;
using host::verifier::Check;

// Port routines take a port number in the form of a pointer, so this value is an address in the
// port space and nothing to dereference.
PUCHAR at(std::uintptr_t address) {
    return reinterpret_cast<PUCHAR>(address);
}

PHYSICAL_ADDRESS physical(std::uint64_t address) {
    PHYSICAL_ADDRESS p;
    p.QuadPart = static_cast<LONGLONG>(address);
    return p;
}

// Keeps just the kind of each violation, in order, and empties the record, so a test can compare
// the whole list at once.
std::vector<Check> takeChecks() {
    std::vector<Check> checks;
    for (const auto& v : host::verifier::takeViolations()) checks.push_back(v.check);
    return checks;
}

// Answers reads with 0x40 + offset and records writes.
class Registers : public host::PortDevice {
public:
    // The offset counts from the device's first mapped port: with the device at 0x300, reading
    // 0x302 gives 0x42.
    std::uint8_t readPort(std::uint32_t offset) override { return static_cast<std::uint8_t>(0x40 + offset); }
    void writePort(std::uint32_t offset, std::uint8_t value) override { writes.push_back({offset, value}); }
    std::vector<std::pair<std::uint32_t, std::uint8_t>> writes;
};

// Translation settings and port mappings are global, so each test must leave the defaults behind
// for the next.
class HalTranslation : public ::testing::Test {
protected:
    void TearDown() override {
        host::hal::setTranslation({});
        // 0x300 is the one start for which these tests set a mode of its own, and nullopt removes
        // it.
        host::hal::setTranslationAt(0x300, std::nullopt);
        // The port bus was given this object by reference, so the mapping has to go before the
        // member is destroyed.
        host::unmapPorts(registers);
    }
    Registers registers;
};

TEST_F(HalTranslation, EachModeTranslatesAsConfigured) {
    struct Case {
        const char* what;
        TranslationConfig config;
        ULONG spaceIn;
        std::uint64_t bus;
        BOOLEAN translated;
        ULONG spaceOut;
        std::uint64_t address;
    };
    // Space 1 is I/O and 0 is memory, both going in and coming out. The config holds the mode, the
    // I/O offset and the memory window: 0x300 + 0x1000 gives port 0x1300, 0xFFFFFF00 + 0x300 no
    // longer fits 32 bits and is refused, and the window at 0xD0000000 gives 0xD0000300 in memory
    // space.
    const Case cases[] = {
        {"I/O space, identity", {}, 1, 0x300, TRUE, 1, 0x300},
        {"I/O space at an offset", {Translation::IoSpace, 0x1000, 0}, 1, 0x300, TRUE, 1, 0x1300},
        {"I/O space past 32 bits", {Translation::IoSpace, 0xFFFFFF00, 0}, 1, 0x300, FALSE, 1, 0},
        {"memory space", {Translation::MemorySpace, 0, 0xD000'0000}, 1, 0x300, TRUE, 0, 0xD000'0300},
        {"bus memory stays memory", {}, 0, 0xA0000, TRUE, 0, 0xA0000},
        {"failing", {Translation::Fail, 0, 0}, 1, 0x300, FALSE, 1, 0},
        {"a port beyond 32 bits", {}, 1, std::uint64_t{1} << 32, FALSE, 1, 0},
        {"an unknown address space", {}, 2, 0x300, FALSE, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        host::hal::setTranslation(c.config);
        ULONG space = c.spaceIn;
        PHYSICAL_ADDRESS translated = physical(0);
        EXPECT_EQ(HalTranslateBusAddress(PCMCIABus, 0, physical(c.bus), &space, &translated), c.translated);
        // After a refusal the outputs mean nothing here, so the expected space and address of
        // those rows are not compared.
        if (!c.translated) continue;
        EXPECT_EQ(space, c.spaceOut);
        EXPECT_EQ(static_cast<std::uint64_t>(translated.QuadPart), c.address);
    }
    ULONG space = 1;
    PHYSICAL_ADDRESS translated;
    // The last case left the default config in force, under which 0x300 translates. These two
    // refusals therefore come from the undefined bus type and from the missing address space
    // pointer.
    EXPECT_FALSE(HalTranslateBusAddress(InterfaceTypeUndefined, 0, physical(0x300), &space, &translated));
    EXPECT_FALSE(HalTranslateBusAddress(Isa, 0, physical(0x300), NULL, &translated));
}

// The length comes from the bus's description of its cards: the same start fits as one port
// and not as the three a description gives it.
TEST_F(HalTranslation, ADescribedRangeMustEndWithinThePortSpace) {
    // The value is built as raw bytes: 16 for the descriptor's fixed part, which ends in the
    // count, then 16 for the single port range.
    std::vector<std::uint8_t> card(32, 0);
    CM_FULL_RESOURCE_DESCRIPTOR header{};
    header.InterfaceType = Isa;
    header.PartialResourceList.Count = 1;
    std::memcpy(card.data(), &header, 16);
    CM_PARTIAL_RESOURCE_DESCRIPTOR range{};
    range.Type = CmResourceTypePort;
    range.u.Port.Length = 3;
    struct Case {
        const char* what;
        INTERFACE_TYPE bus;
        std::uint64_t described;
        std::uint64_t start;
        std::uint32_t ioOffset;
        BOOLEAN translated;
    };
    // Three ports from 0xFFFD end at 0xFFFF and fit, while three from 0xFFFE would need 0x10000.
    // Without a description for that bus and start, the length is taken as one port, so even
    // 0xFFFF fits. The offset row moves a range that fits at 0xFFF0 up to 0x10000.
    const Case cases[] = {
        {"ends at the last port", Isa, 0xFFFD, 0xFFFD, 0, TRUE},
        {"runs past the last port", Isa, 0xFFFE, 0xFFFE, 0, FALSE},
        {"described on another bus: one port", PCMCIABus, 0xFFFE, 0xFFFE, 0, TRUE},
        {"not described: one port", Isa, 0x300, 0xFFFF, 0, TRUE},
        {"moved past the end by the offset", Isa, 0xFFF0, 0xFFF0, 0x10, FALSE},
        {"a length of the whole space", Isa, 0, 0, 0, TRUE},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        range.u.Port.Start = physical(c.described);
        // The row that starts at 0 describes all 0x10000 ports, which end exactly at 0xFFFF. The
        // others describe three.
        range.u.Port.Length = c.described == 0 ? 0x10000 : 3;
        std::memcpy(card.data() + 16, &range, 16);
        // Each case overwrites the same value, so one description is in the registry at a time.
        ASSERT_TRUE(host::registry::setValue(host::hal::kCardResourcesKey, "Card", REG_FULL_RESOURCE_DESCRIPTOR, card));
        host::hal::setTranslation({Translation::IoSpace, c.ioOffset, 0});
        ULONG space = 1;
        PHYSICAL_ADDRESS translated = physical(0);
        EXPECT_EQ(HalTranslateBusAddress(c.bus, 0, physical(c.start), &space, &translated), c.translated);
    }
    // The fixture resets translation and ports but not the registry, where a leftover description
    // would still give lengths to later translations.
    host::registry::clear();
}

// One card's window translated its own way while the others keep the bus's mode.
TEST_F(HalTranslation, AModeForOneStartOverridesTheConfigThere) {
    struct Case {
        std::optional<Translation> at0x300;
        std::uint64_t bus;
        BOOLEAN translated;
        ULONG spaceOut;
    };
    // The rows build on each other: 0x310 keeps the bus's I/O mode while 0x300 fails or moves to
    // memory, and the last row removes the override that the rows before it set.
    const Case cases[] = {
        {Translation::Fail, 0x300, FALSE, 1},       {Translation::Fail, 0x310, TRUE, 1},
        {Translation::MemorySpace, 0x300, TRUE, 0}, {Translation::MemorySpace, 0x310, TRUE, 1},
        {std::nullopt, 0x300, TRUE, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "bus 0x" << std::hex << c.bus);
        host::hal::setTranslationAt(0x300, c.at0x300);
        ULONG space = 1;
        PHYSICAL_ADDRESS translated = physical(0);
        EXPECT_EQ(HalTranslateBusAddress(Isa, 0, physical(c.bus), &space, &translated), c.translated);
        if (!c.translated) continue;
        EXPECT_EQ(space, c.spaceOut);
    }
    // With no override left, asking for the mode at a start answers with the config's mode.
    EXPECT_EQ(host::hal::translationAt(0x300), Translation::IoSpace);
}

TEST_F(HalTranslation, AMappedRangeReachesThePortsBehindIt) {
    ASSERT_TRUE(host::mapPorts(0x300, 4, registers));  // one port more than is mapped below
    // Port 0x300 now appears at 0xFE000300, and mapping that address has to lead back to port
    // 0x300.
    host::hal::setTranslation({Translation::MemorySpace, 0, 0xFE00'0000});
    ULONG space = 1;
    PHYSICAL_ADDRESS translated;
    ASSERT_TRUE(HalTranslateBusAddress(PCMCIABus, 0, physical(0x300), &space, &translated));
    ASSERT_EQ(space, 0u);

    // Mapping the same range twice must give two separate bases, so that each can be unmapped
    // without ending the other.
    PVOID first = MmMapIoSpace(translated, 3, MmNonCached);
    PVOID second = MmMapIoSpace(translated, 3, MmNonCached);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    for (PVOID base : {first, second}) {
        // The base is a token that the port routines look up, not memory that can be read. It lies
        // at or above kMappedTokenBase, which lets them tell it from a plain port number.
        const auto token = reinterpret_cast<std::uintptr_t>(base);
        EXPECT_GE(token, host::hal::kMappedTokenBase);
        EXPECT_LT(token, std::uintptr_t{1} << 32) << "fits a driver's ULONG port base";
        // As a driver keeps it: cut to 32 bits and widened back.
        PUCHAR base32 = at(static_cast<ULONG>(token));
        EXPECT_EQ(READ_PORT_UCHAR(base32 + 2), 0x42);
        WRITE_PORT_UCHAR(base32 + 1, 0x99);
    }
    // Both mappings reach the same device, so one write through each leaves two records at offset
    // 1.
    EXPECT_EQ(registers.writes, (std::vector<std::pair<std::uint32_t, std::uint8_t>>{{1, 0x99}, {1, 0x99}}));
    ASSERT_EQ(host::hal::mappings().size(), 2u);
    EXPECT_EQ(host::hal::mappings()[0].port, 0x300u);
    EXPECT_EQ(READ_PORT_UCHAR(at(0x301)), 0x41) << "the port itself still answers";

    const auto token = reinterpret_cast<std::uintptr_t>(first);
    // The device does answer at 0x303, but the mapping covers three ports, so offset 3 is reported
    // as unmapped and reads as 0xFF.
    EXPECT_EQ(READ_PORT_UCHAR(at(token + 3)), 0xFF) << "past the mapping's end, though the port exists";
    MmUnmapIoSpace(first, 3);
    MmUnmapIoSpace(second, 3);
    EXPECT_EQ(READ_PORT_UCHAR(at(token)), 0xFF) << "after the unmap";
    // One report is for the read past the end and one for the read after the unmap. The two unmaps
    // add none.
    EXPECT_EQ(takeChecks(), (std::vector<Check>{Check::UnmappedPort, Check::UnmappedPort}));
    EXPECT_TRUE(host::hal::mappings().empty());
}

TEST_F(HalTranslation, OnlyTheWindowBehindTheBusCanBeMapped) {
    const std::uint64_t window = host::hal::translation().memoryWindow;
    // The window starts at memoryWindow and spans 32 bits of port addresses. Refused are an
    // address just below it, a plain port number, a length of zero, and two bytes starting at the
    // last address. Each gives null without a violation.
    EXPECT_EQ(MmMapIoSpace(physical(window - 1), 1, MmNonCached), nullptr);
    EXPECT_EQ(MmMapIoSpace(physical(0x300), 3, MmNonCached), nullptr) << "an I/O port is not memory";
    EXPECT_EQ(MmMapIoSpace(physical(window), 0, MmNonCached), nullptr);
    EXPECT_EQ(MmMapIoSpace(physical(window + 0xFFFF'FFFF), 2, MmNonCached), nullptr);

    int local = 0;
    // An address that was never mapped is the first of the two bad objects expected below.
    // Unmapping 4 bytes of a 3-byte mapping is the second.
    MmUnmapIoSpace(&local, sizeof(local));
    PVOID mapped = MmMapIoSpace(physical(window + 0x300), 3, MmNonCached);
    ASSERT_NE(mapped, nullptr);
    MmUnmapIoSpace(mapped, 4);
    EXPECT_EQ(takeChecks(), (std::vector<Check>{Check::BadObject, Check::BadObject}));
    EXPECT_TRUE(host::hal::mappings().empty()) << "a size mismatch still unmaps";
}

// ---------------------------------------------------------------------------------------------
// Resource claims

// A resource list of one full descriptor with the given partial descriptors.
class ResourceList {
public:
    // The layout is a 4-byte list count, 16 bytes of descriptor header and 16 bytes per partial
    // descriptor, so the partials start at byte 20 and a list with one of them is 36 bytes long.
    // With no partials the list still counts one full descriptor, an empty one.
    explicit ResourceList(std::vector<CM_PARTIAL_RESOURCE_DESCRIPTOR> partials = {}) {
        bytes_.resize(offsetof(CM_RESOURCE_LIST, List) + 16 + partials.size() * 16);
        CM_RESOURCE_LIST header{};
        header.Count = 1;
        header.List[0].InterfaceType = PCMCIABus;
        header.List[0].PartialResourceList.Count = static_cast<ULONG>(partials.size());
        // Copies just the fixed part of the header, because the structure also declares a first
        // partial descriptor that an empty list has no room for.
        std::memcpy(bytes_.data(), &header, offsetof(CM_RESOURCE_LIST, List) + 16);
        if (!partials.empty()) std::memcpy(bytes_.data() + 20, partials.data(), partials.size() * 16);
    }
    // Points into this object's own buffer, so the list must outlive the call that uses the
    // pointer.
    PCM_RESOURCE_LIST get() { return reinterpret_cast<PCM_RESOURCE_LIST>(bytes_.data()); }
    ULONG size() const { return static_cast<ULONG>(bytes_.size()); }

private:
    std::vector<unsigned char> bytes_;
};

// Ports are claimed exclusively unless the caller says otherwise, so two overlapping claims
// conflict by default.
CM_PARTIAL_RESOURCE_DESCRIPTOR ports(std::uint32_t start, ULONG length,
                                     UCHAR share = CmResourceShareDeviceExclusive) {
    CM_PARTIAL_RESOURCE_DESCRIPTOR d{};
    d.Type = CmResourceTypePort;
    d.ShareDisposition = share;
    d.u.Port.Start = physical(start);
    d.u.Port.Length = length;
    return d;
}

// A driver entry whose sole job is to supply three devices, so that claims can be made by
// different holders under one driver.
NTSTATUS entryWithThreeDevices(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    PDEVICE_OBJECT device;
    for (int i = 0; i < 3; ++i) {
        if (NTSTATUS status = IoCreateDevice(driver, 0, NULL, FILE_DEVICE_SMARTCARD, 0, FALSE, &device))
            return status;
    }
    // Deleting a device takes it off the driver's list, so removing the head until the list is
    // empty reaches all of them, including when a test has already deleted one.
    driver->DriverUnload = [](PDRIVER_OBJECT d) {
        while (d->DeviceObject) IoDeleteDevice(d->DeviceObject);
    };
    return STATUS_SUCCESS;
}

// Loads a fresh driver with three devices for each test. Unloading deletes the devices, and a
// device's claim goes with it.
class HalClaims : public ::testing::Test {
protected:
    void SetUp() override {
        const host::io::LoadResult loaded = host::io::loadDriver(entryWithThreeDevices, u"Vk7310Claims");
        ASSERT_EQ(loaded.status, STATUS_SUCCESS);
        driver = loaded.driver;
        devices = host::io::devices(driver);
    }
    void TearDown() override {
        // The driver is still null if loading failed in SetUp, and TearDown runs even then.
        if (driver) host::io::unloadDriver(driver);
        // A count of zero cancels an injected failure that a test set up but did not use.
        host::hal::failNextResourceReports(STATUS_SUCCESS, 0);
    }

    // Claims for `device`, or for the driver itself when null.
    NTSTATUS report(PDEVICE_OBJECT device, ResourceList& list, BOOLEAN& conflict, BOOLEAN override = FALSE) {
        // 0xCC is neither TRUE nor FALSE, so a call that forgets to store its answer fails the
        // comparison.
        conflict = 0xCC;
        // A driver's own claim goes in the first list and a device's claim in the second, with the
        // other one left null.
        if (device == nullptr)
            return IoReportResourceUsage(NULL, driver, list.get(), list.size(), NULL, NULL, 0, override,
                                         &conflict);
        return IoReportResourceUsage(NULL, driver, NULL, 0, device, list.get(), list.size(), override,
                                     &conflict);
    }

    // Counts claimed resources, not claim records. A null device selects the claims the driver
    // made for itself.
    std::size_t claimsOf(PDEVICE_OBJECT device) {
        std::size_t count = 0;
        for (const host::hal::Claim& claim : host::hal::claims()) {
            if (claim.device == device) count += claim.resources.size();
        }
        return count;
    }

    PDRIVER_OBJECT driver = nullptr;
    std::vector<PDEVICE_OBJECT> devices;
};

// Each step keeps what it claimed; the first device holds ports 0x300-0x302 throughout.
TEST_F(HalClaims, OverlapsAreConflictsThatDoNotFailTheCall) {
    struct Step {
        const char* what;
        int device;  // index into devices, -1 for the driver's own claim
        CM_PARTIAL_RESOURCE_DESCRIPTOR resource;
        BOOLEAN override;
        BOOLEAN conflict;
        bool recorded;
    };
    // Device 0 takes 0x300-0x302. Device 1 asks for 0x302-0x303, which shares 0x302, so the
    // conflict flag is set and nothing is recorded, though the call succeeds. 0x303 alone is free.
    // With the override, device 2 gets 0x301 and no conflict is flagged. A shared request still
    // conflicts with an exclusive holder, but the driver's own claim does not clash with its
    // devices' ranges.
    const Step steps[] = {
        {"the first claim", 0, ports(0x300, 3), FALSE, FALSE, true},
        {"an overlap", 1, ports(0x302, 2), FALSE, TRUE, false},
        {"the next port", 1, ports(0x303, 1), FALSE, FALSE, true},
        {"an overlap, overridden", 2, ports(0x301, 1), TRUE, FALSE, true},
        {"shared, against an exclusive holder", 1, ports(0x300, 1, CmResourceShareShared), FALSE, TRUE,
         false},
        {"the driver's own", -1, ports(0x300, 3), FALSE, FALSE, true},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        ResourceList list({step.resource});
        PDEVICE_OBJECT device = step.device < 0 ? nullptr : devices[step.device];
        // A refused claim must leave the earlier one alone: device 1 still holds 0x303 after its
        // shared request for 0x300 is turned down.
        const std::size_t before = claimsOf(device);
        BOOLEAN conflict;
        EXPECT_EQ(report(device, list, conflict, step.override), STATUS_SUCCESS);
        EXPECT_EQ(conflict, step.conflict);
        EXPECT_EQ(claimsOf(device), step.recorded ? 1u : before);
    }
    // Shared against shared does not conflict.
    ResourceList shared({ports(0x400, 1, CmResourceShareShared)});
    BOOLEAN conflict;
    // This list replaces the device's exclusive claim on 0x300-0x302.
    ASSERT_EQ(report(devices[0], shared, conflict), STATUS_SUCCESS);
    EXPECT_EQ(report(devices[1], shared, conflict), STATUS_SUCCESS);
    EXPECT_FALSE(conflict);
}

TEST_F(HalClaims, ALaterListReplacesTheClaimAndAnEmptyOneWithdrawsIt) {
    BOOLEAN conflict;
    ResourceList first({ports(0x300, 3)});
    ResourceList second({ports(0x310, 3)});
    ASSERT_EQ(report(devices[0], first, conflict), STATUS_SUCCESS);
    ASSERT_EQ(report(devices[0], second, conflict), STATUS_SUCCESS);
    auto all = host::hal::claims();
    // A report replaces the device's whole claim and does not add to it, so the range at 0x300 is
    // gone and one record remains.
    ASSERT_EQ(all.size(), 1u);
    ASSERT_EQ(all[0].resources.size(), 1u);
    EXPECT_EQ(all[0].resources[0].start, 0x310u);
    EXPECT_EQ(all[0].resources[0].length, 3u);
    EXPECT_EQ(all[0].resources[0].interfaceType, PCMCIABus);
    EXPECT_EQ(all[0].driver, driver);
    EXPECT_EQ(report(devices[1], first, conflict), STATUS_SUCCESS);
    EXPECT_FALSE(conflict) << "the replaced range is free";

    // There are two ways to withdraw a claim: a full descriptor without partials, and below it a
    // list whose count is zero and whose size covers just that count.
    ResourceList noPartials;
    EXPECT_EQ(report(devices[0], noPartials, conflict), STATUS_SUCCESS);
    EXPECT_EQ(claimsOf(devices[0]), 0u);
    CM_RESOURCE_LIST none{};
    EXPECT_EQ(
        IoReportResourceUsage(NULL, driver, NULL, 0, devices[1], &none, sizeof(ULONG), FALSE, &conflict),
        STATUS_SUCCESS);
    EXPECT_EQ(claimsOf(devices[1]), 0u);

    ASSERT_EQ(report(devices[2], first, conflict), STATUS_SUCCESS);
    // The device is deleted while it still holds its claim, without withdrawing it first.
    IoDeleteDevice(devices[2]);
    EXPECT_TRUE(host::hal::claims().empty()) << "a deleted device's claim goes with it";
}

TEST_F(HalClaims, MalformedReportsAreRefusedAndTheHookFailsTheCall) {
    ResourceList list({ports(0x300, 3)});
    BOOLEAN conflict;
    struct Case {
        const char* what;
        PCM_RESOURCE_LIST deviceList;
        ULONG size;
        PDEVICE_OBJECT device;
        PBOOLEAN conflict;
    };
    // The list is 36 bytes, so a size of 35 cuts into its last descriptor and a size of 2 does not
    // even cover the count. The remaining rows leave out the device, every list, or the place for
    // the conflict answer, and all are refused as invalid parameters.
    const Case cases[] = {
        {"shorter than its count", list.get(), list.size() - 1, devices[0], &conflict},
        {"shorter than a header", list.get(), 2, devices[0], &conflict},
        {"no device for its list", list.get(), list.size(), nullptr, &conflict},
        {"no list at all", nullptr, 0, devices[0], &conflict},
        {"nowhere to say", list.get(), list.size(), devices[0], nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(
            IoReportResourceUsage(NULL, driver, NULL, 0, c.device, c.deviceList, c.size, FALSE, c.conflict),
            STATUS_INVALID_PARAMETER);
    }
    EXPECT_TRUE(host::hal::claims().empty());

    // Without a count the injected failure applies to one call. That call records nothing, and the
    // same report then succeeds.
    host::hal::failNextResourceReports(STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(report(devices[0], list, conflict), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_TRUE(host::hal::claims().empty());
    EXPECT_EQ(report(devices[0], list, conflict), STATUS_SUCCESS) << "one call only";
    EXPECT_EQ(claimsOf(devices[0]), 1u);
}

}  // namespace
