// SmartcardT1Request and SmartcardT1Reply: the interface device's side of the ISO/IEC 7816-3
// block transmission protocol, one block at a time, for a driver that carries the blocks.
//
// The exchange of one command, in the record's T1 member:
//   - It begins when the request finds State at T1_INIT or T1_START. Its first block is
//     S(RESYNCH request) if the card fell out of step in an earlier command, else S(IFS
//     request) with IFSD if the card has not taken this IFSD since the last reset or
//     resynchronisation, else the command's first I-block.
//   - The command goes in I-blocks of at most IFSC bytes (and what SmartcardRequest holds),
//     chained with M. BytesSent counts what the card acknowledged, InfBytesSent the block in
//     flight, which a retransmission repeats unchanged.
//   - The card's response may come chained; each of its blocks is acknowledged with R(N(R)).
//     The response goes into IoRequest.ReplyBuffer as it comes, never past ReplyBufferLength;
//     a response that does not fit is still received to its end (so that the card stays in
//     step) and answered STATUS_BUFFER_TOO_SMALL.
//   - The card's S(IFS), S(WTX) and S(ABORT) requests are answered with the response of the
//     same INF at any point. While the response goes, PrevState is the state the exchange goes
//     back to, so that the card's next block is judged as the answer to the block before the
//     S-exchange. A driver that puts State back to PrevState itself changes nothing.
//   - A block that did not come, or that is damaged (EDC), malformed (LEN, NAD, PCB) or out of
//     sequence, is answered with R(N(R)) and its error code, which asks the card to send its
//     last block again; an S(request) of ours is sent again instead. The card's R-block asking
//     for our block again has it retransmitted. Retransmissions are counted in Resend until the
//     exchange moves on; the fourth error in a row sends S(RESYNCH request), up to three times
//     a command. After a resynchronisation the IFSD is announced again and the command starts
//     over, unless part of its response had come (the card has run it): then, as when
//     resynchronisation fails, the command ends with STATUS_DEVICE_PROTOCOL_ERROR.
//   - After the card's S(ABORT request) has been answered, its next valid block ends the
//     command with STATUS_CANCELLED.
// Every end of a command leaves State at T1_START and WaitForReply clear and sets
// *IoRequest.Information: 8 + the response's length on success, 0 otherwise. A request that
// cannot build its block ends the command the same way.
#include <smclib.h>

#include <algorithm>

#include "smclib/smclib_internal.h"
#include "smclib/t1_block.h"

