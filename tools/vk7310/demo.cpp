// The demonstration: the embedded default set-up (a registry with one PC Card value, one
// emulated reader at ports 0x300-0x302), the driver loaded through DriverEntry, and an
// application's view of it: open the reader by its link, wait for a card while one is
// inserted, read the reader's attributes, wait for the card's removal, close, unload. Then
// the event log and the verifier's findings. With --trace the CCID traffic follows.
#include "demo.h"

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "driver/driver_entry.h"
#include "emu/ccid/traffic.h"
#include "emu/reader/reader.h"
#include "format.h"
#include "platform_setup.h"
#include "nt/caller.h"
#include "nt/clock.h"
#include "nt/event_log.h"
#include "nt/io_manager.h"
#include "nt/port_bus.h"
#include "nt/reg_file.h"
#include "nt/registry.h"
#include "nt/status_names.h"
#include "nt/verifier.h"
#include "records/device_extension.h"

namespace vk7310 {
namespace {

// The registry text below states the reader's ports on its own, so a change here needs a matching
// change there.
constexpr ULONG kPortBase = 0x300;

// One PC Card at ports 0x300-0x302, as the platform's PC Card support leaves it, and the
// driver's configuration key with its defaults.
constexpr const char* kDefaultRegistry = R"(REGEDIT4

[HKEY_LOCAL_MACHINE\HARDWARE\DESCRIPTION\System\PCMCIA PCCARDs]
"VSKDRV04"=hex(9):01,00,00,00,00,00,00,00,01,00,01,00,01,00,00,00,\
  01,01,01,00,00,03,00,00,00,00,00,00,03,00,00,00

[HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Control\Veskarn]
"GuardTime"=dword:00000000

[HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Control\Veskarn\CardInterface]
"Default"=dword:00000000
)";

// Indexes the table by the state's numeric value, so the order of the names is fixed: 2 gives
// SCARD_PRESENT. ULONG is unsigned, so the one bound check covers every value outside the table.
const char* stateName(ULONG state) {
    static const char* const names[] = {"SCARD_UNKNOWN", "SCARD_ABSENT",    "SCARD_PRESENT", "SCARD_SWALLOWED",
                                        "SCARD_POWERED", "SCARD_NEGOTIABLE", "SCARD_SPECIFIC"};
    return state < 7 ? names[state] : "?";
}

// A device name for people: its embedded zero characters shown as \0.
std::string printable(const std::u16string& name) {
    // Each 16-bit unit is cut to its low byte, which suits names made of ASCII characters. The
    // zero test comes first because a raw zero would end the text early once it is printed through
    // c_str().
    std::string out;
    for (char16_t c : name) out += c == 0 ? std::string("\\0") : std::string(1, static_cast<char>(c));
    return out;
}

// Lowest byte first, whatever the host's byte order: 0x00010203 becomes 03 02 01 00. This is the
// form in which showAttributes passes an attribute id to the driver.
std::vector<std::uint8_t> ulong(ULONG v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 24)};
}

// The reverse of ulong(). Missing high bytes count as zero, so 10 27 gives 0x2710 and an empty
// buffer gives 0; bytes after the fourth are ignored.
ULONG asUlong(const std::vector<std::uint8_t>& bytes) {
    ULONG v = 0;
    for (std::size_t i = 0; i < 4 && i < bytes.size(); ++i) v |= static_cast<ULONG>(bytes[i]) << (8 * i);
    return v;
}

// The value carries two decimal places: 105 becomes "1.05". The largest ULONG needs 11 characters
// and the terminator, so 16 bytes are enough.
std::string version(ULONG decimal) {
    char text[16];
    std::snprintf(text, sizeof(text), "%u.%02u", static_cast<unsigned>(decimal / 100),
                  static_cast<unsigned>(decimal % 100));
    return text;
}

// Prints what the driver already holds in its reader extension and sends no request, so it can run
// before the reader is opened.
void showReaderInformation(const READER_EXTENSION& r) {
    std::printf("  reader information, as device start read it: library %s, firmware %s build %u, variant %s%s\n",
                version(r.LibVersion).c_str(), version(r.FirmwareVersion).c_str(),
                static_cast<unsigned>(r.FirmwareBuild), r.ReaderVariantA ? "A" : "B",
                r.ReducedVariant ? " (reduced)" : "");
    std::printf("  descriptor: bVoltageSupport %u, dwDefaultClock %u kHz, dwMaximumClock %u kHz, dwDataRate %u,"
                " dwMaxDataRate %u, dwMaxIFSD %u, MaxMessageLength %u\n",
                r.bVoltageSupport, static_cast<unsigned>(r.dwDefaultClock), static_cast<unsigned>(r.dwMaximumClock),
                static_cast<unsigned>(r.dwDataRate), static_cast<unsigned>(r.dwMaxDataRate),
                static_cast<unsigned>(r.dwMaxIFSD), static_cast<unsigned>(r.MaxMessageLength));
}

