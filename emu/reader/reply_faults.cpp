// Arming and applying the reply faults.
#include "emu/reader/reply_faults.h"

#include "emu/ccid/ccid.h"

namespace emu {
namespace {

// The kind's numeric value is its slot in faults_, so each kind has one slot and faults of
// different kinds can be armed together.
std::size_t indexOf(ReplyFaultKind kind) {
    return static_cast<std::size_t>(kind);
}

void setReserved(ReservedStatusBits bits, std::uint8_t& status) {
    switch (bits) {
        case ReservedStatusBits::IccStatus3:
            // OR sets both bits of the two-bit field whatever it held, and leaves the rest of the
            // status byte alone.
            status |= 0x03;
            return;
        case ReservedStatusBits::CommandStatus3:
            status |= 0xC0;
            return;
        case ReservedStatusBits::Bit2:
            status |= 0x04;
            return;
    }
}

}  // namespace

void ReplyFaults::inject(const ReplyFault& fault, std::uint32_t replies, std::uint32_t after) {
    std::lock_guard lock(mutex_);
    // Overwrites the kind's earlier setting, including replies it still had to let pass.
    faults_[indexOf(fault.kind)] = {fault, replies, after};
    any_ = true;
}

void ReplyFaults::clear() {
    std::lock_guard lock(mutex_);
    faults_ = {};
    any_ = false;
}

ReplyFaults::Armed ReplyFaults::take() {
    std::lock_guard lock(mutex_);
    Armed armed;
    if (!any_) return armed;
    // Rebuilt by the loop: it ends true only if some slot still has replies to skip or hit, which
    // keeps the early return above valid.
    any_ = false;
    for (Counted& c : faults_) {
        if (c.replies == 0) continue;
        // With after 2 and replies 1, two calls pass untouched, the third arms the fault, and the
        // slot is then spent.
        if (c.after > 0) {
            --c.after;
            any_ = true;
            continue;
        }
        if (c.replies != kEndless) --c.replies;
        any_ = any_ || c.replies != 0;
        const ReplyFault& f = c.fault;
        switch (f.kind) {
            case ReplyFaultKind::Error:
                armed.error = f.error;
                break;
            case ReplyFaultKind::WrongSeq:
                armed.wrongSeq = true;
                break;
            case ReplyFaultKind::WrongSlot:
                armed.wrongSlot = true;
                break;
            case ReplyFaultKind::ReservedStatus:
                armed.reserved = f.reserved;
                break;
            case ReplyFaultKind::ExtraData:
                armed.extraData = f.bytes;
                break;
            case ReplyFaultKind::OversizedData:
                armed.oversizedData = f.bytes;
                break;
        }
    }
    return armed;
}

void ReplyFaults::apply(const Armed& armed, std::vector<std::uint8_t>& reply) {
    if (reply.size() < ccid::kHeaderSize) return;
    if (armed.oversizedData) {
        // Cutting to the header first makes every data byte filler, even where the reply already
        // had data.
        reply.resize(ccid::kHeaderSize);
        reply.resize(ccid::kHeaderSize + *armed.oversizedData, kFiller);
        ccid::writeLe32(&reply[ccid::kOffsetLength], static_cast<std::uint32_t>(*armed.oversizedData));
    }
    // The length field is not updated: oversizedData 300 with extraData 5 gives 305 data bytes
    // under a stated length of 300.
    if (armed.extraData) reply.resize(reply.size() + *armed.extraData, kFiller);
    if (armed.wrongSeq) ++reply[ccid::kOffsetSeq];
    if (armed.wrongSlot) ++reply[ccid::kOffsetSlot];
    if (armed.reserved) setReserved(*armed.reserved, reply[ccid::kOffsetStatus]);
}

}  // namespace emu
