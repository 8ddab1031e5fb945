// The reader's firmware: it runs each CCID command the register interface hands it against the
// slot and plans the reply. Every command's header is checked first, in field order, and the
// first bad field fails the command with its offset in bError; a command with a good header
// goes to the handler of its message type. Message types without their own handler yet are
// answered "command not supported".
#pragma once

#include <cstdint>

#include "emu/ccid/ccid.h"
#include "emu/reader/command_processor.h"
#include "emu/reader/slot.h"

namespace emu {

class Firmware final : public CommandProcessor {
public:
    // The reader has one slot, number 0.
    static constexpr std::uint8_t kSlotCount = 1;

    explicit Firmware(Slot& slot) : slot_(slot) {}

    void execute(const ReceivedCommand& command, ReplyPlan& plan) override;

    // The slot's state as bStatus bits 0-1 and as bClockStatus: the clock runs while the card
    // is powered and is otherwise stopped in an unknown state.
    static ccid::IccStatus iccStatusOf(const Slot::State& slot);
    static std::uint8_t clockStatusOf(const Slot::State& slot);

private:
    // What a handler works with: the command, its header, the slot as the command found it and
    // the plan to fill.
    struct Request {
        const ReceivedCommand& command;
        const ccid::Header& header;
        Slot::State slot;
        ReplyPlan& plan;
    };
    using Handler = void (Firmware::*)(Request&);
    struct HandlerEntry {
        std::uint8_t type;
        Handler handler;
    };
    static const HandlerEntry kHandlers[];
    static Handler handlerFor(std::uint8_t type);

    void onGetSlotStatus(Request& request);
    void onNotSupported(Request& request);

    // A reply with no data, of the message type that answers the command.
    static void replyHeaderOnly(ReplyPlan& plan, const ccid::Header& command, std::uint8_t status,
                                std::uint8_t error, std::uint8_t specific);
    static void fail(ReplyPlan& plan, const ccid::Header& command, ccid::IccStatus icc, std::uint8_t error,
                     std::uint8_t clockStatus);
    static void failShortCommand(const ReceivedCommand& command, const Slot::State& slot, ReplyPlan& plan);

    Slot& slot_;
};

}  // namespace emu
