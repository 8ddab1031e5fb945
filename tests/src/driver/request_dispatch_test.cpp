// Request dispatch through the caller's side: exclusive open, requests refused during unload,
// the TA1 adjustment around protocol selection, GET_STATE without the device mutex, and the
// cleanup of the last handle.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "nt/caller.h"
#include "nt/clock.h"
#include "nt/system_threads.h"
#include "driver/card_tracking.h"
#include "support/driver_harness.h"

namespace {

using vktest::DriverHarness;
using Bytes = std::vector<std::uint8_t>;

Bytes ulong(ULONG v) { return Bytes{UCHAR(v), UCHAR(v >> 8), UCHAR(v >> 16), UCHAR(v >> 24)}; }

class RequestDispatch : public ::testing::Test {
protected:
    void SetUp() override {
        h.addReader(0x300);
        ASSERT_EQ(h.load(), STATUS_SUCCESS);
    }
    PSMARTCARD_EXTENSION smartcard() { return &h.extension(0)->SmartcardExtension; }

    DriverHarness h;
};

TEST_F(RequestDispatch, OnlyOneHandleAtATime) {
    const auto first = h.open(0);
    EXPECT_EQ(host::io::open(h.linkOf(0)).status, STATUS_ACCESS_DENIED);
    EXPECT_EQ(h.close(first), STATUS_SUCCESS);
    EXPECT_NE(h.open(0), 0u) << "a new open succeeds once the first handle is closed";
}

TEST_F(RequestDispatch, GetStateIsServed) {
    const auto handle = h.open(0);
    const auto result = host::io::deviceIoControl(handle, IOCTL_SMARTCARD_GET_STATE, {}, 4);
    ASSERT_EQ(result.status, STATUS_SUCCESS);
    EXPECT_EQ(result.output, ulong(SCARD_ABSENT));
}

// A request whose callback takes long holds the device mutex and the library; GET_STATE is
// still answered meanwhile.
TEST_F(RequestDispatch, GetStateIsAnsweredWhileAnotherRequestIsInProgress) {
    const auto handle = h.open(0);
    static std::atomic<bool> inside;
    static std::atomic<bool> release;
    inside = false;
    release = false;
    smartcard()->ReaderFunction[RDF_IOCTL_VENDOR] = [](PSMARTCARD_EXTENSION) {
        inside = true;
        while (!release) DriverHarness::pass(1);
        return STATUS_SUCCESS;
    };
    NTSTATUS slow = STATUS_PENDING;
    std::thread other([&] { slow = host::io::deviceIoControl(handle, SCARD_CTL_CODE(2048), {}, 0).status; });
    while (!inside) DriverHarness::pass(1);
    const auto state = host::io::deviceIoControl(handle, IOCTL_SMARTCARD_GET_STATE, {}, 4);
    EXPECT_EQ(state.status, STATUS_SUCCESS);
    EXPECT_EQ(state.output, ulong(SCARD_ABSENT));
    release = true;
    {
        host::ExternalWait waiting;
        other.join();
    }
    EXPECT_EQ(slow, STATUS_SUCCESS);
    smartcard()->ReaderFunction[RDF_IOCTL_VENDOR] = nullptr;
}

TEST_F(RequestDispatch, RequestsAreRefusedOnceUnloadingBegins) {
    const auto handle = h.open(0);
    int calls = 0;
    static int* counter;
    counter = &calls;
    smartcard()->ReaderFunction[RDF_IOCTL_VENDOR] = [](PSMARTCARD_EXTENSION) {
        ++*counter;
        return STATUS_SUCCESS;
    };
    EXPECT_EQ(host::io::deviceIoControl(handle, SCARD_CTL_CODE(2048), {}, 0).status, STATUS_SUCCESS);
    h.extension(0)->Unloading = 1;
    EXPECT_EQ(host::io::deviceIoControl(handle, SCARD_CTL_CODE(2048), {}, 0).status, STATUS_DELETE_PENDING);
    EXPECT_EQ(calls, 1) << "the refused request never reached the library";
    h.extension(0)->Unloading = 0;
}

TEST_F(RequestDispatch, ProtocolSelectionSeesTA1WithAClockRateFactor) {
    struct Case {
        Bytes atr;
        UCHAR during;
    };
    const Case cases[] = {{{0x3B, 0x10, 0x05}, 0x15}, {{0x3B, 0x10, 0x11}, 0x11}, {{0x3B, 0x00, 0x05}, 0x05}};
    const auto handle = h.open(0);
    static UCHAR seen;
    smartcard()->ReaderFunction[RDF_SET_PROTOCOL] = [](PSMARTCARD_EXTENSION sc) {
        seen = sc->CardCapabilities.ATR.Buffer[2];
        sc->CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_T0;
        sc->ReaderCapabilities.CurrentState = SCARD_SPECIFIC;
        return STATUS_SUCCESS;
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(int(c.atr[2]));
        auto& card = smartcard()->CardCapabilities;
        memcpy(card.ATR.Buffer, c.atr.data(), c.atr.size());
        card.ATR.Length = static_cast<UCHAR>(c.atr.size());
        smartcard()->ReaderCapabilities.CurrentState = SCARD_NEGOTIABLE;
        seen = 0;
        const auto result = host::io::deviceIoControl(handle, IOCTL_SMARTCARD_SET_PROTOCOL, ulong(SCARD_PROTOCOL_T0), 4);
        EXPECT_EQ(result.status, STATUS_SUCCESS);
        EXPECT_EQ(seen, c.during);
        EXPECT_EQ(card.ATR.Buffer[2], c.atr[2]) << "restored after the request";
    }
    smartcard()->ReaderFunction[RDF_SET_PROTOCOL] = nullptr;
}

// The ATR a protocol request adjusts is the one it finds once it holds the device mutex: a
// request before it (a power request, here a vendor callback standing for one) may give the
// card a new ATR meanwhile, which the adjustment must neither miss nor overwrite afterwards.
TEST_F(RequestDispatch, TA1AdjustmentWaitsForTheDeviceMutex) {
    const auto handle = h.open(0);
    // Card tracking's first poll finds the slot empty; later ones change no state.
    DriverHarness::pass(2 * TRACKING_PERIOD_MS);
    auto& card = smartcard()->CardCapabilities;
    const Bytes before = {0x3B, 0x10, 0x05};
    memcpy(card.ATR.Buffer, before.data(), before.size());
    card.ATR.Length = static_cast<UCHAR>(before.size());
    smartcard()->ReaderCapabilities.CurrentState = SCARD_NEGOTIABLE;
    static std::atomic<bool> inside;
    static std::atomic<bool> release;
    static UCHAR seen;
    inside = false;
    release = false;
    seen = 0;
    smartcard()->ReaderFunction[RDF_IOCTL_VENDOR] = [](PSMARTCARD_EXTENSION sc) {
        inside = true;
        while (!release) DriverHarness::pass(1);
        sc->CardCapabilities.ATR.Buffer[2] = 0x07;  // the card answered a reset anew
        return STATUS_SUCCESS;
    };
    smartcard()->ReaderFunction[RDF_SET_PROTOCOL] = [](PSMARTCARD_EXTENSION sc) {
        seen = sc->CardCapabilities.ATR.Buffer[2];
        sc->CardCapabilities.Protocol.Selected = SCARD_PROTOCOL_T0;
        sc->ReaderCapabilities.CurrentState = SCARD_SPECIFIC;
        return STATUS_SUCCESS;
    };
    std::thread holder([&] { host::io::deviceIoControl(handle, SCARD_CTL_CODE(2048), {}, 0); });
    while (!inside) DriverHarness::pass(1);
    // The protocol request joins the platform first, so that it has reached the mutex by the
    // time this thread runs again.
    std::atomic<bool> joined{false};
    NTSTATUS selected = STATUS_PENDING;
    std::thread selector([&] {
        host::platformThreadId();
        joined = true;
        selected = host::io::deviceIoControl(handle, IOCTL_SMARTCARD_SET_PROTOCOL, ulong(SCARD_PROTOCOL_T0), 4).status;
    });
    {
        host::ExternalWait waiting;
        while (!joined) std::this_thread::yield();
    }
    release = true;
    {
        host::ExternalWait joining;
        holder.join();
        selector.join();
    }
    EXPECT_EQ(selected, STATUS_SUCCESS);
    EXPECT_EQ(seen, 0x17) << "the new ATR's TA1, with its clock rate factor";
    EXPECT_EQ(card.ATR.Buffer[2], 0x07) << "the new ATR as the card gave it";
    smartcard()->ReaderFunction[RDF_IOCTL_VENDOR] = nullptr;
    smartcard()->ReaderFunction[RDF_SET_PROTOCOL] = nullptr;
}

TEST_F(RequestDispatch, ClosingTheLastHandleCompletesAPendingTrackingRequest) {
    const auto handle = h.open(0);
    auto pending = host::io::deviceIoControlOverlapped(handle, IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
    EXPECT_FALSE(pending.wait(0));
    EXPECT_EQ(h.close(handle), STATUS_SUCCESS);
    ASSERT_TRUE(pending.wait(0));
    EXPECT_EQ(pending.result().status, STATUS_SUCCESS);
}

}  // namespace
