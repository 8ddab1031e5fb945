// One APDU as a series of TPDUs. The card's bytes arrive as a stream; the reader takes them
// one at a time, as it would from the I/O line, and never reads past what the card sent: a
// card that falls silent where the reader waits for a byte is mute to it.
#include "emu/reader/t0_exchange.h"

#include <array>
#include <optional>

namespace emu {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Outcome = T0Exchange::Outcome;

constexpr std::size_t kMaxShortLength = 256;
// GET RESPONSE and re-issued commands after the first TPDU; a card that keeps asking for more
// than that is not ending its answer.
constexpr int kMaxFollowUps = 64;

enum class Direction : std::uint8_t { None, ToCard, FromCard };

struct Tpdu {
    std::array<std::uint8_t, 5> header{};
    Direction direction = Direction::None;
    std::span<const std::uint8_t> data;  // ToCard
};

struct TpduResult {
    Outcome outcome = Outcome::Done;
    Bytes data;  // FromCard
    std::uint8_t sw1 = 0;
    std::uint8_t sw2 = 0;
};

TpduResult failed(Outcome outcome) {
    TpduResult result;
    result.outcome = outcome;
    return result;
}

std::size_t lengthOf(std::uint8_t p3) {
    return p3 == 0 ? kMaxShortLength : p3;
}

class Line {
public:
    explicit Line(Card& card) : card_(card) {}

    bool send(std::span<const std::uint8_t> bytes) {
        auto answer = card_.exchangeT0(bytes);
        if (!answer) return false;
        stream_ = std::move(*answer);
        pos_ = 0;
        return true;
    }
    std::optional<std::uint8_t> next() {
        if (pos_ >= stream_.size()) return std::nullopt;
        return stream_[pos_++];
    }

private:
    Card& card_;
    Bytes stream_;
    std::size_t pos_ = 0;
};

bool isStatusByte(std::uint8_t b) {
    return (b & 0xF0) == 0x60 || (b & 0xF0) == 0x90;
}

TpduResult runTpdu(Card& card, const Tpdu& tpdu) {
    Line line(card);
    if (!line.send(tpdu.header)) return failed(Outcome::Mute);
    const std::uint8_t ins = tpdu.header[1];
    const std::size_t length =
        tpdu.direction == Direction::FromCard ? lengthOf(tpdu.header[4]) : tpdu.data.size();
    std::size_t moved = 0;
    TpduResult result;
    for (;;) {
        const auto b = line.next();
        if (!b) return failed(Outcome::Mute);
        if (*b == kT0Null) continue;
        const bool all = *b == ins;
        const bool one = *b == static_cast<std::uint8_t>(ins ^ 0xFF);
        if (!all && !one) {
            if (!isStatusByte(*b)) return failed(Outcome::BadProcedure);
            const auto sw2 = line.next();
            if (!sw2) return failed(Outcome::Mute);
            result.sw1 = *b;
            result.sw2 = *sw2;
            return result;
        }
        if (tpdu.direction == Direction::None || moved == length) return failed(Outcome::BadProcedure);
        const std::size_t count = all ? length - moved : 1;
        if (tpdu.direction == Direction::ToCard) {
            if (!line.send(tpdu.data.subspan(moved, count))) return failed(Outcome::Mute);
            moved += count;
            continue;
        }
        for (std::size_t i = 0; i < count; ++i) {
            const auto data = line.next();
            if (!data) return failed(Outcome::Mute);
            result.data.push_back(*data);
        }
        moved += count;
    }
}

// Case 1: header and P3 00; case 2: P3 = Le; case 3 and 4: P3 = Lc, Le left to GET RESPONSE.
std::optional<Tpdu> commandTpdu(std::span<const std::uint8_t> apdu) {
    if (apdu.size() < 4) return std::nullopt;
    Tpdu tpdu;
    std::copy(apdu.begin(), apdu.begin() + 4, tpdu.header.begin());
    if (apdu.size() == 4) return tpdu;
    tpdu.header[4] = apdu[4];
    if (apdu.size() == 5) {
        tpdu.direction = Direction::FromCard;
        return tpdu;
    }
    const std::size_t lc = apdu[4];
    if (lc == 0 || (apdu.size() != 5 + lc && apdu.size() != 6 + lc)) return std::nullopt;
    tpdu.direction = Direction::ToCard;
    tpdu.data = apdu.subspan(5, lc);
    return tpdu;
}

Tpdu getResponse(std::uint8_t length) {
    Tpdu tpdu;
    tpdu.header = {0x00, kGetResponseIns, 0x00, 0x00, length};
    tpdu.direction = Direction::FromCard;
    return tpdu;
}

}  // namespace

T0Exchange exchangeT0Apdu(Card& card, std::span<const std::uint8_t> apdu, std::size_t maxResponse) {
    auto tpdu = commandTpdu(apdu);
    if (!tpdu) return {Outcome::BadApdu, {}};
    Bytes collected;
    for (int round = 0; round <= kMaxFollowUps; ++round) {
        TpduResult result = runTpdu(card, *tpdu);
        if (result.outcome != Outcome::Done) return {result.outcome, {}};
        // Data that came with a 6Cxx is the wrong length: the command comes again for it.
        if (result.sw1 == 0x6C && tpdu->direction == Direction::FromCard) {
            tpdu->header[4] = result.sw2;
            continue;
        }
        if (collected.size() + result.data.size() + 2 > maxResponse) return {Outcome::Overrun, {}};
        collected.insert(collected.end(), result.data.begin(), result.data.end());
        if (result.sw1 == 0x61) {
            tpdu = getResponse(result.sw2);
            continue;
        }
        collected.push_back(result.sw1);
        collected.push_back(result.sw2);
        return {Outcome::Done, std::move(collected)};
    }
    return {Outcome::BadProcedure, {}};
}

}  // namespace emu
