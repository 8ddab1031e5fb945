// The emulated reader driven through its registers as the driver drives them: the firmware's
// answers, time extensions and latencies, every register-level fault, aborts, and a host that
// breaks the protocol. Time is the platform's virtual clock, which the host side here moves at
// each status poll the way the driver's poll of an unexpired kernel timer does.
#include "emu/reader/reader.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "emu/ccid/ccid.h"
#include "emu/reader/register_interface.h"
#include "host_side.h"

namespace {

using emutest::Bytes;
using emutest::command;
using emutest::getSlotStatus;
using emutest::HostSide;
using emutest::kShortDeadline;
using emutest::Outcome;
using emutest::Result;
using emutest::TestClock;
using host::kMillisecond;
using host::kSecond;
namespace ccid = emu::ccid;

// Drops time and detail from the records and keeps their order and duplicates, so a test can
// compare the exact sequence of misuses without depending on the clock. The overload below does
// the same for events.
std::vector<emu::Misuse> kinds(const std::vector<emu::MisuseRecord>& records) {
    std::vector<emu::Misuse> out;
    for (const auto& r : records) out.push_back(r.kind);
    return out;
}

std::vector<emu::Event> kinds(const std::vector<emu::EventRecord>& records) {
    std::vector<emu::Event> out;
    for (const auto& r : records) out.push_back(r.kind);
    return out;
}

// The whole reader, firmware included.
class EmuReader : public ::testing::Test {
protected:
    // A GetSlotStatus exchange that must go through cleanly.
    void expectWorkingExchange(std::uint8_t seq = 0x5A) {
        // The ASSERT on the reply's size guards the indexing after it. When it fails it leaves
        // only this helper: the calling test goes on with the failure recorded.
        SCOPED_TRACE("follow-up exchange");
        const Result r = hostSide.exchange(getSlotStatus(seq));
        EXPECT_EQ(r.outcome, Outcome::Ok);
        ASSERT_EQ(r.reply.size(), 10u);
        EXPECT_EQ(r.reply[0], ccid::RDR_to_PC_SlotStatus);
        // bSeq is byte 6 of the header. Seeing this exchange's own number there tells its reply
        // from one left over from an earlier command, which is why loops pass a fresh number each
        // time.
        EXPECT_EQ(r.reply[6], seq);
        EXPECT_EQ(registers().phase(), emu::Phase::Idle);
    }

    emu::RegisterInterface& registers() { return reader.registers(); }

    // Time-extension replies carry the card's bmICCStatus, and the host takes only a bStatus of
    // exactly 0x80 for one: tests of time extensions run with an active card.
    // A card that runs T=1 from its answer to reset: the reader hands it each transfer's data
    // whole, whatever the bytes, so that these tests see the transport and not the protocol.
    void powerCard() {
        // Powers the card through a real IccPowerOn, so the firmware reads the answer to reset and
        // sets its own parameters. Setting the slot powered directly, as other tests here do,
        // skips the command and is enough where only bmICCStatus matters.
        auto card = std::make_shared<emu::Card>();
        card->setAtr({0x3B, 0x80, 0x81, 0x31, 0xFE, 0x45, 0x8B});
        reader.insertCard(card);
        ASSERT_EQ(hostSide.exchange(command(ccid::PC_to_RDR_IccPowerOn, 0xF0)).outcome, Outcome::Ok);
        // Confirms that the firmware took T=1 from the answer to reset, since the tests that send
        // arbitrary bytes depend on it.
        ASSERT_EQ(reader.firmware().state().parameters.protocol, 1);
        // Empties the event record, so tests that compare exact event lists see nothing from the
        // power-on.
        registers().takeEvents();
    }

    // hostSide is built from the reader and the clock, and members are initialised in the order
    // they are declared, so it must stay last.
    TestClock clock;
    emu::Reader reader;
    HostSide hostSide{reader, clock};
};

// bStatus carries the card state in its low two bits: 0 active, 1 present but inactive, 2 absent.
// bClockStatus is 0 only for the powered card and 3 in the other three cases, including a card
// pulled out while powered, which must not leave the slot looking active.
TEST_F(EmuReader, SlotStatusReportsCardAndClock) {
    struct Case {
        const char* name;
        std::function<void(emu::Reader&)> setup;
        std::uint8_t bStatus;
        std::uint8_t bClockStatus;
    };
    const Case cases[] = {
        {"no card", [](emu::Reader&) {}, 0x02, 3},
        {"card unpowered", [](emu::Reader& r) { r.insertCard(); }, 0x01, 3},
        {"card powered",
         [](emu::Reader& r) {
             r.insertCard();
             r.slot().setPowered(true);
         },
         0x00, 0},
        {"card removed while powered",
         [](emu::Reader& r) {
             r.insertCard();
             r.slot().setPowered(true);
             r.removeCard();
         },
         0x02, 3},
    };
    // Incremented before use, so the four cases run with F1 to F4 and a stale reply could not
    // match.
    std::uint8_t seq = 0xF0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one reader, so each starts from an empty slot whatever the case before
        // left in it.
        reader.removeCard();
        c.setup(reader);
        const Result r = hostSide.exchange(getSlotStatus(++seq));
        ASSERT_EQ(r.outcome, Outcome::Ok);
        EXPECT_EQ(r.reply, (Bytes{0x81, 0, 0, 0, 0, 0, seq, c.bStatus, 0, c.bClockStatus}));
        EXPECT_TRUE(r.extensions.empty());
        EXPECT_EQ(registers().phase(), emu::Phase::Idle);
    }
    EXPECT_TRUE(registers().misuse().empty());
    // An exchange that completes normally leaves no event. Events stand for withheld, aborted or
    // abandoned exchanges.
    EXPECT_TRUE(registers().events().empty());
    // The last case removed the card, so the slot is empty here and powering it has to be refused.
    EXPECT_FALSE(reader.slot().setPowered(true)) << "no card to power";
}

