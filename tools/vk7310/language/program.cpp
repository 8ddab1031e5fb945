/*
 * Turns command text into statements that a session can execute. compileScript cuts a script into
 * numbered lines and hands each to compileLine, which splits it into words, finds the command in
 * the table, and lets that entry's compiler read the arguments into an action. Nothing is executed
 * here, so a script with a bad line yields only an error. Failure travels through CompileError,
 * whose nonzero line number tells it apart from a blank line. The remaining helpers search the
 * same table to word the messages for commands that are not found.
 */
#include "language/program.h"

#include <algorithm>
#include <set>

#include "language/words.h"

namespace vk7310 {
namespace {

// A name in the table has at most one space, so it counts as one word or two; names() relies on
// this when it splits the name.
std::size_t wordCount(std::string_view name) {
    return name.find(' ') == std::string_view::npos ? 1 : 2;
}

bool names(const CommandSpec& entry, const std::vector<Word>& words) {
    const std::size_t n = wordCount(entry.name);
    // This check must come first: a two-word name reads words[1], which a line with a single word
    // does not have.
    if (words.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        // An option cannot be part of a name: the word "state=x" is not the command "state", and
        // "reader state=x" is not "reader state".
        if (words[i].isOption()) return false;
    }
    if (n == 1) return words[0].text == entry.name;
    const auto space = entry.name.find(' ');
    return words[0].text == entry.name.substr(0, space) && words[1].text == entry.name.substr(space + 1);
}

std::string trimmed(std::string_view text) {
    const auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string_view::npos) return {};
    const auto end = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(begin, end - begin + 1));
}

// The line without its comment: the part before a "#" outside quotes.
std::string withoutComment(std::string_view text) {
    // This scans the raw line with the same quoting rules as splitWords, because the words no
    // longer hold the quotes and spacing that the statement's text should show. Inside quotes a
    // backslash takes the next character with it, so \" does not end the quoted part.
    bool quoted = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (quoted && text[i] == '\\' && i + 1 < text.size()) {
            ++i;
        } else if (text[i] == '"') {
            quoted = !quoted;
        } else if (!quoted && text[i] == '#') {
            return trimmed(text.substr(0, i));
        }
    }
    return trimmed(text);
}

// Optimal string alignment distance: insertions, deletions, substitutions and swaps of two
// neighbours, the slips of typing.
std::size_t editDistance(std::string_view a, std::string_view b) {
    // d[i][j] is the distance between the first i characters of a and the first j of b. Row 0 and
    // column 0 are the cost of pure insertion or deletion, and the answer ends up in the last
    // cell.
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // Two neighbours swapped cost one edit instead of two substitutions: "opne" is at
            // distance 1 from "open", which keeps it within the limit for a four-letter word.
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

// The closest of `names` to `word`, if it is close enough to be a slip: one edit in a short
// word, two in a longer one.
std::string closest(std::string_view word, const std::set<std::string>& names) {
    constexpr std::size_t kLongestCompared = 64;  // a slip of typing is not a paragraph
    // The length limit also bounds the distance table, which has at most 65 rows whatever the line
    // holds.
    if (word.empty() || word.size() > kLongestCompared) return {};
    const std::size_t allowed = word.size() <= 4 ? 1 : 2;
    std::string best;
    // Starting one above the limit means only names within it can win. The comparison is strict
    // and the set is sorted, so on a tie the alphabetically first name stays.
    std::size_t bestDistance = allowed + 1;
    for (const auto& name : names) {
        const std::size_t distance = editDistance(word, name);
        if (distance < bestDistance) {
            best = name;
            bestDistance = distance;
        }
    }
    return best;
}

std::set<std::string> firstWords() {
    std::set<std::string> words;
    // For a one-word name find returns npos and substr keeps the whole name. The set folds "reader
    // plug" and "reader state" into a single "reader".
    for (const auto& entry : commandTable()) words.insert(std::string(entry.name.substr(0, entry.name.find(' '))));
    return words;
}

// The second words of a group's commands: "insert", "remove", "profiles" for "card".
std::set<std::string> subcommands(std::string_view group) {
    std::set<std::string> words;
    for (const auto& entry : commandTable()) {
        const auto space = entry.name.find(' ');
        if (space != std::string_view::npos && entry.name.substr(0, space) == group) {
            words.insert(std::string(entry.name.substr(space + 1)));
        }
    }
    return words;
}

std::string listed(const std::set<std::string>& words) {
    std::string list;
    for (const auto& w : words) list += (list.empty() ? "" : ", ") + w;
    return list;
}

// Called only after findCommand has found nothing, with at least one word. If the first word still
// heads two-word commands, the trouble lies in the second word: it is absent, an option, or
// unknown. The message then lists what may follow instead of calling the first word unknown.
std::string unknownCommand(const std::vector<Word>& words) {
    const std::string& first = words[0].text;
    const auto group = subcommands(first);
    if (group.empty()) {
        return "unknown command '" + first + "'" + didYouMean(first) + " (try 'help')";
    }
    if (words.size() == 1 || words[1].isOption()) {
        return "'" + first + "' needs one of: " + listed(group) + " (try 'help " + first + "')";
    }
    const std::string& second = words[1].text;
    const std::string near = closest(second, group);
    return "unknown '" + first + "' command '" + second + "'" +
           (near.empty() ? "" : " (did you mean '" + first + " " + near + "'?)") + " (one of " + listed(group) + ")";
}

}  // namespace

