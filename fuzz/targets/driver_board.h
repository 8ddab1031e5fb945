// What the targets that drive the loaded driver share: the system on the virtual clock (readers,
// the driver loaded, a link open), put back into one known state before each input, requests
// sent as an application sends them, and the checks every completion must pass whatever the
// request was.
#pragma once

#include <fcntl.h>
#include <ntddk.h>
#include <sched.h>
#include <smclib.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "board/board.h"
#include "cards/profile.h"
#include "fuzz_target.h"
#include "nt/caller.h"
#include "nt/clock.h"
#include "nt/event_log.h"
#include "nt/pool.h"
#include "nt/verifier.h"
#include "records/device_extension.h"

namespace vkfuzz {

// How long a request may stay pending before it is cancelled. A presence wait that nothing
// answers is the only request that may pend; everything else completes within its reply
// time-outs, which a second of platform time does not reach when the reader answers at once.
inline constexpr host::Nanos kPendingLimit = 2 * host::kSecond;
// A request that the fuzzed reader stalls may use every retry of the transport; that is long on
// the platform's clock and nothing in real time.
inline constexpr host::Nanos kStalledLimit = 600 * host::kSecond;

inline std::string hex(std::uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof(text), "0x%X", static_cast<unsigned>(value));
    return text;
}

// A transmit request: the SCARD_IO_REQUEST header naming `protocol`, then the APDU.
inline std::vector<std::uint8_t> transmitBytes(std::uint32_t protocol, std::span<const std::uint8_t> apdu) {
    std::vector<std::uint8_t> bytes = ulongBytes(protocol);
    for (std::uint8_t b : ulongBytes(sizeof(SCARD_IO_REQUEST))) bytes.push_back(b);
    for (std::uint8_t b : apdu) bytes.push_back(b);
    return bytes;
}

inline bool mayStayPending(ULONG code) {
    return code == IOCTL_SMARTCARD_IS_PRESENT || code == IOCTL_SMARTCARD_IS_ABSENT;
}

// Sends one request and checks what every completion must hold: it completes (a presence wait
// may instead be cancelled, and then completes as cancelled), and its Information never exceeds
// the reply buffer. Returns the result, or nothing when a check failed.
inline std::optional<host::io::IoResult> sendChecked(host::io::Handle handle, ULONG code,
                                                     std::span<const std::uint8_t> input, std::size_t outputSize,
                                                     host::Nanos limit = kPendingLimit) {
    auto request = host::io::deviceIoControlOverlapped(handle, code, input, outputSize);
    if (!request.wait(limit)) {
        if (!mayStayPending(code)) {
            fail("request " + hex(code) + " still pending after its limit");
            request.cancel();
            request.wait();
            return std::nullopt;
        }
        request.cancel();
        if (!request.wait(kPendingLimit)) {
            fail("a cancelled presence wait did not complete");
            return std::nullopt;
        }
        if (request.result().status != STATUS_CANCELLED) {
            fail("a cancelled presence wait completed with " + hex(request.result().status));
        }
    }
    auto result = request.result();
    if (result.status == STATUS_PENDING) {
        fail("request " + hex(code) + " completed with STATUS_PENDING");
        return std::nullopt;
    }
    if (result.information > outputSize) {
        fail("request " + hex(code) + ": Information " + std::to_string(result.information) +
             " beyond a reply buffer of " + std::to_string(outputSize));
        return std::nullopt;
    }
    return result;
}


// What goes into a reader's slot for an input: a built-in profile's card (none for an empty
// name), or a card the target made itself.
struct CardChoice {
    std::string profile;
    std::shared_ptr<emu::Card> card;
};

