// The card model and the slot that holds it: the default card's answers, configured answers,
// activation at each class, the PPS a card takes or refuses and the speed it runs at, and what
// inserting and removing a card does to its power.
#include "emu/card/card.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "emu/card/pps.h"
#include "emu/reader/slot.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using emu::Card;
using emu::VoltageClass;

// Loops run over this list so that a rule checked at one class is checked at all three.
constexpr VoltageClass kClasses[] = {VoltageClass::A5V, VoltageClass::B3V, VoltageClass::C1V8};

TEST(EmuCard, DefaultCardAnswersAtEveryClass) {
    Card card;
    // The card is not deactivated between rounds, so the second and third activations hit a card
    // that already has power. The state must then show the newest voltage, not the first one.
    for (VoltageClass v : kClasses) {
        SCOPED_TRACE(emu::voltageClassName(v));
        EXPECT_EQ(card.activate(v), (Bytes{0x3B, 0x02, 0x14, 0x50}));
        EXPECT_TRUE(card.state().powered);
        EXPECT_EQ(card.state().voltage, v);
    }
    const Bytes apdu = {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00};
    EXPECT_EQ(card.answerBlock(apdu), (Bytes{0x90, 0x00}));
    EXPECT_EQ(card.answerRaw(apdu), apdu);
    // Empty input gives an empty answer here, which is different from the std::nullopt that stands
    // for no answer elsewhere.
    EXPECT_EQ(card.answerRaw({}), Bytes{});
    EXPECT_TRUE(card.acceptsParameters(1, std::vector<std::uint8_t>(7, 0)));
}

TEST(EmuCard, ConfiguredAnswers) {
    Card card;
    card.setAtr(VoltageClass::B3V, {0x3B, 0x00});
    card.setMute(VoltageClass::C1V8);
    // Answers are kept per class: changing 3 V and 1.8 V leaves 5 V with the default ATR.
    EXPECT_EQ(card.atr(VoltageClass::A5V), Card::defaultAtr());
    EXPECT_EQ(card.activate(VoltageClass::B3V), (Bytes{0x3B, 0x00}));

    // Mute at a class: no answer, and a powered card loses its power in the attempt.
    EXPECT_EQ(card.activate(VoltageClass::C1V8), std::nullopt);
    EXPECT_FALSE(card.state().powered);

    // Copying c[1] into the answer proves that the command itself reached the function. It reads
    // the second byte unchecked, so this card must be given commands of at least two bytes.
    card.setBlockAnswer([](std::span<const std::uint8_t> c) {
        return Bytes{0x6A, static_cast<std::uint8_t>(c[1])};
    });
    card.setRawAnswer([](std::span<const std::uint8_t> b) { return Bytes(b.rbegin(), b.rend()); });
    EXPECT_EQ(card.answerBlock(Bytes{0x00, 0x82}), (Bytes{0x6A, 0x82}));
    EXPECT_EQ(card.answerRaw(Bytes{1, 2, 3}), (Bytes{3, 2, 1}));
    card.setParameterPolicy(
        [](std::uint8_t protocol, std::span<const std::uint8_t>) { return protocol == 0; });
    EXPECT_FALSE(card.acceptsParameters(1, std::vector<std::uint8_t>(7, 0)));

    // Without a class, setAtr overwrites all three entries, so it replaces the 3 V ATR set above
    // and also ends the mute at 1.8 V.
    card.setAtr({0x3F, 0x00});
    for (VoltageClass v : kClasses) EXPECT_EQ(card.atr(v), (Bytes{0x3F, 0x00}));
}

TEST(EmuCard, AnswerFunctionMayReadItsCard) {
    // Answers run outside the card's lock.
    Card card;
    // The function calls back into the card it belongs to. If the lock were held across the call,
    // state() would need it a second time.
    card.setBlockAnswer([&card](std::span<const std::uint8_t>) {
        return card.state().powered ? Bytes{0x90, 0x00} : Bytes{0x6F, 0x00};
    });
    // The card was never activated, so the function sees no power and picks 6F 00. This also shows
    // that answerBlock works on an unpowered card.
    EXPECT_EQ(card.answerBlock(Bytes{0x00}), (Bytes{0x6F, 0x00}));
}

