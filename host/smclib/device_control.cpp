// SmartcardDeviceControl: the standard smart card requests, checked and handed to the driver's
// callbacks in ReaderFunction.
//
// Every request is METHOD_BUFFERED: the system buffer holds the input and receives the output.
// Checks run in this order, and the first that fails answers the request:
//   1. the callback the request needs is installed          else STATUS_NOT_SUPPORTED
//   2. the input is long enough and well formed             else STATUS_INVALID_PARAMETER
//   3. the output has room                                  else STATUS_BUFFER_TOO_SMALL
//   4. the card is present                                  else STATUS_NO_MEDIA
//      and in the state the request needs                   else STATUS_INVALID_DEVICE_STATE
// Before a callback runs, IoRequest describes the system buffer (RequestBuffer and ReplyBuffer
// both point to it, with the input and output lengths), IoRequest.Information points to a
// count the callback sets to the bytes of output, MajorIoControlCode is the request and
// MinorIoControlCode as below. The request is completed with the status and output count and
// the status is returned; the card-tracking requests stay pending instead.
//
// Request         Input                     Callback             Minor       Card state  Output
// POWER           ULONG SCARD_POWER_DOWN,   RDF_CARD_POWER       the action  present     reset: the ATR
//                 SCARD_COLD_RESET or
//                 SCARD_WARM_RESET
// GET_ATTRIBUTE   ULONG attribute id        unknown ids:         the id      per         the value
//                                           RDF_IOCTL_VENDOR                 attribute
// SET_ATTRIBUTE   ULONG id, the value       as GET_ATTRIBUTE     the id      -           none
// TRANSMIT        SCARD_IO_REQUEST header,  RDF_TRANSMIT         dwProtocol  SPECIFIC,   the reply;
//                 8 <= cbPciLength < input                                   dwProtocol  room for 8
//                 length, then data                                          = Selected  bytes
// SET_PROTOCOL    ULONG mask: T0, T1, RAW   RDF_SET_PROTOCOL     the mask    NEGOTIABLE  ULONG
//                 (one at least), DEFAULT                                    or SPECIFIC Selected
// IS_PRESENT      -                         RDF_CARD_TRACKING    0           -           none
// IS_ABSENT       -                         RDF_CARD_TRACKING    0           -           none
// GET_STATE       -                         none                 -           -           ULONG state
// GET_LAST_ERROR  -                         none                 -           -           ULONG error
// EJECT           -                         RDF_CARD_EJECT       0           present     none
// SWALLOW         -                         RDF_READER_SWALLOW   0           present     none
// CONFISCATE      -                         RDF_CARD_CONFISCATE  0           present     none
// any other       the driver's              RDF_IOCTL_VENDOR     0           -           the driver's
//
// A reset's ATR is measured against the output once the callback has taken it in: when it does
// not fit the card has been reset all the same and the request answers STATUS_BUFFER_TOO_SMALL.
// After a power or protocol request, whatever its status, the T=1 engine starts a new session
// (t1_protocol.cpp). A transmit's reply begins with the caller's 8-byte header, in place
// before the callback runs; the protocol functions (t0_protocol.cpp, t1_protocol.cpp) put the
// response after it.
// "present" is any state from SCARD_PRESENT up; SCARD_UNKNOWN answers
// STATUS_INVALID_DEVICE_STATE. GET_STATE answers ReaderCapabilities.CurrentState and
// GET_LAST_ERROR the record's LastError, both as the driver set them.
//
// Card tracking: IS_PRESENT (IS_ABSENT) is completed at once with STATUS_SUCCESS when the card
// is present (absent). Otherwise, under OsData->SpinLock, the IRP is marked pending and put in
// OsData->NotificationIrp (STATUS_DEVICE_BUSY if a tracking request is already there;
// STATUS_NOT_SUPPORTED without a tracking callback) and RDF_CARD_TRACKING is called. When it
// returns STATUS_PENDING the driver owns the IRP: it completes it when the card state changes
// and clears NotificationIrp. Any other status means the driver declined; the library takes
// the IRP back from NotificationIrp (unless the driver already took it) and completes it with
// that status. Either way SmartcardDeviceControl returns STATUS_PENDING, as for any IRP marked
// pending.
//
// The vendor callback may keep a request too, by marking it pending and returning
// STATUS_PENDING. Other callbacks cannot: their output is finished by the library after they
// return, so a STATUS_PENDING from them is answered STATUS_UNSUCCESSFUL.
//
// Requests run one at a time under OsData->Mutex, which also guards IoRequest and the codes,
// except GET_STATE, which only reads the state under OsData->SpinLock and so is never held up
// by a request in progress;
// OsData->CurrentIrp is the request in progress while its callback runs (the tracking callback
// finds its request in NotificationIrp instead).
#include <smclib.h>