// The driver's state of one device as far as it decides how the next requests go: the reader's
// record and the library's record, less what differs between two loads that behave alike (the
// addresses of buffers, threads and callbacks, the timer's absolute due time, the scratch of
// the last request).
inline std::vector<std::uint8_t> deviceState(const DEVICE_EXTENSION& device) {
    READER_EXTENSION reader;
    std::memcpy(&reader, device.SmartcardExtension.ReaderExtension, sizeof(reader));
    auto* bytes = reinterpret_cast<std::uint8_t*>(&reader);
    const auto clear = [bytes](std::size_t offset, std::size_t length) { std::memset(bytes + offset, 0, length); };
    clear(offsetof(READER_EXTENSION, TrackingThread), sizeof(PETHREAD));
    clear(offsetof(READER_EXTENSION, ResyncTimer), sizeof(KTIMER));
    clear(offsetof(READER_EXTENSION, ResyncDpc), sizeof(KDPC));

    SMARTCARD_EXTENSION smartcard = device.SmartcardExtension;
    smartcard.IoRequest = {};
    smartcard.MajorIoControlCode = 0;
    smartcard.MinorIoControlCode = 0;
    smartcard.OsData = nullptr;
    smartcard.ReaderExtension = nullptr;
    smartcard.SmartcardReply.Buffer = nullptr;
    smartcard.SmartcardReply.BufferLength = 0;
    smartcard.SmartcardRequest.Buffer = nullptr;
    smartcard.SmartcardRequest.BufferLength = 0;
    smartcard.T1.ReplyData = nullptr;
    smartcard.PerfInfo = nullptr;
    smartcard.ReaderCapabilities.DataRatesSupported.List = nullptr;
    smartcard.ReaderCapabilities.CLKFrequenciesSupported.List = nullptr;
    std::memset(smartcard.ReaderFunction, 0, sizeof(smartcard.ReaderFunction));

    // Sized first and copied into: GCC 12 sees an insert after a construction from a range as a
    // write out of bounds (-Warray-bounds) where there is none.
    std::vector<std::uint8_t> state(sizeof(reader) + sizeof(smartcard));
    std::memcpy(state.data(), bytes, sizeof(reader));
    std::memcpy(state.data() + sizeof(reader), &smartcard, sizeof(smartcard));
    state.push_back(device.Unloading);
    for (std::uint8_t b : ulongBytes(static_cast<std::uint32_t>(device.IoCount))) state.push_back(b);
    return state;
}

// Where in deviceState's bytes the driver keeps what it knows of the card in the slot: the slot
// states card tracking saw last, what the last power-up and its ATR left (the summary, the
// parameter blocks, the voltage, the speed, the active memory-card interface), the last reply's
// time-out and error, and the library's card capabilities and protocol state. A card taken out
// leaves them stale, and the driver sets them all again when it powers a card up. With them goes
// the sequence number of the next command: a reply is taken only with its command's number, so
// an input that rewrites replies must meet the numbers a fresh load sends (the reader just
// echoes them). Put back to a fresh load's bytes they make the device's state that load's state,
// byte for byte; a difference anywhere else (a vendor setting, the resync timer armed) needs a
// fresh load.
struct StateRange {
    std::size_t first;
    std::size_t length;
};

#define VKFUZZ_READER_RANGE(from, to) \
    StateRange { offsetof(READER_EXTENSION, from), offsetof(READER_EXTENSION, to) + sizeof(READER_EXTENSION::to) - offsetof(READER_EXTENSION, from) }
#define VKFUZZ_LIBRARY_RANGE(field) \
    StateRange { sizeof(READER_EXTENSION) + offsetof(SMARTCARD_EXTENSION, field), sizeof(SMARTCARD_EXTENSION::field) }

