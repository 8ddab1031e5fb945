// The profile parser refuses anything it does not understand rather than guess: a typo in a
// field name or a stray digit in an ATR would otherwise give a card that quietly differs from
// the one its author meant, and the run would test the wrong thing.
#include "cards/profile.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "cards/embedded_profiles.h"
#include "emu/card/i2c_card.h"
#include "emu/card/remote_card.h"
#include "emu/card/spi_card.h"
#include "emu/card/sync_card.h"

namespace vk7310 {
namespace {

using json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

// TS and 32 more bytes at most.
constexpr std::size_t kMaxAtrSize = 33;
constexpr std::size_t kMaxNameSize = 64;
// Far above any real profile; keeps a wrong path (a log, an image) from being read whole.
constexpr std::uintmax_t kMaxFileSize = 1024 * 1024;

// The order is shared with CardProfile::atr and refusesClass: readAtrByClass stores the answer
// under key i in slot i, and makeCard hands slot i to voltage class i + 1. Reordering the keys
// would move each answer to another voltage.
constexpr std::string_view kVoltageKeys[emu::kVoltageClassCount] = {"5V", "3V", "1.8V"};

// The high half picks the first digit and the low half the second: 0x96 gives '9' and '6'.
std::string hexByte(std::uint8_t value) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    return {kDigits[value >> 4], kDigits[value & 0x0F]};
}

// The card families the driver's quirk tables name, with the ATR bytes each table compares.
constexpr CardFamily kFamilies[] = {
    {"R1", "Transmit waits 600 ms before each T=0 exchange", 8, 0, "3B E2 00 00 40 20 99 01", 0, ""},
    {"R2", "guard time 2", 19, 0, "3B 7E 13 00 00 80 53 FF FF FF 62 00 FF 71 BF 83 03 90 00", 0, ""},
    {"R3", "guard time 10", 10, 0, "3B 75 15 00 00 61 01 01 01 01", 0, ""},
    {"R4", "guard time 10", 14, 0, "3B 79 94 00 00 59 01 01 -- 01 00 01 04 A9", 0, ""},
    {"R5", "guard time 10", 9, 0, "3B 16 94 81 10 06 01", 0, ""},
    {"R6", "T=1 block by block (TPDU mode)", 25, 0,
     "3B FF -- -- -- -- -- -- -- -- -- -- -- -- -- -- -- 44 4B 33 33 30", 0, ""},
    {"R7", "a transmit delay of 100 ms unless one is configured", 13, 0,
     "3B 98 13/94 40 0A A5 03 01 01 01 AD 13 10/11", 0, ""},
    {"R8", "T=1 block by block (TPDU mode)", 0, 7, "3B D6 18 00 81", 7, "80 51 00 61"},
    {"R9", "the speed switch 80 14 95 00 00, then guard time 4 and Fi/Di 95", 12, 0,
     "3B A7 00 40 18 80 65 A2 08 01 01 52", 0, ""},
    {"R10", "the speed switch 80 14 95 00 00, then guard time 4 and Fi/Di 95", 12, 0,
     "3B A7 00 40 18 80 65 A2 09 01 02/03 52", 0, ""},
    {"C1", "clock code 36", 18, 0, "3B 9D 94 40 23 00 68 10 11 4D 69 6F 43 4F 53 00 90 00", 0, ""},
    {"C2", "clock code 36 and the ETU of Fi/Di 95", 22, 0,
     "3B FF 18 00 02 10 80 20 20 00 61 86 38 07 09 02 50 04 99 03 15 28", 0, ""},
    {"C3", "clock code 36", 17, 0, "3B B8 13 00 81 31 20 5D 00 57 69 6E 43 61 72 64 02", 0, ""},
    {"C4", "clock code 36", 18, 0, "3B DC 13 00 40 3A 49 54 47 5F 4D 53", 0, ""},
    {"C5", "clock code 35", 8, 0, "3B 25 00 80 53 41 52 01", 0, ""},
    {"C6", "clock code 35 on the full reader variant", 10, 0, "3B 95 15 40 FF 68 01 02 45 47", 0, ""},
    {"C7", "clock code 35 on the full reader variant", 24, 0, "3B FE 11 00 FF 81 31 80 75 53", 0, ""},
    {"W1", "T=0 waiting integer FE", 19, 0, "3B 6F 00 00 80 55 53 34 31 35", 0, ""},
    {"P1", "first speed proposal 14", 0, 7, "3B D6 18 00 81", 7, "80 51 00 61"},
    {"P2", "first speed proposal 18 on the full reader variant", 10, 0, "3B 95 15 40 FF 68 01 02 45 47", 0,
     ""},
    {"T0-preferred", "T=0 when the caller allows both protocols", 27, 0,
     "3B FF 94 00 FF 80 B1 FE 45 1F 03 00 68 D2 76 00 00 28 FF 05 1E 31 80 00 90 00 23", 0, ""},
};

// Whether `atr` from `at` on holds the pattern's bytes. Patterns are this file's constants, so
// a token is "--", "XY" or "XY/ZW".
bool bytesMatch(std::string_view pattern, std::span<const std::uint8_t> atr, std::size_t at) {
    // Only upper-case digits work here. A lower-case 'a' would come out as 42 instead of 10, so
    // the patterns in kFamilies must stay in upper case.
    auto digit = [](char c) { return static_cast<unsigned>(c <= '9' ? c - '0' : c - 'A' + 10); };
    auto byteAt = [&](std::string_view token, std::size_t i) {
        return static_cast<std::uint8_t>(digit(token[i]) << 4 | digit(token[i + 1]));
    };
    // `pos` moves on by one ATR byte for each token, whatever the token's width. ATR bytes after
    // the last token are not looked at; atrMatchesFamily checks the length separately.
    std::size_t pos = at;
    for (std::size_t start = 0; start < pattern.size(); ++pos) {
        // The last token has no space after it, so find gives npos and min turns that into the
        // pattern's end. `start` then lands one past the end, which stops the loop.
        const std::size_t end = std::min(pattern.find(' ', start), pattern.size());
        const std::string_view token = pattern.substr(start, end - start);
        start = end + 1;
        // This comes before the "--" test on purpose: a wildcard takes any value, but the byte
        // still has to be there.
        if (pos >= atr.size()) return false;
        if (token == "--") continue;
        // Five characters mean "XY/ZW", whose second byte starts at offset 3. For "13/94" the ATR
        // byte may be 0x13 or 0x94; the line below compares the first choice.
        const bool either = token.size() == 5 && atr[pos] == byteAt(token, 3);
        if (atr[pos] != byteAt(token, 0) && !either) return false;
    }
    return true;
}

// The first refusal, worded with the profile's origin and the path of the field at fault.
class Refusal {
public:
    // The origin is often a file path, so it gets 200 characters instead of the 40 that printable
    // allows by default.
    explicit Refusal(std::string_view origin) : prefix_("profile '" + printable(origin, 200) + "': ") {}

