// The register interface's handlers. Every access takes the one lock, looks at the phase and
// moves at most a byte; the clock is read only where a deadline is pending (a reply's latency,
// a timed BulkOutBusy) or something is recorded with its time, so that a zero-latency exchange
// costs no clock read at all.
#include "emu/reader/register_interface.h"

#include <algorithm>
#include <cstdio>
#include <span>

#include "emu/ccid/ccid.h"

namespace emu {
namespace {

// The byte the host reads to close a reply; it discards it.
constexpr std::uint8_t kClosingByte = 0x00;

// Deadlines are clock time plus a duration, so a huge duration has to end at the largest time
// instead of overflowing the signed type. Were the maximum 100, a = 95 and b = 10 would give 95 >
// 90 and return 100.
host::Nanos saturatingAdd(host::Nanos a, host::Nanos b) {
    if (b > 0 && a > std::numeric_limits<host::Nanos>::max() - b)
        return std::numeric_limits<host::Nanos>::max();
    return a + b;
}

// At least two digits, so 5 becomes "0x05". The longest result, "0x" with eight digits and the
// terminator, takes 11 of the 12 bytes.
std::string hex(std::uint32_t value) {
    char text[12];
    std::snprintf(text, sizeof(text), "0x%02X", value);
    return text;
}

// Keeps the newest records and lets the oldest go. The zero test has to come first: with capacity
// 0 an empty log would already count as full, and pop_front on an empty deque is undefined.
template <typename T>
void pushBounded(std::deque<T>& log, std::size_t capacity, T record) {
    if (capacity == 0) return;
    if (log.size() == capacity) log.pop_front();
    log.push_back(std::move(record));
}

}  // namespace

// The text goes into misuse and event details. The switch has no default, which lets a compiler
// warn when a new phase is not named here; the return after it serves values outside the
// enumeration.
const char* phaseName(Phase phase) {
    switch (phase) {
        case Phase::Idle:
            return "idle";
        case Phase::ReceivingCommand:
            return "receiving command";
        case Phase::AwaitingReply:
            return "awaiting reply";
        case Phase::SendingReply:
            return "sending reply";
        case Phase::AwaitingReplyDone:
            return "awaiting reply-done";
        case Phase::ClosingReply:
            return "closing reply";
    }
    return "?";
}

const char* misuseName(Misuse kind) {
    switch (kind) {
        case Misuse::DataWriteOutsideCommand:
            return "data write outside a command";
        case Misuse::DataReadNothingReady:
            return "data read with nothing ready";
        case Misuse::DataReadBeforeReplyDone:
            return "data read before reply-done";
        case Misuse::WriteWhileBusy:
            return "write while BulkOutBusy";
        case Misuse::UnknownControl:
            return "unknown control value";
        case Misuse::ControlOutOfSequence:
            return "control value out of sequence";
        case Misuse::CommandStartMidExchange:
            return "command start during an exchange";
        case Misuse::CommandTooLong:
            return "command too long";
        case Misuse::BadRegister:
            return "bad register";
    }
    return "?";
}

const char* eventName(Event kind) {
    switch (kind) {
        case Event::ReplyAbandoned:
            return "reply abandoned";
        case Event::ExchangeAborted:
            return "exchange aborted";
        case Event::ReplyWithheld:
            return "reply withheld";
    }
    return "?";
}

// writeData stores at most maxMessageLength bytes, so with this reservation the command buffer
// does not grow while a command comes in.
RegisterInterface::RegisterInterface(CommandProcessor& processor, Options options)
    : processor_(processor), options_(std::move(options)) {
    s_.command.reserve(options_.maxMessageLength);
    exchanges_.reserve(options_.exchangeLogCapacity);
}

// The value is worked out before the access is traced, because the trace entry holds what the host
// got. A write is traced before it is handled, so the trace also shows writes that are then
// refused.
std::uint8_t RegisterInterface::read(std::uint32_t reg) {
    std::lock_guard guard(lock_);
    const std::uint8_t value = readLocked(reg);
    if (tracing_) recordAccess(false, reg, value);
    return value;
}

void RegisterInterface::write(std::uint32_t reg, std::uint8_t value) {
    std::lock_guard guard(lock_);
    if (tracing_) recordAccess(true, reg, value);
    writeLocked(reg, value);
}

// Drops the exchange, the configured faults and a held or pending BulkOutBusy. Trace, misuse,
// event and exchange logs stay, as do the observer and the rewriter, so a test can still look at
// what led up to the reset.
void RegisterInterface::reset() {
    std::lock_guard guard(lock_);
    dropExchange();
    s_.faults = {};
    s_.faultsSet = false;
    s_.busyHeld = false;
    s_.busyPending = false;
}

Phase RegisterInterface::phase() const {
    std::lock_guard guard(lock_);
    return s_.phase;
}

std::uint8_t RegisterInterface::readLocked(std::uint32_t reg) {
    if (reg == kRegData) return readData();
    if (reg == kRegStatus) return statusLocked();
    recordMisuse(Misuse::BadRegister, "read of register " + std::to_string(reg));
    return kNoData;
}

void RegisterInterface::writeLocked(std::uint32_t reg, std::uint8_t value) {
    if (reg != kRegData && reg != kRegControl) {
        recordMisuse(Misuse::BadRegister, "write of " + hex(value) + " to register " + std::to_string(reg));
        return;
    }
    // An abort is how a host gets a stuck reader back, so it is taken even while busy.
    const bool abortValue = reg == kRegControl && value == kControlAbort;
    // Testing for the abort first keeps busy() from being asked at all. Other writes are lost
    // while busy, not queued: the host has to send them again.
    if (!abortValue && busy()) {
        recordMisuse(Misuse::WriteWhileBusy,
                     std::string(reg == kRegData ? "data " : "control ") + hex(value) + " lost");
        return;
    }
    if (reg == kRegData) {
        writeData(value);
    } else {
        writeControl(value);
    }
}

// Reading the status can change state: busy() ends a hold whose time is up, and bulkInReady()
// starts a reply that has become due. A polling host is thus what moves the exchange on; no timer
// does.
std::uint8_t RegisterInterface::statusLocked() {
    std::uint8_t status = 0;
    if (busy()) status |= kBulkOutBusy;
    if (bulkInReady()) status |= kBulkInReady;
    return status;
}

// The hold ends at the first look at or after busyUntil. Clearing busyHeld then spares later calls
// the clock read.
bool RegisterInterface::busy() {
    if (!s_.busyHeld) return false;
    if (s_.busyForever) return true;
    if (options_.clock() < s_.busyUntil) return true;
    s_.busyHeld = false;
    return false;
}

bool RegisterInterface::bulkInReady() {
    // A reply whose time has come moves the phase on before the switch below looks at it.
    if (s_.phase == Phase::AwaitingReply && !releaseIfDue()) return false;
    switch (s_.phase) {
        case Phase::SendingReply:
            // With a truncated reply this turns false early: stopped after 10 of 20 bytes,
            // replyIndex and replyStop are both 10 and the phase stays SendingReply.
            return s_.replyIndex < s_.replyStop;
        case Phase::AwaitingReplyDone:
            // The host waits for BulkInReady before it acknowledges a reply.
            return !(s_.replyIsFinal && s_.armed.hideReplyDone);
        case Phase::ClosingReply:
            return true;
        default:
            return false;
    }
}

// Call it only in AwaitingReply: readyAt keeps its old value in the other phases, and a stale one
// would start the reply again. kNever marks a withheld reply and is tested before the clock.
bool RegisterInterface::releaseIfDue() {
    if (s_.readyAt == kNever) return false;
    if (options_.clock() < s_.readyAt) return false;
    startSending();
    return true;
}

std::uint8_t RegisterInterface::readData() {
    switch (s_.phase) {
        case Phase::AwaitingReply:
            // A host that reads without polling the status still gets a due reply. The recursion
            // goes one level deep, since startSending always leaves AwaitingReply.
            if (releaseIfDue()) return readData();
            break;
        case Phase::SendingReply:
            if (s_.replyIndex < s_.replyStop) {
                const std::uint8_t value = s_.reply[s_.replyIndex++];
                // Compared with the full length, not with replyStop, so a truncated reply does not
                // reach AwaitingReplyDone and further reads are recorded as misuse.
                if (s_.replyIndex == s_.replyLength) s_.phase = Phase::AwaitingReplyDone;
                return value;
            }
            break;
        case Phase::AwaitingReplyDone:
            recordMisuse(Misuse::DataReadBeforeReplyDone, "reply fully read; reply-done expected");
            return kNoData;
        case Phase::ClosingReply:
            closeReply();
            return kClosingByte;
        default:
            break;
    }
    recordMisuse(Misuse::DataReadNothingReady, std::string("data read while ") + phaseName(s_.phase));
    return kNoData;
}

void RegisterInterface::writeData(std::uint8_t value) {
    if (s_.phase != Phase::ReceivingCommand) {
        recordMisuse(Misuse::DataWriteOutsideCommand,
                     "data " + hex(value) + " while " + phaseName(s_.phase) + "; dropped");
        return;
    }
    // Counts dropped bytes too. The processor gets this count next to the stored bytes and can
    // tell that a command was longer than what was kept.
    ++s_.received;
    if (s_.command.size() < options_.maxMessageLength) {
        s_.command.push_back(value);
        return;
    }
    // Once per command: a runaway host must not flood the record.
    if (s_.received == options_.maxMessageLength + 1) {
        recordMisuse(Misuse::CommandTooLong, "more than " + std::to_string(options_.maxMessageLength) +
                                                 " bytes; the rest is dropped");
    }
}

void RegisterInterface::writeControl(std::uint8_t value) {
    switch (value) {
        case kControlCommandStart:
            startCommand();
            return;
        case kControlCommandEnd:
            // The check stands here because endCommand relies on a command having been started;
            // the other control values check the phase in their own handlers.
            if (s_.phase != Phase::ReceivingCommand) {
                recordMisuse(Misuse::ControlOutOfSequence,
                             std::string("command end while ") + phaseName(s_.phase));
                return;
            }
            endCommand();
            return;
        case kControlReplyDone:
            replyDone();
            return;
        case kControlAbort:
            abort();
            return;
        default:
            recordMisuse(Misuse::UnknownControl, "control " + hex(value) + " ignored");
    }
}

void RegisterInterface::startCommand() {
    if (s_.phase != Phase::Idle) {
        recordMisuse(Misuse::CommandStartMidExchange, std::string("command start while ") +
                                                          phaseName(s_.phase) + "; that exchange is dropped");
        dropExchange();
    }
    s_.command.clear();
    s_.received = 0;
    s_.phase = Phase::ReceivingCommand;
    // The command start itself has been accepted by now, so the hold meets the first write after
    // it.
    if (s_.busyPending && s_.busyAfter == 0) startPendingBusy();
}

// The duration runs from the command start that triggers the hold, not from when the test asked
// for it. Without a duration the hold lasts until it is released or replaced, or the faults are
// cleared.
void RegisterInterface::startPendingBusy() {
    s_.busyPending = false;
    s_.busyHeld = true;
    s_.busyForever = !s_.busyPendingDuration;
    if (s_.busyPendingDuration) s_.busyUntil = saturatingAdd(options_.clock(), *s_.busyPendingDuration);
}

// Runs the command and plans its replies. The order matters: the faults are armed first because
// they decide whether the processor runs, and the command is logged and observed before anything
// that may answer it.
void RegisterInterface::endCommand() {
    if (s_.busyPending && s_.busyAfter > 0) --s_.busyAfter;
    s_.armed = armFaults();
    // Kept for the headers of time extensions, which are built here and not by the processor. A
    // command too short to hold the field counts as 0.
    s_.commandSlot = s_.command.size() > ccid::kOffsetSlot ? s_.command[ccid::kOffsetSlot] : 0;
    s_.commandSeq = s_.command.size() > ccid::kOffsetSeq ? s_.command[ccid::kOffsetSeq] : 0;
    logCommand();
    observe(false, s_.command);
    s_.plan.clear();
    // The processor is not run for a withheld reply, so the command has no effect there.
    // Reply-done does not end this wait; an abort, a new command start or a reset does.
    if (s_.armed.withhold) {
        s_.phase = Phase::AwaitingReply;
        s_.readyAt = kNever;
        recordEvent(Event::ReplyWithheld, "bSeq " + std::to_string(s_.commandSeq));
        return;
    }
    processor_.execute({std::span<const std::uint8_t>(s_.command), s_.received}, s_.plan);
    // The rewriter comes before the extension count and the latencies are taken from the plan, so
    // its changes to them count as well. It runs with the lock held, as do the processor and the
    // observer.
    if (rewriter_) rewriter_(s_.command, s_.plan);
    // kEndless is a marker and not a number, so it is kept as a flag and left out of the sum. A
    // plan with 2 extensions and a fault adding 3 give 5 extension replies before the final one;
    // the 64-bit sum keeps large counts from wrapping.
    s_.endlessExtensions = s_.armed.extraExtensions == kEndless;
    s_.extensionsLeft =
        std::uint64_t{s_.plan.timeExtensions} + (s_.endlessExtensions ? 0 : s_.armed.extraExtensions);
    // The extra latency is added to each reply, not once per command. Planned latencies of 10 and
    // 20 with 5 extra and two extensions make waits of 15, 15 and 25.
    s_.extensionLatency = saturatingAdd(s_.plan.extensionLatency, s_.armed.extraLatency);
    s_.finalLatency = saturatingAdd(s_.plan.finalLatency, s_.armed.extraLatency);
    scheduleNextReply();
}

void RegisterInterface::replyDone() {
    switch (s_.phase) {
        case Phase::Idle:
            return;  // every exchange ends with one
        case Phase::SendingReply:
            // A truncated reply ends here too, as its phase is still SendingReply. Dropping the
            // exchange also cancels extensions and a final reply still to come.
            recordEvent(Event::ReplyAbandoned, "after " + std::to_string(s_.replyIndex) + " of " +
                                                   std::to_string(s_.replyLength) + " bytes");
            dropExchange();
            return;
        case Phase::AwaitingReplyDone:
            // The exchange is not closed yet: the host must read one more byte, and that read
            // moves it on.
            s_.phase = Phase::ClosingReply;
            return;
        default:
            recordMisuse(Misuse::ControlOutOfSequence,
                         std::string("reply-done while ") + phaseName(s_.phase));
    }
}

void RegisterInterface::abort() {
    // The host writes the abort twice; the second finds the reader idle.
    if (s_.phase == Phase::Idle) return;
    recordEvent(Event::ExchangeAborted, std::string("while ") + phaseName(s_.phase));
    // A BulkOutBusy hold and the configured faults outlast the abort, so the writes after it may
    // still be refused.
    dropExchange();
}

// Closing a time extension leads to the next extension or the final reply; closing the final reply
// ends the exchange.
void RegisterInterface::closeReply() {
    if (s_.replyIsFinal) {
        s_.phase = Phase::Idle;
        return;
    }
    scheduleNextReply();
}

// Called once for each command that ends, it moves the counters on and returns what applies to
// this command. Each fault counts by itself: with after = 1 and commands = 2, the first command
// passes and takes after to 0, the second and third are hit, and the fourth passes.
RegisterInterface::ArmedFaults RegisterInterface::armFaults() {
    ArmedFaults armed;
    if (!s_.faultsSet) return armed;
    auto take = [](auto& fault, auto& out) {
        if (fault.commands == 0) return false;
        if (fault.after > 0) {
            --fault.after;
            return false;
        }
        if (fault.commands != kEndless) --fault.commands;
        out = fault.value;
        return true;
    };
    ExchangeFaults& f = s_.faults;
    take(f.timeExtensions, armed.extraExtensions);
    take(f.latency, armed.extraLatency);
    take(f.withhold, armed.withhold);
    take(f.truncate, armed.stopAfter);
    take(f.hideReplyDone, armed.hideReplyDone);
    // A fault still waiting out its "after" has commands left, so the flag stays set for it. Once
    // all are spent, later commands skip the counting.
    s_.faultsSet = f.timeExtensions.commands || f.latency.commands || f.withhold.commands ||
                   f.truncate.commands || f.hideReplyDone.commands;
    return armed;
}

// Picks the next reply of the exchange, first the time extensions and then the final one. It is
// called when the command ends and again each time an extension is closed.
void RegisterInterface::scheduleNextReply() {
    host::Nanos latency = 0;
    if (s_.endlessExtensions || s_.extensionsLeft > 0) {
        if (!s_.endlessExtensions) --s_.extensionsLeft;
        // An extension announces the message that is to follow, so it takes its type and card
        // state from the final reply. If that is empty, a slot status type and card state 0 stand
        // in.
        const auto& final = s_.plan.reply;
        ccid::ReplyHeader h;
        h.type =
            final.empty() ? static_cast<std::uint8_t>(ccid::RDR_to_PC_SlotStatus) : final[ccid::kOffsetType];
        h.slot = s_.commandSlot;
        h.seq = s_.commandSeq;
        const std::uint8_t icc =
            final.size() > ccid::kOffsetStatus ? ccid::iccStatusBits(final[ccid::kOffsetStatus]) : 0;
        // CCID codes an active card as 0, so OR-ing in the final reply's bits sets the card state
        // without clearing anything first. State 1 gives 0x80 | 0x01 = 0x81.
        h.status = static_cast<std::uint8_t>(
            ccid::makeStatus(ccid::IccStatus::Active, ccid::CommandStatus::TimeExtension) | icc);
        // In a CCID time extension the error field carries the waiting time multiplier, not an
        // error code.
        h.error = s_.plan.timeExtensionMultiplier;
        ccid::writeReplyHeader(s_.extensionReply, h);
        s_.reply = s_.extensionReply;
        s_.replyLength = sizeof(s_.extensionReply);
        s_.replyIsFinal = false;
        latency = s_.extensionLatency;
    } else {
        // Points into the plan without copying, so plan.reply must stay unchanged until the
        // exchange ends.
        s_.reply = s_.plan.reply.data();
        s_.replyLength = s_.plan.reply.size();
        s_.replyIsFinal = true;
        latency = s_.finalLatency;
    }
    if (latency <= 0) {
        startSending();
        return;
    }
    s_.phase = Phase::AwaitingReply;
    s_.readyAt = saturatingAdd(options_.clock(), latency);
}

void RegisterInterface::startSending() {
    s_.replyIndex = 0;
    // Truncation applies to the final reply alone. The minimum keeps replyStop within the reply: a
    // limit of 300 on 20 bytes gives 20.
    s_.replyStop = s_.replyIsFinal ? std::min(s_.armed.stopAfter, s_.replyLength) : s_.replyLength;
    // An empty reply has no last byte whose reading would move the phase on, so it goes straight
    // to waiting for reply-done.
    s_.phase = s_.replyLength == 0 ? Phase::AwaitingReplyDone : Phase::SendingReply;
    if (s_.replyIsFinal) {
        logReply();
    } else {
        logTimeExtension();
    }
    // The observer gets the full reply as sending starts, whatever the host later reads of it and
    // even if it is truncated. The exchange log does the same.
    observe(true, {s_.reply, s_.replyLength});
}

void RegisterInterface::observe(bool toHost, std::span<const std::uint8_t> bytes) {
    if (observer_) observer_(toHost, bytes, options_.clock());
}

void RegisterInterface::setMessageObserver(MessageObserver observer) {
    std::lock_guard guard(lock_);
    observer_ = std::move(observer);
}

void RegisterInterface::setReplyRewriter(ReplyRewriter rewriter) {
    std::lock_guard guard(lock_);
    rewriter_ = std::move(rewriter);
}

// Leaves the configured faults, BulkOutBusy and the logs alone, since abort and startCommand use
// it in the middle of a test. The faults armed for this exchange go with it.
void RegisterInterface::dropExchange() {
    s_.phase = Phase::Idle;
    s_.command.clear();
    s_.received = 0;
    s_.reply = nullptr;
    s_.replyLength = 0;
    s_.replyIndex = 0;
    s_.replyStop = 0;
    s_.extensionsLeft = 0;
    s_.endlessExtensions = false;
    s_.armed = {};
}

void RegisterInterface::recordAccess(bool write, std::uint32_t reg, std::uint8_t value) {
    // Unlike the misuse and event logs, a full trace keeps its oldest entries and counts the new
    // ones it turns away.
    if (trace_.size() >= options_.traceCapacity) {
        ++traceDropped_;
        return;
    }
    trace_.push_back({options_.clock(), write, reg, value});
}

void RegisterInterface::recordMisuse(Misuse kind, std::string detail) {
    pushBounded(misuse_, options_.misuseLogCapacity, MisuseRecord{kind, std::move(detail), options_.clock()});
}

void RegisterInterface::recordEvent(Event kind, std::string detail) {
    pushBounded(events_, options_.eventLogCapacity, EventRecord{kind, std::move(detail), options_.clock()});
}

// Opens the record that the replies of this exchange are added to. With capacity 3, exchanges 1 to
// 3 are appended; the fourth overwrites index 0 and sets ringNext_ to 1. The number counts on even
// when nothing is kept.
void RegisterInterface::logCommand() {
    ++exchangeCount_;
    currentRecord_ = kNoRecord;
    const std::size_t capacity = options_.exchangeLogCapacity;
    if (capacity == 0) return;
    if (exchanges_.size() < capacity) {
        currentRecord_ = exchanges_.size();
        exchanges_.emplace_back();
    } else {
        currentRecord_ = ringNext_;
        ringNext_ = (ringNext_ + 1) % capacity;
    }
    ExchangeRecord& record = exchanges_[currentRecord_];
    record.number = exchangeCount_;
    record.command.assign(s_.command.begin(), s_.command.end());
    // A reused slot still holds an older exchange, so each field is reset; otherwise its replies
    // would show up under the new command.
    record.timeExtensions.clear();
    record.timeExtensionsNotKept = 0;
    record.reply.clear();
}

void RegisterInterface::logTimeExtension() {
    // There is no open record when logging is off or the log was cleared during the exchange.
    if (currentRecord_ == kNoRecord) return;
    ExchangeRecord& record = exchanges_[currentRecord_];
    if (record.timeExtensions.size() == ExchangeRecord::kKeptTimeExtensions) {
        ++record.timeExtensionsNotKept;
        return;
    }
    record.timeExtensions.emplace_back(s_.extensionReply, s_.extensionReply + sizeof(s_.extensionReply));
}

void RegisterInterface::logReply() {
    if (currentRecord_ == kNoRecord) return;
    exchanges_[currentRecord_].reply.assign(s_.plan.reply.begin(), s_.plan.reply.end());
}

// Takes effect at once and replaces a pending hold, so that the two cannot both be in force.
void RegisterInterface::holdBulkOutBusy(host::Nanos duration) {
    std::lock_guard guard(lock_);
    s_.busyPending = false;
    s_.busyHeld = true;
    s_.busyForever = false;
    s_.busyUntil = saturatingAdd(options_.clock(), duration);
}

void RegisterInterface::holdBulkOutBusy() {
    std::lock_guard guard(lock_);
    s_.busyPending = false;
    s_.busyHeld = true;
    s_.busyForever = true;
}

// Ends a hold in force and waits for later commands. With after = 2 set while idle, two command
// ends count it down to 0 and the third command's start brings the hold. A command already being
// received counts with its end.
void RegisterInterface::holdBulkOutBusyAfter(std::uint32_t after, std::optional<host::Nanos> duration) {
    std::lock_guard guard(lock_);
    s_.busyHeld = false;
    s_.busyPending = true;
    s_.busyAfter = after;
    s_.busyPendingDuration = duration ? std::optional(std::max<host::Nanos>(*duration, 0)) : std::nullopt;
}

void RegisterInterface::releaseBulkOutBusy() {
    std::lock_guard guard(lock_);
    s_.busyHeld = false;
    s_.busyPending = false;
}

// As with the other fault setters, a new call replaces the earlier setting of its kind, counters
// included. It is looked at when a command ends, so a reply already planned is not affected.
void RegisterInterface::addTimeExtensions(std::uint32_t count, std::uint32_t commands, std::uint32_t after) {
    std::lock_guard guard(lock_);
    s_.faults.timeExtensions = {count, commands, after};
    s_.faultsSet = true;
}

void RegisterInterface::addLatency(host::Nanos latency, std::uint32_t commands, std::uint32_t after) {
    std::lock_guard guard(lock_);
    s_.faults.latency = {std::max<host::Nanos>(latency, 0), commands, after};
    s_.faultsSet = true;
}

void RegisterInterface::withholdReply(std::uint32_t commands, std::uint32_t after) {
    std::lock_guard guard(lock_);
    s_.faults.withhold = {true, commands, after};
    s_.faultsSet = true;
}

// With 0 bytes the reply starts but BulkInReady is not shown for it.
void RegisterInterface::truncateReply(std::size_t bytes, std::uint32_t commands, std::uint32_t after) {
    std::lock_guard guard(lock_);
    s_.faults.truncate = {bytes, commands, after};
    s_.faultsSet = true;
}

// Hides just the ready bit: a host that writes reply-done without waiting for it still gets on to
// the closing byte.
void RegisterInterface::hideReplyDoneReady(std::uint32_t commands, std::uint32_t after) {
    std::lock_guard guard(lock_);
    s_.faults.hideReplyDone = {true, commands, after};
    s_.faultsSet = true;
}

// Faults already armed for the exchange under way stay, so a withheld reply remains withheld.
void RegisterInterface::clearFaults() {
    std::lock_guard guard(lock_);
    s_.faults = {};
    s_.faultsSet = false;
    s_.busyHeld = false;
    s_.busyPending = false;
}

void RegisterInterface::setTraceEnabled(bool on) {
    std::lock_guard guard(lock_);
    tracing_ = on;
}

std::vector<RegisterAccess> RegisterInterface::trace() const {
    std::lock_guard guard(lock_);
    return trace_;
}

std::size_t RegisterInterface::traceDropped() const {
    std::lock_guard guard(lock_);
    return traceDropped_;
}

void RegisterInterface::clearTrace() {
    std::lock_guard guard(lock_);
    trace_.clear();
    traceDropped_ = 0;
}

std::vector<MisuseRecord> RegisterInterface::misuse() const {
    std::lock_guard guard(lock_);
    return {misuse_.begin(), misuse_.end()};
}

// Copying and clearing under one lock means that a record made by another thread is either in this
// result or in the next, not lost between two calls.
std::vector<MisuseRecord> RegisterInterface::takeMisuse() {
    std::lock_guard guard(lock_);
    std::vector<MisuseRecord> out(std::make_move_iterator(misuse_.begin()),
                                  std::make_move_iterator(misuse_.end()));
    misuse_.clear();
    return out;
}

std::vector<EventRecord> RegisterInterface::events() const {
    std::lock_guard guard(lock_);
    return {events_.begin(), events_.end()};
}

std::vector<EventRecord> RegisterInterface::takeEvents() {
    std::lock_guard guard(lock_);
    std::vector<EventRecord> out(std::make_move_iterator(events_.begin()),
                                 std::make_move_iterator(events_.end()));
    events_.clear();
    return out;
}

std::vector<ExchangeRecord> RegisterInterface::exchanges() const {
    std::lock_guard guard(lock_);
    // Until the ring is full ringNext_ is 0; then the oldest record sits where the next goes.
    std::vector<ExchangeRecord> out;
    out.reserve(exchanges_.size());
    for (std::size_t i = 0; i < exchanges_.size(); ++i) {
        // With three records and ringNext_ at 1 the order is 1, 2, 0. An empty log does not enter
        // the loop, so the remainder is not taken by 0.
        out.push_back(exchanges_[(ringNext_ + i) % exchanges_.size()]);
    }
    return out;
}

void RegisterInterface::clearExchanges() {
    std::lock_guard guard(lock_);
    exchanges_.clear();
    ringNext_ = 0;
    // The index would point at a record that is gone, so the rest of an exchange under way is not
    // logged. Numbering goes on from exchangeCount_, which is not reset.
    currentRecord_ = kNoRecord;
}

}  // namespace emu
