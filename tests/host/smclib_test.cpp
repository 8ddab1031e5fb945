// SmartcardDeviceControl as callers reach it: requests sent through the I/O manager to a fake
// reader driver whose dispatch routine hands them to the library, and whose callbacks record
// what the library gave them. Covers each request's buffer and card-state checks, routing to
// the callbacks, the attributes, card tracking left pending, and the vendor route.
#include <gtest/gtest.h>
#include <smclib.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "nt/caller.h"
#include "nt/clock.h"
#include "nt/io_manager.h"
#include "nt/system_threads.h"
#include "smclib/t1_block.h"
#include "smclib_fixture.h"

namespace {

using Bytes = std::vector<UCHAR>;

// A control code that is none of the library's own, so nameOf labels it "vendor" and the request
// is expected at the RDF_IOCTL_VENDOR callback with minor code 0.
constexpr ULONG kVendorCode = SCARD_CTL_CODE(2048);
// An attribute id the library has no answer for. Get and set requests for it are expected at the
// vendor callback, with the id as the minor code.
constexpr ULONG kUnknownAttribute = SCARD_ATTR_VALUE(SCARD_CLASS_VENDOR_DEFINED, 0x0A01);
// Eighteen bytes long, which is why an output of 17 is the refused size in the buffer test. The
// card values in the attribute test hold for this ATR, so changing it means changing those too.
const Bytes kT1CardAtr = {0x3B, 0xF8, 0x13, 0x00, 0x00, 0x81, 0x31, 0xFE, 0x45,
                          0x4A, 0x43, 0x4F, 0x50, 0x76, 0x32, 0x34, 0x31, 0xB7};

// Copies the value in the machine's own byte order, the way a caller's ULONG lies in a request
// buffer.
Bytes ulong(ULONG value) {
    Bytes bytes(sizeof(value));
    std::memcpy(bytes.data(), &value, sizeof(value));
    return bytes;
}

// The left operand is a copy, so neither argument changes and sums can be chained to build a
// request piece by piece.
Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// The two ULONGs of a SCARD_IO_REQUEST, 8 bytes in all. The second should state the header's own
// length; the buffer test passes 4 and 13 to get it wrong on purpose.
Bytes ioHeader(ULONG protocol, ULONG pciLength = sizeof(SCARD_IO_REQUEST)) {
    return ulong(protocol) + ulong(pciLength);
}

// What a callback saw of the request.
struct Call {
    // The number compiled into the callback that ran, not something read from the record, so it
    // shows which table slot the library really called.
    ULONG function;
    ULONG major;
    // Depends on the request: the action for POWER, the protocol for TRANSMIT, the whole mask for
    // SET_PROTOCOL, the id for an attribute, and 0 for the others the routing test sends.
    ULONG minor;
    Bytes request;  // RequestBufferLength bytes of RequestBuffer
    ULONG replyLength;
    bool oneBuffer;  // RequestBuffer and ReplyBuffer are the same system buffer
};

// The fake driver. Its device extension holds the library's record, initialised in a
// temporary block and copied in, as the real driver does.
struct DeviceExtension {
    SMARTCARD_EXTENSION smartcard;
};

class FakeDriver;
// Set before the driver is loaded, because driverEntry stores the device through it, and cleared
// only after the unload, because cleanup completes requests through it.
FakeDriver* g_driver = nullptr;  // DriverEntry and the callbacks have no context of their own
// Declared ahead of the class because it is the default behaviour of the tracking callback in
// called().
NTSTATUS keepTracking(PSMARTCARD_EXTENSION extension);

class FakeDriver {
public:
    // Appended to without a lock, so it relies on the library letting one callback run at a time.
    std::vector<Call> calls;
    // Indexed by RDF_ number. An empty entry means the default in called(), so a test fills in
    // only the callbacks whose effect matters to it.
    std::array<std::function<NTSTATUS(PSMARTCARD_EXTENSION)>, 16> behaviour;
    // Null until driverEntry has succeeded; record() dereferences it, so it must not be used
    // earlier.
    PDEVICE_OBJECT device = nullptr;
    // Taken with exchange(nullptr) by both the test and cleanup, so that only one of them
    // completes the request.
    std::atomic<PIRP> heldIrp{nullptr};  // a vendor request the driver kept

    // The live record in the device extension, not the temporary one it was copied from. Tests
    // change it directly to put the reader and card in a given state.
    SMARTCARD_EXTENSION& record() {
        return static_cast<DeviceExtension*>(device->DeviceExtension)->smartcard;
    }

    // The one place through which the callbacks in the table pass: it records the request first
    // and then lets the test's behaviour decide the status.
    NTSTATUS called(ULONG function, PSMARTCARD_EXTENSION e) {
        const auto& io = e->IoRequest;
        // The bytes are copied before the behaviour runs, because the reply goes to the same
        // buffer and would overwrite them. A null buffer gives an empty vector whatever length is
        // stated.
        Bytes request(io.RequestBuffer, io.RequestBuffer + (io.RequestBuffer ? io.RequestBufferLength : 0));
        calls.push_back({function, e->MajorIoControlCode, e->MinorIoControlCode, request,
                         io.ReplyBufferLength, io.RequestBuffer == io.ReplyBuffer});
        if (behaviour[function]) return behaviour[function](e);
        // Tracking has to park its request to be of use, so its default is to stay pending; the
        // other callbacks succeed without touching the record or the reply.
        return function == RDF_CARD_TRACKING ? keepTracking(e) : STATUS_SUCCESS;
    }

    // Takes the tracking request the library parked; null if there is none or it is being
    // cancelled.
    PIRP takeTracking() {
        // Ownership is settled in two steps: the lock decides who empties the slot, then the
        // cancel routine decides between completion and cancellation. A non-null result belongs to
        // the caller, who must complete it.
        POS_DEP_DATA os = record().OsData;
        KIRQL irql;
        KeAcquireSpinLock(&os->SpinLock, &irql);
        PIRP irp = os->NotificationIrp;
        // Emptied under the lock, so a second taker finds null and cannot complete the same
        // request twice.
        os->NotificationIrp = NULL;
        KeReleaseSpinLock(&os->SpinLock, irql);
        if (irp == NULL) return NULL;
        // Without its cancel routine a cancelled request is the cancel routine's to complete.
        if (IoSetCancelRoutine(irp, NULL) == NULL && irp->Cancel) return NULL;
        // A request that had no cancel routine but was not cancelled is still ours. That happens
        // when a tracking callback completes it without keepTracking having run.
        return irp;
    }

