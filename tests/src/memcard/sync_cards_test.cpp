// Two- and three-wire memory cards through the driver: the power-up method each reader gets and
// the ATR each method reads from the same card, the answer check, the type-2 fallback, reads and
// writes in chunks with the card address moving on, transparent requests, the auxiliary
// contacts, the card reset, and what a power request leaves behind. Replies the firmware never
// gives are played by taking over single commands.
#include "memcard/sync_cards.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "async/card_power.h"
#include "emu/card/sync_card.h"
#include "emu/reader/reply_faults.h"
#include "nt/registry.h"
#include "sync_card_fixture.h"

namespace {

using synctest::Bytes;
using synctest::CallResult;
using synctest::syncRequest;

// The codes below are the first data byte of an escape command. escapes(code) picks commands out
// of the traffic by it, and the reply hook further down compares it with command[10], the byte
// right after the ten-byte CCID header.
constexpr std::uint8_t kResetAndAnswer = 0x07;
constexpr std::uint8_t kTransparent = 0x06;
constexpr std::uint8_t kRead = 0x08;
constexpr std::uint8_t kBitWrite = 0x0B;
constexpr std::uint8_t kWrite = 0x11;
constexpr std::uint8_t kRegisterRead = 0x14;

// The order is that of kMethods: the answer-check test uses one number both as index into that
// table and, cast to Method, as the name in its trace. Reorder the two together.
enum class Method { Firmware, Transparent, RegisterLevel };

// Returns one fixed literal per method. EXPECT_EQ compares two const char* by address, which works
// for these results because equal methods come from the same return statement, and a mismatch
// still prints readable names. The final return is reached only by a value outside the enum.
const char* nameOf(Method m) {
    switch (m) {
        case Method::Firmware:
            return "firmware command";
        case Method::Transparent:
            return "transparent exchange";
        case Method::RegisterLevel:
            return "register-level exchange";
    }
    return "?";
}

// Entry i must be the driver function for Method value i. SyncPowerUp is left out because it
// chooses among methods itself, while this table is for running a given one whatever the reader.
NTSTATUS (*const kMethods[])
(PSMARTCARD_EXTENSION) = {SyncPowerUpUsingFwCmd, SyncPowerUpUsingTransparentIO, SyncPowerUpUsingWriteBit};

class SyncCards : public synctest::SyncDeviceTest {
protected:
    // Brings the device up before each test body, so rx() and sc() can be changed from the first
    // line on. A test that needs a setting in place earlier than start() needs its own fixture, as
    // the registry test below has.
    void SetUp() override { start(); }

