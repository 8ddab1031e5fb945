// The handler's capture setting: the channel's CCID traffic in the file the device name names,
// read back by tshark as the tool's captures are, and the file's creation, which runs as the
// daemon's root and so takes nothing that is already at the path.
// tshark is a build dependency (scripts/deps.sh); without it these tests fail, they do not skip.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "handler_library.h"

namespace {

namespace fs = std::filesystem;
using vk7310::pcsc::test::handler;
using vk7310::pcsc::test::logHas;
using vk7310::pcsc::test::runtimeDirectory;
using vk7310::pcsc::test::takeLog;
using Bytes = std::vector<unsigned char>;

constexpr DWORD kLun = 0x30000;
const Bytes kSelect2F00 = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x2F, 0x00};
constexpr int kPowerOn = 0x62;
constexpr int kPowerOff = 0x63;
constexpr int kXfrBlock = 0x6F;

std::string shellOutput(const std::string& command) {
    std::string out;
    std::FILE* pipe = ::popen((command + " 2>/dev/null").c_str(), "r");
    if (!pipe) return out;
    char chunk[4096];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof(chunk), pipe)) > 0) out.append(chunk, n);
    ::pclose(pipe);
    return out;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// The CCID messages tshark decodes from a capture, in order: their type, and the bytes a
// transfer block carries, as hex.
struct Message {
    int type;
    std::string data;
};
std::vector<Message> ccidMessages(const std::string& pcap) {
    std::vector<Message> out;
    std::istringstream lines(shellOutput(
        "tshark -r " + pcap + " -Y usbccid -T fields -E separator=, -e usbccid.bMessageType -e data.data"));
    for (std::string line; std::getline(lines, line);) {
        const auto comma = line.find(',');
        const std::string type = line.substr(0, comma);
        if (type.empty()) continue;
        out.push_back({static_cast<int>(std::stoul(type, nullptr, 16)),
                       comma == std::string::npos ? "" : line.substr(comma + 1)});
    }
    return out;
}

// What the enumeration says of the device, as tshark decodes it.
std::string usbDevice(const std::string& pcap) {
    return shellOutput("tshark -r " + pcap +
                       " -Y usb.idProduct -T fields -e usb.device_address -e usb.idVendor -e usb.idProduct "
                       "-e usb.bcdDevice");
}

class CaptureSetting : public ::testing::Test {
protected:
    const vk7310::pcsc::test::Handler& h = handler();

    void SetUp() override {
        ASSERT_NE(h.library, nullptr);
        ASSERT_NE(shellOutput("tshark --version").find("TShark"), std::string::npos)
            << "tshark is not installed: it reads the captures back in this test (scripts/deps.sh installs "
               "it)";
        std::string pattern = runtimeDirectory() + "/capture-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        directory_ = pattern;
        takeLog();
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(directory_, ignored);
    }

    RESPONSECODE create(const std::string& settings) {
        std::string name = "vk7310:control=none:" + settings;
        return h.createByName(kLun, name.data());
    }

    std::string directory_;
};

