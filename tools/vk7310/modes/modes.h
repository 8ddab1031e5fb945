// The three ways into the command language: a script file, the interactive shell, and the
// demonstration (an embedded script on the embedded default). Each returns the process's
// exit code: 0 when every command ran and every expectation held, 1 otherwise, 2 for a script
// that cannot be parsed.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "capture/ccid_capture.h"

namespace vk7310 {

struct ModeOptions {
    bool json = false;
    bool trace = false;
    bool realClock = false;
    std::string pcap;  // --pcap: the capture file, empty for none
};

// The capture --pcap asks for, opened; null both for none and when it cannot be created, which
// `failed` tells apart (the reason is on stderr).
std::shared_ptr<capture::CcidCapture> openCapture(const ModeOptions& options, bool* failed);
// The exit code once the capture has ended: `code`, or 1 when a write to it failed (said on
// stderr), since the file then lacks the end of the run.
int captureVerdict(const std::shared_ptr<capture::CcidCapture>& capture, int code);

int runScriptFile(const std::string& fileName, const ModeOptions& options);
// `name` stands for the script in messages; relative file names in it start at
// `baseDirectory` (empty: the working directory).
int runScriptText(std::string_view text, std::string_view name, const ModeOptions& options,
                  const std::string& baseDirectory = {});
int runShell(const ModeOptions& options);
int runDemo(const ModeOptions& options);
// One request to a PC/SC handler's control socket (`socketPath`, or the default one of `unit`):
// 0 when it answers ok, 1 when it answers with an error, 2 when it cannot be reached.
int runPcscClient(const std::vector<std::string>& request, const std::string& socketPath, unsigned unit);
// The embedded script runDemo runs.
std::string_view demoScript();

}  // namespace vk7310