    // Completes the tracking request, as card tracking does when the card state changes.
    bool completeTracking(NTSTATUS status) {
        PIRP irp = takeTracking();
        if (irp == NULL) return false;
        // The status block is filled in first, because after IoCompleteRequest the request no
        // longer belongs to the driver and must not be touched.
        irp->IoStatus.Status = status;
        irp->IoStatus.Information = 0;
        IoCompleteRequest(irp, IO_NO_INCREMENT);
        return true;
    }
};

// A tracking request given up by its caller.
VOID cancelTracking(PDEVICE_OBJECT, PIRP irp) {
    // The I/O manager calls a cancel routine with the cancel spin lock held, and the routine must
    // release it at the saved IRQL. Doing so first means the two spin locks are never held
    // together here.
    IoReleaseCancelSpinLock(irp->CancelIrql);
    POS_DEP_DATA os = g_driver->record().OsData;
    KIRQL irql;
    KeAcquireSpinLock(&os->SpinLock, &irql);
    // Cleared only if it still holds this request: takeTracking may have emptied the slot already,
    // and another request may have been parked since.
    if (os->NotificationIrp == irp) os->NotificationIrp = NULL;
    KeReleaseSpinLock(&os->SpinLock, irql);
    irp->IoStatus.Status = STATUS_CANCELLED;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
}

// What a reader's tracking callback does: keeps the request, cancellable, until the card
// state changes.
NTSTATUS keepTracking(PSMARTCARD_EXTENSION extension) {
    // By the time the callback runs the library has already put the request in NotificationIrp.
    // Returning STATUS_PENDING tells it to leave the request there rather than complete it.
    IoSetCancelRoutine(extension->OsData->NotificationIrp, cancelTracking);
    return STATUS_PENDING;
}

// A callback is given only the extension, which does not say which table entry was called, so each
// entry is its own instantiation with the number built in.
template <ULONG Function>
NTSTATUS recordCall(PSMARTCARD_EXTENSION extension) {
    return g_driver->called(Function, extension);
}

// The position is the RDF_ number, so the order must follow those constants; the null keeps the
// place of a number this driver has no callback for. A shifted entry would show up in the routing
// test as a wrong function.
constexpr PSMARTCARD_CALLBACK kCallbacks[] = {
    recordCall<RDF_CARD_POWER>,
    recordCall<RDF_TRANSMIT>,
    recordCall<RDF_CARD_EJECT>,
    recordCall<RDF_READER_SWALLOW>,
    recordCall<RDF_CARD_TRACKING>,
    recordCall<RDF_SET_PROTOCOL>,
    nullptr,
    recordCall<RDF_CARD_CONFISCATE>,
    recordCall<RDF_IOCTL_VENDOR>,
};

NTSTATUS completeAtOnce(PDEVICE_OBJECT, PIRP irp) {
    irp->IoStatus.Status = STATUS_SUCCESS;
    irp->IoStatus.Information = 0;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    // The constant is returned rather than irp->IoStatus.Status, since the request may be gone
    // once it is completed.
    return STATUS_SUCCESS;
}

// A reader's driver gives up what it holds for a handle on cleanup.
NTSTATUS cleanup(PDEVICE_OBJECT device, PIRP irp) {
    // Runs when the handle is closed, so a test that ends with a request still parked does not
    // leave it behind. With nothing parked, completeTracking returns false and that is no error.
    g_driver->completeTracking(STATUS_CANCELLED);
    // The exchange leaves null behind, so a request the test has already taken and completed is
    // not completed again here.
    if (PIRP held = g_driver->heldIrp.exchange(nullptr)) {
        held->IoStatus.Status = STATUS_CANCELLED;
        IoCompleteRequest(held, IO_NO_INCREMENT);
    }
    return completeAtOnce(device, irp);
}

// Hands over the request whole: the library completes it, or leaves it pending, and its status is
// returned as it is.
NTSTATUS deviceControl(PDEVICE_OBJECT device, PIRP irp) {
    return SmartcardDeviceControl(&static_cast<DeviceExtension*>(device->DeviceExtension)->smartcard, irp);
}

void unload(PDRIVER_OBJECT driver) {
    PDEVICE_OBJECT device = driver->DeviceObject;
    // Comes before IoDeleteDevice because the record lies in the device extension, which goes with
    // the device.
    SmartcardExit(&static_cast<DeviceExtension*>(device->DeviceExtension)->smartcard);
    IoDeleteDevice(device);
}

void fillVendorAttributes(SMARTCARD_EXTENSION* e) {
    // Stores the text without a terminator, since Length alone says where it ends. Nothing checks
    // the size, so the text must fit the field.
    auto put = [](auto& field, const char* text) {
        field.Length = static_cast<USHORT>(std::strlen(text));
        std::memcpy(field.Buffer, text, field.Length);
    };
    put(e->VendorAttr.VendorName, "Veskarn");
    put(e->VendorAttr.IfdType, "7310");
    put(e->VendorAttr.IfdSerialNo, "SN42");
    // Reported as one ULONG with the major version in the top byte, the minor in the next and the
    // build in the low word: 1, 2 and 3 give 0x01020003.
    e->VendorAttr.IfdVersion.VersionMajor = 1;
    e->VendorAttr.IfdVersion.VersionMinor = 2;
    e->VendorAttr.IfdVersion.BuildNumber = 3;
    e->VendorAttr.UnitNo = 5;
    // Appears as the low word of the channel attribute, which the attribute test expects to be
    // 0x00400003.
    e->ReaderCapabilities.Channel = 3;
    e->ReaderCapabilities.PowerMgmtSupport = 1;
}

// Builds the record in a pool block, initialises it there, copies it into the device extension,
// and only then installs the dispatch routines. A failure at either step returns with no device
// left behind.
NTSTATUS driverEntry(PDRIVER_OBJECT driver, PUNICODE_STRING) {
    UNICODE_STRING name;
    // The fixture opens the device under this same name, so the two must change together.
    RtlInitUnicodeString(&name, u"\\Device\\SmcTest0");
    PDEVICE_OBJECT device;
    NTSTATUS status =
        IoCreateDevice(driver, sizeof(DeviceExtension), &name, FILE_DEVICE_SMARTCARD, 0, FALSE, &device);
    if (!NT_SUCCESS(status)) return status;

    auto* temporary =
        static_cast<PSMARTCARD_EXTENSION>(ExAllocatePool(NonPagedPool, sizeof(SMARTCARD_EXTENSION)));
    smctest::prepareRecord(temporary);
    fillVendorAttributes(temporary);
    // Copies all the slots, including the null one. Tests remove callbacks from the record's table
    // later and leave this constant one alone.
    std::copy(std::begin(kCallbacks), std::end(kCallbacks), temporary->ReaderFunction);
    status = SmartcardInitialize(temporary);
    auto* extension = static_cast<DeviceExtension*>(device->DeviceExtension);
    // A bytewise copy takes the OsData pointer along, so the temporary block can be freed and the
    // copy goes on using the same OsData. It is made even if initialising failed, which does not
    // matter because the device is then deleted.
    std::memcpy(&extension->smartcard, temporary, sizeof(SMARTCARD_EXTENSION));
    ExFreePool(temporary);
    if (!NT_SUCCESS(status)) {
        // DriverUnload is not set yet at this point, so the device has to be deleted here.
        IoDeleteDevice(device);
        return status;
    }
    // Done after the status check, because OsData is relied on only once SmartcardInitialize has
    // succeeded.
    extension->smartcard.OsData->DeviceObject = device;

    driver->MajorFunction[IRP_MJ_CREATE] = completeAtOnce;
    driver->MajorFunction[IRP_MJ_CLOSE] = completeAtOnce;
    driver->MajorFunction[IRP_MJ_CLEANUP] = cleanup;
    driver->MajorFunction[IRP_MJ_DEVICE_CONTROL] = deviceControl;
    driver->DriverUnload = unload;
    // From here on record() works, which SetUp needs for inserting the card.
    g_driver->device = device;
    return STATUS_SUCCESS;
}

// Every test starts with a freshly loaded driver, an open handle and a card in SCARD_SPECIFIC
// state under T=1, so a test has to set only what differs from that.
class SmartcardRequests : public ::testing::Test {
protected:
    void SetUp() override {
        g_driver = &driver_;
        const auto loaded = host::io::loadDriver(driverEntry, u"SmcTest");
        // A failed assertion leaves SetUp at once. loaded_ and handle_ then still hold null or 0,
        // which TearDown reads as nothing to undo.
        ASSERT_EQ(loaded.status, STATUS_SUCCESS);
        loaded_ = loaded.driver;
        const auto opened = host::io::open(u"\\Device\\SmcTest0");
        ASSERT_EQ(opened.status, STATUS_SUCCESS);
        handle_ = opened.handle;
        insertCard(kT1CardAtr, SCARD_PROTOCOL_T1);
    }

    void TearDown() override {
        // The handle goes before the driver, so that cleanup can still run and finish the requests
        // it holds.
        if (handle_ != 0) host::io::close(handle_);
        if (loaded_ != nullptr) host::io::unloadDriver(loaded_);
        g_driver = nullptr;
    }

