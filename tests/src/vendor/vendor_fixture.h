// A loaded driver with one emulated reader and its handle open, for the vendor requests as an
// application sends them: through the caller's side of the I/O manager, the library's routing
// and the driver's callbacks, to the emulated reader and its card. Tests look at what came
// back, what the reader received and what the card or the reader's devices hold afterwards.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cards/profile.h"
#include "emu/ccid/ccid.h"
#include "emu/ccid/escape.h"
#include "nt/caller.h"
#include "nt/clock.h"
#include "support/driver_harness.h"
#include "support/reader_traffic.h"

namespace vktest {

using Bytes = std::vector<std::uint8_t>;

inline Bytes le32(ULONG v) {
    Bytes out;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    return out;
}

inline Bytes concat(Bytes a, const Bytes& b) {
    for (std::uint8_t x : b) a.push_back(x);
    return a;
}

// Bytes unlike their neighbours and unlike an erased memory.
inline Bytes pattern(std::size_t size, std::uint8_t seed = 1) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((i * 7 + seed) % 251);
    return out;
}

class VendorTest : public ::testing::Test {
public:
    void start(emu::ReaderConfig config = {}) {
        reader_ = &harness_.addReader(0x300, config);
        ASSERT_EQ(harness_.load(), STATUS_SUCCESS);
        handle_ = harness_.open(0);
        ASSERT_NE(handle_, 0u);
    }

    // The card goes in and the tracking thread sees it; the traffic so far is forgotten.
    template <class Kind>
    std::shared_ptr<Kind> insert(std::shared_ptr<Kind> card) {
        reader_->insertCard(card);
        DriverHarness::pass(600);
        clearTraffic();
        return card;
    }
    std::shared_ptr<emu::Card> insertProfile(const std::string& name) {
        const auto loaded = vk7310::loadProfile(name);
        EXPECT_TRUE(loaded.profile) << loaded.error;
        if (!loaded.profile) return nullptr;
        return insert(vk7310::makeCard(*loaded.profile));
    }

    host::io::IoResult vendor(ULONG n, const Bytes& input = {}, std::size_t outputSize = 0) {
        return host::io::deviceIoControl(handle_, SCARD_CTL_CODE(n), input, outputSize);
    }
    host::io::IoResult request(ULONG code, const Bytes& input = {}, std::size_t outputSize = 0) {
        return host::io::deviceIoControl(handle_, code, input, outputSize);
    }
    NTSTATUS coldReset() { return request(IOCTL_SMARTCARD_POWER, le32(SCARD_COLD_RESET), 64).status; }
    NTSTATUS selectProtocol(ULONG mask) {
        return request(IOCTL_SMARTCARD_SET_PROTOCOL, le32(mask), 4).status;
    }

    SMARTCARD_EXTENSION& sc() { return harness_.extension(0)->SmartcardExtension; }
    READER_EXTENSION& rx() { return *sc().ReaderExtension; }

    Exchanges exchanges() const { return reader_->registers().exchanges(); }
    std::vector<Bytes> escapes(int code = -1) const { return escapesIn(exchanges(), code); }
    std::vector<Bytes> received(std::uint8_t type) const { return commandsIn(exchanges(), type); }
    // The commands the reader received, but the tracking thread's slot polls.
    std::vector<Bytes> requestTraffic() const {
        std::vector<Bytes> out;
        for (const auto& e : exchanges()) {
            if (!e.command.empty() && e.command[0] != emu::ccid::PC_to_RDR_GetSlotStatus)
                out.push_back(e.command);
        }
        return out;
    }
    void clearTraffic() { reader_->registers().clearExchanges(); }
    std::string traffic() const { return trafficOf(exchanges()); }

    DriverHarness harness_;
    emu::Reader* reader_ = nullptr;
    host::io::Handle handle_ = 0;
};

}  // namespace vktest
