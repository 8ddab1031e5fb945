// The interindustry status words of ISO/IEC 7816-4: a table of exact words, then the words
// that carry a number in SW2, then what SW1 alone says.
#include "cards/status_words.h"

#include <cctype>

namespace vk7310 {
namespace {

// Turns a two-byte status word into text for a reader, and tests one against a four-character hex
// pattern. The lookup runs from the most specific source to the least, so each step sees just the
// words the earlier ones let through, and moving a step can change the text a word gets. The
// pattern half has its own digit parser, and its matcher runs the pattern check first, so it can
// be given text of any length. No state is kept between calls.
struct Exact {
    std::uint16_t sw;
    const char* meaning;
};

// The order of rows has no effect as long as each word appears once; of two rows with the same
// word, the first would win. A row also overrides the later range rules, so adding 0x6202 here
// would replace its triggering text.
constexpr Exact kExact[] = {
    {0x9000, "normal processing"},
    {0x6200, "warning, state of memory unchanged: no information given"},
    {0x6281, "warning: part of the returned data may be corrupted"},
    {0x6282, "warning: end of file or record reached before reading Ne bytes"},
    {0x6283, "warning: selected file deactivated"},
    {0x6284, "warning: file control information not formatted"},
    {0x6285, "warning: selected file in termination state"},
    {0x6286, "warning: no input data available from a sensor on the card"},
    {0x6300, "warning, state of memory changed: no information given"},
    {0x6381, "warning: file filled up by the last write"},
    {0x6400, "execution error, state of memory unchanged"},
    {0x6401, "execution error: immediate response required by the card"},
    {0x6500, "execution error, state of memory changed"},
    {0x6581, "execution error: memory failure"},
    {0x6700, "wrong length"},
    {0x6800, "functions in CLA not supported"},
    {0x6881, "logical channel not supported"},
    {0x6882, "secure messaging not supported"},
    {0x6883, "last command of the chain expected"},
    {0x6884, "command chaining not supported"},
    {0x6900, "command not allowed"},
    {0x6981, "command incompatible with file structure"},
    {0x6982, "security status not satisfied"},
    {0x6983, "authentication method blocked"},
    {0x6984, "reference data not usable"},
    {0x6985, "conditions of use not satisfied"},
    {0x6986, "command not allowed (no current EF)"},
    {0x6987, "expected secure messaging data objects missing"},
    {0x6988, "incorrect secure messaging data objects"},
    {0x6A00, "wrong parameters P1-P2"},
    {0x6A80, "incorrect parameters in the command data field"},
    {0x6A81, "function not supported"},
    {0x6A82, "file or application not found"},
    {0x6A83, "record not found"},
    {0x6A84, "not enough memory space in the file"},
    {0x6A85, "Nc inconsistent with TLV structure"},
    {0x6A86, "incorrect parameters P1-P2"},
    {0x6A87, "Nc inconsistent with parameters P1-P2"},
    {0x6A88, "referenced data or reference data not found"},
    {0x6A89, "file already exists"},
    {0x6A8A, "DF name already exists"},
    {0x6B00, "wrong parameters P1-P2"},
    {0x6D00, "instruction code not supported or invalid"},
    {0x6E00, "class not supported"},
    {0x6F00, "no precise diagnosis"},
};

// What SW1 alone says, for the words of its range the table does not name.
const char* groupMeaning(std::uint8_t sw1) {
    switch (sw1) {
        case 0x62: return "warning, state of memory unchanged";
        case 0x63: return "warning, state of memory changed";
        case 0x64: return "execution error, state of memory unchanged";
        case 0x65: return "execution error, state of memory changed";
        case 0x66: return "security-related issue";
        case 0x67: return "wrong length";
        case 0x68: return "functions in CLA not supported";
        case 0x69: return "command not allowed";
        case 0x6A: return "wrong parameters P1-P2";
        case 0x6C: return "wrong Le field";
        // Null tells the caller to go on to its last tests. For example 6D01 has no row and no
        // group, and ends as not being a status word of the standard.
        default: return nullptr;
    }
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    // The cast to unsigned char matters because toupper is undefined for a negative char other
    // than EOF.
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // 'b' becomes 'B' and gives 11. The -1 for a character that is no hex digit lies outside 0 to
    // 15, so it can't be taken for a digit.
    return c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
}

}  // namespace

std::string statusWordMeaning(std::uint8_t sw1, std::uint8_t sw2) {
    // SW1 is the high byte: 6A and 82 make 6A82, the form the table uses.
    const std::uint16_t sw = static_cast<std::uint16_t>(sw1 << 8 | sw2);
    for (const Exact& e : kExact) {
        if (e.sw == sw) return e.meaning;
    }
    if (sw1 == 0x61) {
        return sw2 == 0 ? "normal processing: 256 or more bytes still available (GET RESPONSE)"
                        : "normal processing: " + std::to_string(sw2) + " bytes still available (GET RESPONSE)";
    }
    // A zero SW2 stands for 256, since one byte can't hold that count: 6C00 says 256 bytes and
    // 6C10 says 16.
    if (sw1 == 0x6C) return "wrong Le field: " + std::to_string(sw2 == 0 ? 256 : sw2) + " bytes available";
    // The high half of SW2 must be C, and the low half is then the counter: 63C2 gives 2 tries,
    // 63C0 gives 0. Other 63 words without a row fall to the group text.
    if (sw1 == 0x63 && (sw2 & 0xF0) == 0xC0) {
        const int left = sw2 & 0x0F;
        return "verification failed, " + std::to_string(left) + (left == 1 ? " try left" : " tries left");
    }
    // The bounds leave 6201 to the group text, while 6281 and its neighbours were already found in
    // the table.
    if (sw1 == 0x62 && sw2 >= 0x02 && sw2 <= 0x80) return "warning: triggering by the card";
    if (sw1 == 0x64 && sw2 >= 0x02 && sw2 <= 0x80) return "execution error: triggering by the card";
    if (const char* group = groupMeaning(sw1)) return group;
    // 9000 was answered by the table, so this takes the rest of 9001 to 9FFF.
    if ((sw1 & 0xF0) == 0x90) return "proprietary (normal processing)";
    return "not an ISO/IEC 7816-4 status word";
}

bool isStatusWordPattern(std::string_view pattern) {
    // statusWordMatches reads positions 0 to 3 without a check of its own and depends on this
    // length test.
    if (pattern.size() != 4) return false;
    for (const char c : pattern) {
        if (c != 'X' && c != 'x' && hexDigit(c) < 0) return false;
    }
    return true;
}

bool statusWordMatches(std::string_view pattern, std::uint8_t sw1, std::uint8_t sw2) {
    // A malformed pattern matches nothing. Past this point hexDigit can't return -1 for a
    // character that is not X.
    if (!isStatusWordPattern(pattern)) return false;
    const std::uint16_t sw = static_cast<std::uint16_t>(sw1 << 8 | sw2);
    for (int i = 0; i < 4; ++i) {
        const char c = pattern[static_cast<std::size_t>(i)];
        if (c == 'X' || c == 'x') continue;
        // The shift goes 12, 8, 4, 0, taking the digits from the left. For 63C2 against "63CX", 6,
        // 3 and C are compared and the last digit is skipped.
        if (((sw >> (12 - 4 * i)) & 0xF) != hexDigit(c)) return false;
    }
    return true;
}

}  // namespace vk7310
