// The caller's device-control requests: any code (mostly the driver's own, now and then any
// value), any input bytes and any reply size, one after another on one handle, against a started
// device with each kind of card. Every request completes once, with Information inside the reply
// buffer, and the device still answers GET_STATE afterwards.
//
// Input: one byte picks the card; then up to kMaxRequests requests, each a code selector byte
// (a row of the code table, or past the table a raw 32-bit code that follows), a reply size
// (16 bits, bounded), a flag for a well-formed ULONG-led input and then a length-prefixed block.
#include <array>

#include "driver/dispatch.h"
#include "driver_board.h"
#include "vendor/vendor_ioctl.h"

namespace {

constexpr std::size_t kMaxRequests = 16;
constexpr std::size_t kLargestReply = 1024;

// One per kind of card the driver serves, and the empty slot.
constexpr std::array<const char*, 8> kProfiles = {
    "default", "t1-class-ab", "t1-tpdu", "two-wire", "three-wire", "i2c-eeprom-256", "spi-eeprom-512", ""};

constexpr std::array<ULONG, 51> kCodes = {
    IOCTL_SMARTCARD_POWER,
    IOCTL_SMARTCARD_GET_ATTRIBUTE,
    IOCTL_SMARTCARD_SET_ATTRIBUTE,
    IOCTL_SMARTCARD_CONFISCATE,
    IOCTL_SMARTCARD_TRANSMIT,
    IOCTL_SMARTCARD_EJECT,
    IOCTL_SMARTCARD_SWALLOW,
    IOCTL_SMARTCARD_IS_PRESENT,
    IOCTL_SMARTCARD_IS_ABSENT,
    IOCTL_SMARTCARD_SET_PROTOCOL,
    IOCTL_SMARTCARD_GET_STATE,
    IOCTL_SMARTCARD_GET_LAST_ERROR,
    IOCTL_VENDOR_UNSERIALISED,
    SCARD_CTL_CODE(VENDOR_SET_READER_TA1),
    SCARD_CTL_CODE(VENDOR_SET_HIGH_SPEED),
    SCARD_CTL_CODE(VENDOR_GET_FW_VERSION),
    SCARD_CTL_CODE(VENDOR_NOTHING),
    SCARD_CTL_CODE(VENDOR_SYNC_RESET),
    SCARD_CTL_CODE(VENDOR_SYNC_TRANSFER_2WIRE),
    SCARD_CTL_CODE(VENDOR_SYNC_TRANSFER_3WIRE),
    SCARD_CTL_CODE(VENDOR_SYNC_RESET_AGAIN),
    SCARD_CTL_CODE(VENDOR_SYNC_WRITE_2WIRE),
    SCARD_CTL_CODE(VENDOR_SYNC_WRITE_3WIRE),
    SCARD_CTL_CODE(VENDOR_SET_ETU_13),
    SCARD_CTL_CODE(VENDOR_SET_ETU_11),
    SCARD_CTL_CODE(VENDOR_GET_TYPE),
    SCARD_CTL_CODE(VENDOR_GET_LIB_VERSION),
    SCARD_CTL_CODE(VENDOR_GET_CARD_CLOCK),
    SCARD_CTL_CODE(VENDOR_GET_USED_TA1),
    SCARD_CTL_CODE(VENDOR_I2C_INIT),
    SCARD_CTL_CODE(VENDOR_I2C_READ),
    SCARD_CTL_CODE(VENDOR_I2C_WRITE),
    SCARD_CTL_CODE(VENDOR_WRITE_C4),
    SCARD_CTL_CODE(VENDOR_READ_C4),
    SCARD_CTL_CODE(VENDOR_WRITE_C8),
    SCARD_CTL_CODE(VENDOR_READ_C8),
    SCARD_CTL_CODE(VENDOR_SYNC_TRANSPARENT),
    SCARD_CTL_CODE(VENDOR_GET_BUILD_NUMBER),
    SCARD_CTL_CODE(VENDOR_GET_VOLTAGE),
    SCARD_CTL_CODE(VENDOR_CCID_TRANSFER),
    SCARD_CTL_CODE(VENDOR_CCID_ICC_CLOCK),
    SCARD_CTL_CODE(VENDOR_CCID_CLOCK_STATE),
    SCARD_CTL_CODE(VENDOR_SPI_TRANSFER),
    SCARD_CTL_CODE(VENDOR_I2C_BUS),
    SCARD_CTL_CODE(VENDOR_TLV_INFORMATION),
    SCARD_CTL_CODE(VENDOR_SET_GUARD_TIME),
    SCARD_CTL_CODE(VENDOR_SET_ETU),
    SCARD_CTL_CODE(VENDOR_TEST_TA1),
    SCARD_CTL_CODE(VENDOR_SET_NAD),
    SCARD_CTL_CODE(VENDOR_ARM_RESYNC_TIMER),
    SCARD_CTL_CODE(2048),  // the first vendor function number, served by nobody
};

ULONG codeOf(vkfuzz::Input& in) {
    const unsigned selector = in.byte();
    if (selector < kCodes.size() * 4) return kCodes[selector % kCodes.size()];
    return in.u32();
}

// The request's input: most requests lead with a ULONG (a power action, a protocol mask, an
// attribute tag, a transmit's protocol), so that part may come whole from the input before the
// free bytes; the rest is taken as it is.
std::vector<std::uint8_t> inputOf(vkfuzz::Input& in) {
    std::vector<std::uint8_t> bytes;
    if (in.flag()) bytes = vkfuzz::ulongBytes(in.u32());
    for (std::uint8_t b : in.block()) bytes.push_back(b);
    return bytes;
}

}  // namespace

VK_FUZZ_TARGET(ioctl_requests) {
    vkfuzz::Input in(data, size);
    static const std::vector<std::string> profiles(kProfiles.begin(), kProfiles.end());
    vkfuzz::DriverBoard board(profiles, {profiles[in.below(profiles.size())], nullptr});
    if (!board.ready()) return 0;
    for (std::size_t n = 0; n < kMaxRequests && !in.empty(); ++n) {
        const ULONG code = codeOf(in);
        const std::size_t outputSize = in.u16() % (kLargestReply + 1);
        const auto input = inputOf(in);
        if (!vkfuzz::sendChecked(board.handle(), code, input, outputSize)) return 0;
    }
    const auto state = vkfuzz::sendChecked(board.handle(), IOCTL_SMARTCARD_GET_STATE, {}, sizeof(ULONG));
    if (state && (state->status != STATUS_SUCCESS || state->information != sizeof(ULONG))) {
        vkfuzz::fail("GET_STATE after the requests: status " + vkfuzz::hex(state->status));
    }
    return 0;
}
