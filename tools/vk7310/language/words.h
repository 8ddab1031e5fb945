// The words of one command line: separated by blanks, a "#" outside quotes starting a comment,
// double quotes keeping blanks and "#" inside one word (with \" and \\ for a quote and a
// backslash). Backslashes outside quotes are plain characters, so registry paths need no
// escaping.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vk7310 {

struct Word {
    std::string text;
    // Where the first "=" outside quotes and before any quote stands: a word "key=value" is an
    // option; "a=b" in quotes is plain text.
    std::size_t equals = std::string::npos;
    bool isOption() const { return equals != std::string::npos && equals > 0; }
    std::string key() const { return text.substr(0, equals); }
    std::string value() const { return text.substr(equals + 1); }
};

// nullopt (and `error` set) for an unterminated quote.
std::optional<std::vector<Word>> splitWords(std::string_view line, std::string* error);

}  // namespace vk7310
