// The command language: a table of commands, each with a compiler that checks its arguments
// and turns them into an action on the session, and the compilation of lines and scripts. A
// script is compiled whole before anything runs, so a malformed one changes nothing.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "language/args.h"
#include "output/result.h"

namespace vk7310 {

class Session;
using Action = std::function<void(Session&, Result&)>;

enum class StatementKind { Command, Expectation, Narration };

struct Statement {
    int line = 0;
    std::string text;  // as written, without its comment
    StatementKind kind = StatementKind::Command;
    Action action;
};

struct CommandSpec {
    std::string_view name;       // one or two words: "state", "reader plug"
    std::string_view arguments;  // usage after the name
    std::string_view help;       // one line
    std::vector<std::string_view> words;  // what completes after the name: keywords and "key="
    Action (*compile)(Args& args);
    StatementKind kind = StatementKind::Command;
    bool plainText = false;  // every word is text: "a=b" is no option (say)
};

// Every command, in the order help lists them.
std::span<const CommandSpec> commandTable();
// The command a line's words name, and how many words the name took.
const CommandSpec* findCommand(const std::vector<Word>& words, std::size_t* nameWords);

// " (did you mean 'state'?)" for a word a letter or two away from a command, or empty.
std::string didYouMean(std::string_view word);

struct CompileError {
    int line = 0;
    std::string message;
};

// Nothing for a blank or comment-only line.
std::optional<Statement> compileLine(std::string_view text, int line, CompileError* error);
bool compileScript(std::string_view text, std::vector<Statement>& statements, CompileError* error);

}  // namespace vk7310
