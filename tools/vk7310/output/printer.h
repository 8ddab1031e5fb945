// Where results go: readable text, or with --json exactly one JSON object per line for each
// command result, each CCID message of the trace and the closing summary.
#pragma once

#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "output/result.h"

namespace vk7310 {

struct Summary {
    int commands = 0;
    int failedCommands = 0;
    int expectations = 0;
    int failedExpectations = 0;
    std::vector<std::string> verifierFindings;  // "check: detail"
    bool passed() const { return failedCommands == 0 && failedExpectations == 0 && verifierFindings.empty(); }
};

class Printer {
public:
    Printer(std::FILE* out, bool json, bool echoCommands) : out_(out), json_(json), echo_(echoCommands) {}

    bool json() const { return json_; }
    // Shows the command about to run (scripts, text mode), ahead of the traffic it causes.
    void begin(const std::string& command, bool narration);
    void result(const Result& result);
    // One CCID message that crossed the wire between the driver and reader `reader`, shown with
    // the command of script line `line`; a reply comes with the command it answers.
    void ccid(unsigned reader, int line, std::span<const std::uint8_t> message, std::span<const std::uint8_t> command,
              bool isReply);
    // Time-extension replies the reader released but its log could not keep.
    void ccidNotKept(unsigned reader, int line, std::uint64_t timeExtensions);
    void summary(const Summary& summary);
    // A line of its own in text mode (a folded run of the trace); nothing in JSON.
    void note(const std::string& text);

private:
    void emit(const Json& object);

    std::FILE* out_;
    bool json_;
    bool echo_;
};

// Text for a terminal: control characters (a NUL, an escape sequence, a carriage return) as
// \xNN, so that no command or message can act on the terminal.
std::string terminalText(std::string_view text);

// "STATUS_SUCCESS" style name, or the value in hex when it has none.
std::string statusText(NTSTATUS status);
// The CCID message as the JSON object of a trace line (without "type" and "reader").
Json ccidJson(std::span<const std::uint8_t> message, std::span<const std::uint8_t> command, bool isReply);

}  // namespace vk7310