#include "smclib/smclib_internal.h"

namespace {

using smclib::Request;

constexpr ULONG kProtocolBits = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1 | SCARD_PROTOCOL_RAW;
constexpr ULONG kProtocolMaskBits = kProtocolBits | SCARD_PROTOCOL_DEFAULT;

// Holds the library's mutex for a scope.
class LibraryMutex {
public:
    explicit LibraryMutex(POS_DEP_DATA os) : os_(os) {
        KeWaitForSingleObject(&os_->Mutex, Executive, KernelMode, FALSE, NULL);
    }
    ~LibraryMutex() { KeReleaseMutex(&os_->Mutex, FALSE); }
    LibraryMutex(const LibraryMutex&) = delete;
    LibraryMutex& operator=(const LibraryMutex&) = delete;

private:
    POS_DEP_DATA os_;
};

// Errors carry no output back; success and warning statuses do.
bool isError(NTSTATUS status) {
    return (static_cast<ULONG>(status) >> 30) == 3;
}

NTSTATUS complete(Request& request, NTSTATUS status) {
    request.irp->IoStatus.Status = status;
    request.irp->IoStatus.Information = isError(status) ? 0 : request.information;
    IoCompleteRequest(request.irp, IO_NO_INCREMENT);
    return status;
}

bool installed(const Request& request, ULONG function) {
    return request.extension->ReaderFunction[function] != NULL;
}

ULONG readUlong(const UCHAR* bytes) {
    ULONG value;
    RtlCopyMemory(&value, bytes, sizeof(value));
    return value;
}

NTSTATUS answerUlong(Request& request, ULONG value) {
    if (request.outputLength < sizeof(value)) return STATUS_BUFFER_TOO_SMALL;
    RtlCopyMemory(request.buffer, &value, sizeof(value));
    request.information = sizeof(value);
    return STATUS_SUCCESS;
}

NTSTATUS answerAtr(Request& request) {
    const smclib::CardSnapshot card = smclib::cardSnapshot(request.extension);
    if (card.atrClaimed > sizeof(card.atr)) return STATUS_DEVICE_PROTOCOL_ERROR;
    if (request.outputLength < card.atrLength) return STATUS_BUFFER_TOO_SMALL;
    RtlCopyMemory(request.buffer, card.atr, card.atrLength);
    request.information = card.atrLength;
    return STATUS_SUCCESS;
}

NTSTATUS servePower(Request& request) {
    if (!installed(request, RDF_CARD_POWER)) return STATUS_NOT_SUPPORTED;
    if (request.inputLength < sizeof(ULONG)) return STATUS_INVALID_PARAMETER;
    const ULONG action = readUlong(request.buffer);
    if (action != SCARD_POWER_DOWN && action != SCARD_COLD_RESET && action != SCARD_WARM_RESET)
        return STATUS_INVALID_PARAMETER;
    NTSTATUS status = smclib::needState(request.extension, SCARD_PRESENT);
    if (!NT_SUCCESS(status)) return status;
    status = smclib::callDriver(request, RDF_CARD_POWER, action);
    // Whatever the outcome, the card has been through a reset or is off.
    smclib::resetT1Session(request.extension);
    request.information = 0;
    if (!NT_SUCCESS(status) || action == SCARD_POWER_DOWN) return status;
    return answerAtr(request);
}

NTSTATUS serveTransmit(Request& request) {
    if (!installed(request, RDF_TRANSMIT)) return STATUS_NOT_SUPPORTED;
    SCARD_IO_REQUEST header;
    if (request.inputLength < sizeof(header)) return STATUS_INVALID_PARAMETER;
    RtlCopyMemory(&header, request.buffer, sizeof(header));
    // The header and its protocol information must leave at least one byte of data.
    if (header.cbPciLength < sizeof(header) || header.cbPciLength >= request.inputLength)
        return STATUS_INVALID_PARAMETER;
    if (request.outputLength < sizeof(header)) return STATUS_BUFFER_TOO_SMALL;
    const NTSTATUS status = smclib::needState(request.extension, SCARD_SPECIFIC);
    if (!NT_SUCCESS(status)) return status;
    if (header.dwProtocol != smclib::cardSnapshot(request.extension).protocol)
        return STATUS_INVALID_DEVICE_STATE;
    // The reply starts with the caller's header; the driver may write its own over it.
    RtlMoveMemory(request.buffer, &header, sizeof(header));
    return smclib::callDriver(request, RDF_TRANSMIT, header.dwProtocol);
}

NTSTATUS serveSetProtocol(Request& request) {
    if (!installed(request, RDF_SET_PROTOCOL)) return STATUS_NOT_SUPPORTED;
    if (request.inputLength < sizeof(ULONG)) return STATUS_INVALID_PARAMETER;
    const ULONG mask = readUlong(request.buffer);
    if ((mask & ~kProtocolMaskBits) != 0 || (mask & kProtocolBits) == 0) return STATUS_INVALID_PARAMETER;
    if (request.outputLength < sizeof(ULONG)) return STATUS_BUFFER_TOO_SMALL;
    NTSTATUS status = smclib::needState(request.extension, SCARD_NEGOTIABLE);
    if (!NT_SUCCESS(status)) return status;
    status = smclib::callDriver(request, RDF_SET_PROTOCOL, mask);
    // A selection that fails may have cost the card a reset.
    smclib::resetT1Session(request.extension);
    request.information = 0;
    if (!NT_SUCCESS(status)) return status;
    return answerUlong(request, smclib::cardSnapshot(request.extension).protocol);
}

// Eject, swallow and confiscate: a card to act on, and the driver's mechanics.
NTSTATUS serveMechanics(Request& request, ULONG function) {
    if (!installed(request, function)) return STATUS_NOT_SUPPORTED;
    const NTSTATUS status = smclib::needState(request.extension, SCARD_PRESENT);
    if (!NT_SUCCESS(status)) return status;
    return smclib::callDriver(request, function, 0);
}

struct Route {
    ULONG code;
    NTSTATUS (*serve)(Request& request);
};

const Route kRoutes[] = {
    {IOCTL_SMARTCARD_POWER, servePower},
    {IOCTL_SMARTCARD_GET_ATTRIBUTE, smclib::serveGetAttribute},
    {IOCTL_SMARTCARD_SET_ATTRIBUTE, smclib::serveSetAttribute},
    {IOCTL_SMARTCARD_TRANSMIT, serveTransmit},
    {IOCTL_SMARTCARD_SET_PROTOCOL, serveSetProtocol},
    {IOCTL_SMARTCARD_GET_STATE, [](Request& r) { return answerUlong(r, smclib::currentState(r.extension)); }},
    {IOCTL_SMARTCARD_GET_LAST_ERROR, [](Request& r) { return answerUlong(r, r.extension->LastError); }},
    {IOCTL_SMARTCARD_EJECT, [](Request& r) { return serveMechanics(r, RDF_CARD_EJECT); }},
    {IOCTL_SMARTCARD_SWALLOW, [](Request& r) { return serveMechanics(r, RDF_READER_SWALLOW); }},
    {IOCTL_SMARTCARD_CONFISCATE, [](Request& r) { return serveMechanics(r, RDF_CARD_CONFISCATE); }},
};

NTSTATUS serveVendor(Request& request) {
    return smclib::callDriver(request, RDF_IOCTL_VENDOR, 0);
}

NTSTATUS (*routeFor(ULONG code))(Request&) {
    for (const Route& route : kRoutes) {
        if (route.code == code) return route.serve;
    }
    return serveVendor;
}

bool cardStateMet(ULONG code, ULONG state) {
    return code == IOCTL_SMARTCARD_IS_PRESENT ? state > SCARD_ABSENT : state == SCARD_ABSENT;
}

// Decides, under the spin lock the driver's card tracking also holds, whether the request is
// answered now or handed to the driver.
NTSTATUS admitTracking(Request& request) {
    POS_DEP_DATA os = request.extension->OsData;
    KIRQL irql;
    KeAcquireSpinLock(&os->SpinLock, &irql);
    NTSTATUS decision = STATUS_PENDING;
    if (cardStateMet(request.code, request.extension->ReaderCapabilities.CurrentState)) {
        decision = STATUS_SUCCESS;
    } else if (!installed(request, RDF_CARD_TRACKING)) {
        decision = STATUS_NOT_SUPPORTED;
    } else if (os->NotificationIrp != NULL) {
        decision = STATUS_DEVICE_BUSY;
    } else {
        // Pending before it is visible: the driver may complete it as soon as it is there.
        IoMarkIrpPending(request.irp);
        os->NotificationIrp = request.irp;
    }
    KeReleaseSpinLock(&os->SpinLock, irql);
    return decision;
}

// Takes the request back from NotificationIrp; false if the driver already took it.
bool withdrawTracking(Request& request) {
    POS_DEP_DATA os = request.extension->OsData;
    KIRQL irql;
    KeAcquireSpinLock(&os->SpinLock, &irql);
    const bool ours = os->NotificationIrp == request.irp;
    if (ours) os->NotificationIrp = NULL;
    KeReleaseSpinLock(&os->SpinLock, irql);
    return ours;
}

NTSTATUS serveTracking(Request& request) {
    const NTSTATUS decision = admitTracking(request);
    if (decision != STATUS_PENDING) return complete(request, decision);
    NTSTATUS status;
    {
        LibraryMutex hold(request.extension->OsData);
        status = smclib::callDriver(request, RDF_CARD_TRACKING, 0);
    }
    if (status == STATUS_PENDING) return STATUS_PENDING;
    request.information = 0;
    if (withdrawTracking(request)) complete(request, status);
    return STATUS_PENDING;
}

bool isTracking(ULONG code) {
    return code == IOCTL_SMARTCARD_IS_PRESENT || code == IOCTL_SMARTCARD_IS_ABSENT;
}

}  // namespace

