// What one command of the language produced: whether it ran, the request's outcome (status,
// information count, reply bytes) when it sent one, decoded fields under stable names, and
// lines for people. The printer shows it as text or as one JSON object.
#pragma once

#include <ntdef.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace vk7310 {

using Json = nlohmann::ordered_json;
using Bytes = std::vector<std::uint8_t>;

struct Result {
    int line = 0;         // in the script; 0 for a command typed in the shell
    std::string command;  // as written, without its comment
    bool ok = true;       // false: the command could not do what it was asked
    std::string error;

    std::optional<NTSTATUS> status;
    std::optional<std::uint64_t> information;
    std::optional<Bytes> reply;
    Json fields = Json::object();  // decoded values, under the names the README lists
    std::vector<std::string> text;
    bool narration = false;  // a line explaining the next steps: text mode shows only fields.text

    void fail(std::string why) {
        ok = false;
        error = std::move(why);
    }
    void say(std::string words) { text.push_back(std::move(words)); }
};

}  // namespace vk7310
