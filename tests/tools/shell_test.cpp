// The interactive shell under a pseudo-terminal, as a user meets it: commands typed and
// answered, Tab completing command words, options and their values, the history recalled with
// the up arrow and kept in its file, an error that does not end the shell, Ctrl-C ending the
// command that runs or the line being typed, and Ctrl-L clearing the screen.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class ShellTerminal {
public:
    explicit ShellTerminal(const std::string& historyFile, const char* clock = "virtual") {
        struct winsize size = {40, 200, 0, 0};
        pid_ = forkpty(&fd_, nullptr, nullptr, &size);
        if (pid_ == 0) {
            setenv("VK7310_HISTORY", historyFile.c_str(), 1);
            setenv("TERM", "dumb", 1);
            execl(VK7310_TOOL_PATH, VK7310_TOOL_PATH, "shell", "--clock", clock, static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~ShellTerminal() {
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (fd_ >= 0) close(fd_);
    }
    bool started() const { return pid_ > 0; }

    void type(const std::string& keys) { ASSERT_EQ(write(fd_, keys.data(), keys.size()), static_cast<ssize_t>(keys.size())); }

    // Reads the screen until `text` appears after what earlier waits consumed; false after 20 s.
    bool waitFor(const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (screen_.find(text, consumed_) == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
            char buffer[4096];
            const ssize_t n = read(fd_, buffer, sizeof buffer);
            if (n <= 0) return false;
            screen_.append(buffer, static_cast<std::size_t>(n));
        }
        consumed_ = screen_.find(text, consumed_) + text.size();
        return true;
    }
    const std::string& screen() const { return screen_; }

    int exitCode() {
        int status = 0;
        if (waitpid(pid_, &status, 0) != pid_) return -1;
        exited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    bool exited_ = false;
    std::string screen_;
    std::size_t consumed_ = 0;
};

TEST(Vk7310Shell, TypedCommandsCompletionHistoryAndErrors) {
    char historyName[] = "/tmp/vk7310-history-XXXXXX";
    const int historyFd = mkstemp(historyName);
    ASSERT_GE(historyFd, 0);
    close(historyFd);

    {
        ShellTerminal shell(historyName);
        ASSERT_TRUE(shell.started());
        ASSERT_TRUE(shell.waitFor("vk7310> ")) << shell.screen();

        // Tab completes the group, then its command, then an option up to its "=".
        shell.type("rea\t");
        ASSERT_TRUE(shell.waitFor("reader ")) << shell.screen();
        shell.type("pl\t");
        ASSERT_TRUE(shell.waitFor("plug ")) << shell.screen();
        shell.type("por\t");
        ASSERT_TRUE(shell.waitFor("ports=")) << shell.screen();
        shell.type("0x300\r");
        ASSERT_TRUE(shell.waitFor("reader 0 at ports 0x300-0x302")) << shell.screen();
        ASSERT_TRUE(shell.waitFor("vk7310> ")) << shell.screen();

        shell.type("frobnicate\r");
        ASSERT_TRUE(shell.waitFor("error: unknown command 'frobnicate'")) << shell.screen();
        ASSERT_TRUE(shell.waitFor("vk7310> ")) << shell.screen();

        shell.type("driver load\r");
        ASSERT_TRUE(shell.waitFor("DriverEntry: 1 device")) << shell.screen();
        shell.type("open\r");
        ASSERT_TRUE(shell.waitFor("opened")) << shell.screen();
        shell.type("state\r");
        ASSERT_TRUE(shell.waitFor("SCARD_ABSENT")) << shell.screen();

        // Up arrow brings back the last command.
        ASSERT_TRUE(shell.waitFor("vk7310> ")) << shell.screen();
        shell.type("\x1b[A\r");
        ASSERT_TRUE(shell.waitFor("SCARD_ABSENT")) << shell.screen();

        // The vendor requests complete by their names after the group word.
        ASSERT_TRUE(shell.waitFor("vk7310> ")) << shell.screen();
        shell.type("vend\t");
        ASSERT_TRUE(shell.waitFor("vendor ")) << shell.screen();
        shell.type("fw\t");
        ASSERT_TRUE(shell.waitFor("fw-version ")) << shell.screen();
        shell.type("\r");
        ASSERT_TRUE(shell.waitFor("2.02 (202)")) << shell.screen();

        shell.type("exit\r");
        EXPECT_EQ(shell.exitCode(), 0) << shell.screen();
    }
    std::ifstream history(historyName);
    std::stringstream kept;
    kept << history.rdbuf();
    EXPECT_NE(kept.str().find("reader plug ports=0x300"), std::string::npos) << kept.str();
    EXPECT_NE(kept.str().find("driver load"), std::string::npos) << kept.str();
    std::remove(historyName);
}

class ShellSession : public ::testing::Test {
protected:
    void SetUp() override {
        const int fd = mkstemp(historyName_);
        ASSERT_GE(fd, 0);
        close(fd);
    }
    void TearDown() override { std::remove(historyName_); }
    const char* history() const { return historyName_; }

private:
    char historyName_[32] = "/tmp/vk7310-history-XXXXXX";
};

// On the real clock, so that nothing but Ctrl-C can end an hour's wait.
TEST_F(ShellSession, CtrlCEndsTheRunningCommandAndClearsTheLineNotTheShell) {
    ShellTerminal shell(history(), "real");
    ASSERT_TRUE(shell.started());
    ASSERT_TRUE(shell.waitFor("vk7310> ")) << shell.screen();
    shell.type("reader plug\r");
    ASSERT_TRUE(shell.waitFor("vk7310> ")) << shell.screen();
    shell.type("driver load\r");
    ASSERT_TRUE(shell.waitFor("DriverEntry: 1 device")) << shell.screen();
    ASSERT_TRUE(shell.waitFor("vk7310> ")) << shell.screen();
    shell.type("open\r");
    ASSERT_TRUE(shell.waitFor("opened")) << shell.screen();
    // Typed only at readline's own prompt: while a command runs the terminal echoes by itself,
    // and a Ctrl-C then would drop the line not yet read.
    ASSERT_TRUE(shell.waitFor("vk7310> ")) << shell.screen();

    // The line break readline prints once it has taken the line: the command runs from then.
    shell.type("wait present timeout=3600000\r");
    ASSERT_TRUE(shell.waitFor("timeout=3600000\r\n")) << shell.screen();
    shell.type("\x03");
    ASSERT_TRUE(shell.waitFor("error: interrupted (Ctrl-C) after ")) << shell.screen();
    ASSERT_TRUE(shell.waitFor("the present wait is left pending")) << shell.screen();
    ASSERT_TRUE(shell.waitFor("vk7310> ")) << shell.screen();
    shell.type("cancel\r");
    ASSERT_TRUE(shell.waitFor("the present wait ended with STATUS_CANCELLED")) << shell.screen();
    ASSERT_TRUE(shell.waitFor("vk7310> ")) << shell.screen();

    shell.type("sleep 3600000\r");
    ASSERT_TRUE(shell.waitFor("sleep 3600000\r\n")) << shell.screen();
    shell.type("\x03");
    ASSERT_TRUE(shell.waitFor("error: interrupted (Ctrl-C) after ")) << shell.screen();
    ASSERT_TRUE(shell.waitFor("vk7310> ")) << shell.screen();

    // At the prompt Ctrl-C drops what is typed: "stat" is gone, so "e" alone is no command.
    shell.type("stat");
    ASSERT_TRUE(shell.waitFor("stat")) << shell.screen();
    shell.type("\x03");
    ASSERT_TRUE(shell.waitFor("^C")) << shell.screen();
    ASSERT_TRUE(shell.waitFor("vk7310> ")) << shell.screen();
    shell.type("e\r");
    ASSERT_TRUE(shell.waitFor("error: unknown command 'e'")) << shell.screen();

    // The shell went on; the commands Ctrl-C ended did not do what they were asked.
    shell.type("exit\r");
    EXPECT_EQ(shell.exitCode(), 1) << shell.screen();
}

TEST_F(ShellSession, CompletesOptionValuesAndClearsTheScreen) {
    ShellTerminal shell(history());
    ASSERT_TRUE(shell.started());
    ASSERT_TRUE(shell.waitFor("vk7310> ")) << shell.screen();

    // A list value completes item by item.
    shell.type("reader plug caps=var\t");
    ASSERT_TRUE(shell.waitFor("caps=variant-a ")) << shell.screen();
    shell.type("\b,red\t");
    ASSERT_TRUE(shell.waitFor(",reduced-clock ")) << shell.screen();
    shell.type("\r");
    ASSERT_TRUE(shell.waitFor("capabilities variant-a,reduced-clock")) << shell.screen();
    ASSERT_TRUE(shell.waitFor("vk7310> ")) << shell.screen();

    shell.type("fault error ICC_MU\t");
    ASSERT_TRUE(shell.waitFor("ICC_MUTE ")) << shell.screen();
    shell.type("\r");
    ASSERT_TRUE(shell.waitFor("fault error armed on reader 0")) << shell.screen();
    ASSERT_TRUE(shell.waitFor("vk7310> ")) << shell.screen();

    shell.type("\x0c");
    ASSERT_TRUE(shell.waitFor("\x1b[H\x1b[2J")) << shell.screen();
    ASSERT_TRUE(shell.waitFor("vk7310> ")) << shell.screen();

    shell.type("exit\r");
    EXPECT_EQ(shell.exitCode(), 0) << shell.screen();
}

}  // namespace
