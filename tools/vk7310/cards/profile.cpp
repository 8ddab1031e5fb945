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
#include <utility>

#include "cards/embedded_profiles.h"

namespace vk7310 {
namespace {

using json = nlohmann::json;
using Bytes = std::vector<std::uint8_t>;

// TS and 32 more bytes at most.
constexpr std::size_t kMaxAtrSize = 33;
// The limit is inclusive: readName compares with >, so 64 characters pass and 65 are refused.
constexpr std::size_t kMaxNameSize = 64;
// Far above any real profile; keeps a wrong path (a log, an image) from being read whole.
constexpr std::uintmax_t kMaxFileSize = 1024 * 1024;

// The order is part of the contract: index i here is slot i of CardProfile::atr, and makeCard
// turns it into VoltageClass i + 1. "5V" is slot 0 and value 1, "1.8V" is slot 2 and value 3.
// Reordering the keys would give the ATRs to the wrong classes.
constexpr std::string_view kVoltageKeys[emu::kVoltageClassCount] = {"5V", "3V", "1.8V"};

// The first refusal, worded with the profile's origin and the path of the field at fault.
class Refusal {
public:
    explicit Refusal(std::string_view origin) : prefix_("profile '" + printable(origin, 200) + "': ") {}

    // Always false, so that a reader can `return refusal.at(...)`.
    bool at(std::string_view path, std::string_view what) {
        // The first refusal wins. prefix_ is never empty, so a filled error_ also serves as the
        // "already refused" flag, and later calls leave the message alone.
        if (!error_.empty()) return false;
        error_ = prefix_;
        // An empty path stands for the document as a whole, so no field is named.
        if (!path.empty()) error_ += "field \"" + std::string(path) + "\": ";
        error_ += what;
        return false;
    }
    const std::string& error() const { return error_; }

private:
    std::string prefix_;
    std::string error_;
};

// The article is part of the result because callers put it straight after "found". The three
// number types share one wording, as JSON itself has only one kind of number.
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

// Returns null for an absent key, but a valid pointer for a key whose value is JSON null; callers
// that treat the two alike must test for both. The pointer refers into the object, so it holds
// only while the document is alive and unchanged.
const json* member(const json& object, std::string_view key) {
    const auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

// Unknown keys are refused all together, so that one run shows every typo.
bool checkKnownFields(const json& object, std::span<const std::string_view> known, std::string_view path,
                      Refusal& refusal) {
    // Gathers the offending keys, already quoted, before refusing once. With "atrr" and "nmae" at
    // the top level the text becomes: unknown fields "atrr", "nmae", followed by the list of known
    // fields.
    std::string unknown;
    std::size_t count = 0;
    for (const auto& [key, value] : object.items()) {
        if (std::find(known.begin(), known.end(), key) != known.end()) continue;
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
    // Called by the parser for each event, in document order. It only observes: returning false
    // would make the parser drop the value from the document.
    bool onEvent(json::parse_event_t event, const json& parsed) {
        switch (event) {
            case json::parse_event_t::object_start:
            case json::parse_event_t::array_start:
                // Each nested object or array gets its own frame, so the same key in two sibling
                // objects, such as "command" in two rules, is no duplicate.
                frames_.push_back({event == json::parse_event_t::object_start, {}, {}, 0});
                break;
            case json::parse_event_t::key:
                onKey(parsed.get<std::string>());
                break;
            case json::parse_event_t::object_end:
            case json::parse_event_t::array_end:
                // The pop must come before elementDone: the container just closed counts as one
                // finished element of its parent, so the index to advance is the parent's.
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
    // The state of one open container. keys and key matter only for an object, index only for an
    // array.
    struct Frame {
        bool object;
        std::set<std::string> keys;
        std::string key;
        std::size_t index;
    };

    void onKey(std::string key) {
        if (frames_.empty()) return;
        Frame& frame = frames_.back();
        // The key is stored before the duplicate test because path() reads it to name the
        // innermost field.
        frame.key = std::move(key);
        // insert reports false for a key this object has already had. Only the first duplicate is
        // recorded.
        if (!frame.keys.insert(frame.key).second && duplicate_.empty()) duplicate_ = path();
    }
    // In an array, index counts the finished elements, which makes it the zero-based position of
    // the one being parsed. Objects are located by key and need no count.
    void elementDone() {
        if (!frames_.empty() && !frames_.back().object) ++frames_.back().index;
    }
    // Builds the same notation as the field readers use. A repeated "reply" in the second rule has
    // four frames open: key "answers", key "apdu", array index 1, key "reply", giving
    // answers.apdu[1].reply.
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

    // A stack of the open containers, outermost first, so path() can walk it from front to back.
    std::vector<Frame> frames_;
    std::string duplicate_;
};

std::optional<json> parseJson(std::string_view text, Refusal& refusal) {
    DuplicateKeyWatch watch;
    json document;
    // Malformed text is reported by exception, which ends here and becomes a refusal. The readers
    // further on have no such handler, so they check a value's type before taking its content.
    try {
        document = json::parse(
            text.begin(), text.end(),
            [&watch](int, json::parse_event_t event, json& parsed) { return watch.onEvent(event, parsed); });
    } catch (const json::exception& e) {
        // "[json.exception.parse_error.101] parse error at line 3, column 5: ...": the tag
        // means nothing to the profile's author.
        std::string_view what = e.what();
        // Only the first "] " ends the tag, so brackets later in the message survive. A message
        // without the tag is kept whole.
        if (const auto end = what.find("] "); what.starts_with("[json.exception.") && end != what.npos) {
            what.remove_prefix(end + 2);
        }
        refusal.at("", "not valid JSON: " + std::string(what));
        return std::nullopt;
    }
    if (!watch.duplicatePath().empty()) {
        refusal.at(watch.duplicatePath(), "given twice");
        return std::nullopt;
    }
    return document;
}

// --- Field readers -------------------------------------------------------------------------

std::optional<Bytes> readHex(const json& value, const std::string& path, Refusal& refusal) {
    // This check must come first: get_ref to a string throws on any other type.
    if (!value.is_string()) {
        refusal.at(path, "expected a hex string, found " + aTypeName(value));
        return std::nullopt;
    }
    std::string error;
    auto bytes = parseHex(value.get_ref<const std::string&>(), &error);
    if (!bytes) refusal.at(path, error);
    return bytes;
}

// Bounds the length to 1 through 33 bytes and nothing more; the bytes themselves are not
// interpreted, so a profile can describe a card with a malformed ATR.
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

// A class that is absent or null keeps its slot empty, which makeCard later turns into a mute card
// at that voltage.
bool readAtrByClass(const json& atr, CardProfile& profile, Refusal& refusal) {
    // The key table doubles as the list of allowed fields, so the check and the loop below cannot
    // disagree.
    const std::span<const std::string_view> keys(kVoltageKeys);
    if (!checkKnownFields(atr, keys, "atr", refusal)) return false;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        const json* value = member(atr, keys[i]);
        if (!value || value->is_null()) continue;
        const std::string path = "atr." + std::string(keys[i]);
        // readHex would refuse this too, but its message would not mention that null is allowed
        // here.
        if (!value->is_string())
            return refusal.at(path, "expected a hex string or null, found " + aTypeName(*value));
        // An empty slot after this call can only mean a refusal, since the null case was skipped
        // above.
        profile.atr[i] = readAtrBytes(*value, path, refusal);
        if (!profile.atr[i]) return false;
    }
    const bool answers =
        std::any_of(profile.atr.begin(), profile.atr.end(), [](const auto& a) { return a.has_value(); });
    // Reached with an empty object or with nothing but nulls as well; either is refused, as such a
    // card could never be activated.
    return answers || refusal.at("atr", "mute at every voltage class; the card must answer at one at least");
}

// Accepts two forms: a string sets one ATR for the card at every voltage, an object sets them
// class by class. A bare null is neither, so it is refused as a wrong type.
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
    // Each class gets its own copy, so makeCard needs no special case for the short form.
    profile.atr.fill(*bytes);
    return true;
}

bool readApduRule(const json& rule, const std::string& path, CardProfile& profile, Refusal& refusal) {
    static constexpr std::string_view kRuleFields[] = {"command", "reply"};
    if (!rule.is_object())
        return refusal.at(path, "expected an object with command and reply, found " + aTypeName(rule));
    if (!checkKnownFields(rule, kRuleFields, path, refusal)) return false;
    ApduRule parsed;
    // Both fields are required and are read in this order, so a rule lacking both is reported for
    // its missing command.
    for (const auto field : kRuleFields) {
        const std::string fieldPath = path + "." + std::string(field);
        const json* value = member(rule, field);
        if (!value) return refusal.at(fieldPath, "missing");
        auto bytes = readHex(*value, fieldPath, refusal);
        if (!bytes) return false;
        (field == "command" ? parsed.prefix : parsed.reply) = std::move(*bytes);
    }
    // Appended only once both fields have been read. The order in the file is kept because
    // answerBlock takes the first rule that matches.
    profile.apdu.push_back(std::move(parsed));
    return true;
}

bool readApduRules(const json& answers, CardProfile& profile, Refusal& refusal) {
    const json* rules = member(answers, "apdu");
    if (!rules) return true;
    if (!rules->is_array())
        return refusal.at("answers.apdu", "expected an array of rules, found " + aTypeName(*rules));
    // Stops at the first bad rule. The index in the path counts from zero, so the third rule is
    // reported as answers.apdu[2].
    for (std::size_t i = 0; i < rules->size(); ++i) {
        if (!readApduRule((*rules)[i], "answers.apdu[" + std::to_string(i) + "]", profile, refusal))
            return false;
    }
    return true;
}

bool readDefaultReply(const json& answers, CardProfile& profile, Refusal& refusal) {
    const json* reply = member(answers, "default");
    // Without this field the profile keeps the default reply that CardProfile starts with.
    if (!reply) return true;
    auto bytes = readHex(*reply, "answers.default", refusal);
    if (!bytes) return false;
    profile.defaultReply = std::move(*bytes);
    return true;
}

// Leaves rawReply unset both for an absent field and for "echo"; makeCard reads the unset value as
// a request to echo. The word cannot be mistaken for data, as "h" and "o" are not hex digits.
bool readRawReply(const json& answers, CardProfile& profile, Refusal& refusal) {
    const json* raw = member(answers, "raw");
    if (!raw) return true;
    if (!raw->is_string())
        return refusal.at("answers.raw", "expected \"echo\" or a hex string, found " + aTypeName(*raw));
    const auto& text = raw->get_ref<const std::string&>();
    if (text == "echo") return true;
    std::string error;
    profile.rawReply = parseHex(text, &error);
    return profile.rawReply.has_value() ||
           refusal.at("answers.raw", "expected \"echo\" or a hex string (" + error + ")");
}

// The whole block is optional, and so is each part of it. The chain stops at the first reader that
// refuses, so later parts may be left unread.
bool readAnswers(const json& document, CardProfile& profile, Refusal& refusal) {
    static constexpr std::string_view kAnswerFields[] = {"apdu", "default", "raw"};
    const json* answers = member(document, "answers");
    if (!answers) return true;
    if (!answers->is_object())
        return refusal.at("answers", "expected an object, found " + aTypeName(*answers));
    return checkKnownFields(*answers, kAnswerFields, "answers", refusal) &&
           readApduRules(*answers, profile, refusal) && readDefaultReply(*answers, profile, refusal) &&
           readRawReply(*answers, profile, refusal);
}

// The match is exact and case-sensitive: "Accept" is refused rather than taken as "accept".
bool readParameters(const json& document, CardProfile& profile, Refusal& refusal) {
    const json* policy = member(document, "parameters");
    if (!policy) return true;
    if (policy->is_string() && (*policy == "accept" || *policy == "refuse")) {
        profile.acceptsParameters = *policy == "accept";
        return true;
    }
    // A wrong string is quoted back so that a typo is visible; for another type only its name is
    // shown, such as "a boolean" for true.
    const std::string found =
        policy->is_string() ? "\"" + printable(policy->get<std::string>()) + "\"" : aTypeName(*policy);
    return refusal.at("parameters", "expected \"accept\" or \"refuse\", found " + found);
}

bool readAsynchronous(const json& document, CardProfile& profile, Refusal& refusal) {
    return readAtr(document, profile, refusal) && readAnswers(document, profile, refusal) &&
           readParameters(document, profile, refusal);
}

// --- Kinds ---------------------------------------------------------------------------------

// What a kind of card adds to the fields every profile has, and how to read it. A new kind of
// card is one more entry.
struct Kind {
    // The text the "kind" field must match exactly.
    std::string_view name;
    std::span<const std::string_view> fields;  // every top-level field of this kind
    // Called by readProfile only after the field names, the name and the description have passed,
    // so it reads just what is particular to the kind.
    bool (*read)(const json& document, CardProfile& profile, Refusal& refusal);
};

// Includes the common fields too, because readProfile checks the top level against this list
// alone. A reader for a new field has no effect until the field is listed here: the profile is
// refused first.
constexpr std::string_view kAsynchronousFields[] = {"name", "description", "kind",
                                                    "atr",  "answers",     "parameters"};
constexpr Kind kKinds[] = {{"asynchronous", kAsynchronousFields, readAsynchronous}};

std::string knownKinds() {
    std::string names;
    for (const Kind& kind : kKinds) names += (names.empty() ? "" : ", ") + std::string(kind.name);
    return "known kinds: " + names;
}

// Returns a pointer into the static kKinds table, which stays valid for the whole run, or null
// once a refusal has been recorded.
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
    // Stored before it is known to be valid. That does no harm, since parseProfile discards the
    // profile when any reader refuses.
    profile.kind = kind->get<std::string>();
    for (const Kind& known : kKinds) {
        if (known.name == profile.kind) return &known;
    }
    refusal.at("kind", "unknown kind \"" + printable(profile.kind) + "\" (" + knownKinds() + ")");
    return nullptr;
}

// --- Common fields -------------------------------------------------------------------------

bool isNameChar(char c) {
    // Plain range comparisons keep the locale out of it, and the bytes of non-ASCII characters
    // fall outside the ranges.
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
    // front() is defined here because an empty name was refused above.
    if (bad != text.end() || text.front() == '-') {
        // A forbidden character takes precedence; if there is none, the leading dash is at fault.
        // Positions are shown from one: in "my_card" the underscore has index 2 and is reported at
        // position 3, while "-card" is reported at position 1.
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
    // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 text, would be
    // negative there and pass for control characters. 0x7F is the delete character.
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
    // The kind comes first because it decides which top-level fields are allowed. If it is null,
    // the && below stops before the pointer is used.
    const Kind* kind = readKind(document, profile, refusal);
    return kind && checkKnownFields(document, kind->fields, "", refusal) &&
           readName(document, profile, refusal) && readDescription(document, profile, refusal) &&
           kind->read(document, profile, refusal);
}

// --- Built-in profiles and files -----------------------------------------------------------

// Parsed once; what the embedded texts give cannot change while the tool runs.
const std::vector<ProfileLoad>& builtinLoads() {
    // A function-local static is initialised on first use, and only once even with several threads
    // calling. Refused texts stay in the list as entries without a profile, so users of the list
    // must test for one.
    static const std::vector<ProfileLoad> loads = [] {
        std::vector<ProfileLoad> parsed;
        for (const EmbeddedProfile& embedded : embeddedProfiles()) {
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

// The counterpart of the success value in parseProfile: no profile and a message here, a profile
// and an empty message there.
ProfileLoad refused(std::string message) {
    return {std::nullopt, std::move(message)};
}

// Every check on the path happens before the file is opened, and the text then goes through the
// same parser as the built-in profiles.
ProfileLoad loadFile(const std::string& path) {
    namespace fs = std::filesystem;
    const std::string shown = "profile '" + printable(path, 200) + "': ";
    std::error_code error;
    // The overload with an error code reports failure without throwing.
    const fs::file_status status = fs::status(path, error);
    if (!fs::exists(status)) {
        // A path that could not be examined, for example for lack of permission, gets the system's
        // own message. A plainly missing one may be a mistyped built-in name, so that answer lists
        // the names.
        if (error && error != std::errc::no_such_file_or_directory) return refused(shown + error.message());
        return refused("no built-in profile or file named '" + printable(path, 200) +
                       "' (built-in profiles: " + builtinNames() + ")");
    }
    // Opening a FIFO or a device could block or never end; only plain files are read.
    if (fs::is_directory(status)) return refused(shown + "a directory, not a profile file");
    if (!fs::is_regular_file(status)) return refused(shown + "not a regular file");
    // Asked only now because a size is well defined for regular files but not for every other
    // type.
    const std::uintmax_t size = fs::file_size(path, error);
    if (error) return refused(shown + error.message());
    if (size > kMaxFileSize) {
        return refused(shown + std::to_string(size) + " bytes, more than a profile may have (" +
                       std::to_string(kMaxFileSize) + ")");
    }
    std::ifstream in(path, std::ios::binary);
    // The size is at most 1 MiB by now, so the cast cannot lose anything.
    std::string text(static_cast<std::size_t>(size), '\0');
    // read also fails when fewer bytes arrive than asked for, so a file that shrank after the size
    // was taken is refused. An empty file passes here and is refused by the JSON parser.
    if (!in || !in.read(text.data(), static_cast<std::streamsize>(text.size()))) {
        return refused(shown + "cannot read it: " + std::strerror(errno));
    }
    return parseProfile(text, path);
}

Bytes answerBlock(const std::vector<ApduRule>& rules, const Bytes& fallback,
                  std::span<const std::uint8_t> command) {
    // The first match wins, not the longest. With the prefix 00 A4 listed before 00 A4 04, the
    // command 00 A4 04 00 gets the reply of the shorter one, so specific rules belong ahead of
    // general ones.
    for (const ApduRule& rule : rules) {
        // The length test must precede std::equal, which would otherwise read past the end of a
        // command shorter than the prefix. An empty prefix matches every command.
        if (rule.prefix.size() <= command.size() &&
            std::equal(rule.prefix.begin(), rule.prefix.end(), command.begin())) {
            return rule.reply;
        }
    }
    return fallback;
}

}  // namespace

// All or nothing: the readers fill a local profile, which is handed out only when every step has
// succeeded. The origin serves only to word the messages.
ProfileLoad parseProfile(std::string_view jsonText, std::string_view origin) {
    Refusal refusal(origin);
    const auto document = parseJson(jsonText, refusal);
    if (!document) return refused(refusal.error());
    CardProfile profile;
    if (!readProfile(*document, profile, refusal)) return refused(refusal.error());
    return {std::move(profile), {}};
}

// Built-in names go first, so a file with the same name in the current directory is not reached by
// its bare name. Writing "./" before it works, as a profile name cannot contain a dot or a slash.
ProfileLoad loadProfile(const std::string& nameOrPath) {
    for (const ProfileLoad& builtin : builtinLoads()) {
        if (builtin.profile && builtin.profile->name == nameOrPath) return builtin;
    }
    return loadFile(nameOrPath);
}

std::vector<BuiltinProfile> builtinProfiles() {
    std::vector<BuiltinProfile> list;
    for (const ProfileLoad& builtin : builtinLoads()) {
        if (builtin.profile) list.push_back({builtin.profile->name, builtin.profile->description});
    }
    // Sorted so that listings do not depend on the order in which the texts were embedded.
    std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return list;
}

std::shared_ptr<emu::Card> makeCard(const CardProfile& profile) {
    auto card = std::make_shared<emu::Card>();
    for (std::size_t i = 0; i < profile.atr.size(); ++i) {
        // The slots count from zero and the voltage classes from one, so slot 0, filled from "5V",
        // becomes class value 1.
        const auto voltage = static_cast<emu::VoltageClass>(i + 1);
        if (profile.atr[i]) {
            card->setAtr(voltage, *profile.atr[i]);
        } else {
            card->setMute(voltage);
        }
    }
    // The lambda holds its own copies of the rules and the fallback, so the card stays usable
    // after the profile is gone. The same goes for the two other callbacks.
    card->setBlockAnswer(
        [rules = profile.apdu, fallback = profile.defaultReply](std::span<const std::uint8_t> command) {
            return answerBlock(rules, fallback, command);
        });
    if (profile.rawReply) {
        // The command is ignored: a fixed raw reply is the same whatever was sent.
        card->setRawAnswer([reply = *profile.rawReply](std::span<const std::uint8_t>) { return reply; });
    } else {
        card->setRawAnswer(emu::Card::echo);
    }
    // Both arguments are ignored, so the card accepts or refuses every parameter request alike.
    card->setParameterPolicy([accepts = profile.acceptsParameters](
                                 std::uint8_t, std::span<const std::uint8_t>) { return accepts; });
    return card;
}

}  // namespace vk7310
