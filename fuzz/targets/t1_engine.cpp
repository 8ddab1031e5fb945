// The library's T=1 engine against a card whose every block comes from the input. The input
// sets up the session (IFSC, IFSD, LRC or CRC, the NAD the card sends, how large the carried
// blocks and the caller's buffers are), then gives commands; for each block the engine builds,
// one byte chooses the card's answer: the block a sound card would send, a block made from
// fields of the input with a right or wrong EDC, raw bytes, nothing, or more than the buffer.
//
// Whatever the card does, every command must end with one of the statuses the engine
// documents, leave the engine ready for the next one, report no more than the caller's buffer
// holds, write no block past the carried buffer's size, and end soon once the input has no more
// to give (a card that stays silent is given up after a bounded number of tries).
#include <smclib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_target.h"
#include "smclib/t1_block.h"

namespace {

namespace t1 = smclib::t1;
using Bytes = std::vector<UCHAR>;

constexpr ULONG kHeader = 8;
constexpr UCHAR kSentinel = 0xA5;
constexpr ULONG kUntouched = 0xDEAD;
constexpr unsigned kCommands = 4;
// Once the input has run out the card answers nothing; retransmissions and resynchronisation
// take far fewer blocks than this before the engine gives up.
constexpr unsigned kBlocksAfterInput = 32;
// The input holds at most a few thousand answers; this only stops a runaway loop.
constexpr unsigned kBlocksPerCommand = 70000;

struct Session {
    bool crc = false;
    UCHAR nad = 0;  // what the card puts in its blocks' NAD
    ULONG requestSize = 0;
    ULONG replySize = 0;
};

bool usesCrc(const SMARTCARD_EXTENSION& e) {
    return (e.CardCapabilities.T1.EDC & 1) != 0;
}

Bytes withEdc(Bytes bytes, bool crc) {
    if (!crc) {
        bytes.push_back(t1::lrc(bytes.data(), static_cast<ULONG>(bytes.size())));
        return bytes;
    }
    const USHORT value = t1::crc16(bytes.data(), static_cast<ULONG>(bytes.size()));
    bytes.push_back(static_cast<UCHAR>(value & 0xFF));
    bytes.push_back(static_cast<UCHAR>(value >> 8));
    return bytes;
}

Bytes frame(UCHAR nad, UCHAR pcb, const Bytes& inf) {
    Bytes bytes;
    bytes.push_back(nad);
    bytes.push_back(pcb);
    bytes.push_back(static_cast<UCHAR>(inf.size()));
    for (UCHAR b : inf) bytes.push_back(b);
    return bytes;
}

// What a card that follows the protocol answers to `sent` (a block the engine built): the
// response to an S-request, an acknowledgement of a chained I-block, else an I-block of the
// response (chained when `more`) with the card's next sequence number.
Bytes soundAnswer(const Bytes& sent, UCHAR nad, UCHAR* cardSequence, bool more, const Bytes& inf) {
    const UCHAR pcb = sent[1];
    if ((pcb & 0xC0) == t1::kSBlock) return frame(nad, static_cast<UCHAR>(pcb | t1::kSResponse),
                                                   Bytes(sent.begin() + 3, sent.begin() + 3 + sent[2]));
    if ((pcb & 0x80) == 0 && (pcb & t1::kIBlockMore) != 0) {
        const UCHAR nr = static_cast<UCHAR>(((pcb >> 6) & 1) ^ 1);
        return frame(nad, static_cast<UCHAR>(t1::kRBlock | nr << 4), {});
    }
    Bytes body = inf;
    if (body.empty()) body = {0x90, 0x00};
    const UCHAR ns = *cardSequence;
    *cardSequence ^= 1;
    return frame(nad, static_cast<UCHAR>(ns << 6 | (more ? t1::kIBlockMore : 0)), body);
}

// The card's answer to `sent`, written into the record's reply buffer.
void answer(vkfuzz::Input& in, SMARTCARD_EXTENSION& e, const Session& s, const Bytes& sent, UCHAR* cardSequence) {
    SMARTCARD_REPLY& reply = e.SmartcardReply;
    reply.BufferLength = 0;
    if (in.empty()) return;  // silence
    Bytes bytes;
    const UCHAR how = in.byte();
    switch (how % 8) {
        case 0:
        case 1:
        case 2:
            bytes = withEdc(soundAnswer(sent, s.nad, cardSequence, (how & 0x10) != 0, in.block(254)), s.crc);
            break;
        case 3: {  // fields from the input: PCB, then the information field
            const UCHAR pcb = in.byte();
            bytes = withEdc(frame(s.nad, pcb, in.block(255)), s.crc);
            break;
        }
        case 4: {  // the same with its EDC damaged
            const UCHAR pcb = in.byte();
            bytes = withEdc(frame(s.nad, pcb, in.block(255)), s.crc);
            bytes.back() ^= static_cast<UCHAR>(1 | in.byte());
            break;
        }
        case 5:
            bytes = in.block(255);
            break;
        case 6:
            return;  // nothing came
        default:
            // A driver that says more came than its buffer holds.
            reply.BufferLength = reply.BufferSize + 1 + in.byte();
            return;
    }
    const ULONG n = std::min<ULONG>(static_cast<ULONG>(bytes.size()), reply.BufferSize);
    if (n != 0) std::memcpy(reply.Buffer, bytes.data(), n);
    reply.BufferLength = n;
}

bool documentedEnd(NTSTATUS status) {
    return status == STATUS_SUCCESS || status == STATUS_BUFFER_TOO_SMALL || status == STATUS_DEVICE_PROTOCOL_ERROR ||
           status == STATUS_CANCELLED || status == STATUS_INVALID_DEVICE_STATE || status == STATUS_INVALID_PARAMETER;
}

// The pool buffers are larger than the sizes the engine is told; nothing past those may change.
void checkUntouched(const UCHAR* buffer, ULONG from, ULONG to, const char* which) {
    for (ULONG i = from; i < to; ++i) {
        if (buffer[i] != kSentinel) vkfuzz::fail(std::string("the engine wrote past the ") + which + " buffer's size");
    }
}

// A retransmission repeats its block unchanged after the card lowered its IFSC, so an I-block
// is held to the largest IFSC of the command.
void checkBuilt(const SMARTCARD_EXTENSION& e, ULONG allocated, UCHAR largestIfsc) {
    const SMARTCARD_REQUEST& out = e.SmartcardRequest;
    if (out.BufferLength > out.BufferSize) vkfuzz::fail("a block longer than the request buffer");
    checkUntouched(out.Buffer, out.BufferSize, allocated, "request");
    t1::Block block{};
    const t1::Fault fault = t1::parse(out.Buffer, out.BufferLength, usesCrc(e), t1::kLargestIfs, &block);
    if (fault != t1::Fault::None) vkfuzz::fail("the engine built a block it would not take itself");
    if (block.kind == t1::Kind::I && block.len > largestIfsc)
        vkfuzz::fail("an I-block longer than the card's IFSC");
}

// `refused`: the request was turned down before any block went, and reports nothing itself.
void checkEnded(const SMARTCARD_EXTENSION& e, NTSTATUS status, ULONG information, ULONG replyLength, bool refused) {
    if (!documentedEnd(status)) vkfuzz::fail("a command ended with an undocumented status " + std::to_string(status));
    if (e.T1.State != T1_START) vkfuzz::fail("a command ended with the engine not back at its start");
    if (e.T1.WaitForReply) vkfuzz::fail("a command ended still waiting for a reply");
    if (status == STATUS_SUCCESS && (information < kHeader || information > replyLength))
        vkfuzz::fail("a response reported larger than the caller's buffer");
    if (status != STATUS_SUCCESS && information != 0 && !(refused && information == kUntouched))
        vkfuzz::fail("a failed command reported bytes");
}

struct Command {
    Bytes request;
    Bytes reply;
    bool shared;  // one system buffer for both, as the library's callers hand it
};

Command makeCommand(vkfuzz::Input& in) {
    Command c;
    const unsigned length = in.u16() % 1200;
    c.request.assign(kHeader, 0);
    c.request[0] = 2;
    c.request[4] = 8;
    for (unsigned i = 0; i < length; ++i) c.request.push_back(static_cast<UCHAR>(i * 7 + 1));
    const unsigned replyLength = in.u16() % 1200;
    c.shared = in.flag();
    c.reply.assign(c.shared ? std::max<std::size_t>(replyLength, c.request.size()) : replyLength, 0xEE);
    if (c.shared) std::copy(c.request.begin(), c.request.end(), c.reply.begin());
    return c;
}

void runCommand(vkfuzz::Input& in, SMARTCARD_EXTENSION& e, const Session& s) {
    Command c = makeCommand(in);
    ULONG information = kUntouched;
    auto& io = e.IoRequest;
    io.RequestBuffer = c.shared ? c.reply.data() : c.request.data();
    io.RequestBufferLength = static_cast<ULONG>(c.request.size());
    io.ReplyBuffer = c.reply.empty() ? nullptr : c.reply.data();
    io.ReplyBufferLength = static_cast<ULONG>(c.reply.size());
    io.Information = &information;

    UCHAR cardSequence = in.byte() & 1;
    unsigned afterInput = 0;
    UCHAR largestIfsc = 0;
    for (unsigned blocks = 0; blocks < kBlocksPerCommand; ++blocks) {
        e.SmartcardRequest.BufferLength = 0;
        NTSTATUS status = SmartcardT1Request(&e);
        if (status != STATUS_SUCCESS)
            return checkEnded(e, status, information, io.ReplyBufferLength, blocks == 0);
        largestIfsc = std::max(largestIfsc, e.T1.IFSC);
        checkBuilt(e, s.requestSize, largestIfsc);
        const Bytes sent(e.SmartcardRequest.Buffer, e.SmartcardRequest.Buffer + e.SmartcardRequest.BufferLength);
        if (in.empty() && ++afterInput > kBlocksAfterInput) return vkfuzz::fail("the engine never gives up on a silent card");
        answer(in, e, s, sent, &cardSequence);
        status = SmartcardT1Reply(&e);
        checkUntouched(e.SmartcardReply.Buffer, e.SmartcardReply.BufferSize, s.replySize, "reply");
        if (status != STATUS_MORE_PROCESSING_REQUIRED)
            return checkEnded(e, status, information, io.ReplyBufferLength, false);
    }
    vkfuzz::fail("a command that never ends");
}

}  // namespace

