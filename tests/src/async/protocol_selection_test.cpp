// Protocol selection through the caller's side, as an application asks for it after the card
// has been activated: the protocol chosen, the speeds proposed to the reader in
// PC_to_RDR_SetParameters, the cold resets between refused proposals, and EMV mode.
#include <gtest/gtest.h>

#include "async_card_fixture.h"
#include "nt/clock.h"

#include <functional>
#include <span>

namespace vktest {
namespace {

// T=0 and T=1 (TD1 T=0, TD2 T=1 with IFSC 254, BWI 4, CWI 5), with or without TA1.
Bytes bothProtocols() {
    // T0 0x80 announces TD1 alone. TD1 0x80 names T=0 and announces TD2, and TD2 0x31 names T=1
    // and announces the two bytes after it, 0xFE and 0x45.
    return withTck({0x3B, 0x80, 0x80, 0x31, 0xFE, 0x45});
}
Bytes bothProtocolsWithTa1(std::uint8_t ta1) {
    // T0 0x90 sets the TA1 bit beside the TD1 bit, so ta1 has to stand directly after T0. It is
    // the speed the card offers, and unless the registry overrides it the first proposal repeats
    // it: 0x96 here gives a first proposal of 0x96.
    return withTck({0x3B, 0x90, ta1, 0x80, 0x31, 0xFE, 0x45});
}
// The check byte is written out: 0x80 ^ 0x81 ^ 0x31 ^ 0xFE ^ 0x45 = 0x8B. TD1 0x81 names T=1 at
// once, so T=0 is not on offer.
const Bytes kT1Only = {0x3B, 0x80, 0x81, 0x31, 0xFE, 0x45, 0x8B};

class ProtocolSelectionTest : public AsyncCardTest {
protected:
    // Activates the card and opens the reader for the request.
    void ready(const Bytes& atr, std::function<bool(std::uint8_t)> acceptsFidi = nullptr) {
        auto card = std::make_shared<emu::Card>();
        card->setAtr(atr);
        if (acceptsFidi) {
            // block[0] is the Fi/Di byte, the same byte the tests find at offset 10 of the whole
            // message, after the ten-byte CCID header.
            card->setParameterPolicy(
                [acceptsFidi](std::uint8_t, std::span<const std::uint8_t> block) { return acceptsFidi(block[0]); });
        }
        insert(card);
        ASSERT_EQ(activate(), STATUS_SUCCESS);
        // Tests that loop over several cards call this repeatedly, so the handle is opened once
        // and kept.
        if (handle_ == 0) handle_ = harness_.open(0);
        // Activation has its own power-on and perhaps its own parameter block. Dropping them here
        // lets the tests count what the selection alone sends.
        clearTraffic();
    }

    // SET_PROTOCOL; the selected protocol in *selected.
    NTSTATUS select(ULONG mask, ULONG* selected = nullptr) {
        // The input is the four-byte protocol mask, and four bytes are asked back for the selected
        // protocol.
        const auto result = host::io::deviceIoControl(handle_, IOCTL_SMARTCARD_SET_PROTOCOL, ulong(mask), 4);
        // The two low bytes are enough, because T=0 is 1 and T=1 is 2. An output of another
        // length, as after a failed request, becomes 0xFFFFFFFF, which equals neither protocol.
        if (selected) {
            *selected = result.output.size() == 4 ? result.output[0] | result.output[1] << 8 : 0xFFFFFFFF;
        }
        return result.status;
    }

