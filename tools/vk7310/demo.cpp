// The demonstration: boots the emulated platform, maps one emulated reader with a card in its
// slot, reads the reader's information and capabilities as device start does, and sends one
// slot-status exchange through the driver, showing what came back. With --trace every CCID
// message that crossed the wire is printed as well.
#include "demo.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "emu/ccid/ccid.h"
#include "emu/ccid/traffic.h"
#include "emu/reader/reader.h"
#include "format.h"
#include "link/ccid_commands.h"
#include "link/reader_escapes.h"
#include "nt/port_bus.h"
#include "nt/status_names.h"
#include "nt/verifier.h"
#include "records/reader_extension.h"

namespace vk7310 {
namespace {

constexpr ULONG kPortBase = 0x300;

const char* yesNo(UCHAR flag) { return flag ? "yes" : "no"; }

// 202 as "2.02".
std::string version(ULONG decimal) {
    char text[16];
    std::snprintf(text, sizeof(text), "%u.%02u", static_cast<unsigned>(decimal / 100),
                  static_cast<unsigned>(decimal % 100));
    return text;
}

void showReaderInformation(NTSTATUS status, const READER_EXTENSION& r) {
    std::printf("Reader information, as device start reads it\n");
    std::printf("  status %s\n", host::describeStatus(status).c_str());
    if (!NT_SUCCESS(status)) return;
    std::printf("  library %s, firmware %s build %u\n", version(r.LibVersion).c_str(),
                version(r.FirmwareVersion).c_str(), static_cast<unsigned>(r.FirmwareBuild));
    std::printf("  variant %s, reduced variant %s, SPI cards %s, eject %s\n", r.ReaderVariantA ? "A" : "B",
                yesNo(r.ReducedVariant), yesNo(r.SPISupported), yesNo(r.EjectSupported));
    std::printf("  bVoltageSupport %u, dwProtocols %u, dwDefaultClock %u kHz, dwMaximumClock %u kHz\n",
                r.bVoltageSupport, static_cast<unsigned>(r.dwProtocols), static_cast<unsigned>(r.dwDefaultClock),
                static_cast<unsigned>(r.dwMaximumClock));
    std::printf("  dwDataRate %u bit/s, dwMaxDataRate %u bit/s, bNumDataRatesSupported %u, dwMaxIFSD %u\n",
                static_cast<unsigned>(r.dwDataRate), static_cast<unsigned>(r.dwMaxDataRate),
                r.bNumDataRatesSupported, static_cast<unsigned>(r.dwMaxIFSD));
    std::printf("  dwFeatures 0x%08X, dwMaxCCIDMessageLength %u, MaxMessageLength %u\n\n",
                static_cast<unsigned>(r.dwFeatures), static_cast<unsigned>(r.dwMaxCCIDMessageLength),
                static_cast<unsigned>(r.MaxMessageLength));
}

void showSlotStatus(NTSTATUS status, const UCHAR* reply) {
    std::printf("Slot status\n");
    std::printf("  status %s\n", host::describeStatus(status).c_str());
    if (!NT_SUCCESS(status)) return;
    std::printf("  < %s\n", hex(reply, 10).c_str());
    std::printf("    %s\n\n", emu::ccid::describeMessage({reply, 10}).c_str());
}

void showTrace(emu::Reader& reader) {
    std::printf("CCID traffic\n");
    for (const auto& exchange : reader.registers().exchanges()) {
        std::printf("  > %s\n", emu::ccid::trafficLine(exchange.command).c_str());
        if (!exchange.reply.empty()) std::printf("  < %s\n", emu::ccid::trafficLine(exchange.reply, exchange.command).c_str());
    }
    std::printf("\n");
}

}  // namespace

int runDemo(const DemoOptions& options) {
    emu::Reader reader;
    reader.insertCard();
    if (!host::mapPorts(kPortBase, 3, reader)) {
        std::fprintf(stderr, "vk7310: ports 0x%X-0x%X are taken\n", kPortBase, kPortBase + 2);
        return 1;
    }
    std::printf("vk7310 demo: one emulated reader at ports 0x%X-0x%X, a card in its slot\n\n", kPortBase,
                kPortBase + 2);

    // The driver's two records as device creation leaves them for the reader link.
    auto readerExtension = std::make_unique<READER_EXTENSION>();
    std::memset(readerExtension.get(), 0, sizeof(READER_EXTENSION));
    readerExtension->PortBase = kPortBase;
    SMARTCARD_EXTENSION smartcard{};
    smartcard.ReaderExtension = readerExtension.get();

    const NTSTATUS information = GetCCIDReaderCapabilities(&smartcard);
    showReaderInformation(information, *readerExtension);

    UCHAR reply[10] = {};
    const NTSTATUS slot = PC_to_RDR_GetSlotStatus(&smartcard, reply);
    showSlotStatus(slot, reply);

    if (options.trace) showTrace(reader);
    host::unmapPorts(reader);

    auto findings = host::verifier::takeViolations();
    for (const auto& v : findings) std::printf("verifier: %s: %s\n", host::verifier::checkName(v.check), v.detail.c_str());
    return NT_SUCCESS(information) && NT_SUCCESS(slot) && findings.empty() ? 0 : 1;
}

}  // namespace vk7310