// bError holds the offset of the field at fault: 1 for dwLength, 5 for bSlot. bStatus adds the
// failed flag 0x40 to the card state, so the unpowered card gives 0x41, while a slot that does not
// exist gives 0x42, as if no card were there.
TEST_F(EmuReader, HeaderErrorsNameTheFirstBadField) {
    reader.insertCard();
    // Overwrites bytes 1 to 4, dwLength in little-endian order, and leaves the data alone, so
    // header and data disagree. The command is taken by value and needs at least five bytes.
    auto withLength = [](Bytes c, std::uint32_t length) {
        ccid::writeLe32(&c[1], length);
        return c;
    };
    struct Case {
        const char* name;
        Bytes cmd;
        Bytes reply;
    };
    // The reply type follows the command: 0x80 for XfrBlock, otherwise 0x81, even when nothing was
    // sent. Slot and sequence number are echoed as far as they arrived: the seven-byte command
    // still has its bSeq of 7, the empty one is answered with 0. A cut header counts as a dwLength
    // error.
    const Case cases[] = {
        {"dwLength beyond the data", withLength(getSlotStatus(1), 4), {0x81, 0, 0, 0, 0, 0, 1, 0x41, 1, 3}},
        {"data beyond dwLength",
         withLength(command(ccid::PC_to_RDR_GetSlotStatus, 2, {1, 2, 3}), 0),
         {0x81, 0, 0, 0, 0, 0, 2, 0x41, 1, 3}},
        {"GetSlotStatus carries no data",
         command(ccid::PC_to_RDR_GetSlotStatus, 3, {1, 2, 3}),
         {0x81, 0, 0, 0, 0, 0, 3, 0x41, 1, 3}},
        {"slot that does not exist",
         command(ccid::PC_to_RDR_GetSlotStatus, 4, {}, 1),
         {0x81, 0, 0, 0, 0, 1, 4, 0x42, 5, 3}},
        {"bad slot on a data block command",
         command(ccid::PC_to_RDR_XfrBlock, 5, {0xAA}, 7),
         {0x80, 0, 0, 0, 0, 7, 5, 0x42, 5, 0}},
        {"dwLength is checked before bSlot",
         withLength(command(ccid::PC_to_RDR_GetSlotStatus, 6, {}, 1), 2),
         {0x81, 0, 0, 0, 0, 1, 6, 0x41, 1, 3}},
        {"shorter than a header", {0x65, 0, 0, 0, 0, 0, 7}, {0x81, 0, 0, 0, 0, 0, 7, 0x41, 1, 3}},
        {"no bytes at all", {}, {0x81, 0, 0, 0, 0, 0, 0, 0x41, 1, 3}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Result r = hostSide.exchange(c.cmd);
        ASSERT_EQ(r.outcome, Outcome::Ok);
        EXPECT_EQ(r.reply, c.reply);
    }
    // A bad header is a matter for the CCID reply. The register accesses that carried it were in
    // order, so no misuse is recorded.
    EXPECT_TRUE(registers().misuse().empty());
}

TEST_F(EmuReader, CommandBeyondTheMaximumLengthFailsOnDwLength) {
    // 431 bytes is the largest command; it is taken whole and reaches the card.
    powerCard();
    // A 10-byte header and 421 data bytes make exactly 431.
    const Bytes largest = command(ccid::PC_to_RDR_XfrBlock, 1, Bytes(421, 0x5A));
    EXPECT_EQ(hostSide.exchange(largest).reply, (Bytes{0x80, 2, 0, 0, 0, 0, 1, 0x00, 0, 0, 0x90, 0x00}));
    EXPECT_TRUE(registers().misuse().empty());

    // One byte more, and a dwLength that matches the 431 bytes kept: the lost byte alone fails it.
    Bytes tooLong = command(ccid::PC_to_RDR_XfrBlock, 2, Bytes(421, 0x5A));
    // Appended after the header was built, so dwLength still says 421. The reader keeps 431 bytes,
    // and 10 + 421 = 431 agrees with them: a check of dwLength against the kept bytes alone would
    // let this command through.
    tooLong.push_back(0x5A);
    const Result r = hostSide.exchange(tooLong);
    ASSERT_EQ(r.outcome, Outcome::Ok);
    // 0x40 is the failed flag over an active card's 0, and the error 1 is the offset of dwLength.
    EXPECT_EQ(r.reply, (Bytes{0x80, 0, 0, 0, 0, 0, 2, 0x40, 1, 0}));
    // Taking the record also empties it, so the check at the end of the test covers the follow-up
    // exchange alone.
    EXPECT_EQ(kinds(registers().takeMisuse()), std::vector<emu::Misuse>{emu::Misuse::CommandTooLong});
    // The log holds the command as it was kept, cut to the maximum, not as the host sent it.
    EXPECT_EQ(registers().exchanges().back().command.size(), emu::kDefaultMaxMessageLength);
    expectWorkingExchange();
    EXPECT_TRUE(registers().misuse().empty());
}

TEST_F(EmuReader, MaximumMessageLengthIsConfigurable) {
    emu::Reader::Options o;
    // Room for the 10-byte header and two data bytes: the first command below fits exactly, and
    // the second, at 13 bytes, is one too long.
    o.maxMessageLength = 12;
    emu::Reader small(o);
    HostSide h(small, clock);
    // Taken whole, the command reaches its handler, which finds no card.
    EXPECT_EQ(h.exchange(command(ccid::PC_to_RDR_XfrBlock, 1, {1, 2})).reply[ccid::kOffsetError],
              ccid::ICC_MUTE);
    // The overflow is answered with error 1, the offset of dwLength, before the handler could
    // report the missing card as it did for the first command.
    EXPECT_EQ(h.exchange(command(ccid::PC_to_RDR_XfrBlock, 2, {1, 2, 3})).reply[ccid::kOffsetError], 1);
    EXPECT_EQ(kinds(small.registers().misuse()), std::vector<emu::Misuse>{emu::Misuse::CommandTooLong});
}

TEST_F(EmuReader, TimeExtensionRepliesPrecedeTheFinalReply) {
    powerCard();
    registers().addTimeExtensions(3);
    const Result r = hostSide.exchange(command(ccid::PC_to_RDR_XfrBlock, 0x33, {1}));
    ASSERT_EQ(r.outcome, Outcome::Ok);
    // A time extension is a header without data: it repeats the command's bSeq, has 0x80 in
    // bStatus and carries the multiplier, here 1, in bError.
    const Bytes extension = {0x80, 0, 0, 0, 0, 0, 0x33, 0x80, 1, 0};
    EXPECT_EQ(r.extensions, std::vector<Bytes>(3, extension));
    EXPECT_EQ(r.reply, (Bytes{0x80, 2, 0, 0, 0, 0, 0x33, 0x00, 0, 0, 0x90, 0x00}));
    expectWorkingExchange();
    EXPECT_TRUE(registers().misuse().empty());
}

TEST_F(EmuReader, AddedLatencyComesBeforeEveryReplyOfTheCommand) {
    // Each reply's wait stays under the host's deadline although together they pass it.
    powerCard();
    registers().addTimeExtensions(2);
    // The latency applies to each of the three replies, two extensions and the final one, so the
    // exchange takes at least 3 x 3 = 9 seconds. The host's deadline starts again with each reply,
    // and it lies above 3 seconds and below the 6 used further down.
    registers().addLatency(3 * kSecond);
    const host::Nanos start = clock.now();
    const Result r = hostSide.exchange(getSlotStatus(1));
    EXPECT_EQ(r.outcome, Outcome::Ok);
    EXPECT_EQ(r.extensions.size(), 2u);
    EXPECT_GE(clock.now() - start, 9 * kSecond);

    // One reply past the deadline: the host gives up and aborts.
    registers().addLatency(6 * kSecond);
    EXPECT_EQ(hostSide.exchange(getSlotStatus(2)).outcome, Outcome::Timeout);
    // A single event: the slow exchange before it completed and left none.
    EXPECT_EQ(kinds(registers().takeEvents()), std::vector<emu::Event>{emu::Event::ExchangeAborted});

    const host::Nanos before = clock.now();
    expectWorkingExchange();
    // Had the 6 seconds stayed armed, this exchange would have timed out like the one before.
    EXPECT_LT(clock.now() - before, 100 * kMillisecond) << "the latency was for one command only";
}

TEST_F(EmuReader, BulkOutBusyHeldForADurationDelaysTheHost) {
    // The hold is measured on the virtual clock. The host's status polls move that clock, so
    // waiting for the bit to clear is what brings the release nearer.
    registers().holdBulkOutBusy(20 * kMillisecond);
    EXPECT_EQ(hostSide.status() & emu::kBulkOutBusy, emu::kBulkOutBusy);
    const host::Nanos start = clock.now();
    expectWorkingExchange();
    EXPECT_GE(clock.now() - start, 20 * kMillisecond);
    EXPECT_TRUE(registers().misuse().empty());
}

TEST_F(EmuReader, BulkOutBusyHeldUntilReleasedDefeatsEvenAnAbort) {
    registers().holdBulkOutBusy();
    EXPECT_EQ(hostSide.exchange(getSlotStatus(1)).outcome, Outcome::Timeout);
    // An abort has to write to the registers too, so while the busy bit stays set it cannot get
    // through and reports failure.
    EXPECT_FALSE(hostSide.abort());
    // A hold without a duration has no hidden expiry: a minute later the bit is still set, and
    // only the explicit release clears it.
    clock.advance(60 * kSecond);
    EXPECT_EQ(hostSide.status() & emu::kBulkOutBusy, emu::kBulkOutBusy);
    registers().releaseBulkOutBusy();
    expectWorkingExchange();
    EXPECT_TRUE(registers().misuse().empty()) << "the host never wrote while busy, the aborts aside";
}

// Each fault stops the exchange at a different point, and the bytes read show where. With endless
// time extensions the 10 bytes are a whole extension, the last reply the host started. With the
// ready bit hidden the 10 bytes are the complete reply, and the host fails while waiting to
// acknowledge it; that case alone leaves no event.
TEST_F(EmuReader, ExchangeFaultsMakeTheHostTimeOutThenClear) {
    struct Case {
        const char* name;
        std::function<void(emu::RegisterInterface&)> arm;
        std::size_t replyBytesRead;  // of the last reply the host started
        std::vector<emu::Event> events;
    };
    const Case cases[] = {
        {"no reply",
         [](emu::RegisterInterface& r) { r.withholdReply(); },
         0,
         {emu::Event::ReplyWithheld, emu::Event::ExchangeAborted}},
        {"reply stops after byte 5",
         [](emu::RegisterInterface& r) { r.truncateReply(5); },
         5,
         {emu::Event::ExchangeAborted}},
        {"reply stops after byte 8",
         [](emu::RegisterInterface& r) { r.truncateReply(8); },
         8,
         {emu::Event::ExchangeAborted}},
        {"no BulkInReady before reply-done",
         [](emu::RegisterInterface& r) { r.hideReplyDoneReady(); },
         10,
         {}},
        {"endless time extensions",
         [](emu::RegisterInterface& r) { r.addTimeExtensions(emu::RegisterInterface::kEndless); },
         10,
         {emu::Event::ExchangeAborted}},
    };
    powerCard();
    std::uint8_t seq = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fault armed without a count hits one command, so the follow-up exchange runs clean
        // without clearFaults. In the last case kEndless is the number of extensions, not of
        // commands.
        c.arm(registers());
        const Result r = hostSide.exchange(getSlotStatus(++seq));
        EXPECT_EQ(r.outcome, Outcome::Timeout);
        EXPECT_EQ(r.reply.size(), c.replyBytesRead);
        EXPECT_EQ(registers().phase(), emu::Phase::Idle);
        // Taking the events here, and the misuse below, gives the next case empty records to
        // compare with.
        EXPECT_EQ(kinds(registers().takeEvents()), c.events);
        EXPECT_TRUE(registers().takeMisuse().empty());
        expectWorkingExchange(++seq);
    }
}

