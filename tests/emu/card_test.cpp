// The card model and the slot that holds it: the default card's answers, configured answers,
// activation at each class, and what inserting and removing a card does to its power.
#include "emu/card/card.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "emu/reader/slot.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using emu::Card;
using emu::VoltageClass;

constexpr VoltageClass kClasses[] = {VoltageClass::A5V, VoltageClass::B3V, VoltageClass::C1V8};

TEST(EmuCard, DefaultCardAnswersAtEveryClass) {
    Card card;
    for (VoltageClass v : kClasses) {
        SCOPED_TRACE(emu::voltageClassName(v));
        EXPECT_EQ(card.activate(v), (Bytes{0x3B, 0x02, 0x14, 0x50}));
        EXPECT_TRUE(card.state().powered);
        EXPECT_EQ(card.state().voltage, v);
    }
    const Bytes apdu = {0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00};
    EXPECT_EQ(card.answerBlock(apdu), (Bytes{0x90, 0x00}));
    EXPECT_EQ(card.answerRaw(apdu), apdu);
    EXPECT_EQ(card.answerRaw({}), Bytes{});
    EXPECT_TRUE(card.acceptsParameters(1, std::vector<std::uint8_t>(7, 0)));
}

TEST(EmuCard, ConfiguredAnswers) {
    Card card;
    card.setAtr(VoltageClass::B3V, {0x3B, 0x00});
    card.setMute(VoltageClass::C1V8);
    EXPECT_EQ(card.atr(VoltageClass::A5V), Card::defaultAtr());
    EXPECT_EQ(card.activate(VoltageClass::B3V), (Bytes{0x3B, 0x00}));

    // Mute at a class: no answer, and a powered card loses its power in the attempt.
    EXPECT_EQ(card.activate(VoltageClass::C1V8), std::nullopt);
    EXPECT_FALSE(card.state().powered);

    card.setBlockAnswer([](std::span<const std::uint8_t> c) {
        return Bytes{0x6A, static_cast<std::uint8_t>(c[1])};
    });
    card.setRawAnswer([](std::span<const std::uint8_t> b) { return Bytes(b.rbegin(), b.rend()); });
    EXPECT_EQ(card.answerBlock(Bytes{0x00, 0x82}), (Bytes{0x6A, 0x82}));
    EXPECT_EQ(card.answerRaw(Bytes{1, 2, 3}), (Bytes{3, 2, 1}));
    card.setParameterPolicy(
        [](std::uint8_t protocol, std::span<const std::uint8_t>) { return protocol == 0; });
    EXPECT_FALSE(card.acceptsParameters(1, std::vector<std::uint8_t>(7, 0)));

    card.setAtr({0x3F, 0x00});
    for (VoltageClass v : kClasses) EXPECT_EQ(card.atr(v), (Bytes{0x3F, 0x00}));
}

TEST(EmuCard, AnswerFunctionMayReadItsCard) {
    // Answers run outside the card's lock.
    Card card;
    card.setBlockAnswer([&card](std::span<const std::uint8_t>) {
        return card.state().powered ? Bytes{0x90, 0x00} : Bytes{0x6F, 0x00};
    });
    EXPECT_EQ(card.answerBlock(Bytes{0x00}), (Bytes{0x6F, 0x00}));
}

TEST(EmuSlot, CardsGoInUnpoweredAndLosePowerOnTheWayOut) {
    emu::Slot slot;
    EXPECT_FALSE(slot.setPowered(true)) << "no card to power";
    EXPECT_TRUE(slot.setPowered(false));

    auto first = std::make_shared<Card>();
    first->activate(VoltageClass::B3V);
    slot.insertCard(first);
    EXPECT_FALSE(first->state().powered);
    EXPECT_EQ(slot.card(), first);

    ASSERT_TRUE(slot.setPowered(true));
    EXPECT_EQ(slot.state().voltage, VoltageClass::A5V);
    EXPECT_TRUE(slot.state().powered);

    // A second card takes the first one's place, which loses its power.
    auto second = std::make_shared<Card>();
    slot.insertCard(second);
    EXPECT_FALSE(first->state().powered);
    EXPECT_EQ(slot.card(), second);

    second->setMute(VoltageClass::A5V);
    EXPECT_FALSE(slot.setPowered(true)) << "mute at 5 V";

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
