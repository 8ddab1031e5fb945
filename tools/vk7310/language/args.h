// The arguments of one command as its compiler reads them: positional words in order and
// "key=value" options by key. The first problem found is kept as the command's parse error;
// later reads then return empty values, so a compiler reads straight through and checks once.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cards/hex.h"
#include "language/words.h"

namespace vk7310 {

class Args {
public:
    explicit Args(std::vector<Word> words);

    bool failed() const { return !error_.empty(); }
    const std::string& error() const { return error_; }
    void fail(std::string message);

    // Positional words.
    bool more() const { return next_ < positional_.size(); }
    std::optional<std::string> next();
    std::string need(const std::string& what);
    std::uint64_t number(const std::string& what, std::uint64_t max);
    std::optional<std::uint64_t> optionalNumber(const std::string& what, std::uint64_t max);
    // One of `choices`, as written in the list.
    std::string choice(const std::string& what, const std::vector<std::string>& choices);
    // Every remaining positional word read as hex bytes ("00 A4 04 00", "00A40400").
    std::vector<std::uint8_t> restAsHex(const std::string& what);
    std::vector<std::string> rest();

    // Options; each key may be read once and appear once.
    std::optional<std::string> option(const std::string& key);
    std::optional<std::uint64_t> numberOption(const std::string& key, std::uint64_t max);
    // All options at once, for commands whose keys are open-ended (expect).
    std::vector<std::pair<std::string, std::string>> takeOptions();

    // Fails on positional words left over and options no read asked for.
    void done();

private:
    std::vector<std::string> positional_;
    std::vector<std::pair<std::string, std::string>> options_;
    std::set<std::string> readOptions_;
    std::size_t next_ = 0;
    std::string error_;
};

}  // namespace vk7310