TEST(EmuCard, RefusingAClassLeavesTheCardUnpowered) {
    Card card;
    card.setRefusing(VoltageClass::B3V);
    card.setMute(VoltageClass::C1V8);
    // A missing ATR alone cannot tell mute from refusing, so resetAnswer reports the three
    // outcomes separately, and it does so without activating the card.
    EXPECT_EQ(card.resetAnswer(VoltageClass::A5V), emu::ResetAnswer::Atr);
    EXPECT_EQ(card.resetAnswer(VoltageClass::B3V), emu::ResetAnswer::Refuses);
    EXPECT_EQ(card.resetAnswer(VoltageClass::C1V8), emu::ResetAnswer::Mute);
    EXPECT_EQ(card.atr(VoltageClass::B3V), std::nullopt);

    // Power has to be on first; otherwise the check that the refusal took it away would pass
    // without proving anything.
    ASSERT_TRUE(card.activate(VoltageClass::A5V));
    const Card::Activation refused = card.coldReset(VoltageClass::B3V);
    EXPECT_EQ(refused.answer, emu::ResetAnswer::Refuses);
    EXPECT_TRUE(refused.atr.empty());
    EXPECT_FALSE(card.state().powered) << "the powered card lost its power in the attempt";

    card.setAtr(VoltageClass::B3V, {0x3B, 0x00});
    EXPECT_EQ(card.coldReset(VoltageClass::B3V).answer, emu::ResetAnswer::Atr)
        << "an ATR replaces the refusal";
}

TEST(EmuPps, PolicyTakesWhatItSays) {
    using emu::PpsPolicy;
    // In each byte the high four bits are Fi and the low four are Di, so 0x96 is Fi 9 (F = 512)
    // and Di 6 (D = 32). D does not rise with its index: Di 8 is 12 but Di 5 is 16, which is why a
    // limit of 12 takes 0x18 and refuses 0x95. At 2048 clocks a bit, 0xD1 just fits (2048/1),
    // while 0xC1 gives 1536 and 0xD2 gives 1024. Listing a reserved value such as 0x7F does not
    // make it acceptable.
    const struct {
        const char* name;
        PpsPolicy policy;
        std::vector<std::uint8_t> takes;
        std::vector<std::uint8_t> refuses;
    } cases[] = {
        // 0x11 is always taken; a reserved index (Fi 7, Di 0, Di 10) never.
        {"accept all", PpsPolicy::acceptAll(), {0x11, 0x96, 0xD9, 0x01}, {0x71, 0x90, 0x1A}},
        {"refuse all", PpsPolicy::refuseAll(), {0x11}, {0x12, 0x95, 0x01}},
        {"listed", PpsPolicy::acceptOnly({0x96, 0x13}), {0x11, 0x96, 0x13}, {0x95, 0x18}},
        {"listed nothing", PpsPolicy::acceptOnly({}), {0x11}, {0x96}},
        {"listed reserved", PpsPolicy::acceptOnly({0x7F}), {}, {0x7F}},
        // D: 1 2 4 8 16 32 64 12 20 for Di 1 to 9.
        {"D at most 8", PpsPolicy::maxD(8), {0x14, 0x94, 0x13, 0x01}, {0x18, 0x95, 0x96, 0x17, 0x19}},
        {"D at most 12", PpsPolicy::maxD(12), {0x18, 0x14}, {0x95, 0x19}},
        {"D at most 64", PpsPolicy::maxD(64), {0x17, 0x96}, {0x1A}},
        // F / D: 0x95 512/16 = 32, 0x14 372/8 = 46.5, 0x18 372/12 = 31, 0x96 512/32 = 16.
        {"at least 32 clocks a bit", PpsPolicy::minEtu(32), {0x95, 0x14, 0xD6}, {0x18, 0x96, 0x16}},
        {"at least 2048 clocks a bit", PpsPolicy::minEtu(2048), {0xD1, 0x11}, {0xC1, 0xD2}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cast to int makes a failure print the byte as a hex number; a std::uint8_t would be
        // streamed as a character.
        for (const std::uint8_t fiDi : c.takes) EXPECT_TRUE(c.policy.accepts(fiDi)) << std::hex << int(fiDi);
        for (const std::uint8_t fiDi : c.refuses)
            EXPECT_FALSE(c.policy.accepts(fiDi)) << std::hex << int(fiDi);
    }
}

TEST(EmuPps, RequestLayout) {
    // The last byte is the XOR of those before it: FF ^ 10 ^ 96 = 79. The low half of the second
    // byte is the protocol, and its 0x10 bit announces the Fi/Di byte.
    EXPECT_EQ(emu::ppsRequest(0, 0x96), (Bytes{0xFF, 0x10, 0x96, 0x79}));
    EXPECT_EQ(emu::ppsRequest(1, 0x94), (Bytes{0xFF, 0x11, 0x94, 0x7A}));
    // Several bad rows have a correct checksum so that only one rule can reject them: FF 91 94 FA
    // fails on the reserved bit alone, FE 11 94 7B on its first byte, and the row with a trailing
    // 00 on its length, since a zero leaves the XOR unchanged.
    const struct {
        Bytes bytes;
        std::optional<std::uint8_t> protocol;  // nothing: not a request
        std::uint8_t fiDi;
    } cases[] = {
        {{0xFF, 0x11, 0x94, 0x7A}, 1, 0x94},
        {{0xFF, 0x01, 0xFE}, 1, 0x11},                    // no PPS1: the default speed
        {{0xFF, 0x71, 0x95, 0x01, 0x02, 0x18}, 1, 0x95},  // PPS2 and PPS3 too
        {{0xFF, 0x11, 0x94, 0x7B}, std::nullopt, 0},      // wrong PCK
        {{0xFF, 0x11, 0x94}, std::nullopt, 0},            // PCK missing
        {{0xFF, 0x11, 0x94, 0x7A, 0x00}, std::nullopt, 0},
        {{0xFF, 0x91, 0x94, 0xFA}, std::nullopt, 0},  // bit 8 of PPS0 is reserved
        {{0xFE, 0x11, 0x94, 0x7B}, std::nullopt, 0},
        {{0xFF, 0x10}, std::nullopt, 0},
        {{}, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes));
        const auto request = emu::parsePpsRequest(c.bytes);
        // Stopping here on a mismatch keeps the code below from dereferencing an empty optional.
        // Rejected rows then leave the loop, so their fiDi of 0 is never compared.
        ASSERT_EQ(request.has_value(), c.protocol.has_value());
        if (!request) continue;
        EXPECT_EQ(request->protocol, *c.protocol);
        EXPECT_EQ(request->fiDi, c.fiDi);
    }
}

