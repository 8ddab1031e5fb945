// The stress run. Each caller thread serves one of the two readers and picks its requests from
// its own seeded generator; the chaos thread picks its faults from another. On the virtual
// clock the platform schedules these threads one at a time by a fixed rule, and they join it
// one after another before anything starts, so the seed fixes the whole run. Test threads share
// only atomics: a host lock held across a platform call could stop the one virtual processor.
#include "stress/stress_run.h"

#include <ntddk.h>
#include <smclib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <span>
#include <thread>

#include "nt/caller.h"
#include "nt/clock.h"
#include "nt/hal_resources.h"
#include "nt/io_manager.h"
#include "nt/pool.h"
#include "nt/status_names.h"
#include "nt/system_threads.h"

namespace vkstress {

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr unsigned kReaders = 2;
constexpr ULONG kVendorUnserialised = 0x312FE0;

// What each kind of request may end with. Every kind may meet a handle the chaos thread has
// just closed (STATUS_INVALID_HANDLE). A request that reaches the reader may meet an absent or
// unpowered card, a card that went between two exchanges, a reader that does not answer (the
// exchange times out, or its bytes fail their checks) or a card that answers nothing usable.
struct Allowed {
    Kind kind;
    const char* name;
    std::vector<NTSTATUS> statuses;
};

const std::vector<NTSTATUS> kCardExchange = {
    STATUS_SUCCESS,          STATUS_INVALID_HANDLE,        STATUS_NO_MEDIA,           STATUS_INVALID_DEVICE_STATE,
    STATUS_IO_TIMEOUT,       STATUS_DEVICE_PROTOCOL_ERROR, STATUS_UNRECOGNIZED_MEDIA, STATUS_UNSUCCESSFUL,
    STATUS_CANCELLED,
};

std::vector<NTSTATUS> with(std::vector<NTSTATUS> base, std::initializer_list<NTSTATUS> more) {
    for (NTSTATUS status : more) base.push_back(status);
    return base;
}

const std::vector<Allowed>& allowedTable() {
    static const std::vector<Allowed> table = {
        {Kind::PowerCold, "power-cold", kCardExchange},
        {Kind::PowerWarm, "power-warm", kCardExchange},
        {Kind::PowerDown, "power-down", kCardExchange},
        // A card that offers none of the protocols asked for.
        {Kind::SetProtocol, "set-protocol", with(kCardExchange, {STATUS_INVALID_DEVICE_REQUEST})},
        // A memory card active: no protocol to carry the command.
        {Kind::Transmit, "transmit", with(kCardExchange, {STATUS_INVALID_DEVICE_REQUEST})},
        // Attributes of a card in use need one whose ATR was taken in; a reader reports no
        // serial number.
        {Kind::GetAttribute, "get-attribute",
         {STATUS_SUCCESS, STATUS_INVALID_HANDLE, STATUS_NO_MEDIA, STATUS_INVALID_DEVICE_STATE, STATUS_NOT_SUPPORTED}},
        {Kind::SetAttribute, "set-attribute", {STATUS_SUCCESS, STATUS_INVALID_HANDLE}},
        {Kind::GetState, "get-state", {STATUS_SUCCESS, STATUS_INVALID_HANDLE}},
        {Kind::VendorInfo, "vendor-info", {STATUS_SUCCESS, STATUS_INVALID_HANDLE}},
        {Kind::VendorCcid, "vendor-ccid", kCardExchange},
        {Kind::VendorResync, "vendor-resync", {STATUS_SUCCESS, STATUS_INVALID_HANDLE}},
        {Kind::VendorUnserialised, "vendor-unserialised", {STATUS_INVALID_DEVICE_REQUEST, STATUS_INVALID_HANDLE}},
        // One presence wait per reader: a second one meanwhile is busy. A wait ends when the
        // card changes, the resync timer finds the slot empty, the handle is cleaned up, or
        // it is cancelled.
        {Kind::IsPresent, "is-present", {STATUS_SUCCESS, STATUS_INVALID_HANDLE, STATUS_CANCELLED, STATUS_DEVICE_BUSY}},
        {Kind::IsAbsent, "is-absent", {STATUS_SUCCESS, STATUS_INVALID_HANDLE, STATUS_CANCELLED, STATUS_DEVICE_BUSY}},
    };
    return table;
}

const Allowed& allowedFor(Kind kind) {
    return allowedTable()[static_cast<std::size_t>(kind)];
}

bool isAllowed(Kind kind, NTSTATUS status) {
    const auto& statuses = allowedFor(kind).statuses;
    return std::find(statuses.begin(), statuses.end(), status) != statuses.end();
}

const char* const kFaultNames[kFaults] = {"insert", "remove", "cancel-wait", "withhold", "hold-busy", "reopen"};

// Cards the chaos thread puts in: both protocols, T=0 only, T=1 only, and two memory cards.
const char* const kProfiles[] = {"default", "t0-class-abc", "t1-class-ab", "two-wire", "i2c-eeprom-256"};

const ULONG kAttributes[] = {SCARD_ATTR_VENDOR_NAME,    SCARD_ATTR_ATR_STRING,     SCARD_ATTR_CURRENT_PROTOCOL_TYPE,
                             SCARD_ATTR_ICC_PRESENCE,   SCARD_ATTR_CURRENT_CLK,    SCARD_ATTR_CURRENT_IFSC,
                             SCARD_ATTR_ICC_INTERFACE_STATUS, SCARD_ATTR_VENDOR_IFD_SERIAL_NO};

void putUlong(Bytes& bytes, ULONG value) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

ULONG readUlong(const Bytes& bytes) {
    if (bytes.size() < 4) return 0;
    return ULONG{bytes[0]} | ULONG{bytes[1]} << 8 | ULONG{bytes[2]} << 16 | ULONG{bytes[3]} << 24;
}

void delayMs(std::int64_t ms) {
    LARGE_INTEGER interval;
    interval.QuadPart = -ms * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

std::uint64_t mix(std::uint64_t digest, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        digest ^= (value >> (8 * i)) & 0xFF;
        digest *= 1099511628211ULL;
    }
    return digest;
}

// What a thread is doing, for the watchdog's report.
enum Phase { Starting, Pausing, Sending, Waiting, Done };
const char* const kPhaseNames[] = {"starting", "pausing", "sending", "waiting for completion", "done"};

struct ReaderSide {
    unsigned slot = 0;
    std::atomic<host::io::Handle> handle{0};
};

struct CallerState {
    std::atomic<int> phase{Starting};
    std::atomic<int> kind{-1};
    std::atomic<bool> inPresenceWait{false};
    std::atomic<bool> cancelAsked{false};
    // The caller's own, read by the run once the caller has ended.
    std::uint64_t digest = 14695981039346656037ULL;
    std::map<std::pair<int, NTSTATUS>, std::uint64_t> statuses;
    std::vector<std::string> failures;
    host::Nanos endedAt = 0;
};

struct Shared {
    const Options& options;
    Counters& counters;
    vk7310::Board& board;
    std::array<ReaderSide, kReaders> readers;
    std::vector<CallerState> callers;
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> progress{0};
    std::atomic<int> chaosPhase{Starting};
    std::atomic<int> chaosFault{-1};
    std::atomic<unsigned> ready{0};
    KEVENT go;

