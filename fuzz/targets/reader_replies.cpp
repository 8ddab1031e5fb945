// The reader's replies fuzzed: while requests run (power, protocol, transmit, attributes, vendor),
// every command the driver sends (card tracking's polls included) is answered by the firmware and
// then rewritten from the input: replaced, cut, extended, with a byte changed, with time
// extensions or a long latency. Every request completes with Information inside its buffer;
// once the real firmware answers again the driver is usable (a cold reset of the card succeeds)
// and, torn down, leaves nothing behind.
//
// Input: one byte picks the card, one the number of requests (up to kMaxRequests), one byte per
// request, then one rewrite per reply until the input ends (after that replies pass unchanged).
#include <array>

#include "driver/dispatch.h"
#include "driver_board.h"
#include "emu/reader/command_processor.h"
#include "vendor/vendor_ioctl.h"

namespace {

constexpr std::size_t kMaxRequests = 8;

constexpr std::array<const char*, 7> kProfiles = {"default", "t1-class-ab", "t1-tpdu", "two-wire",
                                                  "i2c-eeprom-256", "spi-eeprom-512", ""};

const std::uint8_t kSelect[] = {0x00, 0xA4, 0x04, 0x00, 0x07, 0xA0, 0x00, 0x00, 0x00, 0x04, 0x10, 0x10};
const std::uint8_t kSlotStatus[] = {0x65, 0, 0, 0, 0, 0, 0, 0, 0, 0};

struct Request {
    ULONG code;
    std::vector<std::uint8_t> input;
    std::size_t outputSize;
};

Request requestOf(std::uint8_t choice) {
    using vkfuzz::transmitBytes;
    using vkfuzz::ulongBytes;
    switch (choice % 14) {
        case 0: return {IOCTL_SMARTCARD_POWER, ulongBytes(SCARD_COLD_RESET), MAXIMUM_ATR_LENGTH};
        case 1: return {IOCTL_SMARTCARD_POWER, ulongBytes(SCARD_WARM_RESET), MAXIMUM_ATR_LENGTH};
        case 2: return {IOCTL_SMARTCARD_POWER, ulongBytes(SCARD_POWER_DOWN), 0};
        case 3: return {IOCTL_SMARTCARD_SET_PROTOCOL, ulongBytes(SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1), 4};
        case 4: return {IOCTL_SMARTCARD_SET_PROTOCOL, ulongBytes(SCARD_PROTOCOL_T1), 4};
        case 5: return {IOCTL_SMARTCARD_TRANSMIT, transmitBytes(SCARD_PROTOCOL_T0, kSelect), 300};
        case 6: return {IOCTL_SMARTCARD_TRANSMIT, transmitBytes(SCARD_PROTOCOL_T1, kSelect), 300};
        case 7: return {IOCTL_SMARTCARD_GET_ATTRIBUTE, ulongBytes(SCARD_ATTR_ATR_STRING), MAXIMUM_ATR_LENGTH};
        case 8: return {IOCTL_SMARTCARD_GET_ATTRIBUTE, ulongBytes(SCARD_ATTR_CURRENT_PROTOCOL_TYPE), 4};
        case 9: return {SCARD_CTL_CODE(VENDOR_GET_FW_VERSION), {}, 16};
        case 10:
            return {SCARD_CTL_CODE(VENDOR_CCID_TRANSFER), std::vector<std::uint8_t>(std::begin(kSlotStatus), std::end(kSlotStatus)),
                    64};
        case 11: return {SCARD_CTL_CODE(VENDOR_CCID_CLOCK_STATE), {}, 4};
        case 12: return {SCARD_CTL_CODE(VENDOR_SYNC_RESET), {}, 64};
        default: return {IOCTL_SMARTCARD_GET_STATE, {}, 4};
    }
}

// One rewrite of one reply, as the input says.
void rewrite(vkfuzz::Input& in, emu::ReplyPlan& plan) {
    auto& reply = plan.reply;
    switch (in.below(8)) {
        case 0:
            return;
        case 1:
            reply = in.block();
            return;
        case 2: {
            const std::size_t at = in.byte();
            const std::uint8_t value = in.byte();
            if (at < reply.size()) reply[at] = value;
            return;
        }
        case 3:
            reply.resize(std::min<std::size_t>(reply.size(), in.byte()));
            return;
        case 4:
            for (std::uint8_t b : in.block()) reply.push_back(b);
            return;
        case 5:
            plan.timeExtensions = in.below(4);
            plan.timeExtensionMultiplier = in.byte();
            return;
        case 6:
            plan.finalLatency = static_cast<host::Nanos>(in.u16()) * host::kMillisecond;
            return;
        default: {
            // The header alone: the fields the driver checks first.
            const std::size_t at = in.below(10);
            const std::uint8_t value = in.byte();
            if (at < reply.size()) reply[at] = value;
        }
    }
}

}  // namespace

VK_FUZZ_TARGET(reader_replies) {
    vkfuzz::Input in(data, size);
    static const std::vector<std::string> profiles(kProfiles.begin(), kProfiles.end());
    const std::string profile = profiles[in.below(profiles.size())];
    const std::size_t count = 1 + in.below(kMaxRequests);
    std::vector<Request> requests;
    for (std::size_t n = 0; n < count; ++n) requests.push_back(requestOf(in.byte()));

    vkfuzz::DriverBoard board(profiles, {profile, nullptr});
    if (!board.ready()) return 0;
    auto& registers = board.reader().registers();
    registers.setReplyRewriter([&in](std::span<const std::uint8_t>, emu::ReplyPlan& plan) { rewrite(in, plan); });
    bool checked = true;
    for (const Request& r : requests) {
        checked = vkfuzz::sendChecked(board.handle(), r.code, r.input, r.outputSize, vkfuzz::kStalledLimit).has_value();
        if (!checked) break;
    }
    registers.setReplyRewriter({});
    if (!checked) return 0;

    // Card tracking may have taken a fuzzed reply for a removal; it finds the card again.
    if (!profile.empty()) vkfuzz::sendChecked(board.handle(), IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
    const Request last = profile.empty() ? requestOf(13) : requestOf(0);
    const auto result = vkfuzz::sendChecked(board.handle(), last.code, last.input, last.outputSize);
    if (result && result->status != STATUS_SUCCESS) {
        vkfuzz::fail("with the real firmware answering again, request " + vkfuzz::hex(last.code) + " failed with " +
                     vkfuzz::hex(result->status));
    }
    return 0;
}
