// How closely an exchange follows the reader's own latency, on the real clock: a reader that
// answers every command after a fixed latency L, once through the port transport alone
// (BusSpecificCCIDSendReceive) and once through the caller's side (IOCTL_SMARTCARD_TRANSMIT to
// the loaded driver, T=1). Two messages: a SELECT by AID (a 2-byte answer) and a 255-byte READ
// BINARY. The counters give round trips divided by L; the goal for a precise platform is at
// most 1.01. Beside them, how late each kind of kernel wait ends after a 1 ms interval.
#include <benchmark/benchmark.h>
#include <smclib.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "driver/driver_entry.h"
#include "emu/card/card.h"
#include "emu/reader/reader.h"
#include "emu/reader/register_interface.h"
#include "register_device.h"
#include "link/port_transport.h"
#include "nt/caller.h"
#include "nt/clock.h"
#include "nt/io_manager.h"
#include "nt/port_bus.h"
#include "nt/registry.h"
#include "card_session.h"
#include "records/reader_extension.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr ULONG kPortBase = 0x300;
constexpr std::size_t kCcidHeader = 10;

const Bytes kSelect = {0x00, 0xA4, 0x04, 0x00, 0x07, 0xA0, 0x00, 0x00, 0x00, 0x03, 0x10, 0x10};
const Bytes kReadBinary = {0x00, 0xB0, 0x00, 0x00, 0xFF};

// range(0): L in microseconds; range(1): 0 for the SELECT, 1 for the READ BINARY.
const Bytes& apduOf(const benchmark::State& state) {
    return state.range(1) == 0 ? kSelect : kReadBinary;
}

std::size_t answerLength(const Bytes& apdu) {
    return apdu == kSelect ? 2 : 257;
}

host::Nanos latencyOf(const benchmark::State& state) {
    return static_cast<host::Nanos>(state.range(0)) * host::kMicrosecond;
}

// Times each iteration of `body` and reports the mean, the median and the worst as multiples
// of `latency`. The mean includes the exchanges that had to wait for another one first (card
// tracking's slot poll takes L too); the median shows what one exchange takes.
template <typename Body>
void measure(benchmark::State& state, host::Nanos latency, Body body) {
    std::vector<double> samples;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!body()) {
            state.SkipWithError("exchange failed");
            return;
        }
        samples.push_back(
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count());
    }
    if (samples.empty()) return;
    const double l = static_cast<double>(latency);
    double total = 0;
    for (double s : samples) total += s;
    std::sort(samples.begin(), samples.end());
    state.counters["mean/L"] = total / static_cast<double>(samples.size()) / l;
    state.counters["median/L"] = samples[samples.size() / 2] / l;
    state.counters["worst/L"] = samples.back() / l;
}

// A CCID data block answer of a fixed length to every command, after a fixed latency.
class LatentProcessor : public emu::CommandProcessor {
public:
    LatentProcessor(host::Nanos latency, std::size_t answer) : latency_(latency), answer_(answer) {}
    void execute(const emu::ReceivedCommand& command, emu::ReplyPlan& plan) override {
        plan.reply.assign(kCcidHeader, 0);
        for (std::size_t i = 0; i < answer_; ++i) plan.reply.push_back(static_cast<std::uint8_t>(i));
        plan.reply[0] = 0x80;  // RDR_to_PC_DataBlock
        plan.reply[1] = static_cast<std::uint8_t>(answer_);
        plan.reply[2] = static_cast<std::uint8_t>(answer_ >> 8);
        plan.reply[5] = command.bytes.size() > 5 ? command.bytes[5] : 0;
        plan.reply[6] = command.bytes.size() > 6 ? command.bytes[6] : 0;
        plan.finalLatency = latency_;
    }

private:
    host::Nanos latency_;
    std::size_t answer_;
};

struct TransportBench {
    LatentProcessor processor;
    emu::RegisterInterface registers{processor};
    bench::RegisterDevice device{registers};
    std::unique_ptr<READER_EXTENSION> reader = std::make_unique<READER_EXTENSION>();
    SMARTCARD_EXTENSION smartcard{};
    Bytes command;
    Bytes reply;

    TransportBench(host::Nanos latency, const Bytes& apdu)
        : processor(latency, answerLength(apdu)), reply(kCcidHeader + answerLength(apdu)) {
        host::useRealClock();
        std::memset(reader.get(), 0, sizeof(READER_EXTENSION));
        reader->PortBase = kPortBase;
        reader->ReplyTimeout = 3;
        smartcard.ReaderExtension = reader.get();
        command.assign(kCcidHeader, 0);
        for (std::uint8_t b : apdu) command.push_back(b);
        command[0] = 0x6F;  // PC_to_RDR_XfrBlock
        command[1] = static_cast<std::uint8_t>(apdu.size());
        host::mapPorts(kPortBase, 3, device);
    }
    ~TransportBench() { host::unmapPorts(device); }

    bool exchange() {
        ULONG length = 0;
        const NTSTATUS status =
            BusSpecificCCIDSendReceive(&smartcard, command.data(), static_cast<ULONG>(command.size()),
                                       reply.data(), static_cast<ULONG>(reply.size()), &length);
        return status == STATUS_SUCCESS && length == reply.size();
    }
};

