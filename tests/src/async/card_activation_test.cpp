// Card activation against the emulated reader: the voltage classes tried in each configured
// order and the judgement of each answer, as the reader sees them in the bPowerSelect of its
// PC_to_RDR_IccPowerOn messages; the reader's mode and clock; the ATR returned to the caller.
#include <gtest/gtest.h>

#include <string>

#include "async_card_fixture.h"

namespace vktest {
namespace {

// T=0, and in a T=15 group the class indicator: bit 0 class A, bit 1 B, bit 2 C.
Bytes classAtr(std::uint8_t classes) {
    return withTck({0x3B, 0x80, 0x80, 0x1F, classes});
}
const Bytes kPlainAtr = {0x3B, 0x02, 0x14, 0x50};  // no class indicator: class A

struct VoltageCase {
    const char* name;
    ULONG powerUpOrder;
    Bytes atr;
    bool noClassCheck;
    std::vector<int> powerSelects;  // 1 = 5 V, 2 = 3 V, 3 = 1.8 V
    NTSTATUS status;
    UCHAR powerUpVoltage;
};

class CardActivationTest : public AsyncCardTest {};

TEST_F(CardActivationTest, VoltageOrderAndJudgementOfEachAnswer) {
    const VoltageCase cases[] = {
        {"default order, no class indicator", 0, kPlainAtr, false, {1}, STATUS_SUCCESS, 1},
        {"default order, classes A and B", 0, classAtr(0x03), false, {1, 2}, STATUS_SUCCESS, 2},
        {"default order, classes A, B and C", 0, classAtr(0x07), false, {1, 2, 3}, STATUS_SUCCESS, 4},
        {"0x999 names no class", 0x999, kPlainAtr, false, {}, STATUS_UNRECOGNIZED_MEDIA, 0},
        {"0x315 without class indicator", 0x315, kPlainAtr, false, {2, 3, 1}, STATUS_SUCCESS, 1},
        {"0x531, class B only: no downgrade", 0x531, classAtr(0x02), false, {1}, STATUS_SUCCESS, 1},
        {"0x300 without class check", 0x300, kPlainAtr, true, {2}, STATUS_SUCCESS, 2},
        {"0x300 with class check", 0x300, kPlainAtr, false, {2}, STATUS_UNRECOGNIZED_MEDIA, 0},
        {"0x105: 1.8 V refused, then 5 V", 0x105, kPlainAtr, false, {3, 1}, STATUS_SUCCESS, 1},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host::registry::setDword(kDriverKey, "PowerUpOrder", c.powerUpOrder);
        host::registry::setDword(kDriverKey, "NoClassCheck", c.noClassCheck ? 1 : 0);
        insert(c.atr);
        rx().PowerUpVoltage = 0;
        EXPECT_EQ(activate(), c.status);
        EXPECT_EQ(powerSelects(), c.powerSelects);
        EXPECT_EQ(rx().PowerUpVoltage, c.powerUpVoltage);
        reader_->removeCard();
        DriverHarness::pass(600);
    }
}

TEST_F(CardActivationTest, WithoutThe18VPermissionAThreeClassCardEndsAt3V) {
    emu::ReaderConfig config;
    config.capabilities = emu::kCapVariantA;
    config.firmwareMajor = 1;
    config.firmwareMinor = 0x03;  // 1.03: variant A below 1.04 must not be asked for 1.8 V
    start(config);
    insert(classAtr(0x07));
    EXPECT_EQ(activate(), STATUS_SUCCESS);
    EXPECT_EQ(powerSelects(), (std::vector<int>{1, 2}));
    EXPECT_EQ(rx().PowerUpVoltage, 2);
}

TEST_F(CardActivationTest, AWarmResetRepeatsTheClassOfTheLastActivationWithoutAClassCheck) {
    start();
    auto card = insert(classAtr(0x03));
    ASSERT_EQ(activate(), STATUS_SUCCESS);
    ASSERT_EQ(rx().PowerUpVoltage, 2);
    // At 3 V the card now answers without its class indicator: a cold activation would refuse it.
    card->setAtr(emu::VoltageClass::B3V, kPlainAtr);
    clearTraffic();
    EXPECT_EQ(activate(SCARD_WARM_RESET), STATUS_SUCCESS);
    EXPECT_EQ(powerSelects(), (std::vector<int>{2}));
    // With nothing activated before, a warm reset takes the configured order.
    rx().PowerUpVoltage = 0;
    clearTraffic();
    EXPECT_EQ(activate(SCARD_WARM_RESET), STATUS_SUCCESS);
    EXPECT_EQ(powerSelects(), (std::vector<int>{1, 2}));
}

// A card announcing a lower class goes on from 5 V only when this activation will try that
// class later; otherwise its correct 5 V answer is taken.
TEST_F(CardActivationTest, A5VAnswerIsTakenWhenNoLaterSlotTriesTheLowerClass) {
    struct Case {
        const char* name;
        const char* value;
        const char* key;
        ULONG data;
        ULONG minor;
        std::vector<int> powerSelects;
    };
    const Case cases[] = {
        {"EMV mode tries 5 V only", "Default", kCardInterfaceKey, 2, SCARD_COLD_RESET, {1}},
        {"a warm reset after a 5 V activation", "Default", kCardInterfaceKey, 0, SCARD_WARM_RESET, {1}},
    };
    start();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        host::registry::setDword(c.key, c.value, c.data);
        insert(classAtr(0x03));
        rx().PowerUpVoltage = 1;
        EXPECT_EQ(activate(c.minor), STATUS_SUCCESS);
        EXPECT_EQ(powerSelects(), c.powerSelects);
        EXPECT_EQ(rx().PowerUpVoltage, 1);
        reader_->removeCard();
        DriverHarness::pass(600);
    }
}

TEST_F(CardActivationTest, ProductionTestTriesTheLowClassesFirstAndTakes5VLast) {
    host::registry::setDword(kDriverKey, "ProductionTest", 1);
    start();
    insert(kPlainAtr);
    EXPECT_EQ(activate(), STATUS_SUCCESS);
    EXPECT_EQ(powerSelects(), (std::vector<int>{3, 2, 1}));
    EXPECT_EQ(rx().PowerUpVoltage, 1);

    // A card mute at the low classes whose 5 V answer names class B: 5 V is the last slot.
    auto card = std::make_shared<emu::Card>();
    card->setAtr(emu::VoltageClass::A5V, classAtr(0x03));
    card->setMute(emu::VoltageClass::B3V);
    card->setMute(emu::VoltageClass::C1V8);
    insert(card);
    EXPECT_EQ(activate(), STATUS_SUCCESS);
    EXPECT_EQ(powerSelects(), (std::vector<int>{3, 2, 1}));
    EXPECT_EQ(rx().PowerUpVoltage, 1);
}

TEST_F(CardActivationTest, EmvModeSetsItsActiveModeByteAndTheClockSourceItsOwn) {
    host::registry::setDword(kCardInterfaceKey, "Default", 2);
    host::registry::setDword(kDriverKey, "CLKSource", 0x10);
    start();
    insert(kPlainAtr);
    EXPECT_EQ(activate(), STATUS_SUCCESS);
    const auto modes = escapes(emu::ccid::ESC_SET_ACTIVE_MODE);
    ASSERT_EQ(modes.size(), 1u);
    EXPECT_EQ(modes[0].at(1), 0x12);  // clock source 0x10 and EMV 0x02
    const auto clocks = escapes(emu::ccid::ESC_CLOCK_CHANGE);
    ASSERT_FALSE(clocks.empty());
    EXPECT_EQ(clocks[0].at(1), 36);
}

TEST_F(CardActivationTest, TheAtrGoesToTheCallerOnlyWhenItFits) {
    start();
    const Bytes atr = {0x3B, 0x09, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49};  // 11 bytes
    insert(atr);
    EXPECT_EQ(activate(SCARD_COLD_RESET, 11), STATUS_SUCCESS);
    EXPECT_EQ(Bytes(reply_.begin(), reply_.end()), atr);
    EXPECT_EQ(information_, 11u);
    EXPECT_EQ(sc().CardCapabilities.ATR.Length, 11);

    EXPECT_EQ(activate(SCARD_COLD_RESET, 10), STATUS_SUCCESS);
    EXPECT_EQ(reply_, Bytes(10, 0xEE)) << "nothing copied";
    EXPECT_EQ(information_, 0xFFFFu) << "Information untouched";

    rx().PowerOnForProtocol = 1;
    EXPECT_EQ(activate(SCARD_COLD_RESET, 64), STATUS_SUCCESS);
    EXPECT_EQ(reply_, Bytes(64, 0xEE)) << "a re-activation for protocol selection returns nothing";
    rx().PowerOnForProtocol = 0;
}

TEST_F(CardActivationTest, ForcePpsRunsForCardsAtTheDefaultSpeedOnly) {
    host::registry::setDword(kDriverKey, "ForcePPS", 0x13);
    start();
    const struct {
        Bytes atr;
        bool forced;
    } cases[] = {
        {{0x3B, 0x10, 0x11}, true},    // TA1 0x11
        {{0x3B, 0x00}, true},          // no TA1
        {{0x3B, 0x10, 0x18}, false},   // TA1 0x18
    };
    for (const auto& c : cases) {
        insert(c.atr);
        EXPECT_EQ(activate(), STATUS_SUCCESS);
        const auto blocks = parameterBlocks();
        if (c.forced) {
            ASSERT_EQ(blocks.size(), 1u);
            EXPECT_EQ(blocks[0][0], 0x13);
        } else {
            EXPECT_TRUE(blocks.empty());
        }
        clearTraffic();
        rx().PowerOnForProtocol = 1;
        EXPECT_EQ(activate(), STATUS_SUCCESS);
        EXPECT_TRUE(parameterBlocks().empty()) << "no forced PPS while protocol selection re-activates";
        rx().PowerOnForProtocol = 0;
    }
}

TEST_F(CardActivationTest, NoCardMuteCardsAndMalformedAnswers) {
    start();
    // No card: the reader says so at 5 V.
    EXPECT_EQ(activate(), STATUS_NO_MEDIA);
    EXPECT_EQ(powerSelects(), (std::vector<int>{1}));

    // Mute at 5 V: a reader error at 5 V ends the activation.
    auto mute = std::make_shared<emu::Card>();
    mute->setMute(emu::VoltageClass::A5V);
    insert(mute);
    EXPECT_EQ(activate(), STATUS_UNRECOGNIZED_MEDIA);
    EXPECT_EQ(powerSelects(), (std::vector<int>{1}));

    // A malformed ATR at 5 V is refused and the card left powered.
    insert(Bytes{0x3B, 0x90, 0x11});
    EXPECT_EQ(activate(), STATUS_UNRECOGNIZED_MEDIA);
    EXPECT_TRUE(reader_->firmware().state().slot.powered);
}

}  // namespace
}  // namespace vktest
