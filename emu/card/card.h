// An asynchronous smart card as the reader's contacts see it: what it does when activated at
// each voltage class (an answer to reset, silence, or a refusal of the class), an answer to the
// data of a block transfer, an answer to raw bytes, whether it takes a parameter block, which
// speeds it takes when a PPS asks, and the card's own activation state: powered or not, the
// speed it runs at, and whether a refused PPS has left it silent; and its side of T=1 for a
// host that exchanges blocks with it (t1_card.h), framed as its ATR says. The reader decides
// what to send and when; the card only answers. A card may be configured from any thread while
// a reader uses it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "emu/card/card_application.h"
#include "emu/card/pps.h"
#include "emu/card/t0_card.h"
#include "emu/card/t1_card.h"
#include "nt/clock.h"

namespace emu {

// The ISO/IEC 7816-3 operating classes, numbered as bPowerSelect numbers them.
enum class VoltageClass : std::uint8_t { A5V = 1, B3V = 2, C1V8 = 3 };
inline constexpr std::size_t kVoltageClassCount = 3;
// "5 V", "3 V", "1.8 V".
const char* voltageClassName(VoltageClass voltage);

// What a card does when activated at a class.
enum class ResetAnswer : std::uint8_t {
    Atr,      // answers to reset and runs
    Mute,     // says nothing
    Refuses,  // answers, but not at a class it can run at: the reader reports the class unsupported
};

class Card {
public:
    using Bytes = std::vector<std::uint8_t>;
    // The card's answer to a command: to the data of a block transfer, or to raw bytes.
    using Answer = std::function<Bytes(std::span<const std::uint8_t>)>;
    // Whether the card takes the parameter block (protocol 0 with 5 bytes, 1 with 7 bytes, laid
    // out as the USB CCID class lays them out) the reader is about to apply.
    using ParameterPolicy = std::function<bool(std::uint8_t protocol, std::span<const std::uint8_t> block)>;

    // Where the card stands. Everything but `powered` means something only while powered.
    struct State {
        bool powered = false;
        VoltageClass voltage = VoltageClass::A5V;
        std::uint8_t fiDi = kDefaultFiDi;  // the speed it runs at
        // After a refused PPS a card waits for a reset: it answers nothing until the next
        // activation.
        bool silent = false;

        bool operator==(const State&) const = default;
    };

    // What crossed the card's contacts: characters each way (the answer to reset, PPS, T=0
    // and T=1 traffic, raw bytes), and the time the card spent on the commands it answered.
    struct Traffic {
        std::size_t fromReader = 0;
        std::size_t toReader = 0;
        host::Nanos processing = 0;

        std::size_t characters() const { return fromReader + toReader; }
        bool operator==(const Traffic&) const = default;
    };

    struct Activation {
        ResetAnswer answer = ResetAnswer::Mute;
        Bytes atr;  // with ResetAnswer::Atr
    };

    // A card whose chip is another program's: each activation asks it for the answer to reset
    // (`activate`, told whether the card was powered, so a reset rather than a power-up;
    // nothing: the card is mute), each deactivation of a powered card tells it
    // (`deactivate`). Both are called outside the card's lock, like the answer functions.
    struct Contacts {
        std::function<std::optional<Bytes>(bool powered)> activate;
        std::function<void()> deactivate;
    };

    // 3B 02 14 50: direct convention, no interface bytes (so T=0 at the default rate), two
    // historical bytes. The default card answers it at every class.
    static const Bytes& defaultAtr();
    // 90 00, "done", whatever the command.
    static Bytes successAnswer(std::span<const std::uint8_t> command);
    static Bytes echo(std::span<const std::uint8_t> bytes);

    // The default card: defaultAtr() at every class, successAnswer to every block, raw bytes
    // echoed (a PPS request among them answered by the PPS policy), every parameter block and
    // every PPS taken.
    Card();
    Card(const Card&) = delete;
    Card& operator=(const Card&) = delete;

    // Configuration.
    void setAtr(VoltageClass voltage, Bytes atr);
    void setAtr(Bytes atr);  // at every class
    // No answer to reset at that class: the reader sees a mute card.
    void setMute(VoltageClass voltage);
    // The card does not run at that class. The reader deactivates it and reports
    // ICC_CLASS_NOT_SUPPORTED.
    void setRefusing(VoltageClass voltage);
    ResetAnswer resetAnswer(VoltageClass voltage) const;
    // The answer to reset at that class; nothing where the card is mute or refuses the class.
    std::optional<Bytes> atr(VoltageClass voltage) const;
    void setBlockAnswer(Answer answer);
    // An empty function restores the default: echo, and PPS requests answered by the policy.
    // Any other answers every raw byte string, a PPS request included, as it likes.
    void setRawAnswer(Answer answer);
    // The card's file system and commands, reset with the card on every activation. The card
    // only resets it: whoever sets the block answer decides which commands reach it.
    void setApplication(std::shared_ptr<CardApplication> application);
    std::shared_ptr<CardApplication> application() const;
    void setParameterPolicy(ParameterPolicy policy);
    void setPpsPolicy(PpsPolicy policy);
    PpsPolicy ppsPolicy() const;
    // With contacts the configured answers to reset give way to the program's, at every class.
    void setContacts(Contacts contacts);
    // A card that comes and goes by itself (its program connects and leaves): while absent the
    // slot reports it missing, and leaving cuts its power. Every card starts present.
    void setPresent(bool present);
    bool present() const;
    // The card moves to that speed by itself, as on a proprietary speed command; an answer
    // function may call it. Nothing changes while the card is unpowered.
    void setSpeed(std::uint8_t fiDi);
    // How long the card works on each command before its answer begins (0: at once).
    void setProcessingTime(host::Nanos time);
    host::Nanos processingTime() const;
    // The traffic since the last call, which starts the count again.
    Traffic takeTraffic();

