// The control socket of a channel, as a user reaches it while the daemon runs: cards in and out
// seen through the presence calls (card tracking's poll, so waits have a deadline), faults armed
// and cleared, malformed requests, the socket's own safety, and the tool's client.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "handler_library.h"

namespace {

namespace fs = std::filesystem;
using vk7310::pcsc::test::handler;
using vk7310::pcsc::test::logHas;
using vk7310::pcsc::test::runtimeDirectory;
using vk7310::pcsc::test::takeLog;
using Bytes = std::vector<unsigned char>;
using Clock = std::chrono::steady_clock;

constexpr DWORD kLun = 0x20000;
const Bytes kAtr = {0x3B, 0x94, 0x18, 0x80, 0xB1, 0xFE, 0x45, 0x1F, 0x03, 0x54, 0x31, 0x41, 0x42, 0x7C};
const Bytes kSelect2F00 = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x2F, 0x00};
// Card tracking looks every 500 ms; this is far beyond a few of its looks.
constexpr auto kTrackingPatience = std::chrono::seconds(10);

bool fillAddress(const std::string& path, sockaddr_un* address) {
    *address = {};
    address->sun_family = AF_UNIX;
    if (path.size() >= sizeof(address->sun_path)) return false;
    std::memcpy(address->sun_path, path.data(), path.size());
    return true;
}

