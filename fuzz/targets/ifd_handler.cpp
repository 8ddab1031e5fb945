// The IFD handler's entry points as the PC/SC daemon calls them, with whatever arguments: a
// device name, then a sequence of calls (capabilities with any tag and buffer, protocols,
// power actions, transmits and controls with any header, bytes and room, presence, other
// Luns, a close and a new channel), the channel closed at the end. Every call answers with one
// of the codes it documents, writes no more than the room it was given and says how much it
// wrote; the handler's log lines are formatted and swallowed.
//
// The channel runs on the virtual clock. A device name reaches the handler only when it
// could touch no file: its card, if any, a built-in profile, and no control socket (the
// target adds "control=none"); any other name is only parsed.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern "C" {
#include <debuglog.h>
#include <ifdhandler.h>
#include <reader.h>
}

#include "cards/profile.h"
#include "device_name.h"
#include "fuzz_target.h"
#include "reader_channel.h"

extern "C" void log_msg(const int priority, const char* fmt, ...) {
    if (priority < PCSC_LOG_DEBUG || priority > PCSC_LOG_CRITICAL) vkfuzz::fail("a log line of no priority");
    char line[512];
    va_list arguments;
    va_start(arguments, fmt);
    std::vsnprintf(line, sizeof(line), fmt, arguments);
    va_end(arguments);
}