inline const std::array<StateRange, 13> kCardSession = {
    VKFUZZ_READER_RANGE(bSeq, bSeq),
    VKFUZZ_READER_RANGE(PreviousIccStatus, CurrentIccStatus),
    VKFUZZ_READER_RANGE(AtrTA2Present, PowerUpVoltage),
    VKFUZZ_READER_RANGE(HighSpeedCard, HighSpeedCard),
    VKFUZZ_READER_RANGE(SyncCardActive, I2cCommandSupported),
    VKFUZZ_READER_RANGE(ReplyTimeout, ReplyTimeout),
    VKFUZZ_READER_RANGE(PowerOnForProtocol, LastCCIDError),
    VKFUZZ_READER_RANGE(SPICardActive, SPICardActive),
    VKFUZZ_LIBRARY_RANGE(CardCapabilities),
    VKFUZZ_LIBRARY_RANGE(LastError),
    StateRange{sizeof(READER_EXTENSION) + offsetof(SMARTCARD_EXTENSION, ReaderCapabilities) +
                   offsetof(SCARD_READER_CAPABILITIES, CurrentState),
               sizeof(ULONG)},
    VKFUZZ_LIBRARY_RANGE(T0),
    VKFUZZ_LIBRARY_RANGE(T1),
};

#undef VKFUZZ_READER_RANGE
#undef VKFUZZ_LIBRARY_RANGE

inline bool inCardSession(std::size_t offset) {
    for (const StateRange& r : kCardSession) {
        if (offset >= r.first && offset < r.first + r.length) return true;
    }
    return false;
}

// Writes `baseline`'s card-session bytes into the device's records, when they are all that
// differs from `state`; false (and nothing written) when anything else does.
inline bool restoreCardSession(DEVICE_EXTENSION& device, const std::vector<std::uint8_t>& state,
                               const std::vector<std::uint8_t>& baseline) {
    if (state.size() != baseline.size()) return false;
    for (std::size_t i = 0; i < state.size(); ++i) {
        if (state[i] != baseline[i] && !inCardSession(i)) return false;
    }
    auto* reader = reinterpret_cast<std::uint8_t*>(device.SmartcardExtension.ReaderExtension);
    auto* library = reinterpret_cast<std::uint8_t*>(&device.SmartcardExtension);
    for (const StateRange& r : kCardSession) {
        if (r.first < sizeof(READER_EXTENSION)) {
            std::memcpy(reader + r.first, baseline.data() + r.first, r.length);
        } else {
            std::memcpy(library + (r.first - sizeof(READER_EXTENSION)), baseline.data() + r.first, r.length);
        }
    }
    return true;
}

// A system kept for the whole of a fuzzing process, so that an input costs its own requests and
// not a driver's load and unload: readers plugged once (one with the SPI port, one without, as
// the profiles ask), the driver loaded once. Each input first puts its reader back into one known
// state, the same that a process's first input finds:
//   - the reader's replies pass unchanged again and its faults are cleared;
//   - its card is taken out and the driver's card tracking has seen the slot empty, so that the
//     tracking thread stands at the same point of its period whatever the last input did;
//   - the firmware is put back to its state after the driver's start, the register interface
//     to its power-on state;
//   - a fresh card goes in and card tracking has seen it;
//   - the driver's state of the device (deviceState) is the one it had there after a fresh
//     load. When it is not (a vendor setting, a power-up's leftovers, anything the input changed
//     for later), the driver is unloaded, its final checks run, and the system is built again.
// After the input its link is closed, the verifier's findings are taken and the pool's live
// blocks compared with those after the load. So an input gives what it gives as the first input
// of a process, and a finding replayed alone reproduces.
class PersistentSystem {
public:
    // The system for this process, made at the first call with the readers `profiles` need.
    static PersistentSystem& instance(const std::vector<std::string>& profiles) {
        static PersistentSystem* system = [&profiles] {
            keepToOneProcessor();
            kept_ = new PersistentSystem(profiles);
            // Taken apart when the process exits, before the platform's own statics (made
            // before this) and before the leak check at the exit: the driver's threads end, and
            // the final checks run once more.
            std::atexit(&tearDownAtExit);
            return kept_;
        }();
        return *system;
    }

