// The reader's own T=1 with a card for an APDU from the host (ISO/IEC 7816-3 clause 11, the
// reader as interface device): the first exchange after an answer to reset announces the
// reader's IFSD with S(IFS request); the command goes in I-blocks of at most the card's IFSC,
// chained with M, each chained block acknowledged by the card's R-block; the response comes in
// the card's I-blocks, each chained one acknowledged by the reader's R-block, up to the most
// one reply message holds. The card's S(WTX), S(IFS) and S(ABORT) requests are answered. A
// block that did not come or came damaged is asked for again with an R-block (EDC or other
// error), a block of the reader's the card asks for is sent again; after a bounded number of
// tries the reader resynchronises, and if the card does not answer that either the command
// fails.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "emu/card/card.h"
#include "emu/card/t1_block.h"

namespace emu {

// The IFSD the reader announces: the largest block information field its descriptor offers.
inline constexpr std::uint8_t kReaderIfsd = 254;

// What the reader keeps of T=1 between commands, from one answer to reset to the next.
struct T1Session {
    std::uint8_t sendSeq = 0;     // N(S) of the reader's next new I-block
    std::uint8_t receiveSeq = 0;  // N(S) the reader expects of the card's next new I-block
    bool ifsdAnnounced = false;
    // The IFSC the card asked for with its own S(IFS request); before that the parameters'.
    std::optional<std::uint8_t> cardIfsc;
};

// How the blocks are framed: the parameters in force.
struct T1Framing {
    std::uint8_t nad = 0;
    std::uint8_t ifsc = t1::kDefaultIfs;
    t1::Edc edc = t1::Edc::Lrc;
};

struct T1Exchange {
    enum class Outcome : std::uint8_t {
        Done,
        Mute,     // the card stopped answering and did not come back on resynchronisation
        Damaged,  // the card's blocks kept coming damaged or out of protocol
        Overrun,  // more response than the reader's message holds; the card's chain aborted
        Aborted,  // the card gave its own response chain up
    };
    Outcome outcome = Outcome::Done;
    std::vector<std::uint8_t> response;  // with Outcome::Done
    // The card's S(WTX request)s answered during the exchange, and the last multiplier.
    std::uint32_t timeExtensions = 0;
    std::uint8_t wtxMultiplier = 1;
};

// At most this many tries of one block (the first sending and its repetitions) before the
// reader resynchronises, and this many S(RESYNCH request)s before it gives up.
inline constexpr int kT1BlockTries = 4;
inline constexpr int kT1ResynchTries = 3;

T1Exchange exchangeT1Apdu(Card& card, T1Session& session, const T1Framing& framing,
                          std::span<const std::uint8_t> apdu, std::size_t maxResponse);

}  // namespace emu
