// The card's side of T=1 (ISO/IEC 7816-3, clause 11) when the host runs the protocol block by
// block: a state machine that takes one block from the interface device and gives the card's
// answer block, or nothing when the card stays silent. It keeps the send and receive sequence
// numbers, the card's IFSC and the interface device's IFSD, assembles a chained command
// (acknowledging each block with an R-block) and sends a response longer than the IFSD as a
// chain of I-blocks, asks again with an R-block for a block it finds damaged, repeats its own
// last block when asked, and answers S(RESYNCH), S(IFS) and S(ABORT) requests.
//
// When a command is complete the machine hands it out (Step::command); the card's owner has it
// answered and passes the response back with answer(), which gives the first block of the
// reply. The machine knows nothing of locks: its owner serialises it.
//
// On demand (faults) the card also: asks for a waiting time extension before it answers, aborts
// its own response chain after the first block, announces an IFSC of its own before it
// answers, damages the EDC of the blocks it sends, and loses blocks it receives (says nothing,
// its state untouched, as if the block never arrived).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "emu/card/t1_block.h"

namespace emu {

// How the card frames T=1: its IFSC and EDC, from its answer to reset.
struct T1Settings {
    std::uint8_t ifsc = t1::kDefaultIfs;
    t1::Edc edc = t1::Edc::Lrc;
};

struct T1Fault {
    enum class Kind : std::uint8_t {
        EdcErrors,   // the EDC of the card's next `count` blocks is wrong
        LoseBlocks,  // the card's next `count` received blocks go unanswered
        Wtx,         // S(WTX request) with multiplier `value` before the next `count` answers
        Abort,       // S(ABORT request) in the middle of the next `count` chained responses
        Ifs,         // S(IFS request) with IFSC `value` before the next `count` answers
    };
    static constexpr std::uint32_t kEndless = std::numeric_limits<std::uint32_t>::max();

    Kind kind = Kind::EdcErrors;
    std::uint8_t value = 0;
    std::uint32_t count = 1;  // kEndless: until cleared
    std::uint32_t after = 0;  // blocks or answers to let pass first
};
inline constexpr std::size_t kT1FaultKindCount = 5;

class T1Card {
public:
    using Bytes = t1::Bytes;

    // What a received block leads to: a block to send back, a complete command to have
    // answered (then call answer()), or neither, when the card says nothing.
    struct Step {
        std::optional<Bytes> reply;
        std::optional<Bytes> command;
    };

    // What the machine stands at, for tests and tools.
    struct View {
        std::uint8_t sendSeq = 0;     // N(S) of the card's next new I-block
        std::uint8_t receiveSeq = 0;  // N(S) the card expects of the next new I-block
        std::uint8_t ifsc = t1::kDefaultIfs;
        std::uint8_t ifsd = t1::kDefaultIfs;
        t1::Edc edc = t1::Edc::Lrc;
        bool busy = false;  // within a chain or an S-block exchange of its own
    };

    // After an answer to reset: sequence numbers 0, the IFSC and EDC given, IFSD 32, no chain.
    // Faults stay armed.
    void reset(T1Settings settings);

    Step receive(std::span<const std::uint8_t> block);
    // The response to the command the last Step handed out; nothing if there is no such
    // command any more (the card was reset meanwhile).
    std::optional<Bytes> answer(std::span<const std::uint8_t> response);

    void inject(const T1Fault& fault);
    void clearFaults();

    View view() const;

private:
    enum class Phase : std::uint8_t {
        Idle,        // waits for a command
        Receiving,   // acknowledged a chained block of the command
        Answering,   // handed the command out, waits for answer()
        Sending,     // sent a chained block of the response, waits for its acknowledgement
        AwaitWtx,    // sent S(WTX request)
        AwaitIfs,    // sent S(IFS request)
        AwaitAbort,  // sent S(ABORT request)
    };

    struct Counter {
        std::uint32_t remaining = 0;
        std::uint32_t after = 0;
        std::uint8_t value = 0;
        bool take();
    };

    Step onIBlock(const t1::Block& block);
    Step onRBlock(const t1::Block& block);
    Step onSBlock(const t1::Block& block);
    // After a complete command and its answer: the card's own S-requests first, then the
    // response.
    Step afterCommand();
    Step sendChunk();
    Step resendLast();
    Step send(std::uint8_t pcb, std::span<const std::uint8_t> inf, bool remember);
    Step sendError(t1::RError error) { return send(t1::rPcb(receiveSeq_, error), {}, false); }

    T1Settings settings_;
    Phase phase_ = Phase::Idle;
    std::uint8_t sendSeq_ = 0;
    std::uint8_t receiveSeq_ = 0;
    std::uint8_t ifsc_ = t1::kDefaultIfs;
    std::uint8_t ifsd_ = t1::kDefaultIfs;
    std::uint8_t nad_ = 0;  // of the card's blocks: the last received with its addresses swapped

    Bytes command_;   // the command being assembled
    Bytes response_;  // the response being sent
    std::size_t sent_ = 0;
    // What the answer under way still does before its response.
    bool abortThisChain_ = false;
    bool ifsFirst_ = false;
    bool wtxFirst_ = false;
    std::uint8_t requestedIfsc_ = 0;
    // The last block sent that the interface device may ask for again, undamaged.
    Bytes last_;
    bool lastIsIBlock_ = false;

    Counter edcErrors_, lost_, wtx_, abort_, ifs_;
};

}  // namespace emu