void BM_TransportLatency(benchmark::State& state) {
    TransportBench bench(latencyOf(state), apduOf(state));
    measure(state, latencyOf(state), [&] { return bench.exchange(); });
}

// T=1 with IFSC 254, so that a 255-byte answer comes back in one block.
const Bytes kT1Atr = {0x3B, 0x94, 0x18, 0x80, 0xB1, 0xFE, 0x45, 0x1F, 0x03, 0x54, 0x31, 0x41, 0x42, 0x7C};

// One reader with a T=1 card, the driver loaded on the real clock, the card powered and T=1
// selected; from then on the reader takes `latency` before every reply, and nothing else: the
// wire-time model is off, so that L is the whole of the reader's time.
struct TransmitBench {
    bench::CardSession session;
    Bytes request;
    std::size_t replyLength;
    bool ready = false;

    static bench::CardSession::Setup t1Card(const Bytes& apdu) {
        bench::CardSession::Setup setup;
        setup.realClock = true;
        setup.reader.wireTime = false;
        setup.atr = kT1Atr;
        setup.data = answerLength(apdu) - 2;
        return setup;
    }

    TransmitBench(host::Nanos latency, const Bytes& apdu)
        : session(t1Card(apdu)),
          request(bench::transmitRequest(SCARD_PROTOCOL_T1, apdu)),
          replyLength(8 + answerLength(apdu)),
          ready(session.ready) {
        session.reader->registers().addLatency(latency, emu::RegisterInterface::kEndless);
    }

    bool transmit() {
        const auto r = host::io::deviceIoControl(session.handle, IOCTL_SMARTCARD_TRANSMIT, request, 300);
        return NT_SUCCESS(r.status) && r.output.size() == replyLength;
    }
};

void BM_TransmitLatency(benchmark::State& state) {
    TransmitBench bench(latencyOf(state), apduOf(state));
    if (!bench.ready) {
        state.SkipWithError("card not ready");
        return;
    }
    measure(state, latencyOf(state), [&] { return bench.transmit(); });
}

// How late the platform's own waits end after their deadline, on the real clock, for a 1 ms
// interval: each way a driver waits for a time.
enum class WaitKind { Delay, EventTimeout, TimerWait, TimerDpc, Stall, TimerPoll };

void dpcSetsEvent(PKDPC, PVOID context, PVOID, PVOID) {
    KeSetEvent(static_cast<PKEVENT>(context), 0, FALSE);
}

void waitOnce(WaitKind kind, LONGLONG interval100ns) {
    LARGE_INTEGER relative;
    relative.QuadPart = -interval100ns;
    KEVENT event;
    KeInitializeEvent(&event, NotificationEvent, FALSE);
    KTIMER timer;
    KeInitializeTimer(&timer);
    KDPC dpc;
    switch (kind) {
        case WaitKind::Delay:
            KeDelayExecutionThread(KernelMode, FALSE, &relative);
            return;
        case WaitKind::EventTimeout:
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, &relative);
            return;
        case WaitKind::TimerWait:
            KeSetTimer(&timer, relative, NULL);
            KeWaitForSingleObject(&timer, Executive, KernelMode, FALSE, NULL);
            return;
        case WaitKind::TimerDpc:
            KeInitializeDpc(&dpc, dpcSetsEvent, &event);
            KeSetTimer(&timer, relative, &dpc);
            KeWaitForSingleObject(&event, Executive, KernelMode, FALSE, NULL);
            return;
        case WaitKind::Stall:
            KeStallExecutionProcessor(static_cast<ULONG>(interval100ns / 10));
            return;
        case WaitKind::TimerPoll:
            KeSetTimer(&timer, relative, NULL);
            while (!KeReadStateTimer(&timer)) {
            }
            return;
    }
}

void BM_WaitLateness(benchmark::State& state) {
    host::useRealClock();
    const auto kind = static_cast<WaitKind>(state.range(0));
    constexpr LONGLONG kInterval100ns = 10000;  // 1 ms
    constexpr double kIntervalNs = 1e6;
    double total = 0;
    double worst = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        waitOnce(kind, kInterval100ns);
        const double late =
            std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() -
            kIntervalNs;
        total += late;
        worst = std::max(worst, late);
    }
    state.counters["late_us"] = total / static_cast<double>(state.iterations()) / 1000;
    state.counters["worst_late_us"] = worst / 1000;
}
BENCHMARK(BM_WaitLateness)
    ->ArgName("delay0_event1_timer2_dpc3_stall4_poll5")
    ->DenseRange(0, 5)
    ->Iterations(200)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

void latencies(benchmark::internal::Benchmark* b) {
    for (long us : {1000L, 10000L}) {
        for (long apdu : {0L, 1L}) b->Args({us, apdu});
    }
    b->ArgNames({"L_us", "read255"})->UseRealTime()->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_TransportLatency)->Apply(latencies);
BENCHMARK(BM_TransmitLatency)->Apply(latencies);

}  // namespace