    State state() const;

    // The contacts. Answers are computed outside the card's lock, so an answer function may
    // read and change the card; it must not call into the reader.
    //
    // A cold reset at `voltage`. Unless the card answers with an ATR it stays unpowered. The
    // card starts at the speed its ATR gives (see AtrStart), not silent.
    Activation coldReset(VoltageClass voltage);
    // The same, with only the ATR: nothing when the card is mute or refuses the class.
    std::optional<Bytes> activate(VoltageClass voltage);
    void deactivate();
    // What a powered card answers; nothing when it is unpowered or silent.
    std::optional<Bytes> exchangeBlock(std::span<const std::uint8_t> command);
    Bytes exchangeRaw(std::span<const std::uint8_t> bytes);
    // One T=1 block from the interface device: the card's block, or nothing when it is
    // unpowered, silent or loses the block. A command the block completes is answered as
    // exchangeBlock answers it, outside the card's lock; the answer function must not exchange
    // T=1 blocks itself.
    std::optional<Bytes> exchangeT1Block(std::span<const std::uint8_t> block);
    // What the card sends for a T=1 block in the place of its own answer (nothing: silence),
    // given the block received and that answer; the card's machine has taken the block as
    // usual. For fuzzing and tests of a host facing a card that breaks the protocol. Called
    // outside the card's lock; it must not call into the card. An empty function removes it.
    using T1BlockFilter =
        std::function<std::optional<Bytes>(std::span<const std::uint8_t> block, std::optional<Bytes> answer)>;
    void setT1BlockFilter(T1BlockFilter filter);
    // Bytes from the reader in T=0 (a command header, or data after an ACK): what the card
    // sends back before it waits again, or nothing when it is unpowered or silent. A command
    // the bytes complete is answered as exchangeBlock answers it, outside the card's lock.
    std::optional<Bytes> exchangeT0(std::span<const std::uint8_t> bytes);
    void setT0Settings(T0Settings settings);
    // T=0 faults stay armed over resets until cleared.
    void injectT0Fault(const T0Fault& fault);
    void clearT0Faults();
    // The T=0 units exchanged since the last clear, oldest first.
    std::vector<T0Card::LogEntry> t0Log() const;
    void clearT0Log();
    // The T=1 blocks exchanged since the last clear (the latest 256), oldest first, as they
    // crossed the line: damaged ones included.
    std::vector<T0Card::LogEntry> t1Log() const;
    void clearT1Log();
    // T=1 faults stay armed over resets until cleared.
    void injectT1Fault(const T1Fault& fault);
    void clearT1Faults();
    T1Card::View t1State() const;
    // A PPS request: the echo when the card takes the speed (it then runs at it), nothing when
    // it refuses, is silent or unpowered, or the request is malformed; a refusal leaves the
    // card at its speed and silent.
    std::optional<Bytes> answerPps(std::span<const std::uint8_t> request);
    // The configured answers alone, whatever the card's state.
    Bytes answerBlock(std::span<const std::uint8_t> command) const;
    Bytes answerRaw(std::span<const std::uint8_t> bytes) const;
    bool acceptsParameters(std::uint8_t protocol, std::span<const std::uint8_t> block) const;

private:
    struct ClassConfig {
        ResetAnswer answer = ResetAnswer::Atr;
        Bytes atr;
    };

    static std::size_t indexOf(VoltageClass voltage);
    // Bytes through a protocol layer (the T=0 or T=1 machine).
    template <class Layer>
    std::optional<Bytes> exchangeThrough(Layer& layer, std::span<const std::uint8_t> bytes);
    bool answers() const { return state_.powered && !state_.silent; }
    std::optional<Bytes> answerPpsUncounted(std::span<const std::uint8_t> request);
    // What the contacts' program answers to this activation, kept as the answer at every class.
    void askContacts();
    void powerDown();  // under the lock
    // Counts under the card's lock.
    void count(std::size_t fromReader, std::size_t toReader);
    void countCommand() { traffic_.processing += processingTime_; }
    void logT1(bool fromReader, std::span<const std::uint8_t> block);

    static constexpr std::size_t kT1LogSize = 256;

    mutable std::mutex mutex_;
    std::array<ClassConfig, kVoltageClassCount> classes_;
    Answer blockAnswer_;
    Answer rawAnswer_;  // empty: echo, PPS by the policy
    ParameterPolicy parameterPolicy_;
    PpsPolicy ppsPolicy_;
    State state_;
    host::Nanos processingTime_ = 0;
    Traffic traffic_;
    UnitLog t1Log_{kT1LogSize};
    T1BlockFilter t1Filter_;
    std::shared_ptr<CardApplication> application_;
    Contacts contacts_;
    bool present_ = true;
    T1Card t1_;
    T0Card t0_;
};

}  // namespace emu
