#include "language/program.h"

#include "language/words.h"

namespace vk7310 {
namespace {

std::size_t wordCount(std::string_view name) {
    return name.find(' ') == std::string_view::npos ? 1 : 2;
}

bool names(const CommandSpec& entry, const std::vector<Word>& words) {
    const std::size_t n = wordCount(entry.name);
    if (words.size() < n) return false;
    for (std::size_t i = 0; i < n; ++i) {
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

}  // namespace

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
    if (words->empty()) return std::nullopt;
    std::size_t nameWords = 0;
    const CommandSpec* entry = findCommand(*words, &nameWords);
    if (!entry) {
        const std::string& first = (*words)[0].text;
        bool group = false;
        for (const auto& s : commandTable()) group = group || s.name.substr(0, s.name.find(' ')) == first;
        *error = {line, group ? "unknown '" + first + "' command" + ((*words).size() > 1 ? " '" + (*words)[1].text + "'" : "") +
                                    " (try 'help " + first + "')"
                              : "unknown command '" + first + "' (try 'help')"};
        return std::nullopt;
    }
    std::vector<Word> rest(words->begin() + static_cast<std::ptrdiff_t>(nameWords), words->end());
    if (entry->plainText) {
        for (auto& w : rest) w.equals = std::string::npos;
    }
    Args args(std::move(rest));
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
    statements.clear();
    *error = CompileError{};
    int line = 0;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        ++line;
        auto statement = compileLine(text.substr(start, end - start), line, error);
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
