// The capture file's bytes as a reader of pcap and usbmon expects them, without the analyser:
// the headers and their lengths, the link type, the descriptors the enumeration answers with,
// and what becomes of a file that cannot be written.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "capture/ccid_capture.h"
#include "capture/pcap_file.h"
#include "capture/usbmon.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// The top byte is cast before its shift because a byte of 0x80 or more, promoted to int, would not
// fit when moved up by 24. The at() calls throw on a short buffer instead of reading past it. E8
// 03 00 00 gives 1000.
std::uint32_t le32(const Bytes& b, std::size_t at) {
    return b.at(at) | b.at(at + 1) << 8 | b.at(at + 2) << 16 | static_cast<std::uint32_t>(b.at(at + 3)) << 24;
}

std::uint16_t le16(const Bytes& b, std::size_t at) {
    return static_cast<std::uint16_t>(b.at(at) | b.at(at + 1) << 8);
}

// The low word comes first. The high word is widened to 64 bits before the shift, since shifting a
// 32-bit value by 32 is undefined.
std::uint64_t le64(const Bytes& b, std::size_t at) {
    return le32(b, at) | std::uint64_t{le32(b, at + 4)} << 32;
}

// A file that cannot be opened gives an empty vector, the same as an empty file, so callers check
// the size before they read fields.
Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Holds a unique path for one test. mkstemp creates the file empty, which reserves the name, and
// the destructor removes whatever is there at the end.
class TempPath {
public:
    TempPath() {
        char name[] = "/tmp/vk7310-capture-XXXXXX";
        const int fd = mkstemp(name);
        // Only the name is needed, since the capture opens the path itself, so the descriptor is
        // given back at once.
        if (fd >= 0) close(fd);
        path_ = name;
    }
    ~TempPath() { std::remove(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// One record as read back: its time as whole seconds with the nanoseconds left over, and the
// captured bytes without the record header.
struct Record {
    std::uint32_t seconds, nanos;
    Bytes packet;
};

// Splits a capture file into its records, checking each header's lengths on the way.
std::vector<Record> records(const Bytes& file) {
    std::vector<Record> out;
    // Starts behind the file header, which is not checked here. Callers make sure the file is at
    // least that long.
    std::size_t at = capture::kPcapFileHeaderSize;
    while (at < file.size()) {
        EXPECT_LE(at + capture::kPcapRecordHeaderSize, file.size()) << "a record header cut short";
        // EXPECT_LE only notes the failure and goes on, so the loop has to stop itself before it
        // reads a header that is not all there.
        if (at + capture::kPcapRecordHeaderSize > file.size()) break;
        const std::uint32_t kept = le32(file, at + 8);
        EXPECT_EQ(kept, le32(file, at + 12)) << "nothing is cut at this snap length";
        const std::size_t start = at + capture::kPcapRecordHeaderSize;
        EXPECT_LE(start + kept, file.size()) << "a record cut short";
        if (start + kept > file.size()) break;
        out.push_back({le32(file, at), le32(file, at + 4), Bytes(file.begin() + start, file.begin() + start + kept)});
        // Even a record that keeps no bytes moves on by the header's size, so the loop always
        // ends.
        at = start + kept;
    }
    return out;
}

TEST(CaptureLayout, PcapHeadersCarryMagicLinkTypeTimesAndLengths) {
    const Bytes header = capture::pcapFileHeader(capture::kLinkTypeUsbLinuxMmapped, 1000);
    // The fields are little-endian: the snap length 1000 is 0x3E8 and stands as E8 03 00 00, and
    // the link type 220 fills the last four bytes.
    EXPECT_EQ(header, (Bytes{0x4D, 0x3C, 0xB2, 0xA1, 2, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xE8, 3, 0, 0, 220, 0, 0, 0}));

    struct Case {
        const char* name;
        std::int64_t nanos;
        std::size_t size;
        std::uint32_t snap;
        std::uint32_t seconds, fraction, kept;
    };
    // The time is split at 1,000,000,000: 3,000,000,123 gives 3 seconds and 123. The fields are
    // unsigned, so a time before the epoch is written as zero. Ten bytes at a snap length of 4
    // keep 4, while the original length still says 10.
    const Case cases[] = {
        {"seconds and nanoseconds", 3'000'000'123, 5, 100, 3, 123, 5},
        {"under a second", 999'999'999, 0, 100, 0, 999'999'999, 0},
        {"before the epoch", -5, 2, 100, 0, 0, 2},
        {"cut at the snap length", 1, 10, 4, 0, 1, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes packet(c.size, 0xAB);
        const Bytes r = capture::pcapRecord(c.nanos, packet, c.snap);
        ASSERT_EQ(r.size(), capture::kPcapRecordHeaderSize + c.kept);
        EXPECT_EQ(le32(r, 0), c.seconds);
        EXPECT_EQ(le32(r, 4), c.fraction);
        EXPECT_EQ(le32(r, 8), c.kept);
        EXPECT_EQ(le32(r, 12), c.size) << "the original length stays";
    }
}

TEST(CaptureLayout, UsbmonHeaderPlacesEveryField) {
    const Bytes data{0x65, 0, 0, 0, 0, 0, 7, 0, 0, 0};
    capture::UrbRecord urb;
    urb.id = 0x0102030405060708;
    urb.event = capture::UrbEvent::Submit;
    urb.transfer = capture::TransferType::Bulk;
    urb.endpoint = capture::kBulkOutEndpoint;
    urb.device = 3;
    urb.bus = 1;
    // Chosen to show the rounding: usbmon keeps microseconds, so 2,000,345,678 ns becomes 2
    // seconds and 345 microseconds, and the last 678 ns are dropped.
    urb.nanos = 2'000'345'678;
    urb.status = capture::kUrbInProgress;
    urb.length = 10;
    urb.data = data;
    const Bytes p = capture::usbmonPacket(urb);
    ASSERT_EQ(p.size(), capture::kUsbmonHeaderSize + data.size());
    EXPECT_EQ(le64(p, 0), urb.id);
    EXPECT_EQ(p[8], 'S');
    EXPECT_EQ(p[9], 3) << "bulk";
    EXPECT_EQ(p[10], 0x01);
    EXPECT_EQ(p[11], 3);
    EXPECT_EQ(le16(p, 12), 1);
    EXPECT_EQ(p[14], '-') << "no setup packet";
    EXPECT_EQ(p[15], 0) << "data present";
    EXPECT_EQ(le64(p, 16), 2u);
    EXPECT_EQ(le32(p, 24), 345u) << "microseconds";
    // The status is a signed field, so the unsigned value that le32 gives is cast back before it
    // is compared with a negative number.
    EXPECT_EQ(static_cast<std::int32_t>(le32(p, 28)), -115);
    EXPECT_EQ(le32(p, 32), 10u);
    EXPECT_EQ(le32(p, 36), 10u) << "captured length";
    EXPECT_EQ(Bytes(p.begin() + 64, p.end()), data);

    // A control submission carries its setup packet, and an in-transfer's data is still to come.
    urb.transfer = capture::TransferType::Control;
    // The record is reused, so the id, device, time and a length of 10 stay as they were. Only the
    // captured length must fall to 0, because no data is held.
    urb.endpoint = capture::kEndpointIn;
    urb.setup = std::array<std::uint8_t, 8>{0x80, 6, 0, 1, 0, 0, 18, 0};
    urb.data = {};
    const Bytes c = capture::usbmonPacket(urb);
    ASSERT_EQ(c.size(), capture::kUsbmonHeaderSize);
    // Zero says that a setup packet is present, the opposite of the '-' seen above for the bulk
    // transfer. Its eight bytes then stand at offsets 40 to 47.
    EXPECT_EQ(c[14], 0);
    EXPECT_EQ(c[15], '<');
    EXPECT_EQ(le32(c, 36), 0u);
    EXPECT_EQ(Bytes(c.begin() + 40, c.begin() + 48), (Bytes{0x80, 6, 0, 1, 0, 0, 18, 0}));
}

// The analyser learns the bulk endpoints' class from the configuration; a length that does not
// add up would make it stop before the class descriptor or the endpoints.
TEST(CaptureLayout, ConfigurationDescribesOneSmartCardInterfaceWithTwoBulkEndpoints) {
    capture::UsbReader reader;
    // Not left at its default, so that the class descriptor is shown to carry this reader's own
    // clock.
    reader.ccid.defaultClockKhz = 3692;
    const Bytes d = capture::configurationDescriptor(reader);
    ASSERT_GE(d.size(), 9u);
    EXPECT_EQ(le16(d, 2), d.size()) << "wTotalLength";
    std::vector<std::uint8_t> types;
    std::vector<std::uint8_t> endpoints;
    std::size_t at = 0;
    while (at < d.size()) {
        const std::uint8_t length = d[at];
        // A descriptor holds at least its length and type bytes. A length of 0 would keep the loop
        // in place for ever, and ASSERT leaves the test before that can happen.
        ASSERT_GE(length, 2u);
        ASSERT_LE(at + length, d.size()) << "a descriptor runs past the end";
        const std::uint8_t type = d[at + 1];
        types.push_back(type);
        if (type == 0x04) {
            EXPECT_EQ(d[at + 4], 2) << "bNumEndpoints";
            EXPECT_EQ(d[at + 5], capture::kSmartCardClass);
        }
        // Type 0x21 is the CCID class descriptor. Offsets here are counted from its own first
        // byte, so they hold wherever it stands in the configuration.
        if (type == 0x21) {
            EXPECT_EQ(length, 54);
            EXPECT_EQ(le16(d, at + 2), 0x0110);
            EXPECT_EQ(le32(d, at + 10), 3692u) << "dwDefaultClock";
            EXPECT_EQ(le32(d, at + 44), 421u) << "dwMaxCCIDMessageLength";
        }
        if (type == 0x05) {
            endpoints.push_back(d[at + 2]);
            EXPECT_EQ(d[at + 3], 2) << "bulk";
        }
        at += length;
    }
    // The order matters as well as the set: the class descriptor belongs to the interface it
    // follows, and both endpoints come after it.
    EXPECT_EQ(types, (std::vector<std::uint8_t>{0x02, 0x04, 0x21, 0x05, 0x05}));
    EXPECT_EQ(endpoints, (std::vector<std::uint8_t>{capture::kBulkOutEndpoint, capture::kBulkInEndpoint}));
    EXPECT_EQ(capture::deviceDescriptor(reader).size(), 18u);
}

TEST(CaptureFile, EnumerationThenEachMessageAsASubmissionAndItsCompletion) {
    TempPath path;
    std::string error;
    auto capture = capture::CcidCapture::open(path.path(), &error);
    ASSERT_TRUE(capture) << error;
    const Bytes command{0x65, 0, 0, 0, 0, 0, 1, 0, 0, 0};
    const Bytes reply{0x81, 0, 0, 0, 0, 0, 1, 0, 0, 0};
    // Plugging writes the enumeration: three control transfers, each a submission and a
    // completion, all at the plug's time. That makes the first six records.
    capture->plug(2, {}, 1000);
    capture->message(2, false, command, 5'000);
    // Handed over after a later message of another reader: it keeps the file in time order.
    capture->message(5, false, command, 9'000);
    capture->message(2, true, reply, 7'000);
    EXPECT_FALSE(capture->failed());

    // Written as it went: all of it is in the file before the capture is closed.
    const Bytes file = readFile(path.path());
    ASSERT_GE(file.size(), capture::kPcapFileHeaderSize);
    EXPECT_EQ(le32(file, 20), capture::kLinkTypeUsbLinuxMmapped);
    const auto all = records(file);
    // Six records of enumeration and two for each of the three messages. Reader 5 was never
    // plugged here, so its message brings no enumeration of its own.
    ASSERT_EQ(all.size(), 6u + 3 * 2);

    struct Expected {
        char event;
        std::uint8_t transfer, endpoint, device;
        std::size_t data;
        std::uint32_t nanos;
    };
    // Data goes with the submission on the way out and with the completion on the way in, so a
    // command shows 10 then 0 and a reply 0 then 10. The 86 bytes are the whole configuration: 9 +
    // 9 + 54 + 7 + 7. The reply was handed over with time 7000, after a record at 9000, and so
    // carries 9000.
    const Expected expected[] = {
        {'S', 2, 0x80, 2, 0, 1000},  {'C', 2, 0x80, 2, 18, 1000}, {'S', 2, 0x80, 2, 0, 1000},
        {'C', 2, 0x80, 2, 86, 1000}, {'S', 2, 0x00, 2, 0, 1000},  {'C', 2, 0x00, 2, 0, 1000},
        {'S', 3, 0x01, 2, 10, 5000}, {'C', 3, 0x01, 2, 0, 5000},  {'S', 3, 0x01, 5, 10, 9000},
        {'C', 3, 0x01, 5, 0, 9000},  {'S', 3, 0x82, 2, 0, 9000},  {'C', 3, 0x82, 2, 10, 9000},
    };
    // Starting from 0 also demands that the first submission's id is not 0.
    std::uint64_t previousId = 0;
    for (std::size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(i);
        const Bytes& p = all[i].packet;
        ASSERT_GE(p.size(), capture::kUsbmonHeaderSize);
        EXPECT_EQ(p[8], expected[i].event);
        EXPECT_EQ(p[9], expected[i].transfer);
        EXPECT_EQ(p[10], expected[i].endpoint);
        EXPECT_EQ(p[11], expected[i].device);
        EXPECT_EQ(le32(p, 36), expected[i].data);
        EXPECT_EQ(p.size(), capture::kUsbmonHeaderSize + expected[i].data);
        EXPECT_EQ(all[i].nanos, expected[i].nanos);
        const std::uint64_t id = le64(p, 0);
        // Submissions stand at even indexes and completions at odd ones, which holds because the
        // two halves of a transfer are written next to each other.
        if (i % 2) {
            EXPECT_EQ(id, previousId) << "a completion names its submission";
        } else {
            EXPECT_GT(id, previousId);
        }
        previousId = id;
    }
    // Record 6 is the submission of reader 2's command and record 11 the completion that brings
    // its reply. The data starts behind the 64-byte header.
    EXPECT_EQ(Bytes(all[6].packet.begin() + 64, all[6].packet.end()), command);
    EXPECT_EQ(Bytes(all[11].packet.begin() + 64, all[11].packet.end()), reply);
}

TEST(CaptureFile, AFileThatCannotBeWrittenIsRefusedAndLeavesNothing) {
    std::string error;
    EXPECT_FALSE(capture::CcidCapture::open("/nonexistent-dir/x.pcap", &error));
    EXPECT_NE(error.find("/nonexistent-dir/x.pcap"), std::string::npos) << error;
    struct stat info {};
    EXPECT_NE(stat("/nonexistent-dir/x.pcap", &info), 0);

    // Opens, but takes no byte: the header's write fails, and a device is not removed.
    error.clear();
    EXPECT_FALSE(capture::CcidCapture::open("/dev/full", &error));
    EXPECT_NE(error.find("cannot write"), std::string::npos) << error;
    EXPECT_EQ(stat("/dev/full", &info), 0);
}

}  // namespace
