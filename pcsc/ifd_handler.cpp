// The handler's entry points, as the PC/SC daemon calls them for a reader.conf entry (IFD
// handler API version 3). The daemon may call from its reader thread and its clients' threads
// at once, so every call takes the handler's lock; one channel is served per process, since
// the platform it hosts (registry, port bus, the driver's name) is one per process. The
// channel's control socket serves its requests under the same lock, so a card goes in or out
// between two of the daemon's calls, never during one.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

extern "C" {
#include <debuglog.h>
#include <ifdhandler.h>
#include <reader.h>
}

#include "control_requests.h"
#include "control_socket.h"
#include "device_name.h"
#include "reader_channel.h"

// The daemon exports its log; a process that loads the handler without it (a test) has none,
// and the handler then writes to standard error.
#pragma weak log_msg

namespace {

using vk7310::pcsc::ControlServer;
using vk7310::pcsc::HandlerSettings;
using vk7310::pcsc::Outcome;
using vk7310::pcsc::PowerAction;
using vk7310::pcsc::ReaderChannel;
using vk7310::pcsc::Reply;

// The daemon's code for each outcome.
struct OutcomeCode {
    Outcome outcome;
    RESPONSECODE code;
};
constexpr OutcomeCode kOutcomeCodes[] = {
    {Outcome::Success, IFD_SUCCESS},
    {Outcome::NoCard, IFD_ICC_NOT_PRESENT},
    {Outcome::Timeout, IFD_RESPONSE_TIMEOUT},
    {Outcome::NotSupported, IFD_NOT_SUPPORTED},
    {Outcome::ProtocolRefused, IFD_PROTOCOL_NOT_SUPPORTED},
    {Outcome::PowerActionFailed, IFD_ERROR_POWER_ACTION},
    {Outcome::UnknownAttribute, IFD_ERROR_TAG},
    {Outcome::BufferTooSmall, IFD_ERROR_INSUFFICIENT_BUFFER},
    {Outcome::NoSuchDevice, IFD_NO_SUCH_DEVICE},
    {Outcome::CommunicationError, IFD_COMMUNICATION_ERROR},
};

RESPONSECODE codeOf(Outcome outcome) {
    for (const auto& row : kOutcomeCodes) {
        if (row.outcome == outcome) return row.code;
    }
    return IFD_COMMUNICATION_ERROR;
}

// Codes a client builds with the daemon's SCARD_CTL_CODE(n) are the driver's function n.
constexpr DWORD kDaemonControlBase = SCARD_CTL_CODE(0);
constexpr DWORD kDaemonControlFunctions = 0x1000;
constexpr DWORD kSmartcardDevice = 0x31;

constexpr DWORD kPowerFunction = 1;  // IOCTL_SMARTCARD_POWER's function number

DWORD driverControlCode(DWORD code) {
    if (code < kDaemonControlBase || code >= kDaemonControlBase + kDaemonControlFunctions) return code;
    const DWORD function = code - kDaemonControlBase;
    return kSmartcardDevice << 16 | function << 2;  // METHOD_BUFFERED, FILE_ANY_ACCESS
}

// The handler's state outlives the process's static destructors: the daemon may end without
// closing its channel while its polling thread still calls in, so nothing here may be torn
// down under it. The channel is closed at exit instead (closeAtExit), under the lock.
struct HandlerState {
    std::mutex lock;
    std::unique_ptr<ReaderChannel> channel;
    DWORD lun = 0;
    std::vector<unsigned char> atr;  // the last reset's, for TAG_IFD_ATR
    std::unique_ptr<ControlServer> server;  // its thread takes the lock
    bool exiting = false;                   // the process is ending: every call is refused
    bool exitHookSet = false;
};
HandlerState& handlerState() {
    static HandlerState* state = new HandlerState;
    return *state;
}
std::mutex& gLock = handlerState().lock;
std::unique_ptr<ReaderChannel>& gChannel = handlerState().channel;
DWORD& gLun = handlerState().lun;
std::vector<unsigned char>& gAtr = handlerState().atr;
std::unique_ptr<ControlServer>& gServer = handlerState().server;
bool& gExiting = handlerState().exiting;

void say(int priority, const std::string& text) {
    if (log_msg) {
        log_msg(priority, "vk7310: %s", text.c_str());
        return;
    }
    std::fprintf(stderr, "vk7310: %s\n", text.c_str());
}

// The channel serving `lun`, null (logged) when there is none.
ReaderChannel* channelFor(DWORD lun, const char* call) {
    if (gExiting) return nullptr;
    if (gChannel && gLun == lun) return gChannel.get();
    say(PCSC_LOG_ERROR, std::string(call) + ": no channel is open for Lun " + std::to_string(lun));
    return nullptr;
}

RESPONSECODE failed(const char* call, const Reply& reply) {
    char status[16];
    std::snprintf(status, sizeof(status), "0x%08X", static_cast<unsigned>(reply.status));
    say(reply.outcome == Outcome::NoCard ? PCSC_LOG_DEBUG : PCSC_LOG_ERROR,
        std::string(call) + ": " + vk7310::pcsc::outcomeName(reply.outcome) + " (driver status " + status + ")");
    return codeOf(reply.outcome);
}

std::string answerControl(std::string_view line) {
    std::lock_guard lock(gLock);
    if (!gChannel) return "error the channel is closing";
    const auto answer = vk7310::pcsc::answerControlRequest(*gChannel, line);
    if (answer.cardChanged) gAtr.clear();
    say(PCSC_LOG_INFO, "control: " + std::string(line) + ": " + answer.line);
    return answer.line;
}

// The socket the settings name, or the default one. One the device name asks for is a must;
// the default is a convenience, and the reader works without it.
bool startControl(const HandlerSettings& settings, std::string* error) {
    if (settings.control == "none") return true;
    std::string path = settings.control;
    std::string directory;
    if (path.empty()) {
        const auto where = vk7310::pcsc::defaultControlPath(settings.unit);
        if (!where) {
            say(PCSC_LOG_INFO, "no control socket: neither XDG_RUNTIME_DIR nor root gives it a place");
            return true;
        }
        path = where->path;
        directory = where->directory;
    }
    std::string why;
    gServer = ControlServer::start(path, directory, answerControl, &why);
    if (gServer) {
        say(PCSC_LOG_INFO, "control socket " + path);
        return true;
    }
    if (!settings.control.empty()) {
        *error = why;
        return false;
    }
    say(PCSC_LOG_ERROR, "no control socket: " + why);
    return true;
}

// Stops the control server with the lock let go (its thread may be waiting for the lock to
// answer a request), then unloads the driver and logs how it went. Called with `lock` held.
void closeChannel(std::unique_lock<std::mutex>& lock) {
    if (gServer) {
        std::unique_ptr<ControlServer> server = std::move(gServer);
        lock.unlock();
        server.reset();
        lock.lock();
    }
    if (!gChannel) return;
    for (const auto& line : gChannel->close()) {
        const bool fault = line.rfind("verifier:", 0) == 0 || line.rfind("capture:", 0) == 0;
        say(fault ? PCSC_LOG_ERROR : PCSC_LOG_INFO, line);
    }
    gChannel.reset();
    gAtr.clear();
}

// The daemon ends without closing the channel (it does on SIGTERM): the platform's threads are
// stopped and the driver unloaded while everything they use is still there, and every later
// call is refused. Registered once a channel is open, so it runs before the destructors of what
// the channel set up; in a process that unloads the handler it runs then.
void closeAtExit() {
    std::unique_lock lock(gLock);
    if (gExiting) return;
    gExiting = true;
    if (!gChannel) return;
    say(PCSC_LOG_INFO, "Lun " + std::to_string(gLun) + ": the process ends with the channel open; closing it");
    closeChannel(lock);
}

RESPONSECODE openChannel(DWORD lun, const HandlerSettings& settings) {
    if (gExiting) return IFD_COMMUNICATION_ERROR;
    if (gChannel) {
        say(PCSC_LOG_ERROR, "Lun " + std::to_string(lun) + " refused: the handler serves one reader per process, "
                            "and Lun " + std::to_string(gLun) + " has it");
        return IFD_COMMUNICATION_ERROR;
    }
    std::string error;
    gChannel = ReaderChannel::open(settings, &error);
    if (!gChannel) {
        say(PCSC_LOG_ERROR, "Lun " + std::to_string(lun) + ": " + error);
        return IFD_COMMUNICATION_ERROR;
    }
    if (!startControl(settings, &error)) {
        say(PCSC_LOG_ERROR, "Lun " + std::to_string(lun) + ": " + error);
        for (const auto& line : gChannel->close()) say(PCSC_LOG_INFO, line);
        gChannel.reset();
        return IFD_COMMUNICATION_ERROR;
    }
    gLun = lun;
    gAtr.clear();
    if (!handlerState().exitHookSet) handlerState().exitHookSet = std::atexit(closeAtExit) == 0;
    say(PCSC_LOG_INFO, "Lun " + std::to_string(lun) + ": " + gChannel->description());
    if (!settings.pcap.empty()) {
        say(PCSC_LOG_INFO, "Lun " + std::to_string(lun) + ": CCID traffic captured to " + settings.pcap);
    }
    return IFD_SUCCESS;
}

// A one-byte capability.
RESPONSECODE answerByte(PDWORD length, PUCHAR value, unsigned char byte) {
    if (*length < 1) return IFD_ERROR_INSUFFICIENT_BUFFER;
    value[0] = byte;
    *length = 1;
    return IFD_SUCCESS;
}

RESPONSECODE answerBytes(PDWORD length, PUCHAR value, const std::vector<unsigned char>& bytes) {
    if (*length < bytes.size()) return IFD_ERROR_INSUFFICIENT_BUFFER;
    if (!bytes.empty()) std::memcpy(value, bytes.data(), bytes.size());
    *length = static_cast<DWORD>(bytes.size());
    return IFD_SUCCESS;
}

}  // namespace