TEST_F(EmuReader, FaultsApplyToTheNextNCommands) {
    // The first argument is the number of reply bytes let out, here none, and the second the
    // number of commands affected: sequence numbers 1 and 2 fail and 3 works.
    registers().truncateReply(0, 2);
    EXPECT_EQ(hostSide.exchange(getSlotStatus(1)).outcome, Outcome::Timeout);
    EXPECT_EQ(hostSide.exchange(getSlotStatus(2)).outcome, Outcome::Timeout);
    expectWorkingExchange(3);

    // Here kEndless counts commands, so the fault would never run out by itself. The three
    // timeouts show it persisting, and clearFaults is what ends it.
    registers().withholdReply(emu::RegisterInterface::kEndless);
    for (std::uint8_t seq = 4; seq < 7; ++seq)
        EXPECT_EQ(hostSide.exchange(getSlotStatus(seq)).outcome, Outcome::Timeout);
    registers().clearFaults();
    expectWorkingExchange(7);
}

// The last two arguments of each call are the number of commands to hit and the number to let pass
// first. With 1 and 2, commands 1 and 2 pass, 3 is hit and 4 passes again, which catches a fault
// that comes early, late or stays on.
TEST_F(EmuReader, AFaultAfterNCommandsHitsExactlyTheCommandsThatFollow) {
    struct Case {
        const char* name;
        std::function<void(emu::RegisterInterface&)> arm;  // after 2 commands, for 1
        Outcome outcome;
        std::size_t extensions;
        host::Nanos atLeast;
    };
    const Case cases[] = {
        {"withheld", [](emu::RegisterInterface& r) { r.withholdReply(1, 2); }, Outcome::Timeout, 0, 0},
        {"truncated", [](emu::RegisterInterface& r) { r.truncateReply(3, 1, 2); }, Outcome::Timeout, 0, 0},
        {"ready hidden", [](emu::RegisterInterface& r) { r.hideReplyDoneReady(1, 2); }, Outcome::Timeout, 0, 0},
        {"time extensions", [](emu::RegisterInterface& r) { r.addTimeExtensions(2, 1, 2); }, Outcome::Ok, 2, 0},
        {"latency", [](emu::RegisterInterface& r) { r.addLatency(3 * kSecond, 1, 2); }, Outcome::Ok, 0, 3 * kSecond},
    };
    powerCard();
    std::uint8_t seq = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arm(registers());
        for (int i = 1; i <= 4; ++i) {
            SCOPED_TRACE(i);
            const host::Nanos start = clock.now();
            const Result r = hostSide.exchange(getSlotStatus(++seq));
            // Armed to let two commands pass, the fault falls on the third of the four.
            const bool hit = i == 3;
            EXPECT_EQ(r.outcome, hit ? c.outcome : Outcome::Ok);
            EXPECT_EQ(r.extensions.size(), hit ? c.extensions : 0u);
            if (hit) {
                // Says something only for the latency case, the others having a bound of 0. The
                // upper bound for the commands that are not hit would expose a 3-second latency
                // landing on the wrong one.
                EXPECT_GE(clock.now() - start, c.atLeast);
            } else {
                EXPECT_LT(clock.now() - start, kSecond);
            }
        }
        // The cases that time out leave events behind. They are dropped unchecked here, as the
        // test of the exchange faults compares them kind by kind.
        registers().takeEvents();
        EXPECT_TRUE(registers().takeMisuse().empty());
    }

    // Setting the fault again replaces the commands it still had to let pass.
    registers().withholdReply(1, 5);
    // Had the earlier setting stood, five more commands would have passed before a failure. The
    // timeout of the very next one shows that the new count took its place.
    registers().withholdReply(1, 0);
    EXPECT_EQ(hostSide.exchange(getSlotStatus(++seq)).outcome, Outcome::Timeout);
    expectWorkingExchange(++seq);
}

