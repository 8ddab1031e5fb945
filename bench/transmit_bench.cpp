// APDUs per second through the caller's side: IOCTL_SMARTCARD_TRANSMIT to the loaded driver, the
// library and the emulated reader and card, on the virtual clock with a card that answers at
// once, so that what is measured is the software's own cost. T=0 and T=1 in short-APDU mode,
// and T=1 block by block (TPDU mode), each with a 5-byte and a 255-byte response. The same on
// the real clock, as the PC/SC handler runs it: there every clock read is the host's, and the
// platform's threads run freely beside the caller.
#include <benchmark/benchmark.h>

#include <vector>

#include "card_session.h"

namespace {

using bench::Bytes;

// T=0 at the default rate; T=0 and T=1 with IFSC 254 (the built-in t1-class-ab card).
const Bytes kT0Atr = {0x3B, 0x02, 0x14, 0x50};
const Bytes kT1Atr = {0x3B, 0x94, 0x18, 0x80, 0xB1, 0xFE, 0x45, 0x1F, 0x03, 0x54, 0x31, 0x41, 0x42, 0x7C};

// On the virtual clock and without wire time: what is measured is the software's own cost.
bench::CardSession::Setup answeringCard(const Bytes& atr, ULONG protocol, std::size_t data, bool realClock) {
    bench::CardSession::Setup setup;
    setup.realClock = realClock;
    setup.reader.wireTime = false;
    setup.atr = atr;
    setup.protocol = protocol;
    setup.data = data;
    return setup;
}

// range(0): the response length with its status word; range(1): 1 for TPDU mode.
template <ULONG kProtocol>
void transmitLoop(benchmark::State& state, bool realClock) {
    const std::size_t response = static_cast<std::size_t>(state.range(0));
    const bool tpdu = state.range(1) != 0;
    bench::CardSession bench(
        answeringCard(kProtocol == SCARD_PROTOCOL_T0 ? kT0Atr : kT1Atr, kProtocol, response - 2, realClock));
    if (!bench.ready) {
        state.SkipWithError("the card did not get ready");
        return;
    }
    // READ BINARY with Le the response's data; an extended Le above what one reader message
    // carries puts T=1 into TPDU mode for good, the later short commands included.
    if (tpdu) {
        const Bytes extended = {0x00, 0xB0, 0x00, 0x00, 0x00, 0x02, 0x00};
        host::io::deviceIoControl(bench.handle, IOCTL_SMARTCARD_TRANSMIT, bench::transmitRequest(kProtocol, extended),
                                  1024);
    }
    const Bytes apdu = {0x00, 0xB0, 0x00, 0x00, static_cast<std::uint8_t>(response - 2)};
    const Bytes input = bench::transmitRequest(kProtocol, apdu);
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

template <ULONG kProtocol>
void BM_Transmit(benchmark::State& state) {
    transmitLoop<kProtocol>(state, false);
}

template <ULONG kProtocol>
void BM_TransmitRealClock(benchmark::State& state) {
    transmitLoop<kProtocol>(state, true);
}

BENCHMARK_TEMPLATE(BM_Transmit, SCARD_PROTOCOL_T0)->ArgNames({"response", "tpdu"})->Args({5, 0})->Args({255, 0});
BENCHMARK_TEMPLATE(BM_Transmit, SCARD_PROTOCOL_T1)
    ->ArgNames({"response", "tpdu"})
    ->Args({5, 0})
    ->Args({255, 0})
    ->Args({5, 1})
    ->Args({255, 1});

BENCHMARK_TEMPLATE(BM_TransmitRealClock, SCARD_PROTOCOL_T0)->ArgNames({"response", "tpdu"})->Args({5, 0});
BENCHMARK_TEMPLATE(BM_TransmitRealClock, SCARD_PROTOCOL_T1)
    ->ArgNames({"response", "tpdu"})
    ->Args({5, 0})
    ->Args({255, 0})
    ->Args({5, 1});

}  // namespace
