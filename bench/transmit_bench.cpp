// APDUs per second through the caller's side: IOCTL_SMARTCARD_TRANSMIT to the loaded driver, the
// library and the emulated reader and card, on the virtual clock with a card that answers at
// once, so that what is measured is the software's own cost. T=0 and T=1 in short-APDU mode,
// and T=1 block by block (TPDU mode), each with a 5-byte and a 255-byte response.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "driver/driver_entry.h"
#include "emu/card/card.h"
#include "emu/reader/reader.h"
#include "nt/caller.h"
#include "nt/clock.h"
#include "nt/io_manager.h"
#include "nt/port_bus.h"
#include "nt/registry.h"
#include "board/platform_setup.h"
#include <smclib.h>

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kPortBase = 0x300;
// T=0 at the default rate; T=0 and T=1 with IFSC 254 (the built-in t1-class-ab card).
const Bytes kT0Atr = {0x3B, 0x02, 0x14, 0x50};
const Bytes kT1Atr = {0x3B, 0x94, 0x18, 0x80, 0xB1, 0xFE, 0x45, 0x1F, 0x03, 0x54, 0x31, 0x41, 0x42, 0x7C};

Bytes ulong(ULONG value) {
    Bytes b(sizeof value);
    std::memcpy(b.data(), &value, sizeof value);
    return b;
}

// One reader with a card whose every answer is `data` bytes and 90 00, the driver loaded, the
// card powered and the protocol selected.
struct Exchanging {
    // No wire time: what is measured is the software's own cost.
    std::unique_ptr<emu::Reader> reader = std::make_unique<emu::Reader>(noWireTime());
    PDRIVER_OBJECT driver = nullptr;
    host::io::Handle handle = 0;
    bool ready = false;

    static emu::ReaderConfig noWireTime() {
        emu::ReaderConfig config;
        config.wireTime = false;
        return config;
    }

    Exchanging(const Bytes& atr, ULONG protocol, std::size_t data) {
        host::useVirtualClock();
        host::registry::clear();
        host::mapPorts(kPortBase, 3, *reader);
        vk7310::setDiscoveryValue(0, vk7310::portDescriptor({{kPortBase, 3}}));
        auto card = std::make_shared<emu::Card>();
        card->setAtr(atr);
        card->setBlockAnswer([data](std::span<const std::uint8_t>) {
            Bytes answer(data, 0x5A);
            answer.push_back(0x90);
            answer.push_back(0x00);
            return answer;
        });
        reader->insertCard(card);
        driver = host::io::loadDriver(DriverEntry, u"vk7310").driver;
        const auto links = host::io::symbolicLinks();
        if (driver == nullptr || links.empty()) return;
        handle = host::io::open(links.front().name).handle;
        if (handle == 0) return;
        host::io::deviceIoControl(handle, IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
        const auto power = host::io::deviceIoControl(handle, IOCTL_SMARTCARD_POWER, ulong(SCARD_COLD_RESET), 64);
        const auto selected = host::io::deviceIoControl(handle, IOCTL_SMARTCARD_SET_PROTOCOL, ulong(protocol), 4);
        ready = NT_SUCCESS(power.status) && NT_SUCCESS(selected.status);
    }
    ~Exchanging() {
        if (handle) host::io::close(handle);
        if (driver) host::io::unloadDriver(driver);
        host::unmapPorts(*reader);
        host::registry::clear();
    }
};

// range(0): the response length with its status word; range(1): 1 for TPDU mode.
template <ULONG kProtocol>
void BM_Transmit(benchmark::State& state) {
    const std::size_t response = static_cast<std::size_t>(state.range(0));
    const bool tpdu = state.range(1) != 0;
    Exchanging bench(kProtocol == SCARD_PROTOCOL_T0 ? kT0Atr : kT1Atr, kProtocol, response - 2);
    if (!bench.ready) {
        state.SkipWithError("the card did not get ready");
        return;
    }
    // READ BINARY with Le the response's data; an extended Le above what one reader message
    // carries puts T=1 into TPDU mode for good, the later short commands included.
    Bytes input = ulong(kProtocol);
    const Bytes pci = ulong(sizeof(SCARD_IO_REQUEST));
    input.insert(input.end(), pci.begin(), pci.end());
    if (tpdu) {
        const Bytes extended = {0x00, 0xB0, 0x00, 0x00, 0x00, 0x02, 0x00};
        Bytes first = input;
        first.insert(first.end(), extended.begin(), extended.end());
        host::io::deviceIoControl(bench.handle, IOCTL_SMARTCARD_TRANSMIT, first, 1024);
    }
    const Bytes apdu = {0x00, 0xB0, 0x00, 0x00, static_cast<std::uint8_t>(response - 2)};
    input.insert(input.end(), apdu.begin(), apdu.end());
    const std::size_t out = sizeof(SCARD_IO_REQUEST) + response;
    for (auto _ : state) {
        const auto io = host::io::deviceIoControl(bench.handle, IOCTL_SMARTCARD_TRANSMIT, input, out);
        if (io.status != STATUS_SUCCESS || io.output.size() != out) {
            state.SkipWithError("a transmit failed");
            break;
        }
    }
    state.counters["apdus/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

BENCHMARK_TEMPLATE(BM_Transmit, SCARD_PROTOCOL_T0)->ArgNames({"response", "tpdu"})->Args({5, 0})->Args({255, 0});
BENCHMARK_TEMPLATE(BM_Transmit, SCARD_PROTOCOL_T1)
    ->ArgNames({"response", "tpdu"})
    ->Args({5, 0})
    ->Args({255, 0})
    ->Args({5, 1})
    ->Args({255, 1});

}  // namespace