    // Always false, so that a reader can `return refusal.at(...)`.
    bool at(std::string_view path, std::string_view what) {
        // The first refusal stands and later ones are dropped, so the order in which the readers
        // check things decides which message the author sees.
        if (!error_.empty()) return false;
        error_ = prefix_;
        if (!path.empty()) error_ += "field \"" + std::string(path) + "\": ";
        error_ += what;
        return false;
    }
    const std::string& error() const { return error_; }

private:
    std::string prefix_;
    // Doubles as the flag that something has been refused, which is why `at` tests it for being
    // empty.
    std::string error_;
};

// The article is part of the result because callers put it straight after "found". The library
// keeps signed, unsigned and floating numbers apart; the author of a profile is told "a number"
// for all three.
std::string aTypeName(const json& value) {
    switch (value.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::object:
            return "an object";
        case json::value_t::array:
            return "an array";
        case json::value_t::string:
            return "a string";
        case json::value_t::boolean:
            return "a boolean";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float:
            return "a number";
        default:
            return "something else";
    }
}

std::string joined(std::span<const std::string_view> words) {
    std::string text;
    for (const auto word : words) text += (text.empty() ? "" : ", ") + std::string(word);
    return text;
}

// A null pointer means the key is absent. A key that is present with the JSON value null gives a
// pointer to that null, which readAtrByClass treats like an absent key and other readers refuse as
// a wrong type. The pointer leads into `object` and must not outlive it.
const json* member(const json& object, std::string_view key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Unknown keys are refused all together, so that one run shows every typo.
bool checkKnownFields(const json& object, std::span<const std::string_view> known, std::string_view path,
                      Refusal& refusal) {
    std::string unknown;
    std::size_t count = 0;
    for (const auto& [key, value] : object.items()) {
        if (std::find(known.begin(), known.end(), key) != known.end()) continue;
        // The first key opens with a quote alone and later ones with a comma before it, so two
        // typos read as "atrr", "nmae" in one message. The count also picks the singular or plural
        // wording below.
        unknown += (count++ == 0 ? "\"" : ", \"") + printable(key) + "\"";
    }
    if (count == 0) return true;
    return refusal.at(path, (count == 1 ? "unknown field " : "unknown fields ") + unknown +
                                " (known fields: " + joined(known) + ")");
}

// --- JSON text -----------------------------------------------------------------------------

// The JSON reader lets a later duplicate key replace an earlier one; in a profile that is
// almost always a mistake, so the parse watches the keys of every object go by.
class DuplicateKeyWatch {
public:
    // The result is always true because false would make the parser discard the value just read.
    // The watch only observes, and parseJson asks it for a duplicate after the parse.
    bool onEvent(json::parse_event_t event, const json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start:
            case json::parse_event_t::array_start:
                // Each open object or array has one frame, outermost first, so the stack of frames
                // spells out the path to the place being parsed.
                frames_.push_back({event == json::parse_event_t::object_start, {}, {}, 0});
                break;
            case json::parse_event_t::key:
                onKey(parsed.get<std::string>());
                break;
            case json::parse_event_t::object_end:
            case json::parse_event_t::array_end:
                // The frame goes before elementDone is called, because the container that just
                // closed counts as one element of its parent. In the other order the count would
                // go to the frame about to vanish, and array positions in paths would stay behind.
                if (!frames_.empty()) frames_.pop_back();
                elementDone();
                break;
            case json::parse_event_t::value:
                elementDone();
                break;
        }
        return true;
    }
    const std::string& duplicatePath() const { return duplicate_; }

private:
    // An object's frame uses `keys` for what it has seen and `key` for the latest one; an array's
    // frame uses only `index`, the position of the element now being read.
    struct Frame {
        bool object;
        std::set<std::string> keys;
        std::string key;
        std::size_t index;
    };

    void onKey(std::string key) {
        if (frames_.empty()) return;
        Frame& frame = frames_.back();
        frame.key = std::move(key);
        // The frame's key has to be stored before this line, since path() reads it. Only the first
        // repeated key is kept. A second "reply" in the second rule gives "answers.apdu[1].reply":
        // two object keys, the array's index after one finished element, then the key of the
        // innermost object.
        if (!frame.keys.insert(frame.key).second && duplicate_.empty()) duplicate_ = path();
    }
    void elementDone() {
        // Members of an object are named by their key, so only an enclosing array counts. At the
        // top level no frame is left and there is nothing to count.
        if (!frames_.empty() && !frames_.back().object) ++frames_.back().index;
    }
    std::string path() const {
        std::string text;
        for (const Frame& frame : frames_) {
            if (!frame.object) {
                text += "[" + std::to_string(frame.index) + "]";
                continue;
            }
            text += (text.empty() ? "" : ".") + printable(frame.key);
        }
        return text;
    }

    std::vector<Frame> frames_;
    std::string duplicate_;
};

std::optional<json> parseJson(std::string_view text, Refusal& refusal) {
    DuplicateKeyWatch watch;
    json document;
    try {
        // The callback sees every key as it is read, even one whose value later replaces an
        // earlier value. The finished document holds just one of the two, so the check cannot be
        // made on it afterwards.
        document = json::parse(
            text.begin(), text.end(),
            [&watch](int, json::parse_event_t event, json& parsed) { return watch.onEvent(event, parsed); });
    } catch (const json::exception& e) {
        // "[json.exception.parse_error.101] parse error at line 3, column 5: ...": the tag
        // means nothing to the profile's author.
        std::string_view what = e.what();
        if (const auto end = what.find("] "); what.starts_with("[json.exception.") && end != what.npos) {
            what.remove_prefix(end + 2);
        }
        // A syntax error belongs to no field, so the path is empty and `at` leaves out the field
        // part of the message.
        refusal.at("", "not valid JSON: " + std::string(what));
        return std::nullopt;
    }
    // Looked at only once the text has parsed, so a syntax error is reported ahead of a repeated
    // key.
    if (!watch.duplicatePath().empty()) {
        refusal.at(watch.duplicatePath(), "given twice");
        return std::nullopt;
    }
    return document;
}

// --- Field readers -------------------------------------------------------------------------

std::optional<Bytes> readHex(const json& value, const std::string& path, Refusal& refusal) {
    if (!value.is_string()) {
        refusal.at(path, "expected a hex string, found " + aTypeName(value));
        return std::nullopt;
    }
    std::string error;
    // A string with no digits is valid and gives an empty vector, not a refusal. Callers that need
    // at least one byte, or an exact number, must check the size themselves.
    auto bytes = parseHex(value.get_ref<const std::string&>(), &error);
    if (!bytes) refusal.at(path, error);
    return bytes;
}

// Gives 1 to 33 bytes or a refusal. Nothing here looks into the structure of the ATR, so a profile
// may describe a card whose answer is malformed.
std::optional<Bytes> readAtrBytes(const json& value, const std::string& path, Refusal& refusal) {
    auto bytes = readHex(value, path, refusal);
    if (!bytes) return std::nullopt;
    if (bytes->empty()) {
        refusal.at(path, "an empty ATR; write null for a class where the card is mute");
        return std::nullopt;
    }
    if (bytes->size() > kMaxAtrSize) {
        refusal.at(path, std::to_string(bytes->size()) + " bytes, longer than the longest ATR (" +
                             std::to_string(kMaxAtrSize) + ")");
        return std::nullopt;
    }
    return bytes;
}

// A class ends in one of three states: an ATR, a refusal recorded in refusesClass, or neither.
// makeCard turns the last into a mute card, so an absent key and an explicit null come to the same
// thing.
bool readAtrByClass(const json& atr, CardProfile& profile, Refusal& refusal) {
    const std::span<const std::string_view> keys(kVoltageKeys);
    if (!checkKnownFields(atr, keys, "atr", refusal)) return false;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const json* value = member(atr, keys[i]);
        if (!value || value->is_null()) continue;
        const std::string path = "atr." + std::string(keys[i]);
        if (!value->is_string())
            return refusal.at(path, "expected a hex string, \"refuse\" or null, found " + aTypeName(*value));
        // Tested before the hex reader gets the string, which would otherwise stop at the 'r' as a
        // bad digit.
        if (*value == "refuse") {
            profile.refusesClass[i] = true;
            continue;
        }
        profile.atr[i] = readAtrBytes(*value, path, refusal);
        if (!profile.atr[i]) return false;
    }
    // Classes that refuse do not count as answering. A card refusing at 5V and mute at the other
    // two is turned down here, even though each entry is valid by itself.
    const bool answers =
        std::any_of(profile.atr.begin(), profile.atr.end(), [](const auto& a) { return a.has_value(); });
    return answers ||
           refusal.at("atr", "mute or refusing at every voltage class; the card must answer at one at least");
}

bool readAtr(const json& document, CardProfile& profile, Refusal& refusal) {
    const json* atr = member(document, "atr");
    if (!atr) return refusal.at("atr", "missing; give a hex string, or an object with keys 5V, 3V, 1.8V");
    if (atr->is_object()) return readAtrByClass(*atr, profile, refusal);
    if (!atr->is_string()) {
        return refusal.at(
            "atr", "expected a hex string or an object with keys 5V, 3V, 1.8V, found " + aTypeName(*atr));
    }
    const auto bytes = readAtrBytes(*atr, "atr", refusal);
    if (!bytes) return false;
    // A single string stands for the same answer at every voltage class, so each slot gets its own
    // copy.
    profile.atr.fill(*bytes);
    return true;
}

// One Fi/Di byte as TA1 writes it ("96"); reserved indexes name no speed.
std::optional<std::uint8_t> readFiDi(const json& value, const std::string& path, Refusal& refusal) {
    const auto bytes = readHex(value, path, refusal);
    if (!bytes) return std::nullopt;
    // The size has to be settled before front() is used below, because an empty string reaches
    // this point as an empty vector.
    if (bytes->size() != 1) {
        refusal.at(path, "expected one Fi/Di byte such as \"96\", found " + std::to_string(bytes->size()) +
                             " bytes");
        return std::nullopt;
    }
    // The high half of the byte is the Fi index and the low half the Di index. "96" names index 9,
    // which is Fi 512, and index 6, which is Di 32.
    if (!emu::isAssignedFiDi(bytes->front())) {
        refusal.at(path, hexByte(bytes->front()) + " has a reserved Fi or Di index");
        return std::nullopt;
    }
    return bytes->front();
}

bool readApduRule(const json& rule, const std::string& path, CardProfile& profile, Refusal& refusal) {
    static constexpr std::string_view kRuleFields[] = {"command", "reply", "speed"};
    if (!rule.is_object())
        return refusal.at(path, "expected an object with command and reply, found " + aTypeName(rule));
    if (!checkKnownFields(rule, kRuleFields, path, refusal)) return false;
    // The rule is put together here and added to the profile only when every field has been read,
    // so a refused rule leaves no half-filled entry in the list.
    ApduRule parsed;
    // The two required fields share one loop, with the command first; if both are missing, the
    // message names the command.
    for (const auto field : {std::string_view("command"), std::string_view("reply")}) {
        const std::string fieldPath = path + "." + std::string(field);
        const json* value = member(rule, field);
        if (!value) return refusal.at(fieldPath, "missing");
        auto bytes = readHex(*value, fieldPath, refusal);
        // No bytes are allowed in either field. An empty command is a prefix of every command, so
        // such a rule takes all that reach it and rules after it are never tried.
        if (!bytes) return false;
        (field == "command" ? parsed.prefix : parsed.reply) = std::move(*bytes);
    }
    // Left out, the speed stays unset and the answer function in makeCard does not touch the
    // card's speed. When given, it must pass the same Fi/Di check as the PPS list.
    if (const json* speed = member(rule, "speed")) {
        parsed.speed = readFiDi(*speed, path + ".speed", refusal);
        if (!parsed.speed) return false;
    }
    // The array's order is kept because matchingRule takes the first rule that fits. A rule for
    // "00 A4 04" therefore has to stand before one for "00 A4" to be reached.
    profile.apdu.push_back(std::move(parsed));
    return true;
}

