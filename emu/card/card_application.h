// The application of a microprocessor card as ISO/IEC 7816-4 describes one: a tree of files
// under the MF (3F00), dedicated files with an optional DF name, transparent and linear fixed
// elementary files with short identifiers and access conditions, PINs with retry counters,
// and the commands that work on them (SELECT, READ BINARY in both forms, UPDATE BINARY, READ RECORD,
// VERIFY, GET CHALLENGE, GET RESPONSE). It takes command APDUs and gives response APDUs, so it
// serves every protocol the card runs: the protocol layers hand it whole commands.
//
// Choices where the standard leaves room:
// - A command without Le that has response data (a SELECT asking for FCI) gets up to 256
//   bytes: in T=0 the card never sees Le for a command that carries data, and the reader
//   fetches the response with GET RESPONSE. When Le is shorter than the response, the first
//   Le bytes come with 61xx and the rest waits for GET RESPONSE.
// - A read whose Le is the maximum (00, or 00 00 extended) reads up to the end of the file or
//   record with 9000; an explicit Le beyond the end gives what there is and 6282.
// - Verification holds until the card is reset or a selection makes another DF the current
//   one; retry counters and file contents survive resets.
// - Classes with bit 8 set are proprietary, and this application has no proprietary
//   commands: 6E00, as for FF and the reserved classes. Logical channels other than the
//   basic one, secure messaging and command chaining are not supported (6881, 6882, 6884).
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace emu {

struct AccessRule {
    enum class Kind : std::uint8_t { Always, Never, Pin };
    Kind kind = Kind::Always;
    std::uint8_t pin = 0;  // the PIN reference, with Kind::Pin

    static AccessRule always() { return {Kind::Always, 0}; }
    static AccessRule never() { return {Kind::Never, 0}; }
    static AccessRule pinReference(std::uint8_t reference) { return {Kind::Pin, reference}; }
    bool operator==(const AccessRule&) const = default;
};

struct FileSetup {
    enum class Kind : std::uint8_t { Df, Transparent, LinearFixed };
    Kind kind = Kind::Df;
    std::uint16_t fid = 0;
    std::vector<std::uint8_t> name;   // a DF's name (AID), if it has one
    std::optional<std::uint8_t> sfi;  // an EF's short identifier, 1 to 30
    AccessRule read = AccessRule::always();
    AccessRule update = AccessRule::never();
    std::vector<std::uint8_t> contents;              // a transparent EF
    std::vector<std::vector<std::uint8_t>> records;  // a linear fixed EF, all of one length
    std::vector<FileSetup> children;                 // a DF
};

struct PinSetup {
    std::uint8_t reference = 0;  // as VERIFY's P2 names it
    std::vector<std::uint8_t> value;
    std::uint8_t tries = 3;
};

struct ApplicationSetup {
    std::vector<FileSetup> files;  // the MF's children
    std::vector<PinSetup> pins;
    std::uint64_t challengeSeed = 0;
    std::size_t challengeSize = 0;  // 0: as many bytes as Le asks for
};

// 64 KiB, one more than a 16-bit size holds, so that one extended READ BINARY (Le 00 00)
// reads the whole of the largest file.
inline constexpr std::size_t kMaxTransparentSize = 65536;
inline constexpr std::size_t kMaxRecordSize = 254;
inline constexpr std::size_t kMaxRecords = 254;
inline constexpr std::size_t kMaxDfNameSize = 16;
inline constexpr std::size_t kMaxPinSize = 16;
inline constexpr std::uint8_t kMaxPinTries = 15;  // what 63Cx can show
inline constexpr std::size_t kMaxFiles = 256;
inline constexpr std::size_t kMaxDepth = 8;  // DFs below the MF
inline constexpr std::size_t kMaxChallengeSize = 256;
inline constexpr std::uint16_t kMfFid = 0x3F00;

class CardApplication {
public:
    using Bytes = std::vector<std::uint8_t>;

    // What keeps a setup from making a card, or "" when it makes one: a file identifier that is
    // reserved or given twice in a DF, a short identifier given twice, a size out of bounds,
    // records of different lengths, an access condition naming a PIN there is none of.
    static std::string check(const ApplicationSetup& setup);

    // Throws std::invalid_argument with check()'s message for a setup it refuses.
    explicit CardApplication(const ApplicationSetup& setup);
    CardApplication(const CardApplication&) = delete;
    CardApplication& operator=(const CardApplication&) = delete;

    // A command APDU, short or extended; the response APDU, always ending in a status word.
    Bytes answer(std::span<const std::uint8_t> command);
    // After an answer to reset: the MF current, no EF, nothing verified, nothing waiting for
    // GET RESPONSE.
    void reset();

private:
    struct Node {
        FileSetup::Kind kind = FileSetup::Kind::Df;
        std::uint16_t fid = 0;
        Bytes name;
        std::optional<std::uint8_t> sfi;
        AccessRule read, update;
        Bytes contents;
        std::vector<Bytes> records;
        std::size_t parent = 0;
        std::vector<std::size_t> children;
    };
    struct PinState {
        PinSetup setup;
        std::uint8_t left = 0;
        bool verified = false;
    };
    struct Apdu;

    void addChildren(std::size_t parent, const std::vector<FileSetup>& files);
    Bytes dispatch(const Apdu& apdu);
    Bytes select(const Apdu& apdu);
    Bytes readBinary(const Apdu& apdu);
    Bytes readBinaryOdd(const Apdu& apdu);
    Bytes updateBinary(const Apdu& apdu);
    Bytes readRecord(const Apdu& apdu);
    Bytes verify(const Apdu& apdu);
    Bytes getChallenge(const Apdu& apdu);
    Bytes getResponse(const Apdu& apdu);

    std::optional<std::size_t> findFileForSelect(std::uint16_t fid) const;
    std::optional<std::size_t> child(std::size_t df, std::uint16_t fid) const;
    std::optional<std::size_t> childBySfi(std::size_t df, std::uint8_t sfi) const;
    std::optional<std::size_t> walkPath(std::size_t from, std::span<const std::uint8_t> path) const;
    std::optional<std::size_t> findByName(std::span<const std::uint8_t> name) const;
    void makeCurrent(std::size_t node);
    // The EF a command names by the short identifier in `sfi` (0: the current EF); a status
    // word when there is none.
    std::optional<std::size_t> efFor(std::uint8_t sfi, std::uint16_t* failure);
    bool allows(const AccessRule& rule) const;
    PinState* pin(std::uint8_t reference);
    Bytes fileControl(std::size_t node) const;
    Bytes withResponseData(Bytes data, std::size_t ne);

    mutable std::mutex mutex_;
    std::vector<Node> nodes_;  // 0 is the MF
    std::vector<PinState> pins_;
    std::size_t currentDf_ = 0;
    std::optional<std::size_t> currentEf_;
    std::optional<std::size_t> currentRecord_;  // index into the current EF's records
    Bytes pending_;                             // response data waiting for GET RESPONSE
    std::size_t challengeSize_ = 0;
    std::uint64_t random_ = 0;
    Bytes lastChallenge_;
};

}  // namespace emu
