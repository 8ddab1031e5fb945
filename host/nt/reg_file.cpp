// Reading and writing .reg text. The parser works line by line and stops at the first fault,
// which it names by line; hex lists continued over several lines report the line of the byte
// at fault. The writer wraps hex lists the way the parser reads them back.
#include "nt/reg_file.h"

#include <ntddk.h>

#include <cstdio>
#include <fstream>

namespace host::registry {
namespace {

constexpr std::string_view kHeader4 = "REGEDIT4";
constexpr std::string_view kHeader5 = "Windows Registry Editor Version 5.00";
// parse() drops this mark before the header is compared; left in place, its three bytes would make
// a valid first line fail the match.
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
// Beyond any configuration a test or tool gives; a larger file is taken for a mistake.
constexpr std::size_t kLargestFile = std::size_t{16} << 20;
// Where the writer breaks a hex list, as the usual editors do, to keep lines under 80 columns.
constexpr std::size_t kWrapColumn = 76;

// Only space and tab count, so a carriage return that splitLines leaves inside a line is treated
// as text, not trimmed.
bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

std::string_view trimLeft(std::string_view s) {
    while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
    return s;
}

std::string_view trimRight(std::string_view s) {
    while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
    return s;
}

std::string_view trim(std::string_view s) {
    return trimLeft(trimRight(s));
}

// Data other than strings may be followed by a comment.
std::string_view withoutComment(std::string_view s) {
    // Without a ';' find gives npos and the whole text is kept. The cut ignores quotes, so quoted
    // strings go through quotedString instead and keep their semicolons.
    return trimRight(s.substr(0, s.find(';')));
}

bool sameText(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const auto fold = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
        if (fold(a[i]) != fold(b[i])) return false;
    }
    return true;
}

// Ignores ASCII case through sameText, so DWORD: and HEX: are read like their lower-case forms.
bool startsWith(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && sameText(s.substr(0, prefix.size()), prefix);
}

// Text quoted for a message, shortened so that a long line keeps the message readable.
std::string quoted(std::string_view text) {
    constexpr std::size_t kShown = 40;
    if (text.size() <= kShown) return "'" + std::string(text) + "'";
    return "'" + std::string(text.substr(0, kShown)) + "...'";
}

// 1 to `most` hex digits.
bool parseHex(std::string_view digits, std::size_t most, std::uint32_t& value) {
    // The length test is also the overflow guard: callers pass 2 or 8 for most, and 8 digits of 4
    // bits fill the 32-bit value exactly. "1f" gives 1, then 1 << 4 | 15 = 31. After a false
    // return value may hold part of a number.
    if (digits.empty() || digits.size() > most) return false;
    value = 0;
    for (char c : digits) {
        int nibble = -1;
        if (c >= '0' && c <= '9') nibble = c - '0';
        if (c >= 'a' && c <= 'f') nibble = c - 'a' + 10;
        if (c >= 'A' && c <= 'F') nibble = c - 'A' + 10;
        if (nibble < 0) return false;
        value = value << 4 | static_cast<std::uint32_t>(nibble);
    }
    return true;
}

// The text is a view into the string given to the parser, so that string has to outlive the lines.
struct Line {
    int number;
    std::string_view text;  // without its line end
};

// Gives at least one line even for empty text, which lets the parser use lines_[0] unchecked. A
// final line end yields one more, empty line: "a\r\nb\n" becomes "a", "b" and "".
std::vector<Line> splitLines(std::string_view text) {
    std::vector<Line> lines;
    for (int number = 1;; ++number) {
        const std::size_t cut = text.find('\n');
        std::string_view line = text.substr(0, cut);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back({number, line});
        if (cut == std::string_view::npos) return lines;
        text.remove_prefix(cut + 1);
    }
}

RegFileResult failure(int line, const std::string& message) {
    return {false, line, line > 0 ? "line " + std::to_string(line) + ": " + message : message};
}

// Methods that return bool share one convention: false means fail() has already stored the reason
// in result_, and the caller just returns. The line index travels by reference from line() down to
// hexList(), because a hex list may use up several lines. Edits gather in members and leave only
// when the whole text has parsed.
class Parser {
public:
    explicit Parser(std::string_view text) : lines_(splitLines(text)) {}