namespace smclib {

NTSTATUS needState(PSMARTCARD_EXTENSION extension, ULONG least) {
    const ULONG state = currentState(extension);
    if (state == SCARD_ABSENT) return STATUS_NO_MEDIA;
    return state < least ? STATUS_INVALID_DEVICE_STATE : STATUS_SUCCESS;
}

NTSTATUS callDriver(Request& request, ULONG function, ULONG minor) {
    PSMARTCARD_CALLBACK callback = request.extension->ReaderFunction[function];
    if (callback == NULL) return STATUS_NOT_SUPPORTED;
    PSMARTCARD_EXTENSION extension = request.extension;
    LibraryState* state = libraryState(extension);
    extension->MajorIoControlCode = request.code;
    extension->MinorIoControlCode = minor;
    extension->IoRequest.RequestBuffer = request.buffer;
    extension->IoRequest.RequestBufferLength = request.inputLength;
    extension->IoRequest.ReplyBuffer = request.buffer;
    extension->IoRequest.ReplyBufferLength = request.outputLength;
    state->information = 0;
    extension->IoRequest.Information = &state->information;

    NTSTATUS status = callback(extension);
    request.information = state->information;
    if (request.information > request.outputLength) {
        request.information = request.outputLength;
        if (NT_SUCCESS(status)) status = STATUS_BUFFER_OVERFLOW;
    }
    if (status == STATUS_PENDING && function != RDF_IOCTL_VENDOR && function != RDF_CARD_TRACKING)
        status = STATUS_UNSUCCESSFUL;
    return status;
}

}  // namespace smclib

