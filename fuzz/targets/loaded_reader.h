// The driver loaded with one reader and a card of a profile, opened, for the targets that fuzz
// what reaches the driver from the reader while requests run. Loading the driver costs far more
// than an input, so the fuzzer keeps one system for the process and puts it back to a known
// state before every input (the card powered again from cold); after every input the verifier
// must have found nothing and the pool must hold the blocks it held before. The suite's replay
// gives each input a system of its own and finishes it, so that nothing is loaded between
// targets.
#pragma once

#include <smclib.h>

#include <memory>
#include <span>
#include <string>
#include <vector>

#include "board/board.h"
#include "fuzz_target.h"
#include "nt/caller.h"
#include "nt/pool.h"
#include "nt/verifier.h"

namespace vkfuzz {

using Bytes = std::vector<std::uint8_t>;

class LoadedReader {
public:
    // `capabilities`: the reader's, as its configuration gives them (emu::kCap*).
    LoadedReader(const char* profile, std::uint8_t capabilities)
        : board_(vk7310::Board::Options{vk7310::Board::Clock::Virtual, true, 64}) {
        const std::string error = assemble(profile, capabilities);
        if (!error.empty()) fail(error);
    }
    ~LoadedReader() {
        for (const auto& finding : board_.finish()) fail("verifier: " + finding);
    }
    LoadedReader(const LoadedReader&) = delete;
    LoadedReader& operator=(const LoadedReader&) = delete;

    emu::Reader& reader() { return *board_.reader(0)->reader; }
    std::shared_ptr<emu::Card> card() { return reader().slot().card(); }

    host::io::IoResult control(ULONG code, std::span<const std::uint8_t> input, std::size_t output) {
        return host::io::deviceIoControl(handle_, code, input, output);
    }
    host::io::IoResult power(ULONG how) { return control(IOCTL_SMARTCARD_POWER, ulongBytes(how), 64); }

    // A card of `profile` as it comes new in the place of the one in the slot, each change
    // seen by the driver; empty on success, else why not.
    std::string insertFreshCard(const char* profile) {
        if (!board_.reader(0)->card.empty()) {
            const std::string removed = board_.removeCard(0);
            if (!removed.empty()) return removed;
            control(IOCTL_SMARTCARD_IS_ABSENT, {}, 0);
        }
        const auto card = board_.insertCard(0, profile);
        if (!card.error.empty()) return "no card: " + card.error;
        control(IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
        return {};
    }

    // Runs `body` on the system, kept or fresh as the build wants (see above).
    template <class Body>
    static void run(const char* profile, std::uint8_t capabilities, Body body) {
#ifdef VK_LIBFUZZER
        static std::unique_ptr<LoadedReader> kept;
        static std::size_t poolBaseline = 0;
        if (!kept) {
            kept = std::make_unique<LoadedReader>(profile, capabilities);
            poolBaseline = host::pool::liveBlocks().size();
        }
        body(*kept);
        for (const auto& v : host::verifier::takeViolations())
            fail(std::string(profile) + ": verifier: " + host::verifier::checkName(v.check) + ": " + v.detail);
        if (host::pool::liveBlocks().size() != poolBaseline) fail(std::string(profile) + ": pool blocks left behind");
#else
        {
            LoadedReader fresh(profile, capabilities);
            body(fresh);
        }
        expectPlatformClean(profile);
#endif
    }

private:
    std::string assemble(const char* profile, std::uint8_t capabilities) {
        // The time a reply waits for its card traffic only makes each input slower here.
        vk7310::PlugRequest plug;
        plug.config.wireTime = false;
        plug.config.capabilities = capabilities;
        const auto plugged = board_.plug(plug);
        if (plugged.reader == nullptr) return "no reader plugged: " + plugged.error;
        const auto card = board_.insertCard(0, profile);
        if (!card.error.empty()) return "no card: " + card.error;
        if (board_.loadDriver() != STATUS_SUCCESS) return "the driver did not load";
        const auto opened = board_.open(vk7310::Board::readerLink(0));
        if (opened.status != STATUS_SUCCESS) return "the reader did not open";
        handle_ = opened.handle;
        // The card tracking sees the card before the first power request.
        control(IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
        return {};
    }

    vk7310::Board board_;
    host::io::Handle handle_ = 0;
};

}  // namespace vkfuzz