// The request's status is not looked at. An output with no bytes reads as 0, which stateName shows
// as SCARD_UNKNOWN.
ULONG getState(host::io::Handle handle) {
    return asUlong(host::io::deviceIoControl(handle, IOCTL_SMARTCARD_GET_STATE, {}, 4).output);
}

void showAttributes(host::io::Handle handle) {
    // The text flag selects how the reply is decoded: as a string when set, otherwise as a
    // little-endian number through asUlong.
    struct Attribute {
        ULONG id;
        const char* name;
        bool text;
    };
    static const Attribute attributes[] = {
        {SCARD_ATTR_VENDOR_NAME, "vendor name", true},
        {SCARD_ATTR_VENDOR_IFD_TYPE, "IFD type", true},
        {SCARD_ATTR_VENDOR_IFD_VERSION, "IFD version", false},
        {SCARD_ATTR_VENDOR_IFD_SERIAL_NO, "IFD serial number", true},
        {SCARD_ATTR_CHANNEL_ID, "channel", false},
        {SCARD_ATTR_PROTOCOL_TYPES, "protocol types", false},
        {SCARD_ATTR_DEFAULT_CLK, "default clock (kHz)", false},
        {SCARD_ATTR_MAX_CLK, "maximum clock (kHz)", false},
        {SCARD_ATTR_DEFAULT_DATA_RATE, "default data rate (bit/s)", false},
        {SCARD_ATTR_MAX_DATA_RATE, "maximum data rate (bit/s)", false},
        {SCARD_ATTR_MAX_IFSD, "maximum IFSD", false},
        {SCARD_ATTR_ICC_PRESENCE, "card presence", false},
        {SCARD_ATTR_DEVICE_UNIT, "device unit", false},
    };
    std::printf("  attributes:\n");
    for (const auto& a : attributes) {
        // Every attribute gets the same 64 bytes of output room, numbers included.
        const auto r = host::io::deviceIoControl(handle, IOCTL_SMARTCARD_GET_ATTRIBUTE, ulong(a.id), 64);
        // A refused attribute shows its status in place of a value and the table goes on; the
        // demonstration's exit code does not depend on it.
        if (!NT_SUCCESS(r.status)) {
            std::printf("    %-26s %s\n", a.name, host::describeStatus(r.status).c_str());
            continue;
        }
        if (a.text) {
            std::string text(r.output.begin(), r.output.end());
            text = text.c_str();  // up to the terminating zero
            std::printf("    %-26s \"%s\"\n", a.name, text.c_str());
        } else {
            std::printf("    %-26s %u (0x%X)\n", a.name, static_cast<unsigned>(asUlong(r.output)),
                        static_cast<unsigned>(asUlong(r.output)));
        }
    }
}

// Sends a tracking request, makes the change it waits for, and shows how it ended.
void waitForChange(host::io::Handle handle, ULONG code, const char* what, const std::function<void()>& change) {
    // The request has to be outstanding before the card moves, and change() runs on this same
    // thread, so a blocking call here would never reach it.
    auto request = host::io::deviceIoControlOverlapped(handle, code, {}, 0);
    // Taken before change(), so the time shown includes the change itself as well as the driver's
    // reaction.
    const host::Nanos start = host::now();
    change();
    const bool done = request.wait(5 * host::kSecond);
    const double ms = static_cast<double>(host::now() - start) / host::kMillisecond;
    if (!done) {
        std::printf("  %s: not completed within 5 s\n", what);
        // Cancelling only asks for the end. The second wait has no limit, so the function does not
        // return, and the caller does not go on to close the handle, while the request is
        // outstanding.
        request.cancel();
        request.wait();
        return;
    }
    // The state is asked for only after the tracking request has ended, so it shows the reader
    // after the change. The outcome is printed but not handed back to runDemo.
    std::printf("  %s: %s after %.0f ms; state %s\n", what, host::describeStatus(request.result().status).c_str(),
                ms, stateName(getState(handle)));
}

