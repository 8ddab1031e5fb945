// End-to-end: the vk7310 command's demonstration runs against the emulated reader, shows what
// the driver learned from it and, when asked, the decoded traffic.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

#include <sys/wait.h>

namespace {

// What one run of the tool left behind. `status` is the raw wait status from pclose, not the exit
// code, and stays -1 when no process could be started.
struct ToolRun {
    int status = -1;
    std::string output;
};

// Runs the tool through the shell, so `arguments` is split into words there. Standard error is
// merged into the output, which lets the tests look for usage messages in the same string.
ToolRun runTool(const std::string& arguments) {
    ToolRun run;
    const std::string command = std::string(VK7310_TOOL_PATH) + " " + arguments + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return run;
    std::array<char, 4096> buffer;
    size_t n;
    while ((n = fread(buffer.data(), 1, buffer.size(), pipe)) > 0) run.output.append(buffer.data(), n);
    // pclose waits for the tool to end, so it comes after the output was read to its end.
    run.status = pclose(pipe);
    return run;
}

TEST(Vk7310Tool, DemoLoadsTheDriverAndServesAnApplication) {
    const ToolRun run = runTool("demo");
    EXPECT_EQ(run.status, 0) << run.output;
    for (const char* line : {"DriverEntry: STATUS_SUCCESS (0x00000000)",
                             "library 1.03, firmware 2.02 build 7",
                             "dwDefaultClock 4800 kHz, dwMaximumClock 8000 kHz",
                             "IS_PRESENT while a card is inserted: STATUS_SUCCESS",
                             "state SCARD_SWALLOWED",
                             "vendor name                \"BRAVELT\"",
                             "IS_ABSENT while the card is removed: STATUS_SUCCESS",
                             "driver unloaded",
                             "Verifier: 0 findings"}) {
        // Each text is sought in the whole output; their order is not checked.
        EXPECT_NE(run.output.find(line), std::string::npos) << line << "\n" << run.output;
    }
    EXPECT_EQ(run.output.find("CCID traffic"), std::string::npos) << "no trace unless asked for";
}

TEST(Vk7310Tool, DemoTraceShowsEveryMessage) {
    const ToolRun run = runTool("demo --trace");
    EXPECT_EQ(run.status, 0) << run.output;
    // The later searches start at this heading, so a matching line printed before the trace does
    // not count.
    const auto trace = run.output.find("CCID traffic");
    ASSERT_NE(trace, std::string::npos) << run.output;
    EXPECT_NE(run.output.find("> PC_to_RDR_Escape", trace), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("< RDR_to_PC_Escape", trace), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("> PC_to_RDR_GetSlotStatus", trace), std::string::npos) << run.output;
}

TEST(Vk7310Tool, UnknownCommandIsAUsageError) {
    for (const char* arguments : {"frobnicate", "demo --loud", ""}) {
        const ToolRun run = runTool(arguments);
        // A normal exit with code 2 is encoded in the wait status, so it must be unpacked before
        // comparing. A failed start, -1, unpacks to 255 and fails here.
        EXPECT_EQ(WEXITSTATUS(run.status), 2) << arguments;
        EXPECT_NE(run.output.find("usage:"), std::string::npos) << arguments;
    }
}

}  // namespace
