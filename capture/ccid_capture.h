// The CCID traffic of emulated readers as a USB capture that a protocol analyser decodes as
// smart card reader messages with no options: each reader is a USB device of its own on bus 1,
// whose enumeration (its device and configuration descriptors asked for and answered on the
// control endpoint, then its configuration set) comes first and tells the analyser that its
// interface is of the smart card class, with a bulk-out endpoint for the commands and a bulk-in
// endpoint for the replies. Every message is then one bulk transfer, its submission and its
// completion at the moment it crossed. Safe to call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "capture/pcap_file.h"
#include "capture/usbmon.h"

namespace capture {

inline constexpr std::uint8_t kBulkOutEndpoint = 0x01;
inline constexpr std::uint8_t kBulkInEndpoint = 0x82;
inline constexpr std::uint8_t kSmartCardClass = 0x0B;
inline constexpr std::uint32_t kSnapLength = 262144;

// What a reader's smart card class descriptor says about it.
struct CcidDescriptor {
    std::uint8_t voltageSupport = 7;
    std::uint32_t protocols = 3;
    std::uint32_t defaultClockKhz = 4800;
    std::uint32_t maximumClockKhz = 8000;
    std::uint8_t clocksSupported = 4;
    std::uint32_t dataRate = 10752;
    std::uint32_t maxDataRate = 412903;
    std::uint8_t dataRatesSupported = 106;
    std::uint32_t maxIfsd = 254;
    std::uint32_t synchProtocols = 7;
    std::uint32_t mechanical = 0;
    std::uint32_t features = 0x000007B2;
    std::uint32_t maxMessageLength = 421;
};

struct UsbReader {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    std::uint16_t release = 0;  // bcdDevice
    CcidDescriptor ccid;
};

// The descriptors a device answers with: the device descriptor, and the configuration with its
// interface, the class descriptor and the two bulk endpoints.
std::vector<std::uint8_t> deviceDescriptor(const UsbReader& reader);
std::vector<std::uint8_t> configurationDescriptor(const UsbReader& reader);

class CcidCapture {
public:
    // Null, with `error` saying why, when the file cannot be created as `creation` says.
    static std::unique_ptr<CcidCapture> open(const std::string& path, std::string* error,
                                             Creation creation = Creation::CreateOrEmpty);

    // Reader `device` (1 to 127) appears on the bus: its enumeration at `nanos`. Plugging the
    // same number again enumerates it again, as a device that came back.
    void plug(std::uint8_t device, const UsbReader& reader, std::int64_t nanos);
    // One CCID message: a command to the reader, or a reply (a time-extension one too) from it.
    void message(std::uint8_t device, bool toHost, std::span<const std::uint8_t> bytes, std::int64_t nanos);

    // A failed write ends the capture; these say whether one did and why.
    bool failed() const;
    std::string error() const;
    const std::string& path() const { return file_->path(); }

private:
    explicit CcidCapture(std::unique_ptr<PcapFile> file) : file_(std::move(file)) {}
    void controlIn(std::uint8_t device, const std::array<std::uint8_t, 8>& setup,
                   std::span<const std::uint8_t> answer, std::int64_t nanos);
    void controlOut(std::uint8_t device, const std::array<std::uint8_t, 8>& setup, std::int64_t nanos);
    void transfer(std::uint8_t device, TransferType type, std::uint8_t endpoint,
                  const std::optional<std::array<std::uint8_t, 8>>& setup, std::span<const std::uint8_t> out,
                  std::uint32_t inLength, std::span<const std::uint8_t> in, std::int64_t nanos);
    void write(const UrbRecord& urb);

    mutable std::mutex mutex_;
    std::unique_ptr<PcapFile> file_;
    std::uint64_t nextUrb_ = 1;
    std::int64_t lastNanos_ = 0;
};

}  // namespace capture
