/*
 * Turns a device name into `HandlerSettings`, or into a text naming the first fault found.
 * `parseDeviceName` strips the quotes and the prefix, then cuts the rest into settings and hands
 * each to `applySetting`, which writes it into the settings being built and marks its key in a bit
 * mask. Numbers go through `parseCount`. What depends on two settings together is checked only
 * after the last one, so their order is free.
 */
#include "device_name.h"

#include <charconv>

namespace vk7310::pcsc {
namespace {

constexpr std::string_view kPrefix = "vk7310";

// `from_chars` takes no leading space or sign and reports an empty text or an overflow as an
// error; the `end` test refuses trailing characters, as in "2x". On failure `*out` keeps its
// value.
bool parseCount(std::string_view text, unsigned lowest, unsigned highest, unsigned* out) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || value < lowest || value > highest) return false;
    *out = value;
    return true;
}

// One "key=value"; false with `error` set when it is not one of ours or its value is bad.
bool applySetting(std::string_view setting, HandlerSettings& s, unsigned& seen, std::string& error) {
    // Only the first '=' splits, so a value may hold more of them: "pcap=/a=b" has the value
    // "/a=b".
    const auto equals = setting.find('=');
    if (equals == std::string_view::npos) {
        error = "setting '" + std::string(setting) + "' is not key=value";
        return false;
    }
    const std::string_view key = setting.substr(0, equals);
    const std::string_view value = setting.substr(equals + 1);
    struct Key {
        std::string_view name;
        unsigned bit;
    };
    // Each key needs a bit of its own for `seen`. A key added here also needs a branch below, or
    // its value would be parsed as a number into `s.unit`.
    constexpr Key kKeys[] = {{"card", 1}, {"readers", 2}, {"unit", 4}, {"control", 8}, {"pcap", 16}, {"wiretime", 32}};
    const Key* known = nullptr;
    for (const auto& k : kKeys) {
        if (k.name == key) known = &k;
    }
    if (!known) {
        error = "unknown setting '" + std::string(key) + "' (card, readers, unit, control, pcap or wiretime)";
        return false;
    }
    if (seen & known->bit) {
        error = "setting '" + std::string(key) + "' given twice";
        return false;
    }
    seen |= known->bit;
    if (key == "card") {
        if (value.empty()) {
            error = "card= names no profile";
            return false;
        }
        s.card = std::string(value);
        return true;
    }
    // An empty value is refused as well; the default place is had by leaving the setting out.
    if (key == "control") {
        // A relative path would be taken from wherever the daemon was started.
        if (value != "none" && value.substr(0, 1) != "/") {
            error = "control='" + std::string(value) + "' is not an absolute path (or none)";
            return false;
        }
        s.control = std::string(value);
        return true;
    }
    if (key == "pcap") {
        if (value.substr(0, 1) != "/") {
            error = "pcap='" + std::string(value) + "' is not an absolute path";
            return false;
        }
        s.pcap = std::string(value);
        return true;
    }
    if (key == "wiretime") {
        if (value != "on" && value != "off") {
            error = "wiretime='" + std::string(value) + "' is not on or off";
            return false;
        }
        s.wireTime = value == "on";
        return true;
    }
    // Only "readers" and "unit" get this far. With `kMostReaders` at 10, readers runs from 1 to 10
    // and unit from 0 to 9.
    const bool readers = key == "readers";
    const unsigned lowest = readers ? 1 : 0;
    if (!parseCount(value, lowest, kMostReaders - (readers ? 0 : 1), readers ? &s.readers : &s.unit)) {
        error = "bad " + std::string(key) + "='" + std::string(value) + "' (" + std::to_string(lowest) + " to " +
                std::to_string(kMostReaders - (readers ? 0 : 1)) + ")";
        return false;
    }
    return true;
}

}  // namespace

ParsedName parseDeviceName(std::string_view name) {
    // The daemon's configuration reader passes a quoted DEVICENAME on with its quotes.
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
    if (name.substr(0, kPrefix.size()) != kPrefix) {
        return {std::nullopt, "device name '" + std::string(name) + "' does not begin with vk7310"};
    }
    std::string_view rest = name.substr(kPrefix.size());
    HandlerSettings settings;
    if (rest.empty()) return {settings, {}};
    if (rest[0] != ':') return {std::nullopt, "device name '" + std::string(name) + "': settings follow a ':'"};
    rest.remove_prefix(1);
    unsigned seen = 0;
    std::string error;
    while (!rest.empty()) {
        // ':' separates settings as well as ';': the daemon's configuration reader refuses a ';'
        // in a DEVICENAME, so an entry there writes "vk7310:card=NAME:readers=N".
        const auto separator = rest.find_first_of(";:");
        // No value can hold a separator: "pcap=/a:b" is cut into "pcap=/a" and "b", and "b" is
        // refused as not key=value.
        const std::string_view setting = rest.substr(0, separator);
        // An empty setting (";;" or a trailing ';') is a slip of the pen, not a setting.
        if (!setting.empty() && !applySetting(setting, settings, seen, error)) return {std::nullopt, error};
        // `npos + 1` wraps to 0, so without this the last setting would be applied again and
        // refused as given twice.
        if (separator == std::string_view::npos) break;
        rest.remove_prefix(separator + 1);
    }
    // "unit=1:readers=2" passes, while "unit=1" alone fails because readers defaults to 1.
    if (settings.unit >= settings.readers) {
        return {std::nullopt, "unit=" + std::to_string(settings.unit) + " is not one of the " +
                                  std::to_string(settings.readers) + " reader" + (settings.readers == 1 ? "" : "s")};
    }
    return {settings, {}};
}

}  // namespace vk7310::pcsc
