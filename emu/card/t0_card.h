// The card's side of T=0 (ISO/IEC 7816-3, clause 10): it takes a command header of five bytes,
// answers with procedure bytes (NULL to ask for time, INS to take or send all the remaining
// data, INS xor FF for one byte, or a status word), takes the data of an incoming command and
// sends the data of an outgoing one. It behaves as a T=0 card does with ISO/IEC 7816-4
// commands: the response data of a command that also carried data waits for GET RESPONSE
// behind 61xx, and an outgoing command whose P3 is not the length of what the card has is
// answered 6Cxx with the right length.
//
// A card cannot tell from the header alone whether P3 counts data it is to receive or to send;
// a real card knows it from its instruction, and so does this one (isOutgoing). Once a command
// is complete the machine hands it out (Step::command) in the short form a T=1 reader would
// send, without Le for an incoming command (a T=0 card never sees one); the owner has it
// answered and passes the response to answer(). The machine knows nothing of locks.
//
// Every unit the reader sends and every unit the card sends is kept in a log (the last
// kT0LogSize), so that a test sees the exchange character by character.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "emu/card/unit_log.h"

namespace emu {

struct T0Settings {
    std::uint8_t nulls = 0;  // NULL bytes before each procedure byte that follows a wait
    bool oneByte = false;    // ACK every data byte on its own (INS xor FF)
};

struct T0Fault {
    enum class Kind : std::uint8_t {
        Nulls,    // `value` NULL bytes before the card's next `count` answers
        OneByte,  // the next `count` commands acknowledged byte by byte
    };
    static constexpr std::uint32_t kEndless = 0xFFFFFFFF;

    Kind kind = Kind::Nulls;
    std::uint8_t value = 0;
    std::uint32_t count = 1;  // kEndless: until cleared
    std::uint32_t after = 0;  // commands to let pass first
};

inline constexpr std::uint8_t kT0Null = 0x60;
inline constexpr std::uint8_t kGetResponseIns = 0xC0;
inline constexpr std::size_t kT0LogSize = 256;

class T0Card {
public:
    using Bytes = std::vector<std::uint8_t>;

    struct Step {
        Bytes reply;                   // what the card sends before it waits again
        std::optional<Bytes> command;  // a complete command to have answered
    };
    using LogEntry = UnitLogEntry;

    static bool isOutgoing(std::uint8_t ins);

    // After an answer to reset: no command under way, no response pending. Faults stay armed.
    void reset();
    void configure(T0Settings settings) { settings_ = settings; }

    // Bytes from the reader: a header when the card waits for one, otherwise data after an ACK.
    // A header of another length than five, or more data than P3 asked for, gets 6700 and the
    // card waits for a new header.
    Step receive(std::span<const std::uint8_t> bytes);
    // The response to the command the last Step handed out; nothing if there is none any more.
    std::optional<Bytes> answer(std::span<const std::uint8_t> response);

    void inject(const T0Fault& fault);
    void clearFaults();
    std::vector<LogEntry> log() const { return log_.entries(); }
    void clearLog() { log_.clear(); }

private:
    enum class Phase : std::uint8_t { Header, Data, Answering };

    Step onHeader(std::span<const std::uint8_t> header);
    Step onData(std::span<const std::uint8_t> bytes);
    Step getResponse(std::size_t wanted);
    // The procedure byte that lets the data (or its next byte) pass, with the NULLs before it.
    void acknowledge(Bytes& out);
    void nullsInto(Bytes& out);
    Step finish(Step step);
    void record(bool fromReader, std::span<const std::uint8_t> bytes);
    static Bytes statusWord(std::uint8_t sw1, std::uint8_t sw2) { return {sw1, sw2}; }

    T0Settings settings_;
    Phase phase_ = Phase::Header;
    Bytes header_;
    Bytes data_;                // incoming data received so far
    std::size_t expected_ = 0;  // P3 as a length
    bool oneByteNow_ = false;
    Bytes pending_;  // response data waiting for GET RESPONSE
    Bytes pendingSw_;
    struct Counter {
        std::uint32_t remaining = 0;
        std::uint32_t after = 0;
        std::uint8_t value = 0;
        bool take();
    };
    Counter nullFaults_, oneByteFaults_;
    std::uint8_t nullsNow_ = 0;
    UnitLog log_{kT0LogSize};
};

}  // namespace emu
