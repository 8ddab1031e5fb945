// The reader's three byte registers as a device model: one state record, a read handler, a
// write handler and a reset. It moves a command's bytes in between the start and end control
// values, hands the command to a CommandProcessor, and hands the planned replies out byte by
// byte once each reply's latency has passed on the clock. It knows nothing of who drives it.
//
// A reply planned with no latency is ready the moment the command ends (or the reply before
// it closes), without a clock read. One with a latency gets a ready time then, and the status
// and data reads compare the clock with it until it has passed; BulkInReady stays clear until
// then.
//
// Besides the registers it offers what tests and tools need around them: faults to inject at
// register level, a record of every way the host broke the protocol, a log of notable events,
// a log of complete exchanges and an optional trace of every register access. All of it is
// safe to call from any thread while the host drives the registers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "emu/reader/command_processor.h"
#include "emu/reader/spin_lock.h"
#include "nt/clock.h"

namespace emu {

// Register offsets from the reader's port base.
inline constexpr std::uint32_t kRegData = 0;
inline constexpr std::uint32_t kRegStatus = 1;
inline constexpr std::uint32_t kRegControl = 2;

// Status register bits.
inline constexpr std::uint8_t kBulkOutBusy = 0x01;
inline constexpr std::uint8_t kBulkInReady = 0x02;

// Control register values.
inline constexpr std::uint8_t kControlCommandStart = 0x80;
inline constexpr std::uint8_t kControlCommandEnd = 0x04;
inline constexpr std::uint8_t kControlReplyDone = 0x08;
inline constexpr std::uint8_t kControlAbort = 0x40;

// A data read that finds no byte for the host returns this, as an idle bus would.
inline constexpr std::uint8_t kNoData = 0xFF;

inline constexpr std::size_t kDefaultMaxMessageLength = 431;

// Where one exchange stands.
enum class Phase : std::uint8_t {
    Idle,
    ReceivingCommand,   // between command start and command end
    AwaitingReply,      // the next reply's latency has not passed yet (or the reply is withheld)
    SendingReply,       // reply bytes to read
    AwaitingReplyDone,  // every byte of a reply read; the host acknowledges with reply-done
    ClosingReply,       // reply-done taken; one data read closes the reply
};
const char* phaseName(Phase phase);

// Ways a host can break the register protocol. Each is recorded, and the reader goes on with
// a defined behaviour (given per kind).
enum class Misuse : std::uint8_t {
    DataWriteOutsideCommand,  // the byte is dropped
    DataReadNothingReady,     // reads kNoData
    DataReadBeforeReplyDone,  // after a reply's last byte, before reply-done: reads kNoData
    WriteWhileBusy,           // BulkOutBusy was set: the write is lost (an abort is still taken)
    UnknownControl,           // ignored
    ControlOutOfSequence,     // command end outside a command, reply-done while none is due: ignored
    CommandStartMidExchange,  // the exchange in progress (command or replies) is dropped
    CommandTooLong,           // bytes beyond the maximum are dropped; the command fails on dwLength
    BadRegister,              // a write to the status register, any access past the control register
};
const char* misuseName(Misuse kind);

struct MisuseRecord {
    Misuse kind;
    std::string detail;
    host::Nanos at = 0;
};

// Things worth telling that are no misuse.
enum class Event : std::uint8_t {
    ReplyAbandoned,   // reply-done before a reply was fully read (the host found it too long)
    ExchangeAborted,  // an abort dropped an exchange in progress
    ReplyWithheld,    // a fault kept the reader from answering a command
};
const char* eventName(Event kind);

struct EventRecord {
    Event kind;
    std::string detail;
    host::Nanos at = 0;
};

struct RegisterAccess {
    host::Nanos at = 0;
    bool write = false;
    std::uint32_t reg = 0;
    std::uint8_t value = 0;

    bool operator==(const RegisterAccess&) const = default;
};

// A command as the host completed it, the time-extension replies the reader released for it
// and its final reply; `reply` stays empty while none has been released (or none ever is).
// Endless time extensions would grow a record without end, so only the first
// kKeptTimeExtensions are kept and the rest counted.
struct ExchangeRecord {
    static constexpr std::size_t kKeptTimeExtensions = 64;

