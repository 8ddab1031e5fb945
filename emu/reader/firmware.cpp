// Header validation, the handler table, the reply builders and the handlers of the slot
// commands. The escape sub-commands live in firmware_escapes.cpp.
#include "emu/reader/firmware.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "emu/reader/t0_exchange.h"

namespace emu {
namespace {

// Byte 7 of a command: bPowerSelect, bProtocolNum, bClockCommand or bFunction.
constexpr std::uint8_t kOffsetByte7 = 7;

// The two clock commands, compared in onIccClock with byte 7 of the header; any other value there
// fails with bError 7.
constexpr std::uint8_t kClockRestart = 0;
constexpr std::uint8_t kClockStop = 1;

constexpr std::uint8_t kMechanicalEject = 2;

// bPowerSelect 1 to 3 name a class; 0 asks the reader to choose, and this reader chooses 5 V
// and nothing else: one activation, at the class every class-A card answers.
std::optional<VoltageClass> voltageFor(std::uint8_t powerSelect) {
    if (powerSelect == 0) return VoltageClass::A5V;
    // The range check has to come before the cast, which would turn any number into a VoltageClass
    // without complaint. onPowerOn reports the empty result as a bad byte 7.
    if (powerSelect > kVoltageClassCount) return std::nullopt;
    return static_cast<VoltageClass>(powerSelect);
}

// The reader stops the clock high where the card asks for that and low otherwise, a card that
// forbids clock stop included: the command is the host's decision.
std::uint8_t stoppedClockStatus(std::uint8_t clockStop) {
    return clockStop == kClockStopHigh ? ccid::kClockStoppedHigh : ccid::kClockStoppedLow;
}

// Compares by subtraction so that the overflow is found before the addition is made: with a at the
// maximum and b at 1, a exceeds maximum - 1 and the sum stays at the maximum. It expects b not to
// be negative.
host::Nanos saturatingSum(host::Nanos a, host::Nanos b) {
    return a > std::numeric_limits<host::Nanos>::max() - b ? std::numeric_limits<host::Nanos>::max() : a + b;
}

}  // namespace

// One entry per command type the firmware knows. A type missing here is not a command at all;
// it is answered "command not supported" too, but before its header is looked at. Types the
// firmware does not implement take data, so that whatever they carry gets the same answer.
const Firmware::HandlerEntry Firmware::kHandlers[] = {
    {ccid::PC_to_RDR_SetParameters, &Firmware::onSetParameters, true},
    {ccid::PC_to_RDR_IccPowerOn, &Firmware::onPowerOn, false},
    {ccid::PC_to_RDR_IccPowerOff, &Firmware::onPowerOff, false},
    {ccid::PC_to_RDR_GetSlotStatus, &Firmware::onGetSlotStatus, false},
    {ccid::PC_to_RDR_Secure, &Firmware::onNotSupported, true},  // no PIN pad
    {ccid::PC_to_RDR_T0APDU, &Firmware::onNotSupported, true},
    {ccid::PC_to_RDR_Escape, &Firmware::onEscape, true},
    {ccid::PC_to_RDR_GetParameters, &Firmware::onGetParameters, false},
    {ccid::PC_to_RDR_ResetParameters, &Firmware::onNotSupported, true},
    {ccid::PC_to_RDR_IccClock, &Firmware::onIccClock, false},
    {ccid::PC_to_RDR_XfrBlock, &Firmware::onXfrBlock, true},
    {ccid::PC_to_RDR_Mechanical, &Firmware::onMechanical, false},
    {ccid::PC_to_RDR_Abort, &Firmware::onNotSupported, true},
    {ccid::PC_to_RDR_SetDataRateAndClockFrequency, &Firmware::onNotSupported, true},
};

const Firmware::HandlerEntry* Firmware::handlerFor(std::uint8_t type) {
    for (const auto& entry : kHandlers) {
        if (entry.type == type) return &entry;
    }
    return nullptr;
}

// Presence is tested first, so the powered flag counts only when there is a card.
ccid::IccStatus Firmware::iccStatusOf(const Slot::State& slot) {
    if (!slot.cardPresent) return ccid::IccStatus::NoIcc;
    return slot.powered ? ccid::IccStatus::Active : ccid::IccStatus::Inactive;
}

// Code 38 gives 48000 / 10 = 4800 kHz; code 35 gives 48000 / 13, truncated to 3692. From 48 up the
// divisor would be zero or wrap around as unsigned, so those codes return 0.
std::uint32_t Firmware::clockKhzOf(std::uint8_t clockCode) {
    if (clockCode >= 48) return 0;
    return 48000u / (48u - clockCode);
}

Firmware::Config Firmware::config() const {
    std::lock_guard lock(mutex_);
    return config_;
}

// Waits for a command in progress to end, so each command runs under one configuration from start
// to finish.
void Firmware::setConfig(const Config& config) {
    std::lock_guard lock(mutex_);
    config_ = config;
}

Firmware::State Firmware::state() const {
    std::lock_guard lock(mutex_);
    // Works on a copy and fills in the computed fields there. The private helpers called here take
    // no lock, because mutex_ is not recursive; a public method that locks it would deadlock if
    // called from this scope.
    State s = state_;
    s.slot = slot_.state();
    s.clockKhz = clockKhz();
    s.clockStatus = clockStatus(s.slot);
    return s;
}

// The slot is not touched: a card stays as it is while the parameters, the speed and the T=1
// session go back to their defaults.
void Firmware::reset() {
    std::lock_guard lock(mutex_);
    state_ = {};
    sync_ = {};
    serial_ = {};
    faults_.clear();
}

Firmware::Snapshot Firmware::snapshot() const {
    std::lock_guard lock(mutex_);
    // Copies state_ as stored, not as state() reports it. The stored clockStatus is the one
    // restore() needs, since state() replaces it while the slot is unpowered.
    return {state_, sync_, serial_, i2cBus_};
}

void Firmware::restore(const Snapshot& snapshot) {
    std::lock_guard lock(mutex_);
    state_ = snapshot.state;
    sync_ = snapshot.sync;
    serial_ = snapshot.serial;
    i2cBus_ = snapshot.i2cBus;
    faults_.clear();
}

// The reduced-clock capability overrides the clock code without erasing it, so the code counts
// again once a configuration drops the flag.
std::uint32_t Firmware::clockKhz() const {
    if (config_.capabilities & kCapReducedClock) return kReducedClockKhz;
    return clockKhzOf(state_.clockCode);
}

ClockPeriod Firmware::clockPeriod() const {
    if (config_.capabilities & kCapReducedClock) return clockPeriodOfKhz(kReducedClockKhz);
    // Hands on the divisor itself, not the truncated kHz of clockKhzOf: code 35 gives exactly 13.
    // Limiting the code to 47 keeps the divisor at 1 or more.
    return dividedClockPeriod(48u - std::min<std::uint8_t>(state_.clockCode, 47));
}

LineSpeed Firmware::lineSpeedFor(std::uint8_t commandType) const {
    LineSpeed speed;
    speed.clock = clockPeriod();
    // Power-on leaves with only the clock set, so the previous card's protocol, guard time and
    // speed do not time the new answer to reset.
    if (commandType == ccid::PC_to_RDR_IccPowerOn) return speed;
    speed.guardTime = state_.parameters.guardTime();
    speed.protocol = state_.parameters.protocol;
    if (commandType != ccid::PC_to_RDR_SetParameters) speed.fiDi = state_.fiDi;
    return speed;
}

void Firmware::addWireTime(const LineSpeed& speed, ReplyPlan& plan) {
    const auto card = slot_.card();
    // After an eject the card is already gone from the slot, and no time is added.
    if (!card) return;
    const Card::Traffic traffic = card->takeTraffic();
    // Tested only after the traffic has been taken, so that counts do not pile up in the card
    // while wire time is off.
    if (!config_.wireTime) return;
    const host::Nanos line = wireTime(traffic.characters(), speed);
    const host::Nanos total = saturatingSum(line, traffic.processing);
    plan.finalLatency = saturatingSum(plan.finalLatency, total);
    state_.wireTimeTotal = saturatingSum(state_.wireTimeTotal, total);
}

// An unpowered slot reports its clock as stopped in an unknown state, whatever value is stored.
std::uint8_t Firmware::clockStatus(const Slot::State& slot) const {
    return slot.powered ? state_.clockStatus : ccid::kClockStoppedUnknown;
}

void Firmware::execute(const ReceivedCommand& command, ReplyPlan& plan) {
    std::lock_guard lock(mutex_);
    // Taken once for each command, even one too short to have a header.
    const ReplyFaults::Armed faults = faults_.take();
    const auto header = ccid::parseHeader(command.bytes);
    // An injected error answers in place of the command: no handler runs, so the card and state_
    // stay as they were.
    if (faults.error) {
        fail(plan, header ? *header : partialHeader(command.bytes), *faults.error);
    } else if (!header) {
        // A message shorter than its header cannot hold a correct dwLength.
        fail(plan, partialHeader(command.bytes), ccid::kOffsetLength);
    } else {
        // Whatever reached the card between commands (a test's own calls) is not this
        // command's.
        if (const auto card = slot_.card()) card->takeTraffic();
        // Must be read before run(), since handlers change the parameters it depends on. When
        // PC_to_RDR_SetParameters moves from T=0 to T=1, its PPS exchange is still timed with the
        // old protocol and guard time.
        const LineSpeed speed = lineSpeedFor(header->type);
        run(command, *header, plan);
        addWireTime(speed, plan);
    }
    // Comes last so that it works on the finished reply, whichever branch built it.
    ReplyFaults::apply(faults, plan.reply);
}

void Firmware::run(const ReceivedCommand& command, const ccid::Header& header, ReplyPlan& plan) {
    const HandlerEntry* entry = handlerFor(header.type);
    if (entry == nullptr) {
        fail(plan, header, ccid::CMD_NOT_SUPPORTED);
        return;
    }
    // The subtraction cannot wrap, because a message reaches this point only with a whole header.
    // With the 10-byte header, a 15-byte message must state dwLength 5; for a command that takes
    // no data, even that matching 5 fails.
    if (command.overflowed() || header.length != command.bytes.size() - ccid::kHeaderSize ||
        (!entry->takesData && header.length != 0)) {
        fail(plan, header, ccid::kOffsetLength);
        return;
    }
    // A slot that does not exist holds no card: the USB CCID class answers bmICCStatus 2.
    if (header.slot >= kSlotCount) {
        // The card status is given outright here, because the shorter overload would report the
        // state of the slot that does exist.
        fail(plan, header, ccid::IccStatus::NoIcc, ccid::kOffsetSlot);
        return;
    }
    // The request only refers to the header, the command's bytes and the plan, so a handler must
    // not keep it beyond its call.
    Request request{header, command.bytes.subspan(ccid::kHeaderSize), plan};
    (this->*entry->handler)(request);
}

void Firmware::onPowerOn(Request& request) {
    const auto voltage = voltageFor(request.header.specific[0]);
    if (!voltage) {
        fail(request, kOffsetByte7);
        return;
    }
    // A memory card gives no answer to an asynchronous reset: the reader finds the card there,
    // but mute.
    const auto card = slot_.card();
    if (!card) {
        fail(request, ccid::ICC_MUTE);
        return;
    }
    // A card already powered gets a cold reset at the class asked for.
    const Card::Activation activation = card->coldReset(*voltage);
    // Both failures return before state_ is changed, so an unsuccessful power-on leaves the
    // earlier parameters, speed and T=1 session in place.
    switch (activation.answer) {
        case ResetAnswer::Mute:
            fail(request, ccid::ICC_MUTE);
            return;
        case ResetAnswer::Refuses:
            fail(request, ccid::ICC_CLASS_NOT_SUPPORTED);
            return;
        case ResetAnswer::Atr:
            break;
    }
    state_.clockStatus = ccid::kClockRunning;
    state_.parameters = ProtocolParameters::afterAtr(activation.atr);
    // Derived from the parameters, so it has to follow their assignment.
    state_.fiDi = state_.parameters.fiDi();
    state_.t1 = {};
    succeed(request, activation.atr);
}

// Succeeds with an empty slot too. The parameters are not reset, so PC_to_RDR_GetParameters still
// answers the last block while the card is unpowered.
void Firmware::onPowerOff(Request& request) {
    if (const auto card = slot_.card()) card->deactivate();
    if (const auto memory = slot_.memoryCard()) memory->deactivate();
    state_.clockStatus = ccid::kClockRunning;
    state_.t1 = {};
    succeed(request);
}

void Firmware::onGetSlotStatus(Request& request) {
    // There is nothing to gather: succeed() reads the card status from the slot and reply() adds
    // the clock status.
    succeed(request);
}

void Firmware::onXfrBlock(Request& request) {
    const auto card = poweredCard(request);
    // poweredCard has already planned the failure reply.
    if (!card) return;
    // The exchange needs the clock: a stopped one is restarted for it.
    state_.clockStatus = ccid::kClockRunning;
    // Protocol 0 means T=0; any other value takes the T=1 path.
    if (state_.parameters.protocol == 0) {
        exchangeT0(request, *card);
        return;
    }
    exchangeT1(request, *card);
}

void Firmware::exchangeT1(Request& request, Card& card) {
    const ProtocolParameters& p = state_.parameters;
    const T1Framing framing{p.t1Nad(), p.t1Ifsc(), p.t1Crc() ? t1::Edc::Crc : t1::Edc::Lrc};
    const T1Exchange exchange = exchangeT1Apdu(card, state_.t1, framing, request.data, kMaxReplyData);
    // The card's requests for more time reach the host as the reader's own.
    request.plan.timeExtensions = exchange.timeExtensions;
    // At least 1, the value a cleared plan has. Both extension fields are set before the outcome
    // is examined, so an exchange that fails still asks for the time the card requested.
    request.plan.timeExtensionMultiplier = std::max<std::uint8_t>(exchange.wtxMultiplier, 1);
    switch (exchange.outcome) {
        case T1Exchange::Outcome::Done:
            succeed(request, exchange.response);
            return;
        case T1Exchange::Outcome::Mute:
            fail(request, ccid::ICC_MUTE);
            return;
        case T1Exchange::Outcome::Damaged:
            fail(request, ccid::XFR_PARITY_ERROR);
            return;
        case T1Exchange::Outcome::Overrun:
            fail(request, ccid::XFR_OVERRUN);
            return;
        case T1Exchange::Outcome::Aborted:
            fail(request, ccid::CMD_ABORTED);
            return;
    }
}

// Unlike the T=1 path it plans no time extensions, so the plan keeps the 0 it arrived with.
void Firmware::exchangeT0(Request& request, Card& card) {
    const T0Exchange exchange = exchangeT0Apdu(card, request.data, kMaxReplyData);
    switch (exchange.outcome) {
        case T0Exchange::Outcome::Done:
            succeed(request, exchange.response);
            return;
        case T0Exchange::Outcome::BadApdu:
            // The APDU itself is the bad parameter: the first byte of abData.
            fail(request, static_cast<std::uint8_t>(ccid::kHeaderSize));
            return;
        case T0Exchange::Outcome::Mute:
            fail(request, ccid::ICC_MUTE);
            return;
        case T0Exchange::Outcome::BadProcedure:
            // The same error as a damaged T=1 exchange, so bError does not tell the host which of
            // the two happened.
            fail(request, ccid::XFR_PARITY_ERROR);
            return;
        case T0Exchange::Outcome::Overrun:
            fail(request, ccid::XFR_OVERRUN);
            return;
    }
}

void Firmware::onGetParameters(Request& request) {
    // The card need only be present, not powered.
    if (!slot_.card()) {
        fail(request, ccid::ICC_MUTE);
        return;
    }
    succeed(request, state_.parameters.block(), state_.parameters.protocol);
}

// The checks run from the message to the card: protocol number, block size, block contents,
// presence, then the card's own consent. state_ is written only after all of them and any PPS
// exchange have succeeded.
void Firmware::onSetParameters(Request& request) {
    const std::uint8_t protocol = request.header.specific[0];
    const auto size = parameterBlockSize(protocol);
    if (!size) {
        fail(request, kOffsetByte7);
        return;
    }
    if (request.data.size() != *size) {
        fail(request, ccid::kOffsetLength);
        return;
    }
    if (const auto bad = findBadParameter(protocol, request.data)) {
        // The index counts within abData, so the header size is added: a bad byte at index 2 gives
        // bError 12.
        fail(request, static_cast<std::uint8_t>(ccid::kHeaderSize + *bad));
        return;
    }
    const auto card = slot_.card();
    if (!card) {
        fail(request, ccid::ICC_MUTE);
        return;
    }
    if (!card->acceptsParameters(protocol, request.data)) {
        fail(request, ccid::ICC_PROTOCOL_NOT_SUPPORTED);
        return;
    }
    const std::uint8_t fiDi = request.data[kParamFindexDindex];
    // The conditions short-circuit, so a PPS goes out only for a speed that is neither the default
    // nor the card's own. The comparison uses the card's speed, not state_.fiDi, which the ETU
    // escape can change without the card knowing.
    if (fiDi != kDefaultFiDi && fiDi != card->state().fiDi && !negotiateSpeed(*card, protocol, fiDi)) {
        // The card did not answer the request in time: to the reader it is mute.
        fail(request, ccid::ICC_MUTE);
        return;
    }
    state_.parameters.apply(protocol, request.data);
    // Kept in step with the block just applied; this also replaces a speed set by the ETU escape.
    state_.fiDi = fiDi;
    succeed(request, state_.parameters.block(), protocol);
}

bool Firmware::negotiateSpeed(Card& card, std::uint8_t protocol, std::uint8_t fiDi) {
    const auto request = ppsRequest(protocol, fiDi);
    const auto answer = card.answerPps(request);
    // Only an exact echo counts. No answer, or an answer proposing another speed, is a failure.
    return answer && *answer == request;
}

void Firmware::onIccClock(Request& request) {
    const std::uint8_t command = request.header.specific[0];
    if (command != kClockRestart && command != kClockStop) {
        fail(request, kOffsetByte7);
        return;
    }
    // Called for its check and its failure reply; the card itself is not used.
    if (!poweredCard(request)) return;
    // Set before succeed(), because the slot status reply reads the stored value. The level of a
    // stopped clock follows the clock-stop setting of the parameters in force.
    state_.clockStatus =
        command == kClockRestart ? ccid::kClockRunning : stoppedClockStatus(state_.parameters.clockStop());
    succeed(request);
}

void Firmware::onMechanical(Request& request) {
    const bool canEject = (config_.capabilities & kCapEject) != 0;
    // A reader without the eject capability and a function other than eject get the same error.
    if (!canEject || request.header.specific[0] != kMechanicalEject) {
        fail(request, ccid::CMD_NOT_SUPPORTED);
        return;
    }
    // The card is removed before the reply is built, so the reply already reports an empty slot.
    slot_.removeCard();
    state_.clockStatus = ccid::kClockRunning;
    succeed(request);
}

// Reached only after run() has checked the header, so a wrong dwLength or slot is reported ahead
// of "command not supported".
void Firmware::onNotSupported(Request& request) {
    fail(request, ccid::CMD_NOT_SUPPORTED);
}

// The shared pointer keeps the card alive for the caller even if the slot lets go of it meanwhile.
// On nullptr the caller must return without planning another reply.
std::shared_ptr<Card> Firmware::poweredCard(Request& request) {
    auto card = slot_.card();
    if (card && card->state().powered) return card;
    fail(request, ccid::ICC_MUTE);
    return nullptr;
}

void Firmware::succeed(Request& request, std::span<const std::uint8_t> data, std::uint8_t specific) {
    // Data that would not fit turns the success into a failure, and nothing is cut short. Handlers
    // have changed state_ by then, and those changes stay.
    if (data.size() > kMaxReplyData) {
        fail(request, ccid::XFR_OVERRUN);
        return;
    }
    const std::uint8_t status = ccid::makeStatus(iccStatusOf(slot_.state()), ccid::CommandStatus::Processed);
    reply(request.plan, request.header, status, 0, specific, data);
}

void Firmware::fail(Request& request, std::uint8_t error) {
    fail(request.plan, request.header, error);
}

void Firmware::fail(ReplyPlan& plan, const ccid::Header& command, std::uint8_t error) {
    fail(plan, command, iccStatusOf(slot_.state()), error);
}

// A failure carries no data and leaves byte 9 at 0, except in a slot status reply, where reply()
// puts the clock status.
void Firmware::fail(ReplyPlan& plan, const ccid::Header& command, ccid::IccStatus icc, std::uint8_t error) {
    reply(plan, command, ccid::makeStatus(icc, ccid::CommandStatus::Failed), error, 0, {});
}

void Firmware::reply(ReplyPlan& plan, const ccid::Header& command, std::uint8_t status, std::uint8_t error,
                     std::uint8_t specific, std::span<const std::uint8_t> data) {
    ccid::ReplyHeader h;
    h.type = ccid::replyTypeFor(command.type);
    h.length = static_cast<std::uint32_t>(data.size());
    h.slot = command.slot;
    h.seq = command.seq;
    h.status = status;
    h.error = error;
    h.specific = specific;
    // The clock runs only for an active card; a slot status reply always tells its state.
    if (h.type == ccid::RDR_to_PC_SlotStatus) {
        // Judged from the status being sent, not from slot_, so the two fields agree: a command to
        // a slot that does not exist gets "no ICC" and "stopped, state unknown" even while the
        // real card is active.
        const bool active = ccid::iccStatusBits(status) == static_cast<std::uint8_t>(ccid::IccStatus::Active);
        h.specific = active ? state_.clockStatus : ccid::kClockStoppedUnknown;
    }
    // The buffer must have its full size before the header is written through a raw pointer. As
    // resizing may move it, `data` must not point into plan.reply.
    plan.reply.resize(ccid::kHeaderSize + data.size());
    ccid::writeReplyHeader(plan.reply.data(), h);
    std::copy(data.begin(), data.end(), plan.reply.begin() + ccid::kHeaderSize);
}

// Each field is tested by itself and keeps its default if its byte did not arrive: a 6-byte
// message supplies type and bSlot, at offsets 0 and 5, but not bSeq at offset 6. An empty message
// is answered too.
ccid::Header Firmware::partialHeader(std::span<const std::uint8_t> bytes) {
    ccid::Header header;
    if (bytes.size() > ccid::kOffsetType) header.type = bytes[ccid::kOffsetType];
    if (bytes.size() > ccid::kOffsetSlot) header.slot = bytes[ccid::kOffsetSlot];
    if (bytes.size() > ccid::kOffsetSeq) header.seq = bytes[ccid::kOffsetSeq];
    return header;
}

}  // namespace emu
