// vk7310_soak: the stress on the real clock, round after round (each loads the driver, runs
// the callers and the chaos, unloads and checks that nothing is left), for a set time. Once a
// second it samples the process's memory and CPU time, the platform's open objects and the
// requests completed, and at the end writes them as a CSV and an SVG plot it draws itself.
//
//   vk7310_soak [--minutes M] [--round-seconds S] [--seed N] [--csv FILE] [--svg FILE]
//
// Exit status 0 when every round held its checks, 1 when one did not, 2 for bad arguments.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "nt/io_manager.h"
#include "nt/pool.h"
#include "nt/system_threads.h"
#include "stress/stress_run.h"

namespace {

// One row of the CSV. The CPU time and the completed requests are running totals over the whole
// soak, while the other counts are what was live at that moment.
struct Sample {
    double seconds = 0;
    long rssKiB = 0;
    double cpuSeconds = 0;
    std::size_t poolBlocks = 0;
    std::size_t poolBytes = 0;
    std::size_t threads = 0;
    std::size_t handles = 0;
    std::size_t pending = 0;
    std::uint64_t completed = 0;
    unsigned round = 0;
};

// The second field of statm is the resident size in pages. With 4096-byte pages each counts 4 KiB,
// so 25000 pages give 100000 KiB. If the file cannot be read the result is 0.
long residentKiB() {
    std::ifstream statm("/proc/self/statm");
    long pages = 0, resident = 0;
    statm >> pages >> resident;
    return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// CPU time of the whole process, all threads added up, so it can grow faster than the wall clock.
double cpuSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// During a round take() runs on the stress run's watchdog thread, and between rounds on the main
// thread. The mutex guards the vector they share.
class Recorder {
public:
    explicit Recorder(std::chrono::steady_clock::time_point start) : start_(start) {}

    // The values are gathered one after another while the callers go on working, so a sample is
    // not an exact snapshot. The lock is taken only for the append, after the platform has been
    // asked.
    void take(unsigned round, std::uint64_t completed) {
        Sample s;
        s.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        s.rssKiB = residentKiB();
        s.cpuSeconds = cpuSeconds();
        for (const auto& block : host::pool::liveBlocks()) {
            ++s.poolBlocks;
            s.poolBytes += block.size;
        }
        s.threads = host::runningSystemThreads();
        s.handles = host::io::openHandles().size();
        // Summed over the loaded drivers, so it is 0 between rounds, when none is loaded.
        for (PDRIVER_OBJECT driver : host::io::loadedDrivers()) s.pending += host::io::pendingIrps(driver).size();
        s.completed = completed;
        s.round = round;
        std::lock_guard<std::mutex> lock(mutex_);
        samples_.push_back(s);
    }

    // Hands out a copy, which the caller can walk without the lock.
    std::vector<Sample> samples() {
        std::lock_guard<std::mutex> lock(mutex_);
        return samples_;
    }

private:
    std::chrono::steady_clock::time_point start_;
    std::mutex mutex_;
    std::vector<Sample> samples_;
};

void writeCsv(const std::string& path, const std::vector<Sample>& samples) {
    std::ofstream out(path);
    // The header and the row below are matched by position only: a new column has to go into both
    // at the same place.
    out << "seconds,round,rss_kib,cpu_seconds,pool_blocks,pool_bytes,system_threads,open_handles,pending_requests,"
           "requests_completed\n";
    for (const auto& s : samples) {
        out << s.seconds << ',' << s.round << ',' << s.rssKiB << ',' << s.cpuSeconds << ',' << s.poolBlocks << ','
            << s.poolBytes << ',' << s.threads << ',' << s.handles << ',' << s.pending << ',' << s.completed << '\n';
    }
}

// One panel of the plot: a series over time, scaled to its own maximum.
struct Series {
    const char* title;
    // A plain function pointer, so the lambdas in the table cannot capture anything.
    double (*value)(const Sample&);
};

// The panels are drawn in this order, and the height of the plot follows from the number of
// entries. The round and the pool bytes go to the CSV only.
const Series kPanels[] = {
    {"resident memory (KiB)", [](const Sample& s) { return static_cast<double>(s.rssKiB); }},
    {"CPU time (s)", [](const Sample& s) { return s.cpuSeconds; }},
    {"live pool blocks", [](const Sample& s) { return static_cast<double>(s.poolBlocks); }},
    {"system threads", [](const Sample& s) { return static_cast<double>(s.threads); }},
    {"open handles", [](const Sample& s) { return static_cast<double>(s.handles); }},
    {"pending requests", [](const Sample& s) { return static_cast<double>(s.pending); }},
    {"requests completed (all rounds)", [](const Sample& s) { return static_cast<double>(s.completed); }},
};

void writeSvg(const std::string& path, const std::vector<Sample>& samples) {
    constexpr double kWidth = 900, kPanelHeight = 120, kLeft = 70, kRight = 20, kGap = 40;
    const std::size_t panels = std::size(kPanels);
    // Seven panels of 120 with gaps of 40 make 7 * 160 + 40 = 1160.
    const double height = panels * (kPanelHeight + kGap) + kGap;
    // At least one second, so the division for x holds even when the only sample was taken at the
    // very start.
    const double end = samples.empty() ? 1 : std::max(samples.back().seconds, 1.0);
    std::ofstream out(path);
    out << "<svg xmlns='http://www.w3.org/2000/svg' width='" << kWidth << "' height='" << height
        << "' font-family='sans-serif' font-size='12'>\n<rect width='100%' height='100%' fill='white'/>\n";
    for (std::size_t p = 0; p < panels; ++p) {
        const double top = kGap + p * (kPanelHeight + kGap);
        double peak = 0;
        for (const auto& s : samples) peak = std::max(peak, kPanels[p].value(s));
        // A series that stays at 0 gets a scale of 1, which draws it along the bottom line instead
        // of dividing 0 by 0.
        if (peak <= 0) peak = 1;
        out << "<text x='" << kLeft << "' y='" << top - 8 << "'>" << kPanels[p].title << " (max " << peak
            << ")</text>\n<rect x='" << kLeft << "' y='" << top << "' width='" << kWidth - kLeft - kRight
            << "' height='" << kPanelHeight << "' fill='none' stroke='#999'/>\n<text x='5' y='" << top + 12 << "'>"
            << peak << "</text><text x='5' y='" << top + kPanelHeight << "'>0</text>\n<polyline fill='none' "
            << "stroke='#1f5fa8' stroke-width='1.5' points='";
        for (const auto& s : samples) {
            // The plot area is 900 - 70 - 20 = 810 wide, so a sample taken halfway through lands
            // at 70 + 405 = 475.
            const double x = kLeft + (kWidth - kLeft - kRight) * s.seconds / end;
            // SVG's y grows downwards, hence the 1 minus: the peak touches the top of the panel,
            // and half the peak lies 60 below it.
            const double y = top + kPanelHeight * (1 - kPanels[p].value(s) / peak);
            out << x << ',' << y << ' ';
        }
        out << "'/>\n";
    }
    out << "<text x='" << kLeft << "' y='" << height - 10 << "'>time (s), 0 to " << end << "</text>\n</svg>\n";
}

// Options that are not given leave the caller's defaults alone. On false some of the values may
// already have been overwritten.
bool parse(int argc, char** argv, double* minutes, unsigned* roundSeconds, std::uint64_t* seed, std::string* csv,
           std::string* svg) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // Each option takes a value, so one that stands last without it is refused.
        if (i + 1 >= argc) return false;
        const std::string value = argv[++i];
        if (arg == "--minutes") {
            *minutes = std::strtod(value.c_str(), nullptr);
        } else if (arg == "--round-seconds") {
            *roundSeconds = static_cast<unsigned>(std::strtoul(value.c_str(), nullptr, 10));
        } else if (arg == "--seed") {
            *seed = std::strtoull(value.c_str(), nullptr, 10);
        } else if (arg == "--csv") {
            *csv = value;
        } else if (arg == "--svg") {
            *svg = value;
        } else {
            return false;
        }
    }
    // strtod and strtoul give 0 for text that is not a number, so such a duration is refused here
    // along with a plain 0.
    return *minutes > 0 && *roundSeconds > 0;
}

}  // namespace

