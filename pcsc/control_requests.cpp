/*
 * Turns one request line into one answer line for an emulated card reader. The line is split into
 * words, the first word picks the handler, and each handler checks its arguments before it touches
 * the channel. Card changes go through ReaderChannel, while faults are parsed into a Fault record
 * and then armed on the emulated reader's registers, its firmware or its card. Helpers report
 * failure as a non-empty string, which becomes an "error" answer. No state is kept here between
 * requests.
 */
#include "control_requests.h"

#include <ntddk.h>
#include <smclib.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "emu/ccid/ccid.h"
#include "emu/reader/reader.h"
#include "reader_channel.h"

namespace vk7310::pcsc {
namespace {

constexpr std::uint64_t kMostMilliseconds = 1u << 20;
// Small enough that applyFault can narrow a block count to 32 bits without loss.
constexpr std::uint64_t kMostBlocks = 1u << 20;
// As a count this means without end. parseFault sets it only for count=always and caps typed
// numbers one below it, so no number can turn into it by accident.
constexpr std::uint32_t kEndless = emu::RegisterInterface::kEndless;

// Runs of spaces and tabs separate words, so no word is empty and a blank line gives none. The
// views point into `line`, which must outlive them.
std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < line.size()) {
        const auto start = line.find_first_not_of(" \t", at);
        if (start == std::string_view::npos) break;
        auto end = line.find_first_of(" \t", start);
        if (end == std::string_view::npos) end = line.size();
        out.push_back(line.substr(start, end - start));
        at = end;
    }
    return out;
}

// Decimal, or hexadecimal after 0x; no more than `most`.
std::optional<std::uint64_t> number(std::string_view text, std::uint64_t most) {
    unsigned base = 10;
    // The size test leaves a bare "0x" to the decimal branch, where the 'x' makes it fail.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    }
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        unsigned digit = 0;
        if (c >= '0' && c <= '9') {
            digit = static_cast<unsigned>(c - '0');
        } else if (base == 16 && c >= 'a' && c <= 'f') {
            digit = static_cast<unsigned>(c - 'a' + 10);
        } else if (base == 16 && c >= 'A' && c <= 'F') {
            digit = static_cast<unsigned>(c - 'A' + 10);
        } else {
            return std::nullopt;
        }
        value = value * base + digit;
        // Checked after each digit, so the value stays small before the next multiplication and
        // cannot overflow with the limits used here. With most = 255, "300" goes 3, 30, 300 and is
        // refused at the last digit.
        if (value > most) return std::nullopt;
    }
    return value;
}

// Accepts a number up to 0xFF or an error's name. Names are found by asking errorName for each of
// the 256 codes, so this needs no table of its own; the match is case-sensitive and the lowest
// code wins.
std::optional<std::uint8_t> ccidError(std::string_view text) {
    if (const auto n = number(text, 0xFF)) return static_cast<std::uint8_t>(*n);
    for (unsigned e = 0; e <= 0xFF; ++e) {
        const char* name = emu::ccid::errorName(static_cast<std::uint8_t>(e));
        if (name && text == name) return static_cast<std::uint8_t>(e);
    }
    return std::nullopt;
}

ControlAnswer refuse(std::string why) {
    return {"error " + std::move(why), false};
}

// The defaults stand when the request gives no count= or after=.
struct Fault {
    std::string kind;
    std::uint64_t amount = 0;
    std::uint32_t count = 1;
    std::uint32_t after = 0;
};

// For these kinds the argument already says how many, so parseFault refuses a zero amount and a
// count= option.
bool countsBlocks(const std::string& kind) {
    return kind == "t1-edc" || kind == "t1-lose";
}

// The argument each kind takes: what it is, and its most. Empty for none.
struct KindRow {
    const char* kind;
    const char* argument;
    // Not consulted for "error", whose bound is in ccidError.
    std::uint64_t most;
};
// A kind added here also needs its own branch in applyFault, whose last branch takes whatever is
// left as a T=1 fault.
constexpr KindRow kKinds[] = {
    {"error", "bError", 0xFF},       {"latency", "milliseconds", kMostMilliseconds},
    {"withhold", nullptr, 0},        {"t1-edc", "blocks", kMostBlocks},
    {"t1-lose", "blocks", kMostBlocks}, {"clear", nullptr, 0},
};

// `fault ...` parsed into `f`, or why not.
std::string parseFault(const std::vector<std::string_view>& w, Fault* f) {
    // An empty result means success. On failure `f` may be partly filled and must not be applied.
    if (w.size() < 2) return "fault needs a kind: error, latency, withhold, t1-edc, t1-lose or clear";
    const KindRow* row = nullptr;
    for (const auto& k : kKinds) {
        if (w[1] == k.kind) row = &k;
    }
    if (!row) return "unknown fault '" + std::string(w[1]) + "' (error, latency, withhold, t1-edc, t1-lose or clear)";
    f->kind = row->kind;
    std::size_t next = 2;
    if (row->argument) {
        if (next >= w.size()) return "fault " + f->kind + " needs its " + row->argument;
        const std::string_view arg = w[next++];
        // The explicit conversion gives both arms the same optional type; an empty ccidError
        // result stays empty.
        const auto value = f->kind == "error" ? std::optional<std::uint64_t>(ccidError(arg)) : number(arg, row->most);
        if (!value || (countsBlocks(f->kind) && *value == 0)) {
            return "bad " + std::string(row->argument) + " '" + std::string(arg) + "' for fault " + f->kind;
        }
        f->amount = *value;
    }
    for (; next < w.size(); ++next) {
        const std::string_view option = w[next];
        const bool isCount = option.substr(0, 6) == "count=";
        const bool isAfter = option.substr(0, 6) == "after=";
        if ((!isCount && !isAfter) || f->kind == "clear") {
            return "unexpected '" + std::string(option) + "' after fault " + f->kind;
        }
        // Both prefixes are six characters long, so one offset serves either option.
        const std::string_view value = option.substr(6);
        if (isCount && countsBlocks(f->kind)) return "count= does not apply to " + f->kind + ": give the blocks";
        // Only count= knows this word: after=always goes on to number() and is refused as bad.
        if (isCount && value == "always") {
            f->count = kEndless;
            continue;
        }
        // after=0 is allowed and count=0 is not. A repeated option overwrites the earlier one.
        const auto n = number(value, kEndless - 1);
        if (!n || (isCount && *n == 0)) return "bad " + std::string(option);
        (isCount ? f->count : f->after) = static_cast<std::uint32_t>(*n);
    }
    return {};
}

