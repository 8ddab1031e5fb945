// End-to-end: the vk7310 command's demonstration runs, exchanges with the emulated reader and
// shows the decoded reply.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

#include <sys/wait.h>

namespace {

struct ToolRun {
    int status = -1;
    std::string output;
};

ToolRun runTool(const std::string& arguments) {
    ToolRun run;
    const std::string command = std::string(VK7310_TOOL_PATH) + " " + arguments + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return run;
    std::array<char, 4096> buffer;
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) run.output.append(buffer.data(), n);
    run.status = pclose(pipe);
    return run;
}

TEST(Vk7310Tool, DemoShowsTheSlotStatusExchange) {
    const ToolRun run = runTool("demo");
    EXPECT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("> 65 00 00 00 00 00 00 00 00 00"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("RDR_to_PC_SlotStatus"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("STATUS_SUCCESS (0x00000000), 10 bytes"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("verifier:"), std::string::npos) << run.output;
}

TEST(Vk7310Tool, UnknownCommandIsAUsageError) {
    const ToolRun run = runTool("frobnicate");
    EXPECT_EQ(WEXITSTATUS(run.status), 2);
    EXPECT_NE(run.output.find("usage:"), std::string::npos);
}

}  // namespace