    host::io::Handle handle_ = 0;
};

TEST_F(ProtocolSelectionTest, ASpecificModeCardIsAnsweredAtOnceAfterTheSettlingWait) {
    start();
    ready(withTck({0x3B, 0x90, 0x11, 0x11, 0x01}));  // TA2 0x01: specific mode, T=1
    ASSERT_EQ(sc().ReaderCapabilities.CurrentState, SCARD_SPECIFIC);
    // The clock is read after activation, so the 100 ms lower bound below covers only the
    // selection request.
    const host::Nanos before = host::now();
    ULONG selected = 0;
    EXPECT_EQ(select(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &selected), STATUS_SUCCESS);
    EXPECT_EQ(selected, SCARD_PROTOCOL_T1);
    // The card is already in the specific state and needs no negotiation, yet the answer has to be
    // held back for the settling time.
    EXPECT_GE(host::now() - before, 100 * host::kMillisecond);
    EXPECT_TRUE(reader_->registers().exchanges().size() <= 1) << "at most a tracking poll";
    EXPECT_TRUE(parameterBlocks().empty());
}

TEST_F(ProtocolSelectionTest, BothProtocolsWithoutTa1GiveT1AtTheDefaultSpeed) {
    start();
    ready(bothProtocols());
    ULONG selected = 0;
    EXPECT_EQ(select(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &selected), STATUS_SUCCESS) << traffic();
    EXPECT_EQ(selected, SCARD_PROTOCOL_T1);
    const auto set = received(emu::ccid::PC_to_RDR_SetParameters);
    ASSERT_EQ(set.size(), 1u);
    // Byte 7 of the message header carries the protocol number. The data begins at byte 10 with
    // Fi/Di, where 0x11 is the default speed used when the ATR has no TA1.
    EXPECT_EQ(set[0][7], 1) << "bProtocolNum T=1";
    EXPECT_EQ(set[0][10], 0x11);
    EXPECT_TRUE(escapes(emu::ccid::ESC_CLOCK_CHANGE).empty());
    EXPECT_EQ(sc().ReaderCapabilities.CurrentState, SCARD_SPECIFIC);
    EXPECT_EQ(reader_->firmware().state().parameters.protocol, 1);
}

// The reader's parameters in force follow the ATR and then the selection: a T=1-only card
// without TA1 runs T=1 with the ATR's IFSC from its answer to reset on, and a card in specific
// mode runs TA2's protocol; the selection leaves each with the T=1 parameters the ATR gave.
TEST_F(ProtocolSelectionTest, TheParametersInForceFollowTheAtrAndTheSelection) {
    struct Case {
        const char* name;
        Bytes atr;
        std::uint8_t fiDi;
    };
    // In the second ATR, TD1 0x91 announces both TA2 and TD2. TA2 0x01 fixes T=1, and TD2 0x31
    // brings the same 0xFE and 0x45 as the first card, so one set of expectations serves both.
    const Case cases[] = {
        {"T=1 only, no TA1 (negotiable mode)", kT1Only, 0x11},
        {"specific mode, TA2 T=1", withTck({0x3B, 0x90, 0x11, 0x91, 0x01, 0x31, 0xFE, 0x45}), 0x11},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ready(c.atr);
        // This is a copy taken before the request, so it shows what activation alone has put in
        // force.
        const auto afterAtr = reader_->firmware().state().parameters;
        EXPECT_EQ(afterAtr.protocol, 1);
        EXPECT_EQ(afterAtr.fiDi(), c.fiDi);
        EXPECT_EQ(afterAtr.t1Ifsc(), 0xFE);
        ULONG selected = 0;
        ASSERT_EQ(select(SCARD_PROTOCOL_T1, &selected), STATUS_SUCCESS) << traffic();
        EXPECT_EQ(selected, SCARD_PROTOCOL_T1);
        const auto afterSelection = reader_->firmware().state().parameters;
        EXPECT_EQ(afterSelection.protocol, 1);
        EXPECT_EQ(afterSelection.t1Ifsc(), 0xFE);
        // 0x45 packs BWI 4 in the high half and CWI 5 in the low half, unchanged from the ATR.
        EXPECT_EQ(afterSelection.waitingIntegers(), 0x45);
        EXPECT_EQ(sc().ReaderCapabilities.CurrentState, SCARD_SPECIFIC);
    }
}

TEST_F(ProtocolSelectionTest, RefusedProposalsCostAColdResetEachAndEndAtTheDefaultSpeed) {
    start();
    // The card accepts 0x11 only: 0x96 from TA1 is refused, then 0x95, and the third proposal
    // succeeds. Three proposals with two refusals mean two power-ons.
    ready(bothProtocolsWithTa1(0x96), [](std::uint8_t fidi) { return fidi == 0x11; });
    ULONG selected = 0;
    EXPECT_EQ(select(SCARD_PROTOCOL_T1, &selected), STATUS_SUCCESS);
    EXPECT_EQ(selected, SCARD_PROTOCOL_T1);
    EXPECT_EQ(proposals(), (std::vector<int>{0x96, 0x95, 0x11}));
    EXPECT_EQ(received(emu::ccid::PC_to_RDR_IccPowerOn).size(), 2u) << "a cold reset after each refusal";
    // Fl and Dl are the two halves of the accepted byte 0x11. Values of 9 and 6 would be left over
    // from the refused 0x96.
    EXPECT_EQ(sc().CardCapabilities.Fl, 1);
    EXPECT_EQ(sc().CardCapabilities.Dl, 1);

    // The order on the wire: proposal, power-on, proposal, power-on, proposal.
    std::vector<std::uint8_t> order;
    // Other commands, such as tracking polls, may fall between these, so only the two kinds whose
    // order matters are kept.
    for (const auto& e : reader_->registers().exchanges()) {
        if (e.command[0] == emu::ccid::PC_to_RDR_SetParameters || e.command[0] == emu::ccid::PC_to_RDR_IccPowerOn)
            order.push_back(e.command[0]);
    }
    EXPECT_EQ(order, (std::vector<std::uint8_t>{0x61, 0x62, 0x61, 0x62, 0x61}));
}

TEST_F(ProtocolSelectionTest, ACardRefusingEvenTheDefaultSpeedFailsWithAProtocolError) {
    start();
    ready(bothProtocolsWithTa1(0x96), [](std::uint8_t) { return false; });
    EXPECT_EQ(select(SCARD_PROTOCOL_T1), STATUS_DEVICE_PROTOCOL_ERROR);
    // The default speed ends the list: after 0x11 is refused there is no fourth attempt, and the
    // request fails with no protocol selected.
    EXPECT_EQ(proposals(), (std::vector<int>{0x96, 0x95, 0x11}));
    EXPECT_EQ(sc().CardCapabilities.Protocol.Selected, 0u);
}

TEST_F(ProtocolSelectionTest, TheRegistryTa1ReplacesOnlyTheFirstProposal) {
    // The value is stored before start() so that it is in place when the driver loads.
    host::registry::setDword(kDriverKey, "TA1", 0x13);
    start();
    // The registry's 0x13 goes out instead of the card's 0x18. Once it is refused the driver moves
    // on to 0x14 and does not repeat 0x13.
    ready(bothProtocolsWithTa1(0x18), [](std::uint8_t fidi) { return fidi != 0x13; });
    EXPECT_EQ(select(SCARD_PROTOCOL_T1), STATUS_SUCCESS);
    EXPECT_EQ(proposals(), (std::vector<int>{0x13, 0x14}));
}

TEST_F(ProtocolSelectionTest, PreferredT0DecidesOnlyARequestOfBoth) {
    host::registry::setDword(kDriverKey, "PreferedProtocolT0", 1);
    start();
    const struct {
        Bytes atr;
        ULONG request;
        ULONG selected;
    } cases[] = {
        {bothProtocols(), SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, SCARD_PROTOCOL_T0},
        {bothProtocols(), SCARD_PROTOCOL_T1, SCARD_PROTOCOL_T1},
        // The preference looks at the request, not at what the card offers (a T=1 card with
        // TA1 0x13, negotiable).
        {withTck({0x3B, 0x90, 0x13, 0x81, 0x31, 0xFE, 0x45}), SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
         SCARD_PROTOCOL_T0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "request " << c.request << ", ATR of " << c.atr.size() << " bytes");
        ready(c.atr);
        ULONG selected = 0;
        EXPECT_EQ(select(c.request, &selected), STATUS_SUCCESS) << traffic();
        EXPECT_EQ(selected, c.selected) << traffic();
        // The card is taken out and 600 ms pass, long enough for a tracking poll to see the empty
        // slot, so the next case begins with a fresh insertion.
        reader_->removeCard();
        DriverHarness::pass(600);
    }
}

TEST_F(ProtocolSelectionTest, NoCommonProtocolSendsNothing) {
    start();
    ready(kT1Only);
    // The request fails before any parameters reach the reader; the activation's own traffic was
    // already cleared by ready().
    EXPECT_EQ(select(SCARD_PROTOCOL_T0), STATUS_INVALID_DEVICE_REQUEST);
    EXPECT_TRUE(parameterBlocks().empty());
}

// T0 0x95 announces TA1, TD1 and five historical bytes. TA1 is 0x15, TD1 0x40 names T=0 and
// announces TC2 0xFF, and 0x68 to 0x47 are the historical bytes. An ATR offering only T=0 has no
// check byte.
const Bytes kFamilyP2 = {0x3B, 0x95, 0x15, 0x40, 0xFF, 0x68, 0x01, 0x02, 0x45, 0x47};

TEST_F(ProtocolSelectionTest, FamilyP2ProposesItsOwnSpeedOnTheFullVariant) {
    start();
    ready(kFamilyP2);
    EXPECT_EQ(select(SCARD_PROTOCOL_T0), STATUS_SUCCESS);
    // The proposal is 0x18 although the card's TA1 says 0x15, so the family rule takes precedence
    // over the ATR.
    EXPECT_EQ(proposals(), (std::vector<int>{0x18}));
}

TEST_F(ProtocolSelectionTest, FamilyP2OnTheReducedVariantTakesTheTable) {
    emu::ReaderConfig config;
    // Only the capabilities differ from the previous test. With the same ATR, the proposal falls
    // back to 0x15, the card's own TA1.
    config.capabilities = emu::kCapReducedClock;
    start(config);
    ready(kFamilyP2);
    EXPECT_EQ(select(SCARD_PROTOCOL_T0), STATUS_SUCCESS);
    EXPECT_EQ(proposals(), (std::vector<int>{0x15}));
    EXPECT_TRUE(escapes(emu::ccid::ESC_CLOCK_CHANGE).empty()) << "the reduced variant keeps its clock";
}

TEST_F(ProtocolSelectionTest, EmvModeNegotiatesNothing) {
    // 2 is the card interface setting that turns on EMV mode here. The T=1 request below is still
    // answered with T=0.
    host::registry::setDword(kCardInterfaceKey, "Default", 2);
    start();
    ready(bothProtocols());
    ULONG selected = 0;
    EXPECT_EQ(select(SCARD_PROTOCOL_T1, &selected), STATUS_SUCCESS);
    EXPECT_EQ(selected, SCARD_PROTOCOL_T0) << "no TA1 and nothing selected: T=0 whatever the request";
    EXPECT_EQ(sc().ReaderCapabilities.CurrentState, SCARD_SPECIFIC);
    EXPECT_TRUE(parameterBlocks().empty());
}

}  // namespace
}  // namespace vktest
