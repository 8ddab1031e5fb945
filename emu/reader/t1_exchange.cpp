// One APDU as a T=1 exchange. The reader sends one block and judges the one the card answers
// with against what it waits for; a block that did not come or that it does not believe is
// answered with R(N(R)) naming the card's block it expects (or, after an S-request of its own,
// with that request again), so that the card repeats what it sent. Every block the card sends
// that moves the exchange on resets the count of tries.
#include "emu/reader/t1_exchange.h"

#include <algorithm>

namespace emu {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Outcome = T1Exchange::Outcome;

// The card's S(WTX) and S(IFS) requests in a row with nothing else moving on; a card that keeps
// asking is not going to answer.
constexpr int kCardRequestsWithoutProgress = 64;

enum class Fault : std::uint8_t { None, Silence, Edc, Other };

// What the reader's last block waits for.
enum class Expect : std::uint8_t {
    IfsResponse,    // S(IFS response) to the IFSD announcement
    ChainAck,       // the card's R-block for a chained I-block
    Response,       // the card's I-block: the response or the next block of its chain
    AbortResponse,  // S(ABORT response) to the reader giving up an overlong response
    AbortEnd,       // the card aborted its chain: any block of its ends the command
    Resynch,        // S(RESYNCH response)
};

class Engine {
public:
    Engine(Card& card, T1Session& session, const T1Framing& framing, std::span<const std::uint8_t> apdu,
           std::size_t maxResponse)
        : card_(card),
          session_(session),
          framing_(framing),
          apdu_(apdu),
          maxResponse_(maxResponse),
          maxRounds_(2 * (apdu.size() + maxResponse) + 1024) {}

    T1Exchange run();

private:
    void begin();
    void sendNextIBlock();
    void sendRequest(t1::SType type, std::span<const std::uint8_t> inf, Expect expect);
    void sendReply(std::uint8_t pcb, std::span<const std::uint8_t> inf);
    void onFault(Fault fault);
    void resynchronise();
    void onBlock(const t1::Block& block);
    void onSRequest(const t1::Block& block);
    void onSResponse(const t1::Block& block);
    void onRBlock(const t1::Block& block);
    void onIBlock(const t1::Block& block);
    void finish(Outcome outcome);
    void finishFailed() { finish(lastFault_ == Fault::Silence ? Outcome::Mute : Outcome::Damaged); }
    Bytes block(std::uint8_t pcb, std::span<const std::uint8_t> inf) const {
        return t1::makeBlock(framing_.nad, pcb, inf, framing_.edc);
    }

    Card& card_;
    T1Session& session_;
    const T1Framing& framing_;
    const std::span<const std::uint8_t> apdu_;
    const std::size_t maxResponse_;
    const std::size_t maxRounds_;