NTSTATUS SmartcardDeviceControl(PSMARTCARD_EXTENSION SmartcardExtension, PIRP Irp) {
    if (Irp == NULL) return STATUS_INVALID_PARAMETER;
    Request request{SmartcardExtension, Irp, 0, NULL, 0, 0, 0};
    if (SmartcardExtension == NULL) return complete(request, STATUS_INVALID_PARAMETER);
    PIO_STACK_LOCATION stack = IoGetCurrentIrpStackLocation(Irp);
    if (stack == NULL || stack->MajorFunction != IRP_MJ_DEVICE_CONTROL)
        return complete(request, STATUS_INVALID_DEVICE_REQUEST);
    if (SmartcardExtension->OsData == NULL) return complete(request, STATUS_INVALID_DEVICE_STATE);
    request.code = stack->Parameters.DeviceIoControl.IoControlCode;
    request.buffer = static_cast<PUCHAR>(Irp->AssociatedIrp.SystemBuffer);
    request.inputLength = stack->Parameters.DeviceIoControl.InputBufferLength;
    request.outputLength = stack->Parameters.DeviceIoControl.OutputBufferLength;
    if (request.buffer == NULL && (request.inputLength != 0 || request.outputLength != 0)) {
        request.inputLength = request.outputLength = 0;
        return complete(request, STATUS_INVALID_PARAMETER);
    }
    if (isTracking(request.code)) return serveTracking(request);
    // The state is read under the spin lock; it must not wait behind a long card exchange.
    if (request.code == IOCTL_SMARTCARD_GET_STATE) return complete(request, routeFor(request.code)(request));

    NTSTATUS status;
    {
        LibraryMutex hold(SmartcardExtension->OsData);
        SmartcardExtension->OsData->CurrentIrp = Irp;
        status = routeFor(request.code)(request);
        SmartcardExtension->OsData->CurrentIrp = NULL;
    }
    // Only the vendor callback may have kept the request; callDriver answered for the others.
    if (status == STATUS_PENDING) return STATUS_PENDING;
    return complete(request, status);
}