    RegFileResult run(std::vector<Edit>& edits, std::vector<int>& editLines) {
        if (!header()) return result_;
        for (std::size_t i = 1; i < lines_.size(); ++i) {
            // line() may move i forward over a continued hex list; the loop's own step then goes
            // to the first line not yet used.
            if (!line(i)) return result_;
        }
        // The caller's vectors are assigned only here, so a failed parse leaves them as they were.
        // Entry n of editLines is the line that edit n began on.
        edits = std::move(edits_);
        editLines = std::move(editLines_);
        return result_;
    }

    // One value's data on a line of its own, failures named without a line.
    RegFileResult valueData(Edit& edit) {
        // With every number at 0, the shared parsing methods report their failures without a line.
        for (Line& line : lines_) line.number = 0;
        std::size_t i = 0;
        if (!readable(lines_[0]) || !data(i, trim(lines_[0].text), edit)) return result_;
        // data() accepts "-" and reports it by changing the kind, so it has to be turned away
        // here, where only a type and bytes make sense.
        if (edit.kind == Edit::Kind::DeleteValue) return failure(0, "'-' deletes a value; it is no data");
        // i is the last line the data used. Anything after it is refused, even the empty line that
        // a trailing line end produces: "dword:1\n" splits into two lines while i stays 0.
        if (i + 1 != lines_.size()) return failure(0, "unexpected text after the data");
        return result_;
    }

private:
    bool fail(int line, const std::string& message) {
        result_ = failure(line, message);
        return false;
    }

    bool header() {
        // Blanks are dropped at the right only, and the comparison is exact in case, unlike that
        // of root names and data prefixes.
        const std::string_view first = trimRight(lines_[0].text);
        if (first == kHeader4 || first == kHeader5) return true;
        return fail(
            1,
            "not a registry file: the first line must be REGEDIT4 or Windows Registry Editor Version 5.00");
    }

    bool readable(const Line& line) {
        // NUL is valid UTF-8 and would pass the next test, so it needs its own.
        if (line.text.find('\0') != std::string_view::npos)
            return fail(line.number, "NUL character in the text");
        // The converted text is thrown away; only whether the conversion succeeds matters.
        if (!utf16FromUtf8(line.text)) return fail(line.number, "not UTF-8 text");
        return true;
    }

    // Consumes line i, and the lines a hex list continues onto (leaving i at the last).
    bool line(std::size_t& i) {
        // The whole line is checked before it is taken apart, so names and strings cut from it
        // later are known to be UTF-8 without NUL.
        if (!readable(lines_[i])) return false;
        const std::string_view text = trim(lines_[i].text);
        if (text.empty() || text.front() == ';') return true;
        if (text.front() == '[') return keyLine(lines_[i].number, text);
        if (text.front() == '"' || text.front() == '@') return valueLine(i, text);
        return fail(lines_[i].number, "unexpected text " + quoted(text));
    }

    bool keyLine(int number, std::string_view text) {
        // The bracket must be the last character, so a comment after it is not accepted. A ']'
        // further in belongs to the name: [HKEY_USERS\a]b] names the key a]b.
        if (text.back() != ']' || text.size() < 2) return fail(number, "key name not closed with ']'");
        std::string_view name = text.substr(1, text.size() - 2);
        const bool removal = !name.empty() && name.front() == '-';
        if (removal) name.remove_prefix(1);
        std::string path;
        bool root = false;
        if (!nativePath(number, name, path, root)) return false;
        // Refused here so that the message can say why; apply() also rejects the deletion of a
        // root, but reports only which edit failed.
        if (removal && root) return fail(number, "a root key cannot be deleted");
        // Catches what nativePath lets through, such as a key nested too deeply.
        if (const std::string problem = pathProblem(path); !problem.empty())
            return fail(number, "key " + quoted(name) + ": " + problem);
        // A key line makes an edit of its own even when no value follows, so an empty key is
        // created too.
        add(number, {removal ? Edit::Kind::DeleteKey : Edit::Kind::CreateKey, path, {}, 0, {}});
        // After a removal no key is current, so a value line fails until the next [key] line
        // instead of quietly creating the deleted key again.
        key_ = removal ? std::nullopt : std::optional<std::string>(path);
        afterRemoval_ = removal;
        return true;
    }

