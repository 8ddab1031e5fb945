// Card tracking on the real clock: what idle readers cost (CPU seconds per wall second, with
// one and with ten readers, no requests) and how long a pending IS_PRESENT waits after a card
// is inserted (goal: within one 500 ms poll period).
#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <smclib.h>

#include "board/board.h"
#include "emu/reader/reader.h"
#include "nt/caller.h"

namespace {

vk7310::Board::Options realClock() {
    vk7310::Board::Options options;
    options.clock = vk7310::Board::Clock::Real;
    options.exchangeLogCapacity = 256;
    return options;
}

// Readers on the bus, their discovery values, and the driver loaded on the real clock.
struct LoadedDriver {
    vk7310::Board board{realClock()};
    PDRIVER_OBJECT driver = nullptr;

    explicit LoadedDriver(int count) {
        for (int i = 0; i < count; ++i) {
            if (!board.plug({}).reader) return;
        }
        if (NT_SUCCESS(board.loadDriver())) driver = board.driver();
    }
    emu::Reader& reader(unsigned slot) { return *board.reader(slot)->reader; }
};

double processCpuSeconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void BM_IdleTracking(benchmark::State& state) {
    const int readers = static_cast<int>(state.range(0));
    LoadedDriver loaded(readers);
    if (loaded.driver == nullptr) {
        state.SkipWithError("driver did not load");
        return;
    }
    double cpu = 0;
    double wall = 0;
    for (auto _ : state) {
        const double cpuStart = processCpuSeconds();
        const auto wallStart = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(2));
        cpu += processCpuSeconds() - cpuStart;
        wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - wallStart).count();
    }
    state.counters["core%"] = 100.0 * cpu / wall;
    state.counters["core%/reader"] = 100.0 * cpu / wall / readers;
}
BENCHMARK(BM_IdleTracking)->Arg(1)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_InsertionToIsPresent(benchmark::State& state) {
    LoadedDriver loaded(1);
    const auto opened = loaded.driver ? loaded.board.open(vk7310::Board::readerLink(0)) : host::io::OpenResult{};
    if (loaded.driver == nullptr || opened.handle == 0) {
        state.SkipWithError("no reader to open");
        return;
    }
    double worst = 0;
    double total = 0;
    int samples = 0;
    for (auto _ : state) {
        auto request = host::io::deviceIoControlOverlapped(opened.handle, IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
        // Insert at a different moment of the poll period each time.
        std::this_thread::sleep_for(std::chrono::milliseconds((samples * 67) % 500));
        const auto inserted = std::chrono::steady_clock::now();
        loaded.reader(0).insertCard();
        request.wait();
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - inserted).count();
        state.SetIterationTime(ms / 1000);
        worst = std::max(worst, ms);
        total += ms;
        ++samples;
        // Back to an empty slot, seen by the driver, for the next sample.
        auto absent = host::io::deviceIoControlOverlapped(opened.handle, IOCTL_SMARTCARD_IS_ABSENT, {}, 0);
        loaded.reader(0).removeCard();
        absent.wait();
    }
    loaded.board.close(opened.handle);
    state.counters["mean_ms"] = total / samples;
    state.counters["worst_ms"] = worst;
}
BENCHMARK(BM_InsertionToIsPresent)->Iterations(8)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
