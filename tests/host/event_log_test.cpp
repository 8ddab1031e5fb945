// The event log: packets from IoAllocateErrorLogEntry, the entries IoWriteErrorLogEntry makes
// of them, rendering from a registered message table, and the misuse the verifier reports.
#include "nt/event_log.h"

#include <gtest/gtest.h>
#include <ntddk.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "nt/clock.h"
#include "nt/pool.h"
#include "nt/verifier.h"

namespace {

namespace eventlog = host::eventlog;
using host::verifier::Check;

// Dump data starts inside the declared structure, so packet sizes are counted from this offset and
// not from the end of the structure.
constexpr std::size_t kDumpOffset = offsetof(IO_ERROR_LOG_PACKET, DumpData);
constexpr std::uint32_t kNoAnswer = 0xC0040001;
constexpr std::uint32_t kReady = 0x40040002;

std::vector<Check> takeChecks() {
    std::vector<Check> checks;
    for (const auto& v : host::verifier::takeViolations()) checks.push_back(v.check);
    return checks;
}

// A packet as a driver fills one: dump data, then its insertion strings.
PIO_ERROR_LOG_PACKET packetFor(PVOID object, std::uint32_t code, const std::vector<ULONG>& dump,
                               const std::vector<std::u16string>& strings) {
    // Two dump values and the strings "0x300" and "1000" take 8 + 12 + 10 bytes, terminators
    // included, so the strings start at kDumpOffset + 8 and the packet ends at kDumpOffset + 30.
    std::size_t size = kDumpOffset + dump.size() * sizeof(ULONG);
    const std::size_t stringOffset = size;
    for (const std::u16string& s : strings) size += (s.size() + 1) * sizeof(WCHAR);
    // A packet with little or no data must still be as large as the structure, since the
    // allocation refuses anything smaller.
    size = std::max(size, sizeof(IO_ERROR_LOG_PACKET));
    // The size travels as a UCHAR, so the dump data and strings of one packet have to stay small
    // enough for it.
    auto* packet =
        static_cast<PIO_ERROR_LOG_PACKET>(IoAllocateErrorLogEntry(object, static_cast<UCHAR>(size)));
    if (packet == nullptr) return nullptr;
    auto* bytes = reinterpret_cast<std::uint8_t*>(packet);
    packet->ErrorCode = static_cast<NTSTATUS>(code);
    packet->DumpDataSize = static_cast<USHORT>(dump.size() * sizeof(ULONG));
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!dump.empty()) std::memcpy(bytes + kDumpOffset, dump.data(), dump.size() * sizeof(ULONG));
    packet->NumberOfStrings = static_cast<USHORT>(strings.size());
    packet->StringOffset = static_cast<USHORT>(stringOffset);
    std::size_t at = stringOffset;
    for (const std::u16string& s : strings) {
        // The extra character copies the terminator, which is what separates one string from the
        // next.
        std::memcpy(bytes + at, s.c_str(), (s.size() + 1) * sizeof(WCHAR));
        at += (s.size() + 1) * sizeof(WCHAR);
    }
    return packet;
}

// The log, the message tables and the source names outlive a single test, so the fixture sets them
// up and takes them down around each one. The device serves as a source through its address and
// needs no driver behind it.
class EventLog : public ::testing::Test {
protected:
    void SetUp() override {
        eventlog::clear();
        // In these texts %1 is the source's name, so a packet's first string fills %2 and its
        // second %3. A doubled percent sign prints one.
        eventlog::registerMessageTable(
            "VkTest", {{kNoAnswer, "%1: no answer from the reader at port %2 after %3 ms (%4)."},
                       {kReady, "%1 is 100%% ready"}});
        eventlog::nameSource(&device, "VkTest");
    }
    void TearDown() override {
        eventlog::clear();
        eventlog::unregisterMessageTable("VkTest");
        // The name is tied to the address of a member that is about to go away, and a later object
        // could land on the same address.
        eventlog::forgetSource(&device);
    }
    DEVICE_OBJECT device{};
};