bool readApduRules(const json& answers, CardProfile& profile, Refusal& refusal) {
    const json* rules = member(answers, "apdu");
    if (!rules) return true;
    if (!rules->is_array())
        return refusal.at("answers.apdu", "expected an array of rules, found " + aTypeName(*rules));
    // The index goes into the path, counting from 0 as JSON arrays do, so a fault in the third
    // rule's reply is reported at "answers.apdu[2].reply".
    for (std::size_t i = 0; i < rules->size(); ++i) {
        if (!readApduRule((*rules)[i], "answers.apdu[" + std::to_string(i) + "]", profile, refusal))
            return false;
    }
    return true;
}

// Without the field the profile's preset reply stays. An empty string is accepted and replaces it
// with a reply of no bytes.
bool readDefaultReply(const json& answers, CardProfile& profile, Refusal& refusal) {
    const json* reply = member(answers, "default");
    if (!reply) return true;
    auto bytes = readHex(*reply, "answers.default", refusal);
    if (!bytes) return false;
    profile.defaultReply = std::move(*bytes);
    return true;
}

bool readRawReply(const json& answers, CardProfile& profile, Refusal& refusal) {
    const json* raw = member(answers, "raw");
    if (!raw) return true;
    if (!raw->is_string())
        return refusal.at("answers.raw", "expected \"echo\" or a hex string, found " + aTypeName(*raw));
    const auto& text = raw->get_ref<const std::string&>();
    // Echo is what the card does when it has no raw answer of its own, so the word is recorded by
    // leaving rawReply unset; makeCard then installs nothing.
    if (text == "echo") return true;
    std::string error;
    // This calls parseHex directly instead of readHex so that the refusal can also mention "echo".
    // On bad text the optional stays empty, and the test below turns that into the refusal.
    profile.rawReply = parseHex(text, &error);
    return profile.rawReply.has_value() ||
           refusal.at("answers.raw", "expected \"echo\" or a hex string (" + error + ")");
}

bool readAnswers(const json& document, CardProfile& profile, Refusal& refusal) {
    static constexpr std::string_view kAnswerFields[] = {"apdu", "default", "raw"};
    const json* answers = member(document, "answers");
    if (!answers) return true;
    if (!answers->is_object())
        return refusal.at("answers", "expected an object, found " + aTypeName(*answers));
    // The chain stops at the first false, so each reader runs only if those before it succeeded.
    // Unknown fields come first: a misspelled "defualt" is reported as such and not passed over as
    // an absent reply.
    return checkKnownFields(*answers, kAnswerFields, "answers", refusal) &&
           readApduRules(*answers, profile, refusal) && readDefaultReply(*answers, profile, refusal) &&
           readRawReply(*answers, profile, refusal);
}

bool readParameters(const json& document, CardProfile& profile, Refusal& refusal) {
    const json* policy = member(document, "parameters");
    if (!policy) return true;
    if (policy->is_string() && (*policy == "accept" || *policy == "refuse")) {
        profile.acceptsParameters = *policy == "accept";
        return true;
    }
    // A wrong word is quoted back, while a value of another type is described by its type: true
    // gives "found a boolean", and "maybe" gives the word in quotes.
    const std::string found =
        policy->is_string() ? "\"" + printable(policy->get<std::string>()) + "\"" : aTypeName(*policy);
    return refusal.at("parameters", "expected \"accept\" or \"refuse\", found " + found);
}

// A whole number in [low, high]; JSON has no integer type, so 4.0 is refused as 4.5 is.
std::optional<unsigned> readWholeNumber(const json& value, const std::string& path, unsigned low,
                                        unsigned high, Refusal& refusal) {
    const std::string range = "a whole number from " + std::to_string(low) + " to " + std::to_string(high);
    // This is true for signed and unsigned integers alike. A number too large for 64 bits, such as
    // 20000000000000000000, is stored by the library as floating point and so is refused here.
    if (!value.is_number_integer()) {
        refusal.at(path, "expected " + range + ", found " + aTypeName(value));
        return std::nullopt;
    }
    // Read as signed, a number past the signed range would wrap into the range.
    const bool huge = value.is_number_unsigned() && value.get<std::uint64_t>() > high;
    const auto number = value.get<long long>();
    // Both limits widen to long long in these comparisons, so -1 really is less than a `low` of 0.
    // Callers rely on the range when they narrow the result to eight or sixteen bits.
    if (huge || number < low || number > high) {
        refusal.at(path, "expected " + range + ", found " + value.dump());
        return std::nullopt;
    }
    return static_cast<unsigned>(number);
}

bool readPpsList(const json& list, CardProfile& profile, Refusal& refusal) {
    if (!list.is_array())
        return refusal.at("pps.accept", "expected an array of Fi/Di bytes, found " + aTypeName(list));
    // Collected apart from the profile so that the policy changes only when each entry is valid.
    // An empty array passes and gives acceptOnly an empty list.
    std::vector<std::uint8_t> accepted;
    for (std::size_t i = 0; i < list.size(); ++i) {
        const auto fiDi = readFiDi(list[i], "pps.accept[" + std::to_string(i) + "]", refusal);
        if (!fiDi) return false;
        accepted.push_back(*fiDi);
    }
    profile.pps = emu::PpsPolicy::acceptOnly(std::move(accepted));
    return true;
}

// The largest D is 64 (Di 7); the slowest bit lasts F 2048 / D 1 clock cycles.
constexpr unsigned kMaxD = 64;
constexpr unsigned kMaxEtu = 2048;

bool readPps(const json& document, CardProfile& profile, Refusal& refusal) {
    static constexpr std::string_view kPolicyFields[] = {"accept", "max_d", "min_etu"};
    const json* pps = member(document, "pps");
    if (!pps) return true;
    // The two plain words set the whole policy. Other strings fall through to the refusal below,
    // which quotes them.
    if (pps->is_string() && (*pps == "accept" || *pps == "refuse")) {
        profile.pps = *pps == "accept" ? emu::PpsPolicy::acceptAll() : emu::PpsPolicy::refuseAll();
        return true;
    }
    const std::string expected =
        "expected \"accept\", \"refuse\" or an object with one of accept, max_d, min_etu";
    if (!pps->is_object()) {
        const std::string found =
            pps->is_string() ? "\"" + printable(pps->get<std::string>()) + "\"" : aTypeName(*pps);
        return refusal.at("pps", expected + ", found " + found);
    }
    // Has to come before the count below. Once unknown keys are gone, a size of one means exactly
    // one of the three known fields is present.
    if (!checkKnownFields(*pps, kPolicyFields, "pps", refusal)) return false;
    // The three fields are alternatives, each replacing the whole policy, so two together would
    // leave it unclear which one holds. An empty object is refused as well, with "found 0 of
    // them".
    if (pps->size() != 1)
        return refusal.at("pps", expected + ", found " + std::to_string(pps->size()) + " of them");
    if (const json* list = member(*pps, "accept")) return readPpsList(*list, profile, refusal);
    if (const json* d = member(*pps, "max_d")) {
        const auto limit = readWholeNumber(*d, "pps.max_d", 1, kMaxD, refusal);
        if (limit) profile.pps = emu::PpsPolicy::maxD(*limit);
        return limit.has_value();
    }
    // The member is used without a null test because it must be there: the object has exactly one
    // field, the field is a known one, and the other two have been ruled out. A fourth name in
    // kPolicyFields needs its own branch above this line, or a null pointer is dereferenced here.
    const auto limit = readWholeNumber(*member(*pps, "min_etu"), "pps.min_etu", 1, kMaxEtu, refusal);
    if (limit) profile.pps = emu::PpsPolicy::minEtu(*limit);
    return limit.has_value();
}

bool readT0(const json& document, CardProfile& profile, Refusal& refusal) {
    static constexpr std::string_view kT0Fields[] = {"nulls", "one_byte"};
    const json* t0 = member(document, "t0");
    if (!t0) return true;
    if (!t0->is_object()) return refusal.at("t0", "expected an object, found " + aTypeName(*t0));
    if (!checkKnownFields(*t0, kT0Fields, "t0", refusal)) return false;
    if (const json* nulls = member(*t0, "nulls")) {
        // The upper limit of 255 is what the eight-bit field can hold, so the cast below loses
        // nothing.
        const auto count = readWholeNumber(*nulls, "t0.nulls", 0, 255, refusal);
        if (!count) return false;
        profile.t0.nulls = static_cast<std::uint8_t>(*count);
    }
    // The two settings are independent, and one that is left out keeps the value the profile
    // started with.
    if (const json* oneByte = member(*t0, "one_byte")) {
        if (!oneByte->is_boolean())
            return refusal.at("t0.one_byte", "expected true or false, found " + aTypeName(*oneByte));
        profile.t0.oneByte = oneByte->get<bool>();
    }
    return true;
}

// The card's own time for a command, up to a minute: longer than any reader waits.
bool readTiming(const json& document, CardProfile& profile, Refusal& refusal) {
    static constexpr std::string_view kTimingFields[] = {"processing_us"};
    // In microseconds, so sixty seconds. configureLine multiplies this by 1000 for the emulator's
    // clock.
    constexpr unsigned kMaxProcessingMicros = 60'000'000;
    const json* timing = member(document, "timing");
    if (!timing) return true;
    if (!timing->is_object()) return refusal.at("timing", "expected an object, found " + aTypeName(*timing));
    if (!checkKnownFields(*timing, kTimingFields, "timing", refusal)) return false;
    const json* processing = member(*timing, "processing_us");
    if (!processing) return true;
    const auto micros = readWholeNumber(*processing, "timing.processing_us", 0, kMaxProcessingMicros, refusal);
    if (!micros) return false;
    profile.processingMicros = *micros;
    return true;
}

