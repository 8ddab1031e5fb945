// The driver and what an application asks of it: load and unload, open and close a reader,
// any device control, and the standard smart card requests by name.
#include <ntddk.h>
#include <smclib.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "cards/atr_decode.h"
#include "cards/hex.h"
#include "cards/status_words.h"
#include "nt/caller.h"
#include "nt/hal_resources.h"
#include "nt/io_manager.h"
#include "nt/status_names.h"
#include "output/format.h"
#include "board/platform_setup.h"
#include "records/device_extension.h"
#include "session/commands.h"
#include "session/session.h"

namespace vk7310 {
namespace {

// Turns typed commands into calls on a hosted smart card driver. Command words pass in two steps:
// a compile function reads the arguments and reports bad ones, then returns a closure that later
// runs on the Session and fills the Result. Open readers form a stack in the session: `open`
// pushes, `close` pops, and closing reports on the newest that remains. Requests that outlast
// their time-out stay in their reader's pending list until `wait pending`, `cancel` or `close`
// ends them. Name tables translate control codes and attributes both ways, and the table at the
// end ties the command words to the compile functions.
constexpr std::size_t kLargestReply = 65536;

// Lays the value out least significant byte first, the form a ULONG has in a request buffer:
// 0x00010203 becomes 03 02 01 00. ulongOf is the inverse.
Bytes ulongBytes(ULONG v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 24)};
}

// A little-endian number of one to four bytes, as requests and attributes answer them.
std::optional<ULONG> ulongOf(const Bytes& bytes) {
    // Neither an empty reply nor one above four bytes is a number. Callers then show hex or leave
    // the decoded field out.
    if (bytes.empty() || bytes.size() > 4) return std::nullopt;
    ULONG value = 0;
    // The cast comes before the shift so that a high fourth byte is not shifted into the sign of
    // an int. The bytes 02 01 give 0x0102, which is 258.
    for (std::size_t i = 0; i < bytes.size(); ++i) value |= static_cast<ULONG>(bytes[i]) << (8 * i);
    return value;
}

