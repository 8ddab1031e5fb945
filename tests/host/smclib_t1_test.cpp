// The library's T=1 engine on its own, against a scripted card: each case gives the blocks
// the engine must send in turn and what the card answers to each (a good block, a damaged
// one, or nothing), after the block sequences of ISO/IEC 7816-3 Annex A.
#include <gtest/gtest.h>
#include <smclib.h>

#include <cstring>
#include <string>
#include <vector>

#include "smclib/t1_block.h"
#include "smclib_fixture.h"

namespace {

using Bytes = std::vector<UCHAR>;

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Blocks without their epilogue, which the runner adds for the case's EDC.
Bytes block(UCHAR pcb, const Bytes& inf = {}) {
    // The prologue is NAD 0, the PCB and LEN. LEN is a single byte, so `inf` must stay within 255
    // bytes or the cast would cut the length short.
    return Bytes{0x00, pcb, static_cast<UCHAR>(inf.size())} + inf;
}
// The send sequence number sits in bit 0x40 and the "more blocks follow" flag in bit 0x20, so I(1,
// true, ...) has the PCB 0x60.
Bytes I(int ns, bool more, const Bytes& inf) {
    return block(static_cast<UCHAR>(ns << 6 | (more ? 0x20 : 0)), inf);
}
// The receive number sits in bit 0x10 and the error code in the low bits, so R(1, 2) is 0x92. The
// scripts expect error 1 after a block with a wrong EDC and 2 after silence or another fault.
Bytes R(int nr, int error = 0) {
    return block(static_cast<UCHAR>(0x80 | nr << 4 | error));
}
// Takes the whole PCB. A response is its request with bit 0x20 added: 0xC1 is answered by 0xE1,
// and 0xC3 by 0xE3.
Bytes S(UCHAR pcb, const Bytes& inf = {}) {
    return block(pcb, inf);
}

// `n` bytes counting up from `first`.
Bytes run(std::size_t n, UCHAR first) {
    Bytes bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<UCHAR>(first + i);
    return bytes;
}
// The range is half open: part(kLong, 16, 32) gives the 16 bytes at indexes 16 to 31. Both ends
// must lie within `bytes`.
Bytes part(const Bytes& bytes, std::size_t from, std::size_t to) {
    return Bytes(bytes.begin() + from, bytes.begin() + to);
}

// Works out the epilogue with the engine's own lrc() and crc16(), so the block cases alone would
// not notice an error in those. The last test of this file checks them against fixed values.
Bytes withEdc(Bytes bytes, bool crc) {
    if (!crc) {
        bytes.push_back(smclib::t1::lrc(bytes.data(), static_cast<ULONG>(bytes.size())));
        return bytes;
    }
    const USHORT value = smclib::t1::crc16(bytes.data(), static_cast<ULONG>(bytes.size()));
    // The CRC goes out low byte first: 0x906E is sent as 0x6E, 0x90.
    bytes.push_back(static_cast<UCHAR>(value & 0xFF));
    bytes.push_back(static_cast<UCHAR>(value >> 8));
    return bytes;
}

// What the card does with the block it was sent.
struct Answer {
    // Tells answer() how to present `block` to the engine. Nothing gives a reply of length 0, and
    // Oversized a length one above the reply buffer's size.
    enum How { Good, BadEdc, Raw, Nothing, Oversized } how;
    Bytes block;  // without epilogue, except for Raw, which is sent as it stands
};
Answer good(const Bytes& b) {
    return {Answer::Good, b};
}
Answer damaged(const Bytes& b) {
    return {Answer::BadEdc, b};
}
Answer raw(const Bytes& b) {
    return {Answer::Raw, b};
}
const Answer kNothing = {Answer::Nothing, {}};
const Answer kTooLong = {Answer::Oversized, {}};

// One turn of the script: the block the engine has to build and what it then receives. exchange()
// takes the steps strictly in order.
struct Step {
    Bytes sent;  // the block the engine must build, without epilogue
    Answer answer;
};

const Bytes kSelect = {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00};
const Bytes kOk = {0x90, 0x00};
const Bytes kLong = run(40, 0x10);     // a command of 40 bytes
const Bytes kThirty = run(30, 0x40);   // and of 30
const Bytes kTwenty = run(20, 0x80);   // and of 20

// A reader's record with the engine in it, the caller's buffers, and the card's script.
class Engine {
public:
    // IFSC goes in twice, into the card's capabilities and into the T1 state, and both start
    // equal. A card may ask for a smaller size during a case: the one that resynchronises after a
    // change from 16 to 8 expects blocks of 16 again.
    Engine(UCHAR ifsc = 32, bool crc = false) : crc_(crc) {
        EXPECT_EQ(record_.status, STATUS_SUCCESS);
        e().CardCapabilities.T1.IFSC = ifsc;
        e().CardCapabilities.T1.EDC = crc ? 1 : 0;
        e().T1.IFSC = ifsc;
        e().T1.IFSD = 254;
        e().IoRequest.Information = &information_;
    }

