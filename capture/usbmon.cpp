#include "capture/usbmon.h"

namespace capture {
namespace {

void putLe(std::vector<std::uint8_t>& out, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// usbmon's flags say why a part is absent: '-' no setup packet, '<' data still to come from
// the device, '>' data already given at submission.
std::uint8_t dataFlag(const UrbRecord& urb) {
    if (!urb.data.empty()) return 0;
    return urb.event == UrbEvent::Submit ? '<' : '>';
}

}  // namespace

std::vector<std::uint8_t> usbmonPacket(const UrbRecord& urb) {
    constexpr std::int64_t kNanosPerMicro = 1000;
    constexpr std::int64_t kMicrosPerSecond = 1000000;
    const std::int64_t micros = urb.nanos < 0 ? 0 : urb.nanos / kNanosPerMicro;
    std::vector<std::uint8_t> out;
    out.reserve(kUsbmonHeaderSize + urb.data.size());
    putLe(out, urb.id, 8);
    out.push_back(static_cast<std::uint8_t>(urb.event));
    out.push_back(static_cast<std::uint8_t>(urb.transfer));
    out.push_back(urb.endpoint);
    out.push_back(urb.device);
    putLe(out, urb.bus, 2);
    out.push_back(urb.setup ? 0 : '-');
    out.push_back(dataFlag(urb));
    putLe(out, static_cast<std::uint64_t>(micros / kMicrosPerSecond), 8);
    putLe(out, static_cast<std::uint64_t>(micros % kMicrosPerSecond), 4);
    putLe(out, static_cast<std::uint32_t>(urb.status), 4);
    putLe(out, urb.length, 4);
    putLe(out, urb.data.size(), 4);
    for (std::size_t i = 0; i < 8; ++i) out.push_back(urb.setup ? (*urb.setup)[i] : 0);
    putLe(out, 0, 4);  // interval: none for control and bulk
    putLe(out, 0, 4);  // start frame: isochronous only
    putLe(out, 0, 4);  // transfer flags
    putLe(out, 0, 4);  // isochronous descriptors
    for (std::uint8_t b : urb.data) out.push_back(b);
    return out;
}

}  // namespace capture