    // Which method the traffic shows. The register-level one is longer than the exchange log, so
    // it is told by its register reads.
    Method methodSeen() const {
        // Works by elimination: register reads are looked for first, then transparent exchanges,
        // and whatever shows neither counts as Firmware. Empty traffic therefore also reads as
        // Firmware, so clear the traffic before the power-up and check its status before trusting
        // the result.
        if (!escapes(kRegisterRead).empty()) return Method::RegisterLevel;
        if (!escapes(kTransparent).empty()) return Method::Transparent;
        return Method::Firmware;
    }
    // Overwrites the identity of the running reader. The method is chosen from these fields at
    // each SyncPowerUp, so one started device can play all the readers of a table in turn. The
    // version is major times 100 plus minor: 2.02 is 202.
    void setReader(UCHAR variantA, UCHAR variantB, ULONG version, ULONG build) {
        rx().ReaderVariantA = variantA;
        rx().ReaderVariantB = variantB;
        rx().FirmwareVersion = version;
        rx().FirmwareBuild = build;
    }
    // A power-up as the power request runs it, the previous card's state forgotten first.
    CallResult powerUp(NTSTATUS (*method)(PSMARTCARD_EXTENSION) = SyncPowerUp, std::size_t replySize = 64) {
        // The state is wiped inside the same call that runs the method, so whatever a test finds
        // afterwards was put there by this power-up. Without the wipe, a refused card could still
        // show the ATR of the case before it.
        return call(
            [method](PSMARTCARD_EXTENSION e) {
                e->CardCapabilities.ATR.Length = 0;
                e->ReaderCapabilities.CurrentState = SCARD_ABSENT;
                e->CardCapabilities.Protocol.Selected = 0;
                return method(e);
            },
            {}, replySize);
    }
    // Copies just the Length bytes in use, not the whole buffer. A length of 0 gives an empty
    // Bytes, which is how the tables below express that no ATR was stored.
    Bytes atr() {
        const auto& a = sc().CardCapabilities.ATR;
        return Bytes(a.Buffer, a.Buffer + a.Length);
    }
    // The verification of a two-wire card through the driver's own writes.
    void verifyTwoWire(const Bytes& code) {
        // An ASSERT in a helper leaves the helper, not the test that called it, and the statuses
        // of the later writes are not looked at. Callers must therefore ask the card itself
        // through verified(). The code has to hold at least three bytes.
        ASSERT_EQ(write(2, 0x39, 0x00, {0xFE}).status, STATUS_SUCCESS);
        // The three code bytes go out as separate writes to addresses 1, 2 and 3: for 21 43 65,
        // address 1 gets 21, address 2 gets 43 and address 3 gets 65.
        for (std::uint8_t i = 0; i < 3; ++i) write(2, 0x33, static_cast<std::uint8_t>(i + 1), {code[i]});
        write(2, 0x39, 0x00, {0xFF});
    }
    // Sends control, address and data as one request. The announced bit count covers the first two
    // bytes as well: 280 data bytes make 16 + 2240 = 2256 bits, and no data makes 16, the least
    // the driver accepts. The reply room is 0 since a write returns nothing.
    CallResult write(UCHAR wires, std::uint8_t control, std::uint8_t address, const Bytes& bytes,
                     bool shared = false) {
        Bytes tail = {control, address};
        tail.insert(tail.end(), bytes.begin(), bytes.end());
        const auto bits = static_cast<std::uint32_t>(16 + 8 * bytes.size());
        return call([wires](PSMARTCARD_EXTENSION e) { return SyncWriteBlock(e, wires); },
                    syncRequest(bits, 0, tail), 0, shared);
    }
    // The wanted length is given in bits and the room in bytes, separately, so a test can ask for
    // a length that is not a whole number of bytes. The third request byte is sent as 0 but must
    // be there: a request without it is refused.
    CallResult read(UCHAR wires, std::uint32_t bits, std::uint8_t control, std::uint8_t address,
                    std::size_t room, bool shared = false) {
        return call([wires](PSMARTCARD_EXTENSION e) { return SyncTransfer(e, wires); },
                    syncRequest(0, bits, {control, address, 0x00}), room, shared);
    }
};

// Runs the full table of reader identities against both card types, so a wrong choice of method
// and a method that misreads the card show up as different failures.
TEST_F(SyncCards, EachReaderGetsItsMethodAndEveryMethodReadsTheSameAtr) {
    struct Case {
        const char* name;
        UCHAR variantA, variantB;
        ULONG version, build;
        Method method;
    };
    // The rows sit on both sides of each switch. Variant B changes between 1.00 and 1.01, variant
    // A uses the register-level method at 1.03 alone, and a reader of neither variant changes at
    // 2.00 and again at 2.01 build 3. The build counts within 2.01 only: 2.02 build 0 already gets
    // the firmware command.
    const Case cases[] = {
        {"B, 1.00", 0, 1, 100, 9, Method::Transparent},
        {"B, 1.01", 0, 1, 101, 0, Method::Firmware},
        {"B, 2.02 (the default reader)", 0, 1, 202, 7, Method::Firmware},
        {"A, 0.99", 1, 0, 99, 0, Method::Transparent},
        {"A, 1.02", 1, 0, 102, 0, Method::Transparent},
        {"A, 1.03", 1, 0, 103, 0, Method::RegisterLevel},
        {"A, 1.04", 1, 0, 104, 0, Method::Firmware},
        {"neither, 1.99", 0, 0, 199, 0, Method::Transparent},
        {"neither, 2.00", 0, 0, 200, 5, Method::RegisterLevel},
        {"neither, 2.01 build 2", 0, 0, 201, 2, Method::RegisterLevel},
        {"neither, 2.01 build 3", 0, 0, 201, 3, Method::Firmware},
        {"neither, 2.02 build 0", 0, 0, 202, 0, Method::Firmware},
    };
    struct CardCase {
        std::shared_ptr<emu::SyncCard> card;
        Bytes atr;
    };
    // Each expected ATR is 3B 04 followed by the card's four answer bytes, the 04 being the number
    // of historical bytes.
    const CardCase cards[] = {
        {std::make_shared<emu::TwoWireCard>(), {0x3B, 0x04, 0xA2, 0x13, 0x10, 0x91}},
        {std::make_shared<emu::ThreeWireCard>(), {0x3B, 0x04, 0x92, 0x23, 0x10, 0x91}},
    };
    for (const auto& card : cards) {
        // The card goes in once and stays for all the rows. From the second row on it is already
        // powered when the power-up starts, so each method must also cope with a card that another
        // method left on.
        insert(card.card);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", " +
                         (card.card->kind() == emu::MemoryCardKind::TwoWire ? "two" : "three") + "-wire");
            setReader(c.variantA, c.variantB, c.version, c.build);
            clearTraffic();
            const CallResult r = powerUp();
            ASSERT_EQ(r.status, STATUS_SUCCESS) << traffic();
            EXPECT_EQ(nameOf(methodSeen()), nameOf(c.method));
            EXPECT_EQ(atr(), card.atr);
            EXPECT_EQ(r.information, card.atr.size());
            // The reply buffer is larger than the ATR, 64 bytes against 6, so only its front is
            // compared. The Information check before it is what ties the length down.
            EXPECT_EQ(Bytes(r.reply.begin(), r.reply.begin() + card.atr.size()), card.atr);
            EXPECT_EQ(sc().ReaderCapabilities.CurrentState, ULONG(SCARD_SPECIFIC));
            EXPECT_EQ(sc().CardCapabilities.Protocol.Selected, SCARD_PROTOCOL_T0);
            EXPECT_TRUE(card.card->powered());
        }
    }
}

TEST_F(SyncCards, TheTransparentMethodSendsTheAnswerCheckTheHoldClearAndFortyOneSteps) {
    auto card = insert(std::make_shared<emu::TwoWireCard>());
    // Variant A at 1.02 is a reader that gets the transparent method, as the table in the previous
    // test shows.
    setReader(1, 0, 102, 0);
    ASSERT_EQ(powerUp().status, STATUS_SUCCESS);
    // Two leading bytes, then the steps, one byte each: eight here, 32 of EC for the four answer
    // bytes at eight bits each, and a closing CC, 41 in all.
    Bytes steps = {0x06, 0x00, 0xCC, 0xCC, 0xCC, 0xCC, 0xDD, 0xFF, 0xDD, 0xCC};
    steps.insert(steps.end(), 32, 0xEC);
    steps.push_back(0xCC);
    // The comparison takes in all the escapes in their order, so an extra command or a swapped
    // pair fails as well as a wrong step.
    EXPECT_EQ(escapes(), (std::vector<Bytes>{{0x07}, {0x0B, 0xAC, 0x01, 0x00}, steps}));
}

TEST_F(SyncCards, TheAnswerCheckTurnsAwayAllOnesAndAllZerosWhateverTheMethod) {
    struct Case {
        const char* name;
        Bytes answer;
        NTSTATUS status;
    };
    // Only four equal bytes of FF or of 00 are turned away. The last two rows change a single
    // byte, at the end, to show that the check looks at all four and not just at the first.
    const Case cases[] = {
        {"FF FF FF FF", {0xFF, 0xFF, 0xFF, 0xFF}, STATUS_UNRECOGNIZED_MEDIA},
        {"00 00 00 00", {0x00, 0x00, 0x00, 0x00}, STATUS_UNRECOGNIZED_MEDIA},
        {"FF FF FF 00", {0xFF, 0xFF, 0xFF, 0x00}, STATUS_SUCCESS},
        {"00 00 00 01", {0x00, 0x00, 0x00, 0x01}, STATUS_SUCCESS},
    };
    auto card = insert(std::make_shared<emu::TwoWireCard>());
    // The methods are called directly rather than through SyncPowerUp, so the reader's identity
    // has no say and no type-2 fallback can follow a refusal.
    for (std::size_t m = 0; m < std::size(kMethods); ++m) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(nameOf(static_cast<Method>(m))) + ", " + c.name);
            card->setAnswer(c.answer);
            clearTraffic();
            const CallResult r = powerUp(kMethods[m]);
            EXPECT_EQ(r.status, c.status);
            if (c.status == STATUS_SUCCESS) {
                Bytes expected = {0x3B, 0x04};
                expected.insert(expected.end(), c.answer.begin(), c.answer.end());
                EXPECT_EQ(atr(), expected);
                continue;
            }
            // The answer that came with 07 is judged before a method starts its own read-out, so a
            // refused card costs one command in all three methods.
            EXPECT_EQ(escapes(), (std::vector<Bytes>{{0x07}})) << "nothing after the answer";
            EXPECT_EQ(sc().CardCapabilities.ATR.Length, 0);
            // A refusal must leave the caller's side alone: Information and the 64 reply bytes
            // still carry the harness's markers.
            EXPECT_EQ(r.information, synctest::kUntouched);
            EXPECT_EQ(r.reply, Bytes(64, synctest::kFill));
        }
    }
}