TEST_F(EventLog, AWrittenPacketBecomesAnEntryRenderedFromTheSourcesTable) {
    // The virtual clock makes the entry's time exact. The wall time comes from the real clock and
    // can only be bracketed by readings before and after.
    host::useVirtualClock(5 * host::kSecond);
    const auto wallBefore = std::chrono::system_clock::now();
    PIO_ERROR_LOG_PACKET packet =
        packetFor(&device, kNoAnswer, {0x11223344, 0x55667788}, {u"0x300", u"1000"});
    ASSERT_NE(packet, nullptr);
    packet->UniqueErrorValue = 7;
    packet->FinalStatus = STATUS_IO_TIMEOUT;
    packet->MajorFunctionCode = IRP_MJ_DEVICE_CONTROL;
    packet->SequenceNumber = 3;
    IoWriteErrorLogEntry(packet);

    const std::vector<eventlog::Entry> written = eventlog::entries();
    ASSERT_EQ(written.size(), 1u);
    const eventlog::Entry& e = written[0];
    EXPECT_EQ(e.time, 5 * host::kSecond);
    EXPECT_GE(e.wallTime, wallBefore);
    EXPECT_LE(e.wallTime, std::chrono::system_clock::now());
    EXPECT_EQ(e.object, &device);
    EXPECT_EQ(e.source, "VkTest");
    EXPECT_EQ(e.errorCode, kNoAnswer);
    EXPECT_EQ(e.uniqueErrorValue, 7u);
    EXPECT_EQ(e.finalStatus, STATUS_IO_TIMEOUT);
    EXPECT_EQ(e.majorFunction, IRP_MJ_DEVICE_CONTROL);
    EXPECT_EQ(e.sequenceNumber, 3u);
    // The dump is kept as raw bytes in little-endian order, so 0x11223344 is recorded as 44 33 22
    // 11.
    EXPECT_EQ(e.dumpData, (std::vector<std::uint8_t>{0x44, 0x33, 0x22, 0x11, 0x88, 0x77, 0x66, 0x55}));
    EXPECT_EQ(e.strings, (std::vector<std::string>{"0x300", "1000"}));
    EXPECT_EQ(eventlog::render(e), "VkTest: no answer from the reader at port 0x300 after 1000 ms (%4).")
        << "a marker without its string stays";
    // Writing hands the packet over to the log, so the caller must not touch or free it
    // afterwards.
    EXPECT_EQ(host::pool::stats(eventlog::kPacketTag).liveBlocks, 0u) << "written packets are freed";

    IoWriteErrorLogEntry(packetFor(&device, kReady, {}, {}));
    EXPECT_EQ(eventlog::render(eventlog::entries().at(1)), "VkTest is 100% ready");
    // The reference still holds after the second write because it points into the copy of the
    // entries taken earlier, not into the log.
    EXPECT_EQ(eventlog::entries().at(1).serial, e.serial + 1);
}

TEST_F(EventLog, EntriesWithoutARegisteredMessageShowTheirIdAndStrings) {
    // Any address can be given as the source object. This one was never named, so its entry has an
    // empty source and finds no table, although its message id is registered for VkTest.
    int stranger = 0;
    // This source has a table but the id is not in it. The fallback text pads the id to eight hex
    // digits and quotes each string.
    IoWriteErrorLogEntry(packetFor(&device, 0x1234, {}, {u"Grüße", u"b"}));
    IoWriteErrorLogEntry(packetFor(&stranger, kNoAnswer, {}, {}));
    const std::vector<eventlog::Entry> written = eventlog::entries();
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(eventlog::render(written[0]),
              "VkTest: message 0x00001234 (no text registered): \"Grüße\", \"b\"");
    EXPECT_EQ(written[1].source, "");
    EXPECT_NE(eventlog::render(written[1]).find("message 0xC0040001"), std::string::npos)
        << eventlog::render(written[1]);

    eventlog::clear();
    EXPECT_TRUE(eventlog::entries().empty());
}

TEST_F(EventLog, PacketSizesOutsideTheLimitsGetNoPacket) {
    struct Case {
        PVOID object;
        unsigned size;
        bool granted;
    };
    // Both limits are inclusive: exactly the structure's size and exactly ERROR_LOG_MAXIMUM_SIZE
    // are granted, one byte less or more is not. A null object is refused even at a good size.
    const Case cases[] = {
        {&device, 0, false},
        {&device, sizeof(IO_ERROR_LOG_PACKET) - 1, false},
        {&device, sizeof(IO_ERROR_LOG_PACKET), true},
        {&device, ERROR_LOG_MAXIMUM_SIZE, true},
        {&device, ERROR_LOG_MAXIMUM_SIZE + 1, false},
        {&device, 255, false},
        {nullptr, sizeof(IO_ERROR_LOG_PACKET), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "size " << c.size);
        auto* packet =
            static_cast<std::uint8_t*>(IoAllocateErrorLogEntry(c.object, static_cast<UCHAR>(c.size)));
        EXPECT_EQ(packet != nullptr, c.granted);
        if (packet == nullptr) continue;
        // A granted packet is zeroed over its whole requested length, not just over the structure.
        EXPECT_EQ(std::vector<std::uint8_t>(packet, packet + c.size), std::vector<std::uint8_t>(c.size, 0));
        // Writing gives the packet back, so none is left behind as a leak, and the two granted
        // sizes become the two entries counted below.
        IoWriteErrorLogEntry(packet);
    }
    EXPECT_EQ(eventlog::entries().size(), 2u);
    // A refused size is an ordinary null result for the caller and not a violation.
    EXPECT_TRUE(takeChecks().empty());
}