    std::uint64_t number = 0;  // counts completed commands from 1
    std::vector<std::uint8_t> command;
    std::vector<std::vector<std::uint8_t>> timeExtensions;  // in the order released
    std::uint64_t timeExtensionsNotKept = 0;
    std::vector<std::uint8_t> reply;
};

class RegisterInterface {
public:
    using TimeSource = std::function<host::Nanos()>;
    // Sees each message as it crosses the registers: a command (`toHost` false) when the host
    // ends it, a reply, a time-extension one included, when the reader starts to send it;
    // `at` is the clock then. The bytes are those the exchange log keeps. It runs with the
    // interface's lock held, so it must not call back into the interface; a capture that
    // wants no message lost needs exactly this, where the log is bounded.
    using MessageObserver = std::function<void(bool toHost, std::span<const std::uint8_t> bytes, host::Nanos at)>;
    // Sees each command the processor has answered, with the processor's plan, and may change
    // the plan as it likes (the final reply's bytes, their length, the time extensions and the
    // latencies): a firmware that answers wrongly, to test and fuzz how a host takes replies.
    // The register interface's own faults still apply on top of it. It runs with the
    // interface's lock held, as the processor does, so it must not call back into the interface.
    using ReplyRewriter = std::function<void(std::span<const std::uint8_t> command, ReplyPlan& plan)>;

    // As a count of time-extension replies: never stop sending them. As a count of commands a
    // fault applies to: every command until the fault is cleared.
    static constexpr std::uint32_t kEndless = std::numeric_limits<std::uint32_t>::max();

    struct Options {
        std::size_t maxMessageLength = kDefaultMaxMessageLength;
        std::size_t exchangeLogCapacity = 256;
        std::size_t eventLogCapacity = 256;
        std::size_t misuseLogCapacity = 1024;              // the oldest records go first
        std::size_t traceCapacity = std::size_t{1} << 20;  // later accesses are counted, not kept
        TimeSource clock = host::now;
    };

    RegisterInterface(CommandProcessor& processor, Options options);
    explicit RegisterInterface(CommandProcessor& processor) : RegisterInterface(processor, Options{}) {}
    RegisterInterface(const RegisterInterface&) = delete;
    RegisterInterface& operator=(const RegisterInterface&) = delete;

    std::uint8_t read(std::uint32_t reg);
    void write(std::uint32_t reg, std::uint8_t value);
    // Power-on state: no exchange, no faults. The logs are the observer's and stay.
    void reset();

    Phase phase() const;

    // Faults. Each exchange fault lets the next `after` commands to complete pass untouched and
    // then applies to the `commands` commands after them (each command end consumes one), or
    // to every command for kEndless; setting a fault again replaces its earlier setting, the
    // commands it still had to let pass included.
    //
    // BulkOutBusy held set for `duration` from now, or until released.
    void holdBulkOutBusy(host::Nanos duration);
    void holdBulkOutBusy();
    // The same hold, rising once `after` more commands have ended, as the next command starts:
    // its start is taken and its bytes meet BulkOutBusy. No duration: until released. Replaces
    // any hold set before.
    void holdBulkOutBusyAfter(std::uint32_t after, std::optional<host::Nanos> duration);
    void releaseBulkOutBusy();
    // `count` more time-extension replies before the final reply (kEndless: no final reply).
    void addTimeExtensions(std::uint32_t count, std::uint32_t commands = 1, std::uint32_t after = 0);
    // `latency` more before every reply of the command.
    void addLatency(host::Nanos latency, std::uint32_t commands = 1, std::uint32_t after = 0);
    // No reply at all: the command does not reach the processor, and the exchange lasts until
    // an abort (or the next command start) drops it.
    void withholdReply(std::uint32_t commands = 1, std::uint32_t after = 0);
    // The final reply's bytes stop after byte `bytes`: BulkInReady stays clear from then on.
    void truncateReply(std::size_t bytes, std::uint32_t commands = 1, std::uint32_t after = 0);
    // BulkInReady stays clear after the final reply's last byte, where the host waits for it
    // before acknowledging. Reply-done and the closing read still work.
    void hideReplyDoneReady(std::uint32_t commands = 1, std::uint32_t after = 0);
    // Clears every fault, BulkOutBusy included. An exchange already under way keeps its faults.
    void clearFaults();

    // Off by default. Each access while on is recorded with its time (one clock read each).
    void setTraceEnabled(bool on);
    std::vector<RegisterAccess> trace() const;
    std::size_t traceDropped() const;
    void clearTrace();