    // "HKEY_LOCAL_MACHINE\A\B" as "\Registry\Machine\A\B".
    bool nativePath(int number, std::string_view name, std::string& path, bool& root) {
        const std::size_t cut = name.find('\\');
        const std::string_view rootName = name.substr(0, cut);
        if (sameText(rootName, "HKEY_LOCAL_MACHINE")) {
            path = kMachineRoot;
        } else if (sameText(rootName, "HKEY_USERS")) {
            path = kUserRoot;
        } else {
            return fail(number, "unknown root key " + quoted(rootName) +
                                    "; HKEY_LOCAL_MACHINE or HKEY_USERS expected");
        }
        // Without a backslash the name is the root alone; keyLine needs to know this to refuse its
        // deletion.
        root = cut == std::string_view::npos;
        if (root) return true;
        const std::string_view below = name.substr(cut + 1);
        // With two backslashes right after the root name, below still starts with one and passes
        // this test; pathProblem then refuses the joined path.
        if (below.empty() || below.back() == '\\' || below.find("\\\\") != std::string_view::npos)
            return fail(number, "empty key name in " + quoted(name));
        path += "\\";
        path += below;
        return true;
    }

    bool valueLine(std::size_t& i, std::string_view text) {
        // Taken before data() can move i, so the edit is recorded under the line where the value
        // starts, not where its hex list ends.
        const int number = lines_[i].number;
        Edit edit{Edit::Kind::SetValue, {}, {}, 0, {}};
        std::size_t pos = 1;  // after '@', the default value's name
        if (text.front() == '"') {
            // quotedString expects pos on the opening quote and leaves it after the closing one:
            // for "ab"=... it goes from 0 to 4. An empty quoted name gives the same edit as '@'.
            pos = 0;
            if (!quotedString(number, text, pos, edit.name)) return false;
        }
        const std::string_view rest = trimLeft(text.substr(pos));
        if (rest.empty() || rest.front() != '=') return fail(number, "missing '=' after the value name");
        // Tested after the name and the '=', so a malformed line is reported as such before its
        // missing key is.
        if (!key_) {
            return fail(number, afterRemoval_ ? "value under a deleted key; a [key] line must come first"
                                              : "value outside any key; a [key] line must come first");
        }
        edit.path = *key_;
        if (!data(i, trimLeft(rest.substr(1)), edit)) return false;
        add(number, std::move(edit));
        return true;
    }

    bool data(std::size_t& i, std::string_view text, Edit& edit) {
        const int number = lines_[i].number;
        // For a deletion only the kind changes; type and data stay as the caller set them.
        if (withoutComment(text) == "-") {
            edit.kind = Edit::Kind::DeleteValue;
            return true;
        }
        if (!text.empty() && text.front() == '"') return stringData(number, text, edit);
        if (startsWith(text, "dword:")) return dwordData(number, text, edit);
        // Only the three letters are dropped. hexData looks at what follows, so "hexa:01" is
        // refused there for its missing ':'.
        if (startsWith(text, "hex")) return hexData(i, text.substr(3), edit);
        return fail(number, "unknown value data " + quoted(text));
    }

    // A quoted string starting at text[pos], with the escapes \\ and \". Leaves pos after it.
    bool quotedString(int number, std::string_view text, std::size_t& pos, std::string& out) {
        // The first step skips the opening quote. The text "a\\b\"c" in quotes, for example,
        // yields a\b"c.
        for (++pos; pos < text.size(); ++pos) {
            const char c = text[pos];
            if (c == '"') {
                ++pos;
                return true;
            }
            if (c != '\\') {
                out += c;
                continue;
            }
            // A backslash at the very end has nothing to escape; leaving the loop reports the
            // string as not closed.
            if (++pos == text.size()) break;
            if (text[pos] != '\\' && text[pos] != '"')
                return fail(number, "unknown escape '\\" + std::string(1, text[pos]) + "' in a string");
            out += text[pos];
        }
        return fail(number, "string not closed with '\"'");
    }

    bool stringData(int number, std::string_view text, Edit& edit) {
        std::string value;
        std::size_t pos = 0;
        if (!quotedString(number, text, pos, value)) return false;
        const std::string_view after = trim(text.substr(pos));
        // A ';' inside the quotes was already consumed as part of the string, so one found here
        // does start a comment.
        if (!after.empty() && after.front() != ';')
            return fail(number, "unexpected text " + quoted(after) + " after the string");
        edit.type = REG_SZ;
        // The qualifier is needed because the member of the same name hides the namespace
        // function. That function adds the terminator: "A" is stored as 41 00 00 00.
        edit.data = registry::stringData(value);
        return true;
    }

