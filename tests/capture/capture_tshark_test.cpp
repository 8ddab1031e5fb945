// The tool's captures read back by tshark, as someone opening them in Wireshark would: every
// CCID message the tool's own trace shows must be decoded from the file as a CCID message of
// the same type, reader and status, with no option telling the analyser what the endpoints are.
// tshark is a build dependency (scripts/deps.sh); without it these tests fail, they do not skip.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "modes/modes.h"
#include "tools/tool_run.h"

namespace {

using Json = nlohmann::json;
// USB device number (the reader's number + 1), message type, bStatus (-1 for a command): how
// many such messages.
using Counts = std::map<std::tuple<int, int, int>, int>;

std::string shellOutput(const std::string& command) {
    std::string out;
    FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
    return out;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

bool tsharkInstalled() {
    return shellOutput("tshark --version").find("TShark") != std::string::npos;
}

class TempFile {
public:
    TempFile() {
        char name[] = "/tmp/vk7310-pcap-XXXXXX";
        const int fd = mkstemp(name);
        if (fd >= 0) close(fd);
        path_ = name;
        std::remove(path_.c_str());
    }
    ~TempFile() { std::remove(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// The messages of the trace's JSON lines. A time extension the reader's log could not keep
// would be in the capture only, so a run meant for comparison has none.
Counts traceCounts(const std::string& output) {
    Counts counts;
    std::istringstream lines(output);
    std::string line;
    while (std::getline(lines, line)) {
        const Json j = Json::parse(line, nullptr, false);
        if (j.is_discarded() || !j.is_object()) continue;
        EXPECT_NE(j.value("type", ""), "ccid_not_kept") << line;
        if (j.value("type", "") != "ccid") continue;
        const Json& h = j["header"];
        const int status = j["direction"] == "to_host" ? h.value("bStatus", -2) : -1;
        ++counts[{j["reader"].get<int>() + 1, h["bMessageType"].get<int>(), status}];
    }
    return counts;
}

int hexField(const std::string& s) {
    return s.empty() ? -1 : static_cast<int>(std::stoul(s, nullptr, 16));
}

// The same as tshark decodes them from the capture, keyed by USB device number.
Counts captureCounts(const std::string& pcap) {
    Counts counts;
    std::istringstream lines(shellOutput("tshark -r " + pcap +
                                         " -T fields -E separator=, -e usb.device_address "
                                         "-e usbccid.bMessageType -e usbccid.bStatus"));
    std::string line;
    while (std::getline(lines, line)) {
        std::vector<std::string> f;
        std::stringstream fields(line);
        for (std::string s; std::getline(fields, s, ',');) f.push_back(s);
        f.resize(3);
        if (f[1].empty()) continue;  // the enumeration, and the halves of transfers without data
        ++counts[{std::stoi(f[0]), hexField(f[1]), f[2].empty() ? -1 : std::stoi(f[2])}];
    }
    return counts;
}

std::string describe(const Counts& counts) {
    std::string out;
    for (const auto& [key, n] : counts) {
        char line[80];
        std::snprintf(line, sizeof line, "device %d type 0x%02X status %d: %d\n", std::get<0>(key), std::get<1>(key),
                      std::get<2>(key), n);
        out += line;
    }
    return out;
}

// What sets the analyser's CCID decoding going, and nothing it found malformed.
void expectCleanCcid(const std::string& pcap) {
    EXPECT_EQ(shellOutput("tshark -r " + pcap + " -Y _ws.malformed"), "") << "malformed packets";
    EXPECT_NE(shellOutput("tshark -r " + pcap + " -Y usb.bInterfaceClass==0x0b -T fields -e frame.number"), "")
        << "no configuration with a smart card interface";
}

class CaptureTshark : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(tsharkInstalled()) << "tshark is not installed: it reads the captures back in this test "
                                          "(scripts/deps.sh installs it, or apt-get install tshark)";
    }
};

TEST_F(CaptureTshark, DemoCaptureHoldsEveryMessageOfItsTraceAndIsTheSameEveryRun) {
    TempFile plain;
    const auto demo = vktest::runTool("demo --pcap " + plain.path());
    ASSERT_EQ(demo.exitCode, 0) << demo.output;

    // The demo turns its trace off around long reads; the same script with the trace on all
    // through shows every message, and must capture the very same bytes.
    std::string script;
    std::istringstream lines{std::string(vk7310::demoScript())};
    for (std::string line; std::getline(lines, line);) {
        if (line != "trace on" && line != "trace off") script += line + "\n";
    }
    vktest::ScriptFile file(script);
    TempFile traced;
    const auto run = vktest::runTool("run " + file.path() + " --json --trace --pcap " + traced.path(), false);
    ASSERT_EQ(run.exitCode, 0) << run.output.substr(0, 2000);
    const std::string bytes = readFile(plain.path());
    EXPECT_FALSE(bytes.empty());
    EXPECT_TRUE(bytes == readFile(traced.path())) << "the capture differs between two runs of the same script";

    const Counts trace = traceCounts(run.output);
    EXPECT_GE(trace.size(), 10u) << describe(trace);
    EXPECT_EQ(captureCounts(traced.path()), trace) << "trace:\n" << describe(trace);
    expectCleanCcid(traced.path());
}

TEST_F(CaptureTshark, EachReaderIsItsOwnDeviceAndTimeExtensionsAreCaptured) {
    vktest::ScriptFile file(R"(reader plug
reader plug
driver load
card insert t1-class-ab reader=0
card insert default reader=1
open 0
wait present
power cold
fault time-extensions 3 reader=0
power warm
expect status=STATUS_SUCCESS
open 1
wait present
power cold
close
close
)");
    TempFile pcap;
    const auto run = vktest::runTool("run " + file.path() + " --json --trace --pcap " + pcap.path(), false);
    ASSERT_EQ(run.exitCode, 0) << run.output.substr(0, 2000);
    const Counts trace = traceCounts(run.output);
    int extensions = 0;
    bool secondReader = false;
    for (const auto& [key, n] : trace) {
        if (std::get<2>(key) >= 0 && (std::get<2>(key) & 0xC0) == 0x80) extensions += n;
        secondReader = secondReader || std::get<0>(key) == 2;
    }
    EXPECT_EQ(extensions, 3) << describe(trace);
    EXPECT_TRUE(secondReader) << describe(trace);
    EXPECT_EQ(captureCounts(pcap.path()), trace) << "trace:\n" << describe(trace);
    expectCleanCcid(pcap.path());
}

TEST_F(CaptureTshark, ACaptureThatCannotBeWrittenStopsTheRunBeforeItStarts) {
    vktest::ScriptFile good("reader plug\n");
    const auto run = vktest::runTool("run " + good.path() + " --pcap /nonexistent-dir/x.pcap");
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_NE(run.output.find("--pcap: cannot create '/nonexistent-dir/x.pcap'"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("reader 0"), std::string::npos) << "nothing ran: " << run.output;

    // A script that cannot be parsed runs nothing and leaves no file.
    vktest::ScriptFile bad("reader plug nonsense=1\n");
    TempFile pcap;
    EXPECT_EQ(vktest::runTool("run " + bad.path() + " --pcap " + pcap.path()).exitCode, 2);
    EXPECT_EQ(readFile(pcap.path()), "");
    std::FILE* f = std::fopen(pcap.path().c_str(), "rb");
    EXPECT_EQ(f, nullptr) << "a file was created";
    if (f) std::fclose(f);
}

}  // namespace
