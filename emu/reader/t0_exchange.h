// The reader's own T=0 with a card for a short APDU from the host (ISO/IEC 7816-3 clause 10,
// ISO/IEC 7816-4's transport of APDUs over T=0): the APDU mapped to a command TPDU, its header
// sent and the card's procedure bytes followed character by character, data sent or read
// after each ACK; 61xx answered with GET RESPONSE (repeatedly, within a bound) and 6Cxx with
// the command sent again with the P3 the card named. The host gets the data collected and the
// last status word.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "emu/card/card.h"

namespace emu {

struct T0Exchange {
    enum class Outcome : std::uint8_t {
        Done,
        BadApdu,       // not a short APDU of case 1 to 4
        Mute,          // the card stopped answering in the middle of the exchange
        BadProcedure,  // a byte that is no procedure byte, or an ACK the command does not allow
        Overrun,       // more response data than the reader's message holds
    };
    Outcome outcome = Outcome::Done;
    std::vector<std::uint8_t> response;  // data and status word with Outcome::Done
};

T0Exchange exchangeT0Apdu(Card& card, std::span<const std::uint8_t> apdu, std::size_t maxResponse);

}  // namespace emu
