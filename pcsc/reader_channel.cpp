#include "reader_channel.h"

#include <ntddk.h>
#include <smclib.h>

#include <cstdio>
#include <cstring>

#include "board/board.h"
#include "board/usb_capture.h"
#include "capture/ccid_capture.h"
#include "nt/caller.h"
#include "nt/event_log.h"
#include "nt/io_manager.h"

namespace vk7310::pcsc {
namespace {

// The daemon's reader lives as long as the daemon does: the exchange log is kept short.
constexpr std::size_t kExchangeLog = 64;
// The driver learns of a card in the slot from its card-tracking thread's first look, within a
// second of its start; this is the most a channel's opening waits for it.
constexpr host::Nanos kSettleLimit = 5 * host::kSecond;

bool channelsOnVirtualClock = false;

// A card-tracking request is answered at once when the slot already is as asked; otherwise it
// would wait for the card to come or go, holding the handler's lock, through which alone the
// card can come or go. It is given this long, then cancelled.
constexpr host::Nanos kTrackingLimit = 100 * host::kMillisecond;

struct StatusRow {
    NTSTATUS status;
    RequestKind kind;  // Any: whatever the request
    Outcome outcome;
};

// The driver's statuses as the daemon understands them; anything else is a communication error.
// A reset that finds no usable card and a protocol the card or reader will not take have
// codes of their own in the daemon; elsewhere those statuses are plain failures.
constexpr StatusRow kStatusTable[] = {
    {STATUS_SUCCESS, RequestKind::Any, Outcome::Success},
    {STATUS_NO_MEDIA, RequestKind::Any, Outcome::NoCard},
    {STATUS_IO_TIMEOUT, RequestKind::Any, Outcome::Timeout},
    {STATUS_TIMEOUT, RequestKind::Any, Outcome::Timeout},
    {STATUS_NOT_SUPPORTED, RequestKind::Any, Outcome::NotSupported},
    {STATUS_BUFFER_TOO_SMALL, RequestKind::Any, Outcome::BufferTooSmall},
    {STATUS_BUFFER_OVERFLOW, RequestKind::Any, Outcome::BufferTooSmall},
    {STATUS_NO_SUCH_DEVICE, RequestKind::Any, Outcome::NoSuchDevice},
    {STATUS_DELETE_PENDING, RequestKind::Any, Outcome::NoSuchDevice},
    {STATUS_UNRECOGNIZED_MEDIA, RequestKind::Power, Outcome::PowerActionFailed},
    {STATUS_INVALID_DEVICE_REQUEST, RequestKind::Protocol, Outcome::ProtocolRefused},
    {STATUS_INVALID_PARAMETER, RequestKind::Protocol, Outcome::ProtocolRefused},
    {STATUS_DEVICE_PROTOCOL_ERROR, RequestKind::Protocol, Outcome::ProtocolRefused},
    // An attribute neither the library nor the driver knows goes to the driver's vendor
    // requests, which refuse a code they do not have.
    {STATUS_INVALID_DEVICE_REQUEST, RequestKind::Attribute, Outcome::UnknownAttribute},
    {STATUS_NOT_SUPPORTED, RequestKind::Attribute, Outcome::UnknownAttribute},
};

std::vector<std::uint8_t> ulongBytes(ULONG value) {
    std::vector<std::uint8_t> bytes(sizeof(value));
    std::memcpy(bytes.data(), &value, sizeof(value));
    return bytes;
}

ULONG readUlong(const std::vector<std::uint8_t>& bytes) {
    ULONG value = 0;
    if (bytes.size() >= sizeof(value)) std::memcpy(&value, bytes.data(), sizeof(value));
    return value;
}

std::string hexStatus(std::uint32_t status) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(status));
    return text;
}

// Entries the driver wrote to the event log from `first` on, rendered.
std::vector<std::string> eventLogSince(std::size_t first) {
    std::vector<std::string> lines;
    const auto entries = host::eventlog::entries();
    for (std::size_t i = first; i < entries.size(); ++i) lines.push_back("event log: " + host::eventlog::render(entries[i]));
    return lines;
}

}  // namespace