    Shared(const Options& o, Counters& c, vk7310::Board& b, unsigned callerCount)
        : options(o), counters(c), board(b), callers(callerCount) {}
};

struct Built {
    ULONG code;
    Bytes input;
    std::size_t output;
};

Built build(Kind kind, std::mt19937_64& rng, ULONG protocol) {
    Bytes in;
    switch (kind) {
        case Kind::PowerCold: putUlong(in, SCARD_COLD_RESET); return {IOCTL_SMARTCARD_POWER, in, 64};
        case Kind::PowerWarm: putUlong(in, SCARD_WARM_RESET); return {IOCTL_SMARTCARD_POWER, in, 64};
        case Kind::PowerDown: putUlong(in, SCARD_POWER_DOWN); return {IOCTL_SMARTCARD_POWER, in, 0};
        case Kind::SetProtocol: {
            const ULONG masks[] = {SCARD_PROTOCOL_T0, SCARD_PROTOCOL_T1, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1};
            putUlong(in, masks[rng() % 3]);
            return {IOCTL_SMARTCARD_SET_PROTOCOL, in, 4};
        }
        case Kind::Transmit: {
            putUlong(in, protocol);
            putUlong(in, 8);
            for (std::uint8_t b : {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00}) in.push_back(b);
            return {IOCTL_SMARTCARD_TRANSMIT, in, 8 + 258};
        }
        case Kind::GetAttribute:
            putUlong(in, kAttributes[rng() % std::size(kAttributes)]);
            return {IOCTL_SMARTCARD_GET_ATTRIBUTE, in, 64};
        case Kind::SetAttribute:
            putUlong(in, SCARD_ATTR_DEVICE_IN_USE);
            putUlong(in, static_cast<ULONG>(rng() % 2));
            return {IOCTL_SMARTCARD_SET_ATTRIBUTE, in, 0};
        case Kind::GetState: return {IOCTL_SMARTCARD_GET_STATE, in, 4};
        case Kind::VendorInfo: return {SCARD_CTL_CODE(rng() % 2 ? 3001 : 3200), in, 16};
        case Kind::VendorCcid:
            // PC_to_RDR_GetSlotStatus for slot 0; the driver stamps no sequence of its own.
            in = {0x65, 0, 0, 0, 0, 0, 0, 0, 0, 0};
            return {SCARD_CTL_CODE(3100), in, 64};
        case Kind::VendorResync: return {SCARD_CTL_CODE(4080), in, 0};
        case Kind::VendorUnserialised: return {kVendorUnserialised, in, 0};
        case Kind::IsPresent: return {IOCTL_SMARTCARD_IS_PRESENT, in, 0};
        case Kind::IsAbsent: return {IOCTL_SMARTCARD_IS_ABSENT, in, 0};
    }
    return {0, in, 0};
}

// Waits for a presence request in slices, cancelling it when the chaos thread asks, when the
// run stops, or after a while without a change.
void awaitPresence(Shared& shared, CallerState& me, host::io::Request& request) {
    constexpr int kSlices = 40;
    me.inPresenceWait = true;
    for (int slice = 0; slice < kSlices && !request.wait(50 * host::kMillisecond); ++slice) {
        if (me.cancelAsked.exchange(false) || shared.stop) break;
    }
    me.inPresenceWait = false;
    me.cancelAsked = false;
    if (!request.completed()) request.cancel();
}

void sendOne(Shared& shared, CallerState& me, const ReaderSide& reader, Kind kind, std::mt19937_64& rng,
             ULONG& protocol) {
    const auto index = static_cast<std::size_t>(kind);
    const Built built = build(kind, rng, protocol);
    me.kind = static_cast<int>(kind);
    me.phase = Sending;
    ++shared.counters.sent[index];
    host::io::Request request = host::io::deviceIoControlOverlapped(reader.handle.load(), built.code, built.input,
                                                                    built.output);
    me.phase = Waiting;
    if (kind == Kind::IsPresent || kind == Kind::IsAbsent) awaitPresence(shared, me, request);
    if (!request.wait()) {
        me.failures.push_back(std::string(kindName(kind)) + " did not complete");
        return;
    }
    const host::io::IoResult result = request.result();
    ++shared.counters.completed[index];
    ++shared.progress;
    ++me.statuses[{static_cast<int>(kind), result.status}];
    const auto at = request.completionTime();
    me.digest = mix(mix(mix(me.digest, index), static_cast<ULONG>(result.status)), at ? *at : 0);
    if (!isAllowed(kind, result.status)) {
        me.failures.push_back(std::string(kindName(kind)) + " ended with " + host::describeStatus(result.status));
    }
    if (kind == Kind::SetProtocol && result.status == STATUS_SUCCESS) protocol = readUlong(result.output);
}

void caller(Shared& shared, unsigned index) {
    CallerState& me = shared.callers[index];
    const ReaderSide& reader = shared.readers[index % kReaders];
    std::mt19937_64 rng(shared.options.seed * 1000003 + index);
    ULONG protocol = SCARD_PROTOCOL_T1;
    host::platformThreadId();
    ++shared.ready;
    KeWaitForSingleObject(&shared.go, Executive, KernelMode, FALSE, NULL);
    while (!shared.stop) {
        me.phase = Pausing;
        delayMs(static_cast<std::int64_t>(rng() % 20));
        sendOne(shared, me, reader, static_cast<Kind>(rng() % kKinds), rng, protocol);
    }
    me.endedAt = host::now();
    me.phase = Done;
}

void injectFault(Shared& shared, Fault fault, std::mt19937_64& rng) {
    const bool real = shared.options.clock == vk7310::Board::Clock::Real;
    ReaderSide& side = shared.readers[rng() % kReaders];
    emu::Reader& reader = *shared.board.reader(side.slot)->reader;
    switch (fault) {
        case Fault::Insert:
            shared.board.insertCard(side.slot, kProfiles[rng() % std::size(kProfiles)]);
            break;
        case Fault::Remove:
            shared.board.removeCard(side.slot);
            break;
        case Fault::CancelWait:
            for (auto& c : shared.callers) {
                if (c.inPresenceWait) c.cancelAsked = true;
            }
            break;
        case Fault::Withhold:
            // On the real clock a withheld reply would hold the reader for its full time-out
            // (up to minutes): the busy hold stands in for it there.
            if (!real) {
                reader.registers().withholdReply(1);
                break;
            }
            [[fallthrough]];
        case Fault::HoldBusy:
            reader.registers().holdBulkOutBusy(static_cast<host::Nanos>(200 + rng() % 1300) * host::kMillisecond);
            break;
        case Fault::Reopen: {
            const host::io::Handle old = side.handle.exchange(0);
            if (old != 0) shared.board.close(old);
            const auto opened = shared.board.open(vk7310::Board::readerLink(static_cast<unsigned>(&side - shared.readers.data())));
            side.handle = opened.status == STATUS_SUCCESS ? opened.handle : 0;
            break;
        }
    }
    ++shared.counters.faults[static_cast<std::size_t>(fault)];
}

void chaos(Shared& shared) {
    std::mt19937_64 rng(shared.options.seed * 7919 + 17);
    host::platformThreadId();
    ++shared.ready;
    KeWaitForSingleObject(&shared.go, Executive, KernelMode, FALSE, NULL);
    const bool real = shared.options.clock == vk7310::Board::Clock::Real;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(shared.options.realDurationMs);
    for (unsigned action = 0;; ++action) {
        if (real ? std::chrono::steady_clock::now() >= deadline : action >= shared.options.chaosActions) break;
        shared.chaosPhase = Pausing;
        delayMs(static_cast<std::int64_t>(20 + rng() % 400));
        const auto fault = static_cast<Fault>(rng() % kFaults);
        shared.chaosFault = static_cast<int>(fault);
        shared.chaosPhase = Sending;
        injectFault(shared, fault, rng);
        ++shared.progress;
    }
    shared.stop = true;
    shared.chaosPhase = Done;
}

// Fails the run, with what every thread was doing, when nothing completes for too long; runs
// the soak's sampler meanwhile. It never calls into the platform.
class Watchdog {
public:
    explicit Watchdog(Shared& shared) : shared_(shared), thread_([this] { watch(); }) {}
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            finished_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

private:
    void watch() {
        std::uint64_t seen = shared_.progress;
        auto lastChange = std::chrono::steady_clock::now();
        std::unique_lock<std::mutex> lock(mutex_);
        while (!wake_.wait_for(lock, std::chrono::seconds(1), [this] { return finished_; })) {
            if (shared_.options.sample) shared_.options.sample();
            const std::uint64_t now = shared_.progress;
            if (now != seen) {
                seen = now;
                lastChange = std::chrono::steady_clock::now();
                continue;
            }
            if (std::chrono::steady_clock::now() - lastChange < std::chrono::seconds(shared_.options.stallSeconds))
                continue;
            std::fprintf(stderr, "stress: no progress for %u s (seed %llu)\n", shared_.options.stallSeconds,
                         static_cast<unsigned long long>(shared_.options.seed));
            for (std::size_t i = 0; i < shared_.callers.size(); ++i) {
                const auto& c = shared_.callers[i];
                const int kind = c.kind;
                std::fprintf(stderr, "  caller %zu (reader %zu): %s, last request %s\n", i, i % kReaders,
                             kPhaseNames[c.phase], kind < 0 ? "none" : kindName(static_cast<Kind>(kind)));
            }
            const int fault = shared_.chaosFault;
            std::fprintf(stderr, "  chaos: %s, last fault %s\n", kPhaseNames[shared_.chaosPhase],
                         fault < 0 ? "none" : faultName(static_cast<Fault>(fault)));
            std::abort();
        }
    }