TEST_F(EventLog, WritingWhatIsNotAnUnwrittenPacketIsABadObject) {
    IO_ERROR_LOG_PACKET onTheStack{};
    IoWriteErrorLogEntry(&onTheStack);
    EXPECT_EQ(takeChecks(), std::vector<Check>{Check::BadObject});
    IoWriteErrorLogEntry(nullptr);
    EXPECT_EQ(takeChecks(), std::vector<Check>{Check::BadObject});

    // A live pool block of the right size but with another tag is not a packet. The refused write
    // leaves it with its owner, who frees it.
    PVOID other =
        ExAllocatePoolWithTag(NonPagedPool, sizeof(IO_ERROR_LOG_PACKET), NT_POOL_TAG('O', 't', 'h', 'r'));
    IoWriteErrorLogEntry(other);
    EXPECT_EQ(takeChecks(), std::vector<Check>{Check::BadObject});
    ExFreePool(other);

    PVOID packet = IoAllocateErrorLogEntry(&device, sizeof(IO_ERROR_LOG_PACKET));
    IoWriteErrorLogEntry(packet);
    // The first write freed the packet, so the same address no longer names an unwritten one. The
    // entry count below shows that the second call added nothing.
    IoWriteErrorLogEntry(packet);
    EXPECT_EQ(takeChecks(), std::vector<Check>{Check::BadObject}) << "the second write";
    EXPECT_EQ(eventlog::entries().size(), 1u);
}

TEST_F(EventLog, PacketContentsAreReadOnlyWithinThePacket) {
    struct Case {
        const char* what;
        USHORT dumpSize;
        USHORT strings;
        USHORT stringOffset;
        std::size_t dumpRecorded;
        std::vector<std::string> stringsRecorded;
    };
    // The packet ends in two 'A' characters, or in 'A' and a terminator when three strings are
    // claimed. In that last case "A" ends exactly at the packet's end, the second string starts
    // there and is recorded empty, and the third is dropped. An unterminated string is cut at the
    // end, and oversized dump data is clipped to the bytes after kDumpOffset.
    const Case cases[] = {
        {"dump data beyond the packet", 200, 0, 0, sizeof(IO_ERROR_LOG_PACKET) - kDumpOffset, {}},
        {"strings inside the header", 0, 1, 10, 0, {}},
        {"a string without its terminator", 0, 1, sizeof(IO_ERROR_LOG_PACKET) - 2, 0, {"A"}},
        {"more strings than the packet holds", 0, 3, sizeof(IO_ERROR_LOG_PACKET) - 4, 0, {"A", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // With the log emptied for each case, entry 0 below is the one this case wrote.
        eventlog::clear();
        auto* packet =
            static_cast<PIO_ERROR_LOG_PACKET>(IoAllocateErrorLogEntry(&device, sizeof(IO_ERROR_LOG_PACKET)));
        ASSERT_NE(packet, nullptr);
        packet->DumpDataSize = c.dumpSize;
        packet->NumberOfStrings = c.strings;
        packet->StringOffset = c.stringOffset;
        const char16_t a = u'A';
        std::memcpy(reinterpret_cast<std::uint8_t*>(packet) + sizeof(IO_ERROR_LOG_PACKET) - 4, &a, sizeof(a));
        std::memcpy(reinterpret_cast<std::uint8_t*>(packet) + sizeof(IO_ERROR_LOG_PACKET) - 2, &a, sizeof(a));
        if (c.strings == 3)
            std::memset(reinterpret_cast<std::uint8_t*>(packet) + sizeof(IO_ERROR_LOG_PACKET) - 2, 0, 2);
        IoWriteErrorLogEntry(packet);
        // Wrong sizes or offsets are reported once per packet, yet the packet is still logged with
        // whatever could be read inside it.
        EXPECT_EQ(takeChecks(), std::vector<Check>{Check::BadObject});
        ASSERT_EQ(eventlog::entries().size(), 1u);
        EXPECT_EQ(eventlog::entries()[0].dumpData.size(), c.dumpRecorded);
        EXPECT_EQ(eventlog::entries()[0].strings, c.stringsRecorded);
    }
}

TEST_F(EventLog, APacketNeverWrittenIsAPoolLeak) {
    PVOID packet = IoAllocateErrorLogEntry(&device, sizeof(IO_ERROR_LOG_PACKET));
    ASSERT_NE(packet, nullptr);
    // The packet is a pool block, so the check at rest finds it as an ordinary leak, under the
    // event log's own tag.
    host::verifier::checkQuiescent();
    const std::vector<host::verifier::Violation> found = host::verifier::takeViolations();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].check, Check::PoolLeak);
    EXPECT_NE(found[0].detail.find("tag ElEn"), std::string::npos) << found[0].detail;

    // The leak check took the block back; writing it now is refused, not followed.
    IoWriteErrorLogEntry(packet);
    EXPECT_EQ(takeChecks(), std::vector<Check>{Check::BadObject});
    EXPECT_TRUE(eventlog::entries().empty());
}

}  // namespace