    bool dwordData(int number, std::string_view text, Edit& edit) {
        // Six characters are the length of "dword:". Blanks are trimmed at the right only, so
        // "dword: 1" fails on the blank before the digit.
        const std::string_view digits = withoutComment(text.substr(6));
        std::uint32_t value = 0;
        if (!parseHex(digits, 8, value))
            return fail(number, "bad dword " + quoted(digits) + "; 1 to 8 hex digits expected");
        edit.type = REG_DWORD;
        // Lowest byte first, as the registry keeps a dword: 12345678 is stored as 78 56 34 12.
        for (int shift = 0; shift < 32; shift += 8)
            edit.data.push_back(static_cast<std::uint8_t>(value >> shift));
        return true;
    }

    // "hex:..." is REG_BINARY, "hex(N):..." is type N (in hex).
    bool hexData(std::size_t& i, std::string_view text, Edit& edit) {
        const int number = lines_[i].number;
        edit.type = REG_BINARY;
        if (!text.empty() && text.front() == '(') {
            const std::size_t close = text.find(')');
            if (close == std::string_view::npos) return fail(number, "value type not closed with ')'");
            // The digits between the parentheses; "hex():" leaves none, which parseHex refuses.
            const std::string_view digits = text.substr(1, close - 1);
            if (!parseHex(digits, 8, edit.type)) return fail(number, "bad value type " + quoted(digits));
            text.remove_prefix(close + 1);
        }
        if (text.empty() || text.front() != ':') return fail(number, "missing ':' after hex");
        return hexList(i, text.substr(1), edit.data);
    }

    // A comma-separated byte list; a trailing backslash continues it on the next line.
    bool hexList(std::size_t& i, std::string_view segment, std::vector<std::uint8_t>& bytes) {
        while (true) {
            const int number = lines_[i].number;
            // The comment is cut off before the backslash is looked for. A comment may therefore
            // follow the backslash, but a backslash inside a comment continues nothing.
            std::string_view part = withoutComment(segment);
            const bool continued = !part.empty() && part.back() == '\\';
            if (continued) part = trimRight(part.substr(0, part.size() - 1));
            // The bytes before the backslash are parsed before i moves, so a bad one is reported
            // with its own line.
            if (!hexSegment(number, part, continued, bytes)) return false;
            if (!continued) return true;
            // number still holds the line with the backslash, since there is no further line to
            // name.
            if (++i == lines_.size()) return fail(number, "hex list continued past the end of the file");
            // run() checks only the lines at which an entry starts, so a continuation line has to
            // be checked here.
            if (!readable(lines_[i])) return false;
            segment = trimLeft(lines_[i].text);
        }
    }

    bool hexSegment(int number, std::string_view part, bool continued, std::vector<std::uint8_t>& bytes) {
        // An empty segment adds no bytes. This is what lets "hex:" stand for a value without data,
        // which appendHex writes for one.
        if (part.empty()) return true;
        while (true) {
            // One turn per byte. "01,02" stores 01, moves past the comma, then stores 02 as the
            // last. A byte cannot be split over two lines, since each segment is parsed on its
            // own.
            const std::size_t comma = part.find(',');
            const std::string_view token = trim(part.substr(0, comma));
            const bool last = comma == std::string_view::npos;
            if (token.empty()) {
                if (last && continued) return true;  // "01,02,\" goes on after the comma
                return fail(number, last ? "hex list ends with ','" : "missing hex byte between commas");
            }
            std::uint32_t value = 0;
            // At most two digits, so the value fits the byte it is narrowed to; a single digit
            // such as "a" is stored as 0a.
            if (!parseHex(token, 2, value)) return fail(number, "bad hex byte " + quoted(token));
            bytes.push_back(static_cast<std::uint8_t>(value));
            if (last) return true;
            part.remove_prefix(comma + 1);
        }
    }

    // The one place that appends to either vector, which keeps their indexes in step for
    // loadRegText.
    void add(int number, Edit edit) {
        edits_.push_back(std::move(edit));
        editLines_.push_back(number);
    }

