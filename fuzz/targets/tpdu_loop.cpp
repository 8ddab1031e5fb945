// The driver's block-by-block T=1 loop, through the whole driver, with a card in TPDU mode whose
// answers the input rewrites. The input gives TRANSMIT requests of varied sizes (extended
// commands, chained both ways, and reply buffers too small); for every block the card answers,
// one byte says what reaches the reader instead: the card's own answer, that answer with a byte
// changed or cut short, a block made of input fields (right or wrong EDC), raw bytes, or
// nothing. Once the input has no more to say the card answers for itself.
//
// Every request must complete with a status the transmit path documents, never report more
// than the caller's buffer holds, and afterwards, with the card left alone, a normal command
// must succeed: whatever the card did, the driver brings the two sides back in step.
#include <smclib.h>

#include <algorithm>
#include <optional>
#include <span>
#include <string>

#include "emu/card/card.h"
#include "loaded_reader.h"

namespace {

using vkfuzz::Bytes;

constexpr unsigned kTransmits = 4;
constexpr std::size_t kHeader = 8;
// Extended case 2 with Le 00 00: TPDU mode for a card that was not in it.
const Bytes kExtendedRead = {0x00, 0xB0, 0x00, 0x00, 0x00, 0x00, 0x00};
const Bytes kSelectMaster = {0x00, 0xA4, 0x00, 0x00, 0x02, 0x3F, 0x00};

Bytes transmitRequest(const Bytes& apdu) {
    Bytes request = vkfuzz::ulongBytes(SCARD_PROTOCOL_T1);
    for (std::uint8_t b : vkfuzz::ulongBytes(sizeof(SCARD_IO_REQUEST))) request.push_back(b);
    for (std::uint8_t b : apdu) request.push_back(b);
    return request;
}

bool documented(NTSTATUS status) {
    return status == STATUS_SUCCESS || status == STATUS_BUFFER_TOO_SMALL || status == STATUS_BUFFER_OVERFLOW ||
           status == STATUS_DEVICE_PROTOCOL_ERROR || status == STATUS_CANCELLED || status == STATUS_IO_TIMEOUT ||
           status == STATUS_NO_MEDIA || status == STATUS_INVALID_PARAMETER || status == STATUS_INVALID_DEVICE_STATE ||
           status == STATUS_INVALID_DEVICE_REQUEST || status == STATUS_UNSUCCESSFUL;
}

// A command of the shapes the card's applications take: reads (short and extended Le), updates
// with data long enough to chain at any IFSC, and case 4 selects.
Bytes makeApdu(vkfuzz::Input& in) {
    const unsigned shape = in.below(4);
    const unsigned length = in.u16() % 1100;
    Bytes apdu = {0x00, 0xB0, 0x00, 0x00};
    if (shape == 0) {
        apdu.push_back(0x00);
        apdu.push_back(static_cast<std::uint8_t>(length >> 8));
        apdu.push_back(static_cast<std::uint8_t>(length));
        return apdu;
    }
    if (shape == 1) {
        apdu.push_back(static_cast<std::uint8_t>(length));
        return apdu;
    }
    apdu[1] = shape == 2 ? 0xD6 : 0xA4;
    const unsigned data = std::max(1u, length);
    apdu.push_back(0x00);
    apdu.push_back(static_cast<std::uint8_t>(data >> 8));
    apdu.push_back(static_cast<std::uint8_t>(data));
    for (unsigned i = 0; i < data; ++i) apdu.push_back(static_cast<std::uint8_t>(i));
    if (shape == 3) {
        apdu.push_back(0x00);
        apdu.push_back(0x00);
    }
    return apdu;
}

Bytes withLrc(Bytes block) {
    std::uint8_t lrc = 0;
    for (std::uint8_t b : block) lrc ^= b;
    block.push_back(lrc);
    return block;
}

// What reaches the reader for the card's `answer`.
std::optional<Bytes> rewrite(vkfuzz::Input& in, std::optional<Bytes> answer) {
    if (in.empty()) return answer;
    const std::uint8_t how = in.byte();
    switch (how % 8) {
        case 0:
        case 1:
        case 2:
            return answer;
        case 3: {  // one byte changed
            if (!answer || answer->empty()) return answer;
            const std::size_t at = in.byte() % answer->size();
            (*answer)[at] ^= static_cast<std::uint8_t>(in.byte() | 1);
            return answer;
        }
        case 4:  // cut short
            if (answer && !answer->empty()) answer->resize(in.byte() % answer->size());
            return answer;
        case 5: {  // a block of input fields, its LRC right unless the flag says otherwise
            const std::uint8_t pcb = in.byte();
            Bytes block = {0x00, pcb};
            const Bytes inf = in.block(255);
            block.push_back(static_cast<std::uint8_t>(inf.size()));
            block.insert(block.end(), inf.begin(), inf.end());
            block = withLrc(block);
            if ((how & 0x10) != 0) block.back() ^= 0x01;
            return block;
        }
        case 6:
            return in.block(255);
        default:
            return std::nullopt;
    }
}

void transmitChecked(vkfuzz::LoadedReader& system, const Bytes& apdu, std::size_t replySize) {
    const auto result = system.control(IOCTL_SMARTCARD_TRANSMIT, transmitRequest(apdu), replySize);
    if (!documented(result.status)) vkfuzz::fail("a transmit ended with status " + std::to_string(result.status));
    if (result.information > replySize) vkfuzz::fail("a transmit reported more than the caller's buffer");
    if (result.status == STATUS_SUCCESS && result.information < kHeader)
        vkfuzz::fail("a transmit succeeded without its header");
}

}  // namespace

VK_FUZZ_TARGET(tpdu_loop) {
    vkfuzz::LoadedReader::run("t1-tpdu", 0, [&](vkfuzz::LoadedReader& system) {
        vkfuzz::Input in(data, size);
        const auto card = system.card();
        if (!card) return vkfuzz::fail("no card in the slot");
        card->setT1BlockFilter({});
        if (system.power(SCARD_COLD_RESET).status != STATUS_SUCCESS) return vkfuzz::fail("the card did not power");
        const auto selected = system.control(IOCTL_SMARTCARD_SET_PROTOCOL, vkfuzz::ulongBytes(SCARD_PROTOCOL_T1), 4);
        if (selected.status != STATUS_SUCCESS) return vkfuzz::fail("T=1 was not selected");

        card->setT1BlockFilter([&in](std::span<const std::uint8_t>, std::optional<Bytes> answer) {
            return rewrite(in, std::move(answer));
        });
        for (unsigned i = 0; i < kTransmits && !in.empty(); ++i) {
            const Bytes apdu = i == 0 && in.flag() ? kExtendedRead : makeApdu(in);
            transmitChecked(system, apdu, kHeader + in.u16() % 1200);
        }
        card->setT1BlockFilter({});

        const auto after = system.control(IOCTL_SMARTCARD_TRANSMIT, transmitRequest(kSelectMaster), 300);
        if (after.status != STATUS_SUCCESS)
            vkfuzz::fail("a normal command failed after the fuzzed ones: status " + std::to_string(after.status));
    });
    return 0;
}
