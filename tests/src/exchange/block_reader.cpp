/*
 * Plays the reader and the T=1 card at the far end of the driver's transmit path. A command enters
 * through execute, which records it, lets the transfer function or the card produce an answer, and
 * packs that answer into a CCID reply. Block-exchange escapes go on to the card, a state machine
 * whose sequence bits, chaining position and last reply carry over from one block to the next. The
 * recorded commands are later filtered by the query methods, so tests can check what the driver
 * sent.
 */
#include "block_reader.h"

#include <algorithm>

namespace vktest {

namespace ccid = emu::ccid;

namespace {

constexpr std::uint8_t kEscapeBlock = 0x1A;
constexpr std::uint8_t kReaderByte = 0x00;

std::uint8_t lrcOf(const Bytes& bytes) {
    std::uint8_t x = 0;
    for (std::uint8_t b : bytes) x ^= b;
    return x;
}

// Four bytes are the fixed cost of a block: NAD, PCB, LEN and LRC. 00 C1 01 FE 3E passes, as 1 + 4
// is its size and the first four bytes XOR to 3E.
bool wellFormed(const Bytes& block) {
    if (block.size() < 4 || block[2] + 4u != block.size()) return false;
    return lrcOf(Bytes(block.begin(), block.end() - 1)) == block.back();
}

}  // namespace

Bytes t1Block(std::uint8_t nad, std::uint8_t pcb, const Bytes& inf) {
    Bytes block{nad, pcb, static_cast<std::uint8_t>(inf.size())};
    block.insert(block.end(), inf.begin(), inf.end());
    block.push_back(lrcOf(block));
    return block;
}

// Every reply of the card passes through here, so that last_ holds what a retransmission must
// repeat.
Bytes T1TestCard::send(const Bytes& block) {
    last_ = block;
    return block;
}

Bytes T1TestCard::rBlock(std::uint8_t error) const {
    return t1Block(0, static_cast<std::uint8_t>(0x80 | (expected_ << 4) | error));
}

Bytes T1TestCard::nextChunk() {
    // With an IFSD of 32, a 70-byte response leaves as 32, 32 and 6 bytes; starting from ns_ = 0
    // the PCBs are 0x20, 0x60 and 0x00. An empty response still yields one I-block, with no data.
    const std::size_t size = std::min<std::size_t>(ifsd_, response_.size() - sent_);
    const Bytes chunk(response_.begin() + sent_, response_.begin() + sent_ + size);
    sent_ += size;
    const bool more = sent_ < response_.size();
    const auto pcb = static_cast<std::uint8_t>((ns_ << 6) | (more ? 0x20 : 0));
    ns_ ^= 1;
    return send(t1Block(0, pcb, chunk));
}

Bytes T1TestCard::receive(const Bytes& block) {
    if (!wellFormed(block)) return send(rBlock(0x01));
    const std::uint8_t pcb = block[1];
    const Bytes inf(block.begin() + 3, block.end() - 1);

    if ((pcb & 0x80) == 0) {                                    // I-block
        // Returning before the command is touched keeps a repeated block from being appended twice
        // or running the application again.
        if (((pcb >> 6) & 1) != expected_) return send(last_);  // a repetition
        expected_ ^= 1;
        command_.insert(command_.end(), inf.begin(), inf.end());
        if (pcb & 0x20) return send(rBlock());
        apdus.push_back(command_);
        response_ = application(command_);
        command_.clear();
        sent_ = 0;
        // The response is already computed and sent_ is 0, so the S(WTX response) only has to
        // fetch the first chunk. Clearing the multiplier limits the extension to one answer.
        if (wtxBeforeAnswer != 0) {
            const std::uint8_t multiplier = wtxBeforeAnswer;
            wtxBeforeAnswer = 0;
            return send(t1Block(0, 0xC3, {multiplier}));
        }
        return nextChunk();
    }
    if ((pcb & 0xC0) == 0x80) {  // R-block: the next block of the card's chain, or the last again
        // nextChunk has already flipped ns_, so an N(R) equal to it acknowledges the chunk just
        // sent. After a first chunk with N(S) = 0, R-block 0x90 brings the next chunk and 0x80 the
        // same one again.
        const bool inChain = sent_ != 0 && sent_ < response_.size();
        if (inChain && ((pcb >> 4) & 1) == ns_) return nextChunk();
        return send(last_);
    }
    if ((pcb & 0x20) == 0) {  // S-block request: answered with its response
        // A resynchronisation restarts both directions at sequence number 0, but leaves the IFSD
        // as it was.
        if ((pcb & 0x1F) == 0) expected_ = ns_ = 0;
        if ((pcb & 0x1F) == 1 && !inf.empty()) ifsd_ = inf[0];
        return send(t1Block(0, static_cast<std::uint8_t>(pcb | 0x20), inf));
    }
    if (pcb == 0xE3) return nextChunk();  // S(WTX response): the answer it was waiting for
    return send(last_);
}

std::vector<Bytes> BlockReader::escapes(std::uint8_t code) const {
    std::vector<Bytes> out;
    for (const auto& c : commands) {
        // A command of only a header has no code byte to compare, hence the strict bound;
        // transfers() accepts that size and reports it as an empty entry.
        if (c.bytes.size() <= ccid::kHeaderSize || c.bytes[0] != ccid::PC_to_RDR_Escape) continue;
        if (c.bytes[ccid::kHeaderSize] != code) continue;
        out.emplace_back(c.bytes.begin() + ccid::kHeaderSize + 1, c.bytes.end());
    }
    return out;
}

std::vector<Bytes> BlockReader::transfers() const {
    std::vector<Bytes> out;
    for (const auto& c : commands) {
        if (c.bytes.size() >= ccid::kHeaderSize && c.bytes[0] == ccid::PC_to_RDR_XfrBlock)
            out.emplace_back(c.bytes.begin() + ccid::kHeaderSize, c.bytes.end());
    }
    return out;
}

namespace {

bool isAnnouncement(const Bytes& block) {
    return block.size() > 1 && (block[1] == 0xC0 || block[1] == 0xC1);
}

}  // namespace

std::vector<Bytes> BlockReader::exchangeBlocks() const {
    std::vector<Bytes> out;
    for (auto& block : blocks()) {
        if (!isAnnouncement(block)) out.push_back(block);
    }
    return out;
}

ReaderAnswer BlockReader::exchangeBlock(const Bytes& block) {
    // The card handles the block before intercept is asked, so a replaced answer acts like a reply
    // lost on the way back: the card has moved on, and a repeated I-block gets its stored reply.
    const Bytes cardBlock = card.receive(block);
    const std::size_t n = isAnnouncement(block) ? kAnnouncement : blockExchanges_++;
    if (intercept) {
        if (auto replaced = intercept(n, block, cardBlock)) return *replaced;
    }
    Bytes data{kReaderByte};
    data.insert(data.end(), cardBlock.begin(), cardBlock.end());
    return ReaderAnswer{data};
}

void BlockReader::execute(const emu::ReceivedCommand& received, emu::ReplyPlan& plan) {
    const Bytes bytes(received.bytes.begin(), received.bytes.end());
    // Recorded before the header is parsed, so even a malformed command shows up; the time-out is
    // copied now because the driver's record can change between exchanges.
    commands.push_back({bytes, reader_.ReplyTimeout});
    const auto header = ccid::parseHeader(bytes);
    if (!header) return;
    const Bytes data(bytes.begin() + ccid::kHeaderSize, bytes.end());

    ReaderAnswer answer;
    if (header->type == ccid::PC_to_RDR_XfrBlock) {
        answer = transfer(data);
    } else if (header->type == ccid::PC_to_RDR_Escape && !data.empty() && data[0] == kEscapeBlock) {
        answer = exchangeBlock(Bytes(data.begin() + 1, data.end()));
    } else if (header->type != ccid::PC_to_RDR_Escape) {
        answer = ReaderAnswer::failure(ccid::CMD_NOT_SUPPORTED);
    }  // the reader's other escapes (the waiting time extension) just succeed

    const bool failed = answer.failed;
    ccid::ReplyHeader reply;
    reply.type = ccid::replyTypeFor(header->type);
    // The length must agree with the bytes appended below: a failure carries none, even if the
    // answer holds data.
    reply.length = static_cast<std::uint32_t>(failed ? 0 : answer.data.size());
    reply.slot = header->slot;
    reply.seq = header->seq;
    reply.status =
        ccid::makeStatus(answer.icc, failed ? ccid::CommandStatus::Failed : ccid::CommandStatus::Processed);
    reply.error = answer.error;
    // The header is written in place, so the buffer needs its full size first; the data then
    // follows it.
    plan.reply.resize(ccid::kHeaderSize);
    ccid::writeReplyHeader(plan.reply.data(), reply);
    if (!failed) plan.reply.insert(plan.reply.end(), answer.data.begin(), answer.data.end());
    plan.timeExtensions = answer.timeExtensions;
}

}  // namespace vktest
