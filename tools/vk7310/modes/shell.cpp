// The interactive shell: line editing, history (kept in ~/.vk7310_history, or the file
// VK7310_HISTORY names) and tab completion of commands, their keywords and options, card
// profile names and attribute names. An error in a command is shown and the shell goes on.
#include <readline/history.h>
#include <readline/readline.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "cards/profile.h"
#include "language/program.h"
#include "language/words.h"
#include "modes/modes.h"
#include "output/printer.h"
#include "session/session.h"

namespace vk7310 {
namespace {

std::vector<std::string> gCandidates;
std::size_t gNextCandidate = 0;

// What may stand at the word being completed, given the words before it.
std::vector<std::string> candidatesFor(const std::vector<Word>& before) {
    std::set<std::string> out;
    if (before.empty()) {
        for (const auto& entry : commandTable()) out.insert(std::string(entry.name.substr(0, entry.name.find(' '))));
        out.insert("exit");
        return {out.begin(), out.end()};
    }
    if (before.size() == 1) {
        for (const auto& entry : commandTable()) {
            const auto space = entry.name.find(' ');
            if (space != std::string_view::npos && entry.name.substr(0, space) == before[0].text) {
                out.insert(std::string(entry.name.substr(space + 1)));
            }
        }
        if (before[0].text == "help") {
            for (const auto& entry : commandTable()) out.insert(std::string(entry.name.substr(0, entry.name.find(' '))));
        }
        if (!out.empty()) return {out.begin(), out.end()};
    }
    std::size_t nameWords = 0;
    const CommandSpec* entry = findCommand(before, &nameWords);
    if (!entry) return {};
    for (const auto& w : entry->words) out.insert(std::string(w));
    if (entry->name == "card insert") {
        for (const auto& p : builtinProfiles()) out.insert(p.name);
    }
    return {out.begin(), out.end()};
}

char* nextCandidate(const char* text, int state) {
    if (state == 0) gNextCandidate = 0;
    const std::size_t length = std::strlen(text);
    while (gNextCandidate < gCandidates.size()) {
        const std::string& c = gCandidates[gNextCandidate++];
        if (c.compare(0, length, text) == 0) return strdup(c.c_str());
    }
    return nullptr;
}

char** complete(const char* text, int start, int) {
    std::string error;
    auto words = splitWords(std::string_view(rl_line_buffer, static_cast<std::size_t>(start)), &error);
    gCandidates = words ? candidatesFor(*words) : std::vector<std::string>{};
    rl_attempted_completion_over = 1;  // no file names in place of commands
    // Options complete up to their "=", where a value follows.
    rl_completion_suppress_append = 0;
    char** matches = rl_completion_matches(text, nextCandidate);
    if (matches && matches[1] == nullptr && std::strchr(matches[0], '=')) rl_completion_suppress_append = 1;
    return matches;
}

std::string historyFile() {
    if (const char* file = std::getenv("VK7310_HISTORY")) return file;
    if (const char* home = std::getenv("HOME")) return std::string(home) + "/.vk7310_history";
    return {};
}

}  // namespace

int runShell(const ModeOptions& options) {
    rl_readline_name = "vk7310";
    rl_attempted_completion_function = complete;
    rl_basic_word_break_characters = const_cast<char*>(" \t");
    const std::string history = historyFile();
    if (!history.empty()) read_history(history.c_str());

    Printer printer(stdout, options.json, false);
    Session session(printer, {options.json, options.trace, options.realClock, false, {}});
    if (!options.json) std::printf("vk7310 shell: 'help' lists the commands, Tab completes, 'exit' or Ctrl-D ends\n");
    bool failed = false;
    while (char* raw = readline("vk7310> ")) {
        const std::string line = raw;
        std::free(raw);
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        add_history(line.c_str());
        if (line == "exit" || line == "quit") break;
        CompileError error;
        auto statement = compileLine(line, 0, &error);
        if (error.line != 0 || !error.message.empty()) {
            if (options.json) {
                std::printf("%s\n", Json{{"type", "parse_error"}, {"line", 0}, {"message", error.message}}.dump().c_str());
            } else {
                std::printf("  error: %s\n", error.message.c_str());
            }
            std::fflush(stdout);
            continue;
        }
        if (statement && !session.execute(*statement)) failed = true;
    }
    if (!history.empty()) write_history(history.c_str());
    const bool passed = session.finish().passed();
    return passed && !failed ? 0 : 1;
}

}  // namespace vk7310