TEST_F(CaptureSetting, TheChannelsTrafficIsCapturedAsTheToolCapturesIt) {
    const std::string pcap = directory_ + "/reader.pcap";
    ASSERT_EQ(create("card=t1-class-ab:readers=2:unit=1:pcap=" + pcap), IFD_SUCCESS)
        << ::testing::PrintToString(takeLog());
    EXPECT_TRUE(logHas(takeLog(), "Lun " + std::to_string(kLun) + ": CCID traffic captured to " + pcap));
    struct stat st {};
    ASSERT_EQ(::lstat(pcap.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    unsigned char atr[MAX_ATR_SIZE];
    DWORD atrLength = sizeof(atr);
    ASSERT_EQ(h.power(kLun, IFD_POWER_UP, atr, &atrLength), IFD_SUCCESS);
    ASSERT_EQ(h.setProtocol(kLun, SCARD_PROTOCOL_T1, 0, 0, 0, 0), IFD_SUCCESS);
    unsigned char reply[64];
    DWORD replyLength = sizeof(reply);
    SCARD_IO_HEADER pci{SCARD_PROTOCOL_T1, 8};
    ASSERT_EQ(h.transmit(kLun, pci, const_cast<unsigned char*>(kSelect2F00.data()),
                         static_cast<DWORD>(kSelect2F00.size()), reply, &replyLength, nullptr),
              IFD_SUCCESS);
    // As the daemon ends with a reader: the card powered down, then the channel closed, after
    // which the file is whole.
    atrLength = 0;
    ASSERT_EQ(h.power(kLun, IFD_POWER_DOWN, nullptr, &atrLength), IFD_SUCCESS);
    ASSERT_EQ(h.close(kLun), IFD_SUCCESS);
    EXPECT_FALSE(logHas(takeLog(), "capture:"));

    // The power-up, then the transmit's block carrying the APDU, then the power-down.
    const auto messages = ccidMessages(pcap);
    std::size_t powerOn = messages.size(), select = messages.size(), powerOff = messages.size();
    for (std::size_t i = 0; i < messages.size(); ++i) {
        if (messages[i].type == kPowerOn && powerOn == messages.size()) powerOn = i;
        if (messages[i].type == kXfrBlock && messages[i].data.find("00a4000c022f00") != std::string::npos)
            select = i;
        if (messages[i].type == kPowerOff) powerOff = i;
    }
    std::string seen;
    for (const auto& m : messages) seen += std::to_string(m.type) + ":" + m.data + " ";
    EXPECT_LT(powerOn, select) << seen;
    EXPECT_LT(select, powerOff) << seen;
    EXPECT_LT(powerOff, messages.size()) << seen;
    EXPECT_EQ(shellOutput("tshark -r " + pcap + " -Y _ws.malformed"), "") << "malformed packets";
    EXPECT_NE(shellOutput("tshark -r " + pcap + " -Y usb.bInterfaceClass==0x0b -T fields -e frame.number"),
              "")
        << "no configuration with a smart card interface";

    // The same reader captured by the tool is the same device on the bus.
    const std::string script = directory_ + "/plug.vk";
    writeFile(script, "reader plug\nreader plug\n");
    const std::string toolPcap = directory_ + "/tool.pcap";
    ASSERT_EQ(
        std::system(
            (std::string(VK_TOOL_PATH) + " run " + script + " --pcap " + toolPcap + " >/dev/null").c_str()),
        0);
    std::istringstream toolDevices(usbDevice(toolPcap));
    std::string first, second;
    std::getline(toolDevices, first);
    std::getline(toolDevices, second);
    EXPECT_FALSE(second.empty()) << "the tool's two readers";
    EXPECT_EQ(usbDevice(pcap), second + "\n")
        << "the handler's capture holds its unit's reader alone, as the tool has it";
}

TEST_F(CaptureSetting, OnlyAFreePathOrAPlainFileOfItsOwnIsTaken) {
    const std::string target = directory_ + "/someone-elses";
    writeFile(target, "not ours");
    const std::string link = directory_ + "/link.pcap";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    const std::string dangling = directory_ + "/dangling.pcap";
    const std::string nowhere = directory_ + "/made-through-the-link";
    ASSERT_EQ(::symlink(nowhere.c_str(), dangling.c_str()), 0);
    const std::string hardLink = directory_ + "/hard-link.pcap";
    ASSERT_EQ(::link(target.c_str(), hardLink.c_str()), 0);
    const std::string fifo = directory_ + "/fifo.pcap";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        std::string path;
        std::string why;
    };
    std::vector<Case> cases = {
        {link, "Too many levels of symbolic links"},
        {dangling, "Too many levels of symbolic links"},
        {hardLink, "a file with other names (hard links)"},
        {fifo, "No such device or address"},  // no reader on it: the open fails before any check
        {directory_, "Is a directory"},
        {directory_ + "/no-such-folder/x.pcap", "No such file or directory"},
    };
    // Another user's file can only be made by root, as the daemon runs.
    const std::string othersFile = directory_ + "/others.pcap";
    if (::geteuid() == 0) {
        writeFile(othersFile, "another user's");
        ASSERT_EQ(::chown(othersFile.c_str(), 65534, 65534), 0);
        cases.push_back({othersFile, "a file of another user"});
    }
    for (const auto& c : cases) {
        EXPECT_EQ(create("card=t1-class-ab:pcap=" + c.path), IFD_COMMUNICATION_ERROR) << c.path;
        const auto log = takeLog();
        EXPECT_TRUE(logHas(log, "pcap: cannot create '" + c.path + "': " + c.why))
            << ::testing::PrintToString(log);
    }
    EXPECT_EQ(readFile(target), "not ours");
    EXPECT_FALSE(fs::exists(nowhere)) << "a file was made through the dangling link";
    if (::geteuid() == 0) {
        EXPECT_EQ(readFile(othersFile), "another user's");
    }

    // Its own earlier capture is emptied and written again, as after a restart of the daemon.
    const std::string earlier = directory_ + "/earlier.pcap";
    writeFile(earlier, "an older capture, longer than a pcap file header");
    ASSERT_EQ(::chmod(earlier.c_str(), 0644), 0);
    ASSERT_EQ(create("pcap=" + earlier), IFD_SUCCESS) << ::testing::PrintToString(takeLog());
    EXPECT_EQ(h.close(kLun), IFD_SUCCESS);
    EXPECT_FALSE(logHas(takeLog(), "verifier:"));
    const std::string written = readFile(earlier);
    EXPECT_EQ(written.find("older capture"), std::string::npos) << "the earlier file was not emptied";
    EXPECT_EQ(written.substr(0, 4), std::string("\x4d\x3c\xb2\xa1", 4)) << "no pcap header (nanosecond magic)";
    struct stat st {};
    ASSERT_EQ(::stat(earlier.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Nothing is left half set up: a path of its own opens the channel.
    ASSERT_EQ(create("pcap=" + directory_ + "/fresh.pcap"), IFD_SUCCESS)
        << ::testing::PrintToString(takeLog());
    EXPECT_EQ(h.close(kLun), IFD_SUCCESS);
    EXPECT_FALSE(logHas(takeLog(), "verifier:"));
}

}  // namespace
