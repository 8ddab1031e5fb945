// The board: what it refuses while it puts the system together, and that it leaves nothing
// behind in the registry, the port bus or the verifier when it is done.
#include "board/board.h"

#include <gtest/gtest.h>

#include "board/platform_setup.h"
#include "nt/io_manager.h"
#include "nt/registry.h"

namespace {

using vk7310::Board;
using vk7310::PlugRequest;

bool discoveryValue(unsigned slot) {
    return host::registry::readValue(vk7310::kDiscoveryKey, vk7310::discoveryValueName(slot)).has_value();
}

TEST(Board, PlugRefusalsLeaveTheBoardAsItWas) {
    Board board({});
    ASSERT_NE(board.plug({}).reader, nullptr);
    PlugRequest sameSlot;
    sameSlot.slot = 0;
    PlugRequest samePorts;
    samePorts.ports = 0x300;
    PlugRequest noSuchSlot;
    noSuchSlot.slot = vk7310::kMaxReaders;
    const struct {
        const char* what;
        PlugRequest request;
        const char* error;
    } cases[] = {{"slot taken", sameSlot, "reader 0 is already plugged"},
                 {"ports taken", samePorts, "ports 0x300-0x302 are taken"},
                 {"no such slot", noSuchSlot, "there is no reader slot 10"}};
    for (const auto& c : cases) {
        const auto outcome = board.plug(c.request);
        EXPECT_EQ(outcome.reader, nullptr) << c.what;
        EXPECT_EQ(outcome.error, c.error) << c.what;
    }
    EXPECT_TRUE(discoveryValue(0));
    EXPECT_FALSE(discoveryValue(1));
    for (unsigned slot = 1; slot < vk7310::kMaxReaders; ++slot) ASSERT_NE(board.plug({}).reader, nullptr);
    EXPECT_EQ(board.plug({}).error, "every one of the 10 reader slots is taken");
    EXPECT_TRUE(board.finish().empty());
}

TEST(Board, CardsByNameOrFileAndTheirRefusals) {
    Board board({});
    EXPECT_EQ(board.insertCard(0, "default").error, "no reader 0 is plugged");
    ASSERT_NE(board.plug({}).reader, nullptr);
    EXPECT_EQ(board.removeCard(0), "reader 0 has no card");
    EXPECT_FALSE(board.insertCard(0, "no-such-profile").error.empty());
    EXPECT_FALSE(board.insertCard(0, "./no-such-file").error.empty());
    EXPECT_TRUE(board.reader(0)->card.empty());
    const auto card = board.insertCard(0, "t1-class-ab");
    EXPECT_EQ(card.error, "");
    EXPECT_EQ(card.name, "t1-class-ab");
    EXPECT_EQ(board.reader(0)->card, "t1-class-ab");
    EXPECT_EQ(board.removeCard(0), "");
    EXPECT_TRUE(board.reader(0)->card.empty());
    EXPECT_TRUE(board.finish().empty());
}

TEST(Board, DriverFindsThePluggedReadersAndFinishUndoesAll) {
    Board board({});
    ASSERT_NE(board.plug({}).reader, nullptr);
    ASSERT_NE(board.plug({}).reader, nullptr);
    ASSERT_EQ(board.loadDriver(), STATUS_SUCCESS);
    EXPECT_EQ(board.loadDriver(), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(host::io::devices(board.driver()).size(), 2u);
    EXPECT_EQ(board.unplug(1), "the driver is using the readers: unload it first");
    const auto opened = board.open(Board::readerLink(1));
    ASSERT_EQ(opened.status, STATUS_SUCCESS);
    // The handle is the board's to close when the driver goes.
    const auto findings = board.finish();
    EXPECT_TRUE(findings.empty()) << findings.front();
    EXPECT_EQ(board.driver(), nullptr);
    EXPECT_FALSE(discoveryValue(0));
    EXPECT_FALSE(discoveryValue(1));
    EXPECT_EQ(board.reader(0), nullptr);
    EXPECT_TRUE(host::io::openHandles().empty());
}

}  // namespace
