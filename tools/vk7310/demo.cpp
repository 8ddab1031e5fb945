// The demonstration: boots the emulated platform, maps one emulated reader with a card in its
// slot, and sends one slot-status exchange through the driver's port transport, showing the
// command and the reply with their decoded header fields.
#include "demo.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "emu/ccid/ccid.h"
#include "emu/reader/reader.h"
#include "format.h"
#include "link/port_transport.h"
#include "nt/port_bus.h"
#include "nt/status_names.h"
#include "nt/verifier.h"
#include "records/reader_extension.h"

namespace vk7310 {
namespace {

constexpr ULONG kPortBase = 0x300;

void showMessage(const char* direction, const UCHAR* bytes, ULONG length) {
    std::printf("  %s %s\n", direction, hex(bytes, length).c_str());
    std::printf("    %s\n", emu::ccid::describeMessage({bytes, length}).c_str());
}

}  // namespace

int runDemo() {
    emu::Reader reader;
    reader.insertCard();
    if (!host::mapPorts(kPortBase, 3, reader)) {
        std::fprintf(stderr, "vk7310: ports 0x%X-0x%X are taken\n", kPortBase, kPortBase + 2);
        return 1;
    }
    std::printf("vk7310 demo: one emulated reader at ports 0x%X-0x%X, a card in its slot\n\n", kPortBase,
                kPortBase + 2);

    // The driver's two records as device start leaves them for the transport.
    auto readerExtension = std::make_unique<READER_EXTENSION>();
    std::memset(readerExtension.get(), 0, sizeof(READER_EXTENSION));
    readerExtension->PortBase = kPortBase;
    readerExtension->ReplyTimeout = 3;
    SMARTCARD_EXTENSION smartcard{};
    smartcard.ReaderExtension = readerExtension.get();

    UCHAR command[10] = {emu::ccid::PC_to_RDR_GetSlotStatus};
    UCHAR reply[10] = {};
    ULONG replyLength = 0;
    std::printf("PC_to_RDR_GetSlotStatus through the port transport\n");
    showMessage(">", command, sizeof(command));
    NTSTATUS status =
        BusSpecificCCIDSendReceive(&smartcard, command, sizeof(command), reply, sizeof(reply), &replyLength);
    if (NT_SUCCESS(status)) showMessage("<", reply, replyLength);
    std::printf("  status %s, %u bytes\n", host::describeStatus(status).c_str(), static_cast<unsigned>(replyLength));
    host::unmapPorts(reader);

    auto findings = host::verifier::takeViolations();
    for (const auto& v : findings) std::printf("verifier: %s: %s\n", host::verifier::checkName(v.check), v.detail.c_str());
    return NT_SUCCESS(status) && findings.empty() ? 0 : 1;
}

}  // namespace vk7310