TEST_F(SyncCards, TheTypeTwoMethodFollowsAFailedMethodOnlyWhenConfigured) {
    struct Case {
        const char* name;
        std::shared_ptr<emu::SyncCard> card;
        UCHAR types;
        NTSTATUS status;
        Bytes atr;
        bool type2;  // the type-2 read-out ran
    };
    // Fails the ordinary answer check with four bytes of FF, which sends the driver into the
    // type-2 method although this is a two-wire card.
    auto ones = std::make_shared<emu::TwoWireCard>();
    ones->setAnswer({0xFF, 0xFF, 0xFF, 0xFF});
    const Bytes type2Atr = {0x3B, 0x08, 0x85, 0x30, 0x04, 0x12, 0x6A, 0x5C, 0x01, 0xF3};
    // Covers both conditions of the fallback: the first method has to fail and the setting has to
    // be on. The last row shows that running it is no promise of success, since a card without a
    // usable answer is refused by both.
    const Case cases[] = {
        {"type-2 card, fallback on", std::make_shared<emu::Type2Card>(), 1, STATUS_SUCCESS, type2Atr, true},
        {"type-2 card, fallback off",
         std::make_shared<emu::Type2Card>(),
         0,
         STATUS_UNRECOGNIZED_MEDIA,
         {},
         false},
        {"two-wire card: the first method suffices",
         std::make_shared<emu::TwoWireCard>(),
         1,
         STATUS_SUCCESS,
         {0x3B, 0x04, 0xA2, 0x13, 0x10, 0x91},
         false},
        {"a card of ones: the type-2 read-out finds only ones too",
         ones,
         1,
         STATUS_UNRECOGNIZED_MEDIA,
         {},
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        insert(c.card);
        // Set straight in the extension, so the setting can change from row to row. How it gets
        // there from the registry is the business of the next fixture.
        rx().bSyncPowerUpTypes = c.types;
        const CallResult r = powerUp();
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(atr(), c.atr);
        // The read-out is longer than the exchange log: it shows by its register reads.
        EXPECT_EQ(!escapes(kRegisterRead).empty(), c.type2);
        if (c.status == STATUS_SUCCESS) {
            EXPECT_EQ(r.information, c.atr.size());
            EXPECT_EQ(sc().ReaderCapabilities.CurrentState, ULONG(SCARD_SPECIFIC));
        }
    }
}

// Stands apart from SyncCards because the registry value must exist before start(); that fixture's
// SetUp would already have started the device without it.
class SyncCardsTypesFromRegistry : public synctest::SyncDeviceTest {
protected:
    void SetUp() override {
        host::registry::setDword("\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Veskarn",
                                 "SyncPowerUpTypes", 3);
        start();
    }
};

TEST_F(SyncCardsTypesFromRegistry, TheFallbackIsOnWhenTheValueHasBitZeroSet) {
    // The value written was 3, bits 0 and 1, and what arrives is 1: just bit 0 is taken over. A
    // driver that copied the whole value would show 3 here.
    EXPECT_EQ(rx().bSyncPowerUpTypes, 1);
    insert(std::make_shared<emu::Type2Card>());
    // The plain call does without the wiping that powerUp does, since this device has seen no
    // earlier card.
    const CallResult r = call(SyncPowerUp, {}, 64);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 10u);
    EXPECT_EQ(Bytes(r.reply.begin(), r.reply.begin() + 10),
              (Bytes{0x3B, 0x08, 0x85, 0x30, 0x04, 0x12, 0x6A, 0x5C, 0x01, 0xF3}));
}

