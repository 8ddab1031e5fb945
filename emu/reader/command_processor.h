// The seam between the reader's register interface and whatever answers its commands (the
// firmware, or a stand-in in tests): a complete command goes in, a plan of replies comes out.
// The register interface owns the timing and the byte traffic; the processor owns meaning.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "nt/clock.h"

namespace emu {

struct ReceivedCommand {
    // The bytes kept, at most the register interface's maximum message length.
    std::span<const std::uint8_t> bytes;
    // Bytes the host wrote, counting those dropped beyond the maximum.
    std::size_t received = 0;

    bool overflowed() const { return received > bytes.size(); }
};

// How the reader answers one command. Before the final reply it sends `timeExtensions` replies
// that only ask for more time: each has the final reply's message type, dwLength 0, the
// command's bSlot and bSeq, bStatus 0x80 | the final reply's bmICCStatus, and bError =
// `timeExtensionMultiplier`.
struct ReplyPlan {
    std::vector<std::uint8_t> reply;  // the final reply, header included
    std::uint32_t timeExtensions = 0;
    std::uint8_t timeExtensionMultiplier = 1;
    host::Nanos extensionLatency = 0;  // before each time-extension reply
    host::Nanos finalLatency = 0;      // before the final reply

    // Back to "nothing planned", keeping the reply buffer's capacity for the next command.
    void clear() {
        reply.clear();
        timeExtensions = 0;
        timeExtensionMultiplier = 1;
        extensionLatency = 0;
        finalLatency = 0;
    }
};

class CommandProcessor {
public:
    virtual ~CommandProcessor() = default;
    // `plan` arrives cleared. Called with the register interface's lock held: it must not call
    // back into the register interface.
    virtual void execute(const ReceivedCommand& command, ReplyPlan& plan) = 0;
};

}  // namespace emu