std::string familyIds() {
    std::string ids;
    for (const CardFamily& family : cardFamilies()) ids += (ids.empty() ? "" : ", ") + std::string(family.id);
    return "known families: " + ids;
}

bool readFamilyId(const json& value, const std::string& path, CardProfile& profile, Refusal& refusal) {
    if (!value.is_string()) return refusal.at(path, "expected a family id, found " + aTypeName(value));
    const auto& id = value.get_ref<const std::string&>();
    // The unknown id is answered with the whole list of known ones. readFamily relies on this test
    // when it later looks the ids up without checking for null.
    if (!findCardFamily(id))
        return refusal.at(path, "unknown family \"" + printable(id) + "\" (" + familyIds() + ")");
    // A repeat would change nothing in the matching, but it suggests that another id was meant, so
    // it is refused.
    if (std::find(profile.families.begin(), profile.families.end(), id) != profile.families.end())
        return refusal.at(path, "family " + id + " given twice");
    profile.families.push_back(id);
    return true;
}

// Every ATR the card answers with must be one the family's pattern takes: a profile that claims
// a family and misses it would test the driver's ordinary path while its name says otherwise.
bool readFamily(const json& document, CardProfile& profile, Refusal& refusal) {
    const json* family = member(document, "family");
    if (!family) return true;
    if (family->is_array()) {
        // An empty list would pass the checks below without claiming anything.
        if (family->empty()) return refusal.at("family", "an empty list; leave the field out for no family");
        for (std::size_t i = 0; i < family->size(); ++i) {
            if (!readFamilyId((*family)[i], "family[" + std::to_string(i) + "]", profile, refusal))
                return false;
        }
    } else if (family->is_string()) {
        if (!readFamilyId(*family, "family", profile, refusal)) return false;
    } else {
        return refusal.at("family", "expected a family id or a list of them, found " + aTypeName(*family));
    }
    // With several families, each ATR must fit all of them. R8 and P1 can stand together because
    // their patterns are the same; R1 and R3 cannot, as one asks for 8 bytes and the other for 10.
    for (const std::string& id : profile.families) {
        const CardFamily& known = *findCardFamily(id);
        for (std::size_t i = 0; i < profile.atr.size(); ++i) {
            // A class without an ATR has nothing to compare and is skipped. That is why
            // readAsynchronous must run readAtr before this function: with the slots still empty,
            // every claim of a family would pass.
            if (!profile.atr[i] || atrMatchesFamily(known, *profile.atr[i])) continue;
            return refusal.at("family", "the ATR at " + std::string(kVoltageKeys[i]) +
                                            " is not one of family " + id + " (" +
                                            describeFamilyPattern(known) + ")");
        }
    }
    return true;
}

// --- Card application ----------------------------------------------------------------------

// Far above a test card's needs; a fill pattern could otherwise ask for gigabytes.
constexpr std::size_t kMaxApplicationBytes = 1024 * 1024;
constexpr std::size_t kMaxFillSize = 256;

// Running totals for one application. The object is passed by reference through the whole
// recursion, so files in nested DFs add to the same counts as those at the top level, and
// `refusal` is the one the rest of the profile uses.
struct ApplicationRead {
    Refusal& refusal;
    std::size_t files = 0;
    std::size_t bytes = 0;
};

// "always", "never" or "pin XX" with XX the PIN's reference.
bool readAccess(const json& file, std::string_view field, const std::string& path, emu::AccessRule* rule,
                Refusal& refusal) {
    const json* value = member(file, field);
    // An absent rule leaves `*rule` as FileSetup preset it.
    if (!value) return true;
    const std::string at = path + "." + std::string(field);
    const std::string expected =
        "expected \"always\", \"never\" or \"pin XX\" (XX the PIN's reference in hex)";
    if (!value->is_string()) return refusal.at(at, expected + ", found " + aTypeName(*value));
    const auto& text = value->get_ref<const std::string&>();
    if (text == "always" || text == "never") {
        *rule = text == "always" ? emu::AccessRule::always() : emu::AccessRule::never();
        return true;
    }
    // The text after the four characters "pin " must be exactly one byte of hex: "pin 01" gives
    // reference 0x01, while "pin 0102" parses to two bytes and is refused below. The parser's own
    // error is not asked for, as the message lists the accepted forms instead.
    const auto reference = text.starts_with("pin ") ? parseHex(text.substr(4), nullptr) : std::nullopt;
    if (!reference || reference->size() != 1)
        return refusal.at(at, expected + ", found \"" + printable(text) + "\"");
    *rule = emu::AccessRule::pinReference(reference->front());
    return true;
}

std::optional<std::uint16_t> readFid(const json& file, const std::string& path, Refusal& refusal) {
    const json* value = member(file, "fid");
    if (!value) {
        refusal.at(path + ".fid", "missing");
        return std::nullopt;
    }
    const auto bytes = readHex(*value, path + ".fid", refusal);
    if (!bytes) return std::nullopt;
    if (bytes->size() != 2) {
        refusal.at(path + ".fid", "expected a file identifier of two bytes such as \"2F00\", found " +
                                      std::to_string(bytes->size()) + " bytes");
        return std::nullopt;
    }
    // The first byte is the high one, so "2F00" becomes 0x2F00. The size check above makes both
    // accesses valid.
    return static_cast<std::uint16_t>((*bytes)[0] << 8 | (*bytes)[1]);
}

// A transparent file: "content" as written, or "size" bytes of a "fill" pattern (00 by default)
// repeated from the start of the file, with "content", if given too, over its first bytes.
bool readTransparent(const json& file, const std::string& path, emu::FileSetup& setup,
                     ApplicationRead& read) {
    Bytes content;
    if (const json* value = member(file, "content")) {
        auto bytes = readHex(*value, path + ".content", read.refusal);
        if (!bytes) return false;
        content = std::move(*bytes);
    }
    // Without a "size" the file is as long as its content, and with neither field it is an empty
    // file.
    std::size_t size = content.size();
    if (const json* value = member(file, "size")) {
        const auto number =
            readWholeNumber(*value, path + ".size", 0, emu::kMaxTransparentSize, read.refusal);
        if (!number) return false;
        size = *number;
    }
    // Content is never cut to fit. It may be shorter than the size, and the rest is then filled
    // from the pattern.
    if (content.size() > size) {
        return read.refusal.at(path + ".content", std::to_string(content.size()) +
                                                      " bytes, more than the size " + std::to_string(size));
    }
    // Needed for a file without "size": there the size was taken from the content and has passed
    // no limit yet. A size given in the profile was already held to this maximum by
    // readWholeNumber.
    if (content.size() > emu::kMaxTransparentSize) {
        return read.refusal.at(path + ".content", std::to_string(content.size()) +
                                                      " bytes, more than a file holds (" +
                                                      std::to_string(emu::kMaxTransparentSize) + ")");
    }
    Bytes fill{0x00};
    if (const json* value = member(file, "fill")) {
        auto bytes = readHex(*value, path + ".fill", read.refusal);
        if (!bytes) return false;
        // The lower limit matters to the fill loop below, which divides by the pattern's length.
        if (bytes->empty() || bytes->size() > kMaxFillSize)
            return read.refusal.at(path + ".fill",
                                   "a pattern of 1 to " + std::to_string(kMaxFillSize) + " bytes");
        fill = std::move(*bytes);
    }
    // The total is checked before any memory is set aside for the filled file, so a series of
    // large sizes is refused before the last of them is allocated.
    read.bytes += size;
    if (read.bytes > kMaxApplicationBytes) {
        return read.refusal.at(path + ".size", "the files hold more than " +
                                                   std::to_string(kMaxApplicationBytes) + " bytes together");
    }
    setup.contents = std::move(content);
    // The pattern is indexed by position in the file and not by distance from the content. With
    // content AA BB, size 5 and fill 01 02 03, position 2 takes 03, then 01 and 02 follow, giving
    // AA BB 03 01 02.
    setup.contents.reserve(size);
    while (setup.contents.size() < size) setup.contents.push_back(fill[setup.contents.size() % fill.size()]);
    return true;
}

bool readRecords(const json& file, const std::string& path, emu::FileSetup& setup, ApplicationRead& read) {
    const json* list = member(file, "records");
    const std::string at = path + ".records";
    if (!list) return read.refusal.at(at, "missing");
    // The type is tested first so that the size is only asked of an array. An empty list is
    // refused, since the first record is what sets the record length.
    if (!list->is_array() || list->empty() || list->size() > emu::kMaxRecords) {
        return read.refusal.at(
            at, "expected an array of 1 to " + std::to_string(emu::kMaxRecords) + " hex strings, found " +
                    (list->is_array() ? std::to_string(list->size()) + " of them" : aTypeName(*list)));
    }
    for (std::size_t i = 0; i < list->size(); ++i) {
        const std::string itemPath = at + "[" + std::to_string(i) + "]";
        auto record = readHex((*list)[i], itemPath, read.refusal);
        if (!record) return false;
        if (record->empty() || record->size() > emu::kMaxRecordSize)
            return read.refusal.at(itemPath, std::to_string(record->size()) + " bytes; a record holds 1 to " +
                                                 std::to_string(emu::kMaxRecordSize));
        // The first record sets the length and each later one is compared with it, so the message
        // points at the record that differs and not at the file as a whole.
        if (!setup.records.empty() && record->size() != setup.records.front().size())
            return read.refusal.at(itemPath,
                                   "records of a linear fixed file all have the length of the first (" +
                                       std::to_string(setup.records.front().size()) + " bytes)");
        read.bytes += record->size();
        setup.records.push_back(std::move(*record));
    }
    return true;
}