    std::vector<MisuseRecord> misuse() const;
    std::vector<MisuseRecord> takeMisuse();
    std::vector<EventRecord> events() const;
    std::vector<EventRecord> takeEvents();
    std::vector<ExchangeRecord> exchanges() const;  // oldest first
    void clearExchanges();
    // Replaces the observer; an empty one ends the observing.
    void setMessageObserver(MessageObserver observer);
    // Replaces the rewriter; an empty one lets the processor's replies through again.
    void setReplyRewriter(ReplyRewriter rewriter);

private:
    template <typename T>
    struct CountedFault {
        T value{};
        std::uint32_t commands = 0;
        std::uint32_t after = 0;  // commands still to let pass before the first one it hits
    };

    struct ExchangeFaults {
        CountedFault<std::uint32_t> timeExtensions;
        CountedFault<host::Nanos> latency;
        CountedFault<bool> withhold;
        CountedFault<std::size_t> truncate;
        CountedFault<bool> hideReplyDone;
    };

    // The faults armed for the exchange in progress.
    struct ArmedFaults {
        std::uint32_t extraExtensions = 0;
        host::Nanos extraLatency = 0;
        bool withhold = false;
        std::size_t stopAfter = std::numeric_limits<std::size_t>::max();
        bool hideReplyDone = false;
    };

    // The one state record of the device model.
    struct State {
        Phase phase = Phase::Idle;

        std::vector<std::uint8_t> command;  // capacity: the maximum message length
        std::size_t received = 0;           // bytes written since command start, dropped ones too
        std::uint8_t commandSlot = 0;
        std::uint8_t commandSeq = 0;

        ReplyPlan plan;
        ArmedFaults armed;
        std::uint64_t extensionsLeft = 0;
        bool endlessExtensions = false;
        host::Nanos extensionLatency = 0;
        host::Nanos finalLatency = 0;

        std::uint8_t extensionReply[10] = {};
        const std::uint8_t* reply = nullptr;  // the reply being sent
        std::size_t replyLength = 0;
        std::size_t replyIndex = 0;
        std::size_t replyStop = 0;  // BulkInReady drops once replyIndex reaches it
        bool replyIsFinal = false;
        host::Nanos readyAt = 0;  // AwaitingReply: when the reply may go; kNever if withheld

        bool busyHeld = false;
        bool busyForever = false;
        host::Nanos busyUntil = 0;
        // A hold waiting for its commands to pass: it rises at the command start that finds
        // busyAfter counted down.
        bool busyPending = false;
        std::uint32_t busyAfter = 0;
        std::optional<host::Nanos> busyPendingDuration;

        ExchangeFaults faults;
        bool faultsSet = false;
    };

    static constexpr host::Nanos kNever = std::numeric_limits<host::Nanos>::max();

    std::uint8_t readLocked(std::uint32_t reg);
    void writeLocked(std::uint32_t reg, std::uint8_t value);
    std::uint8_t statusLocked();
    std::uint8_t readData();
    void writeData(std::uint8_t value);
    void writeControl(std::uint8_t value);

    bool busy();
    void startPendingBusy();
    bool bulkInReady();
    bool releaseIfDue();
    void startCommand();
    void endCommand();
    void replyDone();
    void abort();
    void closeReply();
    ArmedFaults armFaults();
    void scheduleNextReply();
    void startSending();
    void dropExchange();

    void recordAccess(bool write, std::uint32_t reg, std::uint8_t value);
    void recordMisuse(Misuse kind, std::string detail);
    void recordEvent(Event kind, std::string detail);
    void logCommand();
    void logReply();
    void logTimeExtension();
    void observe(bool toHost, std::span<const std::uint8_t> bytes);

    CommandProcessor& processor_;
    const Options options_;

    mutable SpinLock lock_;
    State s_;

    bool tracing_ = false;
    std::vector<RegisterAccess> trace_;
    std::size_t traceDropped_ = 0;
    std::deque<MisuseRecord> misuse_;
    std::deque<EventRecord> events_;
    // A ring, so that its byte vectors keep their capacity from one exchange to the next.
    static constexpr std::size_t kNoRecord = std::numeric_limits<std::size_t>::max();
    std::vector<ExchangeRecord> exchanges_;
    std::size_t ringNext_ = 0;               // where the next record goes once the ring is full
    std::size_t currentRecord_ = kNoRecord;  // the record of the exchange in progress
    std::uint64_t exchangeCount_ = 0;
    MessageObserver observer_;
    ReplyRewriter rewriter_;
};

}  // namespace emu