std::string upper(std::string text) {
    // toupper is undefined for negative values other than EOF, so a char that may be signed goes
    // through unsigned char first.
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// People's names for devices: embedded zeros shown as \0.
std::string printable(const std::u16string& name) {
    std::string out;
    // Narrowing keeps the low byte only, so this suits names made of ASCII characters. The \0 is
    // spelled out because a real zero would cut the name short wherever it is handled as a C
    // string.
    for (char16_t c : name) out += c == 0 ? std::string("\\0") : std::string(1, static_cast<char>(c));
    return out;
}

// The index is the SCARD_ reader state itself, 0 to 6, so the order of the names must stay that of
// the constants. Larger values give "?".
const char* stateName(ULONG state) {
    static const char* const names[] = {"SCARD_UNKNOWN", "SCARD_ABSENT",     "SCARD_PRESENT", "SCARD_SWALLOWED",
                                        "SCARD_POWERED", "SCARD_NEGOTIABLE", "SCARD_SPECIFIC"};
    return state < 7 ? names[state] : "?";
}

// Lists the bits in table order, so 3 gives "T0,T1" whatever order they were asked in. Bits
// outside the table are dropped, and a mask with no listed bit reads "none".
std::string protocolNames(ULONG mask) {
    struct Name {
        ULONG bit;
        const char* name;
    };
    static const Name names[] = {{SCARD_PROTOCOL_T0, "T0"}, {SCARD_PROTOCOL_T1, "T1"}, {SCARD_PROTOCOL_RAW, "RAW"},
                                 {SCARD_PROTOCOL_DEFAULT, "DEFAULT"}};
    std::string out;
    for (const auto& n : names) {
        if (mask & n.bit) out += (out.empty() ? "" : ",") + std::string(n.name);
    }
    return out.empty() ? "none" : out;
}

// The name is held without its IOCTL_SMARTCARD_ prefix, in capitals, because ioctlCode strips and
// raises the typed text before it compares.
struct IoctlName {
    const char* name;
    ULONG code;
};
// Searched by name for what is typed, by code to label a number, and listed as words by
// ioctlWords. A row added here serves all three.
constexpr IoctlName kIoctls[] = {
    {"POWER", IOCTL_SMARTCARD_POWER},         {"GET_ATTRIBUTE", IOCTL_SMARTCARD_GET_ATTRIBUTE},
    {"SET_ATTRIBUTE", IOCTL_SMARTCARD_SET_ATTRIBUTE}, {"CONFISCATE", IOCTL_SMARTCARD_CONFISCATE},
    {"TRANSMIT", IOCTL_SMARTCARD_TRANSMIT},   {"EJECT", IOCTL_SMARTCARD_EJECT},
    {"SWALLOW", IOCTL_SMARTCARD_SWALLOW},     {"IS_PRESENT", IOCTL_SMARTCARD_IS_PRESENT},
    {"IS_ABSENT", IOCTL_SMARTCARD_IS_ABSENT}, {"SET_PROTOCOL", IOCTL_SMARTCARD_SET_PROTOCOL},
    {"GET_STATE", IOCTL_SMARTCARD_GET_STATE}, {"GET_LAST_ERROR", IOCTL_SMARTCARD_GET_LAST_ERROR},
};

// Tries the text as a number first, then as a name in any case, with or without the prefix:
// "get_state" and "IOCTL_SMARTCARD_GET_STATE" give the same code.
std::optional<ULONG> ioctlCode(const std::string& text) {
    std::uint64_t number = 0;
    if (parseNumber(text, &number)) {
        // A number above 32 bits is refused rather than cut, since the cut value would be a
        // different control code.
        if (number > 0xFFFFFFFF) return std::nullopt;
        return static_cast<ULONG>(number);
    }
    std::string name = upper(text);
    // 16 is the length of "IOCTL_SMARTCARD_"; rfind with position 0 matches only at the start of
    // the text.
    if (name.rfind("IOCTL_SMARTCARD_", 0) == 0) name = name.substr(16);
    for (const auto& i : kIoctls) {
        if (name == i.name) return i.code;
    }
    return std::nullopt;
}

// Gives null for a code outside the table, so callers must test it before use; compileIoctl then
// shows the code in hex.
const char* ioctlName(ULONG code) {
    for (const auto& i : kIoctls) {
        if (i.code == code) return i.name;
    }
    return nullptr;
}

// How decodeAttribute reads a reply. Number, Protocols, Presence and Version all start from one
// little-endian value; Text, Bytes and Atr are taken from the raw bytes.
enum class AttrKind { Text, Number, Bytes, Atr, Protocols, Presence, Version };
struct AttributeName {
    const char* name;
    ULONG id;
    AttrKind kind;
};
// Names are stored without SCARD_ATTR_, which attributeNamed strips from the typed text. The kind
// must fit what the attribute answers: a wrong one still decodes, but shows a misleading value.
constexpr AttributeName kAttributes[] = {
    {"VENDOR_NAME", SCARD_ATTR_VENDOR_NAME, AttrKind::Text},
    {"VENDOR_IFD_TYPE", SCARD_ATTR_VENDOR_IFD_TYPE, AttrKind::Text},
    {"VENDOR_IFD_VERSION", SCARD_ATTR_VENDOR_IFD_VERSION, AttrKind::Version},
    {"VENDOR_IFD_SERIAL_NO", SCARD_ATTR_VENDOR_IFD_SERIAL_NO, AttrKind::Text},
    {"CHANNEL_ID", SCARD_ATTR_CHANNEL_ID, AttrKind::Number},
    {"PROTOCOL_TYPES", SCARD_ATTR_PROTOCOL_TYPES, AttrKind::Protocols},
    {"DEFAULT_CLK", SCARD_ATTR_DEFAULT_CLK, AttrKind::Number},
    {"MAX_CLK", SCARD_ATTR_MAX_CLK, AttrKind::Number},
    {"DEFAULT_DATA_RATE", SCARD_ATTR_DEFAULT_DATA_RATE, AttrKind::Number},
    {"MAX_DATA_RATE", SCARD_ATTR_MAX_DATA_RATE, AttrKind::Number},
    {"MAX_IFSD", SCARD_ATTR_MAX_IFSD, AttrKind::Number},
    {"POWER_MGMT_SUPPORT", SCARD_ATTR_POWER_MGMT_SUPPORT, AttrKind::Number},
    {"CHARACTERISTICS", SCARD_ATTR_CHARACTERISTICS, AttrKind::Number},
    {"CURRENT_PROTOCOL_TYPE", SCARD_ATTR_CURRENT_PROTOCOL_TYPE, AttrKind::Protocols},
    {"CURRENT_CLK", SCARD_ATTR_CURRENT_CLK, AttrKind::Number},
    {"CURRENT_F", SCARD_ATTR_CURRENT_F, AttrKind::Number},
    {"CURRENT_D", SCARD_ATTR_CURRENT_D, AttrKind::Number},
    {"CURRENT_N", SCARD_ATTR_CURRENT_N, AttrKind::Number},
    {"CURRENT_W", SCARD_ATTR_CURRENT_W, AttrKind::Number},
    {"CURRENT_IFSC", SCARD_ATTR_CURRENT_IFSC, AttrKind::Number},
    {"CURRENT_IFSD", SCARD_ATTR_CURRENT_IFSD, AttrKind::Number},
    {"CURRENT_BWT", SCARD_ATTR_CURRENT_BWT, AttrKind::Number},
    {"CURRENT_CWT", SCARD_ATTR_CURRENT_CWT, AttrKind::Number},
    {"CURRENT_EBC_ENCODING", SCARD_ATTR_CURRENT_EBC_ENCODING, AttrKind::Number},
    {"ICC_PRESENCE", SCARD_ATTR_ICC_PRESENCE, AttrKind::Presence},
    {"ICC_INTERFACE_STATUS", SCARD_ATTR_ICC_INTERFACE_STATUS, AttrKind::Number},
    {"CURRENT_IO_STATE", SCARD_ATTR_CURRENT_IO_STATE, AttrKind::Bytes},
    {"ATR_STRING", SCARD_ATTR_ATR_STRING, AttrKind::Atr},
};

// Shared by `power`, whose reply is an ATR, and by the ATR_STRING attribute. Each decoded field
// goes out twice, as a line to read and as an entry in the structured result.
void decodeAtrInto(Result& r, const Bytes& atr) {
    Json fields = Json::array();
    for (const auto& f : decodeAtr(atr)) {
        fields.push_back({{"name", f.name}, {"value", f.value}});
        r.say(f.name + ": " + f.value);
    }
    r.fields["atr"] = hex(atr);
    r.fields["atr_fields"] = fields;
    r.fields["atr_summary"] = atrSummary(atr);
}

// Text, Atr and Bytes finish inside the switch; the other kinds fall out of it to be read as a
// number. A null `attr`, for an identifier not in the table, is shown as plain hex.
void decodeAttribute(Result& r, const AttributeName* attr, const Bytes& reply) {
    const AttrKind kind = attr ? attr->kind : AttrKind::Bytes;
    switch (kind) {
        case AttrKind::Text: {
            std::string text(reply.begin(), reply.end());
            text = text.c_str();  // up to the terminating zero
            r.fields["value"] = text;
            r.say("\"" + text + "\"");
            return;
        }
        case AttrKind::Atr:
            decodeAtrInto(r, reply);
            return;
        case AttrKind::Bytes:
            r.fields["value"] = hex(reply);
            return;
        default:
            break;
    }
    const auto value = ulongOf(reply);
    // An attribute meant as a number but answered with no bytes, or with more than four, is shown
    // as it came instead of being reported as an error.
    if (!value) {
        r.fields["value"] = hex(reply);
        return;
    }
    r.fields["value"] = *value;
    if (kind == AttrKind::Protocols) {
        r.fields["protocols"] = protocolNames(*value);
        r.say(std::to_string(*value) + " (" + protocolNames(*value) + ")");
    } else if (kind == AttrKind::Version) {
        // 0xMMmmbbbb: major, minor, build.
        const std::string version = std::to_string(*value >> 24) + "." + std::to_string((*value >> 16) & 0xFF) +
                                    " build " + std::to_string(*value & 0xFFFF);
        // Traced: 0x01020003 has 1 in the top byte, 2 in the next and 3 in the low half, so it
        // reads "1.2 build 3".
        r.fields["version"] = version;
        r.say(hexNumber(*value) + " (version " + version + ")");
    } else if (kind == AttrKind::Presence) {
        // Indexed by the attribute's value, 0 to 2. The test below keeps a larger value from
        // reading past the array, and only its number is then shown.
        static const char* const presence[] = {"not present", "present, not swallowed", "present and swallowed"};
        r.say(std::to_string(*value) + (*value < 3 ? std::string(" (") + presence[*value] + ")" : ""));
    } else {
        r.say(std::to_string(*value) + " (" + hexNumber(*value) + ")");
    }
}

// The size of the output buffer: the out= option if given, else the command's own fallback. Both
// branches give a value, which is why the callers dereference the result without a test.
std::optional<std::size_t> replySize(Args& a, std::size_t fallback) {
    const auto out = a.numberOption("out", kLargestReply);
    return out ? static_cast<std::size_t>(*out) : fallback;
}

// Refuses a second load, since the session holds one driver at a time. The status is stored before
// it is tested, so a failed DriverEntry is reported with its code.
Action compileDriverLoad(Args&) {
    return [](Session& s, Result& r) {
        if (s.driver()) return r.fail("the driver is already loaded");
        const NTSTATUS loaded = s.board.loadDriver();
        r.status = loaded;
        r.fields["driver_entry"] = statusText(loaded);
        if (!NT_SUCCESS(loaded)) {
            r.say("DriverEntry failed; the event log says why");
            return;
        }
        Json devices = Json::array();
        // These are listed as the I/O manager returns them; `driver devices` reverses the same
        // list to show the order of creation.
        for (PDEVICE_OBJECT device : host::io::devices(s.driver())) devices.push_back(printable(host::io::deviceName(device)));
        r.fields["devices"] = devices;
        r.say("DriverEntry: " + std::to_string(devices.size()) + " device" + (devices.size() == 1 ? "" : "s"));
        // An empty text means there is nothing to warn about, and the field is then left out.
        if (const std::string gap = discoveryGapWarning(); !gap.empty()) {
            r.fields["warning"] = gap;
            r.say(gap);
        }
    };
}

// Closing the last handle completes its pending requests (the driver's cleanup does); each is
// shown as it ended.
NTSTATUS closeReader(Session& s, OpenReader& reader, Result& r, Json& ended) {
    // The handle is closed before any waiting. The other way round, a wait for a card that never
    // comes would block here for good.
    const NTSTATUS status = s.board.close(reader.handle);
    for (auto& p : reader.pending) {
        // close may return before a request has finished, so each is waited for before its status
        // is read.
        p.request.wait();
        const auto done = p.request.result();
        ended.push_back({{"wait", p.what}, {"status", statusText(done.status)}});
        r.say("the pending " + describe(p) + " ended with " + statusText(done.status));
    }
    // Only the requests are dropped here. Taking the reader out of `s.open` is left to the caller,
    // as `driver unload` is still looping over that list.
    reader.pending.clear();
    return status;
}

// Closes all open readers first, so that their pending requests end while the driver is still
// there to complete them. The status of each close is not kept, unlike in `close`.
Action compileDriverUnload(Args&) {
    return [](Session& s, Result& r) {
        if (!s.driver()) return r.fail("the driver is not loaded");
        Json ended = Json::array();
        for (auto& o : s.open) closeReader(s, o, r, ended);
        r.fields["ended_waits"] = ended;
        // The readers go before the driver does, so the session holds no handle to a device that
        // has been removed.
        s.open.clear();
        s.board.unloadDriver();
        r.say("driver unloaded");
    };
}

// Versions are held as a decimal number times 100: 105 gives "1.05" and 7 gives "0.07". The
// largest ULONG needs 11 characters and the terminating zero, so 16 are enough.
std::string versionText(ULONG decimal) {
    char text[16];
    std::snprintf(text, sizeof(text), "%u.%02u", static_cast<unsigned>(decimal / 100),
                  static_cast<unsigned>(decimal % 100));
    return text;
}

// A reader information reply too short to carry the capability byte sets neither variant.
const char* variantName(const READER_EXTENSION& x) {
    // Variant A is tested first and wins if both flags are set.
    if (x.ReaderVariantA) return "A";
    return x.ReaderVariantB ? "B" : "none";
}

// Names the ShareDisposition of a resource descriptor; a value other than these three reads
// "undetermined".
const char* shareName(UCHAR share) {
    switch (share) {
        case CmResourceShareDeviceExclusive: return "device-exclusive";
        case CmResourceShareDriverExclusive: return "driver-exclusive";
        case CmResourceShareShared: return "shared";
        default: return "undetermined";
    }
}

const char* resourceTypeName(UCHAR type) {
    switch (type) {
        case CmResourceTypePort: return "port";
        case CmResourceTypeMemory: return "memory";
        case CmResourceTypeInterrupt: return "interrupt";
        default: return "null";
    }
}

// The end shown is the last address inside the range, hence the minus one: start 0x300 with length
// 8 ends at 0x307. An empty range has no last address, and with start 0 the subtraction would wrap
// round.
std::string rangeText(std::uint64_t start, std::uint64_t length) {
    return length == 0 ? hexNumber(start) + " (empty)" : hexNumber(start) + "-" + hexNumber(start + length - 1);
}

// The I/O space mappings drivers hold, whoever's they are.
void showMappings(Result& r) {
    Json list = Json::array();
    for (const auto& m : host::hal::mappings()) {
        list.push_back({{"token", hexNumber(m.token)},
                        {"physical", hexNumber(m.physical)},
                        {"size", m.size},
                        {"ports", rangeText(m.port, m.size)}});
        r.say("mapping " + hexNumber(m.token) + ": " + std::to_string(m.size) + " bytes at physical " +
              hexNumber(m.physical) + ", ports " + rangeText(m.port, m.size));
    }
    // With nothing mapped the text says so, and the field is still written, as an empty list, so
    // that a reader of the result always finds it.
    if (list.empty()) r.say("no I/O space mappings");
    r.fields["mappings"] = list;
}

// The hardware resources claimed with IoReportResourceUsage and not withdrawn.
void showClaims(Result& r) {
    Json list = Json::array();
    for (const auto& claim : host::hal::claims()) {
        // A claim without a device was made for the driver as a whole. The text says so in words,
        // while the structured result below carries null.
        const std::string owner = claim.device ? printable(host::io::deviceName(claim.device)) : "the driver itself";
        Json resources = Json::array();
        for (const auto& res : claim.resources) {
            const UCHAR type = res.descriptor.Type;
            const UCHAR share = res.descriptor.ShareDisposition;
            Json j{{"type", resourceTypeName(type)}, {"share", shareName(share)}};
            // Only ports and memory are described by a start and a length; an interrupt has a
            // level and a vector, so it gets no range.
            if (type == CmResourceTypePort || type == CmResourceTypeMemory) {
                j["start"] = hexNumber(res.start);
                j["length"] = res.length;
                j["range"] = rangeText(res.start, res.length);
            }
            resources.push_back(j);
            // Whether "start" was set above decides if a range is printed, which keeps the text
            // and the structured entry in step.
            r.say("claim of " + owner + ": " + resourceTypeName(type) +
                  (j.contains("start") ? " " + rangeText(res.start, res.length) : "") + ", " + shareName(share));
        }
        list.push_back({{"device", claim.device ? Json(owner) : Json(nullptr)}, {"resources", resources}});
    }
    if (list.empty()) r.say("no resource claims");
    r.fields["claims"] = list;
}

// Shows the devices, then the mappings and claims. Those last two are shown even with no driver
// loaded, so that what outlives an unload can be seen.
Action compileDriverDevices(Args&) {
    return [](Session& s, Result& r) {
        Json list = Json::array();
        if (!s.driver()) r.say("the driver is not loaded");
        // Without a driver there is no device list to ask for; the empty vector lets the rest run
        // unchanged and give an empty list.
        auto devices = s.driver() ? host::io::devices(s.driver()) : std::vector<PDEVICE_OBJECT>{};
        std::reverse(devices.begin(), devices.end());  // in the order of creation
        const auto links = host::io::symbolicLinks();
        for (PDEVICE_OBJECT device : devices) {
            const auto name = host::io::deviceName(device);
            std::string link;
            // Links are matched by their target. The loop runs to the end, so the last match is
            // shown if several links lead to one device; with none the link stays empty.
            for (const auto& l : links) {
                if (l.target == name) link = printable(l.name);
            }
            // The cast is right only for devices this driver created: the layout comes from
            // records/device_extension.h and must agree with what the driver itself uses.
            const auto* ext = static_cast<PDEVICE_EXTENSION>(device->DeviceExtension);
            // The record is packed: its fields are read by value, never bound by reference.
            const READER_EXTENSION& x = *ext->SmartcardExtension.ReaderExtension;
            Json d;
            d["device"] = printable(name);
            d["link"] = link;
            d["library"] = versionText(x.LibVersion);
            d["firmware"] = versionText(x.FirmwareVersion);
            d["build"] = static_cast<unsigned>(x.FirmwareBuild);
            d["variant"] = variantName(x);
            d["reduced"] = x.ReducedVariant != 0;
            d["default_clock_khz"] = static_cast<ULONG>(x.dwDefaultClock);
            d["maximum_clock_khz"] = static_cast<ULONG>(x.dwMaximumClock);
            d["state"] = stateName(ext->SmartcardExtension.ReaderCapabilities.CurrentState);
            d["port_base"] = hexNumber(static_cast<ULONG>(x.PortBase));
            d["mapped"] = ext->IoSpaceMapped != 0;
            r.say(printable(name) + " (" + link + "): library " + versionText(x.LibVersion) + ", firmware " +
                  versionText(x.FirmwareVersion) + " build " + std::to_string(x.FirmwareBuild) + ", variant " +
                  variantName(x) + (x.ReducedVariant ? " (reduced)" : "") + ", clock " +
                  std::to_string(x.dwDefaultClock) + "-" + std::to_string(x.dwMaximumClock) + " kHz, " +
                  stateName(ext->SmartcardExtension.ReaderCapabilities.CurrentState) + ", registers at " +
                  hexNumber(static_cast<ULONG>(x.PortBase)) + (ext->IoSpaceMapped ? " (mapped)" : ""));
            list.push_back(d);
        }
        r.fields["devices"] = list;
        showMappings(r);
        showClaims(r);
    };
}

// A number N becomes \\.\SCReaderN, so "0" opens \\.\SCReader0. Other text is used as the link
// unchanged, widened character by character, which suits ASCII only.
std::u16string linkFor(const std::string& target) {
    std::uint64_t number = 0;
    std::string name = target;
    if (parseNumber(target, &number)) name = "\\\\.\\SCReader" + std::to_string(number);
    return std::u16string(name.begin(), name.end());
}

// With no argument, reader 0 is meant. The name is settled when the command is read, but whether
// such a link exists is known only when the action runs.
Action compileOpen(Args& a) {
    const std::string target = a.next().value_or("0");
    return [target](Session& s, Result& r) {
        const auto link = linkFor(target);
        const auto opened = s.board.open(link);
        r.status = opened.status;
        r.fields["link"] = printable(link);
        if (!NT_SUCCESS(opened.status)) {
            r.say("could not open " + printable(link) +
                  (s.driver() ? " ('driver devices' shows the links there are)" : ": the driver is not loaded"));
            return;
        }
        // The new reader goes to the back of the list, which makes it the one later requests go
        // to, and starts with no pending requests. A failed open has returned above and leaves the
        // list as it was.
        s.open.push_back(OpenReader{opened.handle, link, {}});
        r.fields["handle"] = opened.handle;
        r.say("opened " + printable(link) + ": requests go there now");
    };
}

// Closes the reader in use, reports how its pending requests ended, and falls back to the one
// opened before it, if there is one.
Action compileClose(Args&) {
    return [](Session& s, Result& r) {
        OpenReader* reader = s.current(r);
        if (!reader) return;
        r.fields["link"] = printable(reader->link);
        Json ended = Json::array();
        r.status = closeReader(s, *reader, r, ended);
        r.fields["ended_waits"] = ended;
        // The entry is removed last because `reader` is still used up to here, and removing it
        // ends what the pointer refers to.
        s.open.pop_back();
        if (!s.open.empty()) r.say("requests go to " + printable(s.open.back().link) + " now");
    };
}

// The upper limit for timeout=, one hour or 3,600,000 ms.
constexpr std::uint64_t kLongestWaitMs = 3600 * 1000;
constexpr std::uint64_t kDefaultWaitMs = 5000;

// `fresh`: sent by this command, so it joins the pending ones rather than staying among them.
void sayLeftPending(Result& r, const PendingWait& wait, Session::WaitEnd end, std::uint64_t timeout, bool fresh) {
    r.fields["pending"] = true;
    const std::string how =
        "'wait pending' waits on, 'cancel' cancels it, 'close' ends it";
    // An interruption makes the command fail, whereas a time-out is only reported. In both cases
    // the request itself lives on in the driver.
    if (end == Session::WaitEnd::Interrupted) {
        r.fields["interrupted"] = true;
        // Counted from when the request was sent, so for an older one taken up by `wait pending`
        // this includes the time before the present command.
        r.fail("interrupted (Ctrl-C) after " + std::to_string((host::now() - wait.sent) / host::kMillisecond) +
               " ms: the " + describe(wait) + " is left pending (" + how + ")");
        return;
    }
    r.say("still pending after " + std::to_string(timeout) + " ms: the " + describe(wait) +
          (fresh ? " joins the pending ones (" : " stays pending (") + how + ")");
}

// Any control code may be one the driver keeps pending (IS_ABSENT with a card in the slot), so
// it is sent overlapped and waited for with a time-out, as `wait` does.
Action compileIoctl(Args& a) {
    const std::string codeText = a.need("control code");
    const auto code = ioctlCode(codeText);
    // The failed() test keeps an earlier complaint, such as a missing argument, from being
    // followed by a second one about the empty text.
    if (!a.failed() && !code) a.fail("bad control code '" + codeText + "' (a number or a name like GET_STATE)");
    const Bytes input = a.restAsHex("input bytes");
    const auto out = replySize(a, 256);
    const auto timeout = a.numberOption("timeout", kLongestWaitMs).value_or(kDefaultWaitMs);
    return [code = code.value_or(0), input, out, timeout](Session& s, Result& r) {
        const char* name = ioctlName(code);
        r.fields["code"] = hex32(code);
        if (name) r.fields["name"] = name;
        OpenReader* reader = s.current(r);
        if (!reader) return;
        // The time is taken before the request is sent, so the elapsed time later worked out
        // covers the sending as well.
        PendingWait request{name ? name : hex32(code), false, {}, host::now(), false};
        request.request = host::io::deviceIoControlOverlapped(reader->handle, code, input, *out);
        const auto end = s.waitFor(request.request, static_cast<host::Nanos>(timeout) * host::kMillisecond);
        const auto io = request.request.result();
        // The status is stored in either case, but the byte count and the output below only once
        // the request is done, as they mean nothing before that.
        r.status = io.status;
        if (end == Session::WaitEnd::Done) {
            r.information = io.information;
            r.reply = io.output;
            return;
        }
        sayLeftPending(r, request, end, timeout, true);
        // Moved last, after sayLeftPending has described it, because the local object must not be
        // used once its contents have gone to the pending list.
        reader->pending.push_back(std::move(request));
    };
}

// Right after `card insert` the driver has not looked at the slot yet: its card-tracking thread
// does so every 500 ms.
void explainUnseenCard(Session& s, Result& r) {
    // Speaks up only if the reader in use is known and its slot holds a card; otherwise "no media"
    // is simply true and needs no explaining.
    const PluggedReader* plugged = s.open.empty() ? nullptr : s.pluggedFor(s.open.back());
    if (!plugged || plugged->card.empty()) return;
    r.fields["card_in_slot"] = plugged->card;
    r.say("card '" + plugged->card + "' is in the slot, but the driver has not seen it yet: its card-tracking thread "
          "looks every 500 ms ('wait present' waits for it)");
}

// The reset or power-down code is sent as a four-byte input. An ATR is decoded only from a
// successful, non-empty reply.
Action compilePower(Args& a) {
    const std::string action = a.choice("power action", {"cold", "warm", "down"});
    const auto out = replySize(a, 64);
    return [action, out](Session& s, Result& r) {
        const ULONG code = action == "cold" ? SCARD_COLD_RESET : action == "warm" ? SCARD_WARM_RESET : SCARD_POWER_DOWN;
        const auto io = sendRequest(s, r, IOCTL_SMARTCARD_POWER, ulongBytes(code), *out);
        r.fields["action"] = action;
        if (NT_SUCCESS(io.status) && !io.output.empty()) decodeAtrInto(r, io.output);
        // The driver says there is no card; if one is in the slot, the user is told why the two
        // disagree.
        if (io.status == STATUS_NO_MEDIA) explainUnseenCard(s, r);
    };
}

// Takes either a number, used as the mask unchanged, or names separated by commas whose bits are
// combined. One unknown name makes the whole text invalid.
std::optional<ULONG> protocolMask(const std::string& text) {
    std::uint64_t number = 0;
    if (parseNumber(text, &number)) return number <= 0xFFFFFFFF ? std::optional<ULONG>(static_cast<ULONG>(number)) : std::nullopt;
    ULONG mask = 0;
    std::size_t start = 0;
    // The comparison includes the end of the text so that "T0," is refused: after the comma, start
    // is 3, equal to the size, and the empty last piece matches no name. "T0,T1" ends with start
    // at 6, past its size of 5.
    while (start <= text.size()) {
        auto end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        const std::string p = upper(text.substr(start, end - start));
        if (p == "T0" || p == "T=0") {
            mask |= SCARD_PROTOCOL_T0;
        } else if (p == "T1" || p == "T=1") {
            mask |= SCARD_PROTOCOL_T1;
        } else if (p == "RAW") {
            mask |= SCARD_PROTOCOL_RAW;
        } else if (p == "DEFAULT") {
            mask |= SCARD_PROTOCOL_DEFAULT;
        } else {
            return std::nullopt;
        }
        start = end + 1;
    }
    return mask;
}

// Offers the driver a set of protocols and shows which one it chose. "requested" is recorded even
// if the request fails; "selected" needs a success and a reply that reads as a number.
Action compileProtocol(Args& a) {
    const std::string text = a.need("protocols");
    const auto mask = protocolMask(text);
    if (!a.failed() && !mask) a.fail("bad protocols '" + text + "' (T0, T1, T0,T1, RAW, DEFAULT or a mask)");
    const auto out = replySize(a, 4);
    return [mask = mask.value_or(0), out](Session& s, Result& r) {
        const auto io = sendRequest(s, r, IOCTL_SMARTCARD_SET_PROTOCOL, ulongBytes(mask), *out);
        r.fields["requested"] = protocolNames(mask);
        if (const auto selected = ulongOf(io.output); NT_SUCCESS(io.status) && selected) {
            r.fields["selected"] = protocolNames(*selected);
            r.say("protocol " + protocolNames(*selected));
        }
    };
}

// The protocol in force, as an application learns it: the current protocol attribute. Nothing
// when the library answers none (no card, or no protocol selected yet).
std::optional<ULONG> currentProtocol(const OpenReader& reader) {
    // Asked directly rather than through sendRequest, which is given the Result: this is a side
    // question, and the result should show the transmit that follows.
    const auto io = host::io::deviceIoControl(reader.handle, IOCTL_SMARTCARD_GET_ATTRIBUTE,
                                              ulongBytes(SCARD_ATTR_CURRENT_PROTOCOL_TYPE), sizeof(ULONG));
    const auto protocol = ulongOf(io.output);
    // A successful answer of 0 also counts as no protocol, since a transmit needs one to put in
    // its header.
    if (!NT_SUCCESS(io.status) || !protocol || *protocol == 0) return std::nullopt;
    return protocol;
}

// Sends one APDU with IOCTL_SMARTCARD_TRANSMIT in the given protocol, or the one in force, and
// shows the response and what its status word means. Returns the status word, if one came.
std::optional<std::uint16_t> transmitApdu(Session& s, Result& r, std::optional<ULONG> protocol, const Bytes& apdu,
                                          std::size_t out) {
    OpenReader* reader = s.current(r);
    if (!reader) return std::nullopt;
    // A protocol given by the caller wins; the reader is asked only without one. If neither gives
    // one, nothing is sent.
    if (!protocol) protocol = currentProtocol(*reader);
    if (!protocol) {
        r.fail("no protocol in force (the current protocol attribute answers none): power the card and select "
               "one with 'protocol', or give protocol=");
        return std::nullopt;
    }
    // The input is an SCARD_IO_REQUEST, the protocol and then the header's own size, followed by
    // the APDU. For T1 it starts 02 00 00 00 08 00 00 00.
    Bytes input = ulongBytes(*protocol);
    const Bytes length = ulongBytes(sizeof(SCARD_IO_REQUEST));
    input.insert(input.end(), length.begin(), length.end());
    input.insert(input.end(), apdu.begin(), apdu.end());
    const auto io = sendRequest(s, r, IOCTL_SMARTCARD_TRANSMIT, input, out);
    r.fields["protocol"] = protocolNames(*protocol);
    // STATUS_PENDING counts as a success to NT_SUCCESS, so it is tested by itself. A reply shorter
    // than the header holds no response, and cutting the header off it would run past the end.
    if (!NT_SUCCESS(io.status) || io.status == STATUS_PENDING || io.output.size() < sizeof(SCARD_IO_REQUEST))
        return std::nullopt;
    // The reply starts with the same kind of header. For a reply of 10 bytes, 8 are dropped and
    // the 2 left are the status word alone.
    const Bytes answer(io.output.begin() + sizeof(SCARD_IO_REQUEST), io.output.end());
    r.fields["response"] = hex(answer);
    // Below two bytes there is no status word, and the size minus 2 used further down would wrap
    // round.
    if (answer.size() < 2) {
        r.say("response " + hex(answer) + " (no status word)");
        return std::nullopt;
    }
    const std::uint8_t sw1 = answer[answer.size() - 2];
    const std::uint8_t sw2 = answer.back();
    const std::string meaning = statusWordMeaning(sw1, sw2);
    r.fields["sw"] = hex(answer.data() + answer.size() - 2, 2);
    r.fields["sw_meaning"] = meaning;
    r.fields["data"] = hex(answer.data(), answer.size() - 2);
    const std::span<const std::uint8_t> data(answer.data(), answer.size() - 2);
    // The byte count is added only for data longer than the summary limit.
    const std::string count = data.size() > kHexSummaryLimit ? std::to_string(data.size()) + " bytes " : "";
    r.say((data.empty() ? std::string() : "data " + count + hexSummary(data) + "; ") + "SW " +
          hex(answer.data() + answer.size() - 2, 2) + ": " + meaning);
    // SW1 is the high byte: 61 and 10 give 0x6110.
    return static_cast<std::uint16_t>(sw1 << 8 | sw2);
}

// Empty means either that the option was not given, so the protocol in force is used, or that it
// was bad, in which case the failure is already recorded in `a`.
std::optional<ULONG> protocolOption(Args& a) {
    const auto text = a.option("protocol");
    if (!text) return std::nullopt;
    const auto protocol = protocolMask(*text);
    // A transmit goes out in exactly one protocol, so a combination such as T0,T1, fine for
    // `protocol`, is refused here.
    if (!protocol || (*protocol != SCARD_PROTOCOL_T0 && *protocol != SCARD_PROTOCOL_T1)) {
        a.fail("bad protocol='" + *text + "' (T0 or T1)");
        return std::nullopt;
    }
    return protocol;
}

Action compileTransmit(Args& a) {
    const auto protocol = protocolOption(a);
    const Bytes apdu = a.restAsHex("APDU");
    if (!a.failed() && apdu.empty()) a.fail("missing APDU bytes");
    // Room for the longest short response, 256 data bytes and the 2 of the status word, after the
    // header.
    const auto out = replySize(a, 258 + sizeof(SCARD_IO_REQUEST));
    return [protocol, apdu, out](Session& s, Result& r) { transmitApdu(s, r, protocol, apdu, *out); };
}

// An APDU and the status word it must end with, in one line: apdu 00 A4 00 0C 02 3F 00 sw=9000.
Action compileApdu(Args& a) {
    // The expected pattern is checked while the command is read, so a mistyped one is reported
    // before any APDU reaches the card.
    const auto protocol = protocolOption(a);
    const auto expected = a.option("sw");
    if (expected && !isStatusWordPattern(*expected)) a.fail("bad sw='" + *expected + "' (four hex digits, X for any: 9000, 61XX)");
    const Bytes apdu = a.restAsHex("APDU");
    if (!a.failed() && apdu.empty()) a.fail("missing APDU bytes");
    // An extended-length response can carry 65536 data bytes, plus 2 for the status word, after
    // the header.
    const auto out = replySize(a, 65538 + sizeof(SCARD_IO_REQUEST));
    return [protocol, apdu, out, expected](Session& s, Result& r) {
        const auto sw = transmitApdu(s, r, protocol, apdu, *out);
        // If the transmit has already failed the command, its own message stands and no mismatch
        // is added. Without sw= there is nothing to compare.
        if (!expected || !r.ok) return;
        if (sw && statusWordMatches(*expected, static_cast<std::uint8_t>(*sw >> 8), static_cast<std::uint8_t>(*sw)))
            return;
        // The "sw" field is read only when a status word came, since transmitApdu sets it only
        // then; "none" takes its place otherwise.
        r.fail("expected SW " + *expected + ", got " + (sw ? r.fields["sw"].get<std::string>() : std::string("none")));
    };
}

Action compileState(Args&) {
    return [](Session& s, Result& r) {
        // No input is needed, and the reply is a single ULONG, hence 4 bytes. The state is named
        // only if the request succeeded and gave a number.
        const auto io = sendRequest(s, r, IOCTL_SMARTCARD_GET_STATE, {}, 4);
        if (const auto state = ulongOf(io.output); NT_SUCCESS(io.status) && state) {
            r.fields["state"] = stateName(*state);
            r.say(stateName(*state));
        }
    };
}

// Accepts a name in any case, with or without SCARD_ATTR_, whose length is the 11 cut off. The
// pointer returned leads into the constant table, so an action may keep it.
const AttributeName* attributeNamed(const std::string& text) {
    std::string name = upper(text);
    if (name.rfind("SCARD_ATTR_", 0) == 0) name = name.substr(11);
    for (const auto& a : kAttributes) {
        if (name == a.name) return &a;
    }
    return nullptr;
}

Action compileAttr(Args& a) {
    const std::string text = a.need("attribute");
    const AttributeName* attr = attributeNamed(text);
    std::uint64_t id = 0;
    // Only text that is no known name is parsed as a number, and the parse fills `id` as it tests.
    // The order of the conditions matters: a known name never reaches parseNumber.
    if (!a.failed() && !attr && (!parseNumber(text, &id) || id > 0xFFFFFFFF)) {
        a.fail("unknown attribute '" + text + "' (a name like VENDOR_NAME or a number)");
    }
    if (attr) id = attr->id;
    // A number that belongs to a listed attribute gets its entry, so it is decoded just as if the
    // name had been typed. An unlisted one keeps a null `attr` and is shown in hex.
    if (!attr) {
        for (const auto& known : kAttributes) {
            if (known.id == id) attr = &known;
        }
    }
    const auto out = replySize(a, 64);
    return [attr, id, out](Session& s, Result& r) {
        r.fields["attribute"] = attr ? Json(attr->name) : Json(hex32(static_cast<std::uint32_t>(id)));
        const auto io = sendRequest(s, r, IOCTL_SMARTCARD_GET_ATTRIBUTE, ulongBytes(static_cast<ULONG>(id)), *out);
        // A pending request passes NT_SUCCESS but has no reply to decode yet.
        if (NT_SUCCESS(io.status) && io.status != STATUS_PENDING) decodeAttribute(r, attr, io.output);
    };
}

// The time a request took is the time to its completion, not to when it was looked at.
void reportWait(Result& r, PendingWait& wait) {
    // Used by `wait` and `cancel`, for finished and unfinished requests alike. It fills the fields
    // sayDone reads, so it has to run first.
    const auto done = wait.request.result();
    r.status = done.status;
    r.information = done.information;
    r.reply = done.output;
    r.fields["wait"] = wait.what;
    const auto completed = wait.request.completionTime();
    // For a request not yet complete, the time so far is given. The division drops any part of a
    // millisecond.
    r.fields["elapsed_ms"] = (completed.value_or(host::now()) - wait.sent) / host::kMillisecond;
    if (completed) r.fields["completed_ms"] = *completed / host::kMillisecond;
}

void sayDone(Result& r, const PendingWait& wait) {
    // A failure that was there as soon as the request was sent is a refusal, not a wait that
    // ended. Success at once is not, for instance when the card is already in the slot, and is
    // reported as done.
    if (wait.completedAtOnce && !NT_SUCCESS(*r.status)) {
        r.fields["refused"] = true;
        const bool busy = *r.status == STATUS_DEVICE_BUSY;
        r.say("the " + describe(wait) + " was refused at once with " + statusText(*r.status) +
              (busy ? " (one wait at a time: 'wait pending' or 'cancel' the one pending)" : ""));
        return;
    }
    // The time of completion is added only if reportWait recorded one.
    r.say(describe(wait) + " done after " + std::to_string(r.fields["elapsed_ms"].get<long long>()) + " ms" +
          (r.fields.contains("completed_ms")
               ? ", at " + std::to_string(r.fields["completed_ms"].get<long long>()) + " ms"
               : ""));
}

Action compileWait(Args& a) {
    const std::string what = a.choice("what to wait for", {"present", "absent", "pending"});
    const auto timeout = a.numberOption("timeout", kLongestWaitMs).value_or(kDefaultWaitMs);
    return [what, timeout](Session& s, Result& r) {
        OpenReader* reader = s.current(r);
        if (!reader) return;
        // "pending" waits on the oldest wait left pending; a new wait on its own request.
        std::size_t index = 0;
        // New requests are added at the back, so index 0 is the oldest. It may be one sent by
        // `ioctl`, since both commands share this list.
        if (what == "pending") {
            if (reader->pending.empty()) return r.fail("no wait is pending on " + printable(reader->link));
        } else {
            const ULONG code = what == "present" ? IOCTL_SMARTCARD_IS_PRESENT : IOCTL_SMARTCARD_IS_ABSENT;
            PendingWait sent{what, true, {}, host::now(), false};
            sent.request = host::io::deviceIoControlOverlapped(reader->handle, code, {}, 0);
            // Noted straight after sending, before any waiting; later, a refusal could not be told
            // from a request that took a while to end.
            sent.completedAtOnce = sent.request.completed();
            // Listed before it is waited for, so that a time-out or an interruption can return and
            // leave it where it is.
            reader->pending.push_back(std::move(sent));
            index = reader->pending.size() - 1;
        }
        // Taken only after the push above, because a growing vector may move its elements and
        // leave an earlier reference dangling.
        PendingWait& wait = reader->pending[index];
        const auto end = s.waitFor(wait.request, static_cast<host::Nanos>(timeout) * host::kMillisecond);
        reportWait(r, wait);
        r.fields["timeout_ms"] = timeout;
        // Returning here skips the erase, which keeps the request for a later `wait pending` or
        // `cancel`.
        if (end != Session::WaitEnd::Done) return sayLeftPending(r, wait, end, timeout, what != "pending");
        sayDone(r, wait);
        // Erased after sayDone, as `wait` refers to this very element.
        reader->pending.erase(reader->pending.begin() + static_cast<std::ptrdiff_t>(index));
    };
}

// Acts on the oldest pending request of the reader in use. Waits and requests left by `ioctl` are
// cancelled alike.
Action compileCancel(Args&) {
    return [](Session& s, Result& r) {
        OpenReader* reader = s.current(r);
        if (!reader) return;
        if (reader->pending.empty()) return r.fail("no wait is pending on " + printable(reader->link));
        PendingWait& wait = reader->pending.front();
        const bool cancelled = wait.request.cancel();
        // The request may still be finishing after cancel, or may complete by itself just then, so
        // its end is awaited and the final status shows which it was.
        wait.request.wait();
        reportWait(r, wait);
        r.fields["cancel_routine_called"] = cancelled;
        r.say("the " + describe(wait) + " ended with " + statusText(*r.status));
        // Last, since `wait` refers to the front element being removed.
        reader->pending.erase(reader->pending.begin());
    };
}

// The views point at string literals in the constant table, so they stay valid after the function
// returns. ioctlWords relies on the same.
std::vector<std::string_view> attributeWords() {
    std::vector<std::string_view> words;
    for (const auto& a : kAttributes) words.push_back(a.name);
    return words;
}

std::vector<std::string_view> ioctlWords() {
    std::vector<std::string_view> words;
    for (const auto& i : kIoctls) words.push_back(i.name);
    // The options are added after the names because they have no row in the table.
    words.push_back("out=");
    words.push_back("timeout=");
    return words;
}

}  // namespace

