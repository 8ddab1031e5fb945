// One reader as the PC/SC handler serves it: a board on the real clock with the emulated
// readers and the card its settings name, the driver loaded through DriverEntry and the
// reader's handle open. Every call becomes one of the driver's own requests on the caller's
// side. This side knows the platform's types and not the daemon's; the handler's entry points
// (ifd_handler.cpp) know the daemon's and turn an Outcome into its response codes.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "device_name.h"

namespace capture {
class CcidCapture;
}

namespace emu {
class Reader;
}

namespace vk7310 {
class Board;
}

namespace vk7310::pcsc {

// What became of a request, in the daemon's terms.
enum class Outcome {
    Success,
    NoCard,
    Timeout,
    NotSupported,
    ProtocolRefused,
    PowerActionFailed,
    UnknownAttribute,
    BufferTooSmall,
    NoSuchDevice,
    CommunicationError,
};

// The requests whose refusals mean something of their own.
enum class RequestKind { Any, Power, Protocol, Attribute };

// The outcome of a driver status for a request of that kind.
Outcome outcomeOf(std::int32_t status, RequestKind kind);
const char* outcomeName(Outcome outcome);

enum class PowerAction { Down, ColdReset, WarmReset };

struct Reply {
    Outcome outcome = Outcome::CommunicationError;
    std::uint32_t status = 0;  // the driver's, for the log
    std::vector<std::uint8_t> data;
};

// The clock the channels opened from now on run their boards on: the real one, which the
// daemon needs (its threads call in whenever they like), unless a process that is the
// handler's only caller asks for the virtual clock, on which its waits that nothing can end
// end at once and every run is the same.
void useVirtualClockForChannels(bool on);

class ReaderChannel {
public:
    // The board put together, or null with `error` saying why (a capture file that cannot be
    // created, a bad profile, DriverEntry's failure and what the event log says of it, no
    // device for the unit).
    static std::unique_ptr<ReaderChannel> open(const HandlerSettings& settings, std::string* error);
    ~ReaderChannel();
    ReaderChannel(const ReaderChannel&) = delete;
    ReaderChannel& operator=(const ReaderChannel&) = delete;

    // The ATR after a reset, nothing after a power-down.
    Reply power(PowerAction action);
    // `mask`: SCARD_PROTOCOL_T0 and T1 bits; the reply's data is the selected protocol, 4 bytes.
    Reply setProtocol(std::uint32_t mask);
    // An APDU under the protocol in force, `room` bytes at most of response.
    Reply transmit(std::span<const std::uint8_t> apdu, std::size_t room);
    // Any device control, the vendor requests among them, by the driver's code. A wait for the
    // card to come or go that the slot does not answer at once ends as a time-out.
    Reply control(std::uint32_t code, std::span<const std::uint8_t> input, std::size_t room);
    Reply getAttribute(std::uint32_t id, std::size_t room);
    Reply setAttribute(std::uint32_t id, std::span<const std::uint8_t> value);
    // Success with one byte: 1 with a card in the slot, 0 without.
    Reply presence();
    // What the control socket changes and tells, the slot seen from outside the driver. Each
    // returns empty on success, else why not.
    std::string insertCard(const std::string& profile, std::string* name);
    std::string removeCard();
    // The emulated reader the channel serves, for its faults; null once closed.
    emu::Reader* emulatedReader();
    struct Status {
        std::string card;  // the profile's name, empty with none
        bool powered = false;
        std::uint32_t protocol = 0;  // in force, 0 for none yet
        std::size_t pendingRequests = 0;  // the driver's, card tracking's among them
    };
    Status status();

    // Unloads the driver and takes the board apart; what it leaves are lines for the log:
    // the unload, what the driver wrote to the event log, every verifier finding, and a
    // capture that stopped on a failed write ("capture: ...").
    std::vector<std::string> close();

    const HandlerSettings& settings() const { return settings_; }
    // "reader 0 at ports 0x300-0x302, card t1-class-ab": for the log.
    std::string description() const;

private:
    explicit ReaderChannel(HandlerSettings settings);
    bool awaitCard();
    Reply trackingRequest(std::uint32_t code);
    Reply request(std::uint32_t code, std::span<const std::uint8_t> input, std::size_t room, RequestKind kind);

    HandlerSettings settings_;
    // Declared before the board: the reader's message observer holds it too, and the board
    // goes first.
    std::shared_ptr<capture::CcidCapture> capture_;
    std::unique_ptr<Board> board_;
    std::uint32_t handle_ = 0;
    std::uint32_t protocol_ = 0;  // the protocol in force, 0 until one is selected
    std::size_t eventsAtOpen_ = 0;  // the event log's entries before the driver loaded
};

}  // namespace vk7310::pcsc