    SMARTCARD_EXTENSION& record() { return driver_.record(); }

    // A card that answered with `atr` and, unless `selected` is 0, runs that protocol.
    void insertCard(const Bytes& atr, ULONG selected) {
        SMARTCARD_EXTENSION& e = record();
        std::memcpy(e.CardCapabilities.ATR.Buffer, atr.data(), atr.size());
        e.CardCapabilities.ATR.Length = static_cast<UCHAR>(atr.size());
        // On failure this returns from insertCard alone, not from the test that called it.
        ASSERT_EQ(SmartcardUpdateCardCapabilities(&e), STATUS_SUCCESS);
        // Leaves the protocol unselected and the state as SmartcardUpdateCardCapabilities set it,
        // which is what a SET_PROTOCOL test starts from.
        if (selected == 0) return;
        // The same two changes a driver's set-protocol callback makes, written directly so that
        // tests need not send the request first.
        e.CardCapabilities.Protocol.Selected = selected;
        e.ReaderCapabilities.CurrentState = SCARD_SPECIFIC;
    }

    // Changes the state alone. The ATR and the selected protocol stay, so a card made absent this
    // way still has T=1 selected in the record.
    void setState(ULONG state) { record().ReaderCapabilities.CurrentState = state; }
    // Affects this test's record only, since the next test loads the driver again and gets the
    // full table.
    void remove(ULONG function) { record().ReaderFunction[function] = NULL; }

    // Returns only when the request is complete, so a request that may stay pending must go
    // through sendOverlapped.
    host::io::IoResult send(ULONG code, const Bytes& input, std::size_t outputSize) {
        return host::io::deviceIoControl(handle_, code, input, outputSize);
    }
    // A request that may stay pending: one left pending is cancelled when the result goes, so
    // that a fault fails the test rather than hang it.
    host::io::Request sendOverlapped(ULONG code) {
        return host::io::deviceIoControlOverlapped(handle_, code, {}, 0);
    }
    // wait(0) only looks whether the request is done. If it is not, STATUS_PENDING stands for
    // that, and the request is cancelled as it goes out of scope.
    NTSTATUS answeredAtOnce(ULONG code) {
        host::io::Request request = sendOverlapped(code);
        return request.wait(0) ? request.result().status : STATUS_PENDING;
    }