namespace {

namespace t1 = smclib::t1;

constexpr ULONG kHeader = sizeof(SCARD_IO_REQUEST);
constexpr ULONG kShortestCommand = 4;                  // CLA INS P1 P2
constexpr ULONG kLongestCommand = 4 + 3 + 65535 + 2;   // extended case 4
constexpr ULONG kLongestResponse = 65536 + 2;          // extended Le and SW1 SW2
constexpr UCHAR kRetransmissions = 3;
constexpr UCHAR kResynchRequests = 3;

constexpr UCHAR kSendResynch = t1::kSBlock | t1::kResynch;
constexpr UCHAR kSendIfs = t1::kSBlock | t1::kIfs;
constexpr UCHAR kResynchAnswer = t1::kSBlock | t1::kSResponse | t1::kResynch;
constexpr UCHAR kAnswerIfs = t1::kSBlock | t1::kSResponse | t1::kIfs;
constexpr UCHAR kAnswerAbort = t1::kSBlock | t1::kSResponse | t1::kAbort;
constexpr UCHAR kAnswerWtx = t1::kSBlock | t1::kSResponse | t1::kWtx;

smclib::T1Session& session(PSMARTCARD_EXTENSION e) {
    return smclib::libraryState(e)->t1;
}

bool usesCrc(PSMARTCARD_EXTENSION e) {
    return (e->CardCapabilities.T1.EDC & 0x01) != 0;
}

UCHAR validIfs(UCHAR value) {
    return value == 0 || value > t1::kLargestIfs ? t1::kDefaultIfs : value;
}

// The IFSD is bounded by the card's block the reply buffer can hold.
UCHAR boundedIfsd(PSMARTCARD_EXTENSION e) {
    const ULONG framing = t1::kPrologue + t1::edcLength(usesCrc(e));
    const ULONG size = e->SmartcardReply.BufferSize;
    const ULONG largest = size > framing ? std::min<ULONG>(size - framing, t1::kLargestIfs) : 0;
    const UCHAR asked = e->T1.IFSD;
    return asked == 0 || asked > largest ? static_cast<UCHAR>(largest) : asked;
}

void setInformation(PSMARTCARD_EXTENSION e, ULONG value) {
    if (e->IoRequest.Information != NULL) *e->IoRequest.Information = value;
}

void endCommand(PSMARTCARD_EXTENSION e) {
    e->T1.State = T1_START;
    e->T1.MoreData = FALSE;
    e->T1.WaitForReply = FALSE;
    e->T1.Wtx = 0;
}

// `outOfStep`: the card may be in the middle of an exchange we gave up.
NTSTATUS fail(PSMARTCARD_EXTENSION e, NTSTATUS status, bool outOfStep) {
    endCommand(e);
    if (outOfStep) {
        session(e).resynchPending = true;
        session(e).announcedIfsd = 0;
    }
    setInformation(e, 0);
    return status;
}

NTSTATUS cancel(PSMARTCARD_EXTENSION e) {
    endCommand(e);
    setInformation(e, 0);
    return STATUS_CANCELLED;
}

NTSTATUS finish(PSMARTCARD_EXTENSION e) {
    endCommand(e);
    const ULONG total = kHeader + e->T1.BytesReceived;
    if (total > e->IoRequest.ReplyBufferLength) {
        setInformation(e, 0);
        return STATUS_BUFFER_TOO_SMALL;
    }
    // The library hands the driver one system buffer for both; another caller may not.
    if (e->IoRequest.ReplyBuffer != e->IoRequest.RequestBuffer)
        RtlMoveMemory(e->IoRequest.ReplyBuffer, e->IoRequest.RequestBuffer, kHeader);
    setInformation(e, total);
    return STATUS_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Request side.

NTSTATUS beginCommand(PSMARTCARD_EXTENSION e) {
    const auto& io = e->IoRequest;
    if (io.RequestBuffer == NULL || io.RequestBufferLength < kHeader + kShortestCommand ||
        io.RequestBufferLength > kHeader + kLongestCommand)
        return STATUS_INVALID_PARAMETER;
    if (io.ReplyBuffer == NULL || io.ReplyBufferLength < kHeader) return STATUS_BUFFER_TOO_SMALL;
    const UCHAR ifsd = boundedIfsd(e);
    if (ifsd == 0) return STATUS_INVALID_DEVICE_STATE;

    T1_DATA& t1 = e->T1;
    t1.IFSD = ifsd;
    t1.IFSC = validIfs(t1.IFSC);
    t1.NAD = 0;
    t1.BytesToSend = io.RequestBufferLength - kHeader;
    t1.BytesSent = t1.BytesReceived = 0;
    t1.InfBytesSent = 0;
    t1.MoreData = FALSE;
    t1.Resend = t1.Resynch = 0;
    t1.LastError = t1::kErrorFree;
    t1.Wtx = 0;
    t1.PrevState = T1_START;
    smclib::T1Session& s = session(e);
    s.aborted = false;
    if (s.resynchPending) {
        t1.Resynch = 1;
        t1.State = kSendResynch;
    } else {
        t1.State = s.announcedIfsd == ifsd ? T1_I_BLOCK : kSendIfs;
    }
    return STATUS_SUCCESS;
}

ULONG putBlock(PSMARTCARD_EXTENSION e, UCHAR pcb, const UCHAR* inf, UCHAR len) {
    SMARTCARD_REQUEST& out = e->SmartcardRequest;
    return t1::build(out.Buffer + out.BufferLength, out.BufferSize - out.BufferLength, pcb, inf, len,
                     usesCrc(e));
}

ULONG putIBlock(PSMARTCARD_EXTENSION e) {
    T1_DATA& t1 = e->T1;
    if (t1.InfBytesSent == 0) {
        const ULONG room = e->SmartcardRequest.BufferSize - e->SmartcardRequest.BufferLength;
        const ULONG framing = t1::kPrologue + t1::edcLength(usesCrc(e));
        const ULONG fits = room > framing ? room - framing : 0;
        const ULONG chunk = std::min<ULONG>({t1.BytesToSend - t1.BytesSent, validIfs(t1.IFSC), fits});
        if (chunk == 0) return 0;
        t1.InfBytesSent = static_cast<UCHAR>(chunk);
    }
    const bool more = t1.BytesSent + t1.InfBytesSent < t1.BytesToSend;
    const UCHAR pcb = static_cast<UCHAR>((t1.SSN & 1) << 6 | (more ? t1::kIBlockMore : 0));
    return putBlock(e, pcb, e->IoRequest.RequestBuffer + kHeader + t1.BytesSent, t1.InfBytesSent);
}

// The block State names; 0 when it cannot be built.
ULONG putNext(PSMARTCARD_EXTENSION e) {
    T1_DATA& t1 = e->T1;
    switch (t1.State) {
        case T1_I_BLOCK:
            return putIBlock(e);
        case T1_R_BLOCK:
            return putBlock(e, static_cast<UCHAR>(t1::kRBlock | (t1.RSN & 1) << 4 | t1.LastError), NULL, 0);
        case kSendResynch:
            return putBlock(e, kSendResynch, NULL, 0);
        case kSendIfs:
            return putBlock(e, kSendIfs, &t1.IFSD, 1);
        case kAnswerIfs:
            return putBlock(e, kAnswerIfs, &t1.IFSC, 1);
        case kAnswerAbort:
            return putBlock(e, kAnswerAbort, NULL, 0);
        case kAnswerWtx:
            return putBlock(e, kAnswerWtx, &t1.Wtx, 1);
        default:
            return 0;
    }
}

bool knownState(UCHAR state) {
    return state == T1_I_BLOCK || state == T1_R_BLOCK || state == kSendResynch || state == kSendIfs ||
           state == kAnswerIfs || state == kAnswerAbort || state == kAnswerWtx;
}

// ---------------------------------------------------------------------------------------------
// Reply side.

NTSTATUS resynchronise(PSMARTCARD_EXTENSION e) {
    e->T1.Resend = 0;
    if (++e->T1.Resynch > kResynchRequests) return fail(e, STATUS_DEVICE_PROTOCOL_ERROR, true);
    e->T1.State = kSendResynch;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

// Sends the block `state` names again, or resynchronises once that has been done enough.
NTSTATUS retry(PSMARTCARD_EXTENSION e, UCHAR state) {
    if (++e->T1.Resend > kRetransmissions) return resynchronise(e);
    e->T1.State = state;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS reportError(PSMARTCARD_EXTENSION e, UCHAR code) {
    e->T1.LastError = code;
    return retry(e, T1_R_BLOCK);
}

UCHAR errorCode(t1::Fault fault) {
    return fault == t1::Fault::Edc ? t1::kEdcError : t1::kOtherError;
}

// Our chained block is in flight: the card owes an R-block.
bool chainingOut(const T1_DATA& t1) {
    return t1.BytesSent + t1.InfBytesSent < t1.BytesToSend;
}

void acknowledged(T1_DATA& t1) {
    t1.SSN ^= 1;
    t1.BytesSent += t1.InfBytesSent;
    t1.InfBytesSent = 0;
}

NTSTATUS takeResponse(PSMARTCARD_EXTENSION e, const t1::Block& block) {
    T1_DATA& t1 = e->T1;
    if (t1.BytesReceived + block.len > kLongestResponse) return fail(e, STATUS_DEVICE_PROTOCOL_ERROR, true);
    const ULONG at = kHeader + t1.BytesReceived;
    if (e->IoRequest.ReplyBuffer != NULL && at + block.len <= e->IoRequest.ReplyBufferLength)
        RtlCopyMemory(e->IoRequest.ReplyBuffer + at, block.inf, block.len);
    t1.BytesReceived += block.len;
    return STATUS_SUCCESS;
}

NTSTATUS onIBlock(PSMARTCARD_EXTENSION e, const t1::Block& block) {
    T1_DATA& t1 = e->T1;
    if (chainingOut(t1) || block.sequence() != t1.RSN) return reportError(e, t1::kOtherError);
    // The card's first block of its response acknowledges our last one.
    if (!t1.MoreData) acknowledged(t1);
    const NTSTATUS status = takeResponse(e, block);
    if (!NT_SUCCESS(status)) return status;
    t1.RSN ^= 1;
    t1.Resend = 0;
    if (!block.more()) return finish(e);
    t1.MoreData = TRUE;
    t1.LastError = t1::kErrorFree;
    t1.State = T1_R_BLOCK;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS onRBlock(PSMARTCARD_EXTENSION e, const t1::Block& block) {
    T1_DATA& t1 = e->T1;
    if (chainingOut(t1)) {
        if (block.sequence() == t1.SSN) return retry(e, T1_I_BLOCK);
        acknowledged(t1);
        t1.Resend = 0;
        t1.State = T1_I_BLOCK;
        return STATUS_MORE_PROCESSING_REQUIRED;
    }
    // Receiving a chain: the card did not understand our acknowledgement.
    if (t1.MoreData) return retry(e, T1_R_BLOCK);
    if (block.sequence() == t1.SSN) return retry(e, T1_I_BLOCK);
    return reportError(e, t1::kOtherError);
}

NTSTATUS onExchangeReply(PSMARTCARD_EXTENSION e, t1::Fault fault, const t1::Block& block) {
    if (fault != t1::Fault::None) return reportError(e, errorCode(fault));
    if (block.kind == t1::Kind::I) return onIBlock(e, block);
    if (block.kind == t1::Kind::R) return onRBlock(e, block);
    // An S-response to nothing we asked, or the card asking to resynchronise.
    return reportError(e, t1::kOtherError);
}

NTSTATUS onResynchReply(PSMARTCARD_EXTENSION e, t1::Fault fault, const t1::Block& block) {
    if (fault != t1::Fault::None || block.pcb != kResynchAnswer) return resynchronise(e);
    T1_DATA& t1 = e->T1;
    smclib::T1Session& s = session(e);
    t1.SSN = t1.RSN = 0;
    t1.IFSC = validIfs(e->CardCapabilities.T1.IFSC);
    t1.Resend = 0;
    s.announcedIfsd = 0;
    s.resynchPending = false;
    if (s.aborted) return cancel(e);
    if (t1.BytesReceived > 0) return fail(e, STATUS_DEVICE_PROTOCOL_ERROR, false);
    t1.BytesSent = 0;
    t1.InfBytesSent = 0;
    t1.MoreData = FALSE;
    t1.State = kSendIfs;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

NTSTATUS onIfsReply(PSMARTCARD_EXTENSION e, t1::Fault fault, const t1::Block& block) {
    T1_DATA& t1 = e->T1;
    if (fault != t1::Fault::None || block.pcb != kAnswerIfs || block.inf[0] != t1.IFSD) return retry(e, kSendIfs);
    session(e).announcedIfsd = t1.IFSD;
    t1.Resend = 0;
    t1.InfBytesSent = 0;
    t1.State = T1_I_BLOCK;
    return STATUS_MORE_PROCESSING_REQUIRED;
}

bool isCardRequest(t1::Fault fault, const t1::Block& block) {
    return fault == t1::Fault::None && block.kind == t1::Kind::S && !block.sResponse() &&
           block.sType() != t1::kResynch;
}

NTSTATUS answerCardRequest(PSMARTCARD_EXTENSION e, const t1::Block& block, UCHAR context) {
    T1_DATA& t1 = e->T1;
    t1.PrevState = context;
    switch (block.sType()) {
        case t1::kIfs:
            t1.IFSC = block.inf[0];
            t1.State = kAnswerIfs;
            break;
        case t1::kWtx:
            t1.Wtx = block.inf[0];
            t1.State = kAnswerWtx;
            break;
        default:
            session(e).aborted = true;
            t1.State = kAnswerAbort;
            break;
    }
    return STATUS_MORE_PROCESSING_REQUIRED;
}

t1::Fault judgeReply(PSMARTCARD_EXTENSION e, t1::Block* block) {
    const SMARTCARD_REPLY& in = e->SmartcardReply;
    if (in.BufferLength == 0) return t1::Fault::Missing;
    // More than the buffer holds was never a block we could have read.
    if (in.Buffer == NULL || in.BufferLength > in.BufferSize) return t1::Fault::Malformed;
    return t1::parse(in.Buffer, in.BufferLength, usesCrc(e), e->T1.IFSD, block);
}

}  // namespace

namespace smclib {

void resetT1Session(PSMARTCARD_EXTENSION extension) {
    T1_DATA& t1 = extension->T1;
    t1.IFSC = validIfs(extension->CardCapabilities.T1.IFSC);
    t1.SSN = t1.RSN = 0;
    t1.State = t1.PrevState = T1_INIT;
    t1.WaitForReply = FALSE;
    t1.MoreData = FALSE;
    t1.Resend = t1.Resynch = 0;
    t1.Wtx = 0;
    if (extension->OsData != NULL) session(extension) = T1Session{};
}

}  // namespace smclib

NTSTATUS SmartcardT1Request(PSMARTCARD_EXTENSION SmartcardExtension) {
    PSMARTCARD_EXTENSION e = SmartcardExtension;
    if (e == NULL) return STATUS_INVALID_PARAMETER;
    if (e->OsData == NULL || e->SmartcardRequest.Buffer == NULL) return STATUS_INVALID_DEVICE_STATE;
    const bool begins = e->T1.State == T1_INIT || e->T1.State == T1_START;
    if (begins) {
        const NTSTATUS status = beginCommand(e);
        if (!NT_SUCCESS(status)) {
            e->T1.State = T1_START;
            return status;
        }
    }
    if (!knownState(e->T1.State)) return fail(e, STATUS_INVALID_DEVICE_STATE, true);
    SMARTCARD_REQUEST& out = e->SmartcardRequest;
    const ULONG written = out.BufferLength > out.BufferSize ? 0 : putNext(e);
    // Once blocks have gone the card is inside the exchange we give up.
    if (written == 0) return fail(e, STATUS_BUFFER_TOO_SMALL, !begins);
    out.BufferLength += written;
    e->T1.WaitForReply = TRUE;
    return STATUS_SUCCESS;
}

NTSTATUS SmartcardT1Reply(PSMARTCARD_EXTENSION SmartcardExtension) {
    PSMARTCARD_EXTENSION e = SmartcardExtension;
    if (e == NULL) return STATUS_INVALID_PARAMETER;
    if (e->OsData == NULL || !e->T1.WaitForReply) return STATUS_INVALID_DEVICE_STATE;
    T1_DATA& t1 = e->T1;
    t1.WaitForReply = FALSE;
    t1::Block block{};
    const t1::Fault fault = judgeReply(e, &block);
    const UCHAR context = t1.State == kAnswerIfs || t1.State == kAnswerWtx ? t1.PrevState : t1.State;
    const bool wtx = isCardRequest(fault, block) && block.sType() == t1::kWtx;
    if (!wtx) t1.Wtx = 0;
    if (isCardRequest(fault, block)) return answerCardRequest(e, block, context);
    switch (context) {
        case kSendResynch:
            return onResynchReply(e, fault, block);
        case kSendIfs:
            return onIfsReply(e, fault, block);
        case kAnswerAbort:
            return fault == t1::Fault::None ? cancel(e) : retry(e, kAnswerAbort);
        case T1_I_BLOCK:
        case T1_R_BLOCK:
            return onExchangeReply(e, fault, block);
        default:
            return fail(e, STATUS_INVALID_DEVICE_STATE, true);
    }
}
