// The card's configuration and activation, each under the card's lock; the answer functions
// run on a copy taken under it.
#include "emu/card/card.h"

#include <utility>

namespace emu {

const char* voltageClassName(VoltageClass voltage) {
    switch (voltage) {
        case VoltageClass::A5V:
            return "5 V";
        case VoltageClass::B3V:
            return "3 V";
        case VoltageClass::C1V8:
            return "1.8 V";
    }
    return "?";
}

const Card::Bytes& Card::defaultAtr() {
    static const Bytes kAtr = {0x3B, 0x02, 0x14, 0x50};
    return kAtr;
}

Card::Bytes Card::successAnswer(std::span<const std::uint8_t>) {
    return {0x90, 0x00};
}

Card::Bytes Card::echo(std::span<const std::uint8_t> bytes) {
    return {bytes.begin(), bytes.end()};
}

Card::Card() : blockAnswer_(successAnswer), rawAnswer_(echo) {
    atr_.fill(defaultAtr());
}

std::size_t Card::indexOf(VoltageClass voltage) {
    return static_cast<std::size_t>(voltage) - 1;
}

void Card::setAtr(VoltageClass voltage, Bytes atr) {
    std::lock_guard lock(mutex_);
    atr_[indexOf(voltage)] = std::move(atr);
}

void Card::setAtr(Bytes atr) {
    std::lock_guard lock(mutex_);
    atr_.fill(atr);
}

void Card::setMute(VoltageClass voltage) {
    std::lock_guard lock(mutex_);
    atr_[indexOf(voltage)].reset();
}

std::optional<Card::Bytes> Card::atr(VoltageClass voltage) const {
    std::lock_guard lock(mutex_);
    return atr_[indexOf(voltage)];
}

void Card::setBlockAnswer(Answer answer) {
    std::lock_guard lock(mutex_);
    blockAnswer_ = std::move(answer);
}

void Card::setRawAnswer(Answer answer) {
    std::lock_guard lock(mutex_);
    rawAnswer_ = std::move(answer);
}

void Card::setParameterPolicy(ParameterPolicy policy) {
    std::lock_guard lock(mutex_);
    parameterPolicy_ = std::move(policy);
}

Card::State Card::state() const {
    std::lock_guard lock(mutex_);
    return state_;
}

std::optional<Card::Bytes> Card::activate(VoltageClass voltage) {
    std::lock_guard lock(mutex_);
    const auto& atr = atr_[indexOf(voltage)];
    state_ = {};
    if (!atr) return std::nullopt;
    state_ = {true, voltage};
    return atr;
}

void Card::deactivate() {
    std::lock_guard lock(mutex_);
    state_ = {};
}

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
    return answer ? answer(bytes) : Bytes{};
}

bool Card::acceptsParameters(std::uint8_t protocol, std::span<const std::uint8_t> block) const {
    ParameterPolicy policy;
    {
        std::lock_guard lock(mutex_);
        policy = parameterPolicy_;
    }
    return !policy || policy(protocol, block);
}

}  // namespace emu
