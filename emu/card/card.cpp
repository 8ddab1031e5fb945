// The card's configuration and activation, each under the card's lock; the answer functions
// run on a copy taken under it.
#include "emu/card/card.h"

#include <utility>

#include "emu/card/atr.h"

namespace emu {

// Holds one emulated card's configuration and power state, and carries the reader's bytes to its
// protocol layers and answer functions. A cold reset chooses the answer for a voltage class,
// derives the speed and T=1 parameters from it and prepares the layers; exchanges then work until
// the card loses power or falls silent. One mutex guards this state, and the callbacks are called
// with it released so that they can use the card themselves. Because the state can change during
// such a call, the block, T=0 and T=1 exchanges test it again before they deliver a response.
const char* voltageClassName(VoltageClass voltage) {
    switch (voltage) {
        case VoltageClass::A5V:
            return "5 V";
        case VoltageClass::B3V:
            return "3 V";
        case VoltageClass::C1V8:
            return "1.8 V";
    }
    // Reached for a value outside the three classes. Leaving out a default case lets a compiler
    // warn when an enumerator is added but not handled.
    return "?";
}

const Card::Bytes& Card::defaultAtr() {
    // The second byte, 02, sets none of the bits that announce interface bytes, so readAtrStart
    // leaves the card at the default speed with T=0 in force.
    static const Bytes kAtr = {0x3B, 0x02, 0x14, 0x50};
    return kAtr;
}

Card::Bytes Card::successAnswer(std::span<const std::uint8_t>) {
    return {0x90, 0x00};
}

Card::Bytes Card::echo(std::span<const std::uint8_t> bytes) {
    return {bytes.begin(), bytes.end()};
}

Card::Card() : blockAnswer_(successAnswer) {
    classes_.fill({ResetAnswer::Atr, defaultAtr()});
}

std::size_t Card::indexOf(VoltageClass voltage) {
    // The classes count from 1 and the array from 0. There is no range check, and a value of 0
    // would wrap to a huge index.
    return static_cast<std::size_t>(voltage) - 1;
}

// A card already powered keeps the speed and T=1 parameters it took from its earlier answer; the
// new one counts from the next cold reset.
void Card::setAtr(VoltageClass voltage, Bytes atr) {
    std::lock_guard lock(mutex_);
    classes_[indexOf(voltage)] = {ResetAnswer::Atr, std::move(atr)};
}

void Card::setAtr(Bytes atr) {
    std::lock_guard lock(mutex_);
    classes_.fill({ResetAnswer::Atr, atr});
}

void Card::setMute(VoltageClass voltage) {
    std::lock_guard lock(mutex_);
    classes_[indexOf(voltage)] = {ResetAnswer::Mute, {}};
}

// Differs from a mute class in what coldReset reports; activate returns nothing for both.
void Card::setRefusing(VoltageClass voltage) {
    std::lock_guard lock(mutex_);
    classes_[indexOf(voltage)] = {ResetAnswer::Refuses, {}};
}

ResetAnswer Card::resetAnswer(VoltageClass voltage) const {
    std::lock_guard lock(mutex_);
    return classes_[indexOf(voltage)].answer;
}

std::optional<Card::Bytes> Card::atr(VoltageClass voltage) const {
    std::lock_guard lock(mutex_);
    const ClassConfig& config = classes_[indexOf(voltage)];
    if (config.answer != ResetAnswer::Atr) return std::nullopt;
    return config.atr;
}

void Card::setBlockAnswer(Answer answer) {
    std::lock_guard lock(mutex_);
    blockAnswer_ = std::move(answer);
}

void Card::setRawAnswer(Answer answer) {
    std::lock_guard lock(mutex_);
    rawAnswer_ = std::move(answer);
}

void Card::setApplication(std::shared_ptr<CardApplication> application) {
    std::lock_guard lock(mutex_);
    application_ = std::move(application);
}

std::shared_ptr<CardApplication> Card::application() const {
    std::lock_guard lock(mutex_);
    return application_;
}

void Card::setParameterPolicy(ParameterPolicy policy) {
    std::lock_guard lock(mutex_);
    parameterPolicy_ = std::move(policy);
}

void Card::setPpsPolicy(PpsPolicy policy) {
    std::lock_guard lock(mutex_);
    ppsPolicy_ = std::move(policy);
}

PpsPolicy Card::ppsPolicy() const {
    std::lock_guard lock(mutex_);
    return ppsPolicy_;
}

void Card::setSpeed(std::uint8_t fiDi) {
    std::lock_guard lock(mutex_);
    // Without power the call has no effect, as the next reset derives the speed from the answer to
    // reset.
    if (state_.powered) state_.fiDi = fiDi;
}

void Card::setProcessingTime(host::Nanos time) {
    std::lock_guard lock(mutex_);
    processingTime_ = time < 0 ? 0 : time;
}

host::Nanos Card::processingTime() const {
    std::lock_guard lock(mutex_);
    return processingTime_;
}

Card::Traffic Card::takeTraffic() {
    std::lock_guard lock(mutex_);
    // Reading and clearing happen under one lock, so bytes counted by another thread between two
    // calls are neither lost nor reported twice.
    return std::exchange(traffic_, Traffic{});
}

// Takes no lock: the caller must already hold the mutex.
void Card::count(std::size_t fromReader, std::size_t toReader) {
    traffic_.fromReader += fromReader;
    traffic_.toReader += toReader;
}

void Card::setContacts(Contacts contacts) {
    std::lock_guard lock(mutex_);
    contacts_ = std::move(contacts);
}

void Card::setPresent(bool present) {
    std::lock_guard lock(mutex_);
    present_ = present;
    // Removal cuts the power but does not call the contacts' deactivate callback, which
    // deactivate() does.
    if (!present) powerDown();
}

bool Card::present() const {
    std::lock_guard lock(mutex_);
    return present_;
}

// Runs with the mutex held by the caller. Configured answers, policies and the application itself
// stay, so the card can be powered up again; the session state goes.
void Card::powerDown() {
    state_ = {};
    if (application_) application_->reset();
    t1_.reset({});
    t0_.reset();
}

// Lets an outside source, when one is set, supply the answer to reset. It takes the lock twice,
// around the callback, so it must be called without the lock held.
void Card::askContacts() {
    std::function<std::optional<Bytes>(bool)> activate;
    bool powered = false;
    {
        std::lock_guard lock(mutex_);
        if (!contacts_.activate || !present_) return;
        activate = contacts_.activate;
        powered = state_.powered;
    }
    const std::optional<Bytes> atr = activate(powered);
    std::lock_guard lock(mutex_);
    // The result replaces the configuration of every voltage class, including what setAtr, setMute
    // or setRefusing had stored; no answer makes them all mute.
    classes_.fill(atr ? ClassConfig{ResetAnswer::Atr, *atr} : ClassConfig{ResetAnswer::Mute, {}});
}

Card::State Card::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

Card::Activation Card::coldReset(VoltageClass voltage) {
    // Must come before the lock, which askContacts takes itself, and before the class is read,
    // since it may rewrite it.
    askContacts();
    std::lock_guard lock(mutex_);
    const ClassConfig& config = classes_[indexOf(voltage)];
    state_ = {};
    t1_.reset({});
    // A reset ends the selection and the verifications; files and retry counters stay.
    if (application_) application_->reset();
    // The old state is cleared before this test, so a card that is absent, mute or refusing does
    // not stay powered from an earlier activation.
    if (!present_) return {ResetAnswer::Mute, {}};
    if (config.answer != ResetAnswer::Atr) return {config.answer, {}};
    const AtrStart start = readAtrStart(config.atr);
    state_.powered = true;
    state_.voltage = voltage;
    // With 3B 90 95 11 01, TA1 is 95 and TA2 is 01, whose bit 5 is clear, so the card starts at
    // 95. Without a TA2 it would start at the default speed, whatever TA1 offers.
    state_.fiDi = start.fiDi();
    t1_.reset({start.t1Ifsc(), start.t1Edc()});
    t0_.reset();
    count(0, config.atr.size());
    return {ResetAnswer::Atr, config.atr};
}

std::optional<Card::Bytes> Card::activate(VoltageClass voltage) {
    Activation activation = coldReset(voltage);
    if (activation.answer != ResetAnswer::Atr) return std::nullopt;
    return std::move(activation.atr);
}

void Card::deactivate() {
    std::function<void()> tell;
    {
        std::lock_guard lock(mutex_);
        // The test precedes powerDown, which clears the powered flag. A second deactivate
        // therefore finds the card unpowered and does not tell the contacts again.
        if (state_.powered && present_) tell = contacts_.deactivate;
        powerDown();
    }
    if (tell) tell();
}

std::optional<Card::Bytes> Card::exchangeBlock(std::span<const std::uint8_t> command) {
    Answer answer;
    {
        std::lock_guard lock(mutex_);
        if (!answers()) return std::nullopt;
        answer = blockAnswer_;
        countCommand();
    }
    Bytes response = answer ? answer(command) : Bytes{};
    std::lock_guard lock(mutex_);
    // The answer may have cost the card its power (its program left meanwhile).
    if (!answers()) return std::nullopt;
    // Both directions are counted here, so a command whose response is dropped adds no bytes.
    // exchangeThrough differs: it counts the reader's bytes on arrival.
    count(command.size(), response.size());
    return response;
}

// The layer takes the bytes under the card's lock; a command they complete is answered outside
// it (the answer function may read and change the card), and the answer goes back to the layer
// under the lock, unless the card lost power meanwhile.
template <class Layer>
std::optional<Card::Bytes> Card::exchangeThrough(Layer& layer, std::span<const std::uint8_t> bytes) {
    Answer answer;
    typename Layer::Step step;
    {
        std::lock_guard lock(mutex_);
        if (!answers()) return std::nullopt;
        count(bytes.size(), 0);
        step = layer.receive(bytes);
        // No command is complete yet, or the layer deals with the bytes itself. Its reply, which
        // may be nothing, goes back without calling the answer function.
        if (!step.command) {
            std::optional<Bytes> reply = std::move(step.reply);
            if (reply) count(0, reply->size());
            return reply;
        }
        answer = blockAnswer_;
        countCommand();
    }
    const Bytes response = answer ? answer(*step.command) : Bytes{};
    std::lock_guard lock(mutex_);
    if (!answers()) return std::nullopt;
    auto reply = layer.answer(response);
    if (reply) count(0, reply->size());
    return reply;
}

std::optional<Card::Bytes> Card::exchangeT1Block(std::span<const std::uint8_t> block) {
    {
        std::lock_guard lock(mutex_);
        // Logged before the exchange, so the reader's block is recorded even if the card gives no
        // answer.
        logT1(true, block);
    }
    auto answer = exchangeThrough(t1_, block);
    T1BlockFilter filter;
    {
        std::lock_guard lock(mutex_);
        filter = t1Filter_;
    }
    // The filter also runs when there is no answer, and may change, drop or supply one. The log
    // shows its result, while the traffic count was taken before it.
    if (filter) answer = filter(block, std::move(answer));
    std::lock_guard lock(mutex_);
    if (answer) logT1(false, *answer);
    return answer;
}

void Card::setT1BlockFilter(T1BlockFilter filter) {
    std::lock_guard lock(mutex_);
    t1Filter_ = std::move(filter);
}

void Card::logT1(bool fromReader, std::span<const std::uint8_t> block) {
    t1Log_.add(fromReader, block);
}

std::vector<T0Card::LogEntry> Card::t1Log() const {
    std::lock_guard lock(mutex_);
    return t1Log_.entries();
}

void Card::clearT1Log() {
    std::lock_guard lock(mutex_);
    t1Log_.clear();
}

std::optional<Card::Bytes> Card::exchangeT0(std::span<const std::uint8_t> bytes) {
    return exchangeThrough(t0_, bytes);
}

void Card::setT0Settings(T0Settings settings) {
    std::lock_guard lock(mutex_);
    t0_.configure(settings);
}

void Card::injectT0Fault(const T0Fault& fault) {
    std::lock_guard lock(mutex_);
    t0_.inject(fault);
}

void Card::clearT0Faults() {
    std::lock_guard lock(mutex_);
    t0_.clearFaults();
}

std::vector<T0Card::LogEntry> Card::t0Log() const {
    std::lock_guard lock(mutex_);
    return t0_.log();
}

void Card::clearT0Log() {
    std::lock_guard lock(mutex_);
    t0_.clearLog();
}

void Card::injectT1Fault(const T1Fault& fault) {
    std::lock_guard lock(mutex_);
    t1_.inject(fault);
}

void Card::clearT1Faults() {
    std::lock_guard lock(mutex_);
    t1_.clearFaults();
}

T1Card::View Card::t1State() const {
    std::lock_guard lock(mutex_);
    return t1_.view();
}

Card::Bytes Card::exchangeRaw(std::span<const std::uint8_t> bytes) {
    Answer answer;
    {
        std::lock_guard lock(mutex_);
        if (!answers()) return {};
        answer = rawAnswer_;
    }
    Bytes reply;
    // A configured raw answer takes everything, PPS requests included. Without one, a valid PPS
    // request is negotiated and other bytes are echoed.
    if (answer) {
        reply = answer(bytes);
    } else if (parsePpsRequest(bytes)) {
        // The uncounted variant is used because the bytes of all three branches are counted once
        // below. A refused request becomes an empty reply.
        reply = answerPpsUncounted(bytes).value_or(Bytes{});
    } else {
        reply = echo(bytes);
    }
    std::lock_guard lock(mutex_);
    count(bytes.size(), reply.size());
    return reply;
}

std::optional<Card::Bytes> Card::answerPps(std::span<const std::uint8_t> request) {
    auto answer = answerPpsUncounted(request);
    std::lock_guard lock(mutex_);
    // The request counts as sent even when the card refuses it and returns nothing.
    count(request.size(), answer ? answer->size() : 0);
    return answer;
}

std::optional<Card::Bytes> Card::answerPpsUncounted(std::span<const std::uint8_t> request) {
    const auto parsed = parsePpsRequest(request);
    std::lock_guard lock(mutex_);
    if (!answers()) return std::nullopt;
    // A card that cannot make sense of what should be a PPS request waits for a reset as after
    // a refusal.
    if (!parsed || !ppsPolicy_.accepts(parsed->fiDi)) {
        // The flag lasts until a cold reset or power-down replaces the state.
        state_.silent = true;
        return std::nullopt;
    }
    // The new speed is stored at once, and acceptance is shown by returning the request unchanged.
    state_.fiDi = parsed->fiDi;
    return Bytes(request.begin(), request.end());
}

// Asks the answer function directly: power is not checked, and nothing is counted or logged.
Card::Bytes Card::answerBlock(std::span<const std::uint8_t> command) const {
    Answer answer;
    {
        std::lock_guard lock(mutex_);
        answer = blockAnswer_;
    }
    return answer ? answer(command) : Bytes{};
}

Card::Bytes Card::answerRaw(std::span<const std::uint8_t> bytes) const {
    Answer answer;
    {
        std::lock_guard lock(mutex_);
        answer = rawAnswer_;
    }
    // Unlike exchangeRaw, this echoes a PPS request like other bytes and leaves the speed alone.
    return answer ? answer(bytes) : echo(bytes);
}

bool Card::acceptsParameters(std::uint8_t protocol, std::span<const std::uint8_t> block) const {
    ParameterPolicy policy;
    {
        std::lock_guard lock(mutex_);
        policy = parameterPolicy_;
    }
    // With no policy set, all parameters are accepted.
    return !policy || policy(protocol, block);
}

}  // namespace emu
