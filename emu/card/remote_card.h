// A card whose chip is another program, connected over TCP from this machine: the reader's
// side listens on a local port and the program connects as the card. Every message either way
// is a 2-byte big-endian length and that many bytes. To the program: 00 power off, 01 power
// on, 02 reset, 04 "send your answer to reset" (answered with it); anything of two bytes or
// more is a command APDU, answered with the response APDU. That is what the virtual smart card
// emulator of the vsmartcard project speaks.
//
// The card is present while a program is connected, so the slot sees an insertion when one
// connects and a removal when it leaves. An activation sends power on (reset when the card is
// powered) and the ATR request, and the program's ATR is the answer at every class. Only the
// answers come from the program: T=0 and T=1, PPS, parameters, wire time and faults are the
// emulator's, as for any card.
//
// A program that breaks the protocol (a message of length 0, an ATR that is none, a response
// without a status word, a message when no answer is due, leaving in the middle of a message)
// or stays silent past the answer limit is let go: the card is removed and lastError() says
// why. One program at a time; a second connection is closed at once.
//
// Threads: the listener is a plain thread of its own that never enters the platform; it only
// accepts, reads and changes the card's presence. The exchanges run on the caller's thread,
// which waits for the answer inside host::ExternalWait.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "emu/card/card.h"

namespace emu {

inline constexpr std::uint16_t kRemoteCardDefaultPort = 35963;
// The longest answer to reset ISO/IEC 7816-3 allows.
inline constexpr std::size_t kMaxRemoteAtrSize = 33;

struct RemoteCardOptions {
    std::uint16_t port = kRemoteCardDefaultPort;  // 0: any free port
    std::chrono::milliseconds answerLimit{3000};  // how long a silent program is waited for
};

class RemoteLink {
public:
    struct Opened {
        std::shared_ptr<Card> card;  // absent until a program connects
        std::shared_ptr<RemoteLink> link;
        std::string error;  // why there is no card (the port cannot be had)
    };

    // Listens on 127.0.0.1 at the port. The card keeps the link alive; the link holds the card
    // weakly, and stops listening when the last holder lets it go.
    static Opened open(const RemoteCardOptions& options);

    ~RemoteLink();
    RemoteLink(const RemoteLink&) = delete;
    RemoteLink& operator=(const RemoteLink&) = delete;

    std::uint16_t port() const;
    bool connected() const;
    // Why the last program was let go or refused; empty while none was.
    std::string lastError() const;

    struct Core;

private:
    explicit RemoteLink(std::shared_ptr<Core> core);

    std::shared_ptr<Core> core_;
    std::thread listener_;
};

}  // namespace emu