    SMARTCARD_EXTENSION& e() { return record_.extension; }

    // Sets up the caller's side of a command and leaves the T1 state alone, so several commands in
    // a row form one session. The two vectors may move when they are assigned, which is why the
    // pointers are set again each time. The default reply size is 8 bytes of header and 300 of
    // response.
    void command(const Bytes& apdu, std::size_t replySize = 8 + 300) {
        request_ = Bytes{0x02, 0x00, 0x00, 0x00, 0x08, 0x00, 0x00, 0x00} + apdu;
        reply_.assign(replySize, 0xEE);
        e().IoRequest.RequestBuffer = request_.data();
        e().IoRequest.RequestBufferLength = static_cast<ULONG>(request_.size());
        e().IoRequest.ReplyBuffer = reply_.data();
        e().IoRequest.ReplyBufferLength = static_cast<ULONG>(reply_.size());
        // A value that is neither 0 nor a likely length, so the checks after an exchange show that
        // the engine wrote the result itself.
        information_ = 0xDEAD;
    }

    // Builds the next block; the bytes, or nothing when the request failed.
    Bytes requestBlock(NTSTATUS* status = nullptr) {
        // The engine appends at BufferLength, so without this reset each block would follow the
        // one before it and the comparison with the script would fail.
        e().SmartcardRequest.BufferLength = 0;
        const NTSTATUS s = SmartcardT1Request(&e());
        if (status != nullptr) *status = s;
        if (!NT_SUCCESS(s)) return {};
        return Bytes(e().SmartcardRequest.Buffer, e().SmartcardRequest.Buffer + e().SmartcardRequest.BufferLength);
    }

    // Puts the card's answer into SmartcardReply as a driver would and hands it to the engine. The
    // status says whether another block must be built, STATUS_MORE_PROCESSING_REQUIRED, or how the
    // command ended.
    NTSTATUS answer(const Answer& a) {
        const bool crc = crc_;
        SMARTCARD_REPLY& in = e().SmartcardReply;
        Bytes bytes = a.how == Answer::Raw ? a.block : withEdc(a.block, crc);
        // Flipping one bit of the last byte spoils the LRC, or the high byte of the CRC, and
        // leaves prologue and data intact, so the EDC is the one thing wrong with the block.
        if (a.how == Answer::BadEdc) bytes.back() ^= 0x01;
        if (a.how == Answer::Nothing) bytes.clear();
        std::memcpy(in.Buffer, bytes.data(), bytes.size());
        // The oversized answer merely claims its length and the buffer is not overrun. The engine
        // has to reject it by the length, before it reads that many bytes.
        in.BufferLength = a.how == Answer::Oversized ? in.BufferSize + 1 : static_cast<ULONG>(bytes.size());
        return SmartcardT1Reply(&e());
    }

    // The state code of the block just built: the PCB for an S-block.
    static UCHAR stateFor(const Bytes& sent) {
        const UCHAR pcb = sent[1];
        // The two top bits tell the kinds apart: 0x60 has bit 0x80 clear and is an I-block, 0x92
        // masked with 0xC0 gives 0x80 and is an R-block, and 0xE1 keeps both bits and is its own
        // state code.
        if ((pcb & 0x80) == 0) return T1_I_BLOCK;
        if ((pcb & 0xC0) == 0x80) return T1_R_BLOCK;
        return pcb;
    }

    // Runs the steps; the status of the last reply. With `correct`, the state is put back from
    // 0xE1 to 2 before a reply, as a driver that carries the blocks may do.
    NTSTATUS exchange(const std::vector<Step>& steps, bool correct = false) {
        const bool crc = crc_;
        // An empty script must not pass for a success.
        NTSTATUS status = STATUS_UNSUCCESSFUL;
        for (std::size_t i = 0; i < steps.size(); ++i) {
            SCOPED_TRACE("block " + std::to_string(i));
            NTSTATUS built;
            const Bytes sent = requestBlock(&built);
            EXPECT_EQ(built, STATUS_SUCCESS);
            EXPECT_EQ(sent, withEdc(steps[i].sent, crc));
            // Once a block differs from the script, the answers that follow no longer fit what the
            // engine sent, so the run stops here instead of reporting a string of follow-on
            // failures.
            if (sent != withEdc(steps[i].sent, crc)) return STATUS_UNSUCCESSFUL;
            EXPECT_EQ(e().T1.State, stateFor(sent));
            // This concerns the answer to an IFS request that the card made in place of replying
            // to an I-block. The engine's own request has the state 0xC1 and is left alone.
            if (correct && e().T1.State == 0xE1 && e().T1.PrevState == T1_I_BLOCK) e().T1.State = T1_I_BLOCK;
            status = answer(steps[i].answer);
            // Each reply but the last must ask for another block. The last status is returned
            // unjudged, because it is the outcome the case wants to check.
            if (i + 1 < steps.size()) {
                EXPECT_EQ(status, STATUS_MORE_PROCESSING_REQUIRED);
                if (status != STATUS_MORE_PROCESSING_REQUIRED) return status;
            }
        }
        return status;
    }