    Expect expect_ = Expect::Response;
    Bytes pending_;               // the next block to send
    Bytes repeatable_;            // the reader's block the card may ask for again
    bool repeatRequest_ = false;  // repeatable_ is an S-request: repeated on error, not an R-block
    bool iBlockUnacked_ = false;  // the card has not yet taken the reader's last I-block
    std::size_t sent_ = 0;        // of the APDU, acknowledged by the card
    std::size_t inFlight_ = 0;    // in the reader's last I-block
    int tries_ = 0;
    int resynchs_ = 0;
    int cardRequests_ = 0;
    bool restarted_ = false;
    bool overrun_ = false;
    Fault lastFault_ = Fault::None;
    std::optional<Outcome> outcome_;
    T1Exchange result_;
};

T1Exchange Engine::run() {
    begin();
    for (std::size_t round = 0; !outcome_; ++round) {
        if (round == maxRounds_) {
            finish(Outcome::Damaged);
            break;
        }
        const auto answer = card_.exchangeT1Block(pending_);
        if (!answer) {
            onFault(Fault::Silence);
            continue;
        }
        const t1::ParsedBlock parsed = t1::parseBlock(*answer, framing_.edc);
        if (!parsed.block) {
            onFault(parsed.fault == t1::BlockFault::Edc ? Fault::Edc : Fault::Other);
            continue;
        }
        onBlock(*parsed.block);
    }
    result_.outcome = *outcome_;
    if (result_.outcome != Outcome::Done) result_.response.clear();
    return std::move(result_);
}

std::uint8_t ifscOf(const T1Session& session, const T1Framing& framing) {
    return session.cardIfsc.value_or(framing.ifsc);
}

void Engine::begin() {
    if (!session_.ifsdAnnounced) {
        const std::uint8_t inf[] = {kReaderIfsd};
        sendRequest(t1::SType::Ifs, inf, Expect::IfsResponse);
        return;
    }
    sendNextIBlock();
}

void Engine::sendNextIBlock() {
    // An IFSC of 0 is no size at all; such a card still gets one byte at a time.
    const std::size_t ifsc = std::max<std::size_t>(ifscOf(session_, framing_), 1);
    inFlight_ = std::min(ifsc, apdu_.size() - sent_);
    const bool more = sent_ + inFlight_ < apdu_.size();
    pending_ = block(t1::iPcb(session_.sendSeq, more), apdu_.subspan(sent_, inFlight_));
    repeatable_ = pending_;
    repeatRequest_ = false;
    iBlockUnacked_ = true;
    expect_ = more ? Expect::ChainAck : Expect::Response;
}

void Engine::sendRequest(t1::SType type, std::span<const std::uint8_t> inf, Expect expect) {
    pending_ = block(t1::sPcb(type, false), inf);
    repeatable_ = pending_;
    repeatRequest_ = true;
    expect_ = expect;
}

// An R-block or an S-response: the card asks again by repeating its own block.
void Engine::sendReply(std::uint8_t pcb, std::span<const std::uint8_t> inf) {
    pending_ = block(pcb, inf);
}

void Engine::onFault(Fault fault) {
    lastFault_ = fault;
    if (expect_ == Expect::Resynch) {
        if (++resynchs_ >= kT1ResynchTries) {
            finishFailed();
            return;
        }
        pending_ = repeatable_;
        return;
    }
    if (++tries_ >= kT1BlockTries) {
        resynchronise();
        return;
    }
    if (repeatRequest_) {
        pending_ = repeatable_;
        return;
    }
    const t1::RError code = fault == Fault::Edc ? t1::RError::Edc : t1::RError::Other;
    sendReply(t1::rPcb(session_.receiveSeq, code), {});
}

void Engine::resynchronise() {
    tries_ = 0;
    sendRequest(t1::SType::Resynch, {}, Expect::Resynch);
}

void Engine::onBlock(const t1::Block& block) {
    if (expect_ == Expect::AbortEnd) {
        finish(Outcome::Aborted);
        return;
    }
    switch (block.kind()) {
        case t1::BlockKind::S:
            if (block.isResponse()) {
                onSResponse(block);
            } else {
                onSRequest(block);
            }
            return;
        case t1::BlockKind::R:
            onRBlock(block);
            return;
        case t1::BlockKind::I:
            onIBlock(block);
            return;
    }
}

// The card may ask while it has the right to send: after the reader's I-block or R-block.
void Engine::onSRequest(const t1::Block& block) {
    const bool cardMaySend = expect_ == Expect::ChainAck || expect_ == Expect::Response;
    if (!cardMaySend || ++cardRequests_ > kCardRequestsWithoutProgress) {
        onFault(Fault::Other);
        return;
    }
    const std::uint8_t value = block.inf.empty() ? 0 : block.inf[0];
    switch (block.sType()) {
        case t1::SType::Wtx:
            ++result_.timeExtensions;
            result_.wtxMultiplier = value;
            break;
        case t1::SType::Ifs:
            if (value == 0x00 || value == 0xFF) {
                onFault(Fault::Other);
                return;
            }
            session_.cardIfsc = value;
            break;
        case t1::SType::Abort:
            expect_ = Expect::AbortEnd;
            break;
        case t1::SType::Resynch:
            // Only the interface device resynchronises.
            onFault(Fault::Other);
            return;
    }
    tries_ = 0;
    sendReply(t1::sPcb(block.sType(), true), block.inf);
}

void Engine::onSResponse(const t1::Block& block) {
    const bool echoes = block.inf.size() == 1 && block.inf[0] == kReaderIfsd;
    if (expect_ == Expect::IfsResponse && block.sType() == t1::SType::Ifs && echoes) {
        session_.ifsdAnnounced = true;
        tries_ = 0;
        sendNextIBlock();
        return;
    }
    if (expect_ == Expect::AbortResponse && block.sType() == t1::SType::Abort) {
        finish(Outcome::Overrun);
        return;
    }
    if (expect_ != Expect::Resynch || block.sType() != t1::SType::Resynch) {
        onFault(Fault::Other);
        return;
    }
    // Both sides start again from the answer to reset's state, the IFSD not yet announced.
    session_ = {};
    tries_ = 0;
    // A command the card has begun to answer has run: running it again could do it twice.
    if (overrun_) {
        finish(Outcome::Overrun);
        return;
    }
    if (!result_.response.empty() || restarted_) {
        finishFailed();
        return;
    }
    restarted_ = true;
    sent_ = 0;
    begin();
}

void Engine::onRBlock(const t1::Block& block) {
    if (!iBlockUnacked_ || (expect_ != Expect::ChainAck && expect_ != Expect::Response)) {
        onFault(Fault::Other);
        return;
    }
    if (block.nr() == session_.sendSeq) {
        // The card asks for the reader's I-block again.
        lastFault_ = Fault::Other;
        if (++tries_ >= kT1BlockTries) {
            resynchronise();
            return;
        }
        pending_ = repeatable_;
        return;
    }
    // Naming the reader's next I-block acknowledges a chained one; it cannot answer the last.
    if (expect_ != Expect::ChainAck) {
        onFault(Fault::Other);
        return;
    }
    session_.sendSeq ^= 1;
    sent_ += inFlight_;
    iBlockUnacked_ = false;
    tries_ = 0;
    cardRequests_ = 0;
    sendNextIBlock();
}

void Engine::onIBlock(const t1::Block& block) {
    if (expect_ != Expect::Response || block.ns() != session_.receiveSeq) {
        onFault(Fault::Other);
        return;
    }
    // The card's first I-block acknowledges the reader's last one.
    if (iBlockUnacked_) {
        session_.sendSeq ^= 1;
        iBlockUnacked_ = false;
    }
    session_.receiveSeq ^= 1;
    tries_ = 0;
    cardRequests_ = 0;
    if (result_.response.size() + block.inf.size() > maxResponse_) {
        overrun_ = true;
        if (!block.more()) {
            finish(Outcome::Overrun);
            return;
        }
        // The rest of the chain would not fit either: the card is told to give it up.
        sendRequest(t1::SType::Abort, {}, Expect::AbortResponse);
        return;
    }
    result_.response.insert(result_.response.end(), block.inf.begin(), block.inf.end());
    if (!block.more()) {
        finish(Outcome::Done);
        return;
    }
    sendReply(t1::rPcb(session_.receiveSeq, t1::RError::None), {});
    repeatRequest_ = false;
}

void Engine::finish(Outcome outcome) {
    outcome_ = outcome;
}

}  // namespace

T1Exchange exchangeT1Apdu(Card& card, T1Session& session, const T1Framing& framing,
                          std::span<const std::uint8_t> apdu, std::size_t maxResponse) {
    return Engine(card, session, framing, apdu, maxResponse).run();
}

}  // namespace emu
