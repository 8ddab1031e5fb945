// The interactive shell: line editing, history (kept in ~/.vk7310_history, or the file
// VK7310_HISTORY names) and tab completion of commands, their keywords and options, the values
// of options with a fixed set of them, card profile names and attribute names. An error in a
// command is shown and the shell goes on. Ctrl-C ends the command that runs, or clears the line
// being typed; Ctrl-L clears the screen.
#include <readline/history.h>
#include <readline/readline.h>
#include <poll.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

#include "cards/profile.h"
#include "language/program.h"
#include "language/words.h"
#include "modes/modes.h"
#include "emu/ccid/ccid.h"
#include "output/printer.h"
#include "session/commands.h"
#include "session/session.h"

namespace vk7310 {
namespace {

std::vector<std::string> gCandidates;
std::size_t gNextCandidate = 0;

// An option whose value is one of a fixed set, or a list of them separated by commas.
struct OptionValues {
    std::string_view command;
    std::string_view key;
    std::vector<std::string_view> values;
    bool list = false;
};

std::vector<OptionValues> optionValues() {
    return {
        {"reader plug", "caps", capabilityNames(), true},
        {"transmit", "protocol", {"T0", "T1"}, false},
        {"fault", "count", {"always"}, false},
    };
}

std::vector<std::string_view> ccidErrorNames() {
    std::vector<std::string_view> names;
    for (unsigned e = 0; e <= 0xFF; ++e) {
        if (const char* name = emu::ccid::errorName(static_cast<std::uint8_t>(e))) names.push_back(name);
    }
    return names;
}

// "caps=variant-a,sp" completes its last item: every candidate repeats what comes before it.
void addOptionValues(const CommandSpec& entry, std::string_view text, std::set<std::string>& out) {
    const auto equals = text.find('=');
    if (equals == std::string_view::npos) return;
    const std::string_view key = text.substr(0, equals);
    for (const auto& o : optionValues()) {
        if (o.command != entry.name || o.key != key) continue;
        const std::string_view value = text.substr(equals + 1);
        const auto comma = o.list ? value.rfind(',') : std::string_view::npos;
        const std::string_view done = comma == std::string_view::npos ? "" : value.substr(0, comma + 1);
        const std::string head = std::string(text.substr(0, equals + 1)) + std::string(done);
        for (const auto v : o.values) out.insert(head + std::string(v));
    }
}

// Positional words with a fixed set of values after the words before them.
void addPositionalValues(const std::vector<Word>& before, std::set<std::string>& out) {
    if (before.size() != 2 || before[0].text != "fault") return;
    if (before[1].text == "error") {
        for (const auto name : ccidErrorNames()) out.insert(std::string(name));
    } else if (before[1].text == "reserved-status") {
        out.insert({"icc", "command", "bit2"});
    } else if (before[1].text == "busy") {
        out.insert("forever");
    }
}

// What may stand at the word being completed, given the words before it and what is typed of it.
std::vector<std::string> candidatesFor(const std::vector<Word>& before, std::string_view text) {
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
    if (text.find('=') != std::string_view::npos) {
        addOptionValues(*entry, text, out);
        return {out.begin(), out.end()};
    }
    for (const auto& w : entry->words) out.insert(std::string(w));
    addPositionalValues(before, out);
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
    gCandidates = words ? candidatesFor(*words, text) : std::vector<std::string>{};
    rl_attempted_completion_over = 1;  // no file names in place of commands
    // Options complete up to their "=", where a value follows.
    rl_completion_suppress_append = 0;
    char** matches = rl_completion_matches(text, nextCandidate);
    const bool oneOption = matches && matches[1] == nullptr && std::strchr(matches[0], '=');
    if (oneOption && matches[0][std::strlen(matches[0]) - 1] == '=') rl_completion_suppress_append = 1;
    return matches;
}

void onInterrupt(int) {
    requestInterrupt();
}

// Ctrl-C at the prompt, seen once readline's read is interrupted: the line is dropped and a
// fresh prompt shown, as shells do.
int afterSignal() {
    if (!interruptRequested()) return 0;
    clearInterrupt();
    rl_replace_line("", 0);
    std::fputs("^C", rl_outstream);
    rl_crlf();
    rl_on_new_line();
    rl_redisplay();
    return 0;
}

// Readline's own clear-screen needs a terminal description with a clear sequence; the ANSI one
// works wherever the shell is used.
int clearScreen(int, int) {
    std::fputs("\x1b[H\x1b[2J", rl_outstream);
    std::fflush(rl_outstream);
    rl_forced_update_display();
    return 0;
}

// Readline sees a Ctrl-C only when it interrupts a read; one that comes while readline is busy
// between reads would wait for the next key. So a key is waited for with SIGINT blocked but for
// the wait itself (ppoll), and a flag set before it is seen first.
int readKey(FILE* in) {
    sigset_t interrupt, previous;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    for (;;) {
        pthread_sigmask(SIG_BLOCK, &interrupt, &previous);
        if (interruptRequested()) {
            pthread_sigmask(SIG_SETMASK, &previous, nullptr);
            afterSignal();
            continue;
        }
        pollfd key{fileno(in), POLLIN, 0};
        const int ready = ppoll(&key, 1, nullptr, &previous);
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        if (ready > 0) return rl_getc(in);
        if (ready < 0 && errno != EINTR) return EOF;
    }
}

// SIGINT sets the interrupt flag only: no SA_RESTART, so that a read at the prompt returns and
// readline calls its signal hook.
void catchInterrupts() {
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGINT, &action, nullptr);
    rl_catch_signals = 0;
    rl_signal_event_hook = afterSignal;
    rl_getc_function = readKey;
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
    rl_bind_key('\f', clearScreen);
    catchInterrupts();
    const std::string history = historyFile();
    if (!history.empty()) read_history(history.c_str());

    bool captureFailed = false;
    auto capture = openCapture(options, &captureFailed);
    if (captureFailed) return 2;
    Printer printer(stdout, options.json, false);
    Session session(printer, {options.json, options.trace, options.realClock, false, {}, true, capture});
    if (!options.json) {
        std::printf("vk7310 shell: 'help' lists the commands, Tab completes, Ctrl-C stops a command, "
                    "'exit' or Ctrl-D ends\n");
    }
    bool failed = false;
    // A Ctrl-C that comes once a line is entered is for the command that line runs; one at the
    // prompt is readline's.
    for (;;) {
        clearInterrupt();
        char* raw = readline("vk7310> ");
        if (!raw) break;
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
                std::printf("  error: %s\n", terminalText(error.message).c_str());
            }
            std::fflush(stdout);
            continue;
        }
        if (statement && !session.execute(*statement)) failed = true;
    }
    if (!history.empty()) write_history(history.c_str());
    const bool passed = session.finish().passed();
    return captureVerdict(capture, passed && !failed ? 0 : 1);
}

}  // namespace vk7310
