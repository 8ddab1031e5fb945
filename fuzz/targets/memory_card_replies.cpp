// The driver's memory-card and vendor requests while the reader's escape answers come from the
// input: a fresh card of one of the memory-card profiles (I2C, SPI, two-wire, three-wire) is
// powered up, then vendor requests of the memory-card rows (I2C init, read and
// write; SPI transfers; synchronous reads, writes, transparent steps, C4/C8 and resets; the
// reader's I2C bus) run with requests and reply sizes from the input. For every escape the
// reader answers, one byte says what the driver gets: the reader's own answer, a byte of it
// changed, its data cut short or replaced, or a failed command with an error code.
//
// Every request must complete with a clear status and report no more than the caller's buffer
// holds; afterwards, the reader left alone, the card powers up again and a read of it works.
#include <smclib.h>

#include <algorithm>
#include <iterator>
#include <span>
#include <string>

#include "emu/reader/firmware.h"
#include "loaded_reader.h"
#include "vendor/vendor_ioctl.h"

namespace {

using vkfuzz::Bytes;

constexpr unsigned kRequests = 6;
constexpr std::size_t kCcidHeader = 10;
constexpr std::size_t kCcidStatus = 7;
constexpr std::size_t kCcidError = 8;

enum class Kind { I2c, Spi, Sync };

struct Profile {
    const char* name;
    Kind kind;
    ULONG wiresTransfer;  // the synchronous read of the card's own wiring
};

const Profile kProfiles[] = {
    {"i2c-eeprom-256", Kind::I2c, 0},
    {"i2c-eeprom-64k", Kind::I2c, 0},
    {"spi-eeprom-512", Kind::Spi, 0},
    {"two-wire", Kind::Sync, VENDOR_SYNC_TRANSFER_2WIRE},
    {"three-wire", Kind::Sync, VENDOR_SYNC_TRANSFER_3WIRE},
};

// The vendor rows whose work reaches a memory card or the reader's I2C bus.
const ULONG kRows[] = {
    VENDOR_I2C_INIT,       VENDOR_I2C_READ,           VENDOR_I2C_WRITE,          VENDOR_SPI_TRANSFER,
    VENDOR_SYNC_RESET,     VENDOR_SYNC_TRANSFER_2WIRE, VENDOR_SYNC_TRANSFER_3WIRE, VENDOR_SYNC_RESET_AGAIN,
    VENDOR_SYNC_WRITE_2WIRE, VENDOR_SYNC_WRITE_3WIRE, VENDOR_WRITE_C4,           VENDOR_READ_C4,
    VENDOR_WRITE_C8,       VENDOR_READ_C8,            VENDOR_SYNC_TRANSPARENT,   VENDOR_I2C_BUS,
};

void push32(Bytes& out, std::uint32_t value) {
    for (unsigned i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(value >> (8 * i)));
}

void append(Bytes& out, const Bytes& more) {
    for (std::uint8_t b : more) out.push_back(b);
}

// A request of the row's own layout with values from the input, or (now and then) raw bytes.
Bytes makeRequest(vkfuzz::Input& in, ULONG row) {
    if (in.below(8) == 0) return in.block(255);
    Bytes request;
    switch (row) {
        case VENDOR_I2C_INIT:
            request.push_back(in.byte());       // page size
            request.push_back(in.below(4));     // addressing mode
            append(request, {0, 0, 0, 0});
            return request;
        case VENDOR_I2C_READ:
        case VENDOR_I2C_WRITE: {
            push32(request, in.u16() % 2200);
            const std::uint32_t length = in.u16() % 700;
            push32(request, length);
            if (row == VENDOR_I2C_WRITE)
                for (std::uint32_t i = 0; i < length; ++i) request.push_back(static_cast<std::uint8_t>(i));
            return request;
        }
        case VENDOR_SPI_TRANSFER: {
            const Bytes written = in.block(64);
            const std::uint16_t read = in.u16() % 600;
            request = {static_cast<std::uint8_t>(written.size()), 0, static_cast<std::uint8_t>(read),
                       static_cast<std::uint8_t>(read >> 8), in.byte(), in.byte()};
            append(request, written);
            return request;
        }
        case VENDOR_SYNC_TRANSFER_2WIRE:
        case VENDOR_SYNC_TRANSFER_3WIRE:
            push32(request, 0);
            push32(request, 8u * (in.u16() % 700));
            append(request, {in.byte(), in.byte(), in.byte()});
            return request;
        case VENDOR_SYNC_WRITE_2WIRE:
        case VENDOR_SYNC_WRITE_3WIRE: {
            Bytes tail = {in.byte(), in.byte()};
            append(tail, in.block(64));
            push32(request, static_cast<std::uint32_t>(8 * tail.size()));
            push32(request, 0);
            append(request, tail);
            return request;
        }
        case VENDOR_SYNC_TRANSPARENT: {
            const Bytes steps = in.block(255);
            push32(request, static_cast<std::uint32_t>(steps.size()));
            push32(request, in.byte());
            append(request, steps);
            return request;
        }
        case VENDOR_WRITE_C4:
        case VENDOR_WRITE_C8:
            request.push_back(in.below(2));
            return request;
        case VENDOR_I2C_BUS: {
            const Bytes data = in.block(64);
            request = {0x00, 0x10, in.byte(), static_cast<std::uint8_t>(data.size()), 0, in.byte(), in.byte(), in.byte()};
            append(request, data);
            return request;
        }
        default:
            return request;
    }
}

// What the driver gets for the reader's escape `reply` (header and data).
void rewrite(vkfuzz::Input& in, Bytes& reply) {
    if (in.empty()) return;
    const std::uint8_t how = in.byte();
    switch (how % 8) {
        case 0:
        case 1:
        case 2:
            return;
        case 3:  // a byte of the data (or of the header's status and error) changed
            if (reply.size() > kCcidStatus) {
                const std::size_t from = (how & 0x10) != 0 ? kCcidStatus : kCcidHeader;
                if (reply.size() <= from) return;
                reply[from + in.byte() % (reply.size() - from)] ^= static_cast<std::uint8_t>(in.byte() | 1);
            }
            return;
        case 4:  // the data cut short
            if (reply.size() > kCcidHeader) reply.resize(kCcidHeader + in.u16() % (reply.size() - kCcidHeader));
            return;
        case 5: {  // the data replaced
            reply.resize(kCcidHeader);
            const std::size_t length = in.u16() % 600;
            for (std::size_t i = 0; i < length; ++i) reply.push_back(in.byte());
            return;
        }
        case 6:  // the same data, longer
            for (std::size_t n = in.u16() % 600; n > 0; --n) reply.push_back(0xFF);
            return;
        default:  // the command failed
            reply.resize(kCcidHeader);
            reply[kCcidStatus] = 0x40 | (reply[kCcidStatus] & 0x03);
            reply[kCcidError] = in.byte();
            return;
    }
}

// The driver's own statuses and those it translates the reader's error codes into.
bool clear(NTSTATUS status) {
    switch (status) {
        case STATUS_DATA_OVERRUN:
        case STATUS_PARITY_ERROR:
        case STATUS_SUCCESS:
        case STATUS_BUFFER_TOO_SMALL:
        case STATUS_BUFFER_OVERFLOW:
        case STATUS_INVALID_PARAMETER:
        case STATUS_INVALID_DEVICE_REQUEST:
        case STATUS_INVALID_DEVICE_STATE:
        case STATUS_DEVICE_PROTOCOL_ERROR:
        case STATUS_IO_TIMEOUT:
        case STATUS_NO_MEDIA:
        case STATUS_UNRECOGNIZED_MEDIA:
        case STATUS_NOT_SUPPORTED:
        case STATUS_UNSUCCESSFUL:
        case STATUS_IO_DEVICE_ERROR:
        case STATUS_DATA_ERROR:
        case STATUS_ACCESS_DENIED:
        case STATUS_CANCELLED:
            return true;
        default:
            return false;
    }
}

void sendChecked(vkfuzz::LoadedReader& system, ULONG code, const Bytes& request, std::size_t replySize, const char* what) {
    const auto result = system.control(code, request, replySize);
    if (!clear(result.status))
        vkfuzz::fail(std::string(what) + " ended with status " + std::to_string(result.status));
    if (result.information > replySize) vkfuzz::fail(std::string(what) + " reported more than the caller's buffer");
}

// A read the card answers when nothing stands in the way.
host::io::IoResult soundRead(vkfuzz::LoadedReader& system, const Profile& profile) {
    Bytes request;
    switch (profile.kind) {
        case Kind::I2c:
            request = {0x08, 0x01, 0, 0, 0, 0};
            if (system.control(SCARD_CTL_CODE(VENDOR_I2C_INIT), request, 0).status != STATUS_SUCCESS) return {};
            request.clear();
            push32(request, 0);
            push32(request, 16);
            return system.control(SCARD_CTL_CODE(VENDOR_I2C_READ), request, 16);
        case Kind::Spi:
            request = {0x02, 0x00, 0x04, 0x00, 0x00, 0x00, 0x03, 0x00};
            return system.control(SCARD_CTL_CODE(VENDOR_SPI_TRANSFER), request, 64);
        case Kind::Sync:
            push32(request, 0);
            push32(request, 8 * 4);
            append(request, {0x30, 0x00, 0x00});
            return system.control(SCARD_CTL_CODE(profile.wiresTransfer), request, 4);
    }
    return {};
}

}  // namespace

