// .reg files: the text form in which tests and tools give the registry its contents, and in
// which the tool shows a key. Both the "REGEDIT4" and the "Windows Registry Editor Version
// 5.00" header are read; both are taken as UTF-8 text (a file may also be UTF-16 with a byte
// order mark). A file is parsed whole into edits before any is applied, so a malformed file
// changes nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nt/registry.h"

namespace host::registry {

struct RegFileResult {
    bool ok = true;
    int line = 0;         // 1-based line at fault; 0 when the file itself could not be read
    std::string message;  // "line 7: bad dword 'xyz'", empty when ok
    explicit operator bool() const { return ok; }
};

// Parses .reg text into the edits it asks for, in file order. `edits` is left empty on error.
RegFileResult parseRegText(std::string_view text, std::vector<Edit>& edits);

// The data of one value as a .reg file writes it after the '=' (a quoted string, dword:,
// hex:, hex(N):), on its own: a failure's message is about the data alone, with no line.
RegFileResult parseRegData(std::string_view text, std::uint32_t& type, std::vector<std::uint8_t>& data);

// Parses, then applies the edits as one batch.
RegFileResult loadRegText(std::string_view text);
// A file's bytes as loadRegFile reads them: UTF-8, or UTF-16 after its byte order mark.
RegFileResult loadRegBytes(std::string_view bytes);
RegFileResult loadRegFile(const std::string& fileName);

// A key and everything below it as .reg text (the version 5.00 header, UTF-8, LF line ends),
// which loadRegText reads back to the same tree.
std::string formatRegText(const Tree& tree);
std::optional<std::string> exportKey(std::string_view path);

}  // namespace host::registry