void useVirtualClockForChannels(bool on) { channelsOnVirtualClock = on; }

Outcome outcomeOf(std::int32_t status, RequestKind kind) {
    // A row for the request's own kind wins over one for any request.
    for (const auto& row : kStatusTable) {
        if (row.status == status && row.kind == kind && kind != RequestKind::Any) return row.outcome;
    }
    for (const auto& row : kStatusTable) {
        if (row.status == status && row.kind == RequestKind::Any) return row.outcome;
    }
    return Outcome::CommunicationError;
}

const char* outcomeName(Outcome outcome) {
    switch (outcome) {
        case Outcome::Success: return "success";
        case Outcome::NoCard: return "no card";
        case Outcome::Timeout: return "time-out";
        case Outcome::NotSupported: return "not supported";
        case Outcome::ProtocolRefused: return "protocol refused";
        case Outcome::PowerActionFailed: return "power action failed";
        case Outcome::UnknownAttribute: return "unknown attribute";
        case Outcome::BufferTooSmall: return "buffer too small";
        case Outcome::NoSuchDevice: return "no such device";
        case Outcome::CommunicationError: break;
    }
    return "communication error";
}

ReaderChannel::ReaderChannel(HandlerSettings settings) : settings_(std::move(settings)) {}

ReaderChannel::~ReaderChannel() {
    if (board_) close();
}

std::unique_ptr<ReaderChannel> ReaderChannel::open(const HandlerSettings& settings, std::string* error) {
    std::unique_ptr<ReaderChannel> channel(new ReaderChannel(settings));
    if (!settings.pcap.empty()) {
        // The path is the daemon's configuration's, but the daemon runs as root and the
        // directory may be anyone's: only a file the handler creates itself is written.
        std::string why;
        channel->capture_ = capture::CcidCapture::open(settings.pcap, &why, capture::Creation::PrivateFile);
        if (!channel->capture_) {
            *error = "pcap: " + why + " (the capture takes a free path or a plain file of its own)";
            return nullptr;
        }
    }
    Board::Options options;
    options.clock = channelsOnVirtualClock ? Board::Clock::Virtual : Board::Clock::Real;
    options.endWaitsNothingCanEnd = channelsOnVirtualClock;
    options.exchangeLogCapacity = kExchangeLog;
    channel->board_ = std::make_unique<Board>(options);
    Board& board = *channel->board_;
    PlugRequest plug;
    plug.config.wireTime = settings.wireTime;
    for (unsigned slot = 0; slot < settings.readers; ++slot) {
        const PlugOutcome plugged = board.plug(plug);
        if (!plugged.reader) {
            *error = "reader " + std::to_string(slot) + ": " + plugged.error;
            return nullptr;
        }
        if (channel->capture_ && slot == settings.unit) captureReader(channel->capture_, *plugged.reader);
    }
    // A remote card is in the slot only once its program connects, which may be long after.
    bool awaitsCard = false;
    if (!settings.card.empty()) {
        const CardOutcome card = board.insertCard(settings.unit, settings.card);
        if (!card.error.empty()) {
            *error = card.error;
            return nullptr;
        }
        awaitsCard = card.kind != "remote";
    }
    const std::size_t logged = host::eventlog::entries().size();
    const NTSTATUS loaded = board.loadDriver();
    if (!NT_SUCCESS(loaded)) {
        *error = "DriverEntry failed with " + hexStatus(static_cast<std::uint32_t>(loaded));
        for (const auto& line : eventLogSince(logged)) *error += "; " + line;
        return nullptr;
    }
    const auto opened = board.open(Board::readerLink(settings.unit));
    if (!NT_SUCCESS(opened.status)) {
        *error = "no reader device for unit " + std::to_string(settings.unit) + " (open: " +
                 hexStatus(static_cast<std::uint32_t>(opened.status)) + ")";
        return nullptr;
    }
    channel->handle_ = opened.handle;
    channel->eventsAtOpen_ = logged;
    if (awaitsCard && !channel->awaitCard()) {
        *error = "the driver did not see the card in the slot within " +
                 std::to_string(kSettleLimit / host::kSecond) + " s";
        return nullptr;
    }
    return channel;
}