namespace {

constexpr DWORD kLun = 0x10000;
constexpr std::size_t kMostCalls = 48;
constexpr std::size_t kLargestRoom = 1024;

using Bytes = std::vector<unsigned char>;

bool isBuiltin(std::string_view name) {
    for (const auto& builtin : vk7310::builtinProfiles()) {
        if (builtin.name == name) return true;
    }
    return false;
}

// False for a name whose settings name a control socket or a profile file.
bool touchesNoFile(std::string_view name) {
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
    while (!name.empty()) {
        const std::size_t cut = name.find_first_of(";:");
        const std::string_view setting = name.substr(0, cut);
        if (setting.starts_with("control=")) return false;
        if (setting.starts_with("card=") && !isBuiltin(setting.substr(5))) return false;
        if (cut == std::string_view::npos) break;
        name.remove_prefix(cut + 1);
    }
    return true;
}

bool oneOf(RESPONSECODE code, std::initializer_list<RESPONSECODE> codes) {
    for (RESPONSECODE c : codes) {
        if (c == code) return true;
    }
    return false;
}

// What a driver's refusal becomes, whatever the call.
constexpr std::initializer_list<RESPONSECODE> kDriverCodes = {
    IFD_ICC_NOT_PRESENT,    IFD_RESPONSE_TIMEOUT,          IFD_NOT_SUPPORTED,     IFD_PROTOCOL_NOT_SUPPORTED,
    IFD_ERROR_POWER_ACTION, IFD_ERROR_TAG,                 IFD_NO_SUCH_DEVICE,    IFD_COMMUNICATION_ERROR,
    IFD_ERROR_INSUFFICIENT_BUFFER};

void expectCode(const char* call, RESPONSECODE code, std::initializer_list<RESPONSECODE> extra) {
    if (code == IFD_SUCCESS || oneOf(code, kDriverCodes) || oneOf(code, extra)) return;
    vkfuzz::fail(std::string(call) + " answered " + std::to_string(code));
}

// Tags the handler or the driver knows, so that most calls ask for something; any other
// value comes from the input itself.
constexpr DWORD kTags[] = {TAG_IFD_ATR,
                           TAG_IFD_SLOTNUM,
                           TAG_IFD_SLOTS_NUMBER,
                           TAG_IFD_SIMULTANEOUS_ACCESS,
                           TAG_IFD_THREAD_SAFE,
                           TAG_IFD_SLOT_THREAD_SAFE,
                           TAG_IFD_POLLING_THREAD_WITH_TIMEOUT,
                           SCARD_ATTR_VENDOR_NAME,
                           SCARD_ATTR_VENDOR_IFD_TYPE,
                           SCARD_ATTR_VENDOR_IFD_VERSION,
                           SCARD_ATTR_VENDOR_IFD_SERIAL_NO,
                           SCARD_ATTR_CHANNEL_ID,
                           SCARD_ATTR_DEFAULT_CLK,
                           SCARD_ATTR_MAX_CLK,
                           SCARD_ATTR_MAX_IFSD,
                           SCARD_ATTR_CHARACTERISTICS,
                           SCARD_ATTR_CURRENT_PROTOCOL_TYPE,
                           SCARD_ATTR_CURRENT_CLK,
                           SCARD_ATTR_CURRENT_F,
                           SCARD_ATTR_CURRENT_D,
                           SCARD_ATTR_CURRENT_N,
                           SCARD_ATTR_CURRENT_W,
                           SCARD_ATTR_CURRENT_IFSC,
                           SCARD_ATTR_CURRENT_IFSD,
                           SCARD_ATTR_CURRENT_BWT,
                           SCARD_ATTR_CURRENT_CWT,
                           SCARD_ATTR_ICC_PRESENCE,
                           SCARD_ATTR_ICC_INTERFACE_STATUS,
                           SCARD_ATTR_ATR_STRING,
                           SCARD_ATTR_POWER_MGMT_SUPPORT};

// The driver's vendor functions, which a client reaches with the daemon's SCARD_CTL_CODE(n).
constexpr DWORD kVendorFunctions[] = {2052, 3000, 3001, 3010, 3011, 3012, 3013, 3014, 3015, 3016, 3020, 3021,
                                      3025, 3041, 3042, 3043, 3046, 3047, 3048, 3049, 3050, 3051, 3052, 3053,
                                      3054, 3056, 3100, 3101, 3102, 3104, 3106, 3200, 3201, 3202, 3203, 3205, 4080};

// A standard request by the driver's own code, a vendor function by the daemon's, the feature
// request the handler answers itself, or any code at all.
DWORD controlCode(vkfuzz::Input& in) {
    switch (in.below(4)) {
        case 0: return 0x310000u | static_cast<DWORD>(in.below(0x20)) << 2;
        case 1: return SCARD_CTL_CODE(kVendorFunctions[in.below(std::size(kVendorFunctions))]);
        case 2: return CM_IOCTL_GET_FEATURE_REQUEST;
        default: return in.u32();
    }
}

DWORD tagOf(vkfuzz::Input& in) {
    const unsigned pick = in.byte();
    if (pick < std::size(kTags)) return kTags[pick];
    return pick < 0xF0 ? kTags[pick % std::size(kTags)] : in.u32();
}

// A room of 0..kLargestRoom bytes, often just the size a reply needs or one short of it.
std::size_t roomOf(vkfuzz::Input& in) {
    const unsigned pick = in.byte();
    if (pick < 0xC0) return pick;
    return (static_cast<std::size_t>(pick & 0x3F) << 8 | in.byte()) % (kLargestRoom + 1);
}

class Caller {
public:
    explicit Caller(vkfuzz::Input& in) : in_(in) {}

    void open(const std::string& name) {
        std::vector<char> text(name.begin(), name.end());
        text.push_back('\0');
        const RESPONSECODE code = IFDHCreateChannelByName(kLun, text.data());
        if (code != IFD_SUCCESS && code != IFD_COMMUNICATION_ERROR) vkfuzz::fail("create answered " + std::to_string(code));
        if (code == IFD_SUCCESS && open_) vkfuzz::fail("a second channel was opened");
        open_ = open_ || code == IFD_SUCCESS;
    }

    void closeChannel() {
        const RESPONSECODE code = IFDHCloseChannel(kLun);
        if (code != (open_ ? IFD_SUCCESS : IFD_COMMUNICATION_ERROR))
            vkfuzz::fail("close answered " + std::to_string(code));
        open_ = false;
    }

    bool isOpen() const { return open_; }

    void call(const std::string& name) {
        switch (in_.below(10)) {
            case 0: return getCapabilities();
            case 1: return setCapabilities();
            case 2: return setProtocol();
            case 3: return power();
            case 4: return transmit();
            case 5: return control();
            case 6: return presence();
            case 7: return otherLun();
            case 8: return closeChannel();
            default: return reopen(name);
        }
    }

private:
    DWORD lun() const { return kLun; }