TEST_F(SyncCards, ReadsGoInChunksWithTheAddressMovingOn) {
    auto two = insert(std::make_shared<emu::TwoWireCard>());
    // A read of 600 bytes runs well past this 256-byte memory, so the test covers the address
    // wrapping round as well as the split into chunks.
    const Bytes memory = synctest::pattern(256, 3);
    two->setMainMemory(0, memory);
    ASSERT_EQ(powerUp().status, STATUS_SUCCESS);

    // The card streams from each chunk's address to its end; the line reads released after it.
    const auto chunkFrom = [&](std::size_t address, std::size_t count) {
        Bytes out;
        // Builds what one chunk returns. From 0x10, 277 bytes are 240 of memory and then 37 of FF,
        // because the card stops at its end instead of wrapping within a chunk.
        for (std::size_t i = 0; i < count; ++i) out.push_back(address + i < 256 ? memory[address + i] : 0xFF);
        return out;
    };
    // With one buffer the first chunk's reply lands on top of the request. Control and address for
    // the later chunks must then come from values the driver took beforehand, or the second
    // command would carry card data.
    for (const bool shared : {false, true}) {
        SCOPED_TRACE(shared ? "request and reply in one buffer" : "separate buffers");
        clearTraffic();
        two->clearCommands();
        const CallResult r = read(2, 600 * 8, 0x30, 0x10, 600, shared);
        ASSERT_EQ(r.status, STATUS_SUCCESS) << traffic();
        EXPECT_EQ(r.information, 600u);
        // 600 splits into 277 + 277 + 46, or 0x115, 0x115 and 0x2E, high byte first. The address
        // moves on by the chunk length and keeps its low byte: 0x10 + 0x115 = 0x125 gives 0x25,
        // and 0x25 + 0x115 = 0x13A gives 0x3A.
        EXPECT_EQ(escapes(kRead), (std::vector<Bytes>{{0x08, 2, 0x01, 0x15, 0x30, 0x10, 0x00},
                                                      {0x08, 2, 0x01, 0x15, 0x30, 0x25, 0x00},
                                                      {0x08, 2, 0x00, 0x2E, 0x30, 0x3A, 0x00}}));
        Bytes expected = chunkFrom(0x10, 277);
        const Bytes second = chunkFrom(0x25, 277);
        const Bytes third = chunkFrom(0x3A, 46);
        expected.insert(expected.end(), second.begin(), second.end());
        expected.insert(expected.end(), third.begin(), third.end());
        EXPECT_EQ(r.reply, expected);
        // The card's own record must agree with the reader's traffic: one command per chunk, with
        // the same addresses.
        EXPECT_EQ(two->commands(),
                  (std::vector<emu::SyncCommand>{{0x30, 0x10, 0}, {0x30, 0x25, 0}, {0x30, 0x3A, 0}}));
    }

    auto three = insert(std::make_shared<emu::ThreeWireCard>());
    const Bytes big = synctest::pattern(1021, 9);
    three->setMemory(0, big);
    ASSERT_EQ(powerUp().status, STATUS_SUCCESS);
    clearTraffic();
    // Rounding up gives (2395 + 7) / 8 = 300 bytes. The start address is 0x1F0: the low byte is F0
    // and the top two bits of control byte 4E, which are 01, supply bits 8 and 9.
    const CallResult r = read(3, 300 * 8 - 5, 0x4E, 0xF0, 300);  // 2395 bits: 300 bytes
    ASSERT_EQ(r.status, STATUS_SUCCESS) << traffic();
    EXPECT_EQ(r.information, 300u);
    // 0x1F0 + 0x115 = 0x305, so the second command carries 05 as address and 11 in the top two
    // bits of the control byte. That turns 4E into CE while its low six bits stay as they were.
    // The remaining 23 bytes are 0x17.
    EXPECT_EQ(escapes(kRead), (std::vector<Bytes>{{0x08, 3, 0x01, 0x15, 0x4E, 0xF0, 0x00},
                                                  {0x08, 3, 0x00, 0x17, 0xCE, 0x05, 0x00}}));
    // Here the chunks join without a gap, 0x1F0 to 0x304 and then 0x305 onwards, and both end
    // inside the 1021-byte memory, so no filler is expected.
    Bytes expected(big.begin() + 0x1F0, big.begin() + 0x1F0 + 277);
    expected.insert(expected.end(), big.begin() + 0x305, big.begin() + 0x305 + 23);
    EXPECT_EQ(r.reply, expected);
}

TEST_F(SyncCards, ReadsRefuseRequestsTheyCannotServeBeforeSendingAnything) {
    insert(std::make_shared<emu::TwoWireCard>());
    ASSERT_EQ(powerUp().status, STATUS_SUCCESS);
    struct Case {
        const char* name;
        UCHAR wires;
        Bytes request;
        std::size_t room;
        NTSTATUS status;
    };
    // The reply room is checked against the bit count rounded up to bytes, so 9 bits need 2 and a
    // room of 1 is too small. The other rows have room enough and fail on the request or on the
    // wire count.
    const Case cases[] = {
        {"reply one byte short", 2, syncRequest(0, 600 * 8, {0x30, 0x10, 0}), 599, STATUS_BUFFER_TOO_SMALL},
        {"9 bits need 2 bytes", 2, syncRequest(0, 9, {0x30, 0x10, 0}), 1, STATUS_BUFFER_TOO_SMALL},
        {"request without its data byte", 2, syncRequest(0, 8, {0x30, 0x10}), 8, STATUS_INVALID_PARAMETER},
        {"four wires", 4, syncRequest(0, 8, {0x30, 0x10, 0}), 8, STATUS_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clearTraffic();
        const CallResult r =
            call([&](PSMARTCARD_EXTENSION e) { return SyncTransfer(e, c.wires); }, c.request, c.room);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.information, synctest::kUntouched);
        // An empty log is the point of the test: a refusal that came after the first chunk would
        // already have moved the card.
        EXPECT_TRUE(escapes().empty());
    }
    // A read of nothing still asks the reader once, for nothing.
    const CallResult none = read(2, 0, 0x30, 0x10, 0);
    EXPECT_EQ(none.status, STATUS_SUCCESS);
    EXPECT_EQ(none.information, 0u);
    // The last refused case cleared the log and sent nothing, so the one command seen here belongs
    // to the empty read. Its count is 0, yet control and address still go out to the card.
    EXPECT_EQ(escapes(kRead), (std::vector<Bytes>{{0x08, 2, 0, 0, 0x30, 0x10, 0x00}}));
}

