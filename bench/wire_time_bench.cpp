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
#include "card_session.h"

namespace {

using bench::Bytes;

// T=1 only, TA1 96, IFSC 254, BWI 4, CWI 5.
const Bytes kFastT1Atr = {0x3B, 0x96, 0x96, 0x81, 0x31, 0xFE, 0x45, 0x54, 0x31, 0x46, 0x41, 0x53, 0x54, 0x6E};

constexpr const char* kConfigKey = "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Veskarn";

bench::CardSession::Setup fastCard(std::size_t data, bool wireTime) {
    bench::CardSession::Setup setup;
    setup.realClock = true;
    setup.reader.wireTime = wireTime;
    setup.atr = kFastT1Atr;
    setup.data = data;
    // The fastest card clock the reader offers, 8 MHz, fixed by the driver's configuration.
    setup.configure = [] { host::registry::setDword(kConfigKey, "MhzRequired", 0x80); };
    return setup;
}

// range(0): 0 for SELECT, else the READ BINARY's Le. range(1): 0 runs the same exchange with the
// wire time switched off, so that `round_trip_us` shows what the software alone costs on the real
// clock (the part of the ratio above 1.00).
void BM_RoundTripOverWireTime(benchmark::State& state) {
    const auto le = static_cast<std::size_t>(state.range(0));
    const bool wireTime = state.range(1) != 0;
    bench::CardSession bench(fastCard(le, wireTime));
    if (!bench.ready) {
        state.SkipWithError("the card did not get ready");
        return;
    }
    const emu::Firmware::State reader = bench.reader->firmware().state();
    if (reader.fiDi != 0x96) {
        state.SkipWithError("the card does not run at TA1 96");
        return;
    }
    const Bytes select = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00};
    const Bytes read = {0x00, 0xB0, 0x00, 0x00, static_cast<std::uint8_t>(le)};
    const Bytes input = bench::transmitRequest(SCARD_PROTOCOL_T1, le == 0 ? select : read);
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