TEST_F(EmuReader, BulkOutBusyAfterNCommandsMeetsTheNextCommand) {
    // The 30 ms start with the third command, not with this call. The first two exchanges must
    // stay below that time and the third must take at least as long.
    registers().holdBulkOutBusyAfter(2, 30 * kMillisecond);
    for (std::uint8_t seq = 1; seq <= 2; ++seq) {
        const host::Nanos start = clock.now();
        expectWorkingExchange(seq);
        EXPECT_LT(clock.now() - start, 30 * kMillisecond);
    }
    EXPECT_EQ(hostSide.status() & emu::kBulkOutBusy, 0) << "not before the third command starts";
    const host::Nanos start = clock.now();
    expectWorkingExchange(3);
    EXPECT_GE(clock.now() - start, 30 * kMillisecond);

    // Without a duration it holds until released: the command cannot be sent.
    registers().holdBulkOutBusyAfter(1, std::nullopt);
    // One command is let through, so this one works and the next meets a busy bit that has no end.
    expectWorkingExchange(4);
    EXPECT_EQ(hostSide.exchange(getSlotStatus(5)).outcome, Outcome::Timeout);
    // The release has to come before the abort, which cannot get through while the bit is held.
    registers().releaseBulkOutBusy();
    hostSide.abort();
    expectWorkingExchange(6);
}

// Stops the host at seven points of an exchange and aborts from each. The reader must end in Idle
// with exactly one ExchangeAborted, no misuse and nothing left over that could disturb the next
// command.
TEST_F(EmuReader, AbortAnywhereReturnsToIdle) {
    const Bytes cmd = getSlotStatus(1);
    auto start = [&] { hostSide.control(emu::kControlCommandStart); };
    auto sendAll = [&] { ASSERT_TRUE(hostSide.send(cmd)); };
    // Polls for BulkInReady before each byte, as reading early would be a misuse of its own. An
    // ASSERT that fails in here leaves only the lambda; the phase check in the loop follows.
    auto readBytes = [&](int n) {
        for (int i = 0; i < n; ++i) {
            ASSERT_TRUE(hostSide.waitInReady());
            hostSide.readData();
        }
    };
    struct Case {
        const char* name;
        std::function<void()> drive;
    };
    const Case cases[] = {
        {"after command start", start},
        {"mid-command",
         [&] {
             start();
             // Four of the command's ten bytes, so not even the header is complete.
             for (int i = 0; i < 4; ++i) hostSide.writeData(cmd[i]);
         }},
        {"reply pending",
         [&] {
             // Without the latency the reply would be ready as soon as the command ended, and
             // there would be no pending state to abort.
             registers().addLatency(kSecond);
             sendAll();
         }},
        {"mid-reply",
         [&] {
             sendAll();
             readBytes(3);
         }},
        {"reply read, not acknowledged",
         [&] {
             sendAll();
             readBytes(10);
         }},
        {"acknowledged, not closed",
         [&] {
             sendAll();
             readBytes(10);
             // The reply is acknowledged, but the closing byte has not been read, and it is that
             // read which ends the exchange.
             hostSide.control(emu::kControlReplyDone);
         }},
        {"between a time extension and the next reply",
         [&] {
             registers().addTimeExtensions(1);
             // The second applies to both replies. Moving the clock by it makes the extension
             // ready; once the extension is read and closed, the final reply has its own second to
             // wait, and the abort falls into that gap.
             registers().addLatency(kSecond);
             sendAll();
             clock.advance(kSecond);
             readBytes(10);
             hostSide.control(emu::kControlReplyDone);
             hostSide.readData();
         }},
    };
    std::uint8_t seq = 0x10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.drive();
        // Makes sure the case really left an exchange open. From Idle the abort would prove
        // nothing.
        ASSERT_NE(registers().phase(), emu::Phase::Idle);
        EXPECT_TRUE(hostSide.abort());
        EXPECT_EQ(registers().phase(), emu::Phase::Idle);
        // A reply-done in Idle is harmless: it adds no misuse and no second event, as the next two
        // checks show. The host ends its normal exchanges with the same write.
        hostSide.control(emu::kControlReplyDone);
        EXPECT_EQ(kinds(registers().takeEvents()), std::vector<emu::Event>{emu::Event::ExchangeAborted});
        EXPECT_TRUE(registers().takeMisuse().empty());
        expectWorkingExchange(++seq);
    }
}

