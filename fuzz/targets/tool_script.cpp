// The tool's scripts as `vk7310 run FILE` takes them: a script that does not compile is one
// error naming a line of it; one that compiles runs on the virtual clock, its output to a null
// sink, and leaves the platform as it found it once the session is finished.
//
// Scripts name files in two commands: `registry load FILE` and `card insert PROFILE` (a
// profile file once the name holds a '/'). The target runs such a script only when each names
// a file directly in its scratch folder (which holds one .reg file, a malformed one and a
// profile), taken as the script's own folder; a name that could reach beyond it (an absolute
// path, a '/' other than a leading "./", "..") is compiled but not run.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_target.h"
#include "language/program.h"
#include "language/words.h"
#include "nt/event_log.h"
#include "nt/fault_injection.h"
#include "nt/registry.h"
#include "output/printer.h"
#include "session/session.h"

namespace {

namespace fs = std::filesystem;
using vk7310::CommandSpec;
using vk7310::Word;

const char kRegFile[] =
    "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Veskarn]\n"
    "\"GuardTime\"=dword:00000002\n\"PowerUpOrder\"=dword:00000531\n";
const char kBrokenRegFile[] = "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SYSTEM\n\"x\"=dword:1\n";
const char kProfile[] =
    "{\"name\": \"scratch-card\", \"kind\": \"asynchronous\", \"atr\": \"3B 02 14 50\", "
    "\"description\": \"a profile file beside the script\"}\n";

void writeFile(const fs::path& path, const char* text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

struct Scratch {
    std::string directory;
    std::FILE* sink = nullptr;
};

// Made once per process and removed at its exit.
const Scratch& scratch() {
    static const Scratch made = [] {
        Scratch s;
        std::string pattern = (fs::temp_directory_path() / "vk7310-fuzz-script-XXXXXX").string();
        if (!mkdtemp(pattern.data())) vkfuzz::fail("no scratch folder could be made");
        s.directory = pattern;
        writeFile(fs::path(s.directory) / "config.reg", kRegFile);
        writeFile(fs::path(s.directory) / "broken.reg", kBrokenRegFile);
        writeFile(fs::path(s.directory) / "card.json", kProfile);
        s.sink = std::fopen("/dev/null", "w");
        if (!s.sink) vkfuzz::fail("no null sink");
        return s;
    }();
    static const struct Remover {
        ~Remover() {
            std::error_code ignored;
            fs::remove_all(made.directory, ignored);
        }
    } remover;
    return made;
}

// A plain name of a file in the script's folder.
bool plainName(std::string_view name) {
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos;
}

// The first argument of a command that names a file, if the line is one.
std::optional<std::string> fileArgument(const std::vector<Word>& words, bool* profile) {
    std::size_t nameWords = 0;
    const CommandSpec* command = vk7310::findCommand(words, &nameWords);
    if (!command || (command->name != "registry load" && command->name != "card insert")) return std::nullopt;
    *profile = command->name == "card insert";
    for (std::size_t i = nameWords; i < words.size(); ++i) {
        if (!words[i].isOption()) return words[i].text;
    }
    return std::nullopt;
}

bool staysInScratch(std::string_view script) {
    std::size_t start = 0;
    while (start <= script.size()) {
        std::size_t end = script.find('\n', start);
        if (end == std::string_view::npos) end = script.size();
        std::string problem;
        const auto words = vk7310::splitWords(script.substr(start, end - start), &problem);
        start = end + 1;
        if (!words || words->empty()) continue;
        bool profile = false;
        const auto file = fileArgument(*words, &profile);
        if (!file) continue;
        // A profile without a '/' is a built-in name, or a file of that name beside the script.
        const std::string_view name = profile && file->starts_with("./") ? std::string_view(*file).substr(2) : *file;
        if (!plainName(name)) return false;
    }
    return true;
}

void checkCompileError(const vk7310::CompileError& error, std::string_view script) {
    const auto lines = static_cast<int>(std::count(script.begin(), script.end(), '\n')) + 1;
    if (error.line < 1 || error.line > lines) vkfuzz::fail("a compile error outside the script: line " +
                                                           std::to_string(error.line));
    if (error.message.empty()) vkfuzz::fail("a compile error without a message");
}

}  // namespace

VK_FUZZ_TARGET(tool_script) {
    const std::string_view script(reinterpret_cast<const char*>(data), size);
    const Scratch& where = scratch();
    std::vector<vk7310::Statement> statements;
    vk7310::CompileError error;
    if (!vk7310::compileScript(script, statements, &error)) {
        checkCompileError(error, script);
        return 0;
    }
    if (error.line != 0) vkfuzz::fail("a script that compiled, with an error: " + error.message);
    if (!staysInScratch(script)) return 0;

    host::registry::clear();
    host::eventlog::clear();
    host::faults::disarmAll();
    {
        vk7310::Printer printer(where.sink, false, true);
        vk7310::Session session(printer, {false, false, false, true, where.directory, false, nullptr});
        for (const auto& statement : statements) session.execute(statement);
        const vk7310::Summary summary = session.finish();
        for (const std::string& finding : summary.verifierFindings) vkfuzz::fail("verifier: " + finding);
    }
    host::faults::disarmAll();
    vkfuzz::expectPlatformClean("tool_script");
    host::registry::clear();
    host::eventlog::clear();
    return 0;
}
