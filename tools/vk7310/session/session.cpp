/*
 * Carries a run of statements from the first command to the tear-down. execute() marks where each
 * reader's exchange log stands, runs the statement's action, prints the traffic since the last
 * look and then the result, and keeps the tally that finish() prints. An action can send a device
 * control through sendRequest(), which uses the reader opened last and waits in waitFor(); a
 * request that does not complete there moves to that reader's pending list, and tearDown() cancels
 * what is still on it. The trace compares exchange numbers with two marks per reader, so it needs
 * numbers that rise within a log.
 */
#include "session/session.h"

#include <algorithm>
#include <atomic>
#include <optional>

#include "emu/ccid/ccid.h"
#include "nt/clock.h"
#include "nt/io_manager.h"
#include "nt/port_bus.h"
#include "nt/registry.h"
#include "nt/verifier.h"
#include "board/platform_setup.h"
#include "board/usb_capture.h"

namespace vk7310 {
namespace {

// Set by the shell's SIGINT handler, so lock-free.
std::atomic<bool> gInterrupt{false};
// Stops the build where the atomic would need a lock: a signal handler that interrupts the lock's
// holder would deadlock.
static_assert(std::atomic<bool>::is_always_lock_free);

// How often an interruptible wait looks at the interrupt flag, in platform time.
constexpr host::Nanos kWaitSlice = 50 * host::kMillisecond;

// Two messages that differ in their sequence number at most.
bool sameApartFromSeq(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
    constexpr std::size_t kSeq = 6;
    // A message shorter than a header never matches, not even an identical one, so it is shown in
    // full.
    if (a.size() != b.size() || a.size() < emu::ccid::kHeaderSize) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (i != kSeq && a[i] != b[i]) return false;
    }
    return true;
}

// A poll with time extensions or without a reply does not count, because folding it would hide
// that from the trace.
bool isPoll(const emu::ExchangeRecord& e) {
    return !e.command.empty() && e.command[0] == emu::ccid::PC_to_RDR_GetSlotStatus && !e.reply.empty() &&
           e.timeExtensions.empty() && e.timeExtensionsNotKept == 0;
}

}  // namespace

std::string describe(const PendingWait& wait) {
    return wait.what + (wait.tracking ? " wait" : " request");
}

void requestInterrupt() {
    gInterrupt.store(true, std::memory_order_relaxed);
}

bool interruptRequested() {
    return gInterrupt.load(std::memory_order_relaxed);
}

// The waits only read the flag, so it stays set until this call; left set, the next interruptible
// sleep ends before any time passes.
void clearInterrupt() {
    gInterrupt.store(false, std::memory_order_relaxed);
}

// The card-tracking thread polls the slot twice a second, so a trace left on fills with the
// same question and answer; a run of them is shown once, with a count of the repeats.
struct Session::PollRun {
    bool started = false;
    std::vector<std::uint8_t> command;  // the poll shown in full
    std::vector<std::uint8_t> reply;
    emu::ExchangeRecord last;  // the latest repeat, shown in full when it is the only one
    unsigned repeats = 0;
    // True while every poll of the run, the first included, came before the running command.
    bool idle = true;
};

namespace {

Board::Options boardOptions(const SessionOptions& options) {
    Board::Options board;
    board.clock = options.realClock ? Board::Clock::Real : Board::Clock::Virtual;
    // The tool is the only thread outside the platform: a wait of its that nothing can end
    // ends at once instead of blocking for ever.
    board.endWaitsNothingCanEnd = !options.realClock;
    return board;
}

}  // namespace

Session::Session(Printer& printer, SessionOptions options)
    : board(boardOptions(options)), trace(options.trace), printer_(printer), options_(options) {}

Session::~Session() {
    if (!finished_) tearDown();
}

bool Session::execute(const Statement& statement) {
    Result result;
    result.line = statement.line;
    result.command = statement.text;
    printer_.begin(statement.text, statement.kind == StatementKind::Narration);
    // Must come before the action: exchanges up to this mark count as idle, later ones as made
    // while the command ran.
    if (trace) markIdle();
    statement.action(*this, result);
    if (trace) showTraffic(statement.line);
    printer_.result(result);
    switch (statement.kind) {
        case StatementKind::Expectation:
            ++summary_.expectations;
            if (!result.ok) ++summary_.failedExpectations;
            // "expect ok=false" after a command that failed as it should: the failure was the
            // point, not a fault of the run.
            if (result.ok && result.fields.value("expected_failure", false) && !previous_.ok &&
                !previousExcused_) {
                // The failure was counted when the command ran, so it is taken back here, and only
                // once: after one failed command, two such expectations leave the count at 0, not
                // -1.
                --summary_.failedCommands;
                previousExcused_ = true;
            }
            break;
        case StatementKind::Command:
            ++summary_.commands;
            if (!result.ok) ++summary_.failedCommands;
            // Only commands replace previous_, so several expectations in a row, even with
            // narration between them, judge the same command. The result is moved from here on,
            // hence the return of previous_.ok.
            previous_ = std::move(result);
            previousExcused_ = false;
            return previous_.ok;
        case StatementKind::Narration:
            break;
    }
    return result.ok;
}

