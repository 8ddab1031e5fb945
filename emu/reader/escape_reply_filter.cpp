// The escape reply filter: a hook for fuzzing and tests that rewrites what the firmware answers
// to escape commands. Whatever the filter leaves, the message keeps a whole header and a
// dwLength that counts its data, so that the rewriting reaches the host's reading of the
// escape's answer rather than its reading of the message frame (reply_faults.h does that).
#include <algorithm>

#include "emu/reader/firmware.h"

namespace emu {

void Firmware::setEscapeReplyFilter(EscapeReplyFilter filter) {
    std::lock_guard lock(mutex_);
    escapeFilter_ = std::move(filter);
}

void Firmware::filterEscapeReply(std::span<const std::uint8_t> payload, ReplyPlan& plan) {
    if (!escapeFilter_) return;
    escapeFilter_(payload, plan.reply);
    auto& reply = plan.reply;
    if (reply.size() < ccid::kHeaderSize) reply.resize(ccid::kHeaderSize, 0x00);
    if (reply.size() > ccid::kHeaderSize + kMaxReplyData) reply.resize(ccid::kHeaderSize + kMaxReplyData);
    const auto length = static_cast<std::uint32_t>(reply.size() - ccid::kHeaderSize);
    for (unsigned i = 0; i < 4; ++i) reply[ccid::kOffsetLength + i] = static_cast<std::uint8_t>(length >> (8 * i));
}

}  // namespace emu
