/*
 * Presents an emulated reader to a capture as a USB device. Its identity and clock figures come
 * from the firmware configuration, its enumeration is recorded, and an observer on its registers
 * then passes each message on.
 */
#include "board/usb_capture.h"

#include "board/board.h"
#include "nt/clock.h"

namespace vk7310 {

capture::UsbReader usbReader(emu::Reader& reader) {
    const emu::ReaderConfig config = reader.firmware().config();
    capture::UsbReader usb;
    // The reader is no USB device and has no vendor number: this one belongs to nobody.
    usb.vendorId = 0xFFFF;
    usb.productId = 0x7310;
    // Major in the high byte, minor in the low one: 2 and 5 give 0x0205.
    usb.release = static_cast<std::uint16_t>((config.firmwareMajor << 8) | config.firmwareMinor);
    if (config.capabilities & emu::kCapReducedClock) {
        usb.ccid.defaultClockKhz = emu::kReducedClockKhz;
        usb.ccid.maximumClockKhz = emu::kReducedClockKhz;
        usb.ccid.dataRate = 9924;
        usb.ccid.maxDataRate = 119096;
    }
    return usb;
}

void captureReader(const std::shared_ptr<capture::CcidCapture>& capture, PluggedReader& reader) {
    const auto device = static_cast<std::uint8_t>(reader.number + 1);
    capture->plug(device, usbReader(*reader.reader), host::now());
    // Installed after plug has returned, so nothing this observer passes on can precede the
    // enumeration.
    reader.reader->registers().setMessageObserver(
        [capture, device](bool toHost, std::span<const std::uint8_t> bytes, host::Nanos at) {
            capture->message(device, toHost, bytes, at);
        });
}

}  // namespace vk7310
