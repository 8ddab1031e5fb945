// The registry: one tree under one mutex, the control interface over it, and the two Rtl
// routines the driver calls. Query routines run without the lock held, on copies of the
// values, so that a routine may itself read or write the registry.
#include "nt/registry.h"

#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "nt/kernel_internal.h"

namespace host::registry {
namespace {

// Strings a query allocates for a UNICODE_STRING with no buffer; the caller frees them.
const ULONG kStringTag = NT_POOL_TAG('R', 'g', 'S', 't');
// NT names are counted in 16-bit byte lengths; a longer string is not a name.
constexpr std::size_t kLongestName = 32767;
// A write from a caller's buffer larger than this is taken for a bad length, not for data.
constexpr ULONG kLargestWrite = 1u << 20;

// ---------------------------------------------------------------------------------------------
// Text

// The length of the well-formed UTF-8 sequence at text[i] and its code point; 0 for none
// (a stray continuation byte, a truncated or overlong sequence, a surrogate, beyond U+10FFFF).
std::size_t decodeUtf8(std::string_view text, std::size_t i, char32_t& cp) {
    static constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};  // by sequence length
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 1;
    cp = lead;
    if (lead >= 0xF8 || (lead >= 0x80 && lead < 0xC0)) return 0;
    if (lead >= 0xF0) {
        length = 4, cp = lead & 0x07;
    } else if (lead >= 0xE0) {
        length = 3, cp = lead & 0x0F;
    } else if (lead >= 0xC0) {
        length = 2, cp = lead & 0x1F;
    }
    if (i + length > text.size()) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (next & 0x3F);
    }
    if (cp < kLeast[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return length;
}

void appendUtf16(char32_t cp, std::u16string& out) {
    if (cp < 0x10000) {
        out.push_back(static_cast<char16_t>(cp));
        return;
    }
    out.push_back(static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
}

bool isUtf8(std::string_view text) {
    char32_t cp = 0;
    for (std::size_t i = 0, length = 0; i < text.size(); i += length) {
        length = decodeUtf8(text, i, cp);
        if (length == 0) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Names and paths

// Names compare by ASCII case only: characters beyond ASCII that differ in case are
// different characters here.
char foldedChar(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

std::string folded(std::string_view name) {
    std::string f(name);
    for (char& c : f) c = foldedChar(c);
    return f;
}

bool sameName(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (foldedChar(a[i]) != foldedChar(b[i])) return false;
    }
    return true;
}

bool validName(std::string_view name) {
    return name.find('\0') == std::string_view::npos && isUtf8(name);
}

enum class Root { Machine, User };

struct KeyPath {
    Root root = Root::Machine;
    std::vector<std::string> parts;  // below the root
};

enum class PathFault { None, Syntax, UnknownRoot, TooDeep };

// Splits "A\B\C" onto `parts`. An empty component (a doubled or trailing backslash) or an
// invalid name makes the path malformed.
bool appendComponents(std::string_view text, std::vector<std::string>& parts) {
    while (true) {
        const std::size_t cut = text.find('\\');
        const std::string_view part = text.substr(0, cut);
        if (part.empty() || !validName(part)) return false;
        parts.emplace_back(part);
        if (cut == std::string_view::npos) return true;
        text.remove_prefix(cut + 1);
    }
}

bool rootNamed(std::string_view name, std::string_view machine, std::string_view user, Root& root) {
    if (sameName(name, machine)) {
        root = Root::Machine;
        return true;
    }
    if (sameName(name, user)) {
        root = Root::User;
        return true;
    }
    return false;
}

// "\Registry\Machine\A\B" or "HKEY_LOCAL_MACHINE\A\B" (and the same for the user root).
PathFault parsePath(std::string_view text, KeyPath& out) {
    std::vector<std::string> parts;
    const bool native = !text.empty() && text.front() == '\\';
    if (native) text.remove_prefix(1);
    if (!appendComponents(text, parts)) return PathFault::Syntax;
    std::size_t skip = 1;
    if (native) {
        if (parts.size() < 2 || !sameName(parts[0], "Registry")) return PathFault::UnknownRoot;
        if (!rootNamed(parts[1], "Machine", "User", out.root)) return PathFault::UnknownRoot;
        skip = 2;
    } else if (!rootNamed(parts[0], "HKEY_LOCAL_MACHINE", "HKEY_USERS", out.root)) {
        return PathFault::UnknownRoot;
    }
    if (parts.size() - skip > kMaxKeyDepth) return PathFault::TooDeep;
    out.parts.assign(std::make_move_iterator(parts.begin() + static_cast<std::ptrdiff_t>(skip)),
                     std::make_move_iterator(parts.end()));
    return PathFault::None;
}

std::optional<KeyPath> parsedPath(std::string_view text) {
    KeyPath path;
    if (parsePath(text, path) != PathFault::None) return std::nullopt;
    return path;
}

// ---------------------------------------------------------------------------------------------
// The tree

struct Key {
    explicit Key(std::string keyName) : name(std::move(keyName)) {}
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key();
    std::string name;                                     // as first created
    std::map<std::string, std::unique_ptr<Key>> subkeys;  // by folded name
    std::vector<Value> values;                            // in the order first set
};

// The keys below are taken apart one at a time from a list rather than by each key's
// destructor calling the next, so that the depth of a tree costs no stack.
Key::~Key() {
    std::vector<std::unique_ptr<Key>> doomed;
    for (auto& entry : subkeys) doomed.push_back(std::move(entry.second));
    subkeys.clear();
    while (!doomed.empty()) {
        std::unique_ptr<Key> key = std::move(doomed.back());
        doomed.pop_back();
        for (auto& entry : key->subkeys) doomed.push_back(std::move(entry.second));
        key->subkeys.clear();
    }
}

struct Store {
    std::mutex lock;
    Key machine{"Machine"};
    Key user{"User"};
};

Store& store() {
    static Store* s = new Store;
    return *s;
}

using Guard = std::lock_guard<std::mutex>;

Key& rootKey_locked(Root root) {
    return root == Root::Machine ? store().machine : store().user;
}

Key* findKey_locked(const KeyPath& path) {
    Key* key = &rootKey_locked(path.root);
    for (const std::string& part : path.parts) {
        auto it = key->subkeys.find(folded(part));
        if (it == key->subkeys.end()) return nullptr;
        key = it->second.get();
    }
    return key;
}

Key& createKey_locked(const KeyPath& path) {
    Key* key = &rootKey_locked(path.root);
    for (const std::string& part : path.parts) {
        std::unique_ptr<Key>& slot = key->subkeys[folded(part)];
        if (!slot) slot = std::make_unique<Key>(part);
        key = slot.get();
    }
    return *key;
}

Value* findValue(Key& key, std::string_view name) {
    for (Value& v : key.values) {
        if (sameName(v.name, name)) return &v;
    }
    return nullptr;
}

// A value set again keeps its place and the case of its name.
void setValue_locked(Key& key, std::string_view name, std::uint32_t type, std::vector<std::uint8_t> data) {
    if (Value* v = findValue(key, name)) {
        v->type = type;
        v->data = std::move(data);
        return;
    }
    key.values.push_back({std::string(name), type, std::move(data)});
}

bool deleteValue_locked(Key& key, std::string_view name) {
    return std::erase_if(key.values, [&](const Value& v) { return sameName(v.name, name); }) != 0;
}

bool deleteKey_locked(const KeyPath& path) {
    if (path.parts.empty()) return false;
    KeyPath parent{path.root, {path.parts.begin(), path.parts.end() - 1}};
    Key* key = findKey_locked(parent);
    return key != nullptr && key->subkeys.erase(folded(path.parts.back())) != 0;
}

// Depth first with a list of keys still to visit, in reverse name order so that the first
// subkey comes off it first.
Tree snapshot_locked(const Key& top, std::string path) {
    Tree tree;
    std::vector<std::pair<const Key*, std::string>> pending;
    pending.emplace_back(&top, std::move(path));
    while (!pending.empty()) {
        auto [key, keyPath] = std::move(pending.back());
        pending.pop_back();
        for (auto it = key->subkeys.rbegin(); it != key->subkeys.rend(); ++it)
            pending.emplace_back(it->second.get(), keyPath + "\\" + it->second->name);
        tree.keys.push_back({std::move(keyPath), key->values});
    }
    return tree;
}

std::string storedPath_locked(const KeyPath& path) {
    std::string text(path.root == Root::Machine ? kMachineRoot : kUserRoot);
    const Key* key = &rootKey_locked(path.root);
    for (const std::string& part : path.parts) {
        key = key->subkeys.at(folded(part)).get();
        text += "\\" + key->name;
    }
    return text;
}

// ---------------------------------------------------------------------------------------------
// The NT interface

bool atPassiveLevel(const char* who) {
    const KIRQL irql = kernel::currentThread().irql;
    if (irql == PASSIVE_LEVEL) return true;
    verifier::report(
        verifier::Check::IrqlMisuse,
        kernel::formatted("%s at IRQL %u; the registry is reachable at PASSIVE_LEVEL only", who, irql));
    return false;
}

// A NUL-terminated UTF-16 name as UTF-8; nullopt for an unpaired surrogate or a string too
// long to be a name (which also bounds the read of a string that lacks its terminator).
std::optional<std::string> wideName(PCWSTR text) {
    std::size_t length = 0;
    while (text[length] != 0) {
        if (++length > kLongestName) return std::nullopt;
    }
    return utf8FromUtf16({text, length});
}

NTSTATUS statusOf(PathFault fault) {
    switch (fault) {
        case PathFault::None:
            return STATUS_SUCCESS;
        case PathFault::Syntax:
            return STATUS_OBJECT_NAME_INVALID;
        case PathFault::TooDeep:
            return STATUS_INVALID_PARAMETER;
        case PathFault::UnknownRoot:
            break;
    }
    return STATUS_OBJECT_NAME_NOT_FOUND;
}

// The key a RelativeTo and Path name. Only absolute paths and paths below the control key are
// served; a path that would lie beside the two roots names no key.
NTSTATUS resolve(ULONG relativeTo, PCWSTR path, KeyPath& out) {
    const bool absolute = relativeTo == RTL_REGISTRY_ABSOLUTE;
    if (!absolute && relativeTo != RTL_REGISTRY_CONTROL) return STATUS_INVALID_PARAMETER;
    if (absolute && path == nullptr) return STATUS_INVALID_PARAMETER;
    std::string text;
    if (path != nullptr) {
        std::optional<std::string> name = wideName(path);
        if (!name) return STATUS_OBJECT_NAME_INVALID;
        text = std::move(*name);
    }
    if (absolute) {
        if (text.empty() || text.front() != '\\') return STATUS_OBJECT_NAME_INVALID;
        return statusOf(parsePath(text, out));
    }
    // Below the control key; a leading backslash is taken as the separator it stands for.
    if (!text.empty() && text.front() == '\\') text.erase(0, 1);
    text = text.empty() ? std::string(kControlKey) : std::string(kControlKey) + "\\" + text;
    return statusOf(parsePath(text, out));
}

bool keyExists(const KeyPath& path) {
    Guard lock(store().lock);
    return findKey_locked(path) != nullptr;
}

// A value as a query hands it on: its stored name (NUL-terminated, for the routine's PWSTR)
// and a copy of its data.
struct Found {
    std::u16string name;
    std::uint32_t type = REG_NONE;
    std::vector<std::uint8_t> data;
};

Found found(const Value& v) {
    return {utf16FromUtf8(v.name).value_or(u""), v.type, v.data};
}

std::optional<Found> lookup(const KeyPath& path, std::string_view name) {
    Guard lock(store().lock);
    Key* key = findKey_locked(path);
    if (key == nullptr) return std::nullopt;
    const Value* v = findValue(*key, name);
    if (v == nullptr) return std::nullopt;
    return found(*v);
}

std::vector<Found> valuesOf(const KeyPath& path) {
    Guard lock(store().lock);
    std::vector<Found> all;
    if (const Key* key = findKey_locked(path)) {
        for (const Value& v : key->values) all.push_back(found(v));
    }
    return all;
}

void erase(const KeyPath& path, std::string_view name) {
    Guard lock(store().lock);
    if (Key* key = findKey_locked(path)) deleteValue_locked(*key, name);
}

bool isStringType(ULONG type) {
    return type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ;
}

// The length of a string default given with DefaultLength 0: up to and including the
// terminator, or the empty string that ends a multi-string.
std::size_t defaultStringBytes(ULONG type, const WCHAR* text) {
    std::size_t units = 0;
    while (units < kLongestName) {
        const bool end = text[units] == 0 && (type != REG_MULTI_SZ || units == 0 || text[units - 1] == 0);
        ++units;
        if (end) break;
    }
    return units * sizeof(WCHAR);
}

std::optional<Found> defaultOf(const RTL_QUERY_REGISTRY_TABLE& entry) {
    if (entry.DefaultType == REG_NONE || entry.DefaultData == nullptr) return std::nullopt;
    std::size_t bytes = entry.DefaultLength;
    if (bytes == 0 && isStringType(entry.DefaultType))
        bytes = defaultStringBytes(entry.DefaultType, static_cast<const WCHAR*>(entry.DefaultData));
    const auto* data = static_cast<const std::uint8_t*>(entry.DefaultData);
    Found d{std::u16string(entry.Name ? entry.Name : u""), entry.DefaultType, {data, data + bytes}};
    return d;
}

// Strings into the UNICODE_STRING EntryContext points to: a string without a buffer gets one
// from the pool, one with a buffer takes the data only if it fits with its terminator.
NTSTATUS storeString(const RTL_QUERY_REGISTRY_TABLE& entry, const Found& v) {
    if (v.type == REG_MULTI_SZ && !(entry.Flags & RTL_QUERY_REGISTRY_NOEXPAND))
        return STATUS_INVALID_PARAMETER;
    auto* target = static_cast<UNICODE_STRING*>(entry.EntryContext);
    std::size_t bytes = v.data.size() & ~std::size_t{1};
    if (bytes >= sizeof(WCHAR) && v.data[bytes - 1] == 0 && v.data[bytes - 2] == 0) bytes -= sizeof(WCHAR);
    const std::size_t needed = bytes + sizeof(WCHAR);
    if (needed > 0xFFFE) return STATUS_BUFFER_TOO_SMALL;
    if (target->Buffer == nullptr) {
        auto* buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(PagedPool, needed, kStringTag));
        if (buffer == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        target->Buffer = buffer;
        target->MaximumLength = static_cast<USHORT>(needed);
    } else if (target->MaximumLength < needed) {
        return STATUS_BUFFER_TOO_SMALL;
    }
    const WCHAR terminator = 0;
    if (bytes > 0) std::memcpy(target->Buffer, v.data.data(), bytes);
    std::memcpy(reinterpret_cast<std::uint8_t*>(target->Buffer) + bytes, &terminator, sizeof(terminator));
    target->Length = static_cast<USHORT>(bytes);
    return STATUS_SUCCESS;
}

// Other data: up to a ULONG's worth straight into EntryContext; more into a buffer that
// starts with its size as a LONG. A negative size asks for the bare data; a positive one for
// the length and the type as two ULONGs ahead of it.
NTSTATUS storeDirect(const RTL_QUERY_REGISTRY_TABLE& entry, const Found& v) {
    if (isStringType(v.type)) return storeString(entry, v);
    auto* target = static_cast<std::uint8_t*>(entry.EntryContext);
    const std::size_t size = v.data.size();
    if (size <= sizeof(ULONG)) {
        if (size > 0) std::memcpy(target, v.data.data(), size);
        return STATUS_SUCCESS;
    }
    LONG head;
    std::memcpy(&head, target, sizeof(head));
    if (head < 0) {
        if (size > static_cast<std::uint64_t>(-static_cast<std::int64_t>(head)))
            return STATUS_BUFFER_TOO_SMALL;
        std::memcpy(target, v.data.data(), size);
        return STATUS_SUCCESS;
    }
    if (size + 2 * sizeof(ULONG) > static_cast<std::uint64_t>(head)) return STATUS_BUFFER_TOO_SMALL;
    const ULONG length = static_cast<ULONG>(size);
    const ULONG type = v.type;
    std::memcpy(target, &length, sizeof(length));
    std::memcpy(target + sizeof(ULONG), &type, sizeof(type));
    std::memcpy(target + 2 * sizeof(ULONG), v.data.data(), size);
    return STATUS_SUCCESS;
}

// A direct entry's target is a UNICODE_STRING for string data, a ULONG for up to four bytes
// and a sized buffer for more; which one is chosen by the stored value's type, so a value of
// an unexpected type would be written over the caller's target as a layout it is not. When the
// entry names its type by DefaultType, a value that needs another layout is refused instead
// (the check NT offers as a type-checking query, applied whenever the entry says its type).
bool layoutMismatch(const RTL_QUERY_REGISTRY_TABLE& entry, const Found& v) {
    if (entry.DefaultType == REG_NONE) return false;
    if (isStringType(entry.DefaultType) != isStringType(v.type)) return true;
    return entry.DefaultType == REG_DWORD && !isStringType(v.type) && v.data.size() > sizeof(ULONG);
}

// One pass over a query table. The current key starts as the top key; SUBKEY entries move it
// to a key below the top key and TOPKEY entries move it back.
class TableQuery {
public:
    TableQuery(KeyPath top, PVOID context) : top_(top), current_(std::move(top)), context_(context) {}

    NTSTATUS run(const RTL_QUERY_REGISTRY_TABLE* table) {
        for (const RTL_QUERY_REGISTRY_TABLE* entry = table; !ends(*entry); ++entry) {
            const NTSTATUS status = process(*entry);
            if (!NT_SUCCESS(status)) return status;
        }
        return STATUS_SUCCESS;
    }

private:
    static bool ends(const RTL_QUERY_REGISTRY_TABLE& entry) {
        const ULONG focus = RTL_QUERY_REGISTRY_SUBKEY | RTL_QUERY_REGISTRY_TOPKEY;
        return entry.QueryRoutine == nullptr && entry.Name == nullptr && !(entry.Flags & focus);
    }

    NTSTATUS process(const RTL_QUERY_REGISTRY_TABLE& entry) {
        if (entry.Flags & (RTL_QUERY_REGISTRY_SUBKEY | RTL_QUERY_REGISTRY_TOPKEY)) return refocus(entry);
        if (entry.Flags & RTL_QUERY_REGISTRY_DIRECT) return direct(entry);
        if (entry.QueryRoutine == nullptr) return STATUS_INVALID_PARAMETER;
        if (entry.Name == nullptr) return allValues(entry);
        return namedValue(entry);
    }

    // A SUBKEY or TOPKEY entry with a routine also queries every value of its key.
    NTSTATUS refocus(const RTL_QUERY_REGISTRY_TABLE& entry) {
        current_ = top_;
        if (entry.Flags & RTL_QUERY_REGISTRY_SUBKEY) {
            if (entry.Name == nullptr) return STATUS_INVALID_PARAMETER;
            const std::optional<std::string> below = wideName(entry.Name);
            if (!below || !appendComponents(*below, current_.parts)) return STATUS_OBJECT_NAME_INVALID;
        }
        if ((entry.Flags & RTL_QUERY_REGISTRY_REQUIRED) && !keyExists(current_))
            return STATUS_OBJECT_NAME_NOT_FOUND;
        if (entry.QueryRoutine == nullptr || (entry.Flags & RTL_QUERY_REGISTRY_DIRECT)) return STATUS_SUCCESS;
        return allValues(entry);
    }

    NTSTATUS direct(const RTL_QUERY_REGISTRY_TABLE& entry) {
        if (entry.Name == nullptr || entry.EntryContext == nullptr) return STATUS_INVALID_PARAMETER;
        const std::optional<std::string> name = wideName(entry.Name);
        if (!name) return STATUS_OBJECT_NAME_INVALID;
        const std::optional<Found> v = lookup(current_, *name);
        if (!v) {
            if (entry.Flags & RTL_QUERY_REGISTRY_REQUIRED) return STATUS_OBJECT_NAME_NOT_FOUND;
            const std::optional<Found> fallback = defaultOf(entry);
            return fallback ? storeDirect(entry, *fallback) : STATUS_SUCCESS;
        }
        if (layoutMismatch(entry, *v)) return STATUS_OBJECT_TYPE_MISMATCH;
        const NTSTATUS status = storeDirect(entry, *v);
        if (NT_SUCCESS(status) && (entry.Flags & RTL_QUERY_REGISTRY_DELETE)) erase(current_, *name);
        return status;
    }

    NTSTATUS allValues(const RTL_QUERY_REGISTRY_TABLE& entry) {
        if (entry.Flags & RTL_QUERY_REGISTRY_NOVALUE)
            return entry.QueryRoutine(nullptr, REG_NONE, nullptr, 0, context_, entry.EntryContext);
        std::vector<Found> values = valuesOf(current_);
        if (values.empty() && (entry.Flags & RTL_QUERY_REGISTRY_REQUIRED))
            return STATUS_OBJECT_NAME_NOT_FOUND;
        for (Found& v : values) {
            const NTSTATUS status = deliver(entry, v);
            if (!NT_SUCCESS(status)) return status;
            if (entry.Flags & RTL_QUERY_REGISTRY_DELETE) erase(current_, utf8FromUtf16(v.name).value_or(""));
        }
        return STATUS_SUCCESS;
    }

    NTSTATUS namedValue(const RTL_QUERY_REGISTRY_TABLE& entry) {
        const std::optional<std::string> name = wideName(entry.Name);
        if (!name) return STATUS_OBJECT_NAME_INVALID;
        std::optional<Found> v = lookup(current_, *name);
        if (!v) {
            if (entry.Flags & RTL_QUERY_REGISTRY_REQUIRED) return STATUS_OBJECT_NAME_NOT_FOUND;
            std::optional<Found> fallback = defaultOf(entry);
            return fallback ? deliver(entry, *fallback) : STATUS_SUCCESS;
        }
        const NTSTATUS status = deliver(entry, *v);
        if (NT_SUCCESS(status) && (entry.Flags & RTL_QUERY_REGISTRY_DELETE)) erase(current_, *name);
        return status;
    }

    // Unless NOEXPAND is given, a multi-string reaches the routine one REG_SZ at a time, and
    // an expandable string as REG_SZ: this platform has no environment, so expanding leaves
    // its text as it is.
    NTSTATUS deliver(const RTL_QUERY_REGISTRY_TABLE& entry, Found& v) {
        const bool raw = entry.Flags & RTL_QUERY_REGISTRY_NOEXPAND;
        if (v.type == REG_MULTI_SZ && !raw) return deliverStrings(entry, v);
        const ULONG type = v.type == REG_EXPAND_SZ && !raw ? REG_SZ : v.type;
        return call(entry, v.name, type, v.data);
    }

    NTSTATUS deliverStrings(const RTL_QUERY_REGISTRY_TABLE& entry, Found& v) {
        std::size_t start = 0;
        const std::size_t units = v.data.size() / sizeof(WCHAR);
        while (start < units) {
            std::size_t end = start;
            while (end < units && (v.data[2 * end] | v.data[2 * end + 1]) != 0) ++end;
            if (end == start) break;  // the empty string that ends the list
            std::vector<std::uint8_t> one(v.data.begin() + static_cast<std::ptrdiff_t>(2 * start),
                                          v.data.begin() + static_cast<std::ptrdiff_t>(2 * end));
            one.insert(one.end(), {0, 0});
            const NTSTATUS status = call(entry, v.name, REG_SZ, one);
            if (!NT_SUCCESS(status)) return status;
            start = end + 1;
        }
        return STATUS_SUCCESS;
    }

    // The routine gets its own copy of the data, padded with a NUL character so that a string
    // stored without its terminator cannot be read past its end.
    NTSTATUS call(const RTL_QUERY_REGISTRY_TABLE& entry, std::u16string& name, ULONG type,
                  const std::vector<std::uint8_t>& data) {
        std::vector<std::uint8_t> copy(data);
        copy.insert(copy.end(), {0, 0});
        return entry.QueryRoutine(name.data(), type, copy.data(), static_cast<ULONG>(data.size()), context_,
                                  entry.EntryContext);
    }

    KeyPath top_;
    KeyPath current_;
    PVOID context_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------
// Control interface

std::string pathProblem(std::string_view path) {
    KeyPath key;
    switch (parsePath(path, key)) {
        case PathFault::None:
            return {};
        case PathFault::Syntax:
            return "an empty or malformed key name (a doubled or trailing backslash, a NUL, not UTF-8)";
        case PathFault::UnknownRoot:
            return "not under a root key (HKEY_LOCAL_MACHINE, HKEY_USERS, \\Registry\\Machine or \\Registry\\User)";
        case PathFault::TooDeep:
            break;
    }
    return "more than " + std::to_string(kMaxKeyDepth) + " levels below its root key";
}

bool createKey(std::string_view path) {
    const std::optional<KeyPath> key = parsedPath(path);
    if (!key) return false;
    Guard lock(store().lock);
    createKey_locked(*key);
    return true;
}

bool setValue(std::string_view path, std::string_view name, std::uint32_t type,
              std::span<const std::uint8_t> data) {
    const std::optional<KeyPath> key = parsedPath(path);
    if (!key || !validName(name)) return false;
    Guard lock(store().lock);
    setValue_locked(createKey_locked(*key), name, type, {data.begin(), data.end()});
    return true;
}

bool setDword(std::string_view path, std::string_view name, std::uint32_t value) {
    std::uint8_t bytes[sizeof(value)];
    std::memcpy(bytes, &value, sizeof(value));
    return setValue(path, name, REG_DWORD, bytes);
}

bool setBinary(std::string_view path, std::string_view name, std::span<const std::uint8_t> data) {
    return setValue(path, name, REG_BINARY, data);
}

bool setString(std::string_view path, std::string_view name, std::string_view text) {
    if (!isUtf8(text)) return false;
    return setValue(path, name, REG_SZ, stringData(text));
}

bool deleteValue(std::string_view path, std::string_view name) {
    const std::optional<KeyPath> key = parsedPath(path);
    if (!key) return false;
    Guard lock(store().lock);
    Key* k = findKey_locked(*key);
    return k != nullptr && deleteValue_locked(*k, name);
}

bool deleteKey(std::string_view path) {
    const std::optional<KeyPath> key = parsedPath(path);
    if (!key) return false;
    Guard lock(store().lock);
    return deleteKey_locked(*key);
}

bool keyExists(std::string_view path) {
    const std::optional<KeyPath> key = parsedPath(path);
    return key && keyExists(*key);
}

bool isRootKey(std::string_view path) {
    const std::optional<KeyPath> key = parsedPath(path);
    return key && key->parts.empty();
}

std::optional<Value> readValue(std::string_view path, std::string_view name) {
    const std::optional<KeyPath> key = parsedPath(path);
    if (!key) return std::nullopt;
    Guard lock(store().lock);
    Key* k = findKey_locked(*key);
    const Value* v = k ? findValue(*k, name) : nullptr;
    if (v == nullptr) return std::nullopt;
    return *v;
}

std::optional<KeyListing> listKey(std::string_view path) {
    const std::optional<KeyPath> key = parsedPath(path);
    if (!key) return std::nullopt;
    Guard lock(store().lock);
    const Key* k = findKey_locked(*key);
    if (k == nullptr) return std::nullopt;
    KeyListing listing{{}, k->values};
    for (const auto& [name, sub] : k->subkeys) listing.subkeys.push_back(sub->name);
    return listing;
}

std::optional<Tree> snapshot(std::string_view path) {
    const std::optional<KeyPath> key = parsedPath(path);
    if (!key) return std::nullopt;
    Guard lock(store().lock);
    const Key* k = findKey_locked(*key);
    if (k == nullptr) return std::nullopt;
    return snapshot_locked(*k, storedPath_locked(*key));
}

bool apply(std::span<const Edit> edits, std::size_t* failedEdit) {
    std::vector<KeyPath> paths(edits.size());
    for (std::size_t i = 0; i < edits.size(); ++i) {
        const Edit& edit = edits[i];
        const bool valueEdit = edit.kind == Edit::Kind::SetValue || edit.kind == Edit::Kind::DeleteValue;
        const bool valid = parsePath(edit.path, paths[i]) == PathFault::None &&
                           !(edit.kind == Edit::Kind::DeleteKey && paths[i].parts.empty()) &&
                           !(valueEdit && !validName(edit.name));
        if (valid) continue;
        if (failedEdit) *failedEdit = i;
        return false;
    }
    Guard lock(store().lock);
    for (std::size_t i = 0; i < edits.size(); ++i) {
        const Edit& edit = edits[i];
        switch (edit.kind) {
            case Edit::Kind::CreateKey:
                createKey_locked(paths[i]);
                break;
            case Edit::Kind::DeleteKey:
                deleteKey_locked(paths[i]);
                break;
            case Edit::Kind::SetValue:
                setValue_locked(createKey_locked(paths[i]), edit.name, edit.type, edit.data);
                break;
            case Edit::Kind::DeleteValue:
                if (Key* key = findKey_locked(paths[i])) deleteValue_locked(*key, edit.name);
                break;
        }
    }
    return true;
}

void clear() {
    Guard lock(store().lock);
    for (Key* root : {&store().machine, &store().user}) {
        root->subkeys.clear();
        root->values.clear();
    }
}

// ---------------------------------------------------------------------------------------------
// Text conversions

std::optional<std::u16string> utf16FromUtf8(std::string_view text) {
    std::u16string out;
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        const std::size_t length = decodeUtf8(text, i, cp);
        if (length == 0) return std::nullopt;
        appendUtf16(cp, out);
        i += length;
    }
    return out;
}

std::optional<std::string> utf8FromUtf16(std::u16string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        if (cp >= 0xDC00 && cp <= 0xDFFF) return std::nullopt;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (i + 1 >= text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return std::nullopt;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[++i] - 0xDC00);
        }
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

std::vector<std::uint8_t> stringData(std::string_view text) {
    std::u16string units;
    for (std::size_t i = 0; i < text.size();) {
        char32_t cp = 0;
        const std::size_t length = decodeUtf8(text, i, cp);
        appendUtf16(length ? cp : U'\uFFFD', units);
        i += length ? length : 1;
    }
    std::vector<std::uint8_t> data;
    for (char16_t unit : units) {
        data.push_back(static_cast<std::uint8_t>(unit & 0xFF));
        data.push_back(static_cast<std::uint8_t>(unit >> 8));
    }
    data.insert(data.end(), {0, 0});
    return data;
}

std::optional<std::string> stringText(std::span<const std::uint8_t> data) {
    if (data.size() % 2 != 0) return std::nullopt;
    std::u16string units;
    for (std::size_t i = 0; i < data.size(); i += 2)
        units.push_back(static_cast<char16_t>(data[i] | data[i + 1] << 8));
    if (!units.empty() && units.back() == 0) units.pop_back();
    return utf8FromUtf16(units);
}

// ---------------------------------------------------------------------------------------------
// The NT routines' bodies

namespace {

NTSTATUS queryValues(ULONG relativeTo, PCWSTR path, const RTL_QUERY_REGISTRY_TABLE* table, PVOID context) {
    if (!atPassiveLevel("RtlQueryRegistryValues")) return STATUS_INVALID_DEVICE_STATE;
    if (table == nullptr) return STATUS_INVALID_PARAMETER;
    KeyPath top;
    const NTSTATUS status = resolve(relativeTo, path, top);
    if (!NT_SUCCESS(status)) return status;
    if (!keyExists(top)) return STATUS_OBJECT_NAME_NOT_FOUND;
    return TableQuery(std::move(top), context).run(table);
}

// The key is created with every missing key above it, below either root: a fresh registry
// here is empty, and a driver's first write should not depend on which keys setup made.
NTSTATUS writeValue(ULONG relativeTo, PCWSTR path, PCWSTR valueName, ULONG type, const void* data,
                    ULONG length) {
    if (!atPassiveLevel("RtlWriteRegistryValue")) return STATUS_INVALID_DEVICE_STATE;
    if (valueName == nullptr || (data == nullptr && length != 0)) return STATUS_INVALID_PARAMETER;
    if (length > kLargestWrite) return STATUS_INVALID_PARAMETER;
    KeyPath key;
    const NTSTATUS status = resolve(relativeTo, path, key);
    if (!NT_SUCCESS(status)) return status;
    const std::optional<std::string> name = wideName(valueName);
    if (!name) return STATUS_OBJECT_NAME_INVALID;
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    std::vector<std::uint8_t> copy(bytes, bytes + length);
    Guard lock(store().lock);
    setValue_locked(createKey_locked(key), *name, type, std::move(copy));
    return STATUS_SUCCESS;
}

}  // namespace
}  // namespace host::registry

NTSTATUS RtlQueryRegistryValues(ULONG RelativeTo, PCWSTR Path, PRTL_QUERY_REGISTRY_TABLE QueryTable,
                                PVOID Context, PVOID /*Environment*/) {
    return host::registry::queryValues(RelativeTo, Path, QueryTable, Context);
}

NTSTATUS RtlWriteRegistryValue(ULONG RelativeTo, PCWSTR Path, PCWSTR ValueName, ULONG ValueType,
                               PVOID ValueData, ULONG ValueLength) {
    return host::registry::writeValue(RelativeTo, Path, ValueName, ValueType, ValueData, ValueLength);
}
