// The Linux usbmon record (the 64-byte "mmapped" header, link type 220) that carries one
// USB request block event: a submission or a completion, with its setup packet and data.
// Fields are little-endian, as the capture's file header says.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace capture {

inline constexpr std::uint32_t kLinkTypeUsbLinuxMmapped = 220;
inline constexpr std::size_t kUsbmonHeaderSize = 64;

enum class UrbEvent : std::uint8_t { Submit = 'S', Complete = 'C' };
enum class TransferType : std::uint8_t { Isochronous = 0, Interrupt = 1, Control = 2, Bulk = 3 };

// The status of a submission still in flight.
inline constexpr std::int32_t kUrbInProgress = -115;

inline constexpr std::uint8_t kEndpointIn = 0x80;

struct UrbRecord {
    std::uint64_t id = 0;  // the same for a submission and its completion
    UrbEvent event = UrbEvent::Submit;
    TransferType transfer = TransferType::Bulk;
    std::uint8_t endpoint = 0;  // with kEndpointIn for the device-to-host direction
    std::uint8_t device = 0;
    std::uint16_t bus = 1;
    std::optional<std::array<std::uint8_t, 8>> setup;  // a control submission's setup packet
    std::int64_t nanos = 0;
    std::int32_t status = 0;
    std::uint32_t length = 0;  // asked for at submission, moved at completion
    std::span<const std::uint8_t> data;  // the bytes captured with this event
};

// The header and the data after it.
std::vector<std::uint8_t> usbmonPacket(const UrbRecord& urb);

}  // namespace capture