    // Puts the reader that serves `choice` back into the known state with that card and opens
    // its link. 0 (after fail()) when that could not be done.
    host::io::Handle begin(const CardChoice& choice) {
        const unsigned slot = slotFor(choice.profile);
        const std::string key = std::to_string(slot) + ":" + (choice.card ? "own card" : choice.profile);
        const auto baseline = baselines_.find(key);
        if (baseline == baselines_.end() && !fresh_) rebuild();
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (!built_) return 0;
            const bool known = prepare(slot, choice);
            const std::vector<std::uint8_t> state = known ? stateOf(slot) : std::vector<std::uint8_t>{};
            fresh_ = false;
            auto found = baselines_.find(key);
            if (known && found == baselines_.end()) {
                baselines_.emplace(key, state);
                return handle_;
            }
            if (known && found->second == state) return handle_;
            if (known && attempt == 0 && restoreCardSession(*deviceOf(slot), state, found->second)) return handle_;
            if (attempt == 1) {
                fail(known ? "the driver's state after a fresh load differs from the first load's"
                           : "a freshly loaded driver did not see the card in the slot");
                return 0;
            }
            rebuild();
        }
        return 0;
    }

    // After the input: its link closed, the verifier's findings and the pool's live blocks
    // checked.
    void end() {
        clearFaults();
        if (handle_ != 0) board_.close(handle_);
        handle_ = 0;
        letGoOfTheInputsMemory();
        for (const auto& v : host::verifier::takeViolations()) {
            fail(std::string("verifier: ") + host::verifier::checkName(v.check) + ": " + v.detail);
        }
        const auto live = liveBlocks();
        if (live != liveAfterLoad_) {
            fail("the pool holds " + std::to_string(live.first) + " blocks (" + std::to_string(live.second) +
                 " bytes), " + std::to_string(liveAfterLoad_.first) + " (" + std::to_string(liveAfterLoad_.second) +
                 ") after the load");
            rebuild();
        }
    }

    // Unloads the driver and unplugs the readers; the verifier's findings.
    std::vector<std::string> finish() {
        built_ = false;
        handle_ = 0;
        return board_.finish();
    }

    emu::Reader& reader(unsigned slot) { return *board_.reader(slot)->reader; }
    unsigned slotFor(const std::string& profile) const { return spiSlot_ && profile.starts_with("spi") ? 1 : 0; }

    // The readers `profiles` need, the driver loaded.
    explicit PersistentSystem(const std::vector<std::string>& profiles) : board_(options()) {
        for (const auto& p : profiles) spiSlot_ = spiSlot_ || p.starts_with("spi");
        host::setVirtualPollQuantum(kPollQuantum);
        build();
    }
    ~PersistentSystem() { host::setVirtualPollQuantum(pollQuantumBefore_); }
    PersistentSystem(const PersistentSystem&) = delete;
    PersistentSystem& operator=(const PersistentSystem&) = delete;

