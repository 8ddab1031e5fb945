// How close a TRANSMIT's round trip comes to the time its card traffic takes on the wire, on the
// real clock: a T=1 card with TA1 96 (F 512, D 32) at the speed it and the reader agree on, the
// fastest card clock the reader offers (8 MHz), a card that answers at once; a SELECT and a 255-byte READ
// BINARY in short-APDU mode. The counter `ratio` is the mean round trip over the mean modelled
// wire time (1.00: the software adds nothing one can see).
#include <benchmark/benchmark.h>
#include <smclib.h>

#include <chrono>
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

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::uint32_t kPortBase = 0x300;
// T=1 only, TA1 96, IFSC 254, BWI 4, CWI 5.
const Bytes kFastT1Atr = {0x3B, 0x96, 0x96, 0x81, 0x31, 0xFE, 0x45, 0x54, 0x31, 0x46, 0x41, 0x53, 0x54, 0x6E};

constexpr const char* kConfigKey = "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Veskarn";

Bytes ulong(ULONG value) {
    Bytes b(sizeof value);
    std::memcpy(b.data(), &value, sizeof value);
    return b;
}

struct FastCard {
    std::unique_ptr<emu::Reader> reader;
    PDRIVER_OBJECT driver = nullptr;
    host::io::Handle handle = 0;
    bool ready = false;

    static std::unique_ptr<emu::Reader> makeReader(bool wireTime) {
        emu::Reader::Config config;
        config.wireTime = wireTime;
        return std::make_unique<emu::Reader>(config);
    }

    FastCard(std::size_t data, bool wireTime) : reader(makeReader(wireTime)) {
        host::useRealClock();
        host::registry::clear();
        host::mapPorts(kPortBase, 3, *reader);
        vk7310::setDiscoveryValue(0, vk7310::portDescriptor({{kPortBase, 3}}));
        // The fastest card clock the reader offers, 8 MHz, fixed by the driver's configuration.
        host::registry::setDword(kConfigKey, "MhzRequired", 0x80);
        auto card = std::make_shared<emu::Card>();
        card->setAtr(kFastT1Atr);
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
        const auto power =
            host::io::deviceIoControl(handle, IOCTL_SMARTCARD_POWER, ulong(SCARD_COLD_RESET), 64);
        const auto selected =
            host::io::deviceIoControl(handle, IOCTL_SMARTCARD_SET_PROTOCOL, ulong(SCARD_PROTOCOL_T1), 4);
        ready = NT_SUCCESS(power.status) && NT_SUCCESS(selected.status);
    }
    ~FastCard() {
        if (handle) host::io::close(handle);
        if (driver) host::io::unloadDriver(driver);
        host::unmapPorts(*reader);
        host::registry::clear();
        host::useVirtualClock();
    }
};

// range(0): 0 for SELECT, else the READ BINARY's Le. range(1): 0 runs the same exchange with the
// wire time switched off, so that `round_trip_us` shows what the software alone costs on the real
// clock (the part of the ratio above 1.00).
void BM_RoundTripOverWireTime(benchmark::State& state) {
    const auto le = static_cast<std::size_t>(state.range(0));
    const bool wireTime = state.range(1) != 0;
    FastCard bench(le, wireTime);
    if (!bench.ready) {
        state.SkipWithError("the card did not get ready");
        return;
    }
    const emu::Firmware::State reader = bench.reader->firmware().state();
    if (reader.fiDi != 0x96) {
        state.SkipWithError("the card does not run at TA1 96");
        return;
    }
    Bytes input = ulong(SCARD_PROTOCOL_T1);
    const Bytes pci = ulong(sizeof(SCARD_IO_REQUEST));
    input.insert(input.end(), pci.begin(), pci.end());
    const Bytes select = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00};
    const Bytes read = {0x00, 0xB0, 0x00, 0x00, static_cast<std::uint8_t>(le)};
    const Bytes& apdu = le == 0 ? select : read;
    input.insert(input.end(), apdu.begin(), apdu.end());
    const std::size_t out = sizeof(SCARD_IO_REQUEST) + le + 2;
    // The first exchange announces the IFSD: keep it out of the figures.
    host::io::deviceIoControl(bench.handle, IOCTL_SMARTCARD_TRANSMIT, input, out);

    host::Nanos wire = 0;
    std::chrono::nanoseconds elapsed{0};
    for (auto _ : state) {
        const host::Nanos before = bench.reader->firmware().state().wireTimeTotal;
        const auto start = std::chrono::steady_clock::now();
        const auto io = host::io::deviceIoControl(bench.handle, IOCTL_SMARTCARD_TRANSMIT, input, out);
        elapsed += std::chrono::steady_clock::now() - start;
        wire += bench.reader->firmware().state().wireTimeTotal - before;
        if (io.status != STATUS_SUCCESS || io.output.size() != out) {
            state.SkipWithError("a transmit failed");
            break;
        }
    }
    if (state.iterations() == 0) return;
    const double iterations = static_cast<double>(state.iterations());
    state.counters["wire_us"] = static_cast<double>(wire) / iterations / 1000.0;
    state.counters["round_trip_us"] = static_cast<double>(elapsed.count()) / iterations / 1000.0;
    if (wire != 0) state.counters["ratio"] = static_cast<double>(elapsed.count()) / static_cast<double>(wire);
    state.counters["clock_khz"] = reader.clockKhz;
}

BENCHMARK(BM_RoundTripOverWireTime)
    ->ArgNames({"le", "wire"})
    ->ArgsProduct({{0, 255}, {1, 0}})
    ->UseRealTime()
    ->MinTime(1.0);

}  // namespace