// writeControl and writeData go straight to the register, while control polls the status before
// and after its write, as the trace test shows. The cases use the raw writes where the polling
// would get in the way or where the write itself is the misuse.
TEST_F(EmuReader, EveryMisuseIsRecordedAndTheReaderCarriesOn) {
    struct Case {
        const char* name;
        std::function<void()> misuse;
        std::vector<emu::Misuse> expected;
    };
    using M = emu::Misuse;
    const Case cases[] = {
        {"data write in idle", [&] { hostSide.writeData(0x65); }, {M::DataWriteOutsideCommand}},
        {"data write after command end",
         [&] {
             hostSide.send(getSlotStatus(1));
             // The command is already complete and its reply planned, so the stray byte must be
             // recorded and must not change that reply.
             hostSide.writeData(0x00);
             Bytes reply;
             EXPECT_EQ(hostSide.readReply(reply, 64, kShortDeadline), Outcome::Ok) << "the reply is intact";
             EXPECT_EQ(reply[6], 1);
             hostSide.abort();
         },
         {M::DataWriteOutsideCommand}},
        {"data read in idle",
         [&] { EXPECT_EQ(hostSide.readData(), emu::kNoData); },
         {M::DataReadNothingReady}},
        {"data read while the reply is pending",
         [&] {
             registers().addLatency(kSecond);
             hostSide.send(getSlotStatus(1));
             // Reads without polling first, while the latency still holds the reply back. The
             // value returned is the one for no data, not an early reply byte.
             EXPECT_EQ(hostSide.readData(), emu::kNoData);
             hostSide.abort();
         },
         {M::DataReadNothingReady}},
        {"data read before reply-done",
         [&] {
             Bytes reply;
             hostSide.send(getSlotStatus(1));
             hostSide.readReply(reply, 64, kShortDeadline);
             // All ten bytes have been read and BulkInReady is still set, but the closing byte may
             // only be read after reply-done. Hence the misuse has a kind of its own, apart from
             // reading when nothing is ready.
             EXPECT_EQ(hostSide.readData(), emu::kNoData);
             hostSide.abort();
         },
         {M::DataReadBeforeReplyDone}},
        {"writes while busy",
         [&] {
             registers().holdBulkOutBusy();
             // The raw write is needed, as control would wait for the busy bit. The data byte
             // below is recorded as a write while busy too, not as data outside a command: the
             // busy check comes first.
             hostSide.writeControl(emu::kControlCommandStart);
             hostSide.writeData(0x65);
             registers().releaseBulkOutBusy();
             EXPECT_EQ(registers().phase(), emu::Phase::Idle) << "the command start was lost";
         },
         {M::WriteWhileBusy, M::WriteWhileBusy}},
        {"unknown control values",
         [&] {
             // The known values are 0x80, 0x04 and 0x08. 0x84 would be command start and command
             // end together, and it is refused because the register takes whole values, not
             // separate bits.
             hostSide.writeControl(0x11);
             hostSide.writeControl(0x84);
         },
         {M::UnknownControl, M::UnknownControl}},
        {"command end in idle",
         [&] { hostSide.writeControl(emu::kControlCommandEnd); },
         {M::ControlOutOfSequence}},
        {"reply-done during a command",
         [&] {
             hostSide.control(emu::kControlCommandStart);
             hostSide.writeControl(emu::kControlReplyDone);
             // A control value out of its turn is recorded and otherwise ignored: the command
             // being received stays open.
             EXPECT_EQ(registers().phase(), emu::Phase::ReceivingCommand);
             hostSide.abort();
         },
         {M::ControlOutOfSequence}},
        {"command start mid-command",
         [&] {
             hostSide.control(emu::kControlCommandStart);
             // These two bytes belong to the command that the next start throws away. If they
             // stayed in the buffer, the new command would be shifted by two and its bSeq would
             // not be found at byte 6.
             hostSide.writeData(0x6F);
             hostSide.writeData(0x01);
             EXPECT_EQ(hostSide.exchange(getSlotStatus(2)).reply[6], 2) << "the new command is whole";
         },
         {M::CommandStartMidExchange}},
        {"command start with a reply unread",
         [&] {
             registers().addTimeExtensions(2);
             hostSide.send(getSlotStatus(1));
             // One byte of the first extension is read. The new command start must then discard
             // the rest of it, the second extension and the final reply.
             hostSide.readData();
             const Result r = hostSide.exchange(getSlotStatus(2));
             EXPECT_TRUE(r.extensions.empty()) << "the old replies are gone";
             EXPECT_EQ(r.reply[6], 2);
         },
         {M::CommandStartMidExchange}},
        {"status register written, control register read, past the registers",
         [&] {
             // The status register can only be read, the control register only written, and the
             // registers end at offset 2. The reads give the no-data value, and the four accesses
             // make four records. They go to the reader's ports directly.
             reader.writePort(emu::kRegStatus, 0x00);
             EXPECT_EQ(reader.readPort(emu::kRegControl), emu::kNoData);
             reader.writePort(3, 0x00);
             EXPECT_EQ(reader.readPort(7), emu::kNoData);
         },
         {M::BadRegister, M::BadRegister, M::BadRegister, M::BadRegister}},
    };
    std::uint8_t seq = 0x20;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.misuse();
        // Taken before the follow-up exchange, so the list holds this case's misuse alone, in the
        // order it happened.
        EXPECT_EQ(kinds(registers().takeMisuse()), c.expected);
        registers().takeEvents();
        // Whatever state the misuse left behind, the next exchange works and breaks nothing.
        expectWorkingExchange(++seq);
        EXPECT_TRUE(registers().takeMisuse().empty());
    }
}

TEST_F(EmuReader, MisuseRecordCarriesTimeAndDetail) {
    clock.advanceTo(1234 * kMillisecond);
    // A raw write without a status poll leaves the clock where it was set, so the recorded time
    // can be compared exactly.
    hostSide.writeControl(0x11);
    const auto records = registers().misuse();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].at, 1234 * kMillisecond);
    EXPECT_NE(records[0].detail.find("0x11"), std::string::npos) << records[0].detail;
}

