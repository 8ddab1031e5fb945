// The HAL's port bus: routing accesses to the device that owns a port, the ranges it refuses,
// and accesses that no device answers.
#include "nt/port_bus.h"

#include <gtest/gtest.h>
#include <ntddk.h>

#include <atomic>
#include <thread>
#include <vector>

#include "nt/clock.h"
#include "nt/verifier.h"

namespace {

using host::verifier::Check;

// Checks that the port bus passes an access to the device owning the port, with the offset inside
// its range, and that it reports accesses nobody owns. Tests map fake devices, go through
// READ_PORT_UCHAR and WRITE_PORT_UCHAR, and compare answers, recorded writes and counters. The bus
// refers to the devices it is given, so a device has to be unmapped before it is destroyed. The
// last tests use several threads to show that unmapping waits for a running access and that
// accesses take turns.
PUCHAR port(std::uint32_t number) {
    return reinterpret_cast<PUCHAR>(static_cast<std::uintptr_t>(number));
}

// Answers reads with `base + offset` and records writes.
class RecordingDevice : public host::PortDevice {
public:
    explicit RecordingDevice(std::uint8_t base = 0) : base_(base) {}
    // The sum is cut to 8 bits, so with base 0x10 offset 2 reads as 0x12.
    std::uint8_t readPort(std::uint32_t offset) override { return static_cast<std::uint8_t>(base_ + offset); }
    void writePort(std::uint32_t offset, std::uint8_t value) override { writes.push_back({offset, value}); }
    std::vector<std::pair<std::uint32_t, std::uint8_t>> writes;

private:
    std::uint8_t base_;
};

class PortBus : public ::testing::Test {
protected:
    // The counters belong to the bus and not to a test, so they would otherwise carry over.
    void SetUp() override { host::resetPortCounters(); }
    // The devices are members of the fixture and must leave the bus before they are destroyed.
    // Devices local to a test are not covered and have to be unmapped there.
    void TearDown() override {
        host::unmapPorts(first);
        host::unmapPorts(second);
    }
    RecordingDevice first{0x10}, second{0x20};
};

TEST_F(PortBus, AccessesGoToTheOwningDeviceAtTheirOffset) {
    ASSERT_TRUE(host::mapPorts(0x300, 3, first));
    ASSERT_TRUE(host::mapPorts(0x310, 2, second));
    ASSERT_TRUE(host::mapPorts(0x400, 1, second)) << "a device may own several ranges";

    // 0x302 is offset 2 of the range at 0x300, which gives 0x10 + 2.
    EXPECT_EQ(READ_PORT_UCHAR(port(0x302)), 0x12);
    EXPECT_EQ(READ_PORT_UCHAR(port(0x311)), 0x21);
    // Offsets start again in each range: 0x400 is offset 0, so the second device answers its plain
    // base.
    EXPECT_EQ(READ_PORT_UCHAR(port(0x400)), 0x20);
    WRITE_PORT_UCHAR(port(0x300), 0xAB);
    WRITE_PORT_UCHAR(port(0x311), 0xCD);

    EXPECT_EQ(first.writes, (std::vector<std::pair<std::uint32_t, std::uint8_t>>{{0, 0xAB}}));
    EXPECT_EQ(second.writes, (std::vector<std::pair<std::uint32_t, std::uint8_t>>{{1, 0xCD}}));
    const host::PortCounters counters = host::portCounters();
    EXPECT_EQ(counters.reads, 3u);
    EXPECT_EQ(counters.writes, 2u);
    EXPECT_EQ(counters.unmapped, 0u);
    EXPECT_EQ(host::mappedPorts().size(), 3u);
}

TEST_F(PortBus, EmptyWrappingAndOverlappingRangesAreRefused) {
    ASSERT_TRUE(host::mapPorts(0x300, 3, first));
    struct Case {
        std::uint32_t base, length;
        bool accepted;
    };
    // The mapped range covers 0x300 to 0x302. Three ports from 0x2FE reach 0x300 and collide,
    // while three from 0x2FD end at 0x2FF and fit. 0x200 with length 0x200 encloses the range. One
    // port at 0xFFFFFFFF is the last possible; two would wrap.
    const Case cases[] = {
        {0x310, 0, false}, {0xFFFFFFFF, 2, false}, {0xFFFFFFFF, 1, true}, {0x2FE, 3, false},
        {0x302, 1, false}, {0x200, 0x200, false},  {0x2FD, 3, true},      {0x303, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << std::hex << c.base << "+" << c.length);
        EXPECT_EQ(host::mapPorts(c.base, c.length, second), c.accepted);
        // Removes an accepted range again, so each case is judged against the first device alone.
        host::unmapPorts(second);
    }
}

TEST_F(PortBus, AnAccessNoDeviceOwnsIsReportedAndReadsAsAnOpenBus) {
    ASSERT_TRUE(host::mapPorts(0x300, 3, first));
    host::unmapPorts(first);
    // With nothing driving the bus, all bits read as ones.
    EXPECT_EQ(READ_PORT_UCHAR(port(0x300)), 0xFF);
    WRITE_PORT_UCHAR(port(0x301), 0x00);
    EXPECT_TRUE(first.writes.empty());

    const auto found = host::verifier::takeViolations();
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].check, Check::UnmappedPort);
    EXPECT_EQ(found[1].check, Check::UnmappedPort);
    EXPECT_EQ(host::portCounters().unmapped, 2u);
}