// A refused PPS leaves the card waiting for a reset: nothing it answers, not even a PPS it
// would take, until the next activation.
TEST(EmuPps, RefusalSilencesTheCardUntilTheNextActivation) {
    Card card;
    // With D limited to 16, 0x95 (D = 16) is taken and 0x96 (D = 32) is refused.
    card.setPpsPolicy(emu::PpsPolicy::maxD(16));
    const Bytes apdu = {0x00, 0xA4, 0x00, 0x00};
    // The policy would take 0x95, so the missing answer comes from the missing power. It is not a
    // refusal, and the card does not turn silent.
    EXPECT_EQ(card.answerPps(emu::ppsRequest(0, 0x95)), std::nullopt) << "unpowered";
    EXPECT_FALSE(card.state().silent);

    ASSERT_TRUE(card.activate(VoltageClass::A5V));
    EXPECT_EQ(card.answerPps(emu::ppsRequest(0, 0x95)), emu::ppsRequest(0, 0x95));
    EXPECT_EQ(card.state().fiDi, 0x95);

    EXPECT_EQ(card.answerPps(emu::ppsRequest(0, 0x96)), std::nullopt);
    EXPECT_TRUE(card.state().silent);
    EXPECT_EQ(card.state().fiDi, 0x95) << "the speed it had";
    // The exchange calls obey the card's power and silence, whereas answerBlock only evaluates the
    // configured answer. Silence is std::nullopt for a block but an empty vector for raw bytes.
    EXPECT_EQ(card.exchangeBlock(apdu), std::nullopt);
    EXPECT_EQ(card.exchangeRaw(apdu), Bytes{});
    EXPECT_EQ(card.answerPps(emu::ppsRequest(0, 0x94)), std::nullopt);
    EXPECT_EQ(card.answerBlock(apdu), (Bytes{0x90, 0x00})) << "the configured answer is still there";

    ASSERT_TRUE(card.activate(VoltageClass::A5V));
    EXPECT_FALSE(card.state().silent);
    // Activation discards the negotiated 0x95 and takes the speed from the ATR again; the default
    // ATR has no interface bytes, so that is 0x11.
    EXPECT_EQ(card.state().fiDi, 0x11);
    EXPECT_EQ(card.exchangeBlock(apdu), (Bytes{0x90, 0x00}));

    // What cannot be a request counts as a refusal too.
    EXPECT_EQ(card.answerPps(Bytes{0xFF, 0x10, 0x95}), std::nullopt);
    EXPECT_TRUE(card.state().silent);
}

TEST(EmuPps, RawPpsRequestsGoToThePolicyUnlessTheCardAnswersRawBytesItself) {
    Card card;
    card.setPpsPolicy(emu::PpsPolicy::refuseAll());
    ASSERT_TRUE(card.activate(VoltageClass::A5V));
    // The checksum is missing, so the raw path treats these bytes as ordinary data. Given directly
    // to answerPps, the same bytes count as a refusal and silence the card.
    EXPECT_EQ(card.exchangeRaw(Bytes{0xFF, 0x10, 0x95}), (Bytes{0xFF, 0x10, 0x95})) << "no request: echoed";
    EXPECT_EQ(card.exchangeRaw(emu::ppsRequest(0, 0x11)), emu::ppsRequest(0, 0x11));
    EXPECT_EQ(card.exchangeRaw(emu::ppsRequest(0, 0x95)), Bytes{});
    EXPECT_TRUE(card.state().silent);

    // Echo is also what the default does with ordinary bytes, but setting it explicitly switches
    // off the recognition of PPS requests. The activation that follows is needed because the
    // refusal above left the card silent.
    card.setRawAnswer(Card::echo);
    ASSERT_TRUE(card.activate(VoltageClass::A5V));
    EXPECT_EQ(card.exchangeRaw(emu::ppsRequest(0, 0x95)), emu::ppsRequest(0, 0x95));
    EXPECT_EQ(card.state().fiDi, 0x11) << "a plain echo is no PPS";
    // An empty function removes the custom answer and brings the policy back. The card is still
    // powered and not silent, so the empty result below is a fresh refusal.
    card.setRawAnswer({});
    EXPECT_EQ(card.exchangeRaw(emu::ppsRequest(0, 0x95)), Bytes{}) << "the default again";
}

