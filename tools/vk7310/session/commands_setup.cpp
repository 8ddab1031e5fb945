// Registry, readers and cards: what the user puts together before and while the driver runs.
#include <ntddk.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>

#include "cards/profile.h"
#include "emu/ccid/ccid.h"
#include "nt/hal_resources.h"
#include "nt/port_bus.h"
#include "nt/reg_file.h"
#include "nt/registry.h"
#include "output/format.h"
#include "board/platform_setup.h"
#include "session/commands.h"
#include "session/session.h"

namespace vk7310 {
namespace {

// Holds every value of kDriverValues except "Default". The config command picks between this key
// and kCardInterfaceKey by name each time it reads or writes.
constexpr const char* kDriverKey = "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Veskarn";
constexpr const char* kCardInterfaceKey =
    "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Veskarn\\CardInterface";

// The driver's configuration values; "Default" lives in the CardInterface subkey.
const char* const kDriverValues[] = {"Default",       "CLKSource",          "DisableSynchronousCards",
                                     "PowerUpSynchronousFirst", "ProductionTest", "NoClassCheck",
                                     "GuardTime",     "TA1",                "ForcePPS",
                                     "MhzRequired",   "PowerUpOrder",       "WI",
                                     "SyncPowerUpTypes", "PreferedProtocolT0", "TransmitDelay",
                                     "ProductionTestErrorCode"};

// Compares without regard to case, so "clksource" matches "CLKSource". The sizes are compared
// first because std::equal takes its length from a alone and would run past the end of a shorter
// b.
bool sameText(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // The casts matter: std::tolower is undefined for a negative char, which is what a
               // byte above 0x7F becomes where char is signed.
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// HKLM and HKU, the short root names people type, as the registry knows them.
std::string fullKey(const std::string& path) {
    // The short name must stand alone or be followed by a backslash, so "HKLMX" is left as it is.
    // substr(4) keeps that backslash: "HKLM\SYSTEM" becomes "HKEY_LOCAL_MACHINE\SYSTEM". The match
    // is case-sensitive.
    if (path == "HKLM" || path.rfind("HKLM\\", 0) == 0) return "HKEY_LOCAL_MACHINE" + path.substr(4);
    if (path == "HKU" || path.rfind("HKU\\", 0) == 0) return "HKEY_USERS" + path.substr(3);
    return path;
}

// Types without a case here, REG_NONE among them, come out as "REG_?". Callers show the raw bytes
// next to the name, so such a value can still be told apart.
const char* typeName(std::uint32_t type) {
    switch (type) {
        case REG_SZ: return "REG_SZ";
        case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
        case REG_BINARY: return "REG_BINARY";
        case REG_DWORD: return "REG_DWORD";
        case REG_MULTI_SZ: return "REG_MULTI_SZ";
        case REG_FULL_RESOURCE_DESCRIPTOR: return "REG_FULL_RESOURCE_DESCRIPTOR";
        default: return "REG_?";
    }
}

// "data" is present for every value as hex, while "value" is added just for a four-byte REG_DWORD
// and for REG_SZ. Code that reads the result has to check that "value" exists.
Json valueJson(const host::registry::Value& v) {
    Json j;
    j["name"] = v.name;
    j["type"] = typeName(v.type);
    // The size test guards readLe32, which needs four bytes; a REG_DWORD stored with another
    // length is shown through "data" alone.
    if (v.type == REG_DWORD && v.data.size() == 4) {
        j["value"] = emu::ccid::readLe32(v.data.data());
    } else if (v.type == REG_SZ) {
        const auto text = host::registry::stringText(v.data);
        // A REG_SZ whose bytes do not make a text gives a JSON null, so "value" exists but is
        // empty and the bytes remain visible in "data".
        j["value"] = text ? Json(*text) : Json(nullptr);
    }
    j["data"] = hex(v.data);
    return j;
}

// Why a key cannot be written: its path, or a root key, which holds values but is no key of
// its own to make or remove. Empty when it can.
std::string keyProblem(const std::string& key) {
    const std::string problem = host::registry::pathProblem(key);
    return problem.empty() ? problem : "key " + key + ": " + problem;
}

// A value as a script writes it: a number (REG_DWORD), or the .reg forms dword:, hex: and
// hex(N):, or sz:TEXT.
bool setRegistryValue(const std::string& key, const std::string& name, const std::string& value,
                      std::string* problem) {
    *problem = keyProblem(key);
    // The key is checked before the value is parsed, so a bad key is the error reported when both
    // are wrong. The assignment above also clears any old text, which leaves problem empty on
    // success.
    if (!problem->empty()) return false;
    std::uint32_t type = REG_NONE;
    std::vector<std::uint8_t> data;
    std::uint64_t number = 0;
    // A plain number is tried first and becomes a REG_DWORD. Anything else needs one of the
    // prefixes below; to store digits as text, write sz:123.
    if (parseNumber(value, &number)) {
        // Without this limit the loop below would silently drop the upper bits, since it takes
        // just the low 32.
        if (number > 0xFFFFFFFF) {
            *problem = "a number value is a REG_DWORD, at most 0xFFFFFFFF";
            return false;
        }
        type = REG_DWORD;
        // Stores the number lowest byte first, the order readLe32 expects: 0x12345678 becomes 78
        // 56 34 12.
        for (int shift = 0; shift < 32; shift += 8) data.push_back(static_cast<std::uint8_t>(number >> shift));
    } else if (value.rfind("sz:", 0) == 0) {
        type = REG_SZ;
        // Cuts off the three characters of "sz:". A bare "sz:" therefore stores the data of an
        // empty string.
        data = host::registry::stringData(value.substr(3));
    } else if (value.rfind("dword:", 0) == 0 || value.rfind("hex:", 0) == 0 || value.rfind("hex(", 0) == 0) {
        // The whole text goes in, prefix included, because the prefix decides the type; the call
        // fills both type and data.
        const auto parsed = host::registry::parseRegData(value, type, data);
        if (!parsed.ok) {
            *problem = "value " + value + ": " + parsed.message;
            return false;
        }
    } else {
        *problem = "give a number, dword:XXXXXXXX, hex:.., hex(N):.. or sz:TEXT";
        return false;
    }
    if (!host::registry::setValue(key, name, type, data)) {
        *problem = "bad value name \"" + name + "\" (a NUL, or not UTF-8)";
        return false;
    }
    return true;
}

void showKey(Result& r, const std::string& key) {
    const auto listing = host::registry::listKey(key);
    if (!listing) {
        // The path is examined only after the listing has failed, to tell a malformed path from a
        // well-formed key that does not exist.
        const std::string problem = keyProblem(key);
        r.fail(problem.empty() ? "no key " + key : problem);
        return;
    }
    r.fields["key"] = key;
    Json values = Json::array();
    for (const auto& v : listing->values) values.push_back(valueJson(v));
    r.fields["values"] = values;
    r.fields["subkeys"] = listing->subkeys;
    const auto text = host::registry::exportKey(key);
    // The structured fields are already filled by now, so if no export text can be had, the reply
    // still carries the values and subkeys.
    if (!text) return;
    std::size_t start = 0;
    // Says the export line by line and drops empty lines; a last line without a newline is kept.
    // For "a\n\nb" the start positions are 0, 2 and 3: "a" is said, the empty line at 2 is
    // skipped, and "b" runs to the end of the text.
    while (start < text->size()) {
        auto end = text->find('\n', start);
        if (end == std::string::npos) end = text->size();
        if (end > start) r.say(text->substr(start, end - start));
        start = end + 1;
    }
}

// Like the other compile functions here, this works in two stages: the arguments are read now, and
// the returned action does the work later with a Session. The action captures its values by copy
// because this function has returned by the time it runs.
Action compileRegistryLoad(Args& a) {
    const std::string file = a.need("file");
    return [file](Session& s, Result& r) {
        // The path is resolved when the action runs, because that needs the session; messages and
        // fields keep the name as the user typed it.
        const auto loaded = host::registry::loadRegFile(s.resolvePath(file));
        if (!loaded.ok) return r.fail(file + ": " + loaded.message);
        r.fields["file"] = file;
        r.say("loaded " + file);
    };
}

Action compileRegistrySet(Args& a) {
    const std::string key = fullKey(a.need("key"));
    const std::string name = a.need("value name");
    const std::string value = a.need("value");
    return [key, name, value](Session&, Result& r) {
        std::string problem;
        if (!setRegistryValue(key, name, value, &problem)) return r.fail(problem);
        // Reads the value back, so the reply shows the type and bytes the registry now holds and
        // not the text that was typed.
        const auto stored = host::registry::readValue(key, name);
        r.fields["key"] = key;
        if (stored) r.fields["value"] = valueJson(*stored);
        r.say(key + " \"" + name + "\" set");
    };
}

// A root key's values can be deleted; the root itself cannot.
void deleteRegistryKey(Result& r, const std::string& key) {
    // The order of the three checks gives each case its own message: a malformed path, then a root
    // key, then a key that does not exist.
    if (const std::string problem = keyProblem(key); !problem.empty()) return r.fail(problem);
    if (host::registry::isRootKey(key))
        return r.fail(key + " is a root key: it cannot be deleted (delete its values or the keys below it)");
    if (!host::registry::deleteKey(key)) return r.fail("no key " + key);
    r.fields["key"] = key;
    r.say("deleted " + key);
}

void deleteRegistryValue(Result& r, const std::string& key, const std::string& name) {
    if (const std::string problem = keyProblem(key); !problem.empty()) return r.fail(problem);
    // Tested apart from deleteValue so that a missing key and a missing value under an existing
    // key are reported differently.
    if (!host::registry::keyExists(key)) return r.fail("no key " + key);
    if (!host::registry::deleteValue(key, name)) return r.fail("no value \"" + name + "\" under " + key);
    r.fields["key"] = key;
    r.fields["name"] = name;
    r.say("deleted \"" + name + "\"");
}

Action compileRegistryDelete(Args& a) {
    const std::string key = fullKey(a.need("key"));
    const auto name = a.next();
    return [key, name](Session&, Result& r) {
        // Tests whether a name was given, not whether it has any characters. An empty name still
        // means a value; only a missing name leads to deleting the whole key.
        if (name) return deleteRegistryValue(r, key, *name);
        deleteRegistryKey(r, key);
    };
}

Action compileRegistryShow(Args& a) {
    const std::string key = fullKey(a.need("key"));
    return [key](Session&, Result& r) { showKey(r, key); };
}

// Looks a name up without regard to case and returns the table's own spelling, or nullptr if it is
// not there. The pointer refers to a string literal, so it stays valid for the whole run.
const char* driverValueName(const std::string& name) {
    for (const char* v : kDriverValues) {
        if (sameText(v, name)) return v;
    }
    return nullptr;
}

// Works in four ways: no name lists the values that are set, a name alone shows one, a name with
// "delete" removes it, and a name with a number stores a REG_DWORD. Name and number are checked at
// this stage, before the action touches the registry.
Action compileConfig(Args& a) {
    const auto name = a.next();
    const auto value = a.next();
    if (name && !driverValueName(*name)) {
        std::string list;
        for (const char* v : kDriverValues) list += (list.empty() ? "" : ", ") + std::string(v);
        a.fail("unknown driver value '" + *name + "' (one of " + list + ")");
    }
    std::uint64_t number = 0;
    // Parsing happens inside the condition, so number is filled only when a value was given and it
    // is not "delete"; otherwise it stays 0 and the action does not use it.
    if (value && *value != "delete" && (!parseNumber(*value, &number) || number > 0xFFFFFFFF)) {
        a.fail("bad value '" + *value + "' (a REG_DWORD number, or delete)");
    }
    return [name, value, number](Session&, Result& r) {
        if (!name) {
            Json values = Json::object();
            for (const char* v : kDriverValues) {
                // Wrapping v in a string_view makes this compare characters; a plain == between
                // two const char pointers would compare addresses.
                const char* key = std::string_view(v) == "Default" ? kCardInterfaceKey : kDriverKey;
                const auto stored = host::registry::readValue(key, v);
                // Values that are not set are left out of both the text and the JSON, which is how
                // the list can end up empty below.
                if (!stored) continue;
                values[v] = valueJson(*stored);
                r.say(std::string(v) + " = " + (stored->type == REG_DWORD && stored->data.size() == 4
                                                    ? hexNumber(emu::ccid::readLe32(stored->data.data()))
                                                    : std::string(typeName(stored->type)) + " " + hex(stored->data)));
            }
            if (values.empty()) r.say("no driver values set: every one takes its default");
            r.fields["values"] = values;
            return;
        }
        // Turns the typed name into the table's spelling, so "clksource" is stored and reported as
        // "CLKSource".
        const char* canonical = driverValueName(*name);
        const char* key = std::string_view(canonical) == "Default" ? kCardInterfaceKey : kDriverKey;
        r.fields["name"] = canonical;
        if (!value) {
            const auto stored = host::registry::readValue(key, canonical);
            if (!stored) {
                r.fields["value"] = nullptr;
                r.say(std::string(canonical) + " is not set: the driver takes its default");
                return;
            }
            const Json v = valueJson(*stored);
            r.fields["type"] = v["type"];
            r.fields["value"] = v.contains("value") ? v["value"] : v["data"];
            r.say(std::string(canonical) + " = " + (v.contains("value") ? hexNumber(v["value"].get<std::uint32_t>())
                                                                         : std::string(typeName(stored->type)) + " " + hex(stored->data)));
            return;
        }
        if (*value == "delete") {
            // The result is not looked at: deleting a value that is not set gives the same reply
            // as deleting one that is.
            host::registry::deleteValue(key, canonical);
            r.fields["value"] = nullptr;
            r.say(std::string(canonical) + " deleted");
            return;
        }
        // The cast loses nothing, as larger numbers were refused when the command was compiled.
        host::registry::setDword(key, canonical, static_cast<std::uint32_t>(number));
        r.fields["value"] = number;
        r.say(std::string(canonical) + " = " + hexNumber(number));
    };
}

// "2.02" as major 2, minor 0x02 (two BCD digits).
bool parseVersion(const std::string& text, std::uint8_t* major, std::uint8_t* minor) {
    const auto dot = text.find('.');
    // Needs something before the first dot and exactly two characters after it: "2.2", ".02" and
    // "2.002" are all refused.
    if (dot == std::string::npos || dot == 0 || text.size() - dot - 1 != 2) return false;
    std::uint64_t m = 0;
    if (!parseNumber(text.substr(0, dot), &m) || m > 255) return false;
    // Each digit becomes one half of the minor byte: for "1.25", 2 << 4 gives 0x20, and 5 makes it
    // 0x25. Both outputs are written only after the last check, so a refused text leaves the
    // caller's defaults alone.
    const char d1 = text[dot + 1], d2 = text[dot + 2];
    if (!std::isdigit(static_cast<unsigned char>(d1)) || !std::isdigit(static_cast<unsigned char>(d2))) return false;
    *major = static_cast<std::uint8_t>(m);
    *minor = static_cast<std::uint8_t>((d1 - '0') << 4 | (d2 - '0'));
    return true;
}

// The reverse of parseVersion: major 1 and minor 0x25 give "1.25". The longest result, "255.FF",
// fits the buffer easily.
std::string versionText(std::uint8_t major, std::uint8_t minor) {
    char text[16];
    std::snprintf(text, sizeof(text), "%u.%X%X", major, minor >> 4, minor & 0x0F);
    return text;
}

// One capability bit and the word for it. The table below serves parseCapabilities, capabilityText
// and capabilityNames, so a new row reaches all three; the caps= error text in compileReaderPlug
// lists the words by hand.
struct CapabilityName {
    const char* name;
    std::uint8_t flag;
};
constexpr CapabilityName kCapabilities[] = {{"variant-a", emu::kCapVariantA},
                                            {"spi", emu::kCapSpi},
                                            {"eject", emu::kCapEject},
                                            {"reduced-clock", emu::kCapReducedClock}};

// Takes either a number, used as the whole flag byte even where bits have no name, or a
// comma-separated list of names. If a list is refused, flags may already hold the bits of the
// names before the bad one.
bool parseCapabilities(const std::string& text, std::uint8_t* flags) {
    std::uint64_t number = 0;
    if (parseNumber(text, &number)) {
        if (number > 0xFF) return false;
        *flags = static_cast<std::uint8_t>(number);
        return true;
    }
    *flags = 0;
    std::size_t start = 0;
    // The test is <= so that the piece after a trailing comma is looked at too. In "spi," the
    // second round starts at 4, the size of the text, finds an empty name and refuses it.
    while (start <= text.size()) {
        auto end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        const std::string name = text.substr(start, end - start);
        bool known = false;
        for (const auto& c : kCapabilities) {
            if (name == c.name) {
                *flags |= c.flag;
                known = true;
            }
        }
        // An empty name passes only if the whole text is empty, which means no capabilities. Names
        // must match exactly, case included.
        if (!known && !(name.empty() && text.empty())) return false;
        start = end + 1;
    }
    return true;
}

// Lists names in table order, whatever order they were typed in. Bits without a table row are not
// shown, so a mask made only of such bits reads "none", a word the list parser does not know.
std::string capabilityText(std::uint8_t flags) {
    std::string out;
    for (const auto& c : kCapabilities) {
        if (flags & c.flag) out += (out.empty() ? "" : ",") + std::string(c.name);
    }
    return out.empty() ? "none" : out;
}

Json readerJson(const PluggedReader& r) {
    const auto config = r.reader->firmware().config();
    Json j;
    j["reader"] = r.number;
    // The range covers three ports, both ends included: base 0x300 runs to 0x302.
    j["ports"] = hexNumber(r.base) + "-" + hexNumber(r.base + 2);
    j["discovery_value"] = discoveryValueName(r.number);
    j["library"] = versionText(config.libraryMajor, config.libraryMinor);
    j["firmware"] = versionText(config.firmwareMajor, config.firmwareMinor);
    j["build"] = config.firmwareBuild;
    j["capabilities"] = capabilityText(config.capabilities);
    // Present only if a raw reply was set with info=; the version fields above are reported either
    // way.
    if (config.readerInformation) j["reader_information"] = hex(*config.readerInformation);
    j["card"] = r.card.empty() ? Json(nullptr) : Json(r.card);
    return j;
}

// What the reader says about itself: its versions, or the raw reply given in their place.
std::string identityText(const emu::ReaderConfig& config) {
    if (!config.readerInformation) {
        return "firmware " + versionText(config.firmwareMajor, config.firmwareMinor) + " build " +
               std::to_string(config.firmwareBuild);
    }
    // A raw reply of no bytes differs from no raw reply at all: the first is reported here, the
    // second falls back to the versions above.
    if (config.readerInformation->empty()) return "reader information empty";
    return "reader information " + hex(*config.readerInformation);
}

std::string readerLine(const PluggedReader& r) {
    const auto config = r.reader->firmware().config();
    return "reader " + std::to_string(r.number) + " at ports " + hexNumber(r.base) + "-" + hexNumber(r.base + 2) +
           ", " + identityText(config) + ", capabilities " + capabilityText(config.capabilities) +
           (r.card.empty() ? ", slot empty" : ", card " + r.card);
}

// info=HEX: the reader-information reply as raw bytes, so that device start meets short, long
// and malformed ones.
void readReaderInformation(Args& a, emu::ReaderConfig& config) {
    const auto info = a.option("info");
    if (!info) return;
    std::string problem;
    auto bytes = parseHex(*info, &problem);
    if (!bytes) return a.fail("bad info='" + *info + "': " + problem);
    // Refuses more bytes than one reply can carry. The config is changed only after this check, so
    // a bad info= leaves it as it was.
    if (bytes->size() > emu::kMaxReplyData) {
        return a.fail("bad info=: " + std::to_string(bytes->size()) + " bytes, more than a reply carries (" +
                      std::to_string(emu::kMaxReplyData) + ")");
    }
    config.readerInformation = std::move(*bytes);
}

// Called after both plugging and unplugging, since each changes which discovery values exist. The
// gap is a warning: the command still succeeds.
void sayDiscoveryGap(Result& r) {
    const std::string gap = discoveryGapWarning();
    if (gap.empty()) return;
    r.fields["warning"] = gap;
    r.say(gap);
}

// Pairs the word typed after translate= with its mode. The table is read both ways, by
// compileReaderPlug from word to mode and by translationName from mode to word.
struct TranslationName {
    const char* name;
    host::hal::Translation mode;
};
constexpr TranslationName kTranslations[] = {{"io", host::hal::Translation::IoSpace},
                                             {"memory", host::hal::Translation::MemorySpace},
                                             {"fail", host::hal::Translation::Fail}};

const char* translationName(host::hal::Translation mode) {
    for (const auto& t : kTranslations) {
        if (t.mode == mode) return t.name;
    }
    return "?";
}

// What a driver that translates the reader's ports gets, for people.
std::string translationLine(host::hal::Translation mode) {
    // The text is added to the end of the reader's line, hence the leading semicolons and the
    // empty string for I/O space. Fail breaks out to the shared return, so the function ends with
    // a result for any mode.
    switch (mode) {
        case host::hal::Translation::IoSpace:
            return "";
        case host::hal::Translation::MemorySpace:
            return "; the bus translates its ports into memory space (the driver maps them)";
        case host::hal::Translation::Fail:
            break;
    }
    return "; the bus refuses to translate its ports";
}

Action compileReaderPlug(Args& a) {
    // Options that are not given leave the request's own defaults in place, as each field is
    // written only when its option is present.
    PlugRequest p;
    if (auto slot = a.numberOption("slot", kMaxReaders - 1)) p.slot = static_cast<unsigned>(*slot);
    // With the highest base allowed, 0xFFFC, the shown range ends at 0xFFFE and so stays within 16
    // bits.
    if (auto ports = a.numberOption("ports", 0xFFFC)) p.ports = static_cast<std::uint32_t>(*ports);
    if (auto fw = a.option("firmware"); fw && !parseVersion(*fw, &p.config.firmwareMajor, &p.config.firmwareMinor)) {
        a.fail("bad firmware='" + *fw + "' (major.minor, for example 2.02)");
    }
    if (auto lib = a.option("library"); lib && !parseVersion(*lib, &p.config.libraryMajor, &p.config.libraryMinor)) {
        a.fail("bad library='" + *lib + "' (major.minor, for example 1.03)");
    }
    if (auto build = a.numberOption("build", 255)) p.config.firmwareBuild = static_cast<std::uint8_t>(*build);
    if (auto caps = a.option("caps"); caps && !parseCapabilities(*caps, &p.config.capabilities)) {
        a.fail("bad caps='" + *caps + "' (a number, or a list of variant-a, spi, eject, reduced-clock)");
    }
    readReaderInformation(a, p.config);
    if (auto translate = a.option("translate")) {
        for (const auto& t : kTranslations) {
            if (*translate == t.name) p.translation = t.mode;
        }
        // No match in the loop leaves translation unset, and that is what marks the word as
        // unknown.
        if (!p.translation) a.fail("bad translate='" + *translate + "' (io, memory or fail)");
    }
    return [p](Session& s, Result& r) {
        const PlugOutcome plugged = s.board.plug(p);
        if (!plugged.reader) return r.fail(plugged.error);
        const unsigned slot = plugged.reader->number;
        const std::uint32_t base = plugged.reader->base;
        // Resets this slot's entry, so nothing kept for an earlier reader in the same slot carries
        // over to the new one.
        s.traceMarks[slot] = {};
        s.captureTraffic(*plugged.reader);
        // Replaces the whole fields object, so it must come before any single field is added;
        // "translate" set earlier would be lost.
        r.fields = readerJson(*plugged.reader);
        // Asked from the HAL for the port in use, because the request may have left the
        // translation unset.
        const host::hal::Translation mode = host::hal::translationAt(base);
        r.fields["translate"] = translationName(mode);
        r.say(readerLine(*plugged.reader) + "; discovery value " + discoveryValueName(slot) + " written" +
              translationLine(mode));
        if (s.driver()) r.say("the driver finds readers when it loads: unload and load it to use this one");
        sayDiscoveryGap(r);
    };
}

Action compileReaderUnplug(Args& a) {
    const auto number = a.optionalNumber("reader number", kMaxReaders - 1);
    return [number](Session& s, Result& r) {
        PluggedReader* reader = s.readerFor(number, r);
        if (!reader) return;
        // Copied out before the unplug, since the reader should not be touched through this
        // pointer afterwards and the messages still need its number.
        const unsigned n = reader->number;
        if (const std::string problem = s.board.unplug(n); !problem.empty()) return r.fail(problem);
        r.fields["reader"] = n;
        r.say("reader " + std::to_string(n) + " unplugged; discovery value " + discoveryValueName(n) + " deleted");
        sayDiscoveryGap(r);
    };
}

Action compileReaderList(Args&) {
    return [](Session& s, Result& r) {
        Json list = Json::array();
        for (const auto& reader : s.board.readers()) {
            // A slot without a reader is an empty pointer in this list and has to be skipped
            // before it is followed.
            if (!reader) continue;
            list.push_back(readerJson(*reader));
            r.say(readerLine(*reader));
        }
        if (list.empty()) r.say("no reader is plugged");
        r.fields["readers"] = list;
    };
}

Action compileCardInsert(Args& a) {
    const std::string profile = a.need("profile name or file");
    const auto number = a.numberOption("reader", kMaxReaders - 1);
    return [profile, number](Session& s, Result& r) {
        PluggedReader* reader = s.readerFor(number, r);
        if (!reader) return;
        // A built-in name stays a name; anything else is a file beside the script.
        const CardOutcome card = s.board.insertCard(reader->number, profile, s.options().baseDirectory);
        if (!card.error.empty()) return r.fail(card.error);
        r.fields["reader"] = reader->number;
        // Reports the name from the outcome, not the argument, which may have been a file path.
        r.fields["card"] = card.name;
        r.fields["kind"] = card.kind;
        r.say("card '" + card.name + "' in reader " + std::to_string(reader->number) +
              (card.description.empty() ? "" : ": " + card.description));
    };
}

Action compileCardRemove(Args& a) {
    const auto number = a.numberOption("reader", kMaxReaders - 1);
    return [number](Session& s, Result& r) {
        PluggedReader* reader = s.readerFor(number, r);
        if (!reader) return;
        // Keeps a copy of the name for the reply: an empty card field is how a reader shows an
        // empty slot, so it cannot be relied on after the removal.
        const std::string card = reader->card;
        if (const std::string problem = s.board.removeCard(reader->number); !problem.empty()) return r.fail(problem);
        r.fields["reader"] = reader->number;
        r.fields["card"] = card;
        r.say("card '" + card + "' taken out of reader " + std::to_string(reader->number));
    };
}

Action compileCardProfiles(Args&) {
    return [](Session&, Result& r) {
        Json list = Json::array();
        for (const auto& p : builtinProfiles()) {
            list.push_back({{"name", p.name}, {"description", p.description}});
            // Pads names to 22 columns so the descriptions line up: a 10-character name gets 12
            // spaces. Names of 22 or more get one space; the test also keeps the unsigned
            // subtraction from wrapping round.
            r.say(p.name + std::string(p.name.size() < 22 ? 22 - p.name.size() : 1, ' ') + p.description);
        }
        r.fields["profiles"] = list;
    };
}

}  // namespace

// The views point at string literals in kCapabilities, so they remain valid after the returned
// vector is gone.
std::vector<std::string_view> capabilityNames() {
    std::vector<std::string_view> names;
    for (const auto& c : kCapabilities) names.push_back(c.name);
    return names;
}

std::vector<CommandSpec> setupCommands() {
    // Each row joins a command's words, argument help, description and argument words to its
    // compile function. The rows are kept in step by hand: the eight options listed for "reader
    // plug" are those that compileReaderPlug and readReaderInformation read, so a new option must
    // be added in both places.
    return {
        {"registry load", "FILE", "apply a .reg file (REGEDIT4 or version 5.00)", {}, compileRegistryLoad},
        {"registry set", "KEY NAME VALUE",
         "set a value: a number (REG_DWORD), dword:XXXXXXXX, hex:.., hex(N):.. or sz:TEXT", {}, compileRegistrySet},
        {"registry delete", "KEY [NAME]", "delete a value, or a key with all below it", {}, compileRegistryDelete},
        {"registry show", "KEY", "show a key as .reg text", {}, compileRegistryShow},
        {"config", "[NAME [VALUE|delete]]", "show or set the driver's configuration values (REG_DWORD)",
         {"Default", "CLKSource", "DisableSynchronousCards", "PowerUpSynchronousFirst", "ProductionTest",
          "NoClassCheck", "GuardTime", "TA1", "ForcePPS", "MhzRequired", "PowerUpOrder", "WI", "SyncPowerUpTypes",
          "PreferedProtocolT0", "TransmitDelay"},
         compileConfig},
        {"reader plug",
         "[slot=N] [ports=0x300] [firmware=2.02] [build=7] [library=1.03] [caps=LIST] [info=HEX] "
         "[translate=io|memory|fail]",
         "plug an emulated reader and write its PC Card discovery value",
         {"slot=", "ports=", "firmware=", "build=", "library=", "caps=", "info=", "translate="}, compileReaderPlug},
        {"reader unplug", "[N]", "unplug a reader (the driver must be unloaded)", {}, compileReaderUnplug},
        {"reader list", "", "list the plugged readers", {}, compileReaderList},
        {"card insert", "PROFILE [reader=N]", "insert a card: a built-in profile by name, or a profile file",
         {"reader="}, compileCardInsert},
        {"card remove", "[reader=N]", "take the card out", {"reader="}, compileCardRemove},
        {"card profiles", "", "list the built-in card profiles", {}, compileCardProfiles},
    };
}

}  // namespace vk7310
