// What the targets that drive the loaded driver share: one reader on a board of its own on the
// virtual clock, the driver loaded and its link open, requests sent as an application sends
// them, and the checks every completion must pass whatever the request was.
#pragma once

#include <ntddk.h>
#include <smclib.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "board/board.h"
#include "fuzz_target.h"
#include "nt/caller.h"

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

inline std::vector<std::uint8_t> ulongBytes(std::uint32_t value) {
    std::vector<std::uint8_t> bytes;
    for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(value >> shift));
    return bytes;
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

// One reader with `profile`'s card in its slot (none for an empty profile), the driver loaded
// and the reader's link open. Its destructor tears all of it down and fails on anything the
// verifier found or the pool still holds, so that every input leaves the platform as it found it.
class DriverBoard {
public:
    // An SPI card is found only by a reader with the SPI port.
    explicit DriverBoard(const std::string& profile) : board_(options()) {
        if (!plug(profile.starts_with("spi") ? emu::kCapSpi : 0)) return;
        if (!profile.empty() && !board_.insertCard(0, profile).error.empty()) {
            fail("the built-in profile " + profile + " made no card");
            return;
        }
        start();
    }
    // With a card made by the target itself.
    explicit DriverBoard(std::shared_ptr<emu::Card> card) : board_(options()) {
        if (!plug(0)) return;
        board_.reader(0)->reader->insertCard(std::move(card));
        start();
    }
    ~DriverBoard() {
        for (const std::string& finding : board_.finish()) fail("verifier: " + finding);
        expectPlatformClean("after the input");
    }
    DriverBoard(const DriverBoard&) = delete;
    DriverBoard& operator=(const DriverBoard&) = delete;

    bool ready() const { return handle_ != 0; }
    host::io::Handle handle() const { return handle_; }
    emu::Reader& reader() { return *board_.reader(0)->reader; }

private:
    static vk7310::Board::Options options() {
        vk7310::Board::Options options;
        options.clock = vk7310::Board::Clock::Virtual;
        options.endWaitsNothingCanEnd = true;
        options.exchangeLogCapacity = 64;
        return options;
    }
    bool plug(std::uint8_t capabilities) {
        vk7310::PlugRequest request;
        request.config.capabilities = capabilities;
        if (board_.plug(request).reader) return true;
        fail("no reader could be plugged");
        return false;
    }
    void start() {
        if (board_.loadDriver() != STATUS_SUCCESS) {
            fail("the driver did not load");
            return;
        }
        const auto opened = board_.open(vk7310::Board::readerLink(0));
        if (opened.status != STATUS_SUCCESS) {
            fail("the reader's link did not open");
            return;
        }
        handle_ = opened.handle;
        // Card tracking reports the card in the slot on its first poll; until then every
        // request finds the slot empty, as it would only for an application that comes at once.
        if (board_.reader(0)->reader->slot().state().cardPresent) awaitCard();
    }
    void awaitCard() {
        auto request = host::io::deviceIoControlOverlapped(handle_, IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
        if (request.wait(kPendingLimit)) return;
        request.cancel();
        request.wait();
        fail("card tracking did not see the card in the slot");
    }

    vk7310::Board board_;
    host::io::Handle handle_ = 0;
};

}  // namespace vkfuzz
