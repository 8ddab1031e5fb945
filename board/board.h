// A board: the platform with emulated readers plugged into its port bus, the discovery values
// the PC Card support writes for them, cards in their slots by profile, and the driver loaded
// through DriverEntry with the handles opened to its readers. The tool, the tests, the
// benchmarks and the PC/SC handler assemble the same system through it. It prints nothing:
// every refusal comes back as a status or a message for the caller to show.
#pragma once

#include <ntddk.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "emu/reader/reader.h"
#include "nt/caller.h"
#include "nt/hal_resources.h"

namespace vk7310 {

inline constexpr unsigned kMaxReaders = 10;  // the discovery values the driver looks for

struct PluggedReader {
    unsigned number = 0;  // its discovery slot: the value "VSKDRV04", "VSKDRV041", ...
    std::uint32_t base = 0;
    std::unique_ptr<emu::Reader> reader;
    std::string card;  // the profile of the card in the slot, empty with none
};

struct PlugRequest {
    std::optional<unsigned> slot;       // the first free one unless given
    std::optional<std::uint32_t> ports;  // 0x300 + 0x10 * slot unless given
    emu::ReaderConfig config;
    std::optional<host::hal::Translation> translation;  // the bus's default unless given
};

// The reader plugged, or why none was (then `reader` is null).
struct PlugOutcome {
    PluggedReader* reader = nullptr;
    std::string error;
};

// The card put in, or why none was (then `name` is empty).
struct CardOutcome {
    std::string name;
    std::string kind;
    std::string description;
    std::string error;
};

class Board {
public:
    enum class Clock { Virtual, Real };
    struct Options {
        Clock clock = Clock::Virtual;
        // On the virtual clock a caller's wait that nothing can end ends at once instead of
        // blocking for ever (for a process whose only outside thread is the board's user).
        bool endWaitsNothingCanEnd = false;
        std::size_t exchangeLogCapacity = 4096;
    };

    explicit Board(Options options);
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    PlugOutcome plug(const PlugRequest& request);
    // Empty on success, else why not: no such reader, or the driver is using it.
    std::string unplug(unsigned slot);
    PluggedReader* reader(unsigned slot);
    std::array<std::optional<PluggedReader>, kMaxReaders>& readers() { return readers_; }

    // `profile` is a built-in profile's name, or a profile file ("x" or "x.json" once it holds
    // a '/'); a relative file is taken from `baseDirectory` when that is not empty.
    CardOutcome insertCard(unsigned slot, const std::string& profile, const std::string& baseDirectory = {});
    // Empty on success, else why not.
    std::string removeCard(unsigned slot);

    // DriverEntry's status; the driver stays loaded only when it succeeded. Refused with
    // STATUS_OBJECT_NAME_COLLISION while it is loaded, as a second load of the name is.
    NTSTATUS loadDriver();
    // Closes what the board opened, then unloads; nothing when it is not loaded.
    void unloadDriver();
    PDRIVER_OBJECT driver() const { return driver_; }

    // "\\.\SCReaderN", the link of the reader the driver made for slot N's unit.
    static std::u16string readerLink(unsigned unit);
    host::io::OpenResult open(std::u16string_view link);
    NTSTATUS close(host::io::Handle handle);

    // Unloads the driver, unplugs every reader, runs the verifier's final checks and returns
    // its findings, each as "check: detail". The board is empty after it, and may be used again.
    std::vector<std::string> finish();

private:
    void unplugAll();

    Options options_;
    std::array<std::optional<PluggedReader>, kMaxReaders> readers_;
    std::vector<host::io::Handle> handles_;
    PDRIVER_OBJECT driver_ = nullptr;
};

// Why the driver will not find every plugged reader: a warning when the discovery values have
// a gap (the driver stops at the first missing one); empty when they do not.
std::string discoveryGapWarning();

}  // namespace vk7310