private:
    // On the virtual clock one platform thread runs at a time, so the system can use one
    // processor and no more; kept to one, the platform threads (all started after this, so they
    // inherit it) hand the processor to one another by a switch on that processor instead of a
    // wake-up sent to another, which makes a fuzzing process several times faster. Fuzzing
    // processes started together would often find themselves on the same processor, so each
    // claims its own, from the one it runs on.
    static void keepToOneProcessor() {
        cpu_set_t allowed;
        if (sched_getaffinity(0, sizeof(allowed), &allowed) != 0) return;
        const int first = std::max(sched_getcpu(), 0);
        for (int i = 0; i < CPU_SETSIZE; ++i) {
            const int cpu = (first + i) % CPU_SETSIZE;
            if (!CPU_ISSET(cpu, &allowed) || !claimProcessor(cpu)) continue;
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(cpu, &set);
            sched_setaffinity(0, sizeof(set), &set);
            return;
        }
    }
    // A lock on a file named for the processor, held until the process ends.
    static bool claimProcessor(int cpu) {
        const std::string path = "/tmp/vk7310-fuzz-cpu" + std::to_string(cpu) + ".lock";
        const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0) return true;  // nobody can tell: take it
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        close(fd);
        return false;
    }

    static vk7310::Board::Options options() {
        vk7310::Board::Options options;
        options.clock = vk7310::Board::Clock::Virtual;
        options.endWaitsNothingCanEnd = true;
        options.exchangeLogCapacity = 64;
        return options;
    }

    static void tearDownAtExit() {
        for (const std::string& finding : kept_->finish()) fail("verifier at the end: " + finding);
        delete kept_;
        kept_ = nullptr;
    }

    void build() {
        built_ = false;
        for (std::uint8_t capabilities : {std::uint8_t{0}, emu::kCapSpi}) {
            if (capabilities == emu::kCapSpi && !spiSlot_) break;
            vk7310::PlugRequest request;
            request.config.capabilities = capabilities;
            if (!board_.plug(request).reader) return fail("no reader could be plugged");
        }
        if (board_.loadDriver() != STATUS_SUCCESS) return fail("the driver did not load");
        for (unsigned slot = 0; slot < readerCount(); ++slot) firmware_[slot] = reader(slot).firmware().snapshot();
        liveAfterLoad_ = liveBlocks();
        built_ = true;
        fresh_ = true;
    }

    // The driver's final checks, then the same system again.
    void rebuild() {
        handle_ = 0;
        for (const std::string& finding : board_.finish()) fail("verifier: " + finding);
        build();
    }

    unsigned readerCount() const { return spiSlot_ ? 2 : 1; }

    void clearFaults() {
        for (unsigned slot = 0; slot < readerCount(); ++slot) {
            auto& registers = reader(slot).registers();
            registers.setReplyRewriter({});
            registers.clearFaults();
            reader(slot).firmware().clearReplyFaults();
        }
    }

    // The input's card, the reader's records of its traffic and the event log's entries go
    // with the input, so that what the input allocated is freed within it: libFuzzer takes an
    // input that leaves more blocks allocated than it found for a leak to look for, and each such
    // look is a run of its own and a scan of the whole heap. The next input's card tracking
    // still sees the slot empty before its card goes in.
    void letGoOfTheInputsMemory() {
        for (unsigned slot = 0; slot < readerCount(); ++slot) {
            emu::Reader& r = reader(slot);
            r.removeCard();
            r.registers().clearExchanges();
            r.registers().takeEvents();
            r.registers().takeMisuse();
        }
        host::eventlog::clear();
    }

    // False when card tracking did not see the slot as it was made.
    bool prepare(unsigned slot, const CardChoice& choice) {
        clearFaults();
        const auto opened = board_.open(vk7310::Board::readerLink(slot));
        if (opened.status != STATUS_SUCCESS) return false;
        handle_ = opened.handle;
        emu::Reader& r = reader(slot);
        r.removeCard();
        if (!awaitTracking(IOCTL_SMARTCARD_IS_ABSENT)) return false;
        r.registers().reset();
        r.firmware().restore(firmware_[slot]);
        if (choice.card) {
            r.insertCard(choice.card);
        } else if (!choice.profile.empty()) {
            if (!insertProfileCard(r, choice.profile)) return false;
        } else {
            return true;
        }
        return awaitTracking(IOCTL_SMARTCARD_IS_PRESENT);
    }

    // A fresh card of the built-in profile; each profile is read once.
    bool insertProfileCard(emu::Reader& r, const std::string& name) {
        auto known = profiles_.find(name);
        if (known == profiles_.end()) {
            auto loaded = vk7310::loadProfile(name);
            if (!loaded.profile || loaded.profile->isRemote()) {
                fail("the built-in profile " + name + " made no card");
                return false;
            }
            known = profiles_.emplace(name, std::move(*loaded.profile)).first;
        }
        const vk7310::CardProfile& profile = known->second;
        if (profile.isMemoryCard()) {
            r.insertCard(vk7310::makeMemoryCard(profile));
        } else {
            r.insertCard(vk7310::makeCard(profile));
        }
        return true;
    }

    bool awaitTracking(ULONG code) {
        auto request = host::io::deviceIoControlOverlapped(handle_, code, {}, 0);
        if (request.wait(kPendingLimit)) return request.result().status == STATUS_SUCCESS;
        request.cancel();
        request.wait();
        return false;
    }

    DEVICE_EXTENSION* deviceOf(unsigned slot) const {
        for (PDEVICE_OBJECT d = board_.driver() ? board_.driver()->DeviceObject : nullptr; d; d = d->NextDevice) {
            auto* device = static_cast<DEVICE_EXTENSION*>(d->DeviceExtension);
            const PREADER_EXTENSION reader = device->SmartcardExtension.ReaderExtension;
            if (reader && reader->SlotNumber == slot) return device;
        }
        return nullptr;
    }

    std::vector<std::uint8_t> stateOf(unsigned slot) const {
        const DEVICE_EXTENSION* device = deviceOf(slot);
        return device ? deviceState(*device) : std::vector<std::uint8_t>{};
    }

    static std::pair<std::size_t, std::size_t> liveBlocks() {
        std::pair<std::size_t, std::size_t> live{0, 0};
        for (const auto& tag : host::pool::allStats()) {
            live.first += tag.liveBlocks;
            live.second += tag.liveBytes;
        }
        return live;
    }

    // A reply the fuzzed reader delays by seconds, or stalls through every retry, is waited out
    // by polling a timer, and a poll consumes at most the poll quantum: at the default 1 ms such
    // an input costs tens of thousands of polls. 10 ms makes it a tenth of that; waits shorter
    // than that are as precise as before (a poll's step starts at 1 us after each timer set), and
    // a reply that comes within 10 ms before a deadline of a second or more is taken as late.
    static constexpr host::Nanos kPollQuantum = 10 * host::kMillisecond;

    static inline PersistentSystem* kept_ = nullptr;  // the fuzzing process's system

    host::Nanos pollQuantumBefore_ = host::virtualPollQuantum();
    vk7310::Board board_;
    bool spiSlot_ = false;
    bool built_ = false;
    bool fresh_ = false;  // no input has run since the last build
    host::io::Handle handle_ = 0;
    std::array<emu::Firmware::Snapshot, 2> firmware_;
    std::pair<std::size_t, std::size_t> liveAfterLoad_{0, 0};
    std::map<std::string, std::vector<std::uint8_t>> baselines_;
    std::map<std::string, vk7310::CardProfile> profiles_;
};