    // Without a channel every call is refused as one on no channel.
    void expectRefusedWhenClosed(const char* call, RESPONSECODE code) {
        if (!open_ && code != IFD_COMMUNICATION_ERROR) vkfuzz::fail(std::string(call) + " served without a channel");
    }

    void getCapabilities() {
        const DWORD tag = tagOf(in_);
        const std::size_t room = roomOf(in_);
        Bytes value(room);
        DWORD length = static_cast<DWORD>(room);
        const RESPONSECODE code = IFDHGetCapabilities(lun(), tag, &length, in_.flag() && room == 0 ? nullptr : value.data());
        expectRefusedWhenClosed("get capabilities", code);
        expectCode("get capabilities", code, {});
        if (code == IFD_SUCCESS && length > room) vkfuzz::fail("get capabilities said it wrote more than its room");
        if (code == IFD_SUCCESS && tag == TAG_IFD_ATR && atr_ && Bytes(value.begin(), value.begin() + length) != *atr_)
            vkfuzz::fail("TAG_IFD_ATR is not the last reset's answer");
    }

    void setCapabilities() {
        const DWORD tag = tagOf(in_);
        Bytes value = in_.block(64);
        const RESPONSECODE code = IFDHSetCapabilities(lun(), tag, static_cast<DWORD>(value.size()),
                                                      value.empty() ? nullptr : value.data());
        expectRefusedWhenClosed("set capabilities", code);
        if (code != IFD_SUCCESS && code != IFD_ERROR_TAG && code != IFD_ERROR_SET_FAILURE &&
            code != IFD_COMMUNICATION_ERROR)
            vkfuzz::fail("set capabilities answered " + std::to_string(code));
    }

    void setProtocol() {
        const unsigned pick = in_.byte();
        const DWORD protocol = pick < 0xF0 ? (pick & 7) : in_.u32();
        const RESPONSECODE code = IFDHSetProtocolParameters(lun(), protocol, in_.byte(), in_.byte(), in_.byte(), in_.byte());
        expectRefusedWhenClosed("set protocol", code);
        expectCode("set protocol", code, {});
    }

    void power() {
        constexpr DWORD kActions[] = {IFD_POWER_UP, IFD_RESET, IFD_POWER_DOWN};
        const unsigned pick = in_.byte();
        const DWORD action = pick < 0xF0 ? kActions[pick % 3] : in_.u32();
        const bool known = action == IFD_POWER_UP || action == IFD_RESET || action == IFD_POWER_DOWN;
        const bool noLength = in_.below(16) == 0;
        const std::size_t room = in_.flag() ? MAX_ATR_SIZE : roomOf(in_) % (MAX_ATR_SIZE + 1);
        Bytes atr(room);
        DWORD length = static_cast<DWORD>(room);
        const RESPONSECODE code = IFDHPowerICC(lun(), action, atr.data(), noLength ? nullptr : &length);
        expectRefusedWhenClosed("power", code);
        if (!open_) return;
        expectCode("power", code, {});
        if (!known && code != IFD_NOT_SUPPORTED) vkfuzz::fail("an unknown power action was taken");
        if (!noLength && code != IFD_SUCCESS && length != 0) vkfuzz::fail("a failed power action left an ATR length");
        if (!known) return;
        // Every action known forgets the last answer; a reset that answered into too small a
        // room may keep it or not.
        atr_ = Bytes{};
        if (code == IFD_ERROR_INSUFFICIENT_BUFFER) atr_.reset();
        if (code != IFD_SUCCESS || action == IFD_POWER_DOWN) return;
        if (length == 0 || length > room) vkfuzz::fail("an answer to reset of " + std::to_string(length) + " bytes");
        atr_ = Bytes(atr.begin(), atr.begin() + std::min<std::size_t>(length, room));
    }

