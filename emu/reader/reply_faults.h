// Faults the firmware builds into its own replies, each for the next N replies (every reply the
// firmware plans counts, whatever its command), or for N replies after the next M, so that a
// fault can meet one message in the middle of a request. Each kind is armed on its own, so kinds combine;
// arming a kind again replaces its earlier setting. They combine with the register interface's
// faults too, with one rule: a command whose reply the register interface withholds never
// reaches the firmware and uses up no reply fault. Time-extension replies are built by the
// register interface from the command and carry none of these faults.
//
// How each kind changes a reply:
//   Error           the command is not run and has no effect; the reply is its reply type with
//                   dwLength 0, the command's bSlot and bSeq, bmCommandStatus failed,
//                   bmICCStatus as the slot stands, bError the given value, and in byte 9 the
//                   clock status for RDR_to_PC_SlotStatus (0 for the others).
//   WrongSeq        bSeq is the command's plus one (modulo 256).
//   WrongSlot       bSlot is the command's plus one: slot 1 on this one-slot reader.
//   ReservedStatus  bStatus bits 0-1 become 3, or bits 6-7 become 3, or bit 2 is set.
//   ExtraData       `bytes` filler bytes follow the data; dwLength still counts only the data.
//                   A host that reads what dwLength announces acknowledges with bytes unread,
//                   and the register interface records the reply as abandoned.
//   OversizedData   the data is replaced by `bytes` filler bytes and dwLength says `bytes`, so
//                   that a host with a smaller buffer finds the reply too long.
// Every kind but Error lets the command run as usual and changes its reply afterwards.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <vector>

namespace emu {

enum class ReplyFaultKind : std::uint8_t {
    Error,
    WrongSeq,
    WrongSlot,
    ReservedStatus,
    ExtraData,
    OversizedData
};
inline constexpr std::size_t kReplyFaultKindCount = 6;

enum class ReservedStatusBits : std::uint8_t { IccStatus3, CommandStatus3, Bit2 };

struct ReplyFault {
    ReplyFaultKind kind = ReplyFaultKind::Error;
    std::uint8_t error = 0;                                        // Error
    ReservedStatusBits reserved = ReservedStatusBits::IccStatus3;  // ReservedStatus
    std::size_t bytes = 0;                                         // ExtraData, OversizedData

    static ReplyFault withError(std::uint8_t bError) { return {ReplyFaultKind::Error, bError}; }
    static ReplyFault wrongSeq() { return {ReplyFaultKind::WrongSeq}; }
    static ReplyFault wrongSlot() { return {ReplyFaultKind::WrongSlot}; }
    static ReplyFault reservedStatus(ReservedStatusBits bits) {
        return {ReplyFaultKind::ReservedStatus, 0, bits};
    }
    static ReplyFault extraData(std::size_t bytes) {
        return {ReplyFaultKind::ExtraData, 0, ReservedStatusBits::IccStatus3, bytes};
    }
    static ReplyFault oversizedData(std::size_t bytes) {
        return {ReplyFaultKind::OversizedData, 0, ReservedStatusBits::IccStatus3, bytes};
    }
};

class ReplyFaults {
public:
    // As a count of replies: every reply until the faults are cleared.
    static constexpr std::uint32_t kEndless = std::numeric_limits<std::uint32_t>::max();
    // What ExtraData and OversizedData fill with: easy to spot in a trace.
    static constexpr std::uint8_t kFiller = 0xA5;

    // The faults of one reply.
    struct Armed {
        std::optional<std::uint8_t> error;
        bool wrongSeq = false;
        bool wrongSlot = false;
        std::optional<ReservedStatusBits> reserved;
        std::optional<std::size_t> extraData;
        std::optional<std::size_t> oversizedData;
    };

    // Safe from any thread. The first `after` replies pass untouched by this kind.
    void inject(const ReplyFault& fault, std::uint32_t replies = 1, std::uint32_t after = 0);
    void clear();

    // The faults for the reply about to be built; uses up one reply of each armed kind.
    Armed take();
    // Every kind but Error, applied to a complete reply.
    static void apply(const Armed& armed, std::vector<std::uint8_t>& reply);

private:
    struct Counted {
        ReplyFault fault;
        std::uint32_t replies = 0;
        std::uint32_t after = 0;  // replies still to let pass before the first one it changes
    };

    std::mutex mutex_;
    std::array<Counted, kReplyFaultKindCount> faults_{};
    bool any_ = false;
};

}  // namespace emu
