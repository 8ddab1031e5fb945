/*
 * Runs a script from text or from a file: it compiles the whole text, opens the capture if one is
 * asked for, executes the statements in order in one session, and turns the session's outcome into
 * the exit code.
 */
#include <cstdio>
#include <fstream>
#include <sstream>

#include "language/program.h"
#include "modes/modes.h"
#include "output/printer.h"
#include "session/session.h"

namespace vk7310 {

int runScriptText(std::string_view text, std::string_view name, const ModeOptions& options,
                  const std::string& baseDirectory) {
    std::vector<Statement> statements;
    CompileError error;
    if (!compileScript(text, statements, &error)) {
        // With --json the parse error goes to stdout as an object and also to stderr as plain
        // text.
        if (options.json) {
            Json j{{"type", "parse_error"}, {"script", name}, {"line", error.line}, {"message", error.message}};
            std::printf("%s\n", j.dump().c_str());
        }
        std::fprintf(stderr, "%s:%d: %s\n", terminalText(name).c_str(), error.line,
                     terminalText(error.message).c_str());
        return 2;
    }
    // Opened once the script is known to run, so that a script that cannot leaves no file.
    bool captureFailed = false;
    auto capture = openCapture(options, &captureFailed);
    if (captureFailed) return 2;
    Printer printer(stdout, options.json, true);
    Session session(printer, {options.json, options.trace, options.realClock, true, baseDirectory, false, capture});
    // There is no early exit here: each statement is handed to the session, even after an earlier
    // one has failed.
    for (const auto& statement : statements) session.execute(statement);
    // finish() is evaluated before captureVerdict looks at the capture, so a write that fails
    // while the session finishes still counts.
    return captureVerdict(capture, session.finish().passed() ? 0 : 1);
}

int runScriptFile(const std::string& fileName, const ModeOptions& options) {
    std::ifstream in(fileName, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "vk7310: cannot read '%s'\n", fileName.c_str());
        return 2;
    }
    std::ostringstream text;
    text << in.rdbuf();
    const auto slash = fileName.rfind('/');
    // Relative names in the script start at its own directory: "scripts/a.txt" gives "scripts",
    // and "a.txt" gives the working directory.
    return runScriptText(text.str(), fileName, options, slash == std::string::npos ? "" : fileName.substr(0, slash));
}

}  // namespace vk7310
