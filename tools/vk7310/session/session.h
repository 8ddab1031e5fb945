// One user's world: the platform (its clock, registry, event log and verifier), the emulated
// readers plugged into the port bus with the cards in their slots, the driver when loaded, the
// handles opened to its readers and the requests still pending on them. Statements of the
// command language run against it one at a time; each prints its result, preceded by the CCID
// traffic it caused when the trace is on.
#pragma once

#include <ntddk.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/ccid_capture.h"
#include "board/board.h"
#include "emu/reader/reader.h"
#include "language/program.h"
#include "nt/caller.h"
#include "output/printer.h"
#include "records/device_extension.h"

namespace vk7310 {

// Where the trace stands in a reader's exchange log; reset when a reader is plugged.
struct TraceMarks {
    std::uint64_t traced = 0;    // the last exchange shown by the trace
    std::uint64_t idleUpTo = 0;  // the last exchange before the running command began
};

// A request left pending: a tracking wait that timed out or was sent without waiting, or any
// device control the driver had not completed when its time-out passed or Ctrl-C came.
struct PendingWait {
    std::string what;  // "present" or "absent" for a wait; the control code's name for an ioctl
    bool tracking = true;  // sent by `wait`
    host::io::Request request;
    host::Nanos sent = 0;
    bool completedAtOnce = false;  // done before the send returned: answered or refused at once
};

// "present wait", "IS_ABSENT request".
std::string describe(const PendingWait& wait);

struct OpenReader {
    host::io::Handle handle = 0;
    std::u16string link;
    std::vector<PendingWait> pending;
};

struct SessionOptions {
    bool json = false;
    bool trace = false;
    bool realClock = false;
    bool echo = false;  // show each command before its result (scripts)
    // Where relative file names in commands start: a script's own folder, so that a script
    // finds the files beside it from wherever it is run. Empty: the working directory.
    std::string baseDirectory;
    // Ctrl-C ends the command that runs (the shell): waits and sleeps are taken in slices that
    // look at the interrupt flag.
    bool interruptible = false;
    // Where the readers' CCID traffic is captured (--pcap); null: nowhere.
    std::shared_ptr<capture::CcidCapture> capture;
};

class Session {
public:
    Session(Printer& printer, SessionOptions options);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Runs one statement and prints what it did. False when the command failed or the
    // expectation did not hold.
    bool execute(const Statement& statement);
    // Cancels what is pending, closes, unloads, unplugs, and runs the verifier's final checks.
    Summary finish();

    // What commands work with.
    Printer& printer() { return printer_; }
    const SessionOptions& options() const { return options_; }
    Board board;
    std::array<TraceMarks, kMaxReaders> traceMarks;
    PDRIVER_OBJECT driver() const { return board.driver(); }
    std::vector<OpenReader> open;  // the last one is where requests go
    bool trace = false;
    const Result& previous() const { return previous_; }

    // The reader a command names with reader=N, or the only or first plugged one; null with
    // `result` failed when there is none.
    PluggedReader* readerFor(const std::optional<std::uint64_t>& number, Result& result);
    // Where requests go; null with `result` failed when nothing is open.
    OpenReader* current(Result& result);
    // The device extension behind an open reader, null if its device is gone.
    PDEVICE_EXTENSION extensionOf(const OpenReader& reader) const;
    // Lets platform time pass in a kernel wait, so the driver's threads run meanwhile.
    static void pass(host::Nanos duration);
    // The same, ended early by Ctrl-C in the shell; false when it was.
    bool sleepFor(host::Nanos duration);
    // NothingCanEnd: on the virtual clock every thread waits and no deadline is left, so a wait
    // without a limit could never end.
    enum class WaitEnd { Done, TimedOut, Interrupted, NothingCanEnd };
    // Waits up to `timeout` (host::io::kWaitForever: no limit) for a request to complete.
    WaitEnd waitFor(host::io::Request& request, host::Nanos timeout);
    // The plugged reader behind an open one, null if its device is gone.
    PluggedReader* pluggedFor(const OpenReader& reader);

    // A file name from a command, relative ones taken from the base directory.
    std::string resolvePath(const std::string& name) const;
    // Skips the trace past what every reader has exchanged so far.
    void markTraced();
    // A reader just plugged joins the capture, if there is one: it appears on the capture's
    // bus, and every message it exchanges from now on is written as it crosses.
    void captureTraffic(PluggedReader& reader);

private:
    struct PollRun;
    void markIdle();
    bool foldPoll(PollRun& run, const PluggedReader& reader, const emu::ExchangeRecord& e);
    void endPollRun(PollRun& run, const PluggedReader& reader, const emu::ExchangeRecord* next, int line);
    // The messages each reader exchanged since the last look, shown with script line `line`.
    void showTraffic(int line);
    void tearDown();

    Printer& printer_;
    SessionOptions options_;
    Result previous_;
    bool previousExcused_ = false;
    Summary summary_;
    bool finished_ = false;
};

// Ctrl-C: asks the command that runs to end. Safe in a signal handler.
void requestInterrupt();
bool interruptRequested();
void clearInterrupt();

// Sends one device control on the current handle and fills the result's status, information
// and reply. A request the driver pends is waited for; one still pending when Ctrl-C comes is
// left pending on the reader and the result says so.
host::io::IoResult sendRequest(Session& session, Result& result, ULONG code, const Bytes& input,
                               std::size_t outputSize);

}  // namespace vk7310