TEST_F(EmuReader, ResetDropsTheExchangeAndTheFaults) {
    reader.insertCard();
    reader.slot().setPowered(true);
    // Armed for three commands, of which the one sent below uses up the first. If the reset kept
    // the other two, the follow-up exchange would get no reply.
    registers().withholdReply(3);
    hostSide.send(getSlotStatus(1));
    reader.reset();
    EXPECT_EQ(registers().phase(), emu::Phase::Idle);
    // The reset takes the power from the card but leaves the card in the slot.
    EXPECT_FALSE(reader.slot().state().powered);
    EXPECT_TRUE(reader.slot().state().cardPresent);
    expectWorkingExchange();
}

TEST_F(EmuReader, TraceRecordsTheExactAccessSequence) {
    hostSide.exchange(getSlotStatus(1));
    EXPECT_TRUE(registers().trace().empty()) << "off by default";

    // Tracing covers only the exchange with sequence number 9. The ones before and after it must
    // leave nothing, and switching it off must keep what was collected.
    registers().setTraceEnabled(true);
    const Bytes cmd = getSlotStatus(9);
    const Bytes reply = {0x81, 0, 0, 0, 0, 0, 9, 0x02, 0, 3};
    hostSide.exchange(cmd);
    registers().setTraceEnabled(false);
    hostSide.exchange(getSlotStatus(10));

    std::vector<emu::RegisterAccess> expected;
    // The time is entered as 0, since the exact times are not part of the expectation. Register 0
    // is data, 1 status and 2 control.
    auto add = [&](bool write, std::uint32_t reg, std::uint8_t value) {
        expected.push_back({0, write, reg, value});
    };
    // A control write with the status poll on either side of it, three accesses in all.
    auto control = [&](std::uint8_t value, std::uint8_t statusBefore, std::uint8_t statusAfter) {
        add(false, 1, statusBefore);
        add(true, 2, value);
        add(false, 1, statusAfter);
    };
    control(0x80, 0x00, 0x00);
    for (std::uint8_t b : cmd) {
        add(false, 1, 0x00);
        add(true, 0, b);
    }
    control(0x04, 0x00, 0x02);  // the zero-latency reply is ready at once
    for (std::uint8_t b : reply) {
        add(false, 1, 0x02);
        add(false, 0, b);
    }
    add(false, 1, 0x02);        // BulkInReady stays set after the last byte
    control(0x08, 0x02, 0x02);  // and then shows the closing byte
    add(false, 0, 0x00);
    control(0x08, 0x00, 0x00);  // the exchange's end, in idle

    auto trace = registers().trace();
    // The whole exchange is 54 accesses: 20 each for the ten command and ten reply bytes with
    // their polls, 12 for the four control writes, one poll after the last reply byte and one read
    // of the closing byte. The ASSERT also keeps the loop within both lists.
    ASSERT_EQ(trace.size(), expected.size());
    for (std::size_t i = 0; i < trace.size(); ++i) {
        SCOPED_TRACE(i);
        if (i > 0) {
            EXPECT_GE(trace[i].at, trace[i - 1].at);
        }
        // Clears the time in the local copy, once its order has been checked, so that the
        // comparison covers direction, register and value.
        trace[i].at = 0;
        EXPECT_EQ(trace[i], expected[i]);
    }
}

TEST_F(EmuReader, ExchangeLogKeepsTheLastCommandsWithTheirReplies) {
    emu::Reader::Options o;
    // Three exchanges into two places: the first is dropped, and the numbering, which starts at 1,
    // goes on, so the log begins with number 2.
    o.exchangeLogCapacity = 2;
    emu::Reader r(o);
    r.insertCard();
    r.slot().setPowered(true);
    HostSide h(r, clock);
    h.exchange(getSlotStatus(1));
    r.registers().addTimeExtensions(2);
    h.exchange(getSlotStatus(2));
    r.registers().withholdReply();
    h.exchange(getSlotStatus(3));

    const auto log = r.registers().exchanges();
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].number, 2u);
    EXPECT_EQ(log[0].command, getSlotStatus(2));
    EXPECT_EQ(log[0].reply, (Bytes{0x81, 0, 0, 0, 0, 0, 2, 0x00, 0, 0}))
        << "the final reply, not an extension";
    EXPECT_EQ(log[0].timeExtensions, std::vector<Bytes>(2, Bytes{0x81, 0, 0, 0, 0, 0, 2, 0x80, 1, 0}));
    EXPECT_EQ(log[1].number, 3u);
    // A withheld reply is logged as empty, though the firmware did process the command. The log
    // tells what reached the host.
    EXPECT_TRUE(log[1].reply.empty()) << "no reply was released";
    EXPECT_TRUE(log[1].timeExtensions.empty());
}

TEST_F(EmuReader, ExchangeLogCountsTheTimeExtensionsItCannotKeep) {
    emu::Reader::Options o;
    o.exchangeLogCapacity = 1;
    emu::Reader r(o);
    r.insertCard();
    r.slot().setPowered(true);
    HostSide h(r, clock);
    const std::size_t kept = emu::ExchangeRecord::kKeptTimeExtensions;
    // Three more than a record has room for. The surplus is only counted, so a long run of
    // extensions cannot make the log grow without limit, and the final reply is still kept.
    r.registers().addTimeExtensions(static_cast<std::uint32_t>(kept + 3));
    EXPECT_EQ(h.exchange(getSlotStatus(1)).outcome, Outcome::Ok);
    auto log = r.registers().exchanges();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].timeExtensions.size(), kept);
    EXPECT_EQ(log[0].timeExtensionsNotKept, 3u);
    EXPECT_FALSE(log[0].reply.empty());

    // The next exchange reuses the ring's one record and starts it afresh.
    EXPECT_EQ(h.exchange(getSlotStatus(2)).outcome, Outcome::Ok);
    log = r.registers().exchanges();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].number, 2u);
    EXPECT_TRUE(log[0].timeExtensions.empty());
    EXPECT_EQ(log[0].timeExtensionsNotKept, 0u);
}