// The daemon asks for presence as soon as the channel is open and powers the card up when it
// is there; the answer must already be the slot's.
bool ReaderChannel::awaitCard() {
    auto request = host::io::deviceIoControlOverlapped(handle_, IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
    if (request.wait(kSettleLimit)) return NT_SUCCESS(request.result().status);
    request.cancel();
    request.wait();
    return false;
}

std::string ReaderChannel::description() const {
    char ports[32];
    const PluggedReader* r = board_ ? board_->reader(settings_.unit) : nullptr;
    if (!r) return "no reader";
    std::snprintf(ports, sizeof(ports), "0x%X-0x%X", static_cast<unsigned>(r->base), static_cast<unsigned>(r->base + 2));
    return "reader " + std::to_string(settings_.unit) + " of " + std::to_string(settings_.readers) + " at ports " +
           ports + ", " + (r->card.empty() ? "slot empty" : "card " + r->card);
}

Reply ReaderChannel::request(std::uint32_t code, std::span<const std::uint8_t> input, std::size_t room,
                             RequestKind kind) {
    if (!board_) return {Outcome::NoSuchDevice, static_cast<std::uint32_t>(STATUS_NO_SUCH_DEVICE), {}};
    auto io = host::io::deviceIoControl(handle_, code, input, room);
    Reply reply;
    reply.status = static_cast<std::uint32_t>(io.status);
    reply.outcome = outcomeOf(io.status, kind);
    if (reply.outcome == Outcome::Success) reply.data = std::move(io.output);
    return reply;
}

Reply ReaderChannel::power(PowerAction action) {
    ULONG minor = SCARD_POWER_DOWN;
    if (action == PowerAction::ColdReset) minor = SCARD_COLD_RESET;
    if (action == PowerAction::WarmReset) minor = SCARD_WARM_RESET;
    // Whatever comes of it, the card is to be given a protocol again.
    protocol_ = 0;
    return request(IOCTL_SMARTCARD_POWER, ulongBytes(minor), action == PowerAction::Down ? 0 : MAXIMUM_ATR_LENGTH,
                   RequestKind::Power);
}

Reply ReaderChannel::setProtocol(std::uint32_t mask) {
    Reply reply = request(IOCTL_SMARTCARD_SET_PROTOCOL, ulongBytes(mask), sizeof(ULONG), RequestKind::Protocol);
    protocol_ = reply.outcome == Outcome::Success ? readUlong(reply.data) : 0;
    return reply;
}

Reply ReaderChannel::transmit(std::span<const std::uint8_t> apdu, std::size_t room) {
    if (protocol_ == 0) {
        // The driver chose without being asked (a card in its specific mode): ask what it chose.
        const Reply current = getAttribute(SCARD_ATTR_CURRENT_PROTOCOL_TYPE, sizeof(ULONG));
        if (current.outcome != Outcome::Success) return current;
        protocol_ = readUlong(current.data);
    }
    SCARD_IO_REQUEST header{};
    header.dwProtocol = protocol_;
    header.cbPciLength = sizeof(header);
    std::vector<std::uint8_t> input(sizeof(header) + apdu.size());
    std::memcpy(input.data(), &header, sizeof(header));
    if (!apdu.empty()) std::memcpy(input.data() + sizeof(header), apdu.data(), apdu.size());
    Reply reply = request(IOCTL_SMARTCARD_TRANSMIT, input, sizeof(header) + room, RequestKind::Any);
    if (reply.outcome != Outcome::Success) return reply;
    if (reply.data.size() < sizeof(header)) {
        reply.outcome = Outcome::CommunicationError;
        reply.data.clear();
        return reply;
    }
    reply.data.erase(reply.data.begin(), reply.data.begin() + sizeof(header));
    return reply;
}

Reply ReaderChannel::control(std::uint32_t code, std::span<const std::uint8_t> input, std::size_t room) {
    if (code == IOCTL_SMARTCARD_IS_PRESENT || code == IOCTL_SMARTCARD_IS_ABSENT) return trackingRequest(code);
    return request(code, input, room, RequestKind::Any);
}

Reply ReaderChannel::trackingRequest(std::uint32_t code) {
    if (!board_) return {Outcome::NoSuchDevice, static_cast<std::uint32_t>(STATUS_NO_SUCH_DEVICE), {}};
    auto pending = host::io::deviceIoControlOverlapped(handle_, code, {}, 0);
    if (!pending.wait(kTrackingLimit)) {
        pending.cancel();
        pending.wait();
        return {Outcome::Timeout, static_cast<std::uint32_t>(STATUS_IO_TIMEOUT), {}};
    }
    const auto io = pending.result();
    return {outcomeOf(io.status, RequestKind::Any), static_cast<std::uint32_t>(io.status), {}};
}

Reply ReaderChannel::getAttribute(std::uint32_t id, std::size_t room) {
    return request(IOCTL_SMARTCARD_GET_ATTRIBUTE, ulongBytes(id), room, RequestKind::Attribute);
}

Reply ReaderChannel::setAttribute(std::uint32_t id, std::span<const std::uint8_t> value) {
    std::vector<std::uint8_t> input = ulongBytes(id);
    input.insert(input.end(), value.begin(), value.end());
    return request(IOCTL_SMARTCARD_SET_ATTRIBUTE, input, 0, RequestKind::Attribute);
}

Reply ReaderChannel::presence() {
    // GET_STATE is answered from the state card tracking keeps, without a word to the reader.
    Reply reply = request(IOCTL_SMARTCARD_GET_STATE, {}, sizeof(ULONG), RequestKind::Any);
    if (reply.outcome != Outcome::Success) return reply;
    const ULONG state = readUlong(reply.data);
    if (reply.data.size() < sizeof(ULONG) || state == SCARD_UNKNOWN) {
        return {Outcome::CommunicationError, reply.status, {}};
    }
    reply.data.assign(1, state >= SCARD_PRESENT ? 1 : 0);
    return reply;
}

std::string ReaderChannel::insertCard(const std::string& profile, std::string* name) {
    PluggedReader* r = board_ ? board_->reader(settings_.unit) : nullptr;
    if (!r) return "the channel is closed";
    // A card swapped in one step would look to card tracking as if nothing had happened.
    if (!r->card.empty()) return "reader " + std::to_string(settings_.unit) + " holds " + r->card + ": remove it first";
    const CardOutcome card = board_->insertCard(settings_.unit, profile);
    if (!card.error.empty()) return card.error;
    protocol_ = 0;
    *name = card.name;
    return {};
}

std::string ReaderChannel::removeCard() {
    if (!board_) return "the channel is closed";
    const std::string error = board_->removeCard(settings_.unit);
    if (error.empty()) protocol_ = 0;
    return error;
}

emu::Reader* ReaderChannel::emulatedReader() {
    PluggedReader* r = board_ ? board_->reader(settings_.unit) : nullptr;
    return r ? r->reader.get() : nullptr;
}

ReaderChannel::Status ReaderChannel::status() {
    Status s;
    PluggedReader* r = board_ ? board_->reader(settings_.unit) : nullptr;
    if (!r) return s;
    s.card = r->card;
    s.powered = r->reader->slot().state().powered;
    s.protocol = protocol_;
    if (board_->driver()) s.pendingRequests = host::io::pendingIrps(board_->driver()).size();
    return s;
}

std::vector<std::string> ReaderChannel::close() {
    std::vector<std::string> lines;
    if (!board_) return lines;
    board_->unloadDriver();
    lines.push_back("driver unloaded (" + description() + ")");
    for (auto& line : eventLogSince(eventsAtOpen_)) lines.push_back(std::move(line));
    for (const auto& finding : board_->finish()) lines.push_back("verifier: " + finding);
    board_.reset();
    if (capture_ && capture_->failed()) lines.push_back("capture: " + capture_->error() + "; it stopped there");
    capture_.reset();
    handle_ = 0;
    return lines;
}

}  // namespace vk7310::pcsc
