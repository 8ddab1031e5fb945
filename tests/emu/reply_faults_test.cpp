// The firmware's reply faults through the registers: what each does to a reply, how many
// replies it lasts, how kinds combine with each other and with the register-level faults, and
// that setting them from another thread is safe.
#include "emu/reader/reply_faults.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "emu/reader/firmware.h"
#include "firmware_fixture.h"

namespace {

using emu::ReplyFault;
using emutest::Bytes;
using emutest::Outcome;
using emutest::Result;
namespace ccid = emu::ccid;

constexpr std::uint8_t kBusy = 0xC1;
constexpr std::uint8_t kFiller = emu::ReplyFaults::kFiller;
// Le is the length of the card's answer, so that T=0 asks the card once.
const Bytes kApdu = {0x00, 0xB0, 0x00, 0x00, 0x01};

class EmuReplyFaults : public emutest::FirmwareTest {
protected:
    void SetUp() override {
        powerOn();
        card->setBlockAnswer([this](std::span<const std::uint8_t>) {
            ++cardCommands;
            return Bytes{0xAB, 0x90, 0x00};
        });
    }

    emu::Firmware& firmware() { return reader.firmware(); }
    Bytes transfer() { return send(ccid::PC_to_RDR_XfrBlock, kApdu); }
    // A transfer the host must get through unchanged.
    void expectCleanTransfer() {
        SCOPED_TRACE("follow-up transfer");
        EXPECT_EQ(transfer(), expected(ccid::RDR_to_PC_DataBlock, 0x00, 0, 0, {0xAB, 0x90, 0x00}));
    }