    // The first command of a session announces the IFSD; most cases start after that.
    void announce() {
        // The first request yields the IFS block and not the command. The size of 254 is the one
        // the constructor sets, so a test with another IFSD has to script this exchange itself.
        command(kSelect);
        EXPECT_EQ(requestBlock(), withEdc(S(0xC1, {254}), crc_));
        EXPECT_EQ(answer(good(S(0xE1, {254}))), STATUS_MORE_PROCESSING_REQUIRED);
        // Drops the pending SELECT before its I-block is built. No sequence number has been used,
        // so the next command starts with I(0, ...).
        e().T1.State = T1_START;
    }

    // Leaves out the eight header bytes. `information_` must be at least 8 and no more than the
    // reply's size, or the range is invalid, so callers check it first.
    Bytes response() const { return Bytes(reply_.begin() + 8, reply_.begin() + information_); }
    Bytes replyHeader() const { return part(reply_, 0, 8); }
    Bytes requestHeader() const { return part(request_, 0, 8); }
    ULONG information() const { return information_; }

private:
    smctest::Record record_;
    Bytes request_, reply_;
    ULONG information_ = 0;
    bool crc_;
};

// One scripted command on an engine of its own. `response` is what the caller should get after the
// header, and `replySize` counts that header too.
struct Case {
    const char* name;
    Bytes command;
    UCHAR ifsc;
    bool crc;
    bool fresh;  // the IFSD not yet announced
    // A script carries the engine's limits in its length. A block that gets no usable answer is
    // followed by three more tries, then by S(0xC0), itself sent up to three times before the
    // command fails. After S(0xE0) the IFSD is announced again and the command restarts from its
    // first byte with I(0, ...), unless part of the response has already come, which ends it with
    // an error.
    std::vector<Step> steps;
    NTSTATUS status;
    Bytes response;
    std::size_t replySize = 8 + 300;
};

// An R-block names the I-block its sender expects next. While the engine chains, R(1) after I(0,
// true, ...) acknowledges that block and brings I(1, ...), whereas R(0) asks for the same block
// again. In the other direction the engine answers a chained I(0, true, ...) with R(1), and
// repeats that number with an error code when the next block is lost or damaged. Every chained
// command block ends at IFSC: 40 bytes with an IFSC of 16 go out as 16, 16 and 8.
std::vector<Case> cases() {
    // `r1` and `r2` are chained parts and `r3` closes the chain with the status word. `r1` + `r3`
    // is 32 + 4 = 36 bytes, so a reply buffer of 8 + 35 is one byte short and 8 + 36 just fits.
    const Bytes r1 = run(32, 0x20), r2 = run(32, 0x60), r3 = Bytes{0x01, 0x02} + kOk;
    const Bytes ok = Bytes{0x6F, 0x00} + kOk;
    return {
        {"one block each way", kSelect, 32, false, false, {{I(0, false, kSelect), good(I(0, false, ok))}},
         STATUS_SUCCESS, ok},
        {"one block each way with CRC", kSelect, 32, true, false, {{I(0, false, kSelect), good(I(0, false, ok))}},
         STATUS_SUCCESS, ok},
        {"a new session announces the IFSD first", kSelect, 32, false, true,
         {{S(0xC1, {254}), good(S(0xE1, {254}))}, {I(0, false, kSelect), good(I(0, false, kOk))}}, STATUS_SUCCESS,
         kOk},
        {"a damaged answer to the IFS request has it sent again", kSelect, 32, false, true,
         {{S(0xC1, {254}), damaged(S(0xE1, {254}))},
          {S(0xC1, {254}), good(S(0xE1, {32}))},
          {S(0xC1, {254}), good(S(0xE1, {254}))},
          {I(0, false, kSelect), good(I(0, false, kOk))}},
         STATUS_SUCCESS, kOk},
        {"the command chained by IFSC", kLong, 16, false, false,
         {{I(0, true, part(kLong, 0, 16)), good(R(1))},
          {I(1, true, part(kLong, 16, 32)), good(R(0))},
          {I(0, false, part(kLong, 32, 40)), good(I(0, false, kOk))}},
         STATUS_SUCCESS, kOk},
        {"the response chained by the card", kSelect, 32, false, false,
         {{I(0, false, kSelect), good(I(0, true, r1))}, {R(1), good(I(1, true, r2))}, {R(0), good(I(0, false, r3))}},
         STATUS_SUCCESS, r1 + r2 + r3},
        {"chaining both ways", kLong, 32, true, false,
         {{I(0, true, part(kLong, 0, 32)), good(R(1))},
          {I(1, false, part(kLong, 32, 40)), good(I(0, true, r1))},
          {R(1), good(I(1, false, r3))}},
         STATUS_SUCCESS, r1 + r3},
        // Errors on the card's side of a plain exchange.
        {"our I-block lost: the card asks for it", kSelect, 32, false, false,
         {{I(0, false, kSelect), kNothing}, {R(0, 2), good(R(0))}, {I(0, false, kSelect), good(I(0, false, kOk))}},
         STATUS_SUCCESS, kOk},
        {"the card's I-block damaged", kSelect, 32, false, false,
         {{I(0, false, kSelect), damaged(I(0, false, kOk))}, {R(0, 1), good(I(0, false, kOk))}}, STATUS_SUCCESS, kOk},
        {"the card's I-block damaged, CRC", kSelect, 32, true, false,
         {{I(0, false, kSelect), damaged(I(0, false, kOk))}, {R(0, 1), good(I(0, false, kOk))}}, STATUS_SUCCESS, kOk},
        {"the card's I-block lost", kSelect, 32, false, false,
         {{I(0, false, kSelect), kNothing}, {R(0, 2), good(I(0, false, kOk))}}, STATUS_SUCCESS, kOk},
        {"a LEN that does not match the block", kSelect, 32, false, false,
         {{I(0, false, kSelect), raw({0x00, 0x00, 0x05, 0x90, 0x00, 0x95})}, {R(0, 2), good(I(0, false, kOk))}},
         STATUS_SUCCESS, kOk},
        {"an I-block with reserved PCB bits", kSelect, 32, false, false,
         {{I(0, false, kSelect), good(block(0x01, kOk))}, {R(0, 2), good(I(0, false, kOk))}}, STATUS_SUCCESS, kOk},
        {"a NAD other than 0", kSelect, 32, false, false,
         {{I(0, false, kSelect), good(Bytes{0x21, 0x00, 0x02} + kOk)}, {R(0, 2), good(I(0, false, kOk))}},
         STATUS_SUCCESS, kOk},
        {"an I-block out of sequence", kSelect, 32, false, false,
         {{I(0, false, kSelect), good(I(1, false, kOk))}, {R(0, 2), good(I(0, false, kOk))}}, STATUS_SUCCESS, kOk},
        {"an R-block that acknowledges a block that was not chained", kSelect, 32, false, false,
         {{I(0, false, kSelect), good(R(1))}, {R(0, 2), good(I(0, false, kOk))}}, STATUS_SUCCESS, kOk},
        {"the card asking to resynchronise", kSelect, 32, false, false,
         {{I(0, false, kSelect), good(S(0xC0))}, {R(0, 2), good(I(0, false, kOk))}}, STATUS_SUCCESS, kOk},
        {"an S-response to nothing asked", kSelect, 32, false, false,
         {{I(0, false, kSelect), good(S(0xE3, {1}))}, {R(0, 2), good(I(0, false, kOk))}}, STATUS_SUCCESS, kOk},
        {"a block longer than the reply buffer", kSelect, 32, false, false,
         {{I(0, false, kSelect), kTooLong}, {R(0, 2), good(I(0, false, kOk))}}, STATUS_SUCCESS, kOk},
        // Errors while we chain.
        {"the card's acknowledgement lost", kTwenty, 16, false, false,
         {{I(0, true, part(kTwenty, 0, 16)), kNothing},
          {R(0, 2), good(R(1))},
          {I(1, false, part(kTwenty, 16, 20)), good(I(0, false, kOk))}},
         STATUS_SUCCESS, kOk},
        {"the card's acknowledgement damaged", kTwenty, 16, false, false,
         {{I(0, true, part(kTwenty, 0, 16)), damaged(R(1))},
          {R(0, 1), good(R(1))},
          {I(1, false, part(kTwenty, 16, 20)), good(I(0, false, kOk))}},
         STATUS_SUCCESS, kOk},
        {"the card asks for a chained block again", kTwenty, 16, false, false,
         {{I(0, true, part(kTwenty, 0, 16)), good(R(0, 1))},
          {I(0, true, part(kTwenty, 0, 16)), good(R(1))},
          {I(1, false, part(kTwenty, 16, 20)), good(I(0, false, kOk))}},
         STATUS_SUCCESS, kOk},
        {"an I-block where the card owes an acknowledgement", kTwenty, 16, false, false,
         {{I(0, true, part(kTwenty, 0, 16)), good(I(0, false, kOk))},
          {R(0, 2), good(R(1))},
          {I(1, false, part(kTwenty, 16, 20)), good(I(0, false, kOk))}},
         STATUS_SUCCESS, kOk},
        // Errors while the card chains.
        {"a damaged block in the card's chain", kSelect, 32, false, false,
         {{I(0, false, kSelect), good(I(0, true, r1))}, {R(1), damaged(I(1, false, r3))}, {R(1, 1), good(I(1, false, r3))}},
         STATUS_SUCCESS, r1 + r3},
        {"a lost block in the card's chain", kSelect, 32, false, false,
         {{I(0, false, kSelect), good(I(0, true, r1))}, {R(1), kNothing}, {R(1, 2), good(I(1, false, r3))}},
         STATUS_SUCCESS, r1 + r3},
        {"our acknowledgement not understood by the card", kSelect, 32, false, false,
         {{I(0, false, kSelect), good(I(0, true, r1))}, {R(1), good(R(1, 2))}, {R(1), good(I(1, false, r3))}},
         STATUS_SUCCESS, r1 + r3},
        {"a response larger than the reply buffer is received to its end", kSelect, 32, false, false,
         {{I(0, false, kSelect), good(I(0, true, r1))}, {R(1), good(I(1, false, r3))}}, STATUS_BUFFER_TOO_SMALL, {},
         8 + 35},
        {"a response that just fits", kSelect, 32, false, false,
         {{I(0, false, kSelect), good(I(0, true, r1))}, {R(1), good(I(1, false, r3))}}, STATUS_SUCCESS, r1 + r3,
         8 + 36},
        // S-blocks from the card.
        {"waiting time extension", kSelect, 32, false, false,
         {{I(0, false, kSelect), good(S(0xC3, {5}))}, {S(0xE3, {5}), good(I(0, false, kOk))}}, STATUS_SUCCESS, kOk},
        {"a damaged WTX request", kSelect, 32, false, false,
         {{I(0, false, kSelect), damaged(S(0xC3, {5}))},
          {R(0, 1), good(S(0xC3, {5}))},
          {S(0xE3, {5}), good(I(0, false, kOk))}},
         STATUS_SUCCESS, kOk},
        {"our WTX response not understood by the card", kSelect, 32, false, false,
         {{I(0, false, kSelect), good(S(0xC3, {2}))}, {S(0xE3, {2}), good(R(0, 2))},
          {I(0, false, kSelect), good(I(0, false, kOk))}},
         STATUS_SUCCESS, kOk},
        {"WTX in the middle of our chain", kTwenty, 16, true, false,
         {{I(0, true, part(kTwenty, 0, 16)), good(S(0xC3, {3}))},
          {S(0xE3, {3}), good(R(1))},
          {I(1, false, part(kTwenty, 16, 20)), good(I(0, false, kOk))}},
         STATUS_SUCCESS, kOk},
        {"the card's IFS request in the middle of our chain", kThirty, 16, false, false,
         {{I(0, true, part(kThirty, 0, 16)), good(S(0xC1, {8}))},
          {S(0xE1, {8}), good(R(1))},
          {I(1, true, part(kThirty, 16, 24)), good(R(0))},
          {I(0, false, part(kThirty, 24, 30)), good(I(0, false, kOk))}},
         STATUS_SUCCESS, kOk},
        {"the card's IFS request answered, then its block lost", kThirty, 16, false, false,
         {{I(0, true, part(kThirty, 0, 16)), good(S(0xC1, {8}))},
          {S(0xE1, {8}), kNothing},
          {R(0, 2), good(R(1))},
          {I(1, true, part(kThirty, 16, 24)), good(R(0))},
          {I(0, false, part(kThirty, 24, 30)), good(I(0, false, kOk))}},
         STATUS_SUCCESS, kOk},
        {"the card's IFS request with a reserved size", kSelect, 32, false, false,
         {{I(0, false, kSelect), good(S(0xC1, {0xFF}))}, {R(0, 2), good(I(0, false, kOk))}}, STATUS_SUCCESS, kOk},
        {"the card aborts our chain", kLong, 16, false, false,
         {{I(0, true, part(kLong, 0, 16)), good(S(0xC2))}, {S(0xE2), good(R(0))}}, STATUS_CANCELLED, {}},
        {"the card aborts its own chain", kSelect, 32, false, false,
         {{I(0, false, kSelect), good(I(0, true, r1))}, {R(1), good(S(0xC2))}, {S(0xE2), damaged(R(1))},
          {S(0xE2), good(R(1))}},
         STATUS_CANCELLED, {}},
        // Resynchronisation.
        {"three retransmissions, then resynchronisation", kSelect, 32, false, false,
         {{I(0, false, kSelect), kNothing},
          {R(0, 2), kNothing},
          {R(0, 2), damaged(I(0, false, kOk))},
          {R(0, 1), kNothing},
          {S(0xC0), good(S(0xE0))},
          {S(0xC1, {254}), good(S(0xE1, {254}))},
          {I(0, false, kSelect), good(I(0, false, kOk))}},
         STATUS_SUCCESS, kOk},
        {"resynchronisation after the card asked three times for a block", kTwenty, 16, false, false,
         {{I(0, true, part(kTwenty, 0, 16)), good(R(0))},
          {I(0, true, part(kTwenty, 0, 16)), good(R(0))},
          {I(0, true, part(kTwenty, 0, 16)), good(R(0))},
          {I(0, true, part(kTwenty, 0, 16)), good(R(0))},
          {S(0xC0), damaged(S(0xE0))},
          {S(0xC0), good(S(0xE0))},
          {S(0xC1, {254}), good(S(0xE1, {254}))},
          {I(0, true, part(kTwenty, 0, 16)), good(R(1))},
          {I(1, false, part(kTwenty, 16, 20)), good(I(0, false, kOk))}},
         STATUS_SUCCESS, kOk},
        {"resynchronisation restores the card's IFSC", kThirty, 16, false, false,
         {{I(0, true, part(kThirty, 0, 16)), good(S(0xC1, {8}))},
          {S(0xE1, {8}), kNothing},
          {R(0, 2), kNothing},
          {R(0, 2), kNothing},
          {R(0, 2), kNothing},
          {S(0xC0), good(S(0xE0))},
          {S(0xC1, {254}), good(S(0xE1, {254}))},
          {I(0, true, part(kThirty, 0, 16)), good(R(1))},
          {I(1, false, part(kThirty, 16, 30)), good(I(0, false, kOk))}},
         STATUS_SUCCESS, kOk},
        {"resynchronisation that fails", kSelect, 32, false, false,
         {{I(0, false, kSelect), kNothing},
          {R(0, 2), kNothing},
          {R(0, 2), kNothing},
          {R(0, 2), kNothing},
          {S(0xC0), kNothing},
          {S(0xC0), good(I(0, false, kOk))},
          {S(0xC0), damaged(S(0xE0))}},
         STATUS_DEVICE_PROTOCOL_ERROR, {}},
        {"resynchronisation after part of the response came", kSelect, 32, false, false,
         {{I(0, false, kSelect), good(I(0, true, r1))},
          {R(1), kNothing},
          {R(1, 2), kNothing},
          {R(1, 2), kNothing},
          {R(1, 2), kNothing},
          {S(0xC0), good(S(0xE0))}},
         STATUS_DEVICE_PROTOCOL_ERROR, {}},
    };
}

TEST(SmartcardT1, BlockSequencesAfterTheScenariosOfTheStandard) {
    // Both rounds expect the same blocks and results. They differ in the cases where the engine
    // sends S(0xE1, ...) after an I-block, since that is the state exchange() alters.
    for (const bool correct : {false, true}) {
        for (const Case& c : cases()) {
            SCOPED_TRACE(std::string(c.name) + (correct ? " (state corrected by the driver)" : ""));
            Engine engine(c.ifsc, c.crc);
            if (!c.fresh) engine.announce();
            engine.command(c.command, c.replySize);
            EXPECT_EQ(engine.exchange(c.steps, correct), c.status);
            // However a command ends, in success, error or abort, the engine must be back at its
            // start with no reply outstanding, or the next command would be taken for a
            // continuation.
            EXPECT_EQ(engine.e().T1.State, T1_START);
            EXPECT_FALSE(engine.e().T1.WaitForReply);
            if (c.status != STATUS_SUCCESS) {
                // A failed command reports 0 bytes, even when part of a response had been
                // received.
                EXPECT_EQ(engine.information(), 0U);
                continue;
            }
            // Stops the test on a mismatch, because response() uses this value as the end of its
            // range.
            ASSERT_EQ(engine.information(), 8 + c.response.size());
            EXPECT_EQ(engine.response(), c.response);
            EXPECT_EQ(engine.replyHeader(), engine.requestHeader());
        }
    }
}

// What one command leaves for the next: the sequence numbers go on, the IFSD is not announced
// again, and a card left out of step is resynchronised first.
TEST(SmartcardT1, CommandsOfOneSessionFollowOnFromEachOther) {
    // No announce() here: the IFS exchange is part of what the first command has to show.
    Engine engine;
    engine.command(kSelect);
    EXPECT_EQ(engine.exchange({{S(0xC1, {254}), good(S(0xE1, {254}))}, {I(0, false, kSelect), good(I(0, false, kOk))}}),
              STATUS_SUCCESS);
    engine.command(kSelect);
    // Both sides count on from the first command, so this block and the card's answer both carry
    // number 1.
    EXPECT_EQ(engine.exchange({{I(1, false, kSelect), good(I(1, false, kOk))}}), STATUS_SUCCESS);
    engine.command(kSelect);
    // Seven silent steps use up all the tries: the I-block, three R-blocks and three requests to
    // resynchronise. The command fails and leaves the two sides out of step.
    EXPECT_EQ(engine.exchange({{I(0, false, kSelect), kNothing},
                               {R(0, 2), kNothing},
                               {R(0, 2), kNothing},
                               {R(0, 2), kNothing},
                               {S(0xC0), kNothing},
                               {S(0xC0), kNothing},
                               {S(0xC0), kNothing}}),
              STATUS_DEVICE_PROTOCOL_ERROR);
    engine.command(kSelect);
    // The failure is remembered across commands: S(0xC0) comes before anything else. After it the
    // numbers start from 0 again on both sides and the IFSD is announced anew.
    EXPECT_EQ(engine.exchange({{S(0xC0), good(S(0xE0))},
                               {S(0xC1, {254}), good(S(0xE1, {254}))},
                               {I(0, false, kSelect), good(I(0, false, kOk))}}),
              STATUS_SUCCESS);
    // A driver that ends a command itself (State back to T1_START) starts the next one afresh.
    engine.command(kSelect);
    EXPECT_EQ(engine.requestBlock(), withEdc(I(1, false, kSelect), false));
    // The block just built was never answered, so its number is not used up and the next command
    // goes out as I(1, ...) again. That command has other bytes, which shows that the abandoned
    // one is not resumed.
    engine.e().T1.State = T1_START;
    engine.command(kOk + kOk);
    EXPECT_EQ(engine.exchange({{I(1, false, kOk + kOk), good(I(1, false, kOk))}}), STATUS_SUCCESS);
}

TEST(SmartcardT1, ACommandOrBufferTheEngineCannotUseIsRefusedBeforeABlockIsBuilt) {
    const struct {
        const char* why;
        Bytes apdu;
        std::size_t replySize;
        // The value 4 holds the three prologue bytes and the LRC but not one byte of data, so a
        // command could never make progress.
        ULONG requestBufferSize;
        NTSTATUS status;
    } cases[] = {
        {"a command shorter than its header", {0x00, 0xA4, 0x04}, 300, 288, STATUS_INVALID_PARAMETER},
        {"no room for the reply header", kSelect, 7, 288, STATUS_BUFFER_TOO_SMALL},
        {"no room for any block", kSelect, 300, 4, STATUS_BUFFER_TOO_SMALL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        Engine engine;
        engine.announce();
        engine.command(c.apdu, c.replySize);
        // Set after announce(), whose IFS block needs 3 + 1 + 1 = 5 bytes and would not fit in 4.
        engine.e().SmartcardRequest.BufferSize = c.requestBufferSize;
        NTSTATUS status;
        EXPECT_TRUE(engine.requestBlock(&status).empty());
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(engine.e().T1.State, T1_START) << "the next command starts afresh";
        engine.e().SmartcardRequest.BufferSize = 288;
        // The refused command must not have used a sequence number, so this one still goes out as
        // I(0, ...).
        engine.command(kSelect);
        EXPECT_EQ(engine.requestBlock(), withEdc(I(0, false, kSelect), false)) << "and in step";
    }
    Engine engine;
    // A new engine has built no block, so there is nothing a reply could belong to. Its length of
    // 0 would otherwise look like a silent card.
    engine.e().SmartcardReply.BufferLength = 0;
    EXPECT_EQ(SmartcardT1Reply(&engine.e()), STATUS_INVALID_DEVICE_STATE) << "a reply with no block sent";
}

// The request appends to what the driver put in SmartcardRequest and never writes past its
// BufferSize: a small buffer makes the blocks smaller than IFSC.
TEST(SmartcardT1, BlocksFitTheRequestBuffer) {
    Engine engine(32);
    engine.announce();
    engine.command(kTwenty);
    SMARTCARD_REQUEST& out = engine.e().SmartcardRequest;
    // Filled while BufferSize still has its full value, so the byte just past the smaller size set
    // next is known too.
    std::memset(out.Buffer, 0x77, out.BufferSize);
    // Of the 18 bytes 2 are the prefix, which leaves 16 for the block. Less 3 for the prologue and
    // 1 for the LRC, that is 12 bytes of data, so the command of 20 is chained although an IFSC of
    // 32 would take it whole.
    out.BufferSize = 2 + 16;
    out.BufferLength = 2;  // the driver's own prefix
    // Called directly because requestBlock() sets BufferLength to 0 and would lose the prefix.
    ASSERT_EQ(SmartcardT1Request(&engine.e()), STATUS_SUCCESS);
    const Bytes prefix = {0x77, 0x77};
    EXPECT_EQ(Bytes(out.Buffer, out.Buffer + out.BufferLength), prefix + withEdc(I(0, true, part(kTwenty, 0, 12)), false));
    EXPECT_EQ(out.Buffer[out.BufferSize], 0x77);
}

TEST(SmartcardT1, TheMultiplierOfAWaitingTimeExtensionIsNotedUntilTheNextBlock) {
    Engine engine;
    engine.announce();
    engine.command(kSelect);
    // The script stops after the card's request, before the response to it is built. That is the
    // moment when a driver can read the multiplier and lengthen its timeout.
    EXPECT_EQ(engine.exchange({{I(0, false, kSelect), good(S(0xC3, {7}))}}), STATUS_MORE_PROCESSING_REQUIRED);
    EXPECT_EQ(engine.e().T1.Wtx, 7);
    // The interrupted I-block is still noted, since the card owes its answer to it once the
    // extension is granted.
    EXPECT_EQ(engine.e().T1.PrevState, T1_I_BLOCK);
    EXPECT_EQ(engine.exchange({{S(0xE3, {7}), good(I(0, false, kOk))}}), STATUS_SUCCESS);
    EXPECT_EQ(engine.e().T1.Wtx, 0);
}

TEST(SmartcardT1, TheCardsBlocksAreBoundedByTheIfsdAndAResponseByTheLargestAnApduHas) {
    Engine engine;
    engine.e().T1.IFSD = 16;
    engine.command(kSelect);
    // A block of 17 data bytes breaks the announced limit of 16 and is asked for again as a faulty
    // one, though its EDC is right. The repeat with exactly 16 is accepted.
    EXPECT_EQ(engine.exchange({{S(0xC1, {16}), good(S(0xE1, {16}))},
                               {I(0, false, kSelect), good(I(0, false, run(17, 0)))},
                               {R(0, 2), good(I(0, false, run(16, 0)))}}),
              STATUS_SUCCESS);

    // A card that never ends its chain.
    engine.e().T1.IFSD = 254;
    // The reply buffer is larger than any response an APDU can have, so a lack of room is not what
    // ends this chain.
    engine.command(kSelect, 8 + 70000);
    std::vector<Step> steps = {{S(0xC1, {254}), good(S(0xE1, {254}))}, {I(1, false, kSelect), good(I(1, true, run(254, 0)))}};
    // With the block in the first steps the card sends 259 of 254 bytes. 258 of them make 65532
    // bytes, still within the 65536 + 2 of the largest response, and the last brings 65786.
    // exchange() wants more processing after each earlier block, so the error must come exactly
    // there.
    for (int n = 0; n < 258; ++n) steps.push_back({R(n % 2), good(I(n % 2, true, run(254, 0)))});
    EXPECT_EQ(engine.exchange(steps), STATUS_DEVICE_PROTOCOL_ERROR);
    engine.command(kSelect);
    EXPECT_EQ(engine.requestBlock(), withEdc(S(0xC0), false)) << "the card is out of step";
}

TEST(SmartcardT1, EpilogueIsTheLrcOrTheCrcOfIso13239) {
    const Bytes digits = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    // 0x906E is the published check value of this CRC for the digits 1 to 9, so it does not depend
    // on the code under test.
    EXPECT_EQ(smclib::t1::crc16(digits.data(), 9), 0x906E);
    // The LRC is the exclusive or of all bytes before it: 0x00, 0xC0 and 0x00 give 0xC0.
    EXPECT_EQ(withEdc(S(0xC0), false), (Bytes{0x00, 0xC0, 0x00, 0xC0}));
    Engine crc(32, true);
    crc.command(kSelect);
    const Bytes first = crc.requestBlock();
    // A fresh engine starts with the IFS request: three prologue bytes, one byte of data and two
    // of CRC. The CRC covers the first four.
    ASSERT_EQ(first.size(), 3 + 1 + 2U);
    const USHORT value = smclib::t1::crc16(first.data(), 4);
    EXPECT_EQ(first[4], value & 0xFF);
    EXPECT_EQ(first[5], value >> 8);
}

}  // namespace
