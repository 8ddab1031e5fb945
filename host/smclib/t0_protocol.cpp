// SmartcardT0Request and SmartcardT0Reply: a short command APDU checked and turned into the
// TPDU that T=0 carries, and the card's answer handed back after the caller's header.
//
// The command's case follows from its length n and P3 = APDU[4] (ISO/IEC 7816-3, 12.1):
//   n = 4            case 1, sent as CLA INS P1 P2 00
//   n = 5            case 2, Le = P3 (0 means 256)
//   n = 5 + P3       case 3, Lc = P3 (1 to 255)
//   n = 5 + P3 + 1   case 4: T=0 carries the case 3 part; Le (0 means 256) is fetched later
// A P3 of 0 with more bytes after it opens an extended length, which T=0 does not carry; any
// other length does not match its P3. Both answer STATUS_INVALID_PARAMETER.
#include <smclib.h>

#include <algorithm>

namespace {

constexpr ULONG kHeader = sizeof(SCARD_IO_REQUEST);
constexpr ULONG kCommandHeader = 4;
constexpr ULONG kTpduHeader = 5;
constexpr ULONG kStatusWord = 2;

ULONG lengthOf(UCHAR p3) {
    return p3 == 0 ? 256 : p3;
}

struct Tpdu {
    ULONG length;  // bytes of the command that T=0 sends
    ULONG lc;
    ULONG le;
};

bool classify(const UCHAR* apdu, ULONG n, Tpdu* tpdu) {
    if (n == kCommandHeader) {
        *tpdu = {kTpduHeader, 0, 0};
        return true;
    }
    const UCHAR p3 = apdu[4];
    if (n == kTpduHeader) {
        *tpdu = {kTpduHeader, 0, lengthOf(p3)};
        return true;
    }
    if (p3 == 0) return false;
    if (n == kTpduHeader + p3) {
        *tpdu = {n, p3, 0};
        return true;
    }
    if (n == kTpduHeader + p3 + 1) {
        *tpdu = {n - 1, p3, lengthOf(apdu[n - 1])};
        return true;
    }
    return false;
}

}  // namespace

NTSTATUS SmartcardT0Request(PSMARTCARD_EXTENSION SmartcardExtension) {
    PSMARTCARD_EXTENSION e = SmartcardExtension;
    if (e == NULL) return STATUS_INVALID_PARAMETER;
    const auto& io = e->IoRequest;
    if (io.RequestBuffer == NULL || io.RequestBufferLength < kHeader + kCommandHeader)
        return STATUS_INVALID_PARAMETER;
    const UCHAR* apdu = io.RequestBuffer + kHeader;
    const ULONG n = io.RequestBufferLength - kHeader;
    Tpdu tpdu;
    if (!classify(apdu, n, &tpdu)) return STATUS_INVALID_PARAMETER;

    SMARTCARD_REQUEST& out = e->SmartcardRequest;
    if (out.Buffer == NULL) return STATUS_INVALID_DEVICE_STATE;
    if (out.BufferLength > out.BufferSize || tpdu.length > out.BufferSize - out.BufferLength)
        return STATUS_BUFFER_TOO_SMALL;
    PUCHAR at = out.Buffer + out.BufferLength;
    RtlCopyMemory(at, apdu, std::min(n, tpdu.length));
    if (n == kCommandHeader) at[4] = 0;  // P3 of a case 1 command
    out.BufferLength += tpdu.length;
    e->T0.Lc = tpdu.lc;
    e->T0.Le = tpdu.le;
    return STATUS_SUCCESS;
}

NTSTATUS SmartcardT0Reply(PSMARTCARD_EXTENSION SmartcardExtension) {
    PSMARTCARD_EXTENSION e = SmartcardExtension;
    if (e == NULL) return STATUS_INVALID_PARAMETER;
    const SMARTCARD_REPLY& in = e->SmartcardReply;
    // Every answer ends with SW1 SW2; a shorter one, or one beyond the buffer, is the card's fault.
    if (in.Buffer == NULL || in.BufferLength < kStatusWord || in.BufferLength > in.BufferSize)
        return STATUS_DEVICE_PROTOCOL_ERROR;
    const auto& io = e->IoRequest;
    if (io.ReplyBuffer == NULL || io.ReplyBufferLength < kHeader + in.BufferLength) {
        if (io.Information != NULL) *io.Information = 0;
        return STATUS_BUFFER_TOO_SMALL;
    }
    if (io.RequestBuffer != NULL && io.RequestBufferLength >= kHeader && io.RequestBuffer != io.ReplyBuffer)
        RtlMoveMemory(io.ReplyBuffer, io.RequestBuffer, kHeader);
    RtlCopyMemory(io.ReplyBuffer + kHeader, in.Buffer, in.BufferLength);
    if (io.Information != NULL) *io.Information = kHeader + in.BufferLength;
    return STATUS_SUCCESS;
}
