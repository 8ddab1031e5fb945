// An asynchronous smart card as the reader's contacts see it: an answer to reset for each
// voltage class (or silence at a class), an answer to the data of a block transfer, an answer
// to raw bytes, whether it takes a parameter block, and the card's own activation state. The
// reader decides what to send and when; the card only answers. A card may be configured from
// any thread while a reader uses it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace emu {

// The ISO/IEC 7816-3 operating classes, numbered as bPowerSelect numbers them.
enum class VoltageClass : std::uint8_t { A5V = 1, B3V = 2, C1V8 = 3 };
inline constexpr std::size_t kVoltageClassCount = 3;
// "5 V", "3 V", "1.8 V".
const char* voltageClassName(VoltageClass voltage);

class Card {
public:
    using Bytes = std::vector<std::uint8_t>;
    // The card's answer to a command: to the data of a block transfer, or to raw bytes.
    using Answer = std::function<Bytes(std::span<const std::uint8_t>)>;
    // Whether the card takes the parameter block (protocol 0 with 5 bytes, 1 with 7 bytes, laid
    // out as the USB CCID class lays them out) the reader is about to apply.
    using ParameterPolicy = std::function<bool(std::uint8_t protocol, std::span<const std::uint8_t> block)>;

    // Where the card stands. `voltage` means something only while powered.
    struct State {
        bool powered = false;
        VoltageClass voltage = VoltageClass::A5V;
    };

    // 3B 02 14 50: direct convention, no interface bytes (so T=0 at the default rate), two
    // historical bytes. The default card answers it at every class.
    static const Bytes& defaultAtr();
    // 90 00, "done", whatever the command.
    static Bytes successAnswer(std::span<const std::uint8_t> command);
    static Bytes echo(std::span<const std::uint8_t> bytes);

    // The default card: defaultAtr() at every class, successAnswer to every block, echo to raw
    // bytes, every parameter block taken.
    Card();
    Card(const Card&) = delete;
    Card& operator=(const Card&) = delete;

    // Configuration.
    void setAtr(VoltageClass voltage, Bytes atr);
    void setAtr(Bytes atr);  // at every class
    // No answer to reset at that class: the reader sees a mute card.
    void setMute(VoltageClass voltage);
    std::optional<Bytes> atr(VoltageClass voltage) const;
    void setBlockAnswer(Answer answer);
    void setRawAnswer(Answer answer);
    void setParameterPolicy(ParameterPolicy policy);

    State state() const;

    // The contacts. Answers are computed outside the card's lock, so an answer function may
    // read the card's configuration; it must not call into the reader.
    //
    // A cold reset at `voltage`: the ATR, or nothing when the card is mute at that class, and
    // then it stays unpowered.
    std::optional<Bytes> activate(VoltageClass voltage);
    void deactivate();
    Bytes answerBlock(std::span<const std::uint8_t> command) const;
    Bytes answerRaw(std::span<const std::uint8_t> bytes) const;
    bool acceptsParameters(std::uint8_t protocol, std::span<const std::uint8_t> block) const;

private:
    static std::size_t indexOf(VoltageClass voltage);

    mutable std::mutex mutex_;
    std::array<std::optional<Bytes>, kVoltageClassCount> atr_;
    Answer blockAnswer_;
    Answer rawAnswer_;
    ParameterPolicy parameterPolicy_;
    State state_;
};

}  // namespace emu