// Declared ahead because the readers call each other in a circle: a list reads its files, a file
// may be a DF, and a DF reads the list of its children.
bool readFileList(const json& list, const std::string& path, std::size_t depth,
                  std::vector<emu::FileSetup>& out, ApplicationRead& read);

bool readDf(const json& file, const std::string& path, std::size_t depth, emu::FileSetup& setup,
            ApplicationRead& read) {
    if (const json* name = member(file, "name")) {
        auto bytes = readHex(*name, path + ".name", read.refusal);
        if (!bytes) return false;
        if (bytes->empty() || bytes->size() > emu::kMaxDfNameSize)
            return read.refusal.at(path + ".name", std::to_string(bytes->size()) +
                                                       " bytes; a DF name has 1 to " +
                                                       std::to_string(emu::kMaxDfNameSize));
        setup.name = std::move(*bytes);
    }
    const json* files = member(file, "files");
    if (!files) return true;
    // `depth` is that of the list this DF stands in, 0 for the top level, and the list below gets
    // one more. A DF at the limit may exist but may not have a "files" field, even an empty one.
    // This also bounds the recursion of the readers.
    if (depth >= emu::kMaxDepth)
        return read.refusal.at(path + ".files",
                               "DFs nested more than " + std::to_string(emu::kMaxDepth) + " deep");
    return readFileList(*files, path + ".files", depth + 1, setup.children, read);
}

bool readEfCommon(const json& file, const std::string& path, emu::FileSetup& setup, Refusal& refusal) {
    if (const json* sfi = member(file, "sfi")) {
        // A short file identifier has five bits, and the values 0 and 31 are not usable as one,
        // which leaves 1 to 30.
        const auto number = readWholeNumber(*sfi, path + ".sfi", 1, 30, refusal);
        if (!number) return false;
        setup.sfi = static_cast<std::uint8_t>(*number);
    }
    // Both rules use the same reader and are independent; a file may be open for reading and
    // closed for updates.
    return readAccess(file, "read", path, &setup.read, refusal) &&
           readAccess(file, "update", path, &setup.update, refusal);
}

bool readFile(const json& file, const std::string& path, std::size_t depth, emu::FileSetup& setup,
              ApplicationRead& read) {
    static constexpr std::string_view kDfFields[] = {"fid", "kind", "name", "files"};
    static constexpr std::string_view kTransparentFields[] = {"fid",    "kind",    "sfi",  "read",
                                                              "update", "content", "size", "fill"};
    static constexpr std::string_view kRecordFields[] = {"fid", "kind", "sfi", "read", "update", "records"};
    if (!file.is_object())
        return read.refusal.at(path, "expected an object describing a file, found " + aTypeName(file));
    // The file is counted before the test, so exactly kMaxFiles files pass and the next one is
    // refused. DFs count like any other file.
    if (++read.files > emu::kMaxFiles)
        return read.refusal.at(path, "more than " + std::to_string(emu::kMaxFiles) + " files");
    const json* kind = member(file, "kind");
    const std::string known = "\"df\", \"transparent\" or \"records\"";
    if (!kind) return read.refusal.at(path + ".kind", "missing (" + known + ")");
    // A kind that is not a string leaves this text empty. It then matches none of the three
    // branches and ends in the refusal at the bottom, which names the type it found.
    const std::string text = kind->is_string() ? kind->get<std::string>() : std::string();
    // Shared by the three branches, and called in each only after the check for unknown fields: a
    // misspelled "fdi" is then reported as unknown, which helps more than a missing "fid".
    const auto fid = [&] {
        const auto value = readFid(file, path, read.refusal);
        if (value) setup.fid = *value;
        return value.has_value();
    };
    if (text == "df") {
        setup.kind = emu::FileSetup::Kind::Df;
        // The known fields depend on the kind, so "records" inside a DF, or "content" in a record
        // file, is refused as unknown and not ignored.
        return checkKnownFields(file, kDfFields, path, read.refusal) && fid() &&
               readDf(file, path, depth, setup, read);
    }
    if (text == "transparent") {
        setup.kind = emu::FileSetup::Kind::Transparent;
        return checkKnownFields(file, kTransparentFields, path, read.refusal) && fid() &&
               readEfCommon(file, path, setup, read.refusal) && readTransparent(file, path, setup, read);
    }
    if (text == "records") {
        setup.kind = emu::FileSetup::Kind::LinearFixed;
        return checkKnownFields(file, kRecordFields, path, read.refusal) && fid() &&
               readEfCommon(file, path, setup, read.refusal) && readRecords(file, path, setup, read);
    }
    const std::string found = kind->is_string() ? "\"" + printable(text) + "\"" : aTypeName(*kind);
    return read.refusal.at(path + ".kind", "expected " + known + ", found " + found);
}

bool readFileList(const json& list, const std::string& path, std::size_t depth,
                  std::vector<emu::FileSetup>& out, ApplicationRead& read) {
    if (!list.is_array())
        return read.refusal.at(path, "expected an array of files, found " + aTypeName(list));
    for (std::size_t i = 0; i < list.size(); ++i) {
        // A fresh setup for each entry, moved to the list only when it has been read in full. The
        // order of the profile is the order of the files.
        emu::FileSetup setup;
        if (!readFile(list[i], path + "[" + std::to_string(i) + "]", depth, setup, read)) return false;
        out.push_back(std::move(setup));
    }
    return true;
}

bool readPin(const json& pin, const std::string& path, emu::PinSetup& setup, Refusal& refusal) {
    static constexpr std::string_view kPinFields[] = {"reference", "value", "tries"};
    if (!pin.is_object())
        return refusal.at(path, "expected an object with reference and value, found " + aTypeName(pin));
    if (!checkKnownFields(pin, kPinFields, path, refusal)) return false;
    const json* reference = member(pin, "reference");
    if (!reference) return refusal.at(path + ".reference", "missing");
    const auto bytes = readHex(*reference, path + ".reference", refusal);
    if (!bytes) return false;
    // The reference is a hex string like the other bytes of a profile, so 1 as a JSON number is
    // refused by readHex before the size is looked at.
    if (bytes->size() != 1) return refusal.at(path + ".reference", "expected one byte such as \"01\"");
    setup.reference = bytes->front();
    const json* value = member(pin, "value");
    if (!value) return refusal.at(path + ".value", "missing");
    auto pinValue = readHex(*value, path + ".value", refusal);
    if (!pinValue) return false;
    if (pinValue->empty() || pinValue->size() > emu::kMaxPinSize)
        return refusal.at(path + ".value", std::to_string(pinValue->size()) + " bytes; a PIN has 1 to " +
                                               std::to_string(emu::kMaxPinSize));
    setup.value = std::move(*pinValue);
    // Optional, at least 1 when given; without it the number of tries preset in PinSetup stays.
    if (const json* tries = member(pin, "tries")) {
        const auto number = readWholeNumber(*tries, path + ".tries", 1, emu::kMaxPinTries, refusal);
        if (!number) return false;
        setup.tries = static_cast<std::uint8_t>(*number);
    }
    return true;
}

bool readPins(const json& application, emu::ApplicationSetup& setup, Refusal& refusal) {
    const json* pins = member(application, "pins");
    if (!pins) return true;
    if (!pins->is_array())
        return refusal.at("application.pins", "expected an array of PINs, found " + aTypeName(*pins));
    for (std::size_t i = 0; i < pins->size(); ++i) {
        emu::PinSetup pin;
        if (!readPin((*pins)[i], "application.pins[" + std::to_string(i) + "]", pin, refusal)) return false;
        setup.pins.push_back(std::move(pin));
    }
    return true;
}

// Without a seed of its own a card's challenges follow from its name, so that two profiles
// differ and every run of one is the same.
std::uint64_t nameSeed(std::string_view name) {
    // This is the 64-bit FNV-1a hash: start from the offset basis, then for each byte XOR first
    // and multiply by the prime second. Unsigned arithmetic wraps at 64 bits as the hash intends.
    // A change to either constant or to the order would change the challenges of each profile that
    // has no seed of its own.
    std::uint64_t hash = 0xCBF29CE484222325ull;
    // The cast keeps the result the same on platforms where char is signed and where it is not.
    for (const char c : name) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001B3ull;
    return hash;
}

bool readChallenge(const json& application, const CardProfile& profile, emu::ApplicationSetup& setup,
                   Refusal& refusal) {
    static constexpr std::string_view kChallengeFields[] = {"seed", "size"};
    // Set before the optional fields are looked at, so it holds whenever no seed is given. It
    // needs profile.name, which readProfile fills in before it calls the reader for the kind.
    setup.challengeSeed = nameSeed(profile.name);
    const json* challenge = member(application, "challenge");
    if (!challenge) return true;
    if (!challenge->is_object())
        return refusal.at("application.challenge", "expected an object, found " + aTypeName(*challenge));
    if (!checkKnownFields(*challenge, kChallengeFields, "application.challenge", refusal)) return false;
    if (const json* seed = member(*challenge, "seed")) {
        // Limited to 32 bits, while the seed made from a name uses all 64. Zero is an accepted
        // seed, not a sign for "none".
        const auto number = readWholeNumber(*seed, "application.challenge.seed", 0, 0xFFFFFFFFu, refusal);
        if (!number) return false;
        setup.challengeSeed = *number;
    }
    if (const json* size = member(*challenge, "size")) {
        const auto number =
            readWholeNumber(*size, "application.challenge.size", 1, emu::kMaxChallengeSize, refusal);
        if (!number) return false;
        setup.challengeSize = *number;
    }
    return true;
}