// The input: two bytes giving the length of the requests' part, that part (the card, then the
// requests), then what becomes of the reader's answers, one byte or more an escape.
VK_FUZZ_TARGET(memory_card_replies) {
    vkfuzz::LoadedReader::run("two-wire", emu::kCapSpi, [&](vkfuzz::LoadedReader& system) {
        vkfuzz::Input head(data, size);
        const std::size_t split = std::min<std::size_t>(head.u16(), head.remaining());
        const std::size_t used = size - head.remaining();
        vkfuzz::Input in(data + used, split);
        vkfuzz::Input answers(data + used + split, size - used - split);

        const Profile& profile = kProfiles[in.below(std::size(kProfiles))];
        const std::string error = system.insertFreshCard(profile.name);
        if (!error.empty()) return vkfuzz::fail(error);
        auto& firmware = system.reader().firmware();
        const auto filter = [&answers](std::span<const std::uint8_t>, Bytes& reply) { rewrite(answers, reply); };
        if (in.flag()) firmware.setEscapeReplyFilter(filter);
        const std::size_t powerReply = in.flag() ? in.below(8) : 64;
        sendChecked(system, IOCTL_SMARTCARD_POWER, vkfuzz::ulongBytes(SCARD_COLD_RESET), powerReply, "the power request");
        // The I2C geometry an earlier input gave outlives power cycles: back to the one at load.
        system.control(SCARD_CTL_CODE(VENDOR_I2C_INIT), Bytes(6, 0x00), 0);
        firmware.setEscapeReplyFilter(filter);
        for (unsigned i = 0; i < kRequests && !in.empty(); ++i) {
            const ULONG row = kRows[in.below(std::size(kRows))];
            const Bytes request = makeRequest(in, row);
            sendChecked(system, SCARD_CTL_CODE(row), request, in.u16() % 800, "a vendor request");
        }
        firmware.setEscapeReplyFilter({});

        if (system.power(SCARD_COLD_RESET).status != STATUS_SUCCESS)
            return vkfuzz::fail(std::string("the ") + profile.name + " card did not power up after the fuzzed requests");
        const auto read = soundRead(system, profile);
        if (read.status != STATUS_SUCCESS)
            vkfuzz::fail(std::string("a read of the ") + profile.name + " card failed after the fuzzed requests: status " +
                         std::to_string(read.status));
    });
    return 0;
}
