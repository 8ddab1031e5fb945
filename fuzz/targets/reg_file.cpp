// .reg files as the registry loader reads them, then the driver's reading of what they set. A
// file either loads whole or is refused with one line saying where and why, leaving the
// registry as it was; what loads is exported and read back to the same tree. The driver is
// then loaded against that registry (the discovery value of a plugged reader included, which
// a file may replace) and asked for a reset, a protocol and an exchange, so that every
// configuration value it reads on the way meets what the file set.
//
// The card in the reader is named by a comment line "; card=PROFILE" (a built-in profile;
// "default" without one), so a seed stays a plain .reg file.
//
// A driver run takes milliseconds where a parse takes microseconds, and most files that load
// differ from one seen before only where the driver never looks. On the virtual clock the run
// is a function of the card and of the values the driver reads, so it is made once for each
// such combination a process meets (the first time, as a lone input reproduces it).
#include <ntddk.h>
#include <smclib.h>

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <unordered_set>
#include <string_view>
#include <vector>

#include "board/board.h"
#include "cards/profile.h"
#include "fuzz_target.h"
#include "nt/caller.h"
#include "nt/event_log.h"
#include "nt/fault_injection.h"
#include "nt/reg_file.h"
#include "nt/registry.h"

namespace {

namespace reg = host::registry;

constexpr std::array<std::string_view, 2> kRoots = {reg::kMachineRoot, reg::kUserRoot};

std::string cardOf(std::string_view text) {
    constexpr std::string_view kMark = "\n; card=";
    const std::size_t at = text.find(kMark);
    if (at == std::string_view::npos) return "default";
    std::string_view name = text.substr(at + kMark.size());
    name = name.substr(0, name.find_first_of("\r\n"));
    for (const auto& builtin : vk7310::builtinProfiles()) {
        if (builtin.name != name) continue;
        // A remote card is served by a program on the real clock; this board runs on the virtual one.
        const auto profile = vk7310::loadProfile(builtin.name).profile;
        return profile && profile->kind != "remote" ? builtin.name : "default";
    }
    return "default";
}

constexpr std::string_view kDriverKey = "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Veskarn";
constexpr std::string_view kDiscoveryKey = "\\Registry\\Machine\\HARDWARE\\DESCRIPTION\\System\\PCMCIA PCCARDs";
constexpr std::size_t kRunsRemembered = 1 << 16;

void appendTree(std::string& out, std::string_view key) {
    const std::optional<reg::Tree> tree = reg::snapshot(key);
    if (!tree) {
        out += "-|";
        return;
    }
    for (const reg::TreeKey& k : tree->keys) {
        out += k.path + "|";
        for (const reg::Value& v : k.values) {
            out += v.name + "=" + std::to_string(v.type) + ":";
            out.append(v.data.begin(), v.data.end());
            out += '|';
        }
    }
}

// Everything the driver may read from the registry (its key with the keys below it, and the
// discovery values), and the card: what a driver run depends on.
std::string driverView(const std::string& card) {
    std::string view = card + "|";
    appendTree(view, kDriverKey);
    appendTree(view, kDiscoveryKey);
    return view;
}

// True the first time this process meets `view`.
bool firstRunOf(const std::string& view) {
    static std::unordered_set<std::string> seen;
    if (seen.size() >= kRunsRemembered) seen.clear();
    return seen.insert(view).second;
}

std::vector<std::optional<reg::Tree>> registryNow() {
    std::vector<std::optional<reg::Tree>> trees;
    for (std::string_view root : kRoots) trees.push_back(reg::snapshot(root));
    return trees;
}

void checkRefusal(const reg::RegFileResult& loaded, const std::vector<std::optional<reg::Tree>>& before) {
    if (loaded.message.empty()) vkfuzz::fail("a refused file without a reason");
    if (loaded.message.find('\n') != std::string::npos) vkfuzz::fail("a reason of more than one line");
    if (loaded.line > 0 && !loaded.message.starts_with("line " + std::to_string(loaded.line) + ": "))
        vkfuzz::fail("a reason that does not name its line: " + loaded.message);
    if (registryNow() != before) vkfuzz::fail("a refused file changed the registry: " + loaded.message);
}

// What loaded, written out and read back into an empty registry, is the same tree.
void checkRoundTrip() {
    const auto loaded = registryNow();
    std::vector<std::string> texts;
    for (std::string_view root : kRoots) {
        const std::optional<std::string> text = reg::exportKey(root);
        if (!text) return vkfuzz::fail("a root key cannot be exported");
        texts.push_back(*text);
    }
    reg::clear();
    for (const std::string& text : texts) {
        const reg::RegFileResult back = reg::loadRegText(text);
        if (!back) return vkfuzz::fail("an exported key does not load again: " + back.message + "\n" + text);
    }
    if (registryNow() != loaded) vkfuzz::fail("an exported key loads again as another tree");
}

void expectCompleted(const host::io::IoResult& io, std::size_t room, const char* what) {
    if (io.status == STATUS_PENDING) vkfuzz::fail(std::string(what) + " left pending");
    if (io.output.size() > room || io.information > room)
        vkfuzz::fail(std::string(what) + " answered more than was asked for");
}

// A reset, both protocols offered, and one command: each reads its share of the configuration.
void useReader(vk7310::Board& board) {
    const auto opened = board.open(vk7310::Board::readerLink(0));
    if (!NT_SUCCESS(opened.status)) return;
    const auto power = host::io::deviceIoControl(opened.handle, IOCTL_SMARTCARD_POWER,
                                                 vkfuzz::ulongBytes(SCARD_COLD_RESET), MAXIMUM_ATR_LENGTH);
    expectCompleted(power, MAXIMUM_ATR_LENGTH, "a cold reset");
    if (!NT_SUCCESS(power.status)) return;
    const auto protocol =
        host::io::deviceIoControl(opened.handle, IOCTL_SMARTCARD_SET_PROTOCOL,
                                  vkfuzz::ulongBytes(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1), sizeof(ULONG));
    expectCompleted(protocol, sizeof(ULONG), "a protocol selection");
    if (!NT_SUCCESS(protocol.status) || protocol.output.size() != sizeof(ULONG)) return;
    SCARD_IO_REQUEST header{};
    std::memcpy(&header.dwProtocol, protocol.output.data(), sizeof(ULONG));
    header.cbPciLength = sizeof(header);
    std::vector<std::uint8_t> input(sizeof(header));
    std::memcpy(input.data(), &header, sizeof(header));
    for (std::uint8_t b : {0x00, 0x84, 0x00, 0x00, 0x08}) input.push_back(b);
    const std::size_t room = sizeof(header) + 258;
    expectCompleted(host::io::deviceIoControl(opened.handle, IOCTL_SMARTCARD_TRANSMIT, input, room), room,
                    "a transmit");
}

// Loads the file on a board with one reader, and the driver against what it loaded.
void loadOnBoard(std::string_view text) {
    vk7310::Board::Options options;
    options.endWaitsNothingCanEnd = true;
    options.exchangeLogCapacity = 64;
    vk7310::Board board(options);
    if (!board.plug({}).reader) vkfuzz::fail("no reader could be plugged");
    const std::string card = cardOf(text);
    if (const auto inserted = board.insertCard(0, card); !inserted.error.empty()) vkfuzz::fail(inserted.error);
    const auto discovery = reg::snapshot(kDiscoveryKey);

    const auto before = registryNow();
    const reg::RegFileResult loaded = reg::loadRegBytes(text);
    if (!loaded) {
        checkRefusal(loaded, before);
    } else {
        if (!loaded.message.empty()) vkfuzz::fail("a file that loaded, with an error: " + loaded.message);
        checkRoundTrip();
        if (firstRunOf(driverView(card))) {
            const NTSTATUS status = board.loadDriver();
            if (status != STATUS_SUCCESS && status != STATUS_UNSUCCESSFUL)
                vkfuzz::fail("DriverEntry returned " + std::to_string(status));
            if (NT_SUCCESS(status)) useReader(board);
        }
    }
    // A discovery value the file changed may send the driver to ports no reader owns, as a
    // wrong entry would on a machine; the platform notes each such access.
    const bool portsMoved = reg::snapshot(kDiscoveryKey) != discovery;
    for (const std::string& finding : board.finish()) {
        if (portsMoved && finding.starts_with("UnmappedPort: ")) continue;
        vkfuzz::fail("verifier: " + finding);
    }
}

}  // namespace

VK_FUZZ_TARGET(reg_file) {
    reg::clear();
    host::eventlog::clear();
    host::faults::disarmAll();
    loadOnBoard(std::string_view(reinterpret_cast<const char*>(data), size));
    vkfuzz::expectPlatformClean("reg_file");
    reg::clear();
    host::eventlog::clear();
    return 0;
}
