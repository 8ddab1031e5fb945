// The card's T=0 procedure as a machine over the units the reader sends: a header, then data
// after each acknowledgement, then the card's answer once its owner has it.
#include "emu/card/t0_card.h"

#include <algorithm>

namespace emu {
namespace {

constexpr std::size_t kHeaderSize = 5;
constexpr std::size_t kMaxShortLength = 256;
constexpr std::uint8_t kOffsetIns = 1;
constexpr std::uint8_t kOffsetP3 = 4;

std::uint8_t shortLengthByte(std::size_t length) {
    return static_cast<std::uint8_t>(length & 0xFF);  // 256 is 00
}

}  // namespace

// The instructions of ISO/IEC 7816-4 whose P3 is Le: the card sends data after its ACK. Their
// odd forms (B1, B3, CB) carry the offset or tag in a data object, so they take data in and
// their response waits for GET RESPONSE.
bool T0Card::isOutgoing(std::uint8_t ins) {
    switch (ins) {
        case 0x84:  // GET CHALLENGE
        case 0xB0:  // READ BINARY
        case 0xB2:  // READ RECORD
        case kGetResponseIns:
        case 0xCA:  // GET DATA
            return true;
        default:
            return false;
    }
}

void T0Card::reset() {
    phase_ = Phase::Header;
    header_.clear();
    data_.clear();
    pending_.clear();
    pendingSw_.clear();
}

T0Card::Step T0Card::receive(std::span<const std::uint8_t> bytes) {
    record(true, bytes);
    if (phase_ == Phase::Data) return finish(onData(bytes));
    // A header while the card still waits for its answer means the owner gave up on it.
    phase_ = Phase::Header;
    return finish(onHeader(bytes));
}

T0Card::Step T0Card::onHeader(std::span<const std::uint8_t> header) {
    if (header.size() != kHeaderSize) return {statusWord(0x67, 0x00), std::nullopt};
    nullsNow_ = settings_.nulls;
    if (nullFaults_.take())
        nullsNow_ = static_cast<std::uint8_t>(std::min(255, nullsNow_ + nullFaults_.value));
    oneByteNow_ = oneByteFaults_.take() || settings_.oneByte;
    header_.assign(header.begin(), header.end());
    const std::uint8_t ins = header[kOffsetIns];
    const std::uint8_t p3 = header[kOffsetP3];
    // 6X and 9X would read as a status word in the procedure byte's place.
    if ((ins & 0xF0) == 0x60 || (ins & 0xF0) == 0x90) return {statusWord(0x6D, 0x00), std::nullopt};
    if (ins == kGetResponseIns) return getResponse(p3 == 0 ? kMaxShortLength : p3);
    // Any other command ends what was waiting for GET RESPONSE.
    pending_.clear();
    pendingSw_.clear();
    if (isOutgoing(ins)) {
        phase_ = Phase::Answering;
        return {{}, header_};
    }
    if (p3 == 0) {
        phase_ = Phase::Answering;
        return {{}, Bytes(header_.begin(), header_.begin() + kOffsetP3)};
    }
    expected_ = p3;
    data_.clear();
    phase_ = Phase::Data;
    Step step;
    acknowledge(step.reply);
    return step;
}

T0Card::Step T0Card::onData(std::span<const std::uint8_t> bytes) {
    data_.insert(data_.end(), bytes.begin(), bytes.end());
    if (data_.size() > expected_) {
        phase_ = Phase::Header;
        return {statusWord(0x67, 0x00), std::nullopt};
    }
    Step step;
    if (data_.size() < expected_) {
        // After INS the reader sends the rest at its pace; after INS xor FF the card asks again.
        if (oneByteNow_) acknowledge(step.reply);
        return step;
    }
    phase_ = Phase::Answering;
    Bytes command = header_;
    command.insert(command.end(), data_.begin(), data_.end());
    step.command = std::move(command);
    return step;
}

void T0Card::nullsInto(Bytes& out) {
    out.insert(out.end(), nullsNow_, kT0Null);
}

void T0Card::acknowledge(Bytes& out) {
    nullsInto(out);
    const std::uint8_t ins = header_[kOffsetIns];
    out.push_back(oneByteNow_ ? static_cast<std::uint8_t>(ins ^ 0xFF) : ins);
}

// Waiting response data, `wanted` bytes of it, after one ACK for all or one per byte; what is
// left is announced with 61xx.
T0Card::Step T0Card::getResponse(std::size_t wanted) {
    if (pending_.empty()) return {statusWord(0x69, 0x85), std::nullopt};
    const std::size_t have = std::min(pending_.size(), kMaxShortLength);
    Step step;
    nullsInto(step.reply);
    if (wanted > have) {
        step.reply.push_back(0x6C);
        step.reply.push_back(shortLengthByte(have));
        return step;
    }
    const std::uint8_t ins = header_[kOffsetIns];
    for (std::size_t i = 0; i < wanted; ++i) {
        if (oneByteNow_ || i == 0)
            step.reply.push_back(oneByteNow_ ? static_cast<std::uint8_t>(ins ^ 0xFF) : ins);
        step.reply.push_back(pending_[i]);
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(wanted));
    if (!pending_.empty()) {
        step.reply.push_back(0x61);
        step.reply.push_back(shortLengthByte(std::min(pending_.size(), kMaxShortLength)));
        return step;
    }
    step.reply.insert(step.reply.end(), pendingSw_.begin(), pendingSw_.end());
    pendingSw_.clear();
    return step;
}

std::optional<T0Card::Bytes> T0Card::answer(std::span<const std::uint8_t> response) {
    if (phase_ != Phase::Answering) return std::nullopt;
    phase_ = Phase::Header;
    // An answer too short to end in a status word is a card fault of its own: 6F00.
    const bool hasSw = response.size() >= 2;
    const Bytes sw = hasSw ? Bytes(response.end() - 2, response.end()) : statusWord(0x6F, 0x00);
    const Bytes data = hasSw ? Bytes(response.begin(), response.end() - 2) : Bytes{};
    Step step;
    if (data.empty()) {
        nullsInto(step.reply);
        step.reply.insert(step.reply.end(), sw.begin(), sw.end());
        return finish(std::move(step)).reply;
    }
    pending_ = data;
    pendingSw_ = sw;
    if (!isOutgoing(header_[kOffsetIns])) {
        // Data and command cannot cross in T=0: the response waits for GET RESPONSE.
        nullsInto(step.reply);
        step.reply.push_back(0x61);
        step.reply.push_back(shortLengthByte(std::min(data.size(), kMaxShortLength)));
        return finish(std::move(step)).reply;
    }
    const std::uint8_t p3 = header_[kOffsetP3];
    const std::size_t wanted = p3 == 0 ? kMaxShortLength : p3;
    const std::size_t have = std::min(data.size(), kMaxShortLength);
    if (wanted == have) return finish(getResponse(wanted)).reply;
    // The command comes back with the right P3 and is answered again in full.
    pending_.clear();
    pendingSw_.clear();
    nullsInto(step.reply);
    step.reply.push_back(0x6C);
    step.reply.push_back(shortLengthByte(have));
    return finish(std::move(step)).reply;
}

T0Card::Step T0Card::finish(Step step) {
    if (!step.reply.empty()) record(false, step.reply);
    return step;
}

void T0Card::record(bool fromReader, std::span<const std::uint8_t> bytes) {
    log_.add(fromReader, bytes);
}

bool T0Card::Counter::take() {
    if (remaining == 0) return false;
    if (after > 0) {
        --after;
        return false;
    }
    if (remaining != T0Fault::kEndless) --remaining;
    return true;
}

void T0Card::inject(const T0Fault& fault) {
    const Counter counter{fault.count, fault.after, fault.value};
    switch (fault.kind) {
        case T0Fault::Kind::Nulls:
            nullFaults_ = counter;
            return;
        case T0Fault::Kind::OneByte:
            oneByteFaults_ = counter;
            return;
    }
}

void T0Card::clearFaults() {
    nullFaults_ = oneByteFaults_ = Counter{};
}

}  // namespace emu
