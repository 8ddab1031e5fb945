// Answers to reset into activation, evaluation and protocol selection: a card whose answer at
// each voltage class (an ATR, silence or a refusal of the class) and whose PPS policy come from
// the input, powered up through the driver by cold and warm resets, then given a protocol from
// the input's mask and sent a command. Any ATR gets a clear status: a power-up that succeeds
// returns what the card answered (repaired, for the families known to damage theirs), a
// protocol that is selected is one the caller asked for: T=0 or T=1, or the one a card in its
// specific mode names in TA2 (the driver reads its low five bits, so TA2 0x30 names bit 16).
//
// Input: one byte of answer kinds (two bits a class), the ATR at class A (length-prefixed), the
// ATRs at B and C (each a flag "as A" or its own), the PPS policy (kind, limit, listed bytes),
// then up to kMaxSteps steps of one byte each, the protocol steps followed by their 32-bit mask.
#include <algorithm>
#include <array>
#include <bit>
#include <memory>
#include <optional>
#include <vector>

#include "driver_board.h"
#include "emu/card/card.h"

namespace {

constexpr std::size_t kMaxSteps = 8;
constexpr std::size_t kLongestAtr = 40;  // past the 33 bytes an ATR may have

const std::uint8_t kSelect[] = {0x00, 0xA4, 0x04, 0x00, 0x07, 0xA0, 0x00, 0x00, 0x00, 0x04, 0x10, 0x10};

struct CardSetup {
    std::array<std::optional<std::vector<std::uint8_t>>, emu::kVoltageClassCount> atr;
};

emu::PpsPolicy ppsPolicyOf(vkfuzz::Input& in) {
    const unsigned kind = in.below(5);
    const unsigned limit = in.byte();
    const auto listed = in.block(4);
    switch (kind) {
        case 1: return emu::PpsPolicy::refuseAll();
        case 2: return emu::PpsPolicy::acceptOnly(listed);
        case 3: return emu::PpsPolicy::maxD(limit);
        case 4: return emu::PpsPolicy::minEtu(limit * 8);
        default: return emu::PpsPolicy::acceptAll();
    }
}

std::shared_ptr<emu::Card> cardOf(vkfuzz::Input& in, CardSetup& setup) {
    auto card = std::make_shared<emu::Card>();
    const std::uint8_t kinds = in.byte();
    std::vector<std::uint8_t> atr = in.block(kLongestAtr);
    for (std::size_t i = 0; i < emu::kVoltageClassCount; ++i) {
        const auto voltage = static_cast<emu::VoltageClass>(i + 1);
        if (i > 0 && !in.flag()) atr = in.block(kLongestAtr);
        switch ((kinds >> (2 * i)) & 3) {
            case 1:
                card->setMute(voltage);
                break;
            case 2:
                card->setRefusing(voltage);
                break;
            default:
                card->setAtr(voltage, atr);
                setup.atr[i] = atr;
        }
    }
    card->setPpsPolicy(ppsPolicyOf(in));
    return card;
}

std::uint8_t xorOf(const std::vector<std::uint8_t>& bytes, std::size_t first, std::size_t last) {
    std::uint8_t x = 0;
    for (std::size_t i = first; i <= last; ++i) x = static_cast<std::uint8_t>(x ^ bytes[i]);
    return x;
}

// The card's ATR as the caller gets it: cut to the largest ATR there is, and for the two card
// families known to send a damaged ATR, repaired: T0 and the check byte may differ, and then the
// check byte is right.
bool isCardsAtr(const std::vector<std::uint8_t>& sent, const std::vector<std::uint8_t>& answer) {
    std::vector<std::uint8_t> expected = sent;
    if (expected.size() > MAXIMUM_ATR_LENGTH) expected.resize(MAXIMUM_ATR_LENGTH);
    if (answer == expected) return true;
    if (answer.size() != expected.size() || answer.size() < 3) return false;
    for (std::size_t i = 0; i + 1 < answer.size(); ++i) {
        if (i != 1 && answer[i] != expected[i]) return false;
    }
    return answer.back() == xorOf(answer, 1, answer.size() - 2);
}

bool isCardsAtr(const CardSetup& setup, const std::vector<std::uint8_t>& answer) {
    for (const auto& atr : setup.atr) {
        if (atr && isCardsAtr(*atr, answer)) return true;
    }
    return false;
}

void power(host::io::Handle handle, ULONG action, const CardSetup& setup) {
    const auto result =
        vkfuzz::sendChecked(handle, IOCTL_SMARTCARD_POWER, vkfuzz::ulongBytes(action), MAXIMUM_ATR_LENGTH);
    if (!result || result->status != STATUS_SUCCESS || action == SCARD_POWER_DOWN) return;
    if (!isCardsAtr(setup, result->output)) vkfuzz::fail("a power-up answered an ATR the card never sent");
}

// The protocol a card's specific mode fixes, as the driver reads TA2 (one bit, shifted by its
// low five bits), when the ATR has TA2.
std::optional<ULONG> specificProtocolOf(const std::vector<std::uint8_t>& atr) {
    if (atr.size() < 2 || (atr[1] & 0x80) == 0) return std::nullopt;
    const std::size_t td1 = 2 + static_cast<std::size_t>(std::popcount(static_cast<unsigned>(atr[1] & 0x70)));
    if (td1 + 1 >= atr.size() || (atr[td1] & 0x10) == 0) return std::nullopt;
    return ULONG{1} << (atr[td1 + 1] & 0x1F);
}

bool namedBySpecificMode(const CardSetup& setup, ULONG protocol) {
    return std::any_of(setup.atr.begin(), setup.atr.end(), [&](const auto& atr) {
        return atr && specificProtocolOf(*atr) == protocol;
    });
}

// The protocol selected, 0 for none.
ULONG selectProtocol(host::io::Handle handle, ULONG mask, const CardSetup& setup) {
    const auto result =
        vkfuzz::sendChecked(handle, IOCTL_SMARTCARD_SET_PROTOCOL, vkfuzz::ulongBytes(mask), sizeof(ULONG));
    if (!result || result->status != STATUS_SUCCESS) return 0;
    if (result->output.size() != sizeof(ULONG)) {
        vkfuzz::fail("a protocol selected without its answer");
        return 0;
    }
    const ULONG selected = static_cast<ULONG>(result->output[0] | result->output[1] << 8 | result->output[2] << 16 |
                                              static_cast<ULONG>(result->output[3]) << 24);
    const bool oneOfTheCard = selected == SCARD_PROTOCOL_T0 || selected == SCARD_PROTOCOL_T1 ||
                              namedBySpecificMode(setup, selected);
    if (!oneOfTheCard || ((selected & mask) == 0 && (mask & SCARD_PROTOCOL_DEFAULT) == 0)) {
        vkfuzz::fail("protocol " + vkfuzz::hex(selected) + " selected for a mask of " + vkfuzz::hex(mask));
    }
    return selected;
}

}  // namespace

VK_FUZZ_TARGET(atr) {
    vkfuzz::Input in(data, size);
    CardSetup setup;
    auto card = cardOf(in, setup);
    vkfuzz::DriverBoard board({}, {{}, std::move(card)});
    if (!board.ready()) return 0;
    ULONG protocol = SCARD_PROTOCOL_T0;
    for (std::size_t n = 0; n < kMaxSteps && !in.empty(); ++n) {
        switch (in.below(5)) {
            case 0:
                power(board.handle(), SCARD_COLD_RESET, setup);
                break;
            case 1:
                power(board.handle(), SCARD_WARM_RESET, setup);
                break;
            case 2:
                power(board.handle(), SCARD_POWER_DOWN, setup);
                break;
            case 3:
                if (const ULONG selected = selectProtocol(board.handle(), in.u32(), setup)) protocol = selected;
                break;
            default:
                vkfuzz::sendChecked(board.handle(), IOCTL_SMARTCARD_TRANSMIT, vkfuzz::transmitBytes(protocol, kSelect), 300);
        }
    }
    return 0;
}