TEST_F(SyncCards, WritesGoInChunksWithTheAddressMovingOn) {
    auto two = insert(std::make_shared<emu::TwoWireCard>());
    // The same three bytes are given to verifyTwoWire below; the card compares them with what it
    // is sent.
    two->setReferenceData({0x21, 0x43, 0x65});
    ASSERT_EQ(powerUp().status, STATUS_SUCCESS);

    // Control and address only: one command with no data.
    clearTraffic();
    CallResult r = write(2, 0x38, 0x40, {});
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, 0u);
    // Sixteen bits leave a data count of 0, and the command ends after the address.
    EXPECT_EQ(escapes(), (std::vector<Bytes>{{0x11, 2, 0, 0, 0x38, 0x40}}));

    verifyTwoWire({0x21, 0x43, 0x65});
    // Stops the test here if the code was not accepted, so that a wrong memory image further down
    // can be put down to the chunking.
    ASSERT_TRUE(two->verified());
    const Bytes data = synctest::pattern(280, 5);
    clearTraffic();
    r = write(2, 0x38, 0x10, data, true);
    ASSERT_EQ(r.status, STATUS_SUCCESS) << traffic();
    EXPECT_EQ(r.information, 0u);
    const auto sent = escapes(kWrite);
    // An ASSERT, because the lines below index both entries.
    ASSERT_EQ(sent.size(), 2u);
    // A write chunk holds at most 275 data bytes, 0x113, against 277 for a read. 280 bytes
    // therefore go as 275 and 5, and the second address is 0x10 + 0x113 = 0x123, cut to 0x23.
    Bytes first = {0x11, 2, 0x01, 0x13, 0x38, 0x10};
    first.insert(first.end(), data.begin(), data.begin() + 275);
    Bytes second = {0x11, 2, 0x00, 0x05, 0x38, 0x23};
    second.insert(second.end(), data.begin() + 275, data.end());
    EXPECT_EQ(sent[0], first);
    EXPECT_EQ(sent[1], second);
    // 280 bytes from 0x10 go round the 256-byte memory: the last 24 land a second time.
    Bytes expected = two->mainMemory();
    // Starting from the card's present memory hides nothing, since 280 bytes from 0x10 replace all
    // 256 entries. Going through the data in order lets the last 24 bytes win at 0x10 to 0x27, as
    // they do on the card.
    for (std::size_t i = 0; i < data.size(); ++i) expected[(0x10 + i) % 256] = data[i];
    EXPECT_EQ(two->mainMemory(), expected);

    auto three = insert(std::make_shared<emu::ThreeWireCard>());
    three->setCode({0x5A, 0xA5});
    ASSERT_EQ(powerUp().status, STATUS_SUCCESS);
    write(3, 0xF2, 0xFD, {0xFE});
    // Unlike the two-wire card, which gets its code in three writes, this one takes both bytes in
    // a single write that begins at 0xFE.
    write(3, 0xCD, 0xFE, {0x5A, 0xA5});
    ASSERT_TRUE(three->verified());
    clearTraffic();
    r = write(3, 0x73, 0xF0, data);
    ASSERT_EQ(r.status, STATUS_SUCCESS) << traffic();
    const auto sent3 = escapes(kWrite);
    ASSERT_EQ(sent3.size(), 2u);
    // Only the six leading bytes are compared here. The data is checked through the card's memory
    // below, where 0x1F0 + 280 = 0x308 lies inside the 1021 bytes and nothing wraps.
    EXPECT_EQ(Bytes(sent3[1].begin(), sent3[1].begin() + 6), (Bytes{0x11, 3, 0x00, 0x05, 0xF3, 0x03}))
        << "0x1F0 + 275 = 0x303: address bits 8 and 9 in the control byte";
    const Bytes memory = three->memory();
    EXPECT_EQ(Bytes(memory.begin() + 0x1F0, memory.begin() + 0x1F0 + 280), data);
}

TEST_F(SyncCards, WritesRefuseRequestsThatDoNotHoldWhatTheyAnnounce) {
    auto two = insert(std::make_shared<emu::TwoWireCard>());
    ASSERT_EQ(powerUp().status, STATUS_SUCCESS);
    struct Case {
        const char* name;
        UCHAR wires;
        Bytes request;
        NTSTATUS status;
    };
    // The bit count has to cover control and address, so 15 is one bit too few, and the request
    // has to contain what it announces: 40 bits are five bytes, two of them control and address,
    // but just four follow the head.
    const Case cases[] = {
        {"15 bits: no room for the address", 2, syncRequest(15, 0, {0x38, 0x10}), STATUS_INVALID_PARAMETER},
        {"three data bytes announced, two there", 2, syncRequest(40, 0, {0x38, 0x10, 1, 2}),
         STATUS_INVALID_PARAMETER},
        {"request shorter than its head", 2, Bytes(9, 0x00), STATUS_INVALID_PARAMETER},
        {"one wire", 1, syncRequest(24, 0, {0x38, 0x10, 1}), STATUS_INVALID_PARAMETER},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clearTraffic();
        const CallResult r =
            call([&](PSMARTCARD_EXTENSION e) { return SyncWriteBlock(e, c.wires); }, c.request);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.information, synctest::kUntouched);
        EXPECT_TRUE(escapes().empty());
    }
    // A write the reader fails ends with the reader's status and no Information.
    call(SyncPowerOff);
    // Drops the power-off from the log, so that what is counted below is the write.
    clearTraffic();
    const CallResult r = write(2, 0x38, 0x10, {1, 2});
    EXPECT_EQ(r.status, STATUS_IO_TIMEOUT) << "the card is off: the reader finds it mute";
    EXPECT_EQ(r.information, synctest::kUntouched);
    // In contrast to the refusals above, the command did go out; the failure is the reader's. Both
    // kinds leave Information as it was.
    EXPECT_EQ(escapes(kWrite).size(), 1u);
}

