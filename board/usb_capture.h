// An emulated reader as the capture files show it: a USB smart card reader whose enumeration
// and CCID messages go to a capture. The tool's --pcap and the PC/SC handler's capture setting
// write the same device for the same reader.
#pragma once

#include <memory>

#include "capture/ccid_capture.h"
#include "emu/reader/reader.h"

namespace vk7310 {

struct PluggedReader;

// The reader as a USB device: its identifiers, its firmware version as the release, and its
// class descriptor as the driver reads it at device start.
capture::UsbReader usbReader(emu::Reader& reader);

// From now on `reader`'s messages go to `capture`, as USB device number + 1 (address 0 is the
// one before enumeration), its enumeration first. The reader keeps the capture alive.
void captureReader(const std::shared_ptr<capture::CcidCapture>& capture, PluggedReader& reader);

}  // namespace vk7310