    FakeDriver driver_;
    PDRIVER_OBJECT loaded_ = nullptr;
    host::io::Handle handle_ = 0;
};

// Labels for the trace of a failing table row. Any code not listed counts as a vendor request.
const char* nameOf(ULONG code) {
    switch (code) {
        case IOCTL_SMARTCARD_POWER:
            return "POWER";
        case IOCTL_SMARTCARD_GET_ATTRIBUTE:
            return "GET_ATTRIBUTE";
        case IOCTL_SMARTCARD_SET_ATTRIBUTE:
            return "SET_ATTRIBUTE";
        case IOCTL_SMARTCARD_TRANSMIT:
            return "TRANSMIT";
        case IOCTL_SMARTCARD_SET_PROTOCOL:
            return "SET_PROTOCOL";
        case IOCTL_SMARTCARD_GET_STATE:
            return "GET_STATE";
        case IOCTL_SMARTCARD_GET_LAST_ERROR:
            return "GET_LAST_ERROR";
        case IOCTL_SMARTCARD_EJECT:
            return "EJECT";
        case IOCTL_SMARTCARD_SWALLOW:
            return "SWALLOW";
        case IOCTL_SMARTCARD_CONFISCATE:
            return "CONFISCATE";
        case IOCTL_SMARTCARD_IS_PRESENT:
            return "IS_PRESENT";
        case IOCTL_SMARTCARD_IS_ABSENT:
            return "IS_ABSENT";
        default:
            return "vendor";
    }
}

struct Refusal {
    const char* why;
    ULONG code;
    Bytes input;
    // Size of the output buffer offered, not of an expected answer.
    std::size_t output;
    NTSTATUS status;
};

// With the card in use under T=1 and every callback installed, only the buffers are wrong.
TEST_F(SmartcardRequests, BadBuffersAreRefusedBeforeAnyCallback) {
    const Bytes apdu = {0x00, 0xA4, 0x04, 0x00};
    // Sizes sit just past a limit where there is one: an output of 6 for the 7-character vendor
    // name, 3 for a ULONG, 17 for the 18-byte ATR, 7 for the 8-byte reply header. A stated header
    // length of 13 is one more than the 12 bytes sent, 8 of header and 4 of command.
    const Refusal cases[] = {
        {"no action", IOCTL_SMARTCARD_POWER, {}, 64, STATUS_INVALID_PARAMETER},
        {"half an action", IOCTL_SMARTCARD_POWER, {0x01, 0x00}, 64, STATUS_INVALID_PARAMETER},
        {"unknown action", IOCTL_SMARTCARD_POWER, ulong(3), 64, STATUS_INVALID_PARAMETER},
        {"no attribute id", IOCTL_SMARTCARD_GET_ATTRIBUTE, {0x00, 0x01}, 64, STATUS_INVALID_PARAMETER},
        {"string longer than the output", IOCTL_SMARTCARD_GET_ATTRIBUTE, ulong(SCARD_ATTR_VENDOR_NAME), 6,
         STATUS_BUFFER_TOO_SMALL},
        {"number longer than the output", IOCTL_SMARTCARD_GET_ATTRIBUTE, ulong(SCARD_ATTR_MAX_IFSD), 3,
         STATUS_BUFFER_TOO_SMALL},
        {"ATR longer than the output", IOCTL_SMARTCARD_GET_ATTRIBUTE, ulong(SCARD_ATTR_ATR_STRING), 17,
         STATUS_BUFFER_TOO_SMALL},
        {"set without an id", IOCTL_SMARTCARD_SET_ATTRIBUTE, {}, 0, STATUS_INVALID_PARAMETER},
        {"set without a value", IOCTL_SMARTCARD_SET_ATTRIBUTE, ulong(SCARD_ATTR_DEVICE_IN_USE), 0,
         STATUS_INVALID_PARAMETER},
        {"less than a header", IOCTL_SMARTCARD_TRANSMIT, Bytes(7, 0), 64, STATUS_INVALID_PARAMETER},
        {"header length below the header", IOCTL_SMARTCARD_TRANSMIT, ioHeader(SCARD_PROTOCOL_T1, 4) + apdu,
         64, STATUS_INVALID_PARAMETER},
        {"header length beyond the input", IOCTL_SMARTCARD_TRANSMIT, ioHeader(SCARD_PROTOCOL_T1, 13) + apdu,
         64, STATUS_INVALID_PARAMETER},
        {"header and no data", IOCTL_SMARTCARD_TRANSMIT, ioHeader(SCARD_PROTOCOL_T1), 64,
         STATUS_INVALID_PARAMETER},
        {"no room for the reply header", IOCTL_SMARTCARD_TRANSMIT, ioHeader(SCARD_PROTOCOL_T1) + apdu, 7,
         STATUS_BUFFER_TOO_SMALL},
        {"no mask", IOCTL_SMARTCARD_SET_PROTOCOL, {}, 4, STATUS_INVALID_PARAMETER},
        {"no protocol in the mask", IOCTL_SMARTCARD_SET_PROTOCOL, ulong(SCARD_PROTOCOL_DEFAULT), 4,
         STATUS_INVALID_PARAMETER},
        {"unknown bit in the mask", IOCTL_SMARTCARD_SET_PROTOCOL, ulong(SCARD_PROTOCOL_T1 | 0x100), 4,
         STATUS_INVALID_PARAMETER},
        {"no room for the protocol", IOCTL_SMARTCARD_SET_PROTOCOL, ulong(SCARD_PROTOCOL_T1), 3,
         STATUS_BUFFER_TOO_SMALL},
        {"no room for the state", IOCTL_SMARTCARD_GET_STATE, {}, 3, STATUS_BUFFER_TOO_SMALL},
        {"no room for the error", IOCTL_SMARTCARD_GET_LAST_ERROR, {}, 0, STATUS_BUFFER_TOO_SMALL},
    };
    for (const Refusal& c : cases) {
        SCOPED_TRACE(std::string(nameOf(c.code)) + ": " + c.why);
        driver_.calls.clear();
        const auto result = send(c.code, c.input, c.output);
        EXPECT_EQ(result.status, c.status);
        // A refused request must report no output bytes, even where the buffer could have held
        // part of the answer.
        EXPECT_EQ(result.information, 0U);
        EXPECT_TRUE(driver_.calls.empty());
    }
}

TEST_F(SmartcardRequests, RequestsNeedingACardInAStateAreRefusedOtherwise) {
    const Bytes transmit = ioHeader(SCARD_PROTOCOL_T1) + Bytes{0x00, 0xB0, 0x00, 0x00};
    // The buffers here are well formed, so the state alone decides. An absent card gives
    // STATUS_NO_MEDIA; a card that is there, or may be, but cannot take the request gives
    // STATUS_INVALID_DEVICE_STATE.
    const struct {
        const char* why;
        ULONG code;
        Bytes input;
        ULONG state;
        NTSTATUS status;
    } cases[] = {
        {"reset without a card", IOCTL_SMARTCARD_POWER, ulong(SCARD_COLD_RESET), SCARD_ABSENT,
         STATUS_NO_MEDIA},
        {"power-down without a card", IOCTL_SMARTCARD_POWER, ulong(SCARD_POWER_DOWN), SCARD_ABSENT,
         STATUS_NO_MEDIA},
        {"reset of an unknown card", IOCTL_SMARTCARD_POWER, ulong(SCARD_WARM_RESET), SCARD_UNKNOWN,
         STATUS_INVALID_DEVICE_STATE},
        {"transmit without a card", IOCTL_SMARTCARD_TRANSMIT, transmit, SCARD_ABSENT, STATUS_NO_MEDIA},
        {"transmit before a protocol is set", IOCTL_SMARTCARD_TRANSMIT, transmit, SCARD_NEGOTIABLE,
         STATUS_INVALID_DEVICE_STATE},
        {"transmit with the other protocol", IOCTL_SMARTCARD_TRANSMIT,
         ioHeader(SCARD_PROTOCOL_T0) + Bytes{0x00, 0xB0, 0x00, 0x00}, SCARD_SPECIFIC,
         STATUS_INVALID_DEVICE_STATE},
        {"transmit in raw mode under T=1", IOCTL_SMARTCARD_TRANSMIT,
         ioHeader(SCARD_PROTOCOL_RAW) + Bytes{0x00, 0xB0, 0x00, 0x00}, SCARD_SPECIFIC,
         STATUS_INVALID_DEVICE_STATE},
        {"transmit to a card powered without its ATR", IOCTL_SMARTCARD_TRANSMIT, transmit, SCARD_POWERED,
         STATUS_INVALID_DEVICE_STATE},
        {"protocol without a card", IOCTL_SMARTCARD_SET_PROTOCOL, ulong(SCARD_PROTOCOL_T1), SCARD_ABSENT,
         STATUS_NO_MEDIA},
        {"protocol for an unpowered card", IOCTL_SMARTCARD_SET_PROTOCOL, ulong(SCARD_PROTOCOL_T1),
         SCARD_PRESENT, STATUS_INVALID_DEVICE_STATE},
        {"protocol before the ATR", IOCTL_SMARTCARD_SET_PROTOCOL, ulong(SCARD_PROTOCOL_T1), SCARD_POWERED,
         STATUS_INVALID_DEVICE_STATE},
        {"eject without a card", IOCTL_SMARTCARD_EJECT, {}, SCARD_ABSENT, STATUS_NO_MEDIA},
        {"swallow without a card", IOCTL_SMARTCARD_SWALLOW, {}, SCARD_ABSENT, STATUS_NO_MEDIA},
        {"confiscate without a card", IOCTL_SMARTCARD_CONFISCATE, {}, SCARD_ABSENT, STATUS_NO_MEDIA},
        {"ATR without a card", IOCTL_SMARTCARD_GET_ATTRIBUTE, ulong(SCARD_ATTR_ATR_STRING), SCARD_ABSENT,
         STATUS_NO_MEDIA},
        {"ATR of an unpowered card", IOCTL_SMARTCARD_GET_ATTRIBUTE, ulong(SCARD_ATTR_ATR_STRING),
         SCARD_SWALLOWED, STATUS_INVALID_DEVICE_STATE},
        {"current F without a card", IOCTL_SMARTCARD_GET_ATTRIBUTE, ulong(SCARD_ATTR_CURRENT_F), SCARD_ABSENT,
         STATUS_NO_MEDIA},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(nameOf(c.code)) + ": " + c.why);
        driver_.calls.clear();
        // T=1 stays selected in the record throughout, so the transmit rows before a protocol is
        // set are refused for the state, and the T=0 and raw rows for the protocol in their
        // header.
        setState(c.state);
        const auto result = send(c.code, c.input, 64);
        EXPECT_EQ(result.status, c.status);
        EXPECT_TRUE(driver_.calls.empty());
    }
}