// One reader with the chosen card in its slot, the driver loaded and the reader's link open,
// for one input. In the fuzzing build it is the process's persistent system put back into its
// known state. The ordinary builds replay the corpora with a check after each target that
// nothing is left loaded, so there each input gets a system of its own, which takes the same
// steps as a fuzzing process's first input and is torn down, with the final checks, at the end.
class DriverBoard {
public:
    DriverBoard(const std::vector<std::string>& profiles, const CardChoice& choice) {
#ifdef VK_LIBFUZZER
        system_ = &PersistentSystem::instance(profiles);
#else
        owned_ = std::make_unique<PersistentSystem>(profiles);
        system_ = owned_.get();
#endif
        slot_ = system_->slotFor(choice.profile);
        handle_ = system_->begin(choice);
    }
    ~DriverBoard() {
        system_->end();
        if (!owned_) return;
        for (const std::string& finding : owned_->finish()) fail("verifier: " + finding);
        expectPlatformClean("after the input");
    }
    DriverBoard(const DriverBoard&) = delete;
    DriverBoard& operator=(const DriverBoard&) = delete;

    bool ready() const { return handle_ != 0; }
    host::io::Handle handle() const { return handle_; }
    emu::Reader& reader() { return system_->reader(slot_); }

private:
    std::unique_ptr<PersistentSystem> owned_;
    PersistentSystem* system_ = nullptr;
    unsigned slot_ = 0;
    host::io::Handle handle_ = 0;
};

}  // namespace vkfuzz