int main(int argc, char** argv) {
    double minutes = 10;
    unsigned roundSeconds = 60;
    std::uint64_t seed = 7310;
    std::string csv = "soak.csv", svg = "soak.svg";
    if (!parse(argc, argv, &minutes, &roundSeconds, &seed, &csv, &svg)) {
        std::cerr << "usage: vk7310_soak [--minutes M] [--round-seconds S] [--seed N] [--csv FILE] [--svg FILE]\n";
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    // Counted in milliseconds so that fractions work: 0.5 minutes become 30000 ms.
    const auto end = start + std::chrono::milliseconds(static_cast<std::int64_t>(minutes * 60000));
    Recorder recorder(start);
    // One set of counters serves all rounds, so the completed requests keep rising in the plot
    // across reloads.
    vkstress::Counters counters;
    bool sound = true;
    std::array<std::uint64_t, vkstress::kFaults> faults{};
    unsigned round = 0;
    // The baseline, taken before any driver is loaded. It is the first sample of the closing
    // summary, and it means the list is never empty.
    recorder.take(round, 0);
    // Looked at only between rounds: a round that has begun runs to its end, including the unload
    // and its checks.
    while (std::chrono::steady_clock::now() < end) {
        ++round;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        vkstress::Options options;
        // On the real clock the chaos thread ends a round by realDurationMs, not by a number of
        // actions.
        options.clock = vk7310::Board::Clock::Real;
        // Each round draws different requests and faults: with the default seed, round 3 uses
        // 7313. A failure is printed with this sum.
        options.seed = seed + round;
        // The last round is cut to the time that remains. The floor of 1 ms covers the end passing
        // between the loop's test and this line.
        options.realDurationMs = std::min<std::int64_t>(roundSeconds * 1000LL, std::max<std::int64_t>(left.count(), 1));
        // Called about once a second from the watchdog thread. It captures by reference, which
        // holds because run() joins that thread before it returns and round does not change
        // meanwhile.
        options.sample = [&] { recorder.take(round, counters.totalCompleted()); };
        const vkstress::Report report = vkstress::run(options, &counters);
        // A failed round is reported and remembered, but the soak goes on with the next one.
        for (const auto& failure : report.failures) {
            std::cerr << "round " << round << " (seed " << options.seed << "): " << failure << '\n';
            sound = false;
        }
        for (std::size_t f = 0; f < vkstress::kFaults; ++f) faults[f] += report.faults[f];
        recorder.take(round, counters.totalCompleted());  // between rounds: the driver unloaded
    }
    // By now the threads of the last round have been joined, so both files and the summary are
    // made from the same final list.
    const auto samples = recorder.samples();
    writeCsv(csv, samples);
    writeSvg(svg, samples);

    std::cout << "rounds " << round << ", samples " << samples.size() << "\ncompleted:";
    for (std::size_t k = 0; k < vkstress::kKinds; ++k) {
        std::cout << ' ' << vkstress::kindName(static_cast<vkstress::Kind>(k)) << '=' << counters.completed[k];
    }
    std::cout << "\nfaults:";
    for (std::size_t f = 0; f < vkstress::kFaults; ++f) {
        std::cout << ' ' << vkstress::faultName(static_cast<vkstress::Fault>(f)) << '=' << faults[f];
    }
    // The first sample was taken before any load and the last after the final unload, so a
    // difference in blocks, threads, handles or pending requests points to something left behind.
    if (!samples.empty()) {
        const auto& a = samples.front();
        const auto& b = samples.back();
        std::cout << "\nfirst sample: rss " << a.rssKiB << " KiB, pool blocks " << a.poolBlocks << ", threads "
                  << a.threads << ", handles " << a.handles << ", pending " << a.pending << "\nlast sample:  rss "
                  << b.rssKiB << " KiB, pool blocks " << b.poolBlocks << ", threads " << b.threads << ", handles "
                  << b.handles << ", pending " << b.pending << ", cpu " << b.cpuSeconds << " s over " << b.seconds
                  << " s\n";
    }
    std::cout << (sound ? "every round held its checks\n" : "a round failed its checks\n");
    return sound ? 0 : 1;
}