TEST_F(SyncCards, TransparentRequestsConcatenateTheSamplesOfEachChunk) {
    struct Case {
        const char* name;
        std::size_t steps;
        std::size_t room;
        NTSTATUS status;
        std::vector<std::size_t> chunks;
    };
    // 278 steps: 35 bytes for the first 277, one more for the last step alone.
    const Case cases[] = {
        {"300 steps", 300, 38, STATUS_SUCCESS, {277, 23}},
        {"278 steps", 278, 36, STATUS_SUCCESS, {277, 1}},
        {"278 steps with room for 278 / 8", 278, 35, STATUS_BUFFER_TOO_SMALL, {}},
        {"8 steps with no room", 8, 0, STATUS_BUFFER_TOO_SMALL, {}},
        {"no steps", 0, 0, STATUS_SUCCESS, {0}},
    };
    for (const auto& c : cases) {
        for (const bool shared : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (shared ? ", one buffer" : ", two buffers"));
            // Step i pulls the data line low when i is a multiple of 3: a pattern each chunk
            // samples on its own.
            Bytes steps(c.steps);
            for (std::size_t i = 0; i < steps.size(); ++i) steps[i] = i % 3 == 0 ? 0x88 : 0xCC;
            clearTraffic();
            const CallResult r =
                call(SyncTransparentIo, syncRequest(static_cast<std::uint32_t>(c.steps), 0, steps), c.room,
                     shared);
            EXPECT_EQ(r.status, c.status);
            const auto sent = escapes(kTransparent);
            // Must stop on a mismatch, as the loop below indexes sent by chunk.
            ASSERT_EQ(sent.size(), c.chunks.size());
            Bytes expected;
            // Counts steps over the whole request. The second chunk of 300 steps starts at step
            // 277, and 277 % 3 = 1, so the pattern does not restart with the chunk and a chunk
            // sent from the wrong place is noticed.
            std::size_t first = 0;
            for (std::size_t k = 0; k < c.chunks.size(); ++k) {
                Bytes payload = {0x06, 0x00};
                payload.insert(payload.end(), steps.begin() + first, steps.begin() + first + c.chunks[k]);
                EXPECT_EQ(sent[k], payload);
                Bytes packed((c.chunks[k] + 7) / 8, 0);
                for (std::size_t i = 0; i < c.chunks[k]; ++i) {
                    std::uint8_t& b = packed[i / 8];
                    // New samples enter at bit 7 and push the older ones down, so in a full byte
                    // the first sample ends at bit 0: steps 0 to 7 give B6. A byte that is not
                    // filled keeps its samples at the top; the lone last step of 278 gives 80.
                    b = static_cast<std::uint8_t>(b >> 1 | ((first + i) % 3 == 0 ? 0 : 0x80));
                }
                expected.insert(expected.end(), packed.begin(), packed.end());
                first += c.chunks[k];
            }
            if (c.status != STATUS_SUCCESS) {
                EXPECT_EQ(r.information, synctest::kUntouched);
                continue;
            }
            EXPECT_EQ(r.information, expected.size());
            // Only the bytes that Information reports are compared. For the successful rows that
            // is the full room, the gap between the chunks' last bits included.
            EXPECT_EQ(Bytes(r.reply.begin(), r.reply.begin() + expected.size()), expected);
        }
    }
    clearTraffic();
    // Twenty steps are announced and nineteen are there. The request is refused whole instead of
    // sending the nineteen.
    EXPECT_EQ(call(SyncTransparentIo, syncRequest(20, 0, Bytes(19, 0xCC)), 8).status,
              STATUS_INVALID_PARAMETER)
        << "fewer steps than announced";
    EXPECT_TRUE(escapes().empty());
}

TEST_F(SyncCards, AuxiliaryContactsSendTheOperationAndReturnTheLevel) {
    insert(std::make_shared<emu::TwoWireCard>());
    struct Case {
        const char* name;
        UCHAR operation;
        UCHAR level;  // before
        NTSTATUS status;
        Bytes sent;
        UCHAR after;
    };
    // The rows depend on their order, because the card keeps its contact levels from one to the
    // next: C8 reads 0, is set, and then reads 1. A refused operation number sends nothing and
    // leaves the level byte alone, whereas a level of 2 is passed on and refused by the reader,
    // whose error becomes the status.
    const Case cases[] = {
        {"set C4", 1, 1, STATUS_SUCCESS, {0x13, 1, 1}, 1},
        {"read C4: sends 0, whatever the caller's byte", 2, 0x77, STATUS_SUCCESS, {0x13, 2, 0}, 1},
        {"read C8", 4, 0x77, STATUS_SUCCESS, {0x13, 4, 0}, 0},
        {"set C8", 3, 1, STATUS_SUCCESS, {0x13, 3, 1}, 1},
        {"read C8 again", 4, 0, STATUS_SUCCESS, {0x13, 4, 0}, 1},
        {"operation 0", 0, 0x77, STATUS_INVALID_PARAMETER, {}, 0x77},
        {"operation 5", 5, 0x77, STATUS_INVALID_PARAMETER, {}, 0x77},
        {"a level the reader refuses", 1, 2, CCIDErrorToNtStatus(0x0C), {0x13, 1, 2}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clearTraffic();
        // The level goes in and comes back through the same byte, so each row works on a copy and
        // the table stays as written.
        UCHAR level = c.level;
        const CallResult r =
            call([&](PSMARTCARD_EXTENSION e) { return Sync_RW_C4C8(e, c.operation, &level); });
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(level, c.after);
        const auto sent = escapes();
        // An empty list in the table means that no command was sent, which has to become an empty
        // vector and not a vector holding one empty command.
        EXPECT_EQ(sent, c.sent.empty() ? std::vector<Bytes>{} : std::vector<Bytes>{c.sent});
    }
}

TEST_F(SyncCards, TheCardResetPowersOffAndResetsWithoutTouchingTheCardState) {
    auto card = insert(std::make_shared<emu::TwoWireCard>());
    ASSERT_EQ(powerUp().status, STATUS_SUCCESS);
    const Bytes before = atr();
    // Set by hand because SyncPowerUp is called directly here; a full power request sets it, as
    // the next test shows. The check after the reset needs a value that would visibly change.
    rx().SyncCardActive = 1;
    clearTraffic();
    // A different answer makes the check meaningful: had the reset stored what it read, the ATR
    // would now end in 01 02 03 04 instead of equalling the one saved before.
    card->setAnswer({0x01, 0x02, 0x03, 0x04});
    const CallResult r = call(SyncResetCardAndReadATR, {}, 64);
    EXPECT_EQ(r.status, STATUS_SUCCESS);
    EXPECT_EQ(r.information, synctest::kUntouched);
    EXPECT_EQ(r.reply, Bytes(64, synctest::kFill));
    EXPECT_EQ(atr(), before);
    EXPECT_EQ(rx().SyncCardActive, 1);
    const auto all = exchanges();
    // Exactly two exchanges, and their order counts: the power-off first, then the 07 command,
    // which switches the card on again. The other way round the card would end up without power.
    ASSERT_EQ(all.size(), 2u) << traffic();
    EXPECT_EQ(all[0].command[0], emu::ccid::PC_to_RDR_IccPowerOff);
    EXPECT_EQ(synctest::escapesIn({all[1]}), (std::vector<Bytes>{{0x07}}));
    EXPECT_TRUE(card->powered()) << "the reset powers the card again";
}

TEST_F(SyncCards, APowerRequestFindsTheCardAndAPowerDownSwitchesItOff) {
    auto card = insert(std::make_shared<emu::TwoWireCard>());
    // Goes through CardPower, the general power request, instead of the synchronous entry point,
    // so the search for the kind of card is part of what is tested.
    const CallResult on = call(CardPower, {}, 64, false, SCARD_COLD_RESET);
    ASSERT_EQ(on.status, STATUS_SUCCESS) << traffic();
    const Bytes expected = {0x3B, 0x04, 0xA2, 0x13, 0x10, 0x91};
    EXPECT_EQ(on.information, expected.size());
    EXPECT_EQ(Bytes(on.reply.begin(), on.reply.begin() + 6), expected);
    EXPECT_EQ(atr(), expected);
    // The two flags record which kind of card was found, and just the synchronous one may be set.
    EXPECT_EQ(rx().SyncCardActive, 1);
    EXPECT_EQ(rx().I2cCardActive, 0);
    EXPECT_EQ(sc().ReaderCapabilities.CurrentState, ULONG(SCARD_SPECIFIC));
    EXPECT_EQ(sc().CardCapabilities.Protocol.Selected, SCARD_PROTOCOL_T0);
    EXPECT_TRUE(card->powered());

    clearTraffic();
    const CallResult off = call(CardPower, {}, 64, false, SCARD_POWER_DOWN);
    EXPECT_EQ(off.status, STATUS_SUCCESS);
    EXPECT_EQ(received(emu::ccid::PC_to_RDR_IccPowerOff).size(), 1u);
    // A power-down needs nothing specific to these cards: the one ordinary power-off message does
    // it, without an escape.
    EXPECT_TRUE(escapes().empty());
    EXPECT_FALSE(card->powered());
    EXPECT_EQ(sc().ReaderCapabilities.CurrentState, ULONG(SCARD_SWALLOWED));
    EXPECT_EQ(sc().CardCapabilities.Protocol.Selected, 0u);
    EXPECT_EQ(rx().SyncCardActive, 1) << "until the next reset request";
}

// ---- Replies the firmware never gives ----

class SyncReplies : public synctest::SyncReaderTest {
protected:
    // The hook answers the escapes of `code` with these data bytes, status processed.
    void answer(std::uint8_t code, std::vector<Bytes> replies) {
        // The queue and its position live behind shared pointers because the hook outlives this
        // call. It captures by copy and cannot change its copies, but it can advance the position
        // they point to.
        auto queue = std::make_shared<std::vector<Bytes>>(std::move(replies));
        auto next = std::make_shared<std::size_t>(0);
        intercept([=](std::size_t, std::span<const std::uint8_t> command, emu::ReplyPlan& plan) {
            // The size is tested first since command[10] exists only in a message longer than the
            // ten-byte header. Other messages and other codes are declined, so a test replaces one
            // command and leaves the rest to the emulated reader.
            if (command.size() <= 10 || command[0] != emu::ccid::PC_to_RDR_Escape || command[10] != code)
                return false;
            // Once the prepared replies are used up the hook declines too, so further commands of
            // this code are no longer played.
            if (*next >= queue->size()) return false;
            synctest::planReply(command, plan, 0x00, 0, (*queue)[(*next)++]);
            return true;
        });
    }
};

TEST_F(SyncReplies, TheTransparentMethodTakesTheFirstAnswerBitFromTheSampleBeforeTheClock) {
    insert(std::make_shared<emu::TwoWireCard>());
    struct Case {
        Bytes samples;
        Bytes atr;
    };
    // After byte 0 come the samples of the 41 steps: one byte for the first eight, four answer
    // bytes, one for the last step. Bit 7 of the first, the sample just before the 32 clocked
    // steps, replaces bit 0 of the first answer byte: 80 and 54 give 55, while 00 and 55 give 54.
    const Case cases[] = {
        {{0x00, 0x80, 0x54, 0x11, 0x22, 0x33, 0x80}, {0x3B, 0x04, 0x55, 0x11, 0x22, 0x33}},
        {{0x00, 0x00, 0x55, 0x11, 0x22, 0x33, 0x80}, {0x3B, 0x04, 0x54, 0x11, 0x22, 0x33}},
        // A reply that stops early leaves zeros behind it.
        {{0x00, 0x80, 0x54}, {0x3B, 0x04, 0x55, 0x00, 0x00, 0x00}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.samples));
        // Just the transparent exchange is replaced. The 07 answer still comes from the inserted
        // card and has to pass the answer check before the samples are asked for.
        answer(kTransparent, {c.samples});
        const CallResult r = call(SyncPowerUpUsingTransparentIO, {}, 64);
        EXPECT_EQ(r.status, STATUS_SUCCESS);
        const auto& a = ext()->CardCapabilities.ATR;
        EXPECT_EQ(Bytes(a.Buffer, a.Buffer + a.Length), c.atr);
    }
}