// What a capture sees: every message in the order it crossed, each time extension past those
// the log keeps included, a withheld reply not at all, and each at the clock of its crossing.
TEST_F(EmuReader, MessageObserverSeesEveryMessageAsItCrosses) {
    emu::Reader::Options o;
    // The smallest log, and below more extensions than a record keeps, to show that the observer
    // gets its messages as they cross and not out of the log.
    o.exchangeLogCapacity = 1;
    emu::Reader r(o);
    r.insertCard();
    r.slot().setPowered(true);
    HostSide h(r, clock);
    struct Seen {
        bool toHost;
        Bytes bytes;
        host::Nanos at;
    };
    std::vector<Seen> seen;
    r.registers().setMessageObserver([&](bool toHost, std::span<const std::uint8_t> bytes, host::Nanos at) {
        // The bytes arrive as a span, which owns nothing, so they are copied to be compared after
        // the exchange.
        seen.push_back({toHost, Bytes(bytes.begin(), bytes.end()), at});
    });
    const std::size_t extensions = emu::ExchangeRecord::kKeptTimeExtensions + 2;
    r.registers().addTimeExtensions(static_cast<std::uint32_t>(extensions));
    r.registers().addLatency(3 * host::kMillisecond);
    ASSERT_EQ(h.exchange(getSlotStatus(1)).outcome, Outcome::Ok);
    r.registers().withholdReply();
    h.exchange(getSlotStatus(2));

    // One command, the extensions, the final reply and the second command, whose reply is
    // withheld: 1 + extensions + 1 + 1.
    ASSERT_EQ(seen.size(), extensions + 3);
    EXPECT_FALSE(seen[0].toHost);
    EXPECT_EQ(seen[0].bytes, getSlotStatus(1));
    for (std::size_t i = 1; i <= extensions; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(seen[i].toHost);
        EXPECT_EQ(seen[i].bytes, (Bytes{0x81, 0, 0, 0, 0, 0, 1, 0x80, 1, 0}));
        // For the first extension the entry before it is the command itself, so the wait from
        // command to first reply is checked as well.
        EXPECT_GE(seen[i].at, seen[i - 1].at + 3 * host::kMillisecond) << "released after its latency";
    }
    EXPECT_EQ(seen[extensions + 1].bytes, (Bytes{0x81, 0, 0, 0, 0, 0, 1, 0x00, 0, 0}));
    EXPECT_EQ(seen[extensions + 2].bytes, getSlotStatus(2)) << "the withheld command, and no reply";

    r.registers().setMessageObserver({});
    EXPECT_EQ(h.exchange(getSlotStatus(3)).outcome, Outcome::Ok);
    EXPECT_EQ(seen.size(), extensions + 3) << "no observer, nothing seen";
}

// A rewritten reply is what the host reads and what the exchange log keeps, time extensions the
// rewriter adds come first, and without the rewriter the firmware answers again.
TEST_F(EmuReader, ReplyRewriterChangesWhatTheHostReads) {
    emu::Reader r;
    r.insertCard();
    r.slot().setPowered(true);  // time extensions say the card is active
    HostSide h(r, clock);
    std::vector<Bytes> commands;
    // Gets the command and the firmware's finished plan, and changes the plan in place before any
    // of it is sent.
    r.registers().setReplyRewriter([&](std::span<const std::uint8_t> command, emu::ReplyPlan& plan) {
        commands.emplace_back(command.begin(), command.end());
        // The low byte of the little-endian length. It has to match the one byte appended below,
        // because the host takes the end of the reply from dwLength: 10 + 1 = 11 bytes are read.
        plan.reply[1] = 1;  // dwLength
        plan.reply.push_back(0xA5);
        plan.timeExtensions = 2;
    });
    const Result rewritten = h.exchange(getSlotStatus(1));
    ASSERT_EQ(rewritten.outcome, Outcome::Ok);
    EXPECT_EQ(rewritten.extensions.size(), 2u);
    ASSERT_EQ(rewritten.reply.size(), emu::ccid::kHeaderSize + 1);
    EXPECT_EQ(rewritten.reply.back(), 0xA5);
    EXPECT_EQ(r.registers().exchanges().back().reply, rewritten.reply);
    // Called once for the command, not once for each of the three replies that cross.
    EXPECT_EQ(commands, std::vector<Bytes>{getSlotStatus(1)});

    r.registers().setReplyRewriter({});
    const Result plain = h.exchange(getSlotStatus(2));
    ASSERT_EQ(plain.outcome, Outcome::Ok);
    EXPECT_TRUE(plain.extensions.empty());
    EXPECT_EQ(plain.reply.size(), emu::ccid::kHeaderSize);
    EXPECT_EQ(commands.size(), 1u);
}

// One thread runs clean exchanges while another changes the card, the trace and the faults and
// reads the logs. The host must still get whole replies in the right order. Interleaving differs
// from run to run, so the checks hold only what is true of any order.
TEST_F(EmuReader, ControlFromAnotherThreadWhileTheHostRuns) {
    std::atomic<bool> stop{false};
    std::thread control([&] {
        for (int i = 0; !stop; ++i) {
            if (i % 2) {
                reader.insertCard();
            } else {
                reader.removeCard();
            }
            registers().setTraceEnabled(i % 3 == 0);
            // A latency of zero writes to the fault settings under the running host without
            // changing its timing.
            registers().addLatency(0);
            (void)registers().exchanges();
            (void)registers().trace();
            registers().clearTrace();
        }
    });
    for (int i = 0; i < 300; ++i) {
        // Wraps after 255, so the 257th exchange uses 0 again. That does no harm, as each reply is
        // compared with its own command only.
        const auto seq = static_cast<std::uint8_t>(i);
        const Result r = hostSide.exchange(getSlotStatus(seq));
        ASSERT_EQ(r.outcome, Outcome::Ok);
        ASSERT_EQ(r.reply[6], seq);
        const std::uint8_t icc = r.reply[ccid::kOffsetStatus];
        // The card may be in or out when the command is handled, but nothing powers it, so an
        // active card's 0x00 would be wrong.
        ASSERT_TRUE(icc == 0x01 || icc == 0x02) << int(icc);
    }
    stop = true;
    control.join();
    EXPECT_TRUE(registers().misuse().empty());
}

// The register interface with a processor whose plan the test sets.
class EmuPlannedReplies : public ::testing::Test {
protected:
    // Stands in for the firmware: it logs the command and hands out a copy of next. The plan stays
    // in force until the test changes it, and the test can compare what the host read with
    // next.reply.
    class Processor : public emu::CommandProcessor {
    public:
        void execute(const emu::ReceivedCommand& c, emu::ReplyPlan& plan) override {
            commands.emplace_back(c.bytes.begin(), c.bytes.end());
            plan = next;
        }
        emu::ReplyPlan next;
        std::vector<Bytes> commands;
    };

    // Lets HostSide drive a bare RegisterInterface through the port interface, without a Reader.
    // It keeps a reference, so the registers must outlive it.
    class Device : public host::PortDevice {
    public:
        explicit Device(emu::RegisterInterface& r) : r_(r) {}
        std::uint8_t readPort(std::uint32_t offset) override { return r_.read(offset); }
        void writePort(std::uint32_t offset, std::uint8_t value) override { r_.write(offset, value); }

