/*
 * Splits a command's words into positional words and key=value options, which the command then
 * reads one by one in the order it expects. Errors do not throw: the first one is kept and reads
 * go on with empty or zero results, so a command can read everything and check once. done()
 * belongs after the last read, since it reports whatever was not consumed.
 */
#include "language/args.h"

#include <algorithm>

#include "output/format.h"

namespace vk7310 {

Args::Args(std::vector<Word> words) {
    for (auto& w : words) {
        if (!w.isOption()) {
            positional_.push_back(std::move(w.text));
            continue;
        }
        const std::string key = w.key();
        // A repeated option is an error, yet it is still stored; option() would return the first
        // value.
        const bool repeated = std::any_of(options_.begin(), options_.end(), [&](auto& o) { return o.first == key; });
        if (repeated) fail("option '" + key + "' given twice");
        options_.emplace_back(key, w.value());
    }
}

void Args::fail(std::string message) {
    // Later messages are dropped, as they are often mere consequences of the first.
    if (error_.empty()) error_ = std::move(message);
}

std::optional<std::string> Args::next() {
    if (!more()) return std::nullopt;
    return positional_[next_++];
}

std::string Args::need(const std::string& what) {
    auto word = next();
    if (!word) {
        fail("missing " + what);
        return {};
    }
    return *word;
}

std::uint64_t Args::number(const std::string& what, std::uint64_t max) {
    const std::string word = need(what);
    // Also true after an earlier error, in which case the word has been consumed but is not
    // judged.
    if (failed()) return 0;
    std::uint64_t value = 0;
    if (!parseNumber(word, &value) || value > max) {
        fail("bad " + what + " '" + word + "' (a number up to " + std::to_string(max) + ")");
        return 0;
    }
    return value;
}

std::optional<std::uint64_t> Args::optionalNumber(const std::string& what, std::uint64_t max) {
    if (!more()) return std::nullopt;
    return number(what, max);
}

std::string Args::choice(const std::string& what, const std::vector<std::string>& choices) {
    std::string list;
    for (const auto& c : choices) list += (list.empty() ? "" : ", ") + c;
    // Checked ahead of need() so that the message can list the choices.
    if (!failed() && !more()) {
        fail("missing " + what + " (one of " + list + ")");
        return {};
    }
    const std::string word = need(what);
    if (failed()) return {};
    for (const auto& c : choices) {
        if (c == word) return c;
    }
    fail("bad " + what + " '" + word + "' (one of " + list + ")");
    return {};
}

std::vector<std::uint8_t> Args::restAsHex(const std::string& what) {
    std::string text;
    // Bytes may be split over words in any way: "65 00" and "0A" join to "65 00 0A ".
    for (const auto& w : rest()) text += w + " ";
    std::string problem;
    auto bytes = parseHex(text, &problem);
    if (!bytes) {
        fail("bad " + what + ": " + problem);
        return {};
    }
    return *bytes;
}

std::vector<std::string> Args::rest() {
    std::vector<std::string> words(positional_.begin() + static_cast<std::ptrdiff_t>(next_), positional_.end());
    // Marks the words as consumed, so done() does not object to them.
    next_ = positional_.size();
    return words;
}

std::optional<std::string> Args::option(const std::string& key) {
    // Recorded even when the option is absent, since done() uses this set as the list of known
    // keys.
    readOptions_.insert(key);
    for (const auto& [k, v] : options_) {
        if (k == key) return v;
    }
    return std::nullopt;
}

std::optional<std::uint64_t> Args::numberOption(const std::string& key, std::uint64_t max) {
    const auto text = option(key);
    if (!text) return std::nullopt;
    std::uint64_t value = 0;
    if (!parseNumber(*text, &value) || value > max) {
        fail("bad " + key + "='" + *text + "' (a number up to " + std::to_string(max) + ")");
        // Absent and bad both give nothing; failed() tells them apart.
        return std::nullopt;
    }
    return value;
}

std::vector<std::pair<std::string, std::string>> Args::takeOptions() {
    for (const auto& o : options_) readOptions_.insert(o.first);
    return options_;
}

void Args::done() {
    // Checked first, so a leftover word is reported ahead of an unknown option.
    if (more()) fail("unexpected '" + positional_[next_] + "'");
    for (const auto& [k, v] : options_) {
        if (!readOptions_.count(k)) fail("unknown option '" + k + "='");
    }
}

}  // namespace vk7310