// The application answers every command no rule of `answers.apdu` takes, so a `default` reply
// beside it could never be sent: the two together are refused rather than one quietly unused.
bool readApplication(const json& document, CardProfile& profile, Refusal& refusal) {
    static constexpr std::string_view kApplicationFields[] = {"files", "pins", "challenge"};
    const json* application = member(document, "application");
    if (!application) return true;
    if (!application->is_object())
        return refusal.at("application", "expected an object, found " + aTypeName(*application));
    if (!checkKnownFields(*application, kApplicationFields, "application", refusal)) return false;
    // The path names the reply and not the application, as that is the line the author has to
    // remove.
    if (const json* answers = member(document, "answers");
        answers && answers->is_object() && member(*answers, "default"))
        return refusal.at("answers.default",
                          "no default reply with an application: it answers every command "
                          "no rule takes");
    // Built apart from the profile and moved in at the end, after the emulator's own check has
    // accepted it. profile.application being set therefore means a complete setup.
    emu::ApplicationSetup setup;
    ApplicationRead read{refusal};
    if (const json* files = member(*application, "files")) {
        if (!readFileList(*files, "application.files", 0, setup.files, read)) return false;
    }
    if (!readPins(*application, setup, refusal) || !readChallenge(*application, profile, setup, refusal))
        return false;
    // The readers above look at one field at a time; this asks the emulator about the setup as a
    // whole. An empty string means it has no objection.
    if (const std::string error = emu::CardApplication::check(setup); !error.empty())
        return refusal.at("application", error);
    profile.application = std::move(setup);
    return true;
}

// The order matters in two places: readFamily compares the ATRs that readAtr stored, and
// readApplication runs after readAnswers has checked the form of "answers".
bool readAsynchronous(const json& document, CardProfile& profile, Refusal& refusal) {
    return readAtr(document, profile, refusal) && readAnswers(document, profile, refusal) &&
           readParameters(document, profile, refusal) && readPps(document, profile, refusal) &&
           readT0(document, profile, refusal) && readTiming(document, profile, refusal) &&
           readFamily(document, profile, refusal) && readApplication(document, profile, refusal);
}

// --- Memory cards --------------------------------------------------------------------------

template <class SerialCard>
typename SerialCard::Geometry geometryOf(const MemoryCardSetup& setup) {
    // Used both by readSerialCard to test a geometry and by makeMemoryCard to build the card, so
    // the card that is made has the geometry that was accepted.
    typename SerialCard::Geometry geometry;
    geometry.size = setup.size;
    geometry.pageSize = setup.pageSize;
    // The two geometry types name this member differently. `if constexpr` drops the other branch
    // for each card, which would not compile otherwise.
    if constexpr (std::is_same_v<SerialCard, emu::I2cCard>) {
        // The cast takes the number of address bytes as the enumerator's value, and readSerialCard
        // casts back the same way. Both depend on the enumerators being numbered by their address
        // bytes.
        geometry.addressing = static_cast<emu::I2cCard::Addressing>(setup.addressBytes);
    } else {
        geometry.addressBytes = setup.addressBytes;
    }
    return geometry;
}

bool readMemoryAnswer(const json& document, CardProfile& profile, Refusal& refusal) {
    const json* answer = member(document, "answer");
    if (!answer) return true;
    auto bytes = readHex(*answer, "answer", refusal);
    if (!bytes) return false;
    // The optional tells "no field" from a given answer, so an empty string has no meaning of its
    // own and is refused.
    if (bytes->empty()) return refusal.at("answer", "empty; leave the field out for the usual answer");
    if (bytes->size() > kMaxAtrSize) {
        return refusal.at("answer", std::to_string(bytes->size()) + " bytes, more than " +
                                        std::to_string(kMaxAtrSize));
    }
    profile.memory.answer = std::move(*bytes);
    return true;
}

bool readMemoryContents(const json& document, std::size_t size, CardProfile& profile, Refusal& refusal) {
    const json* memory = member(document, "memory");
    if (!memory) return true;
    auto bytes = readHex(*memory, "memory", refusal);
    if (!bytes) return false;
    // Fewer bytes than the card holds are fine. makeMemoryCard writes them from address 0 and
    // leaves the rest as the new card has it.
    if (bytes->size() > size) {
        return refusal.at("memory", std::to_string(bytes->size()) + " bytes, more than the card's " +
                                        std::to_string(size));
    }
    profile.memory.contents = std::move(*bytes);
    return true;
}

bool readOptionalNumber(const json& document, const char* field, unsigned low, unsigned high, std::size_t* out,
                        Refusal& refusal) {
    const json* value = member(document, field);
    // The caller puts the default in `*out` beforehand, and an absent field leaves it there.
    if (!value) return true;
    const auto number = readWholeNumber(*value, field, low, high, refusal);
    if (!number) return false;
    *out = *number;
    return true;
}

// The size of this card is fixed by the emulator, so the profile has no "size" field and the
// contents are held to that constant.
bool readTwoWire(const json& document, CardProfile& profile, Refusal& refusal) {
    return readMemoryAnswer(document, profile, refusal) &&
           readMemoryContents(document, emu::TwoWireCard::kMainMemorySize, profile, refusal);
}

bool readThreeWire(const json& document, CardProfile& profile, Refusal& refusal) {
    return readMemoryAnswer(document, profile, refusal) &&
           readMemoryContents(document, emu::ThreeWireCard::kMemorySize, profile, refusal);
}

bool readType2(const json& document, CardProfile& profile, Refusal& refusal) {
    return readMemoryAnswer(document, profile, refusal);
}

// The serial EEPROMs check their own geometry; its refusal is the profile's.
template <class SerialCard>
bool readSerialCard(const json& document, CardProfile& profile, Refusal& refusal, unsigned maxAddressBytes) {
    // A geometry made only to read the defaults from, so that a profile without these fields
    // describes the device the emulator itself would take as standard.
    typename SerialCard::Geometry defaults;
    MemoryCardSetup& setup = profile.memory;
    setup.size = defaults.size;
    setup.pageSize = defaults.pageSize;
    if constexpr (std::is_same_v<SerialCard, emu::I2cCard>) {
        setup.addressBytes = static_cast<std::size_t>(defaults.addressing);
    } else {
        setup.addressBytes = defaults.addressBytes;
    }
    // Each number is held to its own range here: the size to 1 << 24, or 16,777,216 bytes, as many
    // as three address bytes can reach. Whether the three fit together is left to the card's
    // constructor below.
    if (!readOptionalNumber(document, "size", 1, 1u << 24, &setup.size, refusal) ||
        !readOptionalNumber(document, "page", 1, 4096, &setup.pageSize, refusal) ||
        !readOptionalNumber(document, "address_bytes", 1, maxAddressBytes, &setup.addressBytes, refusal)) {
        return false;
    }
    try {
        // The card is built only to run the constructor's check and is dropped at once. An
        // std::invalid_argument becomes a refusal, and makeMemoryCard later builds from the same
        // numbers.
        SerialCard card(geometryOf<SerialCard>(setup));
    } catch (const std::invalid_argument& e) {
        return refusal.at("size", std::string("no such device: ") + e.what());
    }
    // Comes last because setup.size is final only now: the contents are measured against the size
    // of this profile, not the default one.
    return readMemoryContents(document, setup.size, profile, refusal);
}

bool readI2c(const json& document, CardProfile& profile, Refusal& refusal) {
    return readSerialCard<emu::I2cCard>(document, profile, refusal, 2);
}

// One byte, as the reader's power-up reports it.
bool readSpiIndication(const json& document, CardProfile& profile, Refusal& refusal) {
    const json* value = member(document, "indication");
    // Without the field, the value preset in the profile stays, and makeMemoryCard passes it to
    // the card either way.
    if (!value) return true;
    auto bytes = readHex(*value, "indication", refusal);
    if (!bytes) return false;
    if (bytes->size() != 1) {
        return refusal.at("indication", std::to_string(bytes->size()) + " bytes; the indication is one byte");
    }
    profile.memory.indication = (*bytes)[0];
    return true;
}

bool readSpi(const json& document, CardProfile& profile, Refusal& refusal) {
    return readSerialCard<emu::SpiCard>(document, profile, refusal, 3) &&
           readSpiIndication(document, profile, refusal);
}

// --- Remote cards --------------------------------------------------------------------------