// Compares against first words only, so a slip in "reader" is caught here, while a slip in the
// word after it is handled by unknownCommand. The result starts with a blank so that it can be
// appended straight to a message.
std::string didYouMean(std::string_view word) {
    const std::string near = closest(word, firstWords());
    return near.empty() ? std::string() : " (did you mean '" + near + "'?)";
}

// The result points into the command table, not to a copy. nameWords is written only on a match;
// the caller uses it to skip the name and pass on the arguments.
const CommandSpec* findCommand(const std::vector<Word>& words, std::size_t* nameWords) {
    // Two-word names first, so "reader state" is not taken for a command "reader".
    for (const auto& entry : commandTable()) {
        if (wordCount(entry.name) == 2 && names(entry, words)) {
            *nameWords = 2;
            return &entry;
        }
    }
    for (const auto& entry : commandTable()) {
        if (wordCount(entry.name) == 1 && names(entry, words)) {
            *nameWords = 1;
            return &entry;
        }
    }
    return nullptr;
}

std::optional<Statement> compileLine(std::string_view text, int line, CompileError* error) {
    std::string problem;
    auto words = splitWords(text, &problem);
    if (!words) {
        *error = {line, problem};
        return std::nullopt;
    }
    // A blank line returns nothing and leaves the error untouched, which is how compileScript
    // tells it from a failure.
    if (words->empty()) return std::nullopt;
    std::size_t nameWords = 0;
    const CommandSpec* entry = findCommand(*words, &nameWords);
    if (!entry) {
        *error = {line, unknownCommand(*words)};
        return std::nullopt;
    }
    std::vector<Word> rest(words->begin() + static_cast<std::ptrdiff_t>(nameWords), words->end());
    // For plain-text commands the "=" marks are wiped, so isOption is false for every word and
    // "a=b" stays text. This has to happen before Args receives the words.
    if (entry->plainText) {
        for (auto& w : rest) w.equals = std::string::npos;
    }
    Args args(std::move(rest));
    // The compiler runs to its end even when an argument is bad, so its action is worth keeping
    // only after the failed() check below. done() must follow it, since it reports the words and
    // options the compiler left unread.
    Action action = entry->compile(args);
    args.done();
    if (args.failed()) {
        *error = {line, std::string(entry->name) + ": " + args.error() + " (usage: " + std::string(entry->name) +
                            (entry->arguments.empty() ? "" : " ") + std::string(entry->arguments) + ")"};
        return std::nullopt;
    }
    return Statement{line, withoutComment(text), entry->kind, std::move(action)};
}

bool compileScript(std::string_view text, std::vector<Statement>& statements, CompileError* error) {
    // Old statements and any old error are cleared first; a stale line number in the error would
    // make the first good line look like a failure.
    statements.clear();
    *error = CompileError{};
    int line = 0;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        ++line;
        auto statement = compileLine(text.substr(start, end - start), line, error);
        // Lines are counted from 1, so a nonzero line can only come from compileLine. The
        // statements gathered so far are dropped, leaving the caller no half script to run.
        if (error->line != 0) {
            statements.clear();
            return false;
        }
        if (statement) statements.push_back(std::move(*statement));
        start = end + 1;
    }
    return true;
}

}  // namespace vk7310