extern "C" {

// Exported with default visibility: the version script keeps everything else in.
RESPONSECODE IFDHCreateChannelByName(DWORD Lun, LPSTR DeviceName) {
    std::lock_guard lock(gLock);
    if (!DeviceName) return IFD_COMMUNICATION_ERROR;
    const auto parsed = vk7310::pcsc::parseDeviceName(DeviceName);
    if (!parsed.settings) {
        say(PCSC_LOG_ERROR, "Lun " + std::to_string(Lun) + ": " + parsed.error);
        return IFD_COMMUNICATION_ERROR;
    }
    return openChannel(Lun, *parsed.settings);
}

// A reader.conf entry without a device name: the defaults, one reader with an empty slot.
RESPONSECODE IFDHCreateChannel(DWORD Lun, DWORD /*Channel*/) {
    std::lock_guard lock(gLock);
    return openChannel(Lun, HandlerSettings{});
}

RESPONSECODE IFDHCloseChannel(DWORD Lun) {
    std::unique_lock lock(gLock);
    if (!channelFor(Lun, "close")) return IFD_COMMUNICATION_ERROR;
    closeChannel(lock);
    return IFD_SUCCESS;
}

RESPONSECODE IFDHGetCapabilities(DWORD Lun, DWORD Tag, PDWORD Length, PUCHAR Value) {
    std::lock_guard lock(gLock);
    ReaderChannel* channel = channelFor(Lun, "get capabilities");
    if (!channel) return IFD_COMMUNICATION_ERROR;
    if (!Length || (!Value && *Length > 0)) return IFD_COMMUNICATION_ERROR;
    switch (Tag) {
        case TAG_IFD_ATR:
            return answerBytes(Length, Value, gAtr);
        case TAG_IFD_SLOTS_NUMBER:
        case TAG_IFD_SIMULTANEOUS_ACCESS:
            return answerByte(Length, Value, 1);
        case TAG_IFD_THREAD_SAFE:
            // Calls are taken one at a time under the handler's lock.
            return answerByte(Length, Value, 1);
        case TAG_IFD_SLOT_THREAD_SAFE:
            return answerByte(Length, Value, 0);
        case TAG_IFD_POLLING_THREAD:
        case TAG_IFD_POLLING_THREAD_KILLABLE:
        case TAG_IFD_POLLING_THREAD_WITH_TIMEOUT:
        case TAG_IFD_STOP_POLLING_THREAD:
            // No polling thread: the daemon asks for presence, answered from card tracking.
            return IFD_ERROR_TAG;
        default:
            break;
    }
    // The reader's attributes are the driver's to give.
    const Reply reply = channel->getAttribute(static_cast<std::uint32_t>(Tag), *Length);
    if (reply.outcome == Outcome::UnknownAttribute) return IFD_ERROR_TAG;
    if (reply.outcome != Outcome::Success) return failed("get attribute", reply);
    return answerBytes(Length, Value, reply.data);
}

RESPONSECODE IFDHSetCapabilities(DWORD Lun, DWORD Tag, DWORD Length, PUCHAR Value) {
    std::lock_guard lock(gLock);
    ReaderChannel* channel = channelFor(Lun, "set capabilities");
    if (!channel) return IFD_COMMUNICATION_ERROR;
    if (!Value && Length > 0) return IFD_COMMUNICATION_ERROR;
    if (Tag == TAG_IFD_SLOTNUM) return Length >= 1 && Value[0] == 0 ? IFD_SUCCESS : IFD_ERROR_TAG;
    const Reply reply = channel->setAttribute(static_cast<std::uint32_t>(Tag), {Value, Length});
    if (reply.outcome == Outcome::Success) return IFD_SUCCESS;
    if (reply.outcome == Outcome::UnknownAttribute) return IFD_ERROR_TAG;
    failed("set attribute", reply);
    return IFD_ERROR_SET_FAILURE;
}

// The driver negotiates PPS itself from the card's answer to reset; the daemon's PTS values
// have no way into its request and are left to it.
RESPONSECODE IFDHSetProtocolParameters(DWORD Lun, DWORD Protocol, UCHAR /*Flags*/, UCHAR /*PTS1*/,
                                       UCHAR /*PTS2*/, UCHAR /*PTS3*/) {
    std::lock_guard lock(gLock);
    ReaderChannel* channel = channelFor(Lun, "set protocol");
    if (!channel) return IFD_COMMUNICATION_ERROR;
    const DWORD known = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
    if (Protocol == 0 || (Protocol & ~known) != 0) return IFD_PROTOCOL_NOT_SUPPORTED;
    const Reply reply = channel->setProtocol(static_cast<std::uint32_t>(Protocol));
    return reply.outcome == Outcome::Success ? IFD_SUCCESS : failed("set protocol", reply);
}

RESPONSECODE IFDHPowerICC(DWORD Lun, DWORD Action, PUCHAR Atr, PDWORD AtrLength) {
    std::lock_guard lock(gLock);
    ReaderChannel* channel = channelFor(Lun, "power");
    if (!channel) return IFD_COMMUNICATION_ERROR;
    const DWORD room = AtrLength ? *AtrLength : 0;
    if (AtrLength) *AtrLength = 0;
    PowerAction action;
    switch (Action) {
        case IFD_POWER_UP: action = PowerAction::ColdReset; break;
        case IFD_RESET: action = PowerAction::WarmReset; break;
        case IFD_POWER_DOWN: action = PowerAction::Down; break;
        default: return IFD_NOT_SUPPORTED;
    }
    gAtr.clear();
    const Reply reply = channel->power(action);
    if (reply.outcome != Outcome::Success) return failed("power", reply);
    if (action == PowerAction::Down) return IFD_SUCCESS;
    gAtr.assign(reply.data.begin(), reply.data.end());
    if (!Atr || !AtrLength || room < gAtr.size()) return IFD_ERROR_INSUFFICIENT_BUFFER;
    if (!gAtr.empty()) std::memcpy(Atr, gAtr.data(), gAtr.size());
    *AtrLength = static_cast<DWORD>(gAtr.size());
    return IFD_SUCCESS;
}

// The request header carries the protocol in force, which the daemon selected with
// IFDHSetProtocolParameters; the answer's header says the same.
RESPONSECODE IFDHTransmitToICC(DWORD Lun, SCARD_IO_HEADER SendPci, PUCHAR TxBuffer, DWORD TxLength, PUCHAR RxBuffer,
                               PDWORD RxLength, PSCARD_IO_HEADER RecvPci) {
    std::lock_guard lock(gLock);
    if (!RxLength) return IFD_COMMUNICATION_ERROR;
    const DWORD room = RxBuffer ? *RxLength : 0;
    *RxLength = 0;
    ReaderChannel* channel = channelFor(Lun, "transmit");
    if (!channel) return IFD_COMMUNICATION_ERROR;
    if (!TxBuffer && TxLength > 0) return IFD_COMMUNICATION_ERROR;
    const Reply reply = channel->transmit({TxBuffer, TxLength}, room);
    if (reply.outcome != Outcome::Success) return failed("transmit", reply);
    if (reply.data.size() > room) return IFD_ERROR_INSUFFICIENT_BUFFER;
    if (!reply.data.empty()) std::memcpy(RxBuffer, reply.data.data(), reply.data.size());
    *RxLength = static_cast<DWORD>(reply.data.size());
    if (RecvPci) *RecvPci = SendPci;
    return IFD_SUCCESS;
}

RESPONSECODE IFDHControl(DWORD Lun, DWORD dwControlCode, PUCHAR TxBuffer, DWORD TxLength, PUCHAR RxBuffer,
                         DWORD RxLength, LPDWORD pdwBytesReturned) {
    std::lock_guard lock(gLock);
    if (pdwBytesReturned) *pdwBytesReturned = 0;
    ReaderChannel* channel = channelFor(Lun, "control");
    if (!channel) return IFD_COMMUNICATION_ERROR;
    if ((!TxBuffer && TxLength > 0) || !pdwBytesReturned) return IFD_COMMUNICATION_ERROR;
    const DWORD room = RxBuffer ? RxLength : 0;
    // The reader has none of the daemon's features (secure PIN entry and the like): an empty
    // list.
    if (dwControlCode == CM_IOCTL_GET_FEATURE_REQUEST) return IFD_SUCCESS;
    const DWORD code = driverControlCode(dwControlCode);
    // A power request sent through control powers the card as IFDHPowerICC does, so the answer
    // to reset kept for TAG_IFD_ATR follows it: gone until a reset succeeds, then the new one.
    const bool power = code == driverControlCode(kDaemonControlBase + kPowerFunction);
    if (power) gAtr.clear();
    const Reply reply = channel->control(static_cast<std::uint32_t>(code), {TxBuffer, TxLength}, room);
    if (reply.outcome != Outcome::Success) return failed("control", reply);
    if (power) gAtr.assign(reply.data.begin(), reply.data.end());
    if (reply.data.size() > room) return IFD_ERROR_INSUFFICIENT_BUFFER;
    if (!reply.data.empty()) std::memcpy(RxBuffer, reply.data.data(), reply.data.size());
    *pdwBytesReturned = static_cast<DWORD>(reply.data.size());
    return IFD_SUCCESS;
}

RESPONSECODE IFDHICCPresence(DWORD Lun) {
    std::lock_guard lock(gLock);
    ReaderChannel* channel = channelFor(Lun, "presence");
    if (!channel) return IFD_COMMUNICATION_ERROR;
    const Reply reply = channel->presence();
    if (reply.outcome != Outcome::Success) return failed("presence", reply);
    return reply.data.at(0) ? IFD_ICC_PRESENT : IFD_ICC_NOT_PRESENT;
}

}  // extern "C"
