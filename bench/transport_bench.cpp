// Cost of the port transport against the emulated reader's registers: one 431-byte command
// and its 431-byte reply through BusSpecificCCIDSendReceive, beside a loop of the same port
// accesses, bare, to the same device. The run ends with the ratio of the two.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "emu/reader/register_interface.h"
#include "register_device.h"
#include "link/port_transport.h"
#include "nt/port_bus.h"
#include "records/reader_extension.h"

namespace {

constexpr ULONG kPortBase = 0x300;
constexpr ULONG kMessage = 431;

// Answers every command with a data block as long as the command, at once.
class EchoProcessor : public emu::CommandProcessor {
public:
    void execute(const emu::ReceivedCommand& command, emu::ReplyPlan& plan) override {
        plan.reply.assign(command.bytes.begin(), command.bytes.end());
        plan.reply[0] = 0x80;  // RDR_to_PC_DataBlock
        plan.reply[7] = 0;
        plan.reply[8] = 0;
        plan.reply[9] = 0;
    }
};

struct Bench {
    EchoProcessor processor;
    emu::RegisterInterface registers{processor};
    bench::RegisterDevice device{registers};
    std::unique_ptr<READER_EXTENSION> reader = std::make_unique<READER_EXTENSION>();
    SMARTCARD_EXTENSION smartcard{};
    UCHAR command[kMessage] = {};
    UCHAR reply[kMessage] = {};

    Bench() {
        std::memset(reader.get(), 0, sizeof(READER_EXTENSION));
        reader->PortBase = kPortBase;
        reader->ReplyTimeout = 3;
        smartcard.ReaderExtension = reader.get();
        const ULONG data = kMessage - 10;
        command[0] = 0x6F;  // PC_to_RDR_XfrBlock
        command[1] = static_cast<UCHAR>(data);
        command[2] = static_cast<UCHAR>(data >> 8);
        for (ULONG i = 10; i < kMessage; ++i) command[i] = static_cast<UCHAR>(i);
        host::mapPorts(kPortBase, 3, device);
    }
    ~Bench() { host::unmapPorts(device); }

    bool exchange() {
        ULONG length = 0;
        return BusSpecificCCIDSendReceive(&smartcard, command, kMessage, reply, kMessage, &length) == STATUS_SUCCESS &&
               length == kMessage;
    }
};

// The port accesses of one exchange, in order, as the transport made them.
struct Access {
    bool write;
    std::uint32_t reg;
    std::uint8_t value;
};

class RecordingDevice : public host::PortDevice {
public:
    explicit RecordingDevice(host::PortDevice& inner) : inner_(inner) {}
    std::uint8_t readPort(std::uint32_t offset) override {
        accesses.push_back({false, offset, 0});
        return inner_.readPort(offset);
    }
    void writePort(std::uint32_t offset, std::uint8_t value) override {
        accesses.push_back({true, offset, value});
        inner_.writePort(offset, value);
    }
    std::vector<Access> accesses;

private:
    host::PortDevice& inner_;
};

std::vector<Access> recordExchange(Bench& bench) {
    host::unmapPorts(bench.device);
    RecordingDevice recorder(bench.device);
    host::mapPorts(kPortBase, 3, recorder);
    bench.exchange();
    host::unmapPorts(recorder);
    host::mapPorts(kPortBase, 3, bench.device);
    return recorder.accesses;
}

void BM_TransportExchange(benchmark::State& state) {
    Bench bench;
    for (auto _ : state) {
        if (!bench.exchange()) state.SkipWithError("exchange failed");
    }
    state.counters["exchanges/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["accesses"] = static_cast<double>(recordExchange(bench).size());
}
BENCHMARK(BM_TransportExchange);

// The same accesses replayed without the transport around them: every status poll, write and
// read the exchange made, so the reader does the same work and the difference is the
// transport's own (its deadline timers and its bookkeeping).
void BM_BarePortAccesses(benchmark::State& state) {
    Bench bench;
    const std::vector<Access> accesses = recordExchange(bench);
    for (auto _ : state) {
        for (const Access& a : accesses) {
            auto port = reinterpret_cast<PUCHAR>(static_cast<ULONG_PTR>(kPortBase + a.reg));
            if (a.write) {
                WRITE_PORT_UCHAR(port, a.value);
            } else {
                benchmark::DoNotOptimize(READ_PORT_UCHAR(port));
            }
        }
    }
    if (bench.registers.phase() != emu::Phase::Idle) state.SkipWithError("replay left the reader mid-exchange");
    state.counters["exchanges/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["accesses"] = static_cast<double>(accesses.size());
}
BENCHMARK(BM_BarePortAccesses);

// Keeps each benchmark's time per iteration so the run can end with the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const auto& run : runs) times_[run.run_name.function_name] = run.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        auto t = times_.find("BM_TransportExchange");
        auto b = times_.find("BM_BarePortAccesses");
        if (t == times_.end() || b == times_.end() || b->second <= 0) return;
        std::printf("ratio transport/bare: %.3f (goal: at most 1.5)\n", t->second / b->second);
    }

private:
    std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