VK_FUZZ_TARGET(t1_engine) {
    vkfuzz::Input in(data, size);
    SMARTCARD_EXTENSION e;
    std::memset(&e, 0, sizeof(e));
    e.Version = SMCLIB_VERSION;
    e.SmartcardRequest.BufferSize = MIN_BUFFER_SIZE + in.below(64);
    e.SmartcardReply.BufferSize = MIN_BUFFER_SIZE + in.below(64);
    e.ReaderCapabilities.SupportedProtocols = SCARD_PROTOCOL_T1;
    e.ReaderCapabilities.MaxIFSD = 254;
    if (SmartcardInitialize(&e) != STATUS_SUCCESS) {
        vkfuzz::fail("the library would not initialise a sound record");
        return 0;
    }
    Session s;
    s.requestSize = e.SmartcardRequest.BufferSize;
    s.replySize = e.SmartcardReply.BufferSize;
    std::memset(e.SmartcardRequest.Buffer, kSentinel, s.requestSize);
    std::memset(e.SmartcardReply.Buffer, kSentinel, s.replySize);
    // A driver may carry smaller blocks than the library's buffers hold.
    if (in.flag()) e.SmartcardRequest.BufferSize = in.below(s.requestSize);
    if (in.flag()) e.SmartcardReply.BufferSize = in.below(s.replySize);

    const UCHAR options = in.byte();
    s.crc = (options & 1) != 0;
    s.nad = (options & 2) != 0 ? in.byte() : 0;
    e.CardCapabilities.T1.EDC = s.crc ? 1 : 0;
    e.CardCapabilities.T1.IFSC = in.byte();
    e.T1.IFSC = e.CardCapabilities.T1.IFSC;
    e.T1.IFSD = in.byte();
    e.T1.State = T1_INIT;

    for (unsigned i = 0; i < kCommands && !in.empty(); ++i) runCommand(in, e, s);
    SmartcardExit(&e);
    vkfuzz::expectPlatformClean("t1_engine");
    return 0;
}