TEST(EmuPps, SpeedAfterResetAndOnTheCardsOwnCommand) {
    // The third row reads as follows: T0 0x95 announces TA1 and TD1, TA1 is 0x18, TD1 0x91
    // announces TA2, and TA2 0x81 has bit 5 clear, so TA1 applies at once. In the next row TA2 is
    // 0x90 with bit 5 set, so TA1 is ignored. ATRs that end too early fall back to 0x11.
    const struct {
        const char* name;
        Bytes atr;
        std::uint8_t fiDi;
    } cases[] = {
        {"no interface bytes", {0x3B, 0x02, 0x14, 0x50}, 0x11},
        {"TA1 alone: negotiable", {0x3B, 0x10, 0x96}, 0x11},
        {"TA2: specific at TA1", {0x3B, 0x95, 0x18, 0x91, 0x81, 0x31, 0xFE, 0x45, 0, 0, 0, 0, 0, 0x5D}, 0x18},
        {"TA2 with implicit parameters", {0x3B, 0x90, 0x18, 0x10, 0x90}, 0x11},
        {"TA2 without TA1", {0x3B, 0x80, 0x10, 0x01}, 0x11},
        {"TA2 missing", {0x3B, 0x90, 0x18, 0x10}, 0x11},
        {"TD1 missing", {0x3B, 0x90, 0x18}, 0x11},
        {"TS alone", {0x3B}, 0x11},
    };
    // One card serves all rows, so a speed left over from an earlier ATR, such as 0x18, would show
    // up as a failure in the next row.
    Card card;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        card.setAtr(c.atr);
        ASSERT_TRUE(card.activate(VoltageClass::A5V));
        EXPECT_EQ(card.state().fiDi, c.fiDi);
    }
    card.setSpeed(0x95);
    EXPECT_EQ(card.state().fiDi, 0x95);
    card.deactivate();
    card.setSpeed(0x94);
    // Comparing the whole state shows that deactivation resets every field, and that setSpeed then
    // changes none.
    EXPECT_EQ(card.state(), Card::State{}) << "an unpowered card has no speed to change";
}

TEST(EmuSlot, CardsGoInUnpoweredAndLosePowerOnTheWayOut) {
    emu::Slot slot;
    EXPECT_FALSE(slot.setPowered(true)) << "no card to power";
    EXPECT_TRUE(slot.setPowered(false));

    // The test keeps its own shared pointer so that it can still inspect the card after the slot
    // has let go of it.
    auto first = std::make_shared<Card>();
    first->activate(VoltageClass::B3V);
    slot.insertCard(first);
    EXPECT_FALSE(first->state().powered);
    EXPECT_EQ(slot.card(), first);

    ASSERT_TRUE(slot.setPowered(true));
    // The slot powers the card at 5 V, whatever voltage the card had before it was inserted.
    EXPECT_EQ(slot.state().voltage, VoltageClass::A5V);
    EXPECT_TRUE(slot.state().powered);

    // A second card takes the first one's place, which loses its power.
    auto second = std::make_shared<Card>();
    slot.insertCard(second);
    EXPECT_FALSE(first->state().powered);
    EXPECT_EQ(slot.card(), second);

    second->setMute(VoltageClass::A5V);
    // The card would still answer at the other two classes, so the failure shows that the slot
    // does not fall back to them here.
    EXPECT_FALSE(slot.setPowered(true)) << "mute at 5 V";

    // An ATR ends the mute, so the card can be powered again before removal has to take that power
    // away.
    second->setAtr(VoltageClass::A5V, Card::defaultAtr());
    slot.setPowered(true);
    slot.removeCard();
    EXPECT_FALSE(second->state().powered);
    EXPECT_EQ(slot.card(), nullptr);
    EXPECT_FALSE(slot.state().cardPresent);

    slot.insertCard();
    EXPECT_TRUE(slot.state().cardPresent) << "the default card";
    EXPECT_FALSE(slot.state().powered);
}

}  // namespace
