// Card tracking with the driver loaded: insertion and removal complete a pending request
// within a poll period, a cancel ends it, failed polls count as removal only three in a row,
// and the resync timer completes a request when the slot is empty.
#include <gtest/gtest.h>

#include "nt/caller.h"
#include "nt/clock.h"
#include "support/driver_harness.h"

namespace {

using vktest::DriverHarness;
using emu::RegisterInterface;

// The driver is loaded with one emulated reader, and its polling runs on the harness clock. Tests
// change the slot or the reader's replies, let time pass, and then look at the pending request and
// at the state the driver recorded.
class CardTrackingTest : public ::testing::Test {
protected:
    void SetUp() override {
        reader = &h.addReader(0x300);
        ASSERT_EQ(h.load(), STATUS_SUCCESS);
        handle = h.open(0);
        // Without this wait a test could change the slot before the driver has recorded it as
        // empty, and the change would be taken for the initial state.
        DriverHarness::pass(600);  // the first poll has set the state
    }
    PSMARTCARD_EXTENSION smartcard() { return &h.extension(0)->SmartcardExtension; }
    ULONG state() { return smartcard()->ReaderCapabilities.CurrentState; }

    // Owns the reader that the pointer below refers to.
    DriverHarness h;
    emu::Reader* reader = nullptr;
    host::io::Handle handle = 0;
};

TEST_F(CardTrackingTest, InsertionAndRemovalCompleteThePendingRequest) {
    EXPECT_EQ(state(), ULONG(SCARD_ABSENT));
    auto present = host::io::deviceIoControlOverlapped(handle, IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
    // A zero wait only asks whether the request has completed: it must still be pending while the
    // slot is empty.
    EXPECT_FALSE(present.wait(0));
    reader->insertCard();
    const host::Nanos inserted = host::now();
    ASSERT_TRUE(present.wait(2 * host::kSecond));
    EXPECT_EQ(present.result().status, STATUS_SUCCESS);
    EXPECT_LE(host::now() - inserted, 600 * host::kMillisecond) << "within one poll period";
    EXPECT_EQ(state(), ULONG(SCARD_SWALLOWED));

    // Already present: answered at once.
    EXPECT_EQ(host::io::deviceIoControl(handle, IOCTL_SMARTCARD_IS_PRESENT, {}, 0).status, STATUS_SUCCESS);

    // The card was not activated in this test, so these values are planted. The removal must set
    // both to zero, or data of the old card would remain for the next one.
    smartcard()->CardCapabilities.ATR.Length = 5;
    smartcard()->ReaderExtension->PowerUpVoltage = 1;
    auto absent = host::io::deviceIoControlOverlapped(handle, IOCTL_SMARTCARD_IS_ABSENT, {}, 0);
    reader->removeCard();
    ASSERT_TRUE(absent.wait(2 * host::kSecond));
    EXPECT_EQ(absent.result().status, STATUS_SUCCESS);
    EXPECT_EQ(state(), ULONG(SCARD_ABSENT));
    EXPECT_EQ(smartcard()->CardCapabilities.ATR.Length, 0);
    EXPECT_EQ(smartcard()->ReaderExtension->PowerUpVoltage, 0);
}

TEST_F(CardTrackingTest, PoweringTheCardChangesNothing) {
    reader->insertCard();
    DriverHarness::pass(600);
    auto absent = host::io::deviceIoControlOverlapped(handle, IOCTL_SMARTCARD_IS_ABSENT, {}, 0);
    // A powered card is reported with a different slot status. 1200 ms cover at least two polls,
    // and the change must not be mistaken for a removal.
    reader->slot().setPowered(true);
    DriverHarness::pass(1200);
    EXPECT_FALSE(absent.wait(0));
    absent.cancel();
    ASSERT_TRUE(absent.wait(0));
    EXPECT_EQ(absent.result().status, STATUS_CANCELLED);
}

TEST_F(CardTrackingTest, ACancelledRequestEndsCancelledAndALaterChangeFindsNone) {
    auto present = host::io::deviceIoControlOverlapped(handle, IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
    EXPECT_TRUE(present.cancel());
    ASSERT_TRUE(present.wait(0));
    EXPECT_EQ(present.result().status, STATUS_CANCELLED);
    // The driver must let go of the request on cancel; otherwise the insertion below would
    // complete it a second time.
    EXPECT_EQ(smartcard()->OsData->NotificationIrp, nullptr);
    reader->insertCard();
    DriverHarness::pass(600);
    EXPECT_EQ(state(), ULONG(SCARD_SWALLOWED));
}

TEST_F(CardTrackingTest, ThreeFailedPollsInARowCountAsRemoval) {
    reader->insertCard();
    DriverHarness::pass(600);
    ASSERT_EQ(state(), ULONG(SCARD_SWALLOWED));

    // Two failed polls, then a good one: nothing changes.
    reader->registers().withholdReply(2);
    // A failed poll takes the 500 ms period plus 3100 ms of waiting for the reply, so two take
    // 7200 ms. The last 600 ms leave room for the good poll, which starts the count of failures
    // again.
    DriverHarness::pass(2 * (500 + 3100) + 600);
    EXPECT_EQ(state(), ULONG(SCARD_SWALLOWED));

    auto absent = host::io::deviceIoControlOverlapped(handle, IOCTL_SMARTCARD_IS_ABSENT, {}, 0);
    // The card stays in the slot. Three failures at 3600 ms each come to about 10.8 s, well inside
    // the 20 s allowed, and the request completes as if the card had been removed.
    reader->registers().withholdReply(RegisterInterface::kEndless);
    ASSERT_TRUE(absent.wait(20 * host::kSecond));
    EXPECT_EQ(absent.result().status, STATUS_SUCCESS);
    EXPECT_EQ(state(), ULONG(SCARD_ABSENT));
    // Replies are restored before the harness shuts the driver down, which still talks to the
    // reader.
    reader->registers().clearFaults();
}

TEST_F(CardTrackingTest, ResyncTimerCompletesTheRequestOnlyWithoutACard) {
    // Sets the flag and starts the timer by hand, so the timer's routine can be tested without the
    // events that normally lead to it.
    auto arm = [&] {
        PREADER_EXTENSION r = smartcard()->ReaderExtension;
        r->ResyncTimerArmed = 1;
        LARGE_INTEGER due;
        // A negative due time is relative and counts units of 100 ns: 5,000,000 of them.
        due.QuadPart = -5000000;  // 0.5 s
        KeSetTimer(&r->ResyncTimer, due, &r->ResyncDpc);
    };
    // With the slot empty and nobody waiting for a card: a pending IS_PRESENT completes.
    auto present = host::io::deviceIoControlOverlapped(handle, IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
    arm();
    // No card has been inserted, so it is the timer that completes the request, and its flag must
    // be clear afterwards.
    ASSERT_TRUE(present.wait(host::kSecond));
    EXPECT_EQ(present.result().status, STATUS_SUCCESS);
    EXPECT_EQ(smartcard()->ReaderExtension->ResyncTimerArmed, 0);

    reader->insertCard();
    DriverHarness::pass(600);
    auto absent = host::io::deviceIoControlOverlapped(handle, IOCTL_SMARTCARD_IS_ABSENT, {}, 0);
    arm();
    // Longer than the timer's 500 ms, so its routine has run by the time the flag is checked.
    DriverHarness::pass(700);
    EXPECT_EQ(smartcard()->ReaderExtension->ResyncTimerArmed, 0);
    EXPECT_FALSE(absent.wait(0)) << "with a card the timer only clears its flag";
    absent.cancel();
    absent.wait(0);
}

}  // namespace
