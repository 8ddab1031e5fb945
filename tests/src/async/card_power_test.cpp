// The card power requests: what every request forgets, the switch-off before a cold reset,
// and the order in which the kinds of card are tried, as the reader sees it.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "emu/card/i2c_card.h"
#include "emu/card/spi_card.h"
#include "emu/card/sync_card.h"

#include "async_card_fixture.h"

namespace vktest {
namespace {

const Bytes kAtr = {0x3B, 0x02, 0x14, 0x50};

// The memory-card power-up escapes: the two/three-wire reset, I2C and SPI power-ups.
bool triedMemoryCards(const AsyncCardTest& t) {
    // One escape of any of the four kinds is enough. The tests use this mostly in the negative, to
    // show that no memory-card power-up was even started.
    return !t.escapes(emu::ccid::ESC_SYNC_RESET).empty() || !t.escapes(emu::ccid::ESC_TRANSPARENT_IO).empty() ||
           !t.escapes(emu::ccid::ESC_I2C_POWER_UP).empty() || !t.escapes(emu::ccid::ESC_SPI_POWER_UP).empty();
}

class CardPowerTest : public AsyncCardTest {};

TEST_F(CardPowerTest, AnApplicationResetsAndPowersDownThroughTheLibrary) {
    start();
    insert(kAtr);
    const host::io::Handle handle = harness_.open(0);
    auto reset = host::io::deviceIoControl(handle, IOCTL_SMARTCARD_POWER, ulong(SCARD_COLD_RESET), 64);
    ASSERT_EQ(reset.status, STATUS_SUCCESS) << traffic();
    // The output is compared whole, so the request must return the ATR's four bytes and not the 64
    // the buffer could hold.
    EXPECT_EQ(reset.output, kAtr);
    EXPECT_EQ(sc().ReaderCapabilities.CurrentState, SCARD_SPECIFIC);

    clearTraffic();
    const auto down = host::io::deviceIoControl(handle, IOCTL_SMARTCARD_POWER, ulong(SCARD_POWER_DOWN), 0);
    EXPECT_EQ(down.status, STATUS_SUCCESS);
    EXPECT_EQ(received(emu::ccid::PC_to_RDR_IccPowerOff).size(), 1u);
    EXPECT_EQ(sc().ReaderCapabilities.CurrentState, SCARD_SWALLOWED);
    // A power-down has to undo what the reset left behind: the selected protocol, the remembered
    // voltage and the slot's power. Otherwise the next reset would start from the state of a card
    // that is off.
    EXPECT_EQ(sc().CardCapabilities.Protocol.Selected, 0u);
    EXPECT_EQ(rx().PowerUpVoltage, 0);
    EXPECT_FALSE(reader_->firmware().state().slot.powered);

    // From SCARD_SWALLOWED a cold reset needs no switch-off first.
    clearTraffic();
    reset = host::io::deviceIoControl(handle, IOCTL_SMARTCARD_POWER, ulong(SCARD_COLD_RESET), 64);
    EXPECT_EQ(reset.status, STATUS_SUCCESS);
    // The list is kept in a local so that begin() and end() belong to the same container while it
    // is searched.
    const auto exchanges = reader_->registers().exchanges();
    const auto first = std::find_if(exchanges.begin(), exchanges.end(), [](const auto& e) {
        // Slot status requests are skipped because card tracking may poll at any moment. The first
        // other command is the one that belongs to the reset.
        return e.command[0] != emu::ccid::PC_to_RDR_GetSlotStatus;
    });
    ASSERT_NE(first, exchanges.end());
    EXPECT_NE(first->command[0], emu::ccid::PC_to_RDR_IccPowerOff);

    // From a powered card it does.
    clearTraffic();
    EXPECT_EQ(power(SCARD_COLD_RESET), STATUS_SUCCESS);
    EXPECT_EQ(received(emu::ccid::PC_to_RDR_IccPowerOff).size(), 1u);
}

TEST_F(CardPowerTest, AnUnknownMinorCodeOnlyForgetsTheCard) {
    start();
    insert(kAtr);
    ASSERT_EQ(power(SCARD_COLD_RESET), STATUS_SUCCESS);
    // Set to a nonzero value so that the check for 0 below proves the request cleared it.
    rx().T1TpduMode = 1;
    clearTraffic();
    // The power minor codes are 0 for power-down, 1 for cold reset and 2 for warm reset, so 3 asks
    // for nothing. The request still succeeds, and the clearing common to all requests still takes
    // place.
    EXPECT_EQ(power(3), STATUS_SUCCESS);
    EXPECT_EQ(sc().CardCapabilities.ATR.Length, 0);
    const auto* state = &rx().AtrTA2Present;
    // The card state is checked as one run of raw bytes starting at AtrTA2Present, with 0xFF
    // meaning not known. Moving a field into or out of that run in the extension changes what this
    // test covers.
    EXPECT_TRUE(std::all_of(state, state + kCardStateBytes, [](UCHAR b) { return b == 0xFF; }));
    EXPECT_EQ(rx().T1TpduMode, 0);
    EXPECT_TRUE(reader_->registers().exchanges().size() <= 1) << "at most a tracking poll:\n" << traffic();
    EXPECT_TRUE(reader_->firmware().state().slot.powered) << "nothing switched";
}

TEST_F(CardPowerTest, NoCardAt5VEndsTheSearchBeforeAnyMemoryCard) {
    start();
    // An empty slot is a final answer: with STATUS_NO_MEDIA from the first activation there is no
    // point in trying other kinds of card.
    EXPECT_EQ(power(SCARD_COLD_RESET), STATUS_NO_MEDIA);
    EXPECT_FALSE(triedMemoryCards(*this)) << traffic();
}

TEST_F(CardPowerTest, WithMemoryCardsFirstButDisabledOnlyTheAsynchronousActivationRuns) {
    // The two values pull against each other: one puts memory cards first, the other rules them
    // out. The second must win. Both are in place before start().
    host::registry::setDword(kDriverKey, "PowerUpSynchronousFirst", 1);
    host::registry::setDword(kDriverKey, "DisableSynchronousCards", 1);
    start();
    insert(kAtr);
    EXPECT_EQ(power(SCARD_COLD_RESET), STATUS_SUCCESS);
    EXPECT_FALSE(triedMemoryCards(*this)) << traffic();
    // A single power-on with the CCID voltage code 1, which is 5 V: the card answered at the first
    // attempt, so no other voltage was tried.
    EXPECT_EQ(powerSelects(), (std::vector<int>{1}));

    // Disabled memory cards: a mute card ends with the asynchronous activation's status.
    auto mute = std::make_shared<emu::Card>();
    mute->setMute(emu::VoltageClass::A5V);
    insert(mute);
    EXPECT_EQ(power(SCARD_COLD_RESET), STATUS_UNRECOGNIZED_MEDIA);
    EXPECT_FALSE(triedMemoryCards(*this)) << traffic();
    // A failed reset must not leave the contacts live.
    EXPECT_FALSE(reader_->firmware().state().slot.powered);
}

TEST_F(CardPowerTest, MemoryCardsFirstFindsAMemoryCardWithoutAnAsynchronousReset) {
    host::registry::setDword(kDriverKey, "PowerUpSynchronousFirst", 1);
    start();
    reader_->insertCard(std::make_shared<emu::TwoWireCard>());
    // Lets virtual time pass so that the insertion has been dealt with. The traffic it caused is
    // then cleared, leaving only the reset's commands to be judged.
    DriverHarness::pass(600);
    clearTraffic();
    EXPECT_EQ(power(SCARD_COLD_RESET), STATUS_SUCCESS);
    EXPECT_EQ(rx().SyncCardActive, 1);
    EXPECT_TRUE(received(emu::ccid::PC_to_RDR_IccPowerOn).empty()) << traffic();

    // An asynchronous card is found last, after every memory-card power-up failed.
    insert(kAtr);
    EXPECT_EQ(power(SCARD_COLD_RESET), STATUS_SUCCESS);
    // The flag was 1 after the two-wire card, so this also shows that the reset forgot the
    // previous card.
    EXPECT_EQ(rx().SyncCardActive, 0);
    EXPECT_TRUE(triedMemoryCards(*this));
    EXPECT_EQ(powerSelects(), (std::vector<int>{1}));
    EXPECT_EQ(Bytes(reply_.begin(), reply_.begin() + information_), kAtr);
}

// One kind of memory card and the flags expected after its reset. Exactly one of the three is 1.
// The card comes from a function, so it is created only when its turn comes.
struct KindCase {
    const char* name;
    std::function<std::shared_ptr<emu::MemoryCard>()> make;
    UCHAR sync, i2c, spi;
};

TEST_F(CardPowerTest, EveryKindOfCardIsFoundAndRemembered) {
    // The SPI row needs a reader that reports the SPI capability, so the configuration is set up
    // before the reader starts.
    host::registry::setDword(kDriverKey, "SyncPowerUpTypes", 1);
    emu::ReaderConfig config;
    config.capabilities = emu::kCapSpi;
    start(config);
    const KindCase kinds[] = {
        {"two-wire", [] { return std::make_shared<emu::TwoWireCard>(); }, 1, 0, 0},
        {"three-wire", [] { return std::make_shared<emu::ThreeWireCard>(); }, 1, 0, 0},
        {"type-2", [] { return std::make_shared<emu::Type2Card>(); }, 1, 0, 0},
        {"I2C", [] { return std::make_shared<emu::I2cCard>(); }, 0, 1, 0},
        {"SPI", [] { return std::make_shared<emu::SpiCard>(); }, 0, 0, 1},
    };
    for (const auto& k : kinds) {
        SCOPED_TRACE(k.name);
        reader_->insertCard(k.make());
        DriverHarness::pass(600);
        clearTraffic();
        ASSERT_EQ(power(SCARD_COLD_RESET), STATUS_SUCCESS) << traffic();
        EXPECT_EQ(sc().ReaderCapabilities.CurrentState, SCARD_SPECIFIC);
        // Memory cards have no protocol of their own, and the driver reports them as T=0 cards.
        EXPECT_EQ(sc().CardCapabilities.Protocol.Selected, SCARD_PROTOCOL_T0);
        EXPECT_GT(information_, 0u);
        // The caller's reply and the ATR kept by the driver must be the same bytes. The check
        // above rules out a match of two empty ranges.
        EXPECT_EQ(Bytes(reply_.begin(), reply_.begin() + information_),
                  Bytes(sc().CardCapabilities.ATR.Buffer, sc().CardCapabilities.ATR.Buffer + information_));
        // All three flags are checked for each kind because the same reader serves the whole loop:
        // a flag left over from the card before, such as SyncCardActive when the I2C card follows,
        // would show up here.
        EXPECT_EQ(rx().SyncCardActive, k.sync);
        EXPECT_EQ(rx().I2cCardActive, k.i2c);
        EXPECT_EQ(rx().SPICardActive, k.spi);
        reader_->removeCard();
        DriverHarness::pass(600);
    }
}

TEST_F(CardPowerTest, PowerDownOfAnI2cCardKeepsItsFlagUntilTheNextReset) {
    start();
    reader_->insertCard(std::make_shared<emu::I2cCard>());
    DriverHarness::pass(600);
    ASSERT_EQ(power(SCARD_COLD_RESET), STATUS_SUCCESS) << traffic();
    ASSERT_EQ(rx().I2cCardActive, 1);
    clearTraffic();
    EXPECT_EQ(power(SCARD_POWER_DOWN), STATUS_SUCCESS);
    EXPECT_EQ(received(emu::ccid::PC_to_RDR_IccPowerOff).size(), 1u) << traffic();
    EXPECT_FALSE(reader_->firmware().state().slot.powered);
    EXPECT_EQ(sc().ReaderCapabilities.CurrentState, SCARD_SWALLOWED);
    // Power-down clears the slot and the state but not the kind of card, so code that looks at
    // this flag after a power-down still sees an I2C card.
    EXPECT_EQ(rx().I2cCardActive, 1) << "until the next reset request";
    reader_->removeCard();
    // The card is exchanged for an asynchronous one while the flag is still 1. The next reset has
    // to drop the flag, or the new card would be treated as I2C memory.
    reader_->insertCard(std::make_shared<emu::Card>());
    DriverHarness::pass(600);
    EXPECT_EQ(power(SCARD_COLD_RESET), STATUS_SUCCESS);
    EXPECT_EQ(rx().I2cCardActive, 0);
}

}  // namespace
}  // namespace vktest