// A device whose read holds until released, to see unmapPorts while an access is in progress.
class HeldDevice : public host::PortDevice {
public:
    std::uint8_t readPort(std::uint32_t) override {
        // Tells the test that the access is under way, so unmapping starts while the read is still
        // inside the device.
        entered = true;
        while (!release) std::this_thread::yield();
        // Looked at after the release: 0x00 means that unmapPorts had already returned while this
        // read was running.
        return unmapped ? 0x00 : 0x01;
    }
    void writePort(std::uint32_t, std::uint8_t) override {}
    std::atomic<bool> entered{false}, release{false}, unmapped{false};
};

TEST_F(PortBus, UnmappingWaitsForTheAccessInProgress) {
    HeldDevice device;
    ASSERT_TRUE(host::mapPorts(0x500, 1, device));
    // Neither of the device's two answers, so a read that stored nothing would be noticed.
    UCHAR seen = 0xEE;
    std::thread reader([&] { seen = READ_PORT_UCHAR(port(0x500)); });
    while (!device.entered) std::this_thread::yield();
    std::thread unmapper([&] {
        host::unmapPorts(device);
        // Set after unmapPorts returns, which must not happen before the read has left the device.
        device.unmapped = true;
    });
    device.release = true;
    reader.join();
    unmapper.join();
    EXPECT_EQ(seen, 0x01) << "the device was unmapped during its own access";
    for (const host::PortRange& r : host::mappedPorts()) EXPECT_NE(r.device, &device);
}

// Counts the accesses it sees at once; each one also reads a port of another device, from
// within the access, as a device that drives a bus of its own would.
class CrowdedDevice : public host::PortDevice {
public:
    std::uint8_t readPort(std::uint32_t) override {
        // fetch_add gives the count before the increment, so anything but 0 means that another
        // access is still inside.
        if (inside.fetch_add(1) != 0) overlapped = true;
        // Goes back into the bus on the same thread, so whatever makes accesses take turns must
        // let its holder in again instead of deadlocking.
        const UCHAR nested = READ_PORT_UCHAR(port(0x601));
        inside.fetch_sub(1);
        return nested;
    }
    void writePort(std::uint32_t, std::uint8_t) override {}
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
};

TEST_F(PortBus, AccessesFromManyThreadsTakeTurnsAndMayNest) {
    CrowdedDevice crowded;
    ASSERT_TRUE(host::mapPorts(0x600, 1, crowded));
    ASSERT_TRUE(host::mapPorts(0x601, 1, first));
    constexpr int kThreads = 4;
    constexpr int kReads = 20000;
    std::atomic<int> wrong{0};
    {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&] {
                for (int i = 0; i < kReads; ++i) {
                    // The value comes from the nested read of port 0x601, which is offset 0 of the
                    // first device with base 0x10.
                    if (READ_PORT_UCHAR(port(0x600)) != 0x10) ++wrong;
                }
            });
        }
        host::ExternalWait joining;
        for (std::thread& t : threads) t.join();
    }
    // TearDown does not know this local device, so it has to leave the bus here.
    host::unmapPorts(crowded);
    EXPECT_FALSE(crowded.overlapped) << "the device saw two accesses at once";
    EXPECT_EQ(wrong, 0);
    // Each outer read makes one nested read: 2 x 4 x 20000 = 160000.
    EXPECT_EQ(host::portCounters().reads, std::uint64_t{2} * kThreads * kReads);
}

}  // namespace