    int cardCommands = 0;
};

TEST_F(EmuReplyFaults, EachKindChangesTheReplyAsDocumented) {
    const Bytes clean = {0x80, 3, 0, 0, 0, 0, 0xFF, 0x00, 0, 0, 0xAB, 0x90, 0x00};  // bSeq set below
    struct Case {
        const char* name;
        ReplyFault fault;
        std::function<Bytes(Bytes)> change;  // from the clean reply
    };
    const Case cases[] = {
        {"wrong bSeq", ReplyFault::wrongSeq(),
         [](Bytes r) {
             ++r[6];
             return r;
         }},
        {"wrong bSlot", ReplyFault::wrongSlot(),
         [](Bytes r) {
             r[5] = 1;
             return r;
         }},
        {"bmICCStatus 3", ReplyFault::reservedStatus(emu::ReservedStatusBits::IccStatus3),
         [](Bytes r) {
             r[7] = 0x03;
             return r;
         }},
        {"bmCommandStatus 3", ReplyFault::reservedStatus(emu::ReservedStatusBits::CommandStatus3),
         [](Bytes r) {
             r[7] = 0xC0;
             return r;
         }},
        {"bStatus bit 2", ReplyFault::reservedStatus(emu::ReservedStatusBits::Bit2),
         [](Bytes r) {
             r[7] = 0x04;
             return r;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cardCommands = 0;
        firmware().injectReplyFault(c.fault);
        const Bytes reply = transfer();
        Bytes want = clean;
        want[6] = seq;
        EXPECT_EQ(reply, c.change(want));
        EXPECT_EQ(cardCommands, 1) << "the command ran";
        expectCleanTransfer();
    }
}

TEST_F(EmuReplyFaults, ErrorFailsTheCommandWithoutRunningIt) {
    firmware().injectReplyFault(ReplyFault::withError(kBusy), 3);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(transfer(), expected(ccid::RDR_to_PC_DataBlock, 0x40, kBusy));
    EXPECT_EQ(cardCommands, 0);
    expectCleanTransfer();

    // bmICCStatus as the slot stands; a slot status carries the clock status.
    send(ccid::PC_to_RDR_IccPowerOff);
    firmware().injectReplyFault(ReplyFault::withError(ccid::HW_ERROR));
    EXPECT_EQ(send(ccid::PC_to_RDR_GetSlotStatus),
              expected(ccid::RDR_to_PC_SlotStatus, 0x41, ccid::HW_ERROR, ccid::kClockStoppedUnknown));
    // A power-on failed that way leaves the card unpowered.
    firmware().injectReplyFault(ReplyFault::withError(kBusy));
    EXPECT_EQ(send(ccid::PC_to_RDR_IccPowerOn, {}, 1), expected(ccid::RDR_to_PC_DataBlock, 0x41, kBusy));
    EXPECT_FALSE(state().slot.powered);
}

TEST_F(EmuReplyFaults, ExtraDataFollowsTheAnnouncedReply) {
    firmware().injectReplyFault(ReplyFault::extraData(4));
    const Result r = hostSide.exchange(next(ccid::PC_to_RDR_XfrBlock, kApdu));
    // The host reads what dwLength announces; its reply-done then leaves the rest unread.
    EXPECT_EQ(r.reply, expected(ccid::RDR_to_PC_DataBlock, 0x00, 0, 0, {0xAB, 0x90, 0x00}));
    Bytes sent = expected(ccid::RDR_to_PC_DataBlock, 0x00, 0, 0, {0xAB, 0x90, 0x00}).bytes();
    sent.insert(sent.end(), 4, kFiller);
    EXPECT_EQ(reader.registers().exchanges().back().reply, sent);
    const auto events = reader.registers().takeEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, emu::Event::ReplyAbandoned);
    reader.registers().takeMisuse();  // the host's closing read found nothing
    expectCleanTransfer();
}

TEST_F(EmuReplyFaults, OversizedDataOutgrowsTheHostsBuffer) {
    firmware().injectReplyFault(ReplyFault::oversizedData(600));
    const Result r = hostSide.exchange(next(ccid::PC_to_RDR_XfrBlock, kApdu), emu::kDefaultMaxMessageLength);
    EXPECT_EQ(r.outcome, Outcome::TooLong);
    EXPECT_EQ(r.reply, (Bytes{0x80, 0x58, 0x02, 0, 0}));
    const Bytes sent = reader.registers().exchanges().back().reply;
    ASSERT_EQ(sent.size(), 610u);
    EXPECT_EQ(sent[ccid::kOffsetStatus], 0x00) << "the header is the command's own";
    EXPECT_EQ(Bytes(sent.begin() + 10, sent.end()), Bytes(600, kFiller));
    EXPECT_EQ(cardCommands, 1);
    reader.registers().takeEvents();
    expectCleanTransfer();
}

TEST_F(EmuReplyFaults, KindsCombineAndLastTheirOwnCount) {
    firmware().injectReplyFault(ReplyFault::withError(kBusy), 2);
    firmware().injectReplyFault(ReplyFault::wrongSeq(), 1);
    Bytes reply = transfer();
    EXPECT_EQ(reply[ccid::kOffsetSeq], static_cast<std::uint8_t>(seq + 1));
    EXPECT_EQ(reply[ccid::kOffsetError], kBusy);
    EXPECT_EQ(transfer(), expected(ccid::RDR_to_PC_DataBlock, 0x40, kBusy)) << "the bSeq fault is spent";
    expectCleanTransfer();

    // Setting a kind again replaces it; clearing ends an endless one.
    firmware().injectReplyFault(ReplyFault::wrongSlot(), 5);
    firmware().injectReplyFault(ReplyFault::wrongSlot(), emu::ReplyFaults::kEndless);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(transfer()[ccid::kOffsetSlot], 1);
    firmware().clearReplyFaults();
    expectCleanTransfer();
}

TEST_F(EmuReplyFaults, AfterNRepliesAKindHitsExactlyTheRepliesThatFollow) {
    // Each kind counts the replies it lets pass on its own.
    firmware().injectReplyFault(ReplyFault::withError(kBusy), 2, 3);
    firmware().injectReplyFault(ReplyFault::wrongSeq(), 1, 1);
    expectCleanTransfer();
    const Bytes second = transfer();
    EXPECT_EQ(second[ccid::kOffsetSeq], static_cast<std::uint8_t>(seq + 1));
    expectCleanTransfer();
    for (int i = 4; i <= 5; ++i) EXPECT_EQ(transfer(), expected(ccid::RDR_to_PC_DataBlock, 0x40, kBusy)) << i;
    expectCleanTransfer();
    EXPECT_EQ(cardCommands, 4);

    // Clearing drops a fault still waiting for its reply.
    firmware().injectReplyFault(ReplyFault::withError(kBusy), 1, 1);
    firmware().clearReplyFaults();
    expectCleanTransfer();
    expectCleanTransfer();
}

TEST_F(EmuReplyFaults, CombineWithTheRegisterFaults) {
    // Time extensions come from the register interface with the command's bSeq; only the
    // final reply carries the fault.
    reader.registers().addTimeExtensions(2);
    firmware().injectReplyFault(ReplyFault::wrongSeq());
    const Result r = hostSide.exchange(next(ccid::PC_to_RDR_XfrBlock, kApdu));
    ASSERT_EQ(r.extensions.size(), 2u);
    for (const auto& e : r.extensions) EXPECT_EQ(e[ccid::kOffsetSeq], seq);
    EXPECT_EQ(r.reply[ccid::kOffsetSeq], static_cast<std::uint8_t>(seq + 1));

    // A withheld reply never reaches the firmware: the fault waits for the next command.
    reader.registers().withholdReply();
    firmware().injectReplyFault(ReplyFault::withError(kBusy));
    EXPECT_EQ(hostSide.exchange(next(ccid::PC_to_RDR_XfrBlock, kApdu)).outcome, Outcome::Timeout);
    EXPECT_EQ(transfer(), expected(ccid::RDR_to_PC_DataBlock, 0x40, kBusy));

    // Latency and a fault together: the fault arrives late.
    reader.registers().addLatency(2 * host::kSecond);
    firmware().injectReplyFault(ReplyFault::withError(kBusy));
    const host::Nanos start = clock.now();
    EXPECT_EQ(transfer(), expected(ccid::RDR_to_PC_DataBlock, 0x40, kBusy));
    EXPECT_GE(clock.now() - start, 2 * host::kSecond);
    reader.registers().takeEvents();
    expectCleanTransfer();
}

TEST_F(EmuReplyFaults, SetFromAnotherThreadWhileTheHostRuns) {
    std::atomic<bool> stop{false};
    std::thread control([&] {
        for (int i = 0; !stop; ++i) {
            firmware().injectReplyFault(i % 2 ? ReplyFault::withError(kBusy) : ReplyFault::extraData(0));
            if (i % 3 == 0) firmware().clearReplyFaults();
            (void)firmware().state();
        }
    });
    for (int i = 0; i < 200; ++i) {
        const Bytes reply = transfer();
        ASSERT_GE(reply.size(), 10u);
        const std::uint8_t error = reply[ccid::kOffsetError];
        ASSERT_TRUE(error == 0 || error == kBusy) << int(error);
    }
    stop = true;
    control.join();
    firmware().clearReplyFaults();
    expectCleanTransfer();
}

}  // namespace