PluggedReader* Session::readerFor(const std::optional<std::uint64_t>& number, Result& result) {
    if (number) {
        // Compared in 64 bits before the cast: 4294967296 would otherwise narrow to 0 and select
        // reader 0.
        if (*number < kMaxReaders) {
            if (PluggedReader* r = board.reader(static_cast<unsigned>(*number))) return r;
        }
        result.fail("no reader " + std::to_string(*number) + " is plugged");
        return nullptr;
    }
    for (auto& r : board.readers()) {
        if (r) return &*r;
    }
    result.fail("no reader is plugged (reader plug)");
    return nullptr;
}

OpenReader* Session::current(Result& result) {
    if (open.empty()) {
        result.fail("no reader is open (open N)");
        return nullptr;
    }
    // Points into the vector, so it must not be kept across a change to `open`.
    return &open.back();
}

// Looked up by handle on each call, since a handle can stay listed after its device was deleted.
PDEVICE_EXTENSION Session::extensionOf(const OpenReader& reader) const {
    for (const auto& h : host::io::openHandles()) {
        if (h.handle == reader.handle && !h.deviceDeleted && h.device) {
            return static_cast<PDEVICE_EXTENSION>(h.device->DeviceExtension);
        }
    }
    return nullptr;
}

void Session::pass(host::Nanos duration) {
    LARGE_INTEGER interval;
    // A negative interval is relative to now, in units of 100 ns: 50 ms is 50,000,000 ns and gives
    // -500,000.
    interval.QuadPart = -(duration / 100);
    if (interval.QuadPart == 0) return;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

bool Session::sleepFor(host::Nanos duration) {
    if (!options_.interruptible) {
        pass(duration);
        return true;
    }
    // The end is fixed once, so slices that run long do not add up. A sleep of 120 ms takes slices
    // of 50, 50 and 20 ms.
    const host::Nanos end = host::now() + duration;
    while (host::now() < end) {
        if (interruptRequested()) return false;
        pass(std::min(kWaitSlice, end - host::now()));
    }
    return true;
}

Session::WaitEnd Session::waitFor(host::io::Request& request, host::Nanos timeout) {
    if (!options_.interruptible) {
        if (request.wait(timeout)) return WaitEnd::Done;
        // Without a limit, the wait can come back unfinished only because nothing is left that
        // could end it.
        return timeout == host::io::kWaitForever ? WaitEnd::NothingCanEnd : WaitEnd::TimedOut;
    }
    const bool forever = timeout == host::io::kWaitForever;
    const host::Nanos end = forever ? 0 : host::now() + timeout;
    for (;;) {
        // Completion is checked before the interrupt and the time-out, so a request that is
        // already done is reported as Done even after Ctrl-C or with a time-out of zero.
        if (request.completed()) return WaitEnd::Done;
        if (interruptRequested()) return WaitEnd::Interrupted;
        // A wait without a limit always has one more slice left, so here it ends only by
        // completion or Ctrl-C.
        const host::Nanos left = forever ? kWaitSlice : end - host::now();
        if (left <= 0) return WaitEnd::TimedOut;
        if (request.wait(std::min(kWaitSlice, left))) return WaitEnd::Done;
    }
}

// The driver's extension and the plugged reader have the port base in common, and that is what
// matches them.
PluggedReader* Session::pluggedFor(const OpenReader& reader) {
    const PDEVICE_EXTENSION ext = extensionOf(reader);
    if (!ext || !ext->SmartcardExtension.ReaderExtension) return nullptr;
    const ULONG base = ext->SmartcardExtension.ReaderExtension->PortBase;
    for (auto& r : board.readers()) {
        if (r && r->base == base) return &*r;
    }
    return nullptr;
}

std::string Session::resolvePath(const std::string& name) const {
    if (name.empty() || name[0] == '/' || options_.baseDirectory.empty()) return name;
    return options_.baseDirectory + "/" + name;
}

void Session::markTraced() {
    for (auto& r : board.readers()) {
        if (!r) continue;
        const auto exchanges = r->reader->registers().exchanges();
        if (!exchanges.empty()) traceMarks[r->number].traced = exchanges.back().number;
    }
}

void Session::captureTraffic(PluggedReader& reader) {
    if (options_.capture) captureReader(options_.capture, reader);
}

void Session::markIdle() {
    for (auto& r : board.readers()) {
        if (!r) continue;
        const auto exchanges = r->reader->registers().exchanges();
        traceMarks[r->number].idleUpTo = exchanges.empty() ? 0 : exchanges.back().number;
    }
}

// Returns true when the exchange was absorbed and must not be printed. Each poll is compared with
// the first of the run, and JSON output is never folded.
bool Session::foldPoll(PollRun& run, const PluggedReader& reader, const emu::ExchangeRecord& e) {
    if (printer_.json() || !run.started || !isPoll(e)) return false;
    if (!sameApartFromSeq(run.command, e.command) || !sameApartFromSeq(run.reply, e.reply)) return false;
    ++run.repeats;
    run.last = e;
    run.idle = run.idle && e.number <= traceMarks[reader.number].idleUpTo;
    return true;
}

// Closes the current run and starts another if `next` is a poll. Of five equal polls,
// showTraffic() prints the first and this prints "(x4)" for the rest.
void Session::endPollRun(PollRun& run, const PluggedReader& reader, const emu::ExchangeRecord* next, int line) {
    if (run.repeats == 1) {
        printer_.ccid(reader.number, line, run.last.command, {}, false);
        printer_.ccid(reader.number, line, run.last.reply, run.last.command, true);
    } else if (run.repeats > 1) {
        printer_.note("... " + std::to_string(reader.number) + " PC_to_RDR_GetSlotStatus and the same reply again (x" +
                      std::to_string(run.repeats) + (run.idle ? " while idle)" : ")"));
    }
    // Reset even when `next` is no poll, so equal polls on either side of another exchange are not
    // counted as one run.
    run = PollRun{};
    if (!next || !isPoll(*next)) return;
    run.started = true;
    run.command = next->command;
    run.reply = next->reply;
    run.idle = next->number <= traceMarks[reader.number].idleUpTo;
}

void Session::showTraffic(int line) {
    for (auto& r : board.readers()) {
        if (!r) continue;
        PollRun run;
        for (const auto& e : r->reader->registers().exchanges()) {
            if (e.number <= traceMarks[r->number].traced) continue;
            // Moved on before folding, so that folded polls count as shown too and do not return
            // after the next statement.
            traceMarks[r->number].traced = e.number;
            if (foldPoll(run, *r, e)) continue;
            // Comes before the exchange is printed, so the count of repeats stands ahead of what
            // ended the run.
            endPollRun(run, *r, &e, line);
            printer_.ccid(r->number, line, e.command, {}, false);
            for (const auto& extension : e.timeExtensions) printer_.ccid(r->number, line, extension, e.command, true);
            if (e.timeExtensionsNotKept > 0) printer_.ccidNotKept(r->number, line, e.timeExtensionsNotKept);
            if (!e.reply.empty()) printer_.ccid(r->number, line, e.reply, e.command, true);
        }
        // Repeats at the end of the log have no following exchange to flush them.
        endPollRun(run, *r, nullptr, line);
    }
}

void Session::tearDown() {
    for (auto& o : open) {
        for (auto& p : o.pending) {
            // Cancelling only asks; the wait lets the driver complete the request before the
            // request is destroyed and its handle closed.
            p.request.cancel();
            p.request.wait();
        }
        o.pending.clear();
        board.close(o.handle);
    }
    open.clear();
    board.unloadDriver();
    // The closing tear-down belongs to no line of the script.
    if (trace) showTraffic(0);
    finished_ = true;
}

// The verifier's final checks follow the tear-down, so requests, handles and the driver are gone
// by then and what they left behind can be found.
Summary Session::finish() {
    if (!finished_) tearDown();
    summary_.verifierFindings = board.finish();
    printer_.summary(summary_);
    return summary_;
}

host::io::IoResult sendRequest(Session& session, Result& result, ULONG code, const Bytes& input,
                               std::size_t outputSize) {
    OpenReader* reader = session.current(result);
    if (!reader) return {};
    // Taken before the send, so time the driver spends inside the call counts as well.
    const host::Nanos sent = host::now();
    auto request = host::io::deviceIoControlOverlapped(reader->handle, code, input, outputSize);
    const Session::WaitEnd end = session.waitFor(request, host::io::kWaitForever);
    if (end == Session::WaitEnd::Interrupted || end == Session::WaitEnd::NothingCanEnd) {
        // The request is moved out because it must outlive this call while the driver still holds
        // it. With tracking false, describe() calls it a request, not a wait.
        PendingWait left{result.command, false, std::move(request), sent, false};
        result.status = STATUS_PENDING;
        const bool interrupted = end == Session::WaitEnd::Interrupted;
        result.fields[interrupted ? "interrupted" : "nothing_can_end"] = true;
        result.fail(std::string(interrupted ? "interrupted (Ctrl-C)"
                                            : "nothing can end this wait (every thread waits and no deadline is left)") +
                    ": the " + describe(left) +
                    " is left pending ('wait pending' waits on, 'cancel' cancels it, 'close' ends it)");
        // Comes last, since the message above still reads `left`.
        reader->pending.push_back(std::move(left));
        return {STATUS_PENDING, 0, {}};
    }
    auto io = request.result();
    result.status = io.status;
    result.information = io.information;
    result.reply = io.output;
    return io;
}

}  // namespace vk7310