bool readRemote(const json& document, CardProfile& profile, Refusal& refusal) {
    static constexpr std::string_view kRemoteFields[] = {"port"};
    const json* remote = member(document, "remote");
    if (!remote) return refusal.at("remote", "missing (an object with the port the reader listens on)");
    if (!remote->is_object()) return refusal.at("remote", "expected an object, found " + aTypeName(*remote));
    if (!checkKnownFields(*remote, kRemoteFields, "remote", refusal)) return false;
    const json* port = member(*remote, "port");
    if (!port) return refusal.at("remote.port", "missing");
    // Port 0 is left out because it would ask the system to pick a port, and the program on the
    // other side could not know which.
    const auto number = readWholeNumber(*port, "remote.port", 1, 65535, refusal);
    if (!number) return false;
    profile.remotePort = static_cast<std::uint16_t>(*number);
    // The program gives the answers to reset and to commands; the rest is the emulator's.
    return readParameters(document, profile, refusal) && readPps(document, profile, refusal) &&
           readT0(document, profile, refusal) && readTiming(document, profile, refusal);
}

// --- Kinds ---------------------------------------------------------------------------------

// What a kind of card adds to the fields every profile has, and how to read it. A new kind of
// card is one more entry.
struct Kind {
    std::string_view name;
    std::span<const std::string_view> fields;  // every top-level field of this kind
    // Called by readProfile after the kind, the field names, the name and the description have
    // been accepted, so a reader may use profile.name and need not look for unknown top-level
    // fields.
    bool (*read)(const json& document, CardProfile& profile, Refusal& refusal);
};

// Each list repeats the three common fields, as checkKnownFields compares all the top-level keys
// with this one list. A field read by a reader but left out here is refused before that reader
// runs.
constexpr std::string_view kAsynchronousFields[] = {"name", "description", "kind", "family", "atr", "answers",
                                                    "parameters", "pps", "t0", "timing", "application"};
constexpr std::string_view kSyncCardFields[] = {"name", "description", "kind", "answer", "memory"};
constexpr std::string_view kType2Fields[] = {"name", "description", "kind", "answer"};
constexpr std::string_view kI2cCardFields[] = {"name", "description", "kind", "size",
                                               "page", "address_bytes", "memory"};
constexpr std::string_view kSpiCardFields[] = {"name", "description", "kind",   "size",
                                               "page", "address_bytes", "memory", "indication"};
constexpr std::string_view kRemoteCardFields[] = {"name", "description", "kind", "remote",
                                                  "parameters", "pps", "t0", "timing"};
// makeMemoryCard compares profile.kind with the same names. A new memory card needs a branch there
// too, or it gets a null pointer.
constexpr Kind kKinds[] = {{"asynchronous", kAsynchronousFields, readAsynchronous},
                           {"two-wire", kSyncCardFields, readTwoWire},
                           {"three-wire", kSyncCardFields, readThreeWire},
                           {"type-2", kType2Fields, readType2},
                           {"i2c", kI2cCardFields, readI2c},
                           {"spi", kSpiCardFields, readSpi},
                           {"remote", kRemoteCardFields, readRemote}};

std::string knownKinds() {
    std::string names;
    for (const Kind& kind : kKinds) names += (names.empty() ? "" : ", ") + std::string(kind.name);
    return "known kinds: " + names;
}

const Kind* readKind(const json& document, CardProfile& profile, Refusal& refusal) {
    const json* kind = member(document, "kind");
    if (!kind) {
        refusal.at("kind", "missing (" + knownKinds() + ")");
        return nullptr;
    }
    if (!kind->is_string()) {
        refusal.at("kind", "expected a string, found " + aTypeName(*kind) + " (" + knownKinds() + ")");
        return nullptr;
    }
    // Stored before the search so that the comparison and the message use the same text. If the
    // kind is unknown, parseProfile throws the whole profile away.
    profile.kind = kind->get<std::string>();
    for (const Kind& known : kKinds) {
        // The pointer leads into the constant table and stays valid for the whole run.
        if (known.name == profile.kind) return &known;
    }
    refusal.at("kind", "unknown kind \"" + printable(profile.kind) + "\" (" + knownKinds() + ")");
    return nullptr;
}

// --- Common fields -------------------------------------------------------------------------

bool isNameChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// Names are typed in commands and scripts, so they are kept to what needs no quoting and
// cannot be taken for an option.
bool readName(const json& document, CardProfile& profile, Refusal& refusal) {
    const json* name = member(document, "name");
    if (!name) return refusal.at("name", "missing");
    if (!name->is_string()) return refusal.at("name", "expected a string, found " + aTypeName(*name));
    const auto& text = name->get_ref<const std::string&>();
    if (text.empty()) return refusal.at("name", "empty");
    if (text.size() > kMaxNameSize) {
        return refusal.at(
            "name", std::to_string(text.size()) + " characters, more than " + std::to_string(kMaxNameSize));
    }
    const auto bad = std::find_if_not(text.begin(), text.end(), isNameChar);
    if (bad != text.end() || text.front() == '-') {
        // When every character is allowed, the fault is the leading dash, so the message points at
        // position 1. For "my_card" the search stops at the underscore, which is position 3.
        const auto at = bad != text.end() ? bad : text.begin();
        return refusal.at("name",
                          "'" + printable(std::string_view(&*at, 1)) + "' at position " +
                              std::to_string(at - text.begin() + 1) +
                              "; a name is lower-case letters, digits and dashes, not starting with a dash");
    }
    profile.name = text;
    return true;
}

bool readDescription(const json& document, CardProfile& profile, Refusal& refusal) {
    const json* description = member(document, "description");
    if (!description) return true;
    if (!description->is_string()) {
        return refusal.at("description", "expected a string, found " + aTypeName(*description));
    }
    const auto& text = description->get_ref<const std::string&>();
    // The cast lets bytes from 0x80 up pass, so descriptions may hold UTF-8 text. Without it they
    // would be negative where char is signed and count as control characters.
    const auto control = std::find_if(
        text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
    if (control != text.end()) {
        return refusal.at("description", "control character '" + printable(std::string_view(&*control, 1)) +
                                             "' at position " + std::to_string(control - text.begin() + 1) +
                                             "; a description is one line");
    }
    profile.description = text;
    return true;
}

bool readProfile(const json& document, CardProfile& profile, Refusal& refusal) {
    if (!document.is_object()) {
        return refusal.at("",
                          "expected a JSON object holding the card's fields, found " + aTypeName(document));
    }
    // The kind comes first because it decides which fields are known.
    const Kind* kind = readKind(document, profile, refusal);
    // The order is part of the contract: the name is read before the reader for the kind, since
    // readChallenge makes its default seed from it. On a null kind the chain stops before the
    // pointer is used.
    return kind && checkKnownFields(document, kind->fields, "", refusal) &&
           readName(document, profile, refusal) && readDescription(document, profile, refusal) &&
           kind->read(document, profile, refusal);
}

// --- Built-in profiles and files -----------------------------------------------------------

// Parsed once; what the embedded texts give cannot change while the tool runs.
const std::vector<ProfileLoad>& builtinLoads() {
    // Filled on the first call, and the language makes sure this happens only once even with
    // several threads. A built-in text that was refused stays in the list with its error and
    // without a profile, so callers must test `profile` before using it.
    static const std::vector<ProfileLoad> loads = [] {
        std::vector<ProfileLoad> parsed;
        for (const EmbeddedProfile& embedded : embeddedProfiles()) {
            // The origin is given as a path in the source tree, so that a refusal names the file
            // to edit.
            parsed.push_back(parseProfile(embedded.text, "profiles/" + std::string(embedded.file)));
        }
        return parsed;
    }();
    return loads;
}

std::string builtinNames() {
    std::string names;
    for (const BuiltinProfile& builtin : builtinProfiles())
        names += (names.empty() ? "" : ", ") + builtin.name;
    return names;
}

ProfileLoad refused(std::string message) {
    return {std::nullopt, std::move(message)};
}

ProfileLoad loadFile(const std::string& path) {
    namespace fs = std::filesystem;
    const std::string shown = "profile '" + printable(path, 200) + "': ";
    std::error_code error;
    const fs::file_status status = fs::status(path, error);
    if (!fs::exists(status)) {
        // Other errors, such as a directory that may not be searched, are reported in the system's
        // own words. A file that is simply not there may be a mistyped built-in name, so that
        // message lists the names instead.
        if (error && error != std::errc::no_such_file_or_directory) return refused(shown + error.message());
        return refused("no built-in profile or file named '" + printable(path, 200) +
                       "' (built-in profiles: " + builtinNames() + ")");
    }
    // Opening a FIFO or a device could block or never end; only plain files are read.
    if (fs::is_directory(status)) return refused(shown + "a directory, not a profile file");
    if (!fs::is_regular_file(status)) return refused(shown + "not a regular file");
    const std::uintmax_t size = fs::file_size(path, error);
    if (error) return refused(shown + error.message());
    // Tested before the buffer below is allocated, so an oversized file costs no memory.
    if (size > kMaxFileSize) {
        return refused(shown + std::to_string(size) + " bytes, more than a profile may have (" +
                       std::to_string(kMaxFileSize) + ")");
    }
    std::ifstream in(path, std::ios::binary);
    std::string text(static_cast<std::size_t>(size), '\0');
    // Asks for exactly the size found above. If the file has become shorter since, the read comes
    // up short and is refused, so no text padded with zero bytes reaches the parser.
    if (!in || !in.read(text.data(), static_cast<std::streamsize>(text.size()))) {
        return refused(shown + "cannot read it: " + std::strerror(errno));
    }
    return parseProfile(text, path);
}

const ApduRule* matchingRule(const std::vector<ApduRule>& rules, std::span<const std::uint8_t> command) {
    for (const ApduRule& rule : rules) {
        // The length test has to come first, as the three-iterator form of std::equal would read
        // past the end of a shorter command. With rules "00 A4" and "00 B0", the command 00 B0 00
        // 00 10 skips the first and takes the second.
        if (rule.prefix.size() <= command.size() &&
            std::equal(rule.prefix.begin(), rule.prefix.end(), command.begin())) {
            return &rule;
        }
    }
    // Null means no rule fits; the answer function then turns to the application or the default
    // reply.
    return nullptr;
}

}  // namespace

