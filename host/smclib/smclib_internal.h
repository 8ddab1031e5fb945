// What the smart card library's modules share and the driver never sees: the library's own
// per-reader state behind OsData, the pool tag, the card state read under the library's lock,
// and the ISO/IEC 7816-3 rate tables.
//
// The driver copies its SMARTCARD_EXTENSION byte for byte after SmartcardInitialize, so the
// record may move: nothing here points into it, and everything the library keeps lives in
// separate pool blocks reached through the record's pointers.
#pragma once

#include <ntddk.h>
#include <smclib.h>

namespace smclib {

inline constexpr ULONG kPoolTag = NT_POOL_TAG('S', 'M', 'C', 'L');

// What the T=1 engine keeps across commands that the driver never reads or writes (its
// T=1 state in the record's T1 member is shared with the driver).
struct T1Session {
    UCHAR announcedIfsd;   // the IFSD the card has taken; 0 until an S(IFS) exchange succeeds
    bool resynchPending;   // the card fell out of step: the next command begins with S(RESYNCH)
    bool aborted;          // the card aborted the command in progress
    USHORT cardRequests;   // the card's S-requests since the exchange last moved on
};

// The block OsData points to. OS_DEP_DATA comes first so that the published pointer and the
// block's address are the same; the rest is the library's private state.
struct LibraryState {
    OS_DEP_DATA os;
    ULONG information;  // what IoRequest.Information points to during a callback
    ULONG deviceInUse;  // SCARD_ATTR_DEVICE_IN_USE as last set
    T1Session t1;
};

inline LibraryState* libraryState(PSMARTCARD_EXTENSION extension) {
    return reinterpret_cast<LibraryState*>(extension->OsData);
}

// ReaderCapabilities.CurrentState, read and written under OsData->SpinLock (the driver's card
// tracking updates it under the same lock).
ULONG currentState(PSMARTCARD_EXTENSION extension);
void setCurrentState(PSMARTCARD_EXTENSION extension, ULONG state);

// The card as one request sees it: the state, the selected protocol and the ATR, copied
// together under OsData->SpinLock, under which the driver writes them.
struct CardSnapshot {
    ULONG state = SCARD_UNKNOWN;
    ULONG protocol = SCARD_PROTOCOL_UNDEFINED;  // CardCapabilities.Protocol.Selected
    UCHAR atr[MAXIMUM_ATR_BUFFER_LENGTH] = {};
    ULONG atrClaimed = 0;  // the record's Length, which may claim more than its buffer holds
    ULONG atrLength = 0;   // what was copied: at most sizeof(atr)
};
CardSnapshot cardSnapshot(PSMARTCARD_EXTENSION extension);

// One device-control request as the library serves it. METHOD_BUFFERED: `buffer` holds
// inputLength bytes of input and receives at most outputLength bytes of output.
struct Request {
    PSMARTCARD_EXTENSION extension;
    PIRP irp;
    ULONG code;
    PUCHAR buffer;
    ULONG inputLength;
    ULONG outputLength;
    ULONG_PTR information;  // bytes of output, for IoStatus.Information
};

// Hands the request to the driver's callback `function` with MinorIoControlCode `minor`;
// STATUS_NOT_SUPPORTED when the driver did not install it. The callback's output count is
// kept within the output buffer (a larger claim answers STATUS_BUFFER_OVERFLOW).
NTSTATUS callDriver(Request& request, ULONG function, ULONG minor);

// Card state a request needs: STATUS_NO_MEDIA when the card is absent, otherwise
// STATUS_INVALID_DEVICE_STATE while the state is below `least`.
NTSTATUS needState(PSMARTCARD_EXTENSION extension, ULONG least);

NTSTATUS serveGetAttribute(Request& request);

// A reset or a protocol selection starts a new T=1 session: sequence numbers 0, the card's
// IFSC from CardCapabilities, the IFSD still to be announced.
void resetT1Session(PSMARTCARD_EXTENSION extension);
NTSTATUS serveSetAttribute(Request& request);

// Fi and fmax (Hz), Di, indexed by the FI and DI nibbles of TA1. Reserved values are zero.
extern CLOCK_RATE_CONVERSION clockRateConversion[16];
extern BIT_RATE_ADJUSTMENT bitRateAdjustment[16];

}  // namespace smclib
