// Every card family the driver treats specially, end to end: the built-in profile of the
// family in the emulated slot, activated and (for the speed families) given a protocol, and
// the reader settings the family calls for seen in what the reader received.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "async_card_fixture.h"
#include "cards/profile.h"

namespace vktest {
namespace {

// The helpers are public because the checks in the table below are free lambdas that receive the
// fixture by reference. A test inserts a profile, activates it, and then compares the reader's
// received traffic and the driver's extension with what the family calls for.
class QuirkProfileTest : public AsyncCardTest {
public:
    // A profile that cannot be loaded stops here with the loader's own message, before any card
    // reaches the slot.
    void insertProfile(const std::string& name) {
        const auto loaded = vk7310::loadProfile(name);
        ASSERT_TRUE(loaded.profile) << loaded.error;
        insert(vk7310::makeCard(*loaded.profile));
    }
    std::vector<int> escapeValues(std::uint8_t code) const {
        std::vector<int> out;
        // The first byte of an escape is skipped. Two bytes give the second as the value; three
        // give a 16-bit value with the high byte first, so 0x00 0x24 reads as 36. Any other length
        // becomes -1, which no expectation contains, so it shows up as a mismatch and is not
        // dropped.
        for (const auto& e : escapes(code)) out.push_back(e.size() == 2 ? e[1] : e.size() == 3 ? e[1] << 8 | e[2] : -1);
        return out;
    }
};

struct ActivationQuirk {
    const char* profile;
    // Runs after activation and while the card is still in the slot, since removal resets parts of
    // the driver's state.
    std::function<void(QuirkProfileTest&)> check;
};

TEST_F(QuirkProfileTest, ActivationAppliesEachFamilysSettings) {
    using T = QuirkProfileTest;
    const ActivationQuirk quirks[] = {
        {"quirk-delay-t0", [](T& t) { EXPECT_EQ(t.rx().DelayBeforeT0, 1); }},
        {"quirk-guard-time-2", [](T& t) { EXPECT_EQ(t.escapeValues(emu::ccid::ESC_GUARD_TIME), (std::vector<int>{2})); }},
        {"quirk-guard-time-10a", [](T& t) { EXPECT_EQ(t.escapeValues(emu::ccid::ESC_GUARD_TIME), (std::vector<int>{10})); }},
        {"t1-tpdu", [](T& t) { EXPECT_EQ(t.rx().T1TpduMode, 1); }},
        {"quirk-transmit-delay", [](T& t) { EXPECT_EQ(static_cast<ULONG>(t.rx().dwTransmitDelay), 100u); }},
        {"speed-switch",
         [](T& t) {
             // The single block sent to the card is compared without its ten-byte header. Its
             // third byte, 0x95, is the speed that must then also appear in the ETU escape and in
             // the firmware's state: card and reader have to change speed together.
             const auto xfr = t.received(emu::ccid::PC_to_RDR_XfrBlock);
             ASSERT_EQ(xfr.size(), 1u);
             EXPECT_EQ(Bytes(xfr[0].begin() + 10, xfr[0].end()), (Bytes{0x80, 0x14, 0x95, 0x00, 0x00}));
             EXPECT_EQ(t.escapeValues(emu::ccid::ESC_GUARD_TIME), (std::vector<int>{4}));
             EXPECT_EQ(t.escapeValues(emu::ccid::ESC_SET_ETU), (std::vector<int>{0x95}));
             EXPECT_EQ(t.rx().HighSpeedCard, 1);
             EXPECT_EQ(t.reader_->firmware().state().fiDi, 0x95);
         }},
        {"speed-switch-6d00",
         [](T& t) {
             // The switch command is still sent once, but the reader must stay at its old speed
             // and the card must not be marked as fast.
             EXPECT_EQ(t.received(emu::ccid::PC_to_RDR_XfrBlock).size(), 1u);
             EXPECT_TRUE(t.escapes(emu::ccid::ESC_SET_ETU).empty());
             EXPECT_EQ(t.rx().HighSpeedCard, 0);
         }},
        {"clock-c2",
         [](T& t) {
             EXPECT_EQ(t.escapeValues(emu::ccid::ESC_CLOCK_CHANGE), (std::vector<int>{36}));
             EXPECT_EQ(t.escapeValues(emu::ccid::ESC_SET_ETU), (std::vector<int>{0x95}));
         }},
        {"clock-c7", [](T& t) { EXPECT_EQ(t.escapeValues(emu::ccid::ESC_CLOCK_CHANGE), (std::vector<int>{35})); }},
        {"wi-w1",
         [](T& t) {
             const auto blocks = t.parameterBlocks();
             // The size is checked first because the next line indexes the block. In the T=0
             // parameter structure the waiting integer is the fourth byte, after Fi/Di, the TCCKS
             // flags and the guard time.
             ASSERT_EQ(blocks.size(), 1u);
             EXPECT_EQ(blocks[0].at(3), 0xFE) << "bWaitingIntegerT0";
         }},
    };
    start();
    for (const auto& q : quirks) {
        SCOPED_TRACE(q.profile);
        insertProfile(q.profile);
        ASSERT_EQ(activate(), STATUS_SUCCESS) << traffic();
        q.check(*this);
        reader_->removeCard();
        // Lets a tracking poll notice the removal, so the next profile is seen as a new card.
        DriverHarness::pass(600);
    }
}

struct ProtocolQuirk {
    const char* profile;
    ULONG request;
    ULONG selected;
    // The Fi/Di bytes in the order they are sent, refused ones included.
    std::vector<int> proposals;
    std::vector<int> clocks;  // the clock codes set on the way
};

TEST_F(QuirkProfileTest, ProtocolSelectionFollowsEachFamilysProposalAndPreference) {
    // The last row has three proposals but two clock codes: 0x96 and 0x95 are refused before 0x11
    // is accepted, and the default speed is proposed without a clock change, as the protocol
    // selection tests also show for a card without TA1.
    const ProtocolQuirk quirks[] = {
        {"pps-p1", SCARD_PROTOCOL_T1, SCARD_PROTOCOL_T1, {0x14}, {38}},
        // Family C6 keeps its clock when its speed is set up.
        {"clock-c6-pps-p2", SCARD_PROTOCOL_T0, SCARD_PROTOCOL_T0, {0x18}, {35}},
        {"clock-c1", SCARD_PROTOCOL_T0, SCARD_PROTOCOL_T0, {0x94}, {36}},
        {"t0-preferred", SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_PROTOCOL_T0, {0x94}, {38}},
        {"t1-pps-refuses-fast", SCARD_PROTOCOL_T1, SCARD_PROTOCOL_T1, {0x96, 0x95, 0x11}, {38, 38}},
    };
    start();
    // One handle serves all the profiles; changing the card does not require opening the reader
    // again.
    const host::io::Handle handle = harness_.open(0);
    for (const auto& q : quirks) {
        SCOPED_TRACE(q.profile);
        insertProfile(q.profile);
        ASSERT_EQ(activate(), STATUS_SUCCESS) << traffic();
        // Clock codes sent during activation are discarded, so the list compared below holds only
        // those of the selection.
        clearTraffic();
        const auto result = host::io::deviceIoControl(handle, IOCTL_SMARTCARD_SET_PROTOCOL, ulong(q.request), 4);
        EXPECT_EQ(result.status, STATUS_SUCCESS) << traffic();
        // The whole output is compared, so both its four-byte length and its value have to match.
        EXPECT_EQ(result.output, ulong(q.selected));
        // Only surplus blocks at the end are cut off. A missing proposal or a wrong order still
        // fails the comparison.
        std::vector<int> sent = proposals();
        // The waiting-integer update after success may send the block once more.
        if (sent.size() > q.proposals.size()) sent.resize(q.proposals.size());
        EXPECT_EQ(sent, q.proposals) << traffic();
        EXPECT_EQ(escapeValues(emu::ccid::ESC_CLOCK_CHANGE), q.clocks) << traffic();
        reader_->removeCard();
        DriverHarness::pass(600);
    }
}

}  // namespace
}  // namespace vktest