// Sends `bytes` as they are and returns the answer line, or "(hang-up)" / "(no answer)".
std::string askRaw(const std::string& path, const std::string& bytes) {
    sockaddr_un address;
    if (!fillAddress(path, &address)) return "(path too long)";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return "(no socket)";
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ::close(fd);
        return "(cannot connect)";
    }
    if (!bytes.empty()) (void)!::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    ::shutdown(fd, SHUT_WR);
    std::string text;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    char chunk[256];
    while (text.find('\n') == std::string::npos && Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
        if (n <= 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    const auto newline = text.find('\n');
    if (newline == std::string::npos) return text.empty() ? "(hang-up)" : "(no answer)";
    return text.substr(0, newline);
}

std::string ask(const std::string& path, const std::string& line) {
    return askRaw(path, line + "\n");
}

bool startsWith(const std::string& text, const std::string& prefix) {
    return text.rfind(prefix, 0) == 0;
}

struct ToolRun {
    int code = -1;
    std::string output;
};

// The built tool, its standard output and error together.
ToolRun runTool(const std::string& arguments) {
    ToolRun run;
    const std::string command = std::string(VK_TOOL_PATH) + " " + arguments + " 2>&1";
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return run;
    char chunk[256];
    while (std::fgets(chunk, sizeof(chunk), pipe)) run.output += chunk;
    const int status = ::pclose(pipe);
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

class ControlSocket : public ::testing::Test {
protected:
    const vk7310::pcsc::test::Handler& h = handler();

    void SetUp() override {
        ASSERT_NE(h.library, nullptr);
        std::string pattern = runtimeDirectory() + "/control-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        directory_ = pattern;
        socket_ = directory_ + "/ctl.sock";
        takeLog();
    }
    void TearDown() override {
        if (open_) closeChannel();
        std::error_code ignored;
        fs::remove_all(directory_, ignored);
    }

    void open(const std::string& settings) {
        std::string name = "vk7310:control=" + socket_ + (settings.empty() ? "" : ";" + settings);
        ASSERT_EQ(h.createByName(kLun, name.data()), IFD_SUCCESS) << ::testing::PrintToString(takeLog());
        open_ = true;
    }
    void closeChannel() {
        open_ = false;
        EXPECT_EQ(h.close(kLun), IFD_SUCCESS);
        EXPECT_FALSE(logHas(takeLog(), "verifier:"));
    }

    // True once presence answers `expected`, false when it still did not by the deadline.
    bool presenceBecomes(RESPONSECODE expected) {
        const auto deadline = Clock::now() + kTrackingPatience;
        while (Clock::now() < deadline) {
            if (h.presence(kLun) == expected) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return h.presence(kLun) == expected;
    }

    RESPONSECODE powerUp(Bytes* atr) {
        unsigned char buffer[MAX_ATR_SIZE] = {};
        DWORD length = sizeof(buffer);
        const RESPONSECODE code = h.power(kLun, IFD_POWER_UP, buffer, &length);
        atr->assign(buffer, buffer + length);
        return code;
    }

    RESPONSECODE transmit(const Bytes& apdu, Bytes* reply) {
        unsigned char buffer[512];
        DWORD length = sizeof(buffer);
        SCARD_IO_HEADER pci{SCARD_PROTOCOL_T1, 8};
        const RESPONSECODE code = h.transmit(kLun, pci, const_cast<unsigned char*>(apdu.data()),
                                             static_cast<DWORD>(apdu.size()), buffer, &length, nullptr);
        reply->assign(buffer, buffer + length);
        return code;
    }

    std::string directory_;
    std::string socket_;
    bool open_ = false;
};

TEST_F(ControlSocket, CardsGoInAndOutWhileTheChannelIsOpen) {
    open("");
    struct stat st {};
    ASSERT_EQ(::lstat(socket_.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(h.presence(kLun), IFD_ICC_NOT_PRESENT);
    EXPECT_TRUE(startsWith(ask(socket_, "status"), "ok reader=0 card=none powered=no protocol=none pending="));

    EXPECT_EQ(ask(socket_, "insert t1-class-ab"), "ok card t1-class-ab in reader 0");
    ASSERT_TRUE(presenceBecomes(IFD_ICC_PRESENT));
    Bytes atr;
    ASSERT_EQ(powerUp(&atr), IFD_SUCCESS);
    EXPECT_EQ(atr, kAtr);
    ASSERT_EQ(h.setProtocol(kLun, SCARD_PROTOCOL_T1, 0, 0, 0, 0), IFD_SUCCESS);
    EXPECT_TRUE(startsWith(ask(socket_, "status"), "ok reader=0 card=t1-class-ab powered=yes protocol=t1 pending="));
    // A swap in one step would go unseen by card tracking: the card comes out first.
    EXPECT_TRUE(startsWith(ask(socket_, "insert default"), "error reader 0 holds t1-class-ab: remove it first"));

    EXPECT_EQ(ask(socket_, "remove"), "ok card removed from reader 0");
    ASSERT_TRUE(presenceBecomes(IFD_ICC_NOT_PRESENT));
    EXPECT_EQ(powerUp(&atr), IFD_ICC_NOT_PRESENT);
    Bytes atrTag(MAX_ATR_SIZE);
    DWORD length = MAX_ATR_SIZE;
    ASSERT_EQ(h.getCapabilities(kLun, TAG_IFD_ATR, &length, atrTag.data()), IFD_SUCCESS);
    EXPECT_EQ(length, 0u) << "the removed card's ATR is forgotten";
    EXPECT_TRUE(startsWith(ask(socket_, "remove"), "error reader 0 has no card"));
    EXPECT_TRUE(startsWith(ask(socket_, "status"), "ok reader=0 card=none powered=no protocol=none"));

    // And in again: the daemon's next power-up finds it.
    EXPECT_EQ(ask(socket_, "insert t1-class-ab"), "ok card t1-class-ab in reader 0");
    ASSERT_TRUE(presenceBecomes(IFD_ICC_PRESENT));
    EXPECT_EQ(powerUp(&atr), IFD_SUCCESS);
    EXPECT_EQ(atr, kAtr);
}

TEST_F(ControlSocket, AFaultFailsTheTransmitWithItsCodeUntilCleared) {
    open("card=t1-class-ab");
    Bytes atr;
    ASSERT_EQ(powerUp(&atr), IFD_SUCCESS);
    ASSERT_EQ(h.setProtocol(kLun, SCARD_PROTOCOL_T1, 0, 0, 0, 0), IFD_SUCCESS);
    const struct {
        const char* fault;
        RESPONSECODE code;
    } cases[] = {
        {"fault error ICC_MUTE count=always", IFD_RESPONSE_TIMEOUT},
        {"fault error 0xFE count=always", IFD_RESPONSE_TIMEOUT},
        {"fault t1-edc 100", IFD_COMMUNICATION_ERROR},
        {"fault t1-lose 100", IFD_RESPONSE_TIMEOUT},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        Bytes reply;
        ASSERT_EQ(transmit(kSelect2F00, &reply), IFD_SUCCESS);
        EXPECT_TRUE(startsWith(ask(socket_, c.fault), "ok fault "));
        EXPECT_EQ(transmit(kSelect2F00, &reply), c.code);
        EXPECT_TRUE(reply.empty());
        EXPECT_EQ(ask(socket_, "fault clear"), "ok faults cleared on reader 0");
        // A failed exchange may have left the card needing a reset, as it would a real one.
        if (transmit(kSelect2F00, &reply) != IFD_SUCCESS) {
            ASSERT_EQ(powerUp(&atr), IFD_SUCCESS);
            ASSERT_EQ(h.setProtocol(kLun, SCARD_PROTOCOL_T1, 0, 0, 0, 0), IFD_SUCCESS);
            ASSERT_EQ(transmit(kSelect2F00, &reply), IFD_SUCCESS);
        }
        EXPECT_EQ(reply, (Bytes{0x90, 0x00}));
    }
}

TEST_F(ControlSocket, MalformedRequestsAreAnsweredWithErrorsAndTheSocketStaysUsable) {
    open("");
    const struct {
        std::string bytes;
        const char* answer;  // its beginning
    } cases[] = {
        {"\n", "error empty request"},
        {" \t \n", "error empty request"},
        {"eject\n", "error unknown request 'eject'"},
        {"insert\n", "error insert takes one profile"},
        {"insert a b\n", "error insert takes one profile"},
        {"insert no-such-profile\n", "error "},
        {"remove now\n", "error remove takes nothing more"},
        {"status please\n", "error status takes nothing more"},
        {"fault\n", "error fault needs a kind"},
        {"fault melt\n", "error unknown fault 'melt'"},
        {"fault latency\n", "error fault latency needs its milliseconds"},
        {"fault latency soon\n", "error bad milliseconds 'soon'"},
        {"fault latency 99999999999999999999999\n", "error bad milliseconds"},
        {"fault error NO_SUCH_ERROR\n", "error bad bError 'NO_SUCH_ERROR'"},
        {"fault error 256\n", "error bad bError '256'"},
        {"fault t1-edc 0\n", "error bad blocks '0'"},
        {"fault t1-edc 2 count=3\n", "error count= does not apply to t1-edc"},
        {"fault withhold count=0\n", "error bad count=0"},
        {"fault withhold sometimes\n", "error unexpected 'sometimes'"},
        {"fault clear after=1\n", "error unexpected 'after=1'"},
        {"fault t1-edc 1\n", "error the slot holds no asynchronous card"},
        {"status\x01\n", "error the request holds control bytes"},
        {std::string("sta\0tus\n", 8), "error the request holds control bytes"},
        {std::string(5000, 'x'), "error request longer than 4096 bytes"},
        {"insert " + std::string(4090, 'y') + "\n", "error request longer than 4096 bytes"},
        // A last line without its newline, and one ended the other way, are still requests.
        {"status", "ok reader=0"},
        {"status\r\n", "ok reader=0"},
        {"", "(hang-up)"},
    };
    for (const auto& c : cases) {
        const std::string answer = askRaw(socket_, c.bytes);
        EXPECT_TRUE(startsWith(answer, c.answer)) << ::testing::PrintToString(c.bytes.substr(0, 40)) << ": " << answer;
    }
    EXPECT_EQ(h.presence(kLun), IFD_ICC_NOT_PRESENT);
    EXPECT_EQ(ask(socket_, "insert t1-class-ab"), "ok card t1-class-ab in reader 0");
}

TEST_F(ControlSocket, TheSocketGoesAtCloseAndOnlyAStaleSocketIsReplaced) {
    // A socket left behind by a daemon that died: taken over.
    {
        sockaddr_un address;
        ASSERT_TRUE(fillAddress(socket_, &address));
        const int stale = ::socket(AF_UNIX, SOCK_STREAM, 0);
        ASSERT_EQ(::bind(stale, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
        ::close(stale);
    }
    open("");
    EXPECT_TRUE(startsWith(ask(socket_, "status"), "ok "));
    // A client that says nothing does not hold up the close: it is hung up on, not waited out
    // (waited out, it would be told that no request came).
    sockaddr_un address;
    ASSERT_TRUE(fillAddress(socket_, &address));
    const int silent = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(silent, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
    closeChannel();
    char answer[128];
    EXPECT_LE(::recv(silent, answer, sizeof(answer), 0), 0);  // a hang-up, or a reset if never accepted
    ::close(silent);
    EXPECT_FALSE(fs::exists(fs::symlink_status(socket_)));
    EXPECT_EQ(ask(socket_, "status"), "(cannot connect)");

    // Anything else at the path is left alone, and the channel is refused for it.
    const std::string target = directory_ + "/precious";
    std::ofstream(target) << "keep";
    fs::create_symlink(target, socket_);
    std::string name = "vk7310:control=" + socket_;
    EXPECT_EQ(h.createByName(kLun, name.data()), IFD_COMMUNICATION_ERROR);
    EXPECT_TRUE(logHas(takeLog(), "is not a socket"));
    fs::remove(socket_);
    fs::copy_file(target, socket_);
    EXPECT_EQ(h.createByName(kLun, name.data()), IFD_COMMUNICATION_ERROR);
    std::ifstream kept(socket_);
    std::string text;
    kept >> text;
    EXPECT_EQ(text, "keep");

    // Bad settings for it are refused before anything is built.
    for (const char* bad : {"vk7310:control=relative.sock", "vk7310:control=",
                            "vk7310:control=/a/path/far/too/long/for/a/unix/socket/address/of/one/hundred/and/eight/"
                            "bytes/at/the/most/x.sock"}) {
        std::string copy = bad;
        EXPECT_EQ(h.createByName(kLun, copy.data()), IFD_COMMUNICATION_ERROR) << bad;
    }
    takeLog();
}

TEST_F(ControlSocket, TheDefaultSocketLivesInAPrivateFolderOfTheRuntimeDirectory) {
    const std::string folder = runtimeDirectory() + "/vk7310";
    std::error_code ignored;
    fs::remove_all(folder, ignored);
    std::string name = "vk7310:card=t1-class-ab;readers=2;unit=1";
    ASSERT_EQ(h.createByName(kLun, name.data()), IFD_SUCCESS);
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    const std::string path = folder + "/1.sock";
    EXPECT_TRUE(startsWith(ask(path, "status"), "ok reader=1 card=t1-class-ab"));
    // The tool finds it without being told where.
    const ToolRun run = runTool("pcsc status --unit 1");
    EXPECT_EQ(run.code, 0) << run.output;
    EXPECT_TRUE(startsWith(run.output, "ok reader=1 card=t1-class-ab")) << run.output;
    ASSERT_EQ(h.close(kLun), IFD_SUCCESS);
    EXPECT_FALSE(fs::exists(path));

    // A link in the folder's place is not followed; the reader still works, without the socket.
    fs::remove_all(folder, ignored);
    fs::create_directory(directory_ + "/elsewhere");
    fs::create_directory_symlink(directory_ + "/elsewhere", folder);
    takeLog();
    ASSERT_EQ(h.createByName(kLun, name.data()), IFD_SUCCESS);
    EXPECT_TRUE(logHas(takeLog(), "no control socket"));
    EXPECT_EQ(h.presence(kLun), IFD_ICC_PRESENT);
    EXPECT_TRUE(fs::is_empty(directory_ + "/elsewhere"));
    ASSERT_EQ(h.close(kLun), IFD_SUCCESS);
    fs::remove(folder);
}

// The socket is 0600, so a stranger is kept out by the file's mode; the peer check is what holds
// in the moment before the mode is set, shown here with the mode opened up.
TEST_F(ControlSocket, APeerOfAnotherUserIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
    open("card=t1-class-ab");
    ASSERT_EQ(::chmod(runtimeDirectory().c_str(), 0711), 0);
    ASSERT_EQ(::chmod(directory_.c_str(), 0711), 0);
    ASSERT_EQ(::chmod(socket_.c_str(), 0666), 0);
    // The child does nothing but system calls: the parent has threads, and their locks are
    // not the child's to take.
    sockaddr_un address;
    ASSERT_TRUE(fillAddress(socket_, &address));
    const char request[] = "remove\n";
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(pipeFds[0]);
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) ::_exit(4);
        (void)!::send(fd, request, sizeof(request) - 1, MSG_NOSIGNAL);
        char answer[256];
        // The server answers and hangs up at once: the read ends, with or without the answer.
        const ssize_t n = ::recv(fd, answer, sizeof(answer), 0);
        if (n > 0) (void)!::write(pipeFds[1], answer, static_cast<std::size_t>(n));
        ::_exit(0);
    }
    ::close(pipeFds[1]);
    std::string answer;
    char chunk[256];
    ssize_t n;
    while ((n = ::read(pipeFds[0], chunk, sizeof(chunk))) > 0) answer.append(chunk, static_cast<std::size_t>(n));
    ::close(pipeFds[0]);
    ::chmod(runtimeDirectory().c_str(), 0700);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(startsWith(answer, "error not permitted")) << answer;
    EXPECT_TRUE(startsWith(ask(socket_, "status"), "ok reader=0 card=t1-class-ab")) << "the card stayed in";
}

TEST_F(ControlSocket, TheToolsClientSaysWhatTheHandlerAnswers) {
    open("");
    const std::string socket = " --socket " + socket_;
    const struct {
        std::string arguments;
        int code;
        const char* output;  // its beginning
    } cases[] = {
        {"pcsc insert t1-class-ab" + socket, 0, "ok card t1-class-ab in reader 0"},
        {"pcsc fault latency 5 count=2 after=1" + socket, 0, "ok fault latency armed on reader 0"},
        {"pcsc fault clear" + socket, 0, "ok faults cleared"},
        {"pcsc status" + socket, 0, "ok reader=0 card=t1-class-ab"},
        {"pcsc eject" + socket, 1, "error unknown request 'eject'"},
        {"pcsc fault latency soon" + socket, 1, "error bad milliseconds"},
        // A profile file goes by its absolute path: the daemon is elsewhere.
        {"pcsc remove" + socket, 0, "ok card removed"},
        {"pcsc insert no-such-dir/card" + socket, 1, "error "},
        {"pcsc status --socket " + directory_ + "/nobody.sock", 2, "vk7310: cannot reach the handler's control socket"},
    };
    for (const auto& c : cases) {
        const ToolRun run = runTool(c.arguments);
        EXPECT_EQ(run.code, c.code) << c.arguments << ": " << run.output;
        EXPECT_TRUE(startsWith(run.output, c.output)) << c.arguments << ": " << run.output;
    }
    const ToolRun relative = runTool("pcsc insert no-such-dir/card" + socket);
    EXPECT_NE(relative.output.find(fs::current_path().string() + "/no-such-dir/card"), std::string::npos)
        << relative.output;
}

}  // namespace