// Returns an empty string once the fault is armed. Only the T=1 kinds can fail here, because they
// need a card that accepts them.
std::string applyFault(emu::Reader& reader, const Fault& f) {
    auto& registers = reader.registers();
    auto& firmware = reader.firmware();
    if (f.kind == "clear") {
        // Clears every place a fault can sit, T=0 card faults included, though no kind here arms
        // those.
        registers.clearFaults();
        registers.releaseBulkOutBusy();
        firmware.clearReplyFaults();
        reader.clearCardT1Faults();
        reader.clearCardT0Faults();
        return {};
    }
    if (f.kind == "error") {
        // Registers and reply faults each define their own endless value, so it is translated
        // rather than passed through.
        const std::uint32_t replies = f.count == kEndless ? emu::ReplyFaults::kEndless : f.count;
        firmware.injectReplyFault(emu::ReplyFault::withError(static_cast<std::uint8_t>(f.amount)), replies, f.after);
    } else if (f.kind == "latency") {
        registers.addLatency(static_cast<host::Nanos>(f.amount) * host::kMillisecond, f.count, f.after);
    } else if (f.kind == "withhold") {
        registers.withholdReply(f.count, f.after);
    } else {
        const auto kind = f.kind == "t1-edc" ? emu::T1Fault::Kind::EdcErrors : emu::T1Fault::Kind::LoseBlocks;
        if (!reader.injectCardT1Fault({kind, 0, static_cast<std::uint32_t>(f.amount), f.after})) {
            return "the slot holds no asynchronous card: T=1 faults go with the card, insert one first";
        }
    }
    return {};
}

const char* protocolName(std::uint32_t protocol) {
    if (protocol == SCARD_PROTOCOL_T0) return "t0";
    if (protocol == SCARD_PROTOCOL_T1) return "t1";
    return "none";
}

ControlAnswer insert(ReaderChannel& channel, const std::vector<std::string_view>& w, const std::string& unit) {
    // Words are split at blanks before this, so a profile path containing a space arrives as
    // several words and is refused.
    if (w.size() != 2) return refuse("insert takes one profile: a built-in name or a profile file");
    std::string name;
    const std::string error = channel.insertCard(std::string(w[1]), &name);
    if (!error.empty()) return refuse(error);
    // The name comes back from insertCard, so the answer need not repeat the text of the request.
    // Only success sets cardChanged.
    return {"ok card " + name + " in reader " + unit, true};
}

ControlAnswer fault(ReaderChannel& channel, const std::vector<std::string_view>& w, const std::string& unit) {
    Fault f;
    // The whole request is parsed before the reader is looked up, so a bad option arms nothing.
    if (auto error = parseFault(w, &f); !error.empty()) return refuse(std::move(error));
    emu::Reader* reader = channel.emulatedReader();
    if (!reader) return refuse("the channel is closed");
    if (auto error = applyFault(*reader, f); !error.empty()) return refuse(std::move(error));
    if (f.kind == "clear") return {"ok faults cleared on reader " + unit, false};
    return {"ok fault " + f.kind + " armed on reader " + unit, false};
}

ControlAnswer status(ReaderChannel& channel, const std::string& unit) {
    const auto s = channel.status();
    return {"ok reader=" + unit + " card=" + (s.card.empty() ? std::string("none") : s.card) +
                " powered=" + (s.powered ? "yes" : "no") + " protocol=" + protocolName(s.protocol) +
                " pending=" + std::to_string(s.pendingRequests),
            false};
}

}  // namespace

ControlAnswer answerControlRequest(ReaderChannel& channel, std::string_view line) {
    const auto w = words(line);
    if (w.empty()) return refuse("empty request (insert, remove, fault or status)");
    const std::string unit = std::to_string(channel.settings().unit);
    const std::string_view verb = w[0];
    if (verb == "insert") return insert(channel, w, unit);
    if (verb == "fault") return fault(channel, w, unit);
    if (verb != "remove" && verb != "status") {
        return refuse("unknown request '" + std::string(verb) + "' (insert, remove, fault or status)");
    }
    // insert and fault count their own words; the two verbs left here take no argument.
    if (w.size() != 1) return refuse(std::string(verb) + " takes nothing more");
    if (verb == "status") return status(channel, unit);
    const std::string error = channel.removeCard();
    if (!error.empty()) return refuse(error);
    return {"ok card removed from reader " + unit, true};
}

}  // namespace vk7310::pcsc