    std::vector<Line> lines_;
    std::vector<Edit> edits_;
    std::vector<int> editLines_;
    std::optional<std::string> key_;  // the key values go to; none before the first [key]
    bool afterRemoval_ = false;       // the last key line was a [-key]
    RegFileResult result_;
};

RegFileResult parse(std::string_view text, std::vector<Edit>& edits, std::vector<int>& editLines) {
    // substr shortens its count to the text's length, so text shorter than the mark is no special
    // case.
    if (text.substr(0, kUtf8Bom.size()) == kUtf8Bom) text.remove_prefix(kUtf8Bom.size());
    return Parser(text).run(edits, editLines);
}

// A UTF-16 file (after its byte order mark) as UTF-8, line by line so that a malformed
// character can be named by its line.
RegFileResult fromUtf16(std::string_view bytes, bool bigEndian, std::string& text) {
    std::u16string units;
    // An odd last byte is left out here and reported only at the end, so a malformed character on
    // an earlier line is named first.
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        const auto a = static_cast<unsigned char>(bytes[i]);
        const auto b = static_cast<unsigned char>(bytes[i + 1]);
        units.push_back(static_cast<char16_t>(bigEndian ? (a << 8 | b) : (b << 8 | a)));
    }
    std::u16string_view rest = units;
    for (int number = 1;; ++number) {
        // A line feed is a single unit and no half of a surrogate pair, so cutting here cannot
        // split a character.
        const std::size_t cut = rest.find(u'\n');
        const std::optional<std::string> line = utf8FromUtf16(rest.substr(0, cut));
        if (!line) return failure(number, "not UTF-16 text");
        text += *line;
        if (cut == std::u16string_view::npos) {
            if (bytes.size() % 2 != 0) return failure(number, "the file ends inside a UTF-16 character");
            return {};
        }
        // Line feeds are kept one for one, so the parser's later line numbers match those counted
        // here. A carriage return stays in the text for splitLines to remove.
        text += '\n';
        rest.remove_prefix(cut + 1);
    }
}

RegFileResult decodeFile(std::string_view bytes, std::string& text) {
    if (bytes.starts_with("\xFF\xFE")) return fromUtf16(bytes.substr(2), false, text);
    if (bytes.starts_with("\xFE\xFF")) return fromUtf16(bytes.substr(2), true, text);
    // Without a UTF-16 mark the bytes pass through unchecked, a UTF-8 mark included; parse() and
    // readable() deal with both.
    text = bytes;
    return {};
}

// ---------------------------------------------------------------------------------------------
// Writing

std::string escaped(std::string_view text) {
    std::string out;
    for (char c : text) {
        // These two are the only escapes quotedString accepts: C:\a is written as C:\\a.
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out;
}

// The text of REG_SZ data that a quoted string reproduces exactly: well-formed, terminated
// once, and free of control characters (a line end would break the line).
std::optional<std::string> plainString(const std::vector<std::uint8_t>& data) {
    std::optional<std::string> text = stringText(data);
    // Rebuilding the bytes shows whether quoting would lose anything. Unterminated 41 00 reads as
    // "A" but rebuilds as 41 00 00 00, so it is written as hex; so is empty data, which would come
    // back with a terminator.
    if (!text || registry::stringData(*text) != data) return std::nullopt;
    for (char c : *text) {
        // Also catches doubly terminated data: stringText drops one NUL and the other remains in
        // the text. Without the cast, UTF-8 bytes from 0x80 up would be negative where char is
        // signed and would count as control characters.
        if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
    }
    return text;
}

// Expects the native spelling of a root at the front, as snapshot() gives it. Anything that does
// not start with the machine root is taken to lie under the user root.
std::string regKeyName(std::string_view path) {
    if (path.starts_with(kMachineRoot))
        return "HKEY_LOCAL_MACHINE" + std::string(path.substr(kMachineRoot.size()));
    return "HKEY_USERS" + std::string(path.substr(kUserRoot.size()));
}

std::string hexByte(std::uint8_t b) {
    char text[3];
    std::snprintf(text, sizeof(text), "%02x", b);
    return text;
}

// line comes in holding the value's name and type prefix. Without data the loop does not run and
// the prefix is written alone.
void appendHex(std::string& out, std::string line, const std::vector<std::uint8_t>& data) {
    for (std::size_t i = 0; i < data.size(); ++i) {
        line += hexByte(data[i]);
        // The last byte gets no comma, since the parser refuses a list that ends with one.
        if (i + 1 == data.size()) break;
        line += ',';
        // Tested after the comma, so a break falls between two bytes. A continuation line has 2
        // blanks and 3 characters per byte: 24 bytes make 74 and go on, 25 make 77 and break, 78
        // with the backslash. A long value name can still push the first line past that.
        if (line.size() < kWrapColumn) continue;
        out += line + "\\\n";
        line = "  ";
    }
    out += line + "\n";
}

void appendValue(std::string& out, const Value& v) {
    std::string line = v.name.empty() ? "@=" : "\"" + escaped(v.name) + "\"=";
    // String data that plainString rejects falls through to the end and is written as hex(1):,
    // which keeps its exact bytes.
    if (v.type == REG_SZ) {
        if (const std::optional<std::string> text = plainString(v.data)) {
            out += line + "\"" + escaped(*text) + "\"\n";
            return;
        }
    }
    // A REG_DWORD of another size cannot be written as dword: and becomes hex(4): instead.
    if (v.type == REG_DWORD && v.data.size() == 4) {
        char dword[16];
        // Puts the bytes together lowest first, the reverse of dwordData: 78 56 34 12 prints as
        // 12345678.
        std::snprintf(dword, sizeof(dword), "dword:%08x",
                      v.data[0] | v.data[1] << 8 | v.data[2] << 16 | v.data[3] << 24);
        out += line + dword + "\n";
        return;
    }
    char type[20];
    // The type is printed in hex because hexData reads it in hex. Eight digits with "hex(", "):"
    // and the NUL take 15 characters.
    std::snprintf(type, sizeof(type), "hex(%x):", v.type);
    appendHex(out, line + (v.type == REG_BINARY ? "hex:" : type), v.data);
}

void appendKey(std::string& out, const TreeKey& key) {
    out += "\n[" + regKeyName(key.path) + "]\n";
    for (const Value& v : key.values) appendValue(out, v);
}

}  // namespace