TEST_F(SyncReplies, AnswerRepliesShortOrTooLongAreJudgedWithoutReadingPastThem) {
    insert(std::make_shared<emu::TwoWireCard>());
    struct Case {
        const char* name;
        Bytes reply;
        NTSTATUS status;
        std::size_t atrLength;  // 0: turned away before an ATR was built
    };
    // An ATR built from fewer or more than four answer bytes passes the answer check but not
    // the ATR's own check (T0 says four historical bytes); what matters here is that the bytes
    // taken are the reply's own.
    const Case cases[] = {
        {"no byte at all", {}, STATUS_UNRECOGNIZED_MEDIA, 0},
        {"byte 0 alone", {0x00}, STATUS_UNRECOGNIZED_MEDIA, 0},
        {"FF FF and nothing after: not all ones", {0x00, 0xFF, 0xFF}, STATUS_UNRECOGNIZED_MEDIA, 4},
        {"FF FF FF FF and nothing after", {0x00, 0xFF, 0xFF, 0xFF, 0xFF}, STATUS_UNRECOGNIZED_MEDIA, 0},
        {"38 bytes, the whole room", Bytes(38, 0x42), STATUS_UNRECOGNIZED_MEDIA, 39},
        {"39 bytes", Bytes(39, 0x42), STATUS_BUFFER_TOO_SMALL, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The method is called without the powerUp helper, so the length left by the previous row
        // has to be cleared here for the expected zeros to mean anything.
        ext()->CardCapabilities.ATR.Length = 0;
        answer(kResetAndAnswer, {c.reply});
        EXPECT_EQ(call(SyncPowerUpUsingFwCmd, {}, 64).status, c.status);
        EXPECT_EQ(ext()->CardCapabilities.ATR.Length, c.atrLength);
    }
}

TEST_F(SyncReplies, ReadRepliesMustCarryByteZeroFitAndMakeProgress) {
    insert(std::make_shared<emu::TwoWireCard>());
    struct Case {
        const char* name;
        std::vector<Bytes> replies;
        NTSTATUS status;
        ULONG information;
        std::vector<Bytes> sent;
    };
    // Ten bytes from 0xFE, close enough to the end of the address byte that even a four-byte chunk
    // carries it over.
    const Bytes request = syncRequest(0, 10 * 8, {0x30, 0xFE, 0x00});
    // In the first row four of ten bytes arrive, so six are asked for at 0xFE + 4 = 0x102, sent as
    // 02. A reply without data would leave count and address unchanged and the same command would
    // repeat without end, so it ends the read. Twelve bytes are byte 0 and eleven of data, one
    // more than the buffer holds.
    const Case cases[] = {
        {"short chunk: the rest is asked for at the next address",
         {{0x00, 1, 2, 3, 4}, {0x00, 5, 6, 7, 8, 9, 10}},
         STATUS_SUCCESS,
         10,
         {{0x08, 2, 0, 10, 0x30, 0xFE, 0}, {0x08, 2, 0, 6, 0x30, 0x02, 0}}},
        {"no byte 0",
         {{}},
         STATUS_INVALID_PARAMETER,
         synctest::kUntouched,
         {{0x08, 2, 0, 10, 0x30, 0xFE, 0}}},
        {"byte 0 and nothing else",
         {{0x00}},
         STATUS_INVALID_PARAMETER,
         synctest::kUntouched,
         {{0x08, 2, 0, 10, 0x30, 0xFE, 0}}},
        {"more than the reply buffer holds",
         {Bytes(12, 0x00)},
         STATUS_BUFFER_TOO_SMALL,
         synctest::kUntouched,
         {{0x08, 2, 0, 10, 0x30, 0xFE, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer(kRead, c.replies);
        clearTraffic();
        const CallResult r = call([](PSMARTCARD_EXTENSION e) { return SyncTransfer(e, 2); }, request, 10);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.information, c.information);
        EXPECT_EQ(escapes(kRead), c.sent);
        if (c.status == STATUS_SUCCESS) {
            EXPECT_EQ(r.reply, (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
        }
    }
}

TEST_F(SyncReplies, TransparentRepliesWithMoreSamplesThanStepsAreRefused) {
    // In a shared buffer such a reply could overwrite steps not yet sent.
    struct Case {
        const char* name;
        Bytes reply;
        NTSTATUS status;
    };
    // Eight steps yield one byte of samples, so two are too many. Too few are accepted, but byte 0
    // must be present in any case.
    const Case cases[] = {
        {"two bytes for eight steps", {0x00, 0x01, 0x02}, STATUS_INVALID_PARAMETER},
        {"no byte 0", {}, STATUS_INVALID_PARAMETER},
        {"fewer samples than steps", {0x00}, STATUS_SUCCESS},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        answer(kTransparent, {c.reply});
        // Request and reply share a buffer here, the arrangement in which surplus samples would do
        // the damage described above.
        const CallResult r = call(SyncTransparentIo, syncRequest(8, 0, Bytes(8, 0xCC)), 16, true);
        EXPECT_EQ(r.status, c.status);
    }
}

TEST_F(SyncReplies, AuxiliaryContactRepliesWithoutTheLevelLeaveItAlone) {
    // Two bytes come back but not the one with the level, so the driver must report an error and
    // leave the caller's 0x77 as it is.
    answer(0x13, {{0x00, 0x02}});
    UCHAR level = 0x77;
    EXPECT_EQ(Sync_RW_C4C8(ext(), 2, &level), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(level, 0x77);
}

TEST_F(SyncReplies, TheTypeTwoMethodPlaysItsSequenceOnTheRegister) {
    auto card = insert(std::make_shared<emu::Type2Card>());
    // This check is stricter than the one for four answer bytes, which lets FF FF FF 00 through:
    // here a mixture of 00 and FF is refused as well.
    card->setAnswer({0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF});
    EXPECT_EQ(call(SyncPowerUpType2Card, {}, 64).status, STATUS_UNRECOGNIZED_MEDIA)
        << "every byte 00 or FF is no answer";

    // The last byte differs from the refused answer in a single bit, FE for FF, and that is enough
    // for the card to be accepted.
    card->setAnswer({0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFE});
    clearTraffic();
    const CallResult r = call(SyncPowerUpType2Card, {}, 64);
    ASSERT_EQ(r.status, STATUS_SUCCESS);
    const auto sent = escapes();
    // 0x07, three bit writes, then 65 steps of three line writes and a read per phase; the hold
    // line is already up after the reset.
    ASSERT_EQ(sent.size(), 4u + 65 * 8) << traffic();
    EXPECT_EQ(sent[0], (Bytes{0x07}));
    EXPECT_EQ(sent[1], (Bytes{0x0B, 0xAC, 0x04, 1}));
    EXPECT_EQ(sent[2], (Bytes{0x0B, 0xAC, 0x04, 0}));
    EXPECT_EQ(sent[3], (Bytes{0x0B, 0xAC, 0x10, 1}));
    // Eight answer bytes are 64 bits, and one more step closes the sequence. Each step is eight
    // commands in two phases that differ only in the write with mask 04: low in the first, high in
    // the second. In the last step it stays low, so the 65th brings no further clock pulse.
    for (std::size_t step = 0; step < 65; ++step) {
        const std::uint8_t clock = step < 64 ? 1 : 0;
        // Skips the four opening commands and takes the eight of this step. The count asserted
        // above guarantees that the range lies inside the log.
        const std::vector<Bytes> phases(sent.begin() + 4 + 8 * step, sent.begin() + 12 + 8 * step);
        ASSERT_EQ(phases, (std::vector<Bytes>{{0x0B, 0xAC, 0x02, 0},
                                              {0x0B, 0xAC, 0x04, 0},
                                              {0x0B, 0xAC, 0x08, 1},
                                              {0x14, 0xAC},
                                              {0x0B, 0xAC, 0x02, 0},
                                              {0x0B, 0xAC, 0x04, clock},
                                              {0x0B, 0xAC, 0x08, 1},
                                              {0x14, 0xAC}}))
            << "step " << step;
    }
    const auto& a = ext()->CardCapabilities.ATR;
    EXPECT_EQ(Bytes(a.Buffer, a.Buffer + a.Length),
              (Bytes{0x3B, 0x08, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFE}));
}

}  // namespace
