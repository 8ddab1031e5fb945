// The interactive shell under a pseudo-terminal, as a user meets it: commands typed and
// answered, Tab completing command words and options, the history recalled with the up arrow
// and kept in its file, and an error that does not end the shell.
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
    explicit ShellTerminal(const std::string& historyFile) {
        struct winsize size = {40, 200, 0, 0};
        pid_ = forkpty(&fd_, nullptr, nullptr, &size);
        if (pid_ == 0) {
            setenv("VK7310_HISTORY", historyFile.c_str(), 1);
            setenv("TERM", "dumb", 1);
            execl(VK7310_TOOL_PATH, VK7310_TOOL_PATH, "shell", "--clock", "virtual", static_cast<char*>(nullptr));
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

}  // namespace