// Each row holds the command's words, its arguments, a help text, the words it can be given and
// its compile function. The words and argument texts are written by hand, so they must be changed
// together with what the compile function accepts.
std::vector<CommandSpec> requestCommands() {
    return {
        {"driver load", "", "load the driver (DriverEntry finds the readers in the registry)", {}, compileDriverLoad},
        {"driver unload", "", "close what is open and unload the driver", {}, compileDriverUnload},
        {"driver devices", "", "the driver's devices, what device start learned, the port mappings and resource claims", {}, compileDriverDevices},
        {"open", "[N|LINK]", "open reader N (\\\\.\\SCReaderN) or a link; requests go there", {}, compileOpen},
        {"close", "", "close the reader requests go to", {}, compileClose},
        {"ioctl", "CODE [HEX..] [out=SIZE] [timeout=MS]",
         "send any device control: a code or a name, input bytes in hex; one not done in time stays pending",
         ioctlWords(), compileIoctl},
        {"power", "cold|warm|down [out=SIZE]", "IOCTL_SMARTCARD_POWER; the ATR decoded", {"cold", "warm", "down", "out="},
         compilePower},
        {"protocol", "T0|T1|T0,T1|RAW|MASK [out=SIZE]", "IOCTL_SMARTCARD_SET_PROTOCOL", {"T0", "T1", "T0,T1", "out="},
         compileProtocol},
        {"transmit", "HEX.. [protocol=T0|T1] [out=SIZE]",
         "IOCTL_SMARTCARD_TRANSMIT of an APDU in the protocol in force; the status word decoded",
         {"protocol=", "out="}, compileTransmit},
        {"apdu", "HEX.. [sw=XXXX] [protocol=T0|T1] [out=SIZE]",
         "transmit an APDU and check the status word it ends with (X for any digit: sw=61XX)",
         {"sw=", "protocol=", "out="}, compileApdu},
        {"state", "", "IOCTL_SMARTCARD_GET_STATE", {}, compileState},
        {"attr", "NAME|ID [out=SIZE]", "IOCTL_SMARTCARD_GET_ATTRIBUTE, decoded", attributeWords(), compileAttr},
        {"wait", "present|absent|pending [timeout=MS]",
         "IS_PRESENT or IS_ABSENT, or on for the oldest pending; not done in time (default 5000 ms): stays pending",
         {"present", "absent", "pending", "timeout="}, compileWait},
        {"cancel", "", "cancel the oldest pending wait or request and show how it ended", {}, compileCancel},
    };
}

}  // namespace vk7310
