/*
 * Splits a command line into words in one pass over its characters, tracking whether it is inside
 * a word and inside quotes, and noting where a word's option "=" stands.
 */
#include "language/words.h"

namespace vk7310 {

std::optional<std::vector<Word>> splitWords(std::string_view line, std::string* error) {
    std::vector<Word> words;
    Word word;
    bool inWord = false;
    bool quoted = false;
    bool sawQuote = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quoted) {
            if (c == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) {
                word.text += line[++i];
            } else if (c == '"') {
                quoted = false;
            } else {
                word.text += c;
            }
            continue;
        }
        if (c == '#') break;
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
            if (inWord) words.push_back(std::move(word));
            word = Word{};
            inWord = false;
            sawQuote = false;
            continue;
        }
        // Set before the quote is looked at, so that "" gives an empty word instead of none.
        inWord = true;
        if (c == '"') {
            quoted = true;
            sawQuote = true;
        } else {
            if (c == '=' && !sawQuote && word.equals == std::string::npos) word.equals = word.text.size();
            word.text += c;
        }
    }
    if (quoted) {
        if (error) *error = "unterminated quote";
        return std::nullopt;
    }
    if (inWord) words.push_back(std::move(word));
    return words;
}

}  // namespace vk7310
