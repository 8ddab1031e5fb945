// The configuration manager's registry: an in-memory tree of keys and typed values behind
// RtlQueryRegistryValues and RtlWriteRegistryValue, and the control interface through which
// tests and tools set it up and read it back. .reg files are read and written by reg_file.h.
//
// Two root keys exist, \Registry\Machine and \Registry\User; they cannot be deleted. Paths
// given here are either in that form or start with the .reg root names HKEY_LOCAL_MACHINE and
// HKEY_USERS. Key and value names compare without regard to ASCII case, as NT names do, and
// keep the case they were created with. Names and string arguments are UTF-8; string values
// are stored as NT stores them, UTF-16LE with a terminating NUL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace host::registry {

inline constexpr std::string_view kMachineRoot = "\\Registry\\Machine";
inline constexpr std::string_view kUserRoot = "\\Registry\\User";
// Keys lie at most this many levels below their root; a deeper key cannot be created.
inline constexpr std::size_t kMaxKeyDepth = 512;
// Where RTL_REGISTRY_CONTROL paths start.
inline constexpr std::string_view kControlKey = "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control";

struct Value {
    std::string name;  // empty for the key's default value
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
    bool operator==(const Value&) const = default;
};

// Subkeys in case-insensitive name order, values in the order they were first set.
struct KeyListing {
    std::vector<std::string> subkeys;
    std::vector<Value> values;
};

// A key with everything below it, flat: the key first, then the keys below it in the order a
// .reg file lists them (each after its parent, subkeys in name order, depth first). `path` is
// the full \Registry path in the stored case.
struct TreeKey {
    std::string path;
    std::vector<Value> values;
    bool operator==(const TreeKey&) const = default;
};
struct Tree {
    std::vector<TreeKey> keys;
    bool operator==(const Tree&) const = default;
};

// One change of a batch (see apply). Keys are created with every missing key above them.
struct Edit {
    enum class Kind { CreateKey, DeleteKey, SetValue, DeleteValue };
    Kind kind = Kind::CreateKey;
    std::string path;
    std::string name;  // values only
    std::uint32_t type = 0;
    std::vector<std::uint8_t> data;
};

// Why `path` cannot name a key (not under a root, an empty or malformed component, deeper than
// kMaxKeyDepth), for a message; empty when it can.
std::string pathProblem(std::string_view path);

// Setters create the key path as needed. They fail (false) only for a path that pathProblem
// finds fault with, or a name containing NUL.
bool createKey(std::string_view path);
bool setValue(std::string_view path, std::string_view name, std::uint32_t type,
              std::span<const std::uint8_t> data);
bool setDword(std::string_view path, std::string_view name, std::uint32_t value);
bool setBinary(std::string_view path, std::string_view name, std::span<const std::uint8_t> data);
bool setString(std::string_view path, std::string_view name, std::string_view text);  // REG_SZ; UTF-8 only

// False when there was nothing to delete. A root key cannot be deleted.
bool deleteValue(std::string_view path, std::string_view name);
bool deleteKey(std::string_view path);  // with all its subkeys

bool keyExists(std::string_view path);
bool isRootKey(std::string_view path);
std::optional<Value> readValue(std::string_view path, std::string_view name);
std::optional<KeyListing> listKey(std::string_view path);
std::optional<Tree> snapshot(std::string_view path);

// Applies a batch as one change under the registry's lock: either every edit is valid and all
// are applied, or none is and `failedEdit` (if given) names the first invalid one. Deleting a
// key or value that does not exist is valid and does nothing.
bool apply(std::span<const Edit> edits, std::size_t* failedEdit = nullptr);

// Removes every key and value below the roots.
void clear();

// Conversions between the control interface's UTF-8 and NT's UTF-16; nullopt for input that
// is not well-formed (an overlong or truncated UTF-8 sequence, an unpaired surrogate).
std::optional<std::u16string> utf16FromUtf8(std::string_view text);
std::optional<std::string> utf8FromUtf16(std::u16string_view text);

// REG_SZ data for a UTF-8 text (UTF-16LE with its terminator; a malformed UTF-8 sequence
// becomes U+FFFD), and the inverse: the text of such data without its terminator, nullopt for
// data that is not well-formed UTF-16LE.
std::vector<std::uint8_t> stringData(std::string_view text);
std::optional<std::string> stringText(std::span<const std::uint8_t> data);

}  // namespace host::registry