ProfileLoad parseProfile(std::string_view jsonText, std::string_view origin) {
    Refusal refusal(origin);
    const auto document = parseJson(jsonText, refusal);
    if (!document) return refused(refusal.error());
    // Filled in place by the readers and handed out only if all of them succeed. The result thus
    // has a profile and an empty error, or no profile and the first refusal.
    CardProfile profile;
    if (!readProfile(*document, profile, refusal)) return refused(refusal.error());
    return {std::move(profile), {}};
}

ProfileLoad loadProfile(const std::string& nameOrPath) {
    for (const ProfileLoad& builtin : builtinLoads()) {
        // A built-in name wins over a file of the same name in the current directory. Names hold
        // neither dots nor slashes, so writing the file as "./name" always reaches it.
        if (builtin.profile && builtin.profile->name == nameOrPath) return builtin;
    }
    return loadFile(nameOrPath);
}

std::vector<BuiltinProfile> builtinProfiles() {
    std::vector<BuiltinProfile> list;
    for (const ProfileLoad& builtin : builtinLoads()) {
        if (builtin.profile) list.push_back({builtin.profile->name, builtin.profile->description});
    }
    // The loads are in the order of their file names, which need not be the order of the names
    // inside the profiles.
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return list;
}

std::span<const CardFamily> cardFamilies() {
    return kFamilies;
}

const CardFamily* findCardFamily(std::string_view id) {
    for (const CardFamily& family : kFamilies) {
        if (family.id == id) return &family;
    }
    return nullptr;
}

bool atrMatchesFamily(const CardFamily& family, std::span<const std::uint8_t> atr) {
    // A length other than 0 must be met exactly; with 0 the ATR needs only minLength bytes. R8 has
    // length 0 and minimum 7, so it takes ATRs of different lengths.
    if (family.length != 0 ? atr.size() != family.length : atr.size() < family.minLength) return false;
    if (!bytesMatch(family.head, atr, 0)) return false;
    if (family.tail.empty()) return true;
    // The size is tested before the subtraction, which is unsigned and would wrap for a shorter
    // ATR. For R8 and an ATR of 12 bytes, the head is compared at bytes 0 to 4 and the tail at 12
    // - 7 = 5, so bytes 5 to 8; the last three are free.
    return atr.size() >= family.tailFromEnd && bytesMatch(family.tail, atr, atr.size() - family.tailFromEnd);
}

std::string describeFamilyPattern(const CardFamily& family) {
    std::string text = family.length != 0 ? std::to_string(family.length) + " bytes: "
                                          : "at least " + std::to_string(family.minLength) + " bytes: ";
    text += family.head;
    // Spaces plus one is the number of bytes the head describes. R5 lists 7 of its 9, so its text
    // ends in dots, while R2 lists all 19 and gets none.
    if (family.length != 0 && std::count(family.head.begin(), family.head.end(), ' ') + 1 <
                                  static_cast<std::ptrdiff_t>(family.length)) {
        text += " ...";
    }
    // For R8 the whole text reads "at least 7 bytes: 3B D6 18 00 81 ..., 80 51 00 61 from 7 before
    // the end".
    if (!family.tail.empty()) {
        text += " ..., " + std::string(family.tail) + " from " + std::to_string(family.tailFromEnd) +
                " before the end";
    }
    return text;
}

std::shared_ptr<emu::MemoryCard> makeMemoryCard(const CardProfile& profile) {
    const MemoryCardSetup& setup = profile.memory;
    // Takes and returns the pointer to the concrete card type, so callers can still use its own
    // memory functions. The serial cards do not pass through here, as their kinds have no "answer"
    // field.
    auto configure = [&setup](auto card) {
        if (setup.answer) card->setAnswer(*setup.answer);
        return card;
    };
    if (profile.kind == "two-wire") {
        auto card = configure(std::make_shared<emu::TwoWireCard>());
        // Empty contents mean that the profile has no bytes to load, and the memory stays as the
        // card was constructed. The contents fit, since the reader compared them with this card's
        // size.
        if (!setup.contents.empty()) card->setMainMemory(0, setup.contents);
        return card;
    }
    if (profile.kind == "three-wire") {
        auto card = configure(std::make_shared<emu::ThreeWireCard>());
        if (!setup.contents.empty()) card->setMemory(0, setup.contents);
        return card;
    }
    if (profile.kind == "type-2") return configure(std::make_shared<emu::Type2Card>());
    if (profile.kind == "i2c") {
        // The constructor throws on a geometry it does not accept. readSerialCard has already
        // tried the same one, so for a profile from parseProfile this does not happen.
        auto card = std::make_shared<emu::I2cCard>(geometryOf<emu::I2cCard>(setup));
        if (!setup.contents.empty()) card->setContents(0, setup.contents);
        return card;
    }
    if (profile.kind == "spi") {
        auto card = std::make_shared<emu::SpiCard>(geometryOf<emu::SpiCard>(setup));
        if (!setup.contents.empty()) card->setContents(0, setup.contents);
        card->setIndication(setup.indication);
        return card;
    }
    // Reached for the asynchronous and remote kinds, which makeCard handles; callers have to test
    // for null.
    return nullptr;
}

namespace {

// What a profile says of the emulator's side of a card, whoever gives its answers.
void configureLine(const CardProfile& profile, emu::Card& card) {
    // The flag is copied into the function, so the card does not depend on the profile staying
    // alive. The parameters themselves are not looked at: the card accepts all of them or none.
    card.setParameterPolicy([accepts = profile.acceptsParameters](
                                std::uint8_t, std::span<const std::uint8_t>) { return accepts; });
    card.setPpsPolicy(profile.pps);
    card.setT0Settings(profile.t0);
    // The cast comes before the multiplication so that the product is worked out in the wider
    // type: the longest time allowed, 60,000,000 microseconds, is 60,000,000,000 nanoseconds, more
    // than 32 bits hold.
    card.setProcessingTime(static_cast<host::Nanos>(profile.processingMicros) * 1000);
}

}  // namespace

CardMaking makeRemoteCard(const CardProfile& profile) {
    if (!profile.isRemote()) return {nullptr, "profile '" + profile.name + "' is not a remote card's"};
    emu::RemoteCardOptions options;
    options.port = profile.remotePort;
    emu::RemoteLink::Opened opened = emu::RemoteLink::open(options);
    // Opening can fail at run time for a perfectly valid profile, so the link's error is passed on
    // to the caller.
    if (!opened.card) return {nullptr, std::move(opened.error)};
    // The answers come from the other program, but the line settings are still the profile's and
    // are applied before the caller gets the card.
    configureLine(profile, *opened.card);
    return {std::move(opened.card), {}};
}

std::shared_ptr<emu::Card> makeCard(const CardProfile& profile) {
    // Only the card is passed on, so a failure shows as a null pointer without its reason. A
    // caller that wants to report why should call makeRemoteCard itself.
    if (profile.isRemote()) return makeRemoteCard(profile).card;
    auto card = std::make_shared<emu::Card>();
    for (std::size_t i = 0; i < profile.atr.size(); ++i) {
        // Slots count from 0 and voltage classes from 1, so slot 0, read from the key "5V",
        // becomes class 1.
        const auto voltage = static_cast<emu::VoltageClass>(i + 1);
        if (profile.atr[i]) {
            card->setAtr(voltage, *profile.atr[i]);
        } else if (profile.refusesClass[i]) {
            card->setRefusing(voltage);
        } else {
            // Neither an ATR nor a refusal was given, which is how readAtrByClass leaves a class
            // that is null or absent.
            card->setMute(voltage);
        }
    }
    // Rules first, then the application, then the default reply.
    std::shared_ptr<emu::CardApplication> application;
    // One object is shared by the card and the answer function below. With two copies, each would
    // keep a state of its own.
    if (profile.application) application = std::make_shared<emu::CardApplication>(*profile.application);
    card->setApplication(application);
    // The card holds its answer function, so the function may only hold the card weakly.
    card->setBlockAnswer([rules = profile.apdu, fallback = profile.defaultReply, application,
                          self = std::weak_ptr<emu::Card>(card)](std::span<const std::uint8_t> command) {
        // The rules were copied into the function, so the pointer stays valid during the call even
        // when the profile is long gone.
        const ApduRule* rule = matchingRule(rules, command);
        if (!rule && application) return application->answer(command);
        if (!rule) return fallback;
        // The speed goes to the card before the reply is returned. lock() gives null once the card
        // is being destroyed, and then only the reply is given.
        if (const auto owner = self.lock(); owner && rule->speed) owner->setSpeed(*rule->speed);
        return rule->reply;
    });
    // Without a raw reply of its own the card keeps the default: echo, and a PPS request
    // answered by its PPS policy.
    if (profile.rawReply) {
        // The same bytes go out whatever came in. The reply is copied into the function like the
        // rules above.
        card->setRawAnswer([reply = *profile.rawReply](std::span<const std::uint8_t>) { return reply; });
    }
    // The same step as for a remote card, so both kinds treat parameters, PPS, T=0 settings and
    // timing alike.
    configureLine(profile, *card);
    return card;
}

}  // namespace vk7310