void showTrace(emu::Reader& reader) {
    std::printf("\nCCID traffic\n");
    // The exchanges come from the emulated reader's own record, not from the driver. A command
    // without a reply prints its ">" line alone, and a reply is formatted together with the
    // command it answers.
    for (const auto& exchange : reader.registers().exchanges()) {
        std::printf("  > %s\n", emu::ccid::trafficLine(exchange.command).c_str());
        if (!exchange.reply.empty()) std::printf("  < %s\n", emu::ccid::trafficLine(exchange.reply, exchange.command).c_str());
    }
}

}  // namespace

// The order matters: registry and ports must be in place before DriverEntry runs, and the handle
// is closed before the driver is unloaded. The trace, event log and verifier output come after the
// unload, so they cover the whole run, and they are printed even when DriverEntry or the open
// fails.
int runDemo(const DemoOptions& options) {
    const auto loaded = host::registry::loadRegText(kDefaultRegistry);
    if (!loaded.ok) {
        std::fprintf(stderr, "vk7310: embedded registry: %s\n", loaded.message.c_str());
        return 1;
    }
    registerDriverMessages();
    // Lives until the function returns, so it outlasts both the driver and the port mapping that
    // refer to it.
    emu::Reader reader;
    if (!host::mapPorts(kPortBase, 3, reader)) {
        std::fprintf(stderr, "vk7310: ports 0x%X-0x%X are taken\n", kPortBase, kPortBase + 2);
        return 1;
    }
    std::printf("vk7310 demo: one PC Card value in the registry, one emulated reader at ports 0x%X-0x%X\n\n",
                kPortBase, kPortBase + 2);

    const auto driver = host::io::loadDriver(DriverEntry, u"vk7310");
    std::printf("DriverEntry: %s\n", host::describeStatus(driver.status).c_str());
    // From here on ok follows the two steps that decide the result, DriverEntry and the open;
    // later requests only print their status.
    bool ok = NT_SUCCESS(driver.status);
    if (ok) {
        for (PDEVICE_OBJECT device : host::io::devices(driver.driver)) {
            auto* ext = static_cast<PDEVICE_EXTENSION>(device->DeviceExtension);
            std::printf("  device %s\n", printable(host::io::deviceName(device)).c_str());
            showReaderInformation(*ext->SmartcardExtension.ReaderExtension);
        }
        // Goes through the first symbolic link, as an application would, rather than the device
        // name printed above.
        const auto links = host::io::symbolicLinks();
        const std::u16string link = links.empty() ? u"" : links.front().name;
        const auto opened = host::io::open(link);
        std::printf("\nopen %s: %s\n", printable(link).c_str(), host::describeStatus(opened.status).c_str());
        ok = NT_SUCCESS(opened.status);
        if (ok) {
            std::printf("  state %s\n", stateName(getState(opened.handle)));
            // The card inserted here stays in while the attributes are read, so card presence is
            // reported for a reader with a card; the removal below depends on it too.
            waitForChange(opened.handle, IOCTL_SMARTCARD_IS_PRESENT, "IS_PRESENT while a card is inserted",
                          [&] { reader.insertCard(); });
            showAttributes(opened.handle);
            waitForChange(opened.handle, IOCTL_SMARTCARD_IS_ABSENT, "IS_ABSENT while the card is removed",
                          [&] { reader.removeCard(); });
            std::printf("close: %s\n", host::describeStatus(host::io::close(opened.handle)).c_str());
        }
        host::io::unloadDriver(driver.driver);
        std::printf("driver unloaded\n");
    }

    if (options.trace) showTrace(reader);
    // Comes after the unload, when the driver no longer needs the ports, and before the reader
    // goes out of scope.
    host::unmapPorts(reader);

    std::printf("\nEvent log\n");
    const auto entries = host::eventlog::entries();
    if (entries.empty()) std::printf("  (empty)\n");
    for (const auto& e : entries) std::printf("  0x%08X %s", e.errorCode, host::eventlog::render(e).c_str());

    // Runs before the findings are taken, so that whatever it records is counted below, and after
    // the close and unload, when nothing should be left open.
    host::verifier::checkQuiescent();
    const auto findings = host::verifier::takeViolations();
    std::printf("\nVerifier: %zu finding%s\n", findings.size(), findings.size() == 1 ? "" : "s");
    for (const auto& v : findings) std::printf("  %s: %s\n", host::verifier::checkName(v.check), v.detail.c_str());
    // A finding turns the result into 1 even when the driver loaded and the reader opened.
    return ok && findings.empty() ? 0 : 1;
}

}  // namespace vk7310
