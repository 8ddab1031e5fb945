// The device name of a reader.conf entry carries the handler's settings, as
// "vk7310:card=t1-class-ab;readers=2;unit=1;control=/run/me/vk.sock;pcap=/var/log/vk.pcap;wiretime=off".
// The prefix "vk7310" alone is the defaults: one reader with an empty slot, the control socket
// at its default place, no capture and the wire time on.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vk7310::pcsc {

inline constexpr unsigned kMostReaders = 10;  // the discovery values the driver looks for

struct HandlerSettings {
    std::string card;     // a built-in profile or a profile file; empty: the slot stays empty
    unsigned readers = 1;  // emulated readers plugged, each in its own discovery slot
    unsigned unit = 0;     // the one the channel serves, from 0
    // The control socket's path; empty: the default under the runtime directory; "none": no
    // control socket.
    std::string control;
    // Where the channel's CCID traffic is captured, a file the handler creates; empty: nowhere.
    std::string pcap;
    // The reader's replies wait for the time their card traffic takes on the I/O line, as a
    // real reader's do; off, the reader answers as soon as the card does (what the stack itself
    // costs, for a benchmark).
    bool wireTime = true;
};

struct ParsedName {
    std::optional<HandlerSettings> settings;
    std::string error;  // why there are none: the setting at fault
};

ParsedName parseDeviceName(std::string_view name);

}  // namespace vk7310::pcsc
