// The board: what it refuses while it puts the system together, and that it leaves nothing
// behind in the registry, the port bus or the verifier when it is done.
#include "board/board.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "board/platform_setup.h"
#include "emu/card/remote_card.h"
#include "nt/io_manager.h"
#include "nt/registry.h"

namespace {

using vk7310::Board;
using vk7310::PlugRequest;

// Only the presence of the value is looked at, not its content, so the tests can tell whether a
// plug registered a slot and whether finish() took the entry away again.
bool discoveryValue(unsigned slot) {
    return host::registry::readValue(vk7310::kDiscoveryKey, vk7310::discoveryValueName(slot)).has_value();
}

TEST(Board, PlugRefusalsLeaveTheBoardAsItWas) {
    Board board({});
    // An empty request leaves the choice to the board. This one gets slot 0 and ports 0x300-0x302,
    // which the refused requests below then run into.
    ASSERT_NE(board.plug({}).reader, nullptr);
    PlugRequest sameSlot;
    sameSlot.slot = 0;
    PlugRequest samePorts;
    // The slot stays unset here, so the refusal must come from the ports alone and not from slot 0
    // being taken.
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
    // Slot 1 is the one a refused plug could have registered by mistake, since it is the next free
    // one after slot 0.
    EXPECT_FALSE(discoveryValue(1));
    // Slot 0 is still held from the start, so nine more plugs fill the ten slots. Had a refused
    // request kept a slot or its ports, one of these would fail.
    for (unsigned slot = 1; slot < vk7310::kMaxReaders; ++slot) ASSERT_NE(board.plug({}).reader, nullptr);
    EXPECT_EQ(board.plug({}).error, "every one of the 10 reader slots is taken");
    EXPECT_TRUE(board.finish().empty());
}

TEST(Board, CardsByNameOrFileAndTheirRefusals) {
    Board board({});
    EXPECT_EQ(board.insertCard(0, "default").error, "no reader 0 is plugged");
    ASSERT_NE(board.plug({}).reader, nullptr);
    EXPECT_EQ(board.removeCard(0), "reader 0 has no card");
    // One argument is a bare name and the other a path. Both must fail with a message and leave
    // the slot empty, which the check after them reads back.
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

// A remote card listens on its port: only on the real clock (on the virtual one every wait
// for its program would pass at once), not on a port another holds, and a remote card put in
// over one on the same port takes the port over.
TEST(Board, RemoteCardsTakeTheirPortOnTheRealClock) {
    emu::RemoteCardOptions any;
    // Port 0 lets the system pick a free port, so the test depends on no fixed number. The link
    // then tells which port it got, and the card file below names that one.
    any.port = 0;
    auto holder = emu::RemoteLink::open(any);
    ASSERT_TRUE(holder.card) << holder.error;
    const std::uint16_t port = holder.link->port();
    // The process id in the name keeps test runs going on at the same time from writing each
    // other's file.
    const auto file = std::filesystem::temp_directory_path() / ("vk7310-remote-" + std::to_string(::getpid()) + ".json");
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before insertCard reads it.
    std::ofstream(file) << R"({"name": "far", "kind": "remote", "remote": {"port": )" << port << "}}";

    Board virtualBoard({});
    ASSERT_NE(virtualBoard.plug({}).reader, nullptr);
    EXPECT_EQ(virtualBoard.insertCard(0, file.string()).error,
              "the remote card 'far' needs the real clock: its program connects and answers in real time");
    EXPECT_TRUE(virtualBoard.finish().empty());

    Board::Options real;
    real.clock = Board::Clock::Real;
    Board board(real);
    ASSERT_NE(board.plug({}).reader, nullptr);
    const std::string taken = board.insertCard(0, file.string()).error;
    EXPECT_NE(taken.find("remote card: cannot listen on 127.0.0.1 port " + std::to_string(port)), std::string::npos)
        << taken;
    EXPECT_TRUE(board.reader(0)->card.empty());
    // Assigning an empty result lets go of the holder's link and with it the port. Without this
    // the insertions below would be refused like the one above.
    holder = {};
    // The first pass takes the freed port. The second puts the same card in while the first still
    // listens there, with no removeCard between them.
    for (int again = 0; again < 2; ++again) {
        const auto card = board.insertCard(0, file.string());
        EXPECT_EQ(card.error, "") << again;
        EXPECT_EQ(card.kind, "remote");
        EXPECT_EQ(board.reader(0)->card, "far");
    }
    EXPECT_EQ(board.removeCard(0), "");
    std::filesystem::remove(file);
    EXPECT_TRUE(board.finish().empty());
}

TEST(Board, DriverFindsThePluggedReadersAndFinishUndoesAll) {
    Board board({});
    ASSERT_NE(board.plug({}).reader, nullptr);
    ASSERT_NE(board.plug({}).reader, nullptr);
    ASSERT_EQ(board.loadDriver(), STATUS_SUCCESS);
    EXPECT_EQ(board.loadDriver(), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(host::io::devices(board.driver()).size(), 2u);
    // Slot 1 is plugged, so the refusal is due to the loaded driver and not to a missing reader.
    EXPECT_EQ(board.unplug(1), "the driver is using the readers: unload it first");
    const auto opened = board.open(Board::readerLink(1));
    ASSERT_EQ(opened.status, STATUS_SUCCESS);
    // The handle is the board's to close when the driver goes.
    const auto findings = board.finish();
    // The message after << is evaluated only when the expectation fails, so front() is not called
    // on an empty list.
    EXPECT_TRUE(findings.empty()) << findings.front();
    EXPECT_EQ(board.driver(), nullptr);
    EXPECT_FALSE(discoveryValue(0));
    EXPECT_FALSE(discoveryValue(1));
    EXPECT_EQ(board.reader(0), nullptr);
    EXPECT_TRUE(host::io::openHandles().empty());
}

}  // namespace
