// Header validation, the handler table and the handlers of the first firmware version.
#include "emu/reader/firmware.h"

namespace emu {

// One entry per command type the firmware knows. A type missing here is not a command at all;
// it is answered "command not supported" too, but before its header is looked at.
const Firmware::HandlerEntry Firmware::kHandlers[] = {
    {ccid::PC_to_RDR_SetParameters, &Firmware::onNotSupported},
    {ccid::PC_to_RDR_IccPowerOn, &Firmware::onNotSupported},
    {ccid::PC_to_RDR_IccPowerOff, &Firmware::onNotSupported},
    {ccid::PC_to_RDR_GetSlotStatus, &Firmware::onGetSlotStatus},
    {ccid::PC_to_RDR_Secure, &Firmware::onNotSupported},
    {ccid::PC_to_RDR_T0APDU, &Firmware::onNotSupported},
    {ccid::PC_to_RDR_Escape, &Firmware::onNotSupported},
    {ccid::PC_to_RDR_GetParameters, &Firmware::onNotSupported},
    {ccid::PC_to_RDR_ResetParameters, &Firmware::onNotSupported},
    {ccid::PC_to_RDR_IccClock, &Firmware::onNotSupported},
    {ccid::PC_to_RDR_XfrBlock, &Firmware::onNotSupported},
    {ccid::PC_to_RDR_Mechanical, &Firmware::onNotSupported},
    {ccid::PC_to_RDR_Abort, &Firmware::onNotSupported},
    {ccid::PC_to_RDR_SetDataRateAndClockFrequency, &Firmware::onNotSupported},
};

Firmware::Handler Firmware::handlerFor(std::uint8_t type) {
    for (const auto& entry : kHandlers) {
        if (entry.type == type) return entry.handler;
    }
    return nullptr;
}

ccid::IccStatus Firmware::iccStatusOf(const Slot::State& slot) {
    if (!slot.cardPresent) return ccid::IccStatus::NoIcc;
    return slot.powered ? ccid::IccStatus::Active : ccid::IccStatus::Inactive;
}

std::uint8_t Firmware::clockStatusOf(const Slot::State& slot) {
    return slot.powered ? ccid::kClockRunning : ccid::kClockStoppedUnknown;
}

void Firmware::execute(const ReceivedCommand& command, ReplyPlan& plan) {
    const auto header = ccid::parseHeader(command.bytes);
    const Slot::State slot = slot_.state();
    if (!header) {
        failShortCommand(command, slot, plan);
        return;
    }
    const Handler handler = handlerFor(header->type);
    if (handler == nullptr) {
        fail(plan, *header, iccStatusOf(slot), ccid::CMD_NOT_SUPPORTED, clockStatusOf(slot));
        return;
    }
    if (command.overflowed() || header->length != command.bytes.size() - ccid::kHeaderSize) {
        fail(plan, *header, iccStatusOf(slot), ccid::kOffsetLength, clockStatusOf(slot));
        return;
    }
    // A slot that does not exist holds no card: the USB CCID class answers bmICCStatus 2.
    if (header->slot >= kSlotCount) {
        fail(plan, *header, ccid::IccStatus::NoIcc, ccid::kOffsetSlot, ccid::kClockStoppedUnknown);
        return;
    }
    Request request{command, *header, slot, plan};
    (this->*handler)(request);
}

void Firmware::onGetSlotStatus(Request& request) {
    const Slot::State& slot = request.slot;
    // The command carries no data: dwLength is 0.
    if (request.header.length != 0) {
        fail(request.plan, request.header, iccStatusOf(slot), ccid::kOffsetLength, clockStatusOf(slot));
        return;
    }
    replyHeaderOnly(request.plan, request.header,
                    ccid::makeStatus(iccStatusOf(slot), ccid::CommandStatus::Processed), 0,
                    clockStatusOf(slot));
}

void Firmware::onNotSupported(Request& request) {
    fail(request.plan, request.header, iccStatusOf(request.slot), ccid::CMD_NOT_SUPPORTED,
         clockStatusOf(request.slot));
}

void Firmware::replyHeaderOnly(ReplyPlan& plan, const ccid::Header& command, std::uint8_t status,
                               std::uint8_t error, std::uint8_t specific) {
    ccid::ReplyHeader h;
    h.type = ccid::replyTypeFor(command.type);
    h.slot = command.slot;
    h.seq = command.seq;
    h.status = status;
    h.error = error;
    // Only a slot status reply carries the clock's state in byte 9.
    h.specific = h.type == ccid::RDR_to_PC_SlotStatus ? specific : 0;
    plan.reply.resize(ccid::kHeaderSize);
    ccid::writeReplyHeader(plan.reply.data(), h);
}

void Firmware::fail(ReplyPlan& plan, const ccid::Header& command, ccid::IccStatus icc, std::uint8_t error,
                    std::uint8_t clockStatus) {
    replyHeaderOnly(plan, command, ccid::makeStatus(icc, ccid::CommandStatus::Failed), error, clockStatus);
}

// A message shorter than its header cannot hold a correct dwLength: it fails on that field,
// echoing whatever of the type, bSlot and bSeq arrived.
void Firmware::failShortCommand(const ReceivedCommand& command, const Slot::State& slot, ReplyPlan& plan) {
    ccid::Header header;
    const auto& bytes = command.bytes;
    if (bytes.size() > ccid::kOffsetType) header.type = bytes[ccid::kOffsetType];
    if (bytes.size() > ccid::kOffsetSlot) header.slot = bytes[ccid::kOffsetSlot];
    if (bytes.size() > ccid::kOffsetSeq) header.seq = bytes[ccid::kOffsetSeq];
    fail(plan, header, iccStatusOf(slot), ccid::kOffsetLength, clockStatusOf(slot));
}

}  // namespace emu