TEST_F(SmartcardRequests, EachRequestReachesItsCallbackWithTheBufferAndCodes) {
    const Bytes transmit = ioHeader(SCARD_PROTOCOL_T1) + Bytes{0x00, 0xB0, 0x00, 0x00, 0x10};
    // The minor code is what the library drew from the input, or 0 where there is nothing to draw.
    // For SET_PROTOCOL it is the whole mask, not one protocol chosen from it.
    const struct {
        ULONG code;
        Bytes input;
        std::size_t output;
        ULONG function;
        ULONG minor;
    } cases[] = {
        {IOCTL_SMARTCARD_POWER, ulong(SCARD_COLD_RESET), 33, RDF_CARD_POWER, SCARD_COLD_RESET},
        {IOCTL_SMARTCARD_POWER, ulong(SCARD_POWER_DOWN), 0, RDF_CARD_POWER, SCARD_POWER_DOWN},
        {IOCTL_SMARTCARD_TRANSMIT, transmit, 266, RDF_TRANSMIT, SCARD_PROTOCOL_T1},
        {IOCTL_SMARTCARD_SET_PROTOCOL, ulong(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1), 4, RDF_SET_PROTOCOL,
         SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1},
        {IOCTL_SMARTCARD_EJECT, {}, 0, RDF_CARD_EJECT, 0},
        {IOCTL_SMARTCARD_SWALLOW, {}, 0, RDF_READER_SWALLOW, 0},
        {IOCTL_SMARTCARD_CONFISCATE, {}, 0, RDF_CARD_CONFISCATE, 0},
        {IOCTL_SMARTCARD_GET_ATTRIBUTE, ulong(kUnknownAttribute), 16, RDF_IOCTL_VENDOR, kUnknownAttribute},
        {IOCTL_SMARTCARD_SET_ATTRIBUTE, ulong(kUnknownAttribute) + Bytes{7}, 0, RDF_IOCTL_VENDOR,
         kUnknownAttribute},
        {kVendorCode, {0xDE, 0xAD}, 8, RDF_IOCTL_VENDOR, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(nameOf(c.code));
        driver_.calls.clear();
        // Put back for each row, because an earlier one, such as the reset, may have left the card
        // in a state the next request is refused in.
        insertCard(kT1CardAtr, SCARD_PROTOCOL_T1);
        // The result is not looked at: the default callbacks write no reply, and this test is
        // about what they were given.
        send(c.code, c.input, c.output);
        ASSERT_EQ(driver_.calls.size(), 1U);
        const Call& call = driver_.calls[0];
        EXPECT_EQ(call.function, c.function);
        EXPECT_EQ(call.major, c.code);
        EXPECT_EQ(call.minor, c.minor);
        // The callback sees the input whole, including the header, action or attribute id. The
        // transmit row, for instance, arrives as 13 bytes, 8 of header and 5 of command.
        EXPECT_EQ(call.request, c.input);
        EXPECT_EQ(call.replyLength, c.output);
        // Request and reply share one buffer, so a callback that writes its reply destroys the
        // request. For a request without any data two null pointers would compare equal as well.
        EXPECT_TRUE(call.oneBuffer);
    }
}

TEST_F(SmartcardRequests, ACallbackTheDriverDidNotInstallIsNotSupported) {
    // IS_ABSENT is in the table because the card is in use, so the library cannot answer at once
    // and needs the tracking callback.
    const struct {
        ULONG code;
        Bytes input;
        ULONG function;
    } cases[] = {
        {IOCTL_SMARTCARD_POWER, ulong(SCARD_COLD_RESET), RDF_CARD_POWER},
        {IOCTL_SMARTCARD_TRANSMIT, ioHeader(SCARD_PROTOCOL_T1) + Bytes{0x00, 0xB0, 0x00, 0x00}, RDF_TRANSMIT},
        {IOCTL_SMARTCARD_SET_PROTOCOL, ulong(SCARD_PROTOCOL_T1), RDF_SET_PROTOCOL},
        {IOCTL_SMARTCARD_EJECT, {}, RDF_CARD_EJECT},
        {IOCTL_SMARTCARD_SWALLOW, {}, RDF_READER_SWALLOW},
        {IOCTL_SMARTCARD_CONFISCATE, {}, RDF_CARD_CONFISCATE},
        {IOCTL_SMARTCARD_GET_ATTRIBUTE, ulong(kUnknownAttribute), RDF_IOCTL_VENDOR},
        {IOCTL_SMARTCARD_SET_ATTRIBUTE, ulong(kUnknownAttribute) + ulong(1), RDF_IOCTL_VENDOR},
        {kVendorCode, {}, RDF_IOCTL_VENDOR},
        {IOCTL_SMARTCARD_IS_ABSENT, {}, RDF_CARD_TRACKING},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(nameOf(c.code));
        // Saved and put back, so that each row runs with exactly one callback missing.
        const PSMARTCARD_CALLBACK installed = record().ReaderFunction[c.function];
        remove(c.function);
        EXPECT_EQ(send(c.code, c.input, 64).status, STATUS_NOT_SUPPORTED);
        record().ReaderFunction[c.function] = installed;
    }
    EXPECT_TRUE(driver_.calls.empty());
    // The tracking request was refused, so it must not be left in the slot, where it would make
    // later ones busy.
    EXPECT_EQ(record().OsData->NotificationIrp, nullptr);
}

TEST_F(SmartcardRequests, AResetAnswersTheAtrThePowerCallbackTookIn) {
    // The callback only updates the record and writes neither the reply nor its length, so the ATR
    // in the answer must come from the library.
    driver_.behaviour[RDF_CARD_POWER] = [](PSMARTCARD_EXTENSION e) {
        if (e->MinorIoControlCode == SCARD_POWER_DOWN) {
            e->ReaderCapabilities.CurrentState = SCARD_SWALLOWED;
            return STATUS_SUCCESS;
        }
        // Four bytes, and a different ATR from the fixture's, so an answer left over from the
        // inserted card would be noticed.
        const Bytes atr = {0x3B, 0x02, 0x14, 0x50};
        std::memcpy(e->CardCapabilities.ATR.Buffer, atr.data(), atr.size());
        e->CardCapabilities.ATR.Length = static_cast<UCHAR>(atr.size());
        return SmartcardUpdateCardCapabilities(e);
    };
    auto reset = send(IOCTL_SMARTCARD_POWER, ulong(SCARD_COLD_RESET), MAXIMUM_ATR_LENGTH);
    EXPECT_EQ(reset.status, STATUS_SUCCESS);
    EXPECT_EQ(reset.output, (Bytes{0x3B, 0x02, 0x14, 0x50}));
    EXPECT_EQ(record().ReaderCapabilities.CurrentState, SCARD_NEGOTIABLE);

    // One byte short of the 4-byte ATR. Unlike the sizes refused up front, this can be known only
    // after the callback has run, so the call still counts towards the three below.
    reset = send(IOCTL_SMARTCARD_POWER, ulong(SCARD_WARM_RESET), 3);
    EXPECT_EQ(reset.status, STATUS_BUFFER_TOO_SMALL) << "the card was reset, its ATR does not fit";
    EXPECT_EQ(reset.information, 0U);

    // A power-down has no ATR to return, so an empty output buffer is enough.
    const auto down = send(IOCTL_SMARTCARD_POWER, ulong(SCARD_POWER_DOWN), 0);
    EXPECT_EQ(down.status, STATUS_SUCCESS);
    EXPECT_EQ(down.information, 0U);
    EXPECT_EQ(driver_.calls.size(), 3U);
}

TEST_F(SmartcardRequests, TransmitCarriesTheCallbacksReplyAndItsStatus) {
    driver_.behaviour[RDF_TRANSMIT] = [](PSMARTCARD_EXTENSION e) {
        // This driver writes the full reply itself, 8 bytes of header and 2 of status, and reports
        // 10 through Information.
        const Bytes reply = ioHeader(SCARD_PROTOCOL_T1) + Bytes{0x90, 0x00};
        std::memcpy(e->IoRequest.ReplyBuffer, reply.data(), reply.size());
        *e->IoRequest.Information = static_cast<ULONG>(reply.size());
        return STATUS_SUCCESS;
    };
    const Bytes request = ioHeader(SCARD_PROTOCOL_T1) + Bytes{0x00, 0xB0, 0x00, 0x00, 0x00};
    auto result = send(IOCTL_SMARTCARD_TRANSMIT, request, 266);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.output, ioHeader(SCARD_PROTOCOL_T1) + Bytes({0x90, 0x00}));

    // A failing callback's status reaches the caller unchanged, with no output.
    driver_.behaviour[RDF_TRANSMIT] = [](PSMARTCARD_EXTENSION) { return STATUS_IO_TIMEOUT; };
    result = send(IOCTL_SMARTCARD_TRANSMIT, request, 266);
    EXPECT_EQ(result.status, STATUS_IO_TIMEOUT);
    EXPECT_EQ(result.information, 0U);
}

// A driver that writes only the response finds the caller's header in front of it.
TEST_F(SmartcardRequests, TransmitsReplyBeginsWithTheCallersHeader) {
    driver_.behaviour[RDF_TRANSMIT] = [](PSMARTCARD_EXTENSION e) {
        // Offsets 8 and 9 come right after the 8-byte header, and the length of 10 counts the
        // header too, although this callback never wrote it.
        e->IoRequest.ReplyBuffer[8] = 0x6A;
        e->IoRequest.ReplyBuffer[9] = 0x82;
        *e->IoRequest.Information = 10;
        return STATUS_SUCCESS;
    };
    const Bytes header = ioHeader(SCARD_PROTOCOL_T1);
    const auto result = send(IOCTL_SMARTCARD_TRANSMIT, header + Bytes{0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00}, 266);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.output, header + Bytes({0x6A, 0x82}));
}