RegFileResult parseRegText(std::string_view text, std::vector<Edit>& edits) {
    std::vector<int> editLines;
    // Cleared first because parse() does not touch the vector on failure; old edits would
    // otherwise survive an error.
    edits.clear();
    return parse(text, edits, editLines);
}

RegFileResult parseRegData(std::string_view text, std::uint32_t& type, std::vector<std::uint8_t>& data) {
    Edit edit{Edit::Kind::SetValue, {}, {}, 0, {}};
    // Goes straight to the parser, so no header is expected and no byte order mark is dropped.
    // type and data are written only after success.
    const RegFileResult parsed = Parser(text).valueData(edit);
    if (!parsed) return parsed;
    type = edit.type;
    data = std::move(edit.data);
    return parsed;
}

RegFileResult loadRegText(std::string_view text) {
    std::vector<Edit> edits;
    std::vector<int> editLines;
    const RegFileResult parsed = parse(text, edits, editLines);
    if (!parsed) return parsed;
    std::size_t failed = 0;
    // apply() checks every edit before it changes the registry, so a refusal leaves the tree as it
    // was. The index it reports selects the line, as both vectors run in parallel.
    if (!apply(edits, &failed)) return failure(editLines[failed], "the registry refused this edit");
    return parsed;
}

RegFileResult loadRegFile(const std::string& fileName) {
    // Opened at the end so that tellg gives the size, and in binary mode so that line ends and
    // UTF-16 bytes arrive unchanged.
    std::ifstream in(fileName, std::ios::binary | std::ios::ate);
    // -1 stands for a failed open as well as a failed tellg, which gives both the same message.
    const std::streamoff size = in ? static_cast<std::streamoff>(in.tellg()) : -1;
    if (size < 0) return failure(0, "cannot read " + quoted(fileName));
    // Checked before the buffer is allocated, so an oversized file costs no memory.
    if (static_cast<std::uint64_t>(size) > kLargestFile)
        return failure(0, quoted(fileName) + " is larger than 16 MiB");
    std::string bytes(static_cast<std::size_t>(size), '\0');
    in.seekg(0);
    if (!in.read(bytes.data(), size)) return failure(0, "cannot read " + quoted(fileName));
    return loadRegBytes(bytes);
}

RegFileResult loadRegBytes(std::string_view bytes) {
    std::string text;
    // A decoding failure carries its own line number and is returned before any parsing.
    const RegFileResult decoded = decodeFile(bytes, text);
    if (!decoded) return decoded;
    return loadRegText(text);
}

std::string formatRegText(const Tree& tree) {
    std::string out(kHeader5);
    out += "\n";
    // Keys are written in the order of the tree; snapshot() lists a key ahead of the keys below
    // it.
    for (const TreeKey& key : tree.keys) appendKey(out, key);
    return out;
}

std::optional<std::string> exportKey(std::string_view path) {
    // Gives nothing for a malformed path or a missing key. The snapshot is a copy made under the
    // registry's lock, so the formatting runs without holding it.
    const std::optional<Tree> tree = snapshot(path);
    if (!tree) return std::nullopt;
    return formatRegText(*tree);
}

}  // namespace host::registry
