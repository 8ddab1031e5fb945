/*
 * Turns enumerations and CCID messages into USB request block events and appends them to a pcap
 * file. plug builds the descriptors and sends them as control transfers, message sends bulk ones,
 * and both end in transfer, which writes a submission and a completion under one id and one time.
 * plug and message take the mutex and the private methods rely on it being held, since they share
 * the id counter, the last time and the file. A device has to be plugged before its messages, or a
 * reader of the file cannot tell what its endpoints carry.
 */
#include "capture/ccid_capture.h"

#include <algorithm>

namespace capture {
namespace {

constexpr std::uint8_t kDescriptorDevice = 0x01;
constexpr std::uint8_t kDescriptorConfiguration = 0x02;
constexpr std::uint8_t kDescriptorInterface = 0x04;
constexpr std::uint8_t kDescriptorEndpoint = 0x05;
constexpr std::uint8_t kDescriptorSmartCard = 0x21;
constexpr std::uint8_t kRequestGetDescriptor = 0x06;
constexpr std::uint8_t kRequestSetConfiguration = 0x09;
constexpr std::uint8_t kDeviceToHost = 0x80;
constexpr std::uint8_t kBulk = 0x02;
constexpr std::uint16_t kMaxPacket = 64;

// Low byte first, as USB descriptors hold their numbers: 0x0110 goes out as 10 01.
void put16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

// Bit 7 of the address is the direction, so 0x01 is endpoint 1 out and 0x82 is endpoint 2 in.
void putEndpoint(std::vector<std::uint8_t>& out, std::uint8_t address) {
    out.push_back(7);
    out.push_back(kDescriptorEndpoint);
    out.push_back(address);
    out.push_back(kBulk);
    put16(out, kMaxPacket);
    out.push_back(0);  // no polling interval for bulk
}

// The order and width of these fields are the format itself: a field moved or resized shifts the
// meaning of all that follow it.
void putSmartCardDescriptor(std::vector<std::uint8_t>& out, const CcidDescriptor& d) {
    const std::size_t start = out.size();
    out.push_back(0);  // its length, set below
    out.push_back(kDescriptorSmartCard);
    put16(out, 0x0110);  // bcdCCID
    out.push_back(0);    // one slot
    out.push_back(d.voltageSupport);
    put32(out, d.protocols);
    put32(out, d.defaultClockKhz);
    put32(out, d.maximumClockKhz);
    out.push_back(d.clocksSupported);
    put32(out, d.dataRate);
    put32(out, d.maxDataRate);
    out.push_back(d.dataRatesSupported);
    put32(out, d.maxIfsd);
    put32(out, d.synchProtocols);
    put32(out, d.mechanical);
    put32(out, d.features);
    put32(out, d.maxMessageLength);
    out.push_back(0);  // bClassGetResponse
    out.push_back(0);  // bClassEnvelope
    put16(out, 0);     // no display
    out.push_back(0);  // no PIN pad
    out.push_back(1);  // one busy slot at a time
    // Counted from start because out already holds the configuration and interface descriptors;
    // the fields above come to 54 bytes.
    out[start] = static_cast<std::uint8_t>(out.size() - start);
}

// The descriptor type is the high byte of the request's value, with index 0 below it. The length
// closes the packet, low byte first: 86 becomes 56 00.
std::array<std::uint8_t, 8> getDescriptor(std::uint8_t type, std::uint16_t length) {
    return {kDeviceToHost,
            kRequestGetDescriptor,
            0,
            type,
            0,
            0,
            static_cast<std::uint8_t>(length),
            static_cast<std::uint8_t>(length >> 8)};
}

}  // namespace

// The first byte states the length, 18, so it has to change with the fields.
std::vector<std::uint8_t> deviceDescriptor(const UsbReader& reader) {
    std::vector<std::uint8_t> out;
    out.push_back(18);
    out.push_back(kDescriptorDevice);
    put16(out, 0x0110);  // bcdUSB
    out.push_back(0);    // the class is the interface's
    out.push_back(0);
    out.push_back(0);
    out.push_back(static_cast<std::uint8_t>(kMaxPacket));
    put16(out, reader.vendorId);
    put16(out, reader.productId);
    put16(out, reader.release);
    out.push_back(0);  // no strings
    out.push_back(0);
    out.push_back(0);
    out.push_back(1);  // one configuration
    return out;
}

std::vector<std::uint8_t> configurationDescriptor(const UsbReader& reader) {
    std::vector<std::uint8_t> out;
    out.push_back(9);
    out.push_back(kDescriptorConfiguration);
    put16(out, 0);     // wTotalLength, set below
    out.push_back(1);  // one interface
    out.push_back(1);  // configuration value
    out.push_back(0);
    out.push_back(0x80);  // bus powered
    out.push_back(50);    // 100 mA
    out.push_back(9);
    out.push_back(kDescriptorInterface);
    out.push_back(0);  // interface 0
    out.push_back(0);  // alternate setting 0
    out.push_back(2);  // two endpoints
    out.push_back(kSmartCardClass);
    out.push_back(0);
    out.push_back(0);
    out.push_back(0);
    // The class descriptor stands between the interface it belongs to and that interface's
    // endpoints, where CCID places it.
    putSmartCardDescriptor(out, reader.ccid);
    putEndpoint(out, kBulkOutEndpoint);
    putEndpoint(out, kBulkInEndpoint);
    // The total spans the nested descriptors too, so it is known only here: 9 + 9 + 54 + 7 + 7 =
    // 86.
    out[2] = static_cast<std::uint8_t>(out.size());
    out[3] = static_cast<std::uint8_t>(out.size() >> 8);
    return out;
}

std::unique_ptr<CcidCapture> CcidCapture::open(const std::string& path, std::string* error, Creation creation) {
    auto file = PcapFile::open(path, kLinkTypeUsbLinuxMmapped, kSnapLength, error, creation);
    if (!file) return nullptr;
    // The constructor is private, which std::make_unique could not reach.
    return std::unique_ptr<CcidCapture>(new CcidCapture(std::move(file)));
}

void CcidCapture::plug(std::uint8_t device, const UsbReader& reader, std::int64_t nanos) {
    const auto deviceBytes = deviceDescriptor(reader);
    const auto configuration = configurationDescriptor(reader);
    // Held across all three transfers, so that another reader's messages cannot fall in the middle
    // of this enumeration.
    std::lock_guard guard(mutex_);
    // Each request asks for exactly the size of its descriptor, so the answer is never a shortened
    // one.
    controlIn(device, getDescriptor(kDescriptorDevice, static_cast<std::uint16_t>(deviceBytes.size())), deviceBytes,
              nanos);
    controlIn(device, getDescriptor(kDescriptorConfiguration, static_cast<std::uint16_t>(configuration.size())),
              configuration, nanos);
    // The 1 is the configuration value that configurationDescriptor declares; the two have to
    // agree.
    controlOut(device, {0x00, kRequestSetConfiguration, 1, 0, 0, 0, 0, 0}, nanos);
}

void CcidCapture::message(std::uint8_t device, bool toHost, std::span<const std::uint8_t> bytes,
                          std::int64_t nanos) {
    const auto length = static_cast<std::uint32_t>(bytes.size());
    std::lock_guard guard(mutex_);
    if (toHost) {
        // A reply's size stands as the length asked for as well, since the submission is only made
        // up once the reply is known.
        transfer(device, TransferType::Bulk, kBulkInEndpoint, std::nullopt, {}, length, bytes, nanos);
    } else {
        transfer(device, TransferType::Bulk, kBulkOutEndpoint, std::nullopt, bytes, 0, {}, nanos);
    }
}

bool CcidCapture::failed() const {
    // Another thread may be setting the error text in a write at this moment.
    std::lock_guard guard(mutex_);
    return file_->failed();
}

std::string CcidCapture::error() const {
    std::lock_guard guard(mutex_);
    // Returned as a copy, made while the lock is held; a reference would be read after its
    // release.
    return file_->error();
}

void CcidCapture::controlIn(std::uint8_t device, const std::array<std::uint8_t, 8>& setup,
                            std::span<const std::uint8_t> answer, std::int64_t nanos) {
    // Endpoint 0 with the direction bit set makes transfer take the length from the answer rather
    // than from the empty out data.
    transfer(device, TransferType::Control, kEndpointIn, setup, {}, static_cast<std::uint32_t>(answer.size()),
             answer, nanos);
}

void CcidCapture::controlOut(std::uint8_t device, const std::array<std::uint8_t, 8>& setup, std::int64_t nanos) {
    transfer(device, TransferType::Control, 0, setup, {}, 0, {}, nanos);
}

// A submission and its completion. Out data goes with the submission and in data with the
// completion, as usbmon records them.
void CcidCapture::transfer(std::uint8_t device, TransferType type, std::uint8_t endpoint,
                           const std::optional<std::array<std::uint8_t, 8>>& setup,
                           std::span<const std::uint8_t> out, std::uint32_t inLength,
                           std::span<const std::uint8_t> in, std::int64_t nanos) {
    // One record serves both events: whatever is not changed between the two writes is the same in
    // both.
    UrbRecord urb;
    urb.id = nextUrb_++;
    urb.transfer = type;
    urb.endpoint = endpoint;
    urb.device = device;
    // Readers driven by different threads on the real clock may hand their messages over a
    // hair out of order; the file keeps time order.
    lastNanos_ = std::max(lastNanos_, nanos);
    // After an event at 500, one that arrives stamped 480 is written as 500.
    urb.nanos = lastNanos_;
    const bool deviceToHost = (endpoint & kEndpointIn) != 0;
    const auto outLength = static_cast<std::uint32_t>(out.size());

    urb.event = UrbEvent::Submit;
    urb.setup = setup;
    urb.status = kUrbInProgress;
    // Kept for the completion too, so a 10-byte command shows 10 asked for and 10 moved.
    urb.length = deviceToHost ? inLength : outLength;
    urb.data = out;
    write(urb);

    urb.event = UrbEvent::Complete;
    // The setup packet belongs to the submission alone; cleared, it is flagged as absent in the
    // completion.
    urb.setup.reset();
    urb.status = 0;
    urb.data = in;
    write(urb);
}

void CcidCapture::write(const UrbRecord& urb) {
    // The result is not passed on: the file remembers a failure and refuses later records, and
    // failed() reports it.
    file_->write(urb.nanos, usbmonPacket(urb));
}

}  // namespace capture
