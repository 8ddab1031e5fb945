// The T=1 TPDU engine loop between the library and the reader's block-exchange escape: the
// resynchronisation once per card, the escape time-out and the card's waiting time extension,
// and what becomes of lost, failed, aborted and oversized block exchanges.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "exchange_fixture.h"

namespace vktest {
namespace {

using emu::ccid::IccStatus;

const Bytes kResynchronization = {0x00, 0xC0, 0x00, 0xC0};
// Extended case 2 with Le 00 00: TPDU mode whatever came before.
const Bytes kExtendedRead = {0x00, 0xB0, 0x00, 0x00, 0x00, 0x00, 0x00};
// A short case 3 command of 105 bytes: four I-blocks at an IFSC of 32.
const Bytes kChainedUpdate = apduOf({0x00, 0xD6, 0x00, 0x00, 0x64}, 105);

// The reader's answer carrying a block of the card's.
ReaderAnswer carrying(const Bytes& block) {
    Bytes data{0x00};
    data.insert(data.end(), block.begin(), block.end());
    return ReaderAnswer{data};
}

bool isRBlock(const Bytes& block) {
    return block.size() > 1 && (block[1] & 0xC0) == 0x80;
}

class TpduTransmitTest : public ExchangeTest {
protected:
    // A card already in TPDU mode, chaining the library's blocks at `ifsc`.
    void tpduCard(UCHAR ifsc = 254) {
        useT1();
        reader->T1TpduMode = 1;
        sc.T1.IFSC = ifsc;
    }
    std::vector<ULONG> blockTimeouts() const {
        std::vector<ULONG> out;
        for (const auto& c : rdr.commands) out.push_back(c.replyTimeout);
        return out;
    }
    std::size_t countOf(const Bytes& block) const {
        const auto blocks = rdr.blocks();
        return static_cast<std::size_t>(std::count(blocks.begin(), blocks.end(), block));
    }
};

TEST_F(TpduTransmitTest, ResynchronisesOncePerCardAndNeverForACardTheAtrChecksMarked) {
    struct Case {
        const char* name;
        bool markedByAtr;
        bool readerRefuses;
        std::size_t resynchronizations;
        UCHAR resynchronizedAfter;
    };
    const Case cases[] = {
        {"came from short-APDU mode", false, false, 1, 1},
        {"marked by the ATR checks", true, false, 0, 0},
        {"resynchronisation refused", false, true, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        useT1();
        rdr.reset();
        reader->T1TpduMode = c.markedByAtr;
        reader->T1Resynchronized = 0;
        if (c.readerRefuses) {
            rdr.intercept = [](std::size_t, const Bytes& block, const Bytes&) -> std::optional<ReaderAnswer> {
                if (block == kResynchronization) return ReaderAnswer::failure(emu::ccid::CMD_NOT_SUPPORTED);
                return std::nullopt;
            };
        }
        // Short-APDU mode moved the library's numbers; resynchronisation puts them back to 0.
        if (c.resynchronizedAfter) sc.T1.SSN = sc.T1.RSN = 1;

        ASSERT_EQ(transmit(kExtendedRead), STATUS_SUCCESS);
        EXPECT_EQ(sc.T1.IFSD, 251);
        const auto first = rdr.blocks();
        ASSERT_FALSE(first.empty());
        EXPECT_EQ(first[0] == kResynchronization, c.resynchronizations == 1) << "before anything else";
        const auto iBlock = rdr.exchangeBlocks();
        ASSERT_FALSE(iBlock.empty());
        EXPECT_EQ(Bytes(iBlock[0].begin(), iBlock[0].begin() + 2), (Bytes{0x00, 0x00})) << "NAD 00, I(0)";
        EXPECT_EQ(reader->T1Resynchronized, c.resynchronizedAfter);
        EXPECT_EQ(reader->T1TpduMode, 1);

        ASSERT_EQ(transmit(kExtendedRead), STATUS_SUCCESS);
        EXPECT_EQ(countOf(kResynchronization), c.resynchronizations) << "never a second time";
        EXPECT_EQ(rdr.card.apdus, (std::vector<Bytes>{kExtendedRead, kExtendedRead}));
    }
}

TEST_F(TpduTransmitTest, TheEscapeTimeOutFollowsTheBlockWaitingTime) {
    struct Case {
        ULONG bwtUs;
        ULONG seconds;
    };
    for (const Case& c : {Case{500000, 3}, Case{1600000, 4}, Case{999999, 3}, Case{12000000, 15}}) {
        SCOPED_TRACE(c.bwtUs);
        tpduCard();
        rdr.reset();
        sc.CardCapabilities.T1.BWT = c.bwtUs;
        ASSERT_EQ(transmit({0x00, 0xB0, 0x00, 0x00, 0x02}), STATUS_SUCCESS);
        EXPECT_THAT(blockTimeouts(), ::testing::Each(c.seconds));
        EXPECT_FALSE(blockTimeouts().empty());
        EXPECT_EQ(reader->EscapeTimeout, 0u) << "the default again after the command";
    }
}

TEST_F(TpduTransmitTest, AWaitingTimeExtensionRaisesTheTimeOutTo165SecondsForTheRestOfTheCommand) {
    tpduCard();
    sc.CardCapabilities.T1.BWT = 500000;
    rdr.card.wtxBeforeAnswer = 2;
    rdr.card.application = [](const Bytes&) { return Bytes{0x12, 0x34, 0x90, 0x00}; };
    ASSERT_EQ(transmit({0x00, 0xB0, 0x00, 0x00, 0x02}), STATUS_SUCCESS);
    EXPECT_EQ(response(), (Bytes{0x12, 0x34, 0x90, 0x00}));
    EXPECT_EQ(rdr.escapes(0x1C), std::vector<Bytes>{{0x02}}) << "the card's multiplier to the reader";
    // The IFSD announced, the I-block, the reader's waiting time extension, the S(WTX response).
    EXPECT_EQ(blockTimeouts(), (std::vector<ULONG>{3, 3, 165, 165}));
    const auto blocks = rdr.exchangeBlocks();
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[1][1], 0xE3);
    EXPECT_EQ(reader->EscapeTimeout, 0u);

    rdr.commands.clear();
    ASSERT_EQ(transmit({0x00, 0xB0, 0x00, 0x00, 0x02}), STATUS_SUCCESS);
    EXPECT_EQ(blockTimeouts(), std::vector<ULONG>{3}) << "the next command starts from the BWT again";
}

// The card's request is known by its PCB alone: an S(WTX request) cut off after its LEN still
// lengthens the wait, and the reader is told the 0 that the cleared reply holds where the
// multiplier would be. The library finds the block malformed and asks for the answer again.
TEST_F(TpduTransmitTest, AWaitingTimeExtensionCutBeforeItsMultiplierStillRaisesTheTimeOut) {
    tpduCard();
    sc.CardCapabilities.T1.BWT = 500000;
    rdr.intercept = [](std::size_t n, const Bytes&, const Bytes&) -> std::optional<ReaderAnswer> {
        if (n == 0) return ReaderAnswer{Bytes{0x00, 0x00, 0xC3, 0x01}};
        return std::nullopt;
    };
    ASSERT_EQ(transmit({0x00, 0xB0, 0x00, 0x00, 0x02}), STATUS_SUCCESS);
    EXPECT_EQ(rdr.escapes(0x1C), std::vector<Bytes>{{0x00}});
    // The IFSD announced, the I-block, the reader's waiting time extension, the R-block.
    EXPECT_EQ(blockTimeouts(), (std::vector<ULONG>{3, 3, 165, 165}));
    const auto blocks = rdr.exchangeBlocks();
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_TRUE(isRBlock(blocks[1]));
    EXPECT_EQ(response(), (Bytes{0x90, 0x00}));
    EXPECT_EQ(reader->EscapeTimeout, 0u);
}

// A reply that does not come, or comes with an error, is a block the library did not get.
TEST_F(TpduTransmitTest, FailedBlockExchangesAreLostBlocksUnlessTheCardIsGone) {
    struct Case {
        const char* name;
        std::size_t failing;  // block exchange
        ReaderAnswer answer;
        NTSTATUS expected;
    };
    const Case cases[] = {
        {"card gone mid-chain", 1, ReaderAnswer::failure(emu::ccid::ICC_MUTE, IccStatus::NoIcc),
         STATUS_NO_MEDIA},
        {"mute card mid-chain", 1, ReaderAnswer::failure(emu::ccid::ICC_MUTE), STATUS_SUCCESS},
        {"parity error on the answer", 3, ReaderAnswer::failure(emu::ccid::XFR_PARITY_ERROR), STATUS_SUCCESS},
        {"command not supported", 2, ReaderAnswer::failure(emu::ccid::CMD_NOT_SUPPORTED), STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tpduCard(32);
        rdr.reset();
        rdr.intercept = [&c](std::size_t n, const Bytes&, const Bytes&) -> std::optional<ReaderAnswer> {
            if (n == c.failing) return c.answer;
            return std::nullopt;
        };
        EXPECT_EQ(transmit(kChainedUpdate), c.expected);
        const auto blocks = rdr.exchangeBlocks();
        if (c.expected == STATUS_NO_MEDIA) {
            EXPECT_EQ(information, 0u);
            EXPECT_EQ(blocks.size(), c.failing + 1) << "no block after the card has gone";
            continue;
        }
        ASSERT_GT(blocks.size(), c.failing + 1);
        EXPECT_TRUE(isRBlock(blocks[c.failing + 1])) << "the library asks for the block it did not get";
        ASSERT_EQ(rdr.card.apdus.size(), 1u);
        EXPECT_EQ(rdr.card.apdus[0], kChainedUpdate);
        EXPECT_EQ(response(), (Bytes{0x90, 0x00}));
    }
}

// After the card's S(ABORT request) the reader reports the end of the aborted chain as 00 80 00
// or 00 90 00; bytes a shorter answer leaves out are zero, as the cleared reply gives them.
TEST_F(TpduTransmitTest, AnAbortedChainEndsTheCommandCancelledWithTheLibraryBackAtTheStart) {
    struct Case {
        const char* name;
        Bytes end;
    };
    const Case cases[] = {
        {"00 90 00", {0x00, 0x90, 0x00}},
        {"00 80 00", {0x00, 0x80, 0x00}},
        {"00 90, its last byte left out", {0x00, 0x90}},
        {"00 80, its last byte left out", {0x00, 0x80}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tpduCard(32);
        rdr.reset();
        sc.T1.SSN = sc.T1.RSN = 0;
        rdr.intercept = [&c](std::size_t n, const Bytes&, const Bytes&) -> std::optional<ReaderAnswer> {
            if (n == 0) return carrying(t1Block(0, 0xC2));  // S(ABORT request)
            if (n == 1) return ReaderAnswer{c.end};
            return std::nullopt;
        };
        EXPECT_EQ(transmit(kChainedUpdate), STATUS_CANCELLED);
        EXPECT_EQ(information, 0u);
        EXPECT_EQ(rdr.exchangeBlocks().size(), 2u) << "nothing after the end of the chain";
        EXPECT_EQ(sc.T1.State, T1_START);
        EXPECT_FALSE(sc.T1.WaitForReply);
        EXPECT_EQ(sc.T1.SSN, 1) << "the aborted I-block's number is spent";
    }
}

TEST_F(TpduTransmitTest, TheLibraryGoesBackToIBlocksAfterAnsweringTheCardsIfsRequest) {
    tpduCard(32);
    rdr.intercept = [](std::size_t n, const Bytes&, const Bytes&) -> std::optional<ReaderAnswer> {
        if (n == 1) return carrying(t1Block(0, 0xC1, {0x40}));  // S(IFS request), in place of R(0)
        return std::nullopt;
    };
    ASSERT_EQ(transmit(kChainedUpdate), STATUS_SUCCESS);
    const auto blocks = rdr.exchangeBlocks();
    ASSERT_GT(blocks.size(), 2u);
    EXPECT_EQ(blocks[2], t1Block(0, 0xE1, {0x40}));
    ASSERT_EQ(rdr.card.apdus.size(), 1u);
    EXPECT_EQ(rdr.card.apdus[0], kChainedUpdate);
}

// A reply too long for the library's reply buffer is never copied; the library is asked to get
// the block again, and three in a row end the command.
TEST_F(TpduTransmitTest, OversizedRepliesAreAskedForAgainAndThreeInARowEndTheCommand) {
    struct Case {
        const char* name;
        std::size_t replyBytes;  // the reader byte included
        std::size_t inARow;
        NTSTATUS expected;
    };
    const Case cases[] = {
        {"one block byte beyond the buffer, twice", 290, 2, STATUS_SUCCESS},
        {"one block byte beyond the buffer, three times", 290, 3, STATUS_BUFFER_OVERFLOW},
        {"longer than a reader message, twice", 430, 2, STATUS_SUCCESS},
        {"longer than a reader message, three times", 430, 3, STATUS_BUFFER_OVERFLOW},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tpduCard();
        rdr.reset();
        rdr.card.application = [](const Bytes& apdu) { return Bytes{apdu[1], 0x90, 0x00}; };
        rdr.intercept = [&c](std::size_t n, const Bytes&, const Bytes&) -> std::optional<ReaderAnswer> {
            if (n < c.inARow) return ReaderAnswer{Bytes(c.replyBytes, 0x5A)};
            return std::nullopt;
        };
        EXPECT_EQ(transmit({0x00, 0xB0, 0x00, 0x00, 0x02}), c.expected);
        const auto blocks = rdr.exchangeBlocks();
        if (c.expected == STATUS_BUFFER_OVERFLOW) {
            EXPECT_EQ(information, 0u);
            EXPECT_EQ(blocks.size(), 3u);
            EXPECT_EQ(sc.T1.State, T1_START);
            EXPECT_EQ(rdr.blocks().back(), kResynchronization) << "the card back in step";
            ASSERT_EQ(transmit({0x00, 0xCA, 0x00, 0x00, 0x02}), STATUS_SUCCESS);
            EXPECT_EQ(response(), (Bytes{0xCA, 0x90, 0x00})) << "the next command's own answer";
            continue;
        }
        ASSERT_EQ(blocks.size(), c.inARow + 1);
        for (std::size_t i = 1; i < blocks.size(); ++i) EXPECT_TRUE(isRBlock(blocks[i])) << i;
        EXPECT_EQ(response(), (Bytes{0xB0, 0x90, 0x00}));
    }
}

TEST_F(TpduTransmitTest, ABlockThatFillsTheReplyBufferExactlyIsHandedToTheLibrary) {
    tpduCard();
    // 288 block bytes: as long as the buffer, and no valid block; three of them are the
    // library's to judge, not an overflow.
    rdr.intercept = [](std::size_t n, const Bytes&, const Bytes&) -> std::optional<ReaderAnswer> {
        if (n < 3) return ReaderAnswer{Bytes(289, 0x5A)};
        return std::nullopt;
    };
    EXPECT_NE(transmit({0x00, 0xB0, 0x00, 0x00, 0x02}), STATUS_BUFFER_OVERFLOW);
}

}  // namespace
}  // namespace vktest