// A reader that carries T=1 blocks to a card that answers every command with 90 00: the
// library's engine runs the protocol, and a power request starts its session again.
TEST_F(SmartcardRequests, TransmitThroughTheT1EngineAndANewSessionAfterAReset) {
    std::vector<UCHAR> pcbs;  // of the blocks the card received
    // The card's own send sequence bit. It moves only with its data blocks, separately from the
    // library's.
    UCHAR cardNs = 0;
    // Plays reader and card together: it asks the engine for a block, makes the card's answer and
    // feeds it back, until the engine says the exchange is over.
    driver_.behaviour[RDF_TRANSMIT] = [&](PSMARTCARD_EXTENSION e) {
        for (;;) {
            // On entry this is the room to keep free for a reader's own header. With 0 the block
            // starts at Buffer[0], so sent[1] is its control byte.
            e->SmartcardRequest.BufferLength = 0;
            NTSTATUS status = SmartcardT1Request(e);
            if (!NT_SUCCESS(status)) return status;
            const UCHAR* sent = e->SmartcardRequest.Buffer;
            pcbs.push_back(sent[1]);
            // A block is a node address, a control byte, a length, then data. Control byte 0xC1
            // asks to set the IFSD, and the card agrees with 0xE1 and the same size; any other
            // block gets a data block carrying 90 00, with the sequence bit in bit 6.
            Bytes answer = sent[1] == 0xC1 ? Bytes{0x00, 0xE1, 0x01, sent[3]}
                                           : Bytes{0x00, static_cast<UCHAR>(cardNs << 6), 0x02, 0x90, 0x00};
            if (sent[1] != 0xC1) cardNs ^= 1;
            // The checksum covers everything before it, header bytes included, so it is computed
            // last.
            answer.push_back(smclib::t1::lrc(answer.data(), static_cast<ULONG>(answer.size())));
            std::memcpy(e->SmartcardReply.Buffer, answer.data(), answer.size());
            e->SmartcardReply.BufferLength = static_cast<ULONG>(answer.size());
            status = SmartcardT1Reply(e);
            // STATUS_MORE_PROCESSING_REQUIRED means the engine has another block to send. The
            // first transmit goes round twice, for the IFSD and then the command; the second goes
            // round once.
            if (status != STATUS_MORE_PROCESSING_REQUIRED) return status;
        }
    };
    const Bytes request = ioHeader(SCARD_PROTOCOL_T1) + Bytes{0x00, 0xB0, 0x00, 0x00, 0x02};
    for (int i = 0; i < 2; ++i) {
        const auto result = send(IOCTL_SMARTCARD_TRANSMIT, request, 266);
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        EXPECT_EQ(result.output, ioHeader(SCARD_PROTOCOL_T1) + Bytes({0x90, 0x00}));
    }
    // The first transmit sends 0xC1 and then 0x00; the second sends only 0x40, the same kind of
    // block with the sequence bit flipped.
    EXPECT_EQ(pcbs, (std::vector<UCHAR>{0xC1, 0x00, 0x40})) << "the IFSD announced once";

    // A size this card did not announce, so that the check after the reset can tell a restarted
    // session from one left as it was.
    record().T1.IFSC = 8;
    // The default power callback does nothing but succeed, so whatever changes in T1 here is the
    // library's work.
    EXPECT_EQ(send(IOCTL_SMARTCARD_POWER, ulong(SCARD_COLD_RESET), MAXIMUM_ATR_LENGTH).status, STATUS_SUCCESS);
    EXPECT_EQ(record().T1.IFSC, record().CardCapabilities.T1.IFSC);
    EXPECT_EQ(record().T1.SSN, 0);
    EXPECT_EQ(record().T1.RSN, 0);
    // A transmit is accepted only in this state, and no set-protocol request is sent here to bring
    // it about.
    setState(SCARD_SPECIFIC);
    pcbs.clear();
    // The simulated card starts its numbering again too, as a real one does after a reset;
    // otherwise its first block could carry the wrong sequence bit.
    cardNs = 0;
    EXPECT_EQ(send(IOCTL_SMARTCARD_TRANSMIT, request, 266).status, STATUS_SUCCESS);
    EXPECT_EQ(pcbs, (std::vector<UCHAR>{0xC1, 0x00}));
}

TEST_F(SmartcardRequests, ACallbackClaimingMoreOutputThanTheBufferHoldsIsCutToIt) {
    // Claims 108 bytes for a buffer of 8, though it writes only the 8.
    driver_.behaviour[RDF_IOCTL_VENDOR] = [](PSMARTCARD_EXTENSION e) {
        std::memset(e->IoRequest.ReplyBuffer, 0x5A, e->IoRequest.ReplyBufferLength);
        *e->IoRequest.Information = e->IoRequest.ReplyBufferLength + 100;
        return STATUS_SUCCESS;
    };
    const auto result = send(kVendorCode, {}, 8);
    // A warning rather than an error, so the bytes that did fit are still copied back to the
    // caller.
    EXPECT_EQ(result.status, STATUS_BUFFER_OVERFLOW);
    EXPECT_EQ(result.information, 8U);
    EXPECT_EQ(result.output, Bytes(8, 0x5A));
}

TEST_F(SmartcardRequests, SetProtocolAnswersTheProtocolTheDriverSelected) {
    // No protocol is selected yet, so the one in the answer can only come from the callback.
    insertCard(kT1CardAtr, 0);
    driver_.behaviour[RDF_SET_PROTOCOL] = [](PSMARTCARD_EXTENSION e) {
        e->CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_T1;
        e->ReaderCapabilities.CurrentState = SCARD_SPECIFIC;
        return STATUS_SUCCESS;
    };
    // SCARD_PROTOCOL_DEFAULT is accepted next to a real protocol, though the buffer test has it
    // refused on its own. The output has room for 8 bytes, but only the 4 of the protocol come
    // back.
    const auto result = send(IOCTL_SMARTCARD_SET_PROTOCOL,
                             ulong(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1 | SCARD_PROTOCOL_DEFAULT), 8);
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.output, ulong(SCARD_PROTOCOL_T1));

    driver_.behaviour[RDF_SET_PROTOCOL] = [](PSMARTCARD_EXTENSION) { return STATUS_INVALID_DEVICE_REQUEST; };
    EXPECT_EQ(send(IOCTL_SMARTCARD_SET_PROTOCOL, ulong(SCARD_PROTOCOL_T0), 4).status,
              STATUS_INVALID_DEVICE_REQUEST);
}

TEST_F(SmartcardRequests, StateAndLastErrorAreAnsweredFromTheRecord) {
    record().LastError = 0x1F;
    setState(SCARD_SWALLOWED);
    // The output is compared whole, so these lines also check that exactly one ULONG is returned,
    // even into the 8-byte buffer below.
    EXPECT_EQ(send(IOCTL_SMARTCARD_GET_STATE, {}, 4).output, ulong(SCARD_SWALLOWED));
    EXPECT_EQ(send(IOCTL_SMARTCARD_GET_LAST_ERROR, {}, 8).output, ulong(0x1F));
}

TEST_F(SmartcardRequests, OnlyTheVendorCallbackMayKeepARequest) {
    driver_.behaviour[RDF_IOCTL_VENDOR] = [](PSMARTCARD_EXTENSION e) {
        // Waiting for something at the reader: the driver completes the request later.
        PIRP irp = e->OsData->CurrentIrp;
        // Marked before it is stored where others can find it, since from then on it may be
        // completed at any moment, and a driver that returns STATUS_PENDING must have marked the
        // request.
        IoMarkIrpPending(irp);
        g_driver->heldIrp = irp;
        return STATUS_PENDING;
    };
    auto vendor = host::io::deviceIoControlOverlapped(handle_, kVendorCode, Bytes{0x01}, 4);
    EXPECT_FALSE(vendor.completed());
    EXPECT_EQ(record().OsData->CurrentIrp, nullptr) << "the request in progress is over for the library";
    // Taken out of the driver's hands, so that cleanup does not complete it a second time.
    PIRP held = driver_.heldIrp.exchange(nullptr);
    ASSERT_EQ(held, vendor.irp());
    held->IoStatus.Status = STATUS_SUCCESS;
    held->IoStatus.Information = 0;
    IoCompleteRequest(held, IO_NO_INCREMENT);
    ASSERT_TRUE(vendor.wait(0));
    EXPECT_EQ(vendor.result().status, STATUS_SUCCESS);

    // Nobody would ever complete this one. The library turns the status into a failure and
    // completes the request itself, so the plain send returns instead of waiting for good.
    driver_.behaviour[RDF_CARD_EJECT] = [](PSMARTCARD_EXTENSION) { return STATUS_PENDING; };
    EXPECT_EQ(send(IOCTL_SMARTCARD_EJECT, {}, 0).status, STATUS_UNSUCCESSFUL);
}

