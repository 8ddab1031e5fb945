/*
 * Puts an emulated system together and takes it apart again. Plugging a reader leaves three traces
 * on the platform: mapped ports, a discovery value and an address translation. Unplugging takes
 * the same three back. The driver sits on top of the readers, so teardown runs from the top down:
 * handles closed, driver unloaded, readers unplugged. The slot array, the handle list and the
 * driver pointer are the state that the methods share, and a slot without a value is a free one.
 */
#include "board/board.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "board/platform_setup.h"
#include "cards/profile.h"
#include "driver/driver_entry.h"
#include "nt/clock.h"
#include "nt/io_manager.h"
#include "nt/port_bus.h"
#include "nt/registry.h"
#include "nt/verifier.h"

namespace vk7310 {
namespace {

constexpr std::uint32_t kFirstPorts = 0x300;
constexpr std::uint32_t kPortStride = 0x10;
constexpr std::uint32_t kPortCount = 3;

bool isBuiltinProfile(const std::string& name) {
    const auto builtins = builtinProfiles();
    return std::any_of(builtins.begin(), builtins.end(), [&](const BuiltinProfile& p) { return p.name == name; });
}

// "./my-card" names the file my-card.json as well as one called my-card: a path is what sets a
// file apart from a built-in name, and the extension is a formality.
std::string profileFile(const std::string& path) {
    namespace fs = std::filesystem;
    constexpr std::string_view kExtension = ".json";
    // A bare name gets no extension tried. A relative name joined to a base directory by resolve
    // already holds a '/', so "my-card" under "cards" arrives here as "cards/my-card" and does.
    if (path.find('/') == std::string::npos) return path;
    if (std::string_view(path).ends_with(kExtension)) return path;
    std::error_code error;
    // The path as written wins over the one with the extension. When neither exists it comes back
    // unchanged, so the loader is given the caller's own spelling. The error_code overloads report
    // a failed lookup as false instead of throwing.
    if (fs::exists(path, error)) return path;
    const std::string withExtension = path + std::string(kExtension);
    return fs::exists(withExtension, error) ? withExtension : path;
}

std::string portRange(std::uint32_t base) {
    char text[48];
    // The last port is inclusive: base 0x300 with three ports reads "ports 0x300-0x302".
    std::snprintf(text, sizeof(text), "ports 0x%X-0x%X", static_cast<unsigned>(base),
                  static_cast<unsigned>(base + kPortCount - 1));
    return text;
}

std::string resolve(const std::string& name, const std::string& baseDirectory) {
    if (name.empty() || name[0] == '/' || baseDirectory.empty()) return name;
    return baseDirectory + "/" + name;
}

}  // namespace

Board::Board(Options options) : options_(options) {
    // The clock is chosen through host functions, not kept in this object, and it is set before
    // any reader or driver exists on the board. endWaitsNothingCanEnd has no effect on the real
    // clock.
    if (options_.clock == Clock::Real) {
        host::useRealClock();
    } else {
        host::useVirtualClock();
        host::setEndWaitsNothingCanEnd(options_.endWaitsNothingCanEnd);
    }
    registerDriverMessages();
}

Board::~Board() {
    // The driver must go first: unplugAll does not check for it, unlike unplug. After finish both
    // calls find nothing left to do.
    unloadDriver();
    unplugAll();
}

PlugOutcome Board::plug(const PlugRequest& request) {
    unsigned slot = 0;
    if (request.slot) {
        slot = *request.slot;
        if (slot >= kMaxReaders) return {nullptr, "there is no reader slot " + std::to_string(slot)};
        if (readers_[slot]) return {nullptr, "reader " + std::to_string(slot) + " is already plugged"};
    } else {
        while (slot < kMaxReaders && readers_[slot]) ++slot;
        if (slot == kMaxReaders) return {nullptr, "every one of the 10 reader slots is taken"};
    }
    // Slot 2 gets 0x300 + 0x10 * 2 = 0x320, so its ports are 0x320-0x322. Ports given explicitly
    // may overlap another reader's, which the mapping below then refuses.
    const std::uint32_t base = request.ports.value_or(kFirstPorts + kPortStride * slot);
    emu::Reader::Options options;
    options.exchangeLogCapacity = options_.exchangeLogCapacity;
    auto reader = std::make_unique<emu::Reader>(options, request.config);
    // Mapping comes before the other registrations, so a refusal leaves no discovery value behind
    // and the slot free. The port bus keeps working with this reader after the move below, because
    // moving the unique_ptr does not move the reader itself.
    if (!host::mapPorts(base, kPortCount, *reader)) return {nullptr, portRange(base) + " are taken"};
    setDiscoveryValue(slot, portDescriptor({{base, kPortCount}}));
    // Set at every plug, so that a reader plugged before at these ports leaves no mode behind.
    host::hal::setTranslationAt(base, request.translation);
    readers_[slot] = PluggedReader{slot, base, std::move(reader), {}};
    // Points into the board's own array: valid until this slot is unplugged or the board is torn
    // down.
    return {&*readers_[slot], {}};
}

std::string Board::unplug(unsigned slot) {
    PluggedReader* r = reader(slot);
    if (!r) return "no reader " + std::to_string(slot) + " is plugged";
    // Holds for the whole board: while the driver is loaded no reader can be unplugged, whichever
    // slot is asked for.
    if (driver_) return "the driver is using the readers: unload it first";
    // The ports are unmapped while the reader still exists, since resetting the slot destroys it.
    host::unmapPorts(*r->reader);
    host::hal::setTranslationAt(r->base, std::nullopt);
    host::registry::deleteValue(kDiscoveryKey, discoveryValueName(slot));
    readers_[slot].reset();
    return {};
}

PluggedReader* Board::reader(unsigned slot) {
    if (slot >= kMaxReaders || !readers_[slot]) return nullptr;
    return &*readers_[slot];
}

// Replaces whatever card the slot holds. A profile that fails to load, or a remote one on the
// virtual clock, is refused before the reader is touched, so the old card stays in.
CardOutcome Board::insertCard(unsigned slot, const std::string& profile, const std::string& baseDirectory) {
    PluggedReader* r = reader(slot);
    if (!r) return {{}, {}, {}, "no reader " + std::to_string(slot) + " is plugged"};
    // A built-in name stays a name; anything else is a file.
    const auto loaded =
        loadProfile(isBuiltinProfile(profile) ? profile : profileFile(resolve(profile, baseDirectory)));
    if (!loaded.profile) return {{}, {}, {}, loaded.error};
    if (loaded.profile->isRemote()) {
        // On the virtual clock every wait for the program (its connection, its answers) would
        // pass at once, so nothing could be asked of the card.
        if (options_.clock != Clock::Real) {
            return {{}, {}, {}, "the remote card '" + loaded.profile->name +
                                    "' needs the real clock: its program connects and answers in real time"};
        }
        // The card in the slot may be listening on the same port: it goes first.
        r->reader->removeCard();
        r->card.clear();
        CardMaking remote = makeRemoteCard(*loaded.profile);
        // By now the old card is out, so a failure here leaves the slot empty, and the cleared
        // name says so.
        if (!remote.card) return {{}, {}, {}, remote.error};
        r->reader->insertCard(std::move(remote.card));
    } else if (loaded.profile->isMemoryCard()) {
        r->reader->insertCard(makeMemoryCard(*loaded.profile));
    } else {
        r->reader->insertCard(makeCard(*loaded.profile));
    }
    // The name comes from the loaded profile, not from the argument, which may be a path.
    // removeCard takes an empty name to mean an empty slot.
    r->card = loaded.profile->name;
    return {loaded.profile->name, loaded.profile->kind, loaded.profile->description, {}};
}

std::string Board::removeCard(unsigned slot) {
    PluggedReader* r = reader(slot);
    if (!r) return "no reader " + std::to_string(slot) + " is plugged";
    if (r->card.empty()) return "reader " + std::to_string(slot) + " has no card";
    r->reader->removeCard();
    r->card.clear();
    return {};
}

NTSTATUS Board::loadDriver() {
    if (driver_) return STATUS_OBJECT_NAME_COLLISION;
    // This name has to match kDriverName, under which the constructor registered the message
    // table.
    const auto loaded = host::io::loadDriver(DriverEntry, u"vk7310");
    driver_ = loaded.driver;
    return loaded.status;
}

// Handles are closed before the unload and even when no driver is loaded. The cleared list and
// pointer make a second call harmless.
void Board::unloadDriver() {
    for (auto handle : handles_) host::io::close(handle);
    handles_.clear();
    if (!driver_) return;
    host::io::unloadDriver(driver_);
    driver_ = nullptr;
}

std::u16string Board::readerLink(unsigned unit) {
    const std::string name = "\\\\.\\SCReader" + std::to_string(unit);
    return std::u16string(name.begin(), name.end());
}

host::io::OpenResult Board::open(std::u16string_view link) {
    const auto opened = host::io::open(link);
    if (NT_SUCCESS(opened.status)) handles_.push_back(opened.handle);
    return opened;
}

NTSTATUS Board::close(host::io::Handle handle) {
    // Forgotten first, so that unloadDriver does not close the handle a second time.
    std::erase(handles_, handle);
    return host::io::close(handle);
}

// Undoes what plug registered, in the same order as unplug; a new registration in plug needs its
// counterpart in both. Callers unload the driver beforehand.
void Board::unplugAll() {
    for (auto& r : readers_) {
        if (!r) continue;
        host::unmapPorts(*r->reader);
        host::hal::setTranslationAt(r->base, std::nullopt);
        host::registry::deleteValue(kDiscoveryKey, discoveryValueName(r->number));
        r.reset();
    }
}

std::vector<std::string> Board::finish() {
    unloadDriver();
    unplugAll();
    // Runs after both teardown steps, so the checks see the platform without the driver and the
    // board's readers.
    host::verifier::checkQuiescent();
    std::vector<std::string> findings;
    for (const auto& v : host::verifier::takeViolations()) {
        findings.push_back(std::string(host::verifier::checkName(v.check)) + ": " + v.detail);
    }
    return findings;
}

// Goes by the registry, not by a board's slots, so values written by hand count too. With values
// for slots 0, 1 and 3, the first missing is 2 and the list holds only VSKDRV043.
std::string discoveryGapWarning() {
    std::vector<unsigned> present;
    std::optional<unsigned> firstMissing;
    for (unsigned slot = 0; slot < kMaxReaders; ++slot) {
        if (host::registry::readValue(kDiscoveryKey, discoveryValueName(slot))) {
            if (firstMissing) present.push_back(slot);
        } else if (!firstMissing) {
            firstMissing = slot;
        }
    }
    // Slots are listed only after a gap was seen, so past this line firstMissing has a value. With
    // all ten present, or none after the first gap, the list is empty.
    if (present.empty()) return {};
    std::string list;
    for (unsigned slot : present) list += (list.empty() ? "" : ", ") + discoveryValueName(slot);
    return "warning: no discovery value " + discoveryValueName(*firstMissing) +
           ": the driver stops looking at the first missing one, so it will not find " + list +
           " (plug a reader at slot=" + std::to_string(*firstMissing) + ")";
}

}  // namespace vk7310