    void transmit() {
        SCARD_IO_HEADER send{};
        send.Protocol = in_.below(4) == 0 ? in_.u32() : in_.below(2);
        send.Length = in_.u32();
        Bytes apdu = in_.block(in_.flag() ? 255 : 16);
        const std::size_t room = roomOf(in_);
        Bytes reply(room);
        DWORD length = static_cast<DWORD>(room);
        SCARD_IO_HEADER received{};
        const RESPONSECODE code =
            IFDHTransmitToICC(lun(), send, apdu.empty() ? nullptr : apdu.data(), static_cast<DWORD>(apdu.size()),
                              room == 0 && in_.flag() ? nullptr : reply.data(), &length, &received);
        expectRefusedWhenClosed("transmit", code);
        expectCode("transmit", code, {});
        if (code != IFD_SUCCESS && length != 0) vkfuzz::fail("a failed transmit left a reply length");
        if (code == IFD_SUCCESS && length > room) vkfuzz::fail("a transmit said it wrote more than its room");
    }

    void control() {
        const DWORD code = controlCode(in_);
        Bytes input = in_.block(in_.flag() ? 255 : 16);
        const std::size_t room = roomOf(in_);
        Bytes output(room);
        DWORD returned = 0xDEADBEEF;
        const RESPONSECODE answer =
            IFDHControl(lun(), code, input.empty() ? nullptr : input.data(), static_cast<DWORD>(input.size()),
                        room == 0 && in_.flag() ? nullptr : output.data(), static_cast<DWORD>(room), &returned);
        expectRefusedWhenClosed("control", answer);
        atr_.reset();
        expectCode("control", answer, {});
        if (answer != IFD_SUCCESS && returned != 0) vkfuzz::fail("a failed control left a reply length");
        if (answer == IFD_SUCCESS && returned > room) vkfuzz::fail("a control said it wrote more than its room");
    }

    void presence() {
        const RESPONSECODE code = IFDHICCPresence(lun());
        expectRefusedWhenClosed("presence", code);
        if (code != IFD_ICC_PRESENT && code != IFD_ICC_NOT_PRESENT && !oneOf(code, kDriverCodes))
            vkfuzz::fail("presence answered " + std::to_string(code));
    }

    // The handler serves one Lun; any other is refused, whatever the call.
    void otherLun() {
        DWORD other = in_.u32();
        if (other == kLun) other ^= 1;
        DWORD length = 1;
        unsigned char value = 0;
        if (IFDHGetCapabilities(other, TAG_IFD_SLOTS_NUMBER, &length, &value) != IFD_COMMUNICATION_ERROR)
            vkfuzz::fail("a call on another Lun was served");
        if (IFDHICCPresence(other) != IFD_COMMUNICATION_ERROR) vkfuzz::fail("presence on another Lun was served");
    }

    void reopen(const std::string& name) {
        if (open_) closeChannel();
        atr_ = Bytes{};
        open(name);
    }

    vkfuzz::Input& in_;
    bool open_ = false;
    // The last reset's answer, empty after a power-down or a failed reset; unknown once a
    // request has gone to the driver by another way (a control may reset the card).
    std::optional<Bytes> atr_ = Bytes{};
};

}  // namespace

VK_FUZZ_TARGET(ifd_handler) {
    static const bool virtualClock = (vk7310::pcsc::useVirtualClockForChannels(true), true);
    (void)virtualClock;
    vkfuzz::Input in(data, size);
    // The device name: a length-prefixed block, cut at a NUL as the daemon's string would be.
    const Bytes nameBytes = in.block(96);
    std::string name(nameBytes.begin(), nameBytes.end());
    name = name.substr(0, name.find('\0'));
    if (!touchesNoFile(name)) {
        const auto parsed = vk7310::pcsc::parseDeviceName(name);
        if (!parsed.settings && parsed.error.empty()) vkfuzz::fail("a refused device name without a reason");
        return 0;
    }
    // Inside the quotes of a quoted name, which the handler takes off.
    const bool quoted = name.size() >= 2 && name.front() == '"' && name.back() == '"';
    name.insert(quoted ? name.size() - 1 : name.size(), ":control=none");

    Caller caller(in);
    caller.open(name);
    for (std::size_t calls = 0; calls < kMostCalls && !in.empty(); ++calls) caller.call(name);
    if (caller.isOpen()) caller.closeChannel();
    vkfuzz::expectPlatformClean("ifd_handler");
    return 0;
}