// -------------------------------------------------------------------------------------------
// Attributes

TEST_F(SmartcardRequests, AttributesAnswerTheReaderAndCardAsTheRecordDescribesThem) {
    const Bytes byte1 = {1};
    // The timing rows fit together: at 3720 kHz with F 372 and D 4, one bit time is 372 / (4 ×
    // 3.72 MHz) = 25 µs. The CWT of 1075 is 43 of those; the BWT of 1536275 is 1536000 plus 11 of
    // them, 275.
    const struct {
        const char* name;
        ULONG id;
        Bytes value;
    } cases[] = {
        {"vendor name", SCARD_ATTR_VENDOR_NAME, {'V', 'e', 's', 'k', 'a', 'r', 'n'}},
        {"IFD type", SCARD_ATTR_VENDOR_IFD_TYPE, {'7', '3', '1', '0'}},
        {"IFD version", SCARD_ATTR_VENDOR_IFD_VERSION, ulong(0x01020003)},
        {"serial number", SCARD_ATTR_VENDOR_IFD_SERIAL_NO, {'S', 'N', '4', '2'}},
        {"channel", SCARD_ATTR_CHANNEL_ID, ulong(0x00400003)},
        {"protocols", SCARD_ATTR_PROTOCOL_TYPES, ulong(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1)},
        {"default clock", SCARD_ATTR_DEFAULT_CLK, ulong(3720)},
        {"maximum clock", SCARD_ATTR_MAX_CLK, ulong(3720)},
        {"default data rate", SCARD_ATTR_DEFAULT_DATA_RATE, ulong(10000)},
        {"maximum data rate", SCARD_ATTR_MAX_DATA_RATE, ulong(344100)},
        {"maximum IFSD", SCARD_ATTR_MAX_IFSD, ulong(254)},
        {"power management", SCARD_ATTR_POWER_MGMT_SUPPORT, ulong(1)},
        {"characteristics", SCARD_ATTR_CHARACTERISTICS, ulong(0)},
        {"current protocol", SCARD_ATTR_CURRENT_PROTOCOL_TYPE, ulong(SCARD_PROTOCOL_T1)},
        {"current clock", SCARD_ATTR_CURRENT_CLK, ulong(3720)},
        {"current F", SCARD_ATTR_CURRENT_F, ulong(372)},
        {"current D", SCARD_ATTR_CURRENT_D, ulong(4)},
        {"current N", SCARD_ATTR_CURRENT_N, ulong(0)},
        {"current W", SCARD_ATTR_CURRENT_W, ulong(10)},
        {"current IFSC", SCARD_ATTR_CURRENT_IFSC, ulong(254)},
        {"current IFSD", SCARD_ATTR_CURRENT_IFSD, ulong(254)},
        {"current BWT", SCARD_ATTR_CURRENT_BWT, ulong(1536275)},
        {"current CWT", SCARD_ATTR_CURRENT_CWT, ulong(1075)},
        {"EDC", SCARD_ATTR_CURRENT_EBC_ENCODING, ulong(0)},
        {"ICC presence", SCARD_ATTR_ICC_PRESENCE, byte1},
        {"ICC interface", SCARD_ATTR_ICC_INTERFACE_STATUS, byte1},
        {"ATR", SCARD_ATTR_ATR_STRING, kT1CardAtr},
        {"device unit", SCARD_ATTR_DEVICE_UNIT, ulong(5)},
        {"device in use", SCARD_ATTR_DEVICE_IN_USE, ulong(0)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = send(IOCTL_SMARTCARD_GET_ATTRIBUTE, ulong(c.id), 64);
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        // Compares length as well as content: the presence attributes are a single byte, and
        // strings come without a terminator.
        EXPECT_EQ(result.output, c.value);
    }
    EXPECT_TRUE(driver_.calls.empty()) << "the library answers these itself";
}

TEST_F(SmartcardRequests, IccPresenceFollowsTheCardState) {
    // Presence depends on more than the state. The same SCARD_SPECIFIC gives 1 or, in a reader
    // that swallows cards, 2, and a confiscated card gives 4 although the state is absent.
    // Contacts are 1 only in the SCARD_SPECIFIC rows.
    const struct {
        ULONG state;
        ULONG mechanics;
        ULONG confiscated;
        UCHAR presence;
        UCHAR contacts;
    } cases[] = {
        {SCARD_ABSENT, 0, 0, 0, 0},
        {SCARD_PRESENT, 0, 0, 1, 0},
        {SCARD_SWALLOWED, 0, 0, 2, 0},
        {SCARD_SPECIFIC, 0, 0, 1, 1},
        {SCARD_SPECIFIC, SCARD_READER_SWALLOWS, 0, 2, 1},
        {SCARD_ABSENT, SCARD_READER_CONFISCATES, 1, 4, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.state);
        setState(c.state);
        // Both are written for every row, so a value from one row cannot carry over to the next.
        record().ReaderCapabilities.MechProperties = c.mechanics;
        record().ReaderCapabilities.CardConfiscated = c.confiscated;
        EXPECT_EQ(send(IOCTL_SMARTCARD_GET_ATTRIBUTE, ulong(SCARD_ATTR_ICC_PRESENCE), 4).output,
                  (Bytes{c.presence}));
        EXPECT_EQ(send(IOCTL_SMARTCARD_GET_ATTRIBUTE, ulong(SCARD_ATTR_ICC_INTERFACE_STATUS), 4).output,
                  (Bytes{c.contacts}));
    }
}

TEST_F(SmartcardRequests, OnlyDeviceInUseCanBeSetAndAnUnreportedAttributeIsNotSupported) {
    EXPECT_EQ(send(IOCTL_SMARTCARD_SET_ATTRIBUTE, ulong(SCARD_ATTR_DEVICE_IN_USE) + ulong(1), 0).status,
              STATUS_SUCCESS);
    EXPECT_EQ(send(IOCTL_SMARTCARD_GET_ATTRIBUTE, ulong(SCARD_ATTR_DEVICE_IN_USE), 4).output, ulong(1));
    EXPECT_EQ(send(IOCTL_SMARTCARD_SET_ATTRIBUTE, ulong(SCARD_ATTR_VENDOR_NAME) + Bytes{'X'}, 0).status,
              STATUS_NOT_SUPPORTED);
    // The refused value must not take effect either; the check below finds the IFSD still at 254.
    EXPECT_EQ(send(IOCTL_SMARTCARD_SET_ATTRIBUTE, ulong(SCARD_ATTR_CURRENT_IFSD) + ulong(32), 0).status,
              STATUS_NOT_SUPPORTED);
    EXPECT_EQ(record().T1.IFSD, 254);

    // A zero length means the driver did not report the string, which is answered as not supported
    // rather than as an empty string.
    record().VendorAttr.IfdSerialNo.Length = 0;
    EXPECT_EQ(send(IOCTL_SMARTCARD_GET_ATTRIBUTE, ulong(SCARD_ATTR_VENDOR_IFD_SERIAL_NO), 64).status,
              STATUS_NOT_SUPPORTED);
    record().VendorAttr.VendorName.Length = 200;  // a driver's fault: never read past the field
    EXPECT_EQ(send(IOCTL_SMARTCARD_GET_ATTRIBUTE, ulong(SCARD_ATTR_VENDOR_NAME), 64).information,
              MAXIMUM_ATTR_STRING_LENGTH);
    // The refusals above are the library's own: unlike an unknown id, these attributes are not
    // passed on to the vendor callback.
    EXPECT_TRUE(driver_.calls.empty());
}

// -------------------------------------------------------------------------------------------
// Card tracking

TEST_F(SmartcardRequests, TrackingIsAnsweredAtOnceWhenTheCardIsAlreadyThereOrGone) {
    // Without the callback the library could only refuse a request it had to track, so success
    // shows that it answered from the state.
    remove(RDF_CARD_TRACKING);  // not needed for these
    setState(SCARD_PRESENT);
    EXPECT_EQ(answeredAtOnce(IOCTL_SMARTCARD_IS_PRESENT), STATUS_SUCCESS);
    setState(SCARD_ABSENT);
    EXPECT_EQ(answeredAtOnce(IOCTL_SMARTCARD_IS_ABSENT), STATUS_SUCCESS);
    EXPECT_EQ(record().OsData->NotificationIrp, nullptr);
}

TEST_F(SmartcardRequests, TrackingStaysPendingUntilTheDriverCompletesItAndASecondIsBusy) {
    // The card is there, so a wait for its absence cannot be answered yet and has to be parked.
    setState(SCARD_SPECIFIC);
    auto absent = sendOverlapped(IOCTL_SMARTCARD_IS_ABSENT);
    EXPECT_FALSE(absent.completed());
    EXPECT_EQ(record().OsData->NotificationIrp, absent.irp());
    ASSERT_EQ(driver_.calls.size(), 1U);
    EXPECT_EQ(driver_.calls[0].function, ULONG{RDF_CARD_TRACKING});
    EXPECT_EQ(driver_.calls[0].major, IOCTL_SMARTCARD_IS_ABSENT);

    // In this state neither question can be answered at once, so both requests need the slot and
    // find it taken. With the card still in use, IS_PRESENT would simply have succeeded.
    setState(SCARD_UNKNOWN);
    EXPECT_EQ(answeredAtOnce(IOCTL_SMARTCARD_IS_PRESENT), STATUS_DEVICE_BUSY);
    EXPECT_EQ(answeredAtOnce(IOCTL_SMARTCARD_IS_ABSENT), STATUS_DEVICE_BUSY);
    EXPECT_EQ(record().OsData->NotificationIrp, absent.irp());
    // Still one call: a busy request is turned away before the callback runs.
    EXPECT_EQ(driver_.calls.size(), 1U);

    setState(SCARD_ABSENT);
    ASSERT_TRUE(driver_.completeTracking(STATUS_SUCCESS));
    // Completion happens inside completeTracking, so there is nothing to wait for and a zero
    // timeout will do.
    ASSERT_TRUE(absent.wait(0));
    EXPECT_EQ(absent.result().status, STATUS_SUCCESS);

    // The slot is free again.
    setState(SCARD_ABSENT);
    auto present = sendOverlapped(IOCTL_SMARTCARD_IS_PRESENT);
    EXPECT_FALSE(present.completed());
    ASSERT_TRUE(driver_.completeTracking(STATUS_SUCCESS));
    EXPECT_TRUE(present.wait(0));
}

TEST_F(SmartcardRequests, ATrackingCallbackMayCompleteTheRequestBeforeItReturns) {
    // The card went while the callback ran: card tracking completed the request already.
    driver_.behaviour[RDF_CARD_TRACKING] = [](PSMARTCARD_EXTENSION) {
        // The request is gone when the callback returns, yet the status still says pending. The
        // library therefore must not touch the request after a pending return.
        g_driver->completeTracking(STATUS_SUCCESS);
        return STATUS_PENDING;
    };
    setState(SCARD_SPECIFIC);
    auto absent = sendOverlapped(IOCTL_SMARTCARD_IS_ABSENT);
    ASSERT_TRUE(absent.wait(0));
    EXPECT_EQ(absent.result().status, STATUS_SUCCESS);
    EXPECT_EQ(record().OsData->NotificationIrp, nullptr);
}

TEST_F(SmartcardRequests, ATrackingCallbackThatDeclinesHasTheRequestCompletedWithItsStatus) {
    // Any status but pending leaves the request to the library, which has to empty the slot as
    // well as complete it.
    driver_.behaviour[RDF_CARD_TRACKING] = [](PSMARTCARD_EXTENSION) { return STATUS_INVALID_DEVICE_STATE; };
    setState(SCARD_SPECIFIC);
    auto absent = sendOverlapped(IOCTL_SMARTCARD_IS_ABSENT);
    ASSERT_TRUE(absent.wait(0));
    EXPECT_EQ(absent.result().status, STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(record().OsData->NotificationIrp, nullptr);
}

// -------------------------------------------------------------------------------------------
// Concurrency

TEST_F(SmartcardRequests, RequestsFromSeveralThreadsReachTheDriverOneAtATime) {
    // The delays below then pass in virtual time, which also makes the total at the end exact.
    host::useVirtualClock();
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    driver_.behaviour[RDF_TRANSMIT] = [&](PSMARTCARD_EXTENSION e) {
        // A count other than 0 before the increment means another exchange was still running.
        if (inside.fetch_add(1) != 0) overlapped = true;
        LARGE_INTEGER exchange;
        // A negative value is a relative delay in units of 100 ns. Dividing the nanoseconds by 100
        // gives -100000, which is 10 ms.
        exchange.QuadPart = -10 * host::kMillisecond / 100;
        // Sleeps inside the callback, so the other callers have every chance to get in if the
        // library would let them.
        KeDelayExecutionThread(KernelMode, FALSE, &exchange);
        *e->IoRequest.Information = sizeof(SCARD_IO_REQUEST) + 2;
        inside.fetch_sub(1);
        return STATUS_SUCCESS;
    };
    const Bytes request = ioHeader(SCARD_PROTOCOL_T1) + Bytes{0x00, 0xB0, 0x00, 0x00, 0x00};
    // All callers take part in the platform before any sends, so that virtual time cannot let
    // one exchange end before the next caller has started.
    constexpr int kCallers = 4;
    KEVENT go;
    // A notification event stays set, so one KeSetEvent releases all four callers; a
    // synchronization event would let only one through.
    KeInitializeEvent(&go, NotificationEvent, FALSE);
    std::atomic<int> ready{0};
    std::atomic<int> succeeded{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
        callers.emplace_back([&] {
            host::platformThreadId();
            // Counted before the wait, so the main thread knows that each caller has joined the
            // platform and is about to wait.
            ++ready;
            KeWaitForSingleObject(&go, Executive, KernelMode, FALSE, NULL);
            if (send(IOCTL_SMARTCARD_TRANSMIT, request, 64).status == STATUS_SUCCESS) ++succeeded;
        });
    }
    {
        host::ExternalWait starting;
        while (ready < kCallers) std::this_thread::yield();
    }
    KeSetEvent(&go, IO_NO_INCREMENT, FALSE);
    {
        host::ExternalWait joining;
        // The threads use this function's locals by reference, so they must all end before it goes
        // on to return.
        for (auto& caller : callers) caller.join();
    }
    EXPECT_FALSE(overlapped);
    // Overlapping exchanges would also shorten the total below: four at once would take about 10
    // ms instead of 40.
    EXPECT_EQ(succeeded, kCallers);
    EXPECT_EQ(host::now(), 40 * host::kMillisecond) << "four exchanges of 10 ms, one after the other";
}

}  // namespace