    Shared& shared_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool finished_ = false;
    std::thread thread_;
};

void plugReaders(vk7310::Board& board, Shared* shared, std::vector<std::string>& failures) {
    for (unsigned i = 0; i < kReaders; ++i) {
        const auto plugged = board.plug({});
        if (!plugged.reader) {
            failures.push_back("plug: " + plugged.error);
            return;
        }
        if (shared) shared->readers[i].slot = plugged.reader->number;
        const auto card = board.insertCard(plugged.reader->number, i == 0 ? "default" : "t1-class-ab");
        if (!card.error.empty()) failures.push_back("insert: " + card.error);
    }
}

// Starts each thread and waits until it waits for the start, so the threads join the
// platform, and wait, in a fixed order.
void startInOrder(Shared& shared, std::vector<std::thread>& threads, std::function<void()> body) {
    const unsigned before = shared.ready;
    threads.emplace_back(std::move(body));
    host::ExternalWait starting;
    while (shared.ready == before) std::this_thread::yield();
}

// What the platform holds after the unload: nothing, or the failures saying what.
void checkNothingLeft(std::vector<std::string>& failures) {
    for (const auto& block : host::pool::liveBlocks()) {
        failures.push_back("pool block left: " + host::pool::tagName(block.tag) + " " + std::to_string(block.size));
    }
    if (const auto threads = host::runningSystemThreads()) {
        failures.push_back(std::to_string(threads) + " system thread(s) left running");
    }
    if (!host::hal::mappings().empty()) failures.push_back("port mappings left");
    if (!host::io::openHandles().empty()) failures.push_back("handles left open");
    if (!host::io::loadedDrivers().empty()) failures.push_back("a driver left loaded");
}

// A fresh load serves a power request on a card as if nothing had happened.
void checkFreshLoad(vk7310::Board& board, std::vector<std::string>& failures) {
    plugReaders(board, nullptr, failures);
    if (board.loadDriver() != STATUS_SUCCESS) {
        failures.push_back("the driver did not load again");
        return;
    }
    const auto opened = board.open(vk7310::Board::readerLink(0));
    if (opened.status != STATUS_SUCCESS) {
        failures.push_back("the reader did not open after the reload");
        return;
    }
    // The card is there once card tracking has seen it.
    const auto present = host::io::deviceIoControl(opened.handle, IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
    if (present.status != STATUS_SUCCESS) {
        failures.push_back("presence after the reload ended with " + host::describeStatus(present.status));
    }
    Bytes cold;
    putUlong(cold, SCARD_COLD_RESET);
    const auto result = host::io::deviceIoControl(opened.handle, IOCTL_SMARTCARD_POWER, cold, 64);
    if (result.status != STATUS_SUCCESS || result.output.empty()) {
        failures.push_back("a cold reset after the reload ended with " + host::describeStatus(result.status));
    }
    for (const auto& finding : board.finish()) failures.push_back("after the reload: " + finding);
}

}  // namespace

const char* kindName(Kind kind) {
    return allowedFor(kind).name;
}

const char* faultName(Fault fault) {
    return kFaultNames[static_cast<std::size_t>(fault)];
}

std::uint64_t Counters::totalCompleted() const {
    std::uint64_t total = 0;
    for (const auto& c : completed) total += c;
    return total;
}

Report run(const Options& options, Counters* counters) {
    Counters own;
    Counters& count = counters ? *counters : own;
    Report report;
    vk7310::Board::Options boardOptions;
    boardOptions.clock = options.clock;
    boardOptions.exchangeLogCapacity = 64;
    vk7310::Board board(boardOptions);
    Shared shared(options, count, board, options.callers);
    KeInitializeEvent(&shared.go, NotificationEvent, FALSE);

    plugReaders(board, &shared, report.failures);
    if (!report.failures.empty()) return report;

    std::vector<std::thread> threads;
    {
        Watchdog watchdog(shared);
        // Before the driver is loaded nothing has a deadline, so virtual time stands still
        // however long the host takes to start a thread.
        for (unsigned i = 0; i < options.callers; ++i) startInOrder(shared, threads, [&shared, i] { caller(shared, i); });
        startInOrder(shared, threads, [&shared] { chaos(shared); });
        if (board.loadDriver() != STATUS_SUCCESS) report.failures.push_back("the driver did not load");
        for (unsigned i = 0; i < kReaders; ++i) {
            const auto opened = board.open(vk7310::Board::readerLink(i));
            shared.readers[i].handle = opened.handle;
            if (opened.status != STATUS_SUCCESS) {
                report.failures.push_back("reader " + std::to_string(i) + " did not open");
            }
        }
        // Without a driver the callers meet only refusals, and the run still ends.
        KeSetEvent(&shared.go, IO_NO_INCREMENT, FALSE);
        host::ExternalWait joining;
        for (auto& t : threads) t.join();
    }

    std::map<std::string, std::uint64_t> statuses;
    report.digest = 14695981039346656037ULL;
    for (auto& c : shared.callers) {
        report.digest = mix(report.digest, c.digest);
        // The last caller's end, not the clock now: time runs on with card tracking while the
        // host joins the threads.
        report.platformNanos = std::max(report.platformNanos, c.endedAt);
        for (const auto& f : c.failures) report.failures.push_back(f);
        for (const auto& [key, n] : c.statuses) {
            statuses[std::string(kindName(static_cast<Kind>(key.first))) + " " + host::statusName(key.second)] += n;
        }
    }
    report.statuses.assign(statuses.begin(), statuses.end());
    for (std::size_t k = 0; k < kKinds; ++k) {
        report.completed[k] = count.completed[k];
        if (count.sent[k] != count.completed[k]) {
            report.failures.push_back(std::string(kindName(static_cast<Kind>(k))) + ": " +
                                      std::to_string(count.sent[k]) + " sent, " + std::to_string(count.completed[k]) +
                                      " completed");
        }
    }
    for (std::size_t f = 0; f < kFaults; ++f) report.faults[f] = count.faults[f];
    if (!host::io::pendingIrps(board.driver()).empty()) report.failures.push_back("requests left pending");

    for (const auto& finding : board.finish()) report.failures.push_back("verifier: " + finding);
    checkNothingLeft(report.failures);
    checkFreshLoad(board, report.failures);
    return report;
}

}  // namespace vkstress
