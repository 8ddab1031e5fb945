// Driver entry, device creation, start, stop and unload with emulated readers: discovery from
// the registry, names, the resource report and its withdrawal, the failures that leave no
// device behind, and the event log.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "driver/driver_entry.h"
#include "nt/event_log.h"
#include "nt/fault_injection.h"
#include "nt/hal_resources.h"
#include "nt/io_manager.h"
#include "nt/port_bus.h"
#include "nt/registry.h"
#include "nt/system_threads.h"
#include "nt/verifier.h"
#include "platform/kernel_wrappers.h"
#include "support/driver_harness.h"

namespace {

using vktest::DriverHarness;
using Bytes = std::vector<std::uint8_t>;

std::vector<std::uint32_t> loggedIds() {
    std::vector<std::uint32_t> ids;
    for (const auto& e : host::eventlog::entries()) ids.push_back(e.errorCode);
    return ids;
}

std::u16string expectedName(char digit) {
    std::u16string name = u"\\Device\\BRAVELT";
    name.push_back(u'\0');
    name += u"_Veskarn_7310";
    name.push_back(u'\0');
    name += u"_";
    name.push_back(static_cast<char16_t>(digit));
    return name;
}

TEST(DriverLifecycle, TwoReadersAreFoundAndTheThirdValueIsMissing) {
    DriverHarness h;
    h.addReader(0x300);
    h.addReader(0x310);
    ASSERT_EQ(h.load(), STATUS_SUCCESS);
    ASSERT_EQ(h.devices().size(), 2u);
    for (std::size_t unit = 0; unit < 2; ++unit) {
        SCOPED_TRACE(unit);
        EXPECT_EQ(host::io::deviceName(h.devices()[unit]), expectedName(static_cast<char>('0' + unit)));
        const auto* ext = h.extension(unit);
        EXPECT_EQ(+ext->SmartcardExtension.VendorAttr.UnitNo, unit);
        EXPECT_EQ(+ext->SmartcardExtension.ReaderExtension->SlotNumber, unit);
        EXPECT_EQ(+ext->SmartcardExtension.ReaderExtension->PortBase, 0x300u + 0x10 * unit);
        EXPECT_EQ(ext->SmartcardExtension.ReaderCapabilities.CLKFrequency.Default, 4800u);
        EXPECT_FALSE(h.linkOf(unit).empty());
    }
    // The newest device heads the driver's list and claims its range.
    EXPECT_EQ(h.driver()->DeviceObject, h.devices()[1]);
    const auto claims = host::hal::claims();
    ASSERT_EQ(claims.size(), 2u);
    EXPECT_TRUE(loggedIds().empty());

    h.unload();
    EXPECT_TRUE(host::hal::claims().empty()) << "unload withdraws every claim";
    EXPECT_TRUE(host::io::symbolicLinks().empty());
}

TEST(DriverLifecycle, WithoutAnyValueTheDriverFailsToLoadAndSaysSo) {
    DriverHarness h;
    EXPECT_EQ(h.load(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(loggedIds(), (std::vector<std::uint32_t>{0xC0050001}));
    const auto entries = host::eventlog::entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(host::eventlog::render(entries[0]), "No Veskarn 7310 smartcard reader found in the system.\r\n");
}

TEST(DriverLifecycle, TheLastOfTwoPortRangesIsUsedAndReported) {
    DriverHarness h;
    emu::Reader reader;
    ASSERT_TRUE(host::mapPorts(0x340, 3, reader));
    h.setDiscoveryValue(0, vktest::portDescriptor({{0x320, 8}, {0x340, 3}}));
    ASSERT_EQ(h.load(), STATUS_SUCCESS);
    EXPECT_EQ(+h.extension(0)->SmartcardExtension.ReaderExtension->PortBase, 0x340u);
    const auto claims = host::hal::claims();
    ASSERT_EQ(claims.size(), 1u);
    ASSERT_EQ(claims[0].resources.size(), 1u);
    EXPECT_EQ(claims[0].resources[0].start, 0x340u);
    EXPECT_EQ(claims[0].resources[0].length, 3u);
    h.unload();
    host::unmapPorts(reader);
}

TEST(DriverLifecycle, ARangeInMemorySpaceIsMappedAndUnmappedAtUnload) {
    host::hal::setTranslation({host::hal::Translation::MemorySpace});
    DriverHarness h;
    h.addReader(0x300);
    ASSERT_EQ(h.load(), STATUS_SUCCESS);
    const auto* ext = h.extension(0);
    EXPECT_EQ(ext->IoSpaceMapped, 1);
    EXPECT_GE(+ext->SmartcardExtension.ReaderExtension->PortBase, host::hal::kMappedTokenBase);
    EXPECT_EQ(host::hal::mappings().size(), 1u);
    EXPECT_EQ(+ext->SmartcardExtension.ReaderExtension->FirmwareVersion, 202u) << "the reader answered there";
    h.unload();
    EXPECT_TRUE(host::hal::mappings().empty());
    host::hal::setTranslation({});
}

// A reader's three ports must lie in the 16-bit port space: a range that starts beyond it or
// runs past its end is not translated, so the device never starts and no port is touched.
TEST(DriverLifecycle, APortRangeOutsideThePortSpaceGivesNoDevice) {
    struct Case {
        std::uint32_t start;
        host::hal::Translation mode;
        bool starts;
    };
    const Case cases[] = {
        {0xFFFD, host::hal::Translation::IoSpace, true},      {0xFFFD, host::hal::Translation::MemorySpace, true},
        {0xFFFE, host::hal::Translation::IoSpace, false},     {0xFFFE, host::hal::Translation::MemorySpace, false},
        {0xFFFF, host::hal::Translation::IoSpace, false},     {0x10000, host::hal::Translation::IoSpace, false},
        {0x10000, host::hal::Translation::MemorySpace, false}, {0xFFFFFFFF, host::hal::Translation::IoSpace, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << "start 0x" << c.start << " mode " << static_cast<int>(c.mode));
        host::hal::setTranslation({c.mode});
        {
            DriverHarness h;
            emu::Reader reader;
            // Where the reader would answer if its ports were reached; past the end they are not mapped.
            if (c.starts) {
                ASSERT_TRUE(host::mapPorts(c.start, 3, reader));
            }
            h.setDiscoveryValue(0, vktest::portDescriptor({{c.start, 3}}));
            host::resetPortCounters();
            if (c.starts) {
                EXPECT_EQ(h.load(), STATUS_SUCCESS);
                EXPECT_EQ(h.devices().size(), 1u);
                EXPECT_TRUE(loggedIds().empty());
                h.unload();
            } else {
                EXPECT_EQ(h.load(), STATUS_UNSUCCESSFUL);
                EXPECT_TRUE(h.devices().empty());
                EXPECT_EQ(loggedIds(), (std::vector<std::uint32_t>{0xC0050001}));
                const host::PortCounters traffic = host::portCounters();
                EXPECT_EQ(traffic.reads + traffic.writes + traffic.unmapped, 0u);
                EXPECT_TRUE(host::hal::mappings().empty());
                EXPECT_TRUE(host::hal::claims().empty());
            }
            EXPECT_TRUE(host::verifier::takeViolations().empty());
            host::unmapPorts(reader);
        }
        host::hal::setTranslation({});
    }
}

// The descriptor's interface type is whatever the registry holds; one no bus has is not
// translated (and, held in the platform's 32-bit enumeration, is a value like any other).
TEST(DriverLifecycle, AnUnknownInterfaceTypeGivesNoDevice) {
    for (std::uint32_t type : {0x12345678u, 0xFFFFFFFFu, 9u}) {
        SCOPED_TRACE(type);
        DriverHarness h;
        emu::Reader reader;
        ASSERT_TRUE(host::mapPorts(0x300, 3, reader));
        Bytes descriptor = vktest::portDescriptor({{0x300, 3}});
        std::memcpy(descriptor.data(), &type, sizeof(type));
        h.setDiscoveryValue(0, descriptor);
        host::resetPortCounters();
        EXPECT_EQ(h.load(), STATUS_UNSUCCESSFUL);
        EXPECT_EQ(loggedIds(), (std::vector<std::uint32_t>{0xC0050001}));
        EXPECT_EQ(host::portCounters().reads + host::portCounters().writes, 0u);
        host::unmapPorts(reader);
    }
}

// Each platform call that creation and start make is failed in turn, at each of its calls
// until the load no longer reaches the one planned to fail: a load that fails leaves nothing
// behind and says so, and the next load on the same platform finds the reader. A pool
// failure lasts longer than the driver's retries of an allocation, or only the library's
// allocations, which are not retried, would be seen to fail.
TEST(DriverLifecycle, EveryPlatformFailureDuringLoadUnwindsCleanly) {
    constexpr unsigned kMostCalls = 64;
    for (host::faults::Call call : host::faults::kCalls) {
        const unsigned count = call == host::faults::Call::PoolAllocation ? BV_POOL_RETRIES + 1 : 1;
        for (unsigned after = 0; after < kMostCalls; ++after) {
            SCOPED_TRACE(testing::Message() << host::faults::nameOf(call) << " after " << after);
            DriverHarness h;
            h.addReader(0x300);
            host::faults::arm(call, {after, count});
            const NTSTATUS status = h.load();
            const auto left = host::faults::armed(call);
            const bool reached = !left || (left->after == 0 && left->count < count);
            host::faults::disarm(call);
            if (NT_SUCCESS(status)) {
                EXPECT_EQ(h.devices().size(), 1u);
                h.unload();
            } else {
                EXPECT_TRUE(host::io::symbolicLinks().empty());
                EXPECT_TRUE(host::hal::claims().empty());
                EXPECT_TRUE(host::hal::mappings().empty());
                EXPECT_EQ(host::runningSystemThreads(), 0u);
                // While the pool still fails, the log's own entry cannot be had.
                const auto ids = loggedIds();
                if (!left) {
                    EXPECT_NE(std::find(ids.begin(), ids.end(), 0xC0050001u), ids.end());
                }
                EXPECT_EQ(h.load(), STATUS_SUCCESS) << "a clean load after the failed one";
                h.unload();
            }
            host::verifier::checkQuiescent();
            for (const auto& v : host::verifier::takeViolations()) ADD_FAILURE() << v.detail;
            if (!reached) break;
        }
    }
}

TEST(DriverLifecycle, AReaderThatDoesNotAnswerGivesNoDeviceAndLeavesNothing) {
    DriverHarness h;
    emu::ReaderConfig silent;
    silent.libraryMajor = silent.libraryMinor = silent.firmwareMajor = silent.firmwareMinor = silent.firmwareBuild = 0;
    h.addReader(0x300, silent);
    EXPECT_EQ(h.load(), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(loggedIds(), (std::vector<std::uint32_t>{0xC0050001}));
    EXPECT_TRUE(host::io::symbolicLinks().empty());
    EXPECT_TRUE(host::hal::claims().empty());
}

TEST(DriverLifecycle, AMappedRangeIsUnmappedWhenTheStartFailsLater) {
    host::hal::setTranslation({host::hal::Translation::MemorySpace});
    DriverHarness h;
    h.addReader(0x300).registers().withholdReply(emu::RegisterInterface::kEndless);
    EXPECT_EQ(h.load(), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(host::hal::mappings().empty());
    host::hal::setTranslation({});
}

TEST(DriverLifecycle, AResourceConflictIsLoggedAndTheDeviceKept) {
    DriverHarness h;
    h.addReader(0x300);
    h.setDiscoveryValue(1, vktest::portDescriptor({{0x300, 3}}));  // the same range again
    ASSERT_EQ(h.load(), STATUS_SUCCESS);
    EXPECT_EQ(h.devices().size(), 2u);
    const auto entries = host::eventlog::entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].errorCode, 0xC0050005u);
    EXPECT_EQ(entries[0].object, h.devices()[1]);
}

TEST(DriverLifecycle, AFailedResourceReportStopsAndDeletesTheDevice) {
    DriverHarness h;
    h.addReader(0x300);
    host::hal::failNextResourceReports(STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(h.load(), STATUS_UNSUCCESSFUL);
    EXPECT_TRUE(h.devices().empty());
}

TEST(DriverLifecycle, NoFreeSlotIsLogged) {
    DriverHarness h;
    for (std::uint32_t i = 0; i < 10; ++i) h.addReader(0x300 + 0x10 * i);
    ASSERT_EQ(h.load(), STATUS_SUCCESS);
    ASSERT_EQ(h.devices().size(), 10u);
    host::eventlog::clear();
    EXPECT_EQ(CreateAndStartDevice(h.driver()), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(loggedIds(), (std::vector<std::uint32_t>{0xC0050003}));
}

TEST(DriverLifecycle, UnloadPowersAPoweredCardDown) {
    DriverHarness h;
    emu::Reader& reader = h.addReader(0x300);
    reader.insertCard();
    reader.slot().setPowered(true);
    ASSERT_EQ(h.load(), STATUS_SUCCESS);
    DriverHarness::pass(600);  // one poll sees the card powered
    EXPECT_EQ(+h.extension(0)->SmartcardExtension.ReaderExtension->PreviousIccStatus, 0u);
    h.unload();
    const auto exchanges = reader.registers().exchanges();
    ASSERT_FALSE(exchanges.empty());
    EXPECT_EQ(exchanges.back().command[0], 0x63) << "PC_to_RDR_IccPowerOff last";
    EXPECT_FALSE(reader.slot().state().powered);
}

}  // namespace
