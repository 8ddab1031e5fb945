// The card's T=1 rules. A damaged block never changes the state: the card answers it with an
// R-block naming the I-block it expects, and the interface device repeats what it sent. Only
// blocks that the interface device may ask for again (I-blocks, the chain acknowledgements and
// the card's own S-requests) are kept for repetition; error R-blocks and S-responses are not,
// since the interface device repeats its own block to get them again.
#include "emu/card/t1_card.h"

#include <algorithm>

namespace emu {
namespace {

std::uint8_t swapAddresses(std::uint8_t nad) {
    return static_cast<std::uint8_t>((nad & 0x88) | (nad & 0x07) << 4 | (nad & 0x70) >> 4);
}

}  // namespace

bool T1Card::Counter::take() {
    if (remaining == 0) return false;
    if (after > 0) {
        --after;
        return false;
    }
    if (remaining != T1Fault::kEndless) --remaining;
    return true;
}

void T1Card::reset(T1Settings settings) {
    settings_ = settings;
    phase_ = Phase::Idle;
    sendSeq_ = receiveSeq_ = 0;
    ifsc_ = settings.ifsc;
    ifsd_ = t1::kDefaultIfs;
    nad_ = 0;
    command_.clear();
    response_.clear();
    sent_ = 0;
    abortThisChain_ = ifsFirst_ = wtxFirst_ = false;
    last_.clear();
    lastIsIBlock_ = false;
}

T1Card::Step T1Card::receive(std::span<const std::uint8_t> bytes) {
    if (lost_.take()) return {};
    const t1::ParsedBlock parsed = t1::parseBlock(bytes, settings_.edc);
    if (!parsed.block) {
        return sendError(parsed.fault == t1::BlockFault::Edc ? t1::RError::Edc : t1::RError::Other);
    }
    const t1::Block& block = *parsed.block;
    nad_ = swapAddresses(block.nad);
    switch (block.kind()) {
        case t1::BlockKind::I:
            return onIBlock(block);
        case t1::BlockKind::R:
            return onRBlock(block);
        case t1::BlockKind::S:
            return onSBlock(block);
    }
    return sendError(t1::RError::Other);
}

T1Card::Step T1Card::onIBlock(const t1::Block& block) {
    // An I-block while the card has the right to send, or one it cannot hold, is an error.
    if (phase_ != Phase::Idle && phase_ != Phase::Receiving) return sendError(t1::RError::Other);
    if (block.ns() != receiveSeq_) {
        // A block it has already taken: its acknowledgement went astray.
        if (!last_.empty()) return resendLast();
        return sendError(t1::RError::Other);
    }
    if (block.inf.size() > ifsc_) return sendError(t1::RError::Other);
    receiveSeq_ ^= 1;
    command_.insert(command_.end(), block.inf.begin(), block.inf.end());
    if (block.more()) {
        phase_ = Phase::Receiving;
        return send(t1::rPcb(receiveSeq_, t1::RError::None), {}, true);
    }
    phase_ = Phase::Answering;
    Step step;
    step.command = std::move(command_);
    command_.clear();
    return step;
}

std::optional<T1Card::Bytes> T1Card::answer(std::span<const std::uint8_t> response) {
    if (phase_ != Phase::Answering) return std::nullopt;
    response_.assign(response.begin(), response.end());
    sent_ = 0;
    // Each armed request counts this answer once, whatever comes between it and the response.
    abortThisChain_ = response_.size() > ifsd_ && abort_.take();
    ifsFirst_ = ifs_.take();
    wtxFirst_ = wtx_.take();
    return afterCommand().reply;
}

T1Card::Step T1Card::afterCommand() {
    if (ifsFirst_) {
        ifsFirst_ = false;
        requestedIfsc_ = ifs_.value;
        phase_ = Phase::AwaitIfs;
        const std::uint8_t inf[] = {requestedIfsc_};
        return send(t1::sPcb(t1::SType::Ifs, false), inf, true);
    }
    if (wtxFirst_) {
        wtxFirst_ = false;
        phase_ = Phase::AwaitWtx;
        const std::uint8_t inf[] = {wtx_.value};
        return send(t1::sPcb(t1::SType::Wtx, false), inf, true);
    }
    return sendChunk();
}

T1Card::Step T1Card::sendChunk() {
    const std::size_t left = response_.size() - sent_;
    const std::size_t size = std::min<std::size_t>(left, ifsd_);
    const bool more = size < left;
    const auto chunk = std::span<const std::uint8_t>(response_).subspan(sent_, size);
    const std::uint8_t pcb = t1::iPcb(sendSeq_, more);
    sendSeq_ ^= 1;
    sent_ += size;
    phase_ = more ? Phase::Sending : Phase::Idle;
    Step step = send(pcb, chunk, true);
    lastIsIBlock_ = true;
    if (!more) response_.clear();
    return step;
}

T1Card::Step T1Card::onRBlock(const t1::Block& block) {
    switch (phase_) {
        case Phase::Sending:
            // N(R) naming the card's next block acknowledges the last one; naming the last
            // one asks for it again.
            if (block.nr() != sendSeq_) return resendLast();
            if (abortThisChain_) {
                abortThisChain_ = false;
                phase_ = Phase::AwaitAbort;
                return send(t1::sPcb(t1::SType::Abort, false), {}, true);
            }
            return sendChunk();
        case Phase::Receiving:
        case Phase::AwaitWtx:
        case Phase::AwaitIfs:
        case Phase::AwaitAbort:
            return resendLast();
        case Phase::Answering:
            return sendError(t1::RError::Other);
        case Phase::Idle:
            break;
    }
    // Idle: asked again for its last I-block, or told that the interface device's own block
    // went astray, which the card answers by naming the I-block it expects.
    if (lastIsIBlock_ && block.nr() != sendSeq_) return resendLast();
    return send(t1::rPcb(receiveSeq_, t1::RError::None), {}, false);
}

T1Card::Step T1Card::onSBlock(const t1::Block& block) {
    const std::uint8_t value = block.inf.empty() ? 0 : block.inf[0];
    if (!block.isResponse()) {
        switch (block.sType()) {
            case t1::SType::Resynch: {
                const T1Settings settings = settings_;
                reset(settings);
                return send(t1::sPcb(t1::SType::Resynch, true), {}, false);
            }
            case t1::SType::Ifs: {
                if (value == 0x00 || value == 0xFF) return sendError(t1::RError::Other);
                ifsd_ = value;
                const std::uint8_t inf[] = {value};
                return send(t1::sPcb(t1::SType::Ifs, true), inf, false);
            }
            case t1::SType::Abort:
                command_.clear();
                response_.clear();
                abortThisChain_ = ifsFirst_ = wtxFirst_ = false;
                phase_ = Phase::Idle;
                return send(t1::sPcb(t1::SType::Abort, true), {}, false);
            case t1::SType::Wtx:
                // Only a card asks for more time.
                return sendError(t1::RError::Other);
        }
        return sendError(t1::RError::Other);
    }
    if (block.sType() == t1::SType::Wtx && phase_ == Phase::AwaitWtx) return afterCommand();
    if (block.sType() == t1::SType::Ifs && phase_ == Phase::AwaitIfs && value == requestedIfsc_) {
        ifsc_ = requestedIfsc_;
        return afterCommand();
    }
    if (block.sType() == t1::SType::Abort && phase_ == Phase::AwaitAbort) {
        // The chain is given up; an R-block hands the right to send back.
        response_.clear();
        phase_ = Phase::Idle;
        Step step = send(t1::rPcb(receiveSeq_, t1::RError::None), {}, true);
        lastIsIBlock_ = false;
        return step;
    }
    return sendError(t1::RError::Other);
}

T1Card::Step T1Card::resendLast() {
    if (last_.empty()) return sendError(t1::RError::Other);
    Bytes block = last_;
    if (edcErrors_.take()) block.back() ^= 0xFF;
    return {std::move(block), std::nullopt};
}

T1Card::Step T1Card::send(std::uint8_t pcb, std::span<const std::uint8_t> inf, bool remember) {
    Bytes block = t1::makeBlock(nad_, pcb, inf, settings_.edc);
    if (remember) {
        last_ = block;
        lastIsIBlock_ = false;
    }
    if (edcErrors_.take()) block.back() ^= 0xFF;
    return {std::move(block), std::nullopt};
}

void T1Card::inject(const T1Fault& fault) {
    Counter counter{fault.count, fault.after, fault.value};
    switch (fault.kind) {
        case T1Fault::Kind::EdcErrors:
            edcErrors_ = counter;
            return;
        case T1Fault::Kind::LoseBlocks:
            lost_ = counter;
            return;
        case T1Fault::Kind::Wtx:
            wtx_ = counter;
            return;
        case T1Fault::Kind::Abort:
            abort_ = counter;
            return;
        case T1Fault::Kind::Ifs:
            ifs_ = counter;
            return;
    }
}

void T1Card::clearFaults() {
    edcErrors_ = lost_ = wtx_ = abort_ = ifs_ = Counter{};
}

T1Card::View T1Card::view() const {
    return {sendSeq_, receiveSeq_, ifsc_, ifsd_, settings_.edc, phase_ != Phase::Idle};
}

}  // namespace emu