    private:
        emu::RegisterInterface& r_;
    };

    emu::RegisterInterface::Options options() {
        emu::RegisterInterface::Options o;
        // Gives the registers a time source that counts its reads, which the zero-latency test
        // relies on.
        o.clock = clock.countingSource();
        return o;
    }

    Bytes dataBlock(std::uint8_t seq, std::uint8_t status, std::size_t dataLength) {
        // Fills the whole block with 0x3C and then writes the header over the first ten bytes. For
        // example, sequence 7, status 1 and length 2 give 80 02 00 00 00 00 07 01 00 00 3C 3C.
        Bytes r(ccid::kHeaderSize + dataLength, 0x3C);
        ccid::writeReplyHeader(r.data(), {ccid::RDR_to_PC_DataBlock, static_cast<std::uint32_t>(dataLength),
                                          0, seq, status, 0, 0});
        return r;
    }

    // The order matters: registers takes the processor and calls options(), which uses the clock,
    // and device and hostSide are each built from members above them.
    TestClock clock;
    Processor processor;
    emu::RegisterInterface registers{processor, options()};
    Device device{registers};
    HostSide hostSide{device, clock};
};

TEST_F(EmuPlannedReplies, PlanSetsTheTimeExtensionsAndTheirLatencies) {
    processor.next.reply = dataBlock(7, 0x01, 2);
    processor.next.timeExtensions = 2;
    processor.next.timeExtensionMultiplier = 5;
    processor.next.extensionLatency = 40 * kMillisecond;
    processor.next.finalLatency = 70 * kMillisecond;

    // Without status polls, so that the clock stands still from the command end on.
    hostSide.writeControl(emu::kControlCommandStart);
    for (std::uint8_t b : command(ccid::PC_to_RDR_XfrBlock, 7, {0xAB})) hostSide.writeData(b);
    hostSide.writeControl(emu::kControlCommandEnd);
    // Each latency runs from the command end or from the read that closed the reply before.
    auto nextReplyAfter = [&](host::Nanos latency) {
        // Checks both sides of the limit: one nanosecond before it is due the reply must not show,
        // and at the due time it must. The deliberate early read also proves that it costs no
        // reply byte, as the reply is then read whole.
        const host::Nanos due = clock.now() + latency;
        clock.advanceTo(due - 1);
        EXPECT_EQ(hostSide.status() & emu::kBulkInReady, 0) << "ready before its latency";
        EXPECT_EQ(hostSide.readData(), emu::kNoData);
        clock.advanceTo(due);
        EXPECT_EQ(hostSide.status() & emu::kBulkInReady, emu::kBulkInReady);
        Bytes reply;
        EXPECT_EQ(hostSide.readReply(reply, 64, kShortDeadline), Outcome::Ok);
        hostSide.control(emu::kControlReplyDone);
        // Reading the closing byte ends this reply and starts the latency of the next, so a later
        // call can count from the current time.
        hostSide.readData();
        return reply;
    };
    // A final bmICCStatus of 1 shows in the extensions' bStatus too.
    const Bytes extension = {0x80, 0, 0, 0, 0, 0, 7, 0x81, 5, 0};
    EXPECT_EQ(nextReplyAfter(40 * kMillisecond), extension);
    EXPECT_EQ(nextReplyAfter(40 * kMillisecond), extension);
    EXPECT_EQ(nextReplyAfter(70 * kMillisecond), processor.next.reply);
    EXPECT_EQ(registers.phase(), emu::Phase::Idle);
    // One for the early read in each of the three calls, and nothing else.
    EXPECT_EQ(kinds(registers.takeMisuse()), std::vector<emu::Misuse>(3, emu::Misuse::DataReadNothingReady));
}

TEST_F(EmuPlannedReplies, ZeroLatencyExchangeReadsNoClock) {
    processor.next.reply = dataBlock(1, 0x00, 421);
    const Bytes cmd = command(ccid::PC_to_RDR_XfrBlock, 1, Bytes(421, 0x77));
    // Zeroed here, so that reads made while setting up do not count.
    clock.reads = 0;
    const Result r = hostSide.exchange(cmd);
    ASSERT_EQ(r.outcome, Outcome::Ok);
    EXPECT_EQ(r.reply, processor.next.reply);
    EXPECT_EQ(processor.commands, std::vector<Bytes>{cmd});
    // With no latency to wait for, the registers have no reason to ask the time, even over the
    // largest command and a reply of the same size.
    EXPECT_EQ(clock.reads, 0);
}

TEST_F(EmuPlannedReplies, ReplyTooLongForTheHostIsAbandoned) {
    processor.next.reply = dataBlock(1, 0x00, 50);
    const Result r = hostSide.exchange(command(ccid::PC_to_RDR_XfrBlock, 1), 20);
    EXPECT_EQ(r.outcome, Outcome::TooLong);
    // The host stops once it has the type and the four bytes of dwLength: 10 + 50 = 60 bytes would
    // exceed its limit of 20. The reader records this as an abandoned reply rather than an aborted
    // exchange.
    EXPECT_EQ(r.reply.size(), 5u);
    EXPECT_EQ(registers.phase(), emu::Phase::Idle);
    EXPECT_EQ(kinds(registers.takeEvents()), std::vector<emu::Event>{emu::Event::ReplyAbandoned});
    EXPECT_TRUE(registers.misuse().empty());

    processor.next.reply = dataBlock(2, 0x00, 3);
    const Result next = hostSide.exchange(command(ccid::PC_to_RDR_XfrBlock, 2), 20);
    // This reply has 13 bytes and fits the same limit. Its arriving whole shows that nothing of
    // the abandoned one was left in the registers.
    EXPECT_EQ(next.outcome, Outcome::Ok);
    EXPECT_EQ(next.reply, processor.next.reply);
}

TEST_F(EmuPlannedReplies, EmptyPlanLeavesOnlyTheAcknowledgement) {
    // A processor that plans no reply bytes must not wedge the registers.
    ASSERT_TRUE(hostSide.send(command(ccid::PC_to_RDR_XfrBlock, 1)));
    // Ready is set although there is no byte to read, because it also tells the host that it may
    // acknowledge. Reply-done and the closing read then lead back to Idle as after any reply.
    EXPECT_EQ(hostSide.status() & emu::kBulkInReady, emu::kBulkInReady);
    hostSide.control(emu::kControlReplyDone);
    hostSide.readData();
    EXPECT_EQ(registers.phase(), emu::Phase::Idle);
    EXPECT_TRUE(registers.misuse().empty());
}

}  // namespace
