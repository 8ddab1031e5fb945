// CCID header access, the command-to-reply pairing and the decoder that names every field.
#include "emu/ccid/ccid.h"

#include <cstdio>

namespace emu::ccid {
namespace {

// What the decoder needs to know of a message type: its name, the reply that answers it (0 for
// a reply type) and the names of bytes 7 to 9. kRfu marks a reserved byte, kHighByte the second
// byte of a little-endian 16-bit field.
struct TypeInfo {
    std::uint8_t type;
    const char* name;
    std::uint8_t reply;
    std::array<const char*, 3> bytes;

    // Works because no MessageType has code 0, which leaves 0 free to mean "has no reply".
    bool command() const { return reply != 0; }
};

constexpr const char* kRfu = nullptr;
// Recognised by its address, not its text: decodeSpecific compares pointers, so table rows must
// use this constant. A separate "+" literal could be taken for a field name.
constexpr char kHighByte[] = "+";

// clang-format off
#define VK_CCID_TYPE(type, reply, ...) {type, #type, reply, {__VA_ARGS__}}

// The stringized enumerator is the displayed name, so renaming one in MessageType changes the
// decoder's output. A type without a row counts as neither command nor reply. A kHighByte must
// directly follow the field whose low byte it completes.
constexpr TypeInfo kTypes[] = {
    VK_CCID_TYPE(PC_to_RDR_SetParameters,   RDR_to_PC_Parameters, "bProtocolNum", kRfu, kRfu),
    VK_CCID_TYPE(PC_to_RDR_IccPowerOn,      RDR_to_PC_DataBlock,  "bPowerSelect", kRfu, kRfu),
    VK_CCID_TYPE(PC_to_RDR_IccPowerOff,     RDR_to_PC_SlotStatus, kRfu, kRfu, kRfu),
    VK_CCID_TYPE(PC_to_RDR_GetSlotStatus,   RDR_to_PC_SlotStatus, kRfu, kRfu, kRfu),
    VK_CCID_TYPE(PC_to_RDR_Secure,          RDR_to_PC_DataBlock,  "bBWI", "wLevelParameter", kHighByte),
    VK_CCID_TYPE(PC_to_RDR_T0APDU,          RDR_to_PC_SlotStatus, "bmChanges", "bClassGetResponse",
                                                                  "bClassEnvelope"),
    VK_CCID_TYPE(PC_to_RDR_Escape,          RDR_to_PC_Escape,     kRfu, kRfu, kRfu),
    VK_CCID_TYPE(PC_to_RDR_GetParameters,   RDR_to_PC_Parameters, kRfu, kRfu, kRfu),
    VK_CCID_TYPE(PC_to_RDR_ResetParameters, RDR_to_PC_Parameters, kRfu, kRfu, kRfu),
    VK_CCID_TYPE(PC_to_RDR_IccClock,        RDR_to_PC_SlotStatus, "bClockCommand", kRfu, kRfu),
    VK_CCID_TYPE(PC_to_RDR_XfrBlock,        RDR_to_PC_DataBlock,  "bBWI", "wLevelParameter", kHighByte),
    VK_CCID_TYPE(PC_to_RDR_Mechanical,      RDR_to_PC_SlotStatus, "bFunction", kRfu, kRfu),
    VK_CCID_TYPE(PC_to_RDR_Abort,           RDR_to_PC_SlotStatus, kRfu, kRfu, kRfu),
    VK_CCID_TYPE(PC_to_RDR_SetDataRateAndClockFrequency, RDR_to_PC_DataRateAndClockFrequency,
                                                                  kRfu, kRfu, kRfu),
    VK_CCID_TYPE(RDR_to_PC_DataBlock,       0,                    "bStatus", "bError", "bChainParameter"),
    VK_CCID_TYPE(RDR_to_PC_SlotStatus,      0,                    "bStatus", "bError", "bClockStatus"),
    VK_CCID_TYPE(RDR_to_PC_Parameters,      0,                    "bStatus", "bError", "bProtocolNum"),
    VK_CCID_TYPE(RDR_to_PC_Escape,          0,                    "bStatus", "bError", kRfu),
    VK_CCID_TYPE(RDR_to_PC_DataRateAndClockFrequency, 0,          "bStatus", "bError", kRfu),
};

#undef VK_CCID_TYPE
// clang-format on

const TypeInfo* findType(std::uint8_t type) {
    for (const auto& info : kTypes) {
        if (info.type == type) return &info;
    }
    return nullptr;
}

struct ErrorInfo {
    std::uint8_t code;
    const char* name;
};

// Codes from 0x01 to 0x7F stay out of this table: describeError reads them as offsets, and a row
// in that range would hide the offset text.
constexpr ErrorInfo kErrors[] = {
    {CMD_NOT_SUPPORTED, "CMD_NOT_SUPPORTED"},
    {CMD_SLOT_BUSY, "CMD_SLOT_BUSY"},
    {PIN_CANCELLED, "PIN_CANCELLED"},
    {PIN_TIMEOUT, "PIN_TIMEOUT"},
    {BUSY_WITH_AUTO_SEQUENCE, "BUSY_WITH_AUTO_SEQUENCE"},
    {DEACTIVATED_PROTOCOL, "DEACTIVATED_PROTOCOL"},
    {PROCEDURE_BYTE_CONFLICT, "PROCEDURE_BYTE_CONFLICT"},
    {ICC_CLASS_NOT_SUPPORTED, "ICC_CLASS_NOT_SUPPORTED"},
    {ICC_PROTOCOL_NOT_SUPPORTED, "ICC_PROTOCOL_NOT_SUPPORTED"},
    {BAD_ATR_TCK, "BAD_ATR_TCK"},
    {BAD_ATR_TS, "BAD_ATR_TS"},
    {HW_ERROR, "HW_ERROR"},
    {XFR_OVERRUN, "XFR_OVERRUN"},
    {XFR_PARITY_ERROR, "XFR_PARITY_ERROR"},
    {ICC_MUTE, "ICC_MUTE"},
    {CMD_ABORTED, "CMD_ABORTED"},
};

// Pads to two digits per byte: 5 gives 0x05 for one byte and 0x0005 for two. The longest result,
// "0x" with 8 digits and the terminator, takes 11 of the 12 chars.
std::string hex(std::uint32_t value, std::size_t bytes = 1) {
    char text[12];
    std::snprintf(text, sizeof(text), "0x%0*X", static_cast<int>(2 * bytes), value);
    return text;
}

// The mask keeps the index inside the table whatever is passed. Value 3 has no IccStatus
// enumerator but can still arrive in a message, hence "reserved".
const char* iccStatusName(std::uint8_t bits) {
    static constexpr const char* kNames[] = {"active", "inactive", "no ICC", "reserved"};
    return kNames[bits & 0x03];
}

// Expects the bits already shifted down, as commandStatusBits returns them; a raw bStatus of 0x40
// would index entry 0 and read "processed".
const char* commandStatusName(std::uint8_t bits) {
    static constexpr const char* kNames[] = {"processed", "failed", "time extension", "reserved"};
    return kNames[bits & 0x03];
}

// Collects bytes 7 to 9 into named fields, joining a byte and its kHighByte into one.
void decodeSpecific(const TypeInfo* info, const Header& header, DecodedHeader& out) {
    // An unknown type still shows its three bytes, under positional names.
    static constexpr std::array<const char*, 3> kUnknown = {"byte7", "byte8", "byte9"};
    const auto& names = info ? info->bytes : kUnknown;
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == nullptr) continue;
        Field field{names[i], header.specific[i], 1};
        // For PC_to_RDR_XfrBlock with bytes 00 34 12, i = 0 yields bBWI = 0. At i = 1 the next
        // name is kHighByte, so the value becomes 0x34 | 0x12 << 8 = 0x1234 over 2 bytes. The
        // extra ++i steps over the high byte, which would otherwise appear as a field named "+".
        if (i + 1 < names.size() && names[i + 1] == kHighByte) {
            field.value |= static_cast<std::uint32_t>(header.specific[i + 1]) << 8;
            field.bytes = 2;
            ++i;
        }
        out.fields[out.fieldCount++] = field;
    }
}

}  // namespace

// Takes dwLength as sent, without comparing it with the bytes that follow; decodeHeader gives the
// real count in dataPresent.
std::optional<Header> parseHeader(std::span<const std::uint8_t> message) {
    if (message.size() < kHeaderSize) return std::nullopt;
    Header h;
    h.type = message[kOffsetType];
    h.length = readLe32(&message[kOffsetLength]);
    h.slot = message[kOffsetSlot];
    h.seq = message[kOffsetSeq];
    h.specific = {message[7], message[8], message[9]};
    return h;
}

// The caller must provide room for kHeaderSize bytes. The writes cover offsets 0 to 9 without a
// gap, so a reused buffer keeps no stale header byte.
void writeReplyHeader(std::uint8_t* out, const ReplyHeader& header) {
    out[kOffsetType] = header.type;
    writeLe32(out + kOffsetLength, header.length);
    out[kOffsetSlot] = header.slot;
    out[kOffsetSeq] = header.seq;
    out[kOffsetStatus] = header.status;
    out[kOffsetError] = header.error;
    out[kOffsetSpecific] = header.specific;
}

bool isCommandType(std::uint8_t type) {
    const TypeInfo* info = findType(type);
    return info && info->command();
}

// Not the negation of isCommandType: an unlisted type makes both false.
bool isReplyType(std::uint8_t type) {
    const TypeInfo* info = findType(type);
    return info && !info->command();
}

std::uint8_t replyTypeFor(std::uint8_t commandType) {
    const TypeInfo* info = findType(commandType);
    return info && info->command() ? info->reply : static_cast<std::uint8_t>(RDR_to_PC_SlotStatus);
}

const char* messageName(std::uint8_t type) {
    const TypeInfo* info = findType(type);
    return info ? info->name : nullptr;
}

const char* errorName(std::uint8_t error) {
    for (const auto& e : kErrors) {
        if (e.code == error) return e.name;
    }
    return nullptr;
}

std::string describeError(std::uint8_t error) {
    // The name lookup comes first because 0x00 is a named code and would otherwise pass the range
    // test as offset 0. So 0x05 gives "bad parameter at offset 5", and 0xE1, which has no name,
    // gives "0xE1".
    if (const char* name = errorName(error)) return name;
    if (error <= 0x7F) return "bad parameter at offset " + std::to_string(error);
    return hex(error);
}

std::optional<DecodedHeader> decodeHeader(std::span<const std::uint8_t> message) {
    auto header = parseHeader(message);
    if (!header) return std::nullopt;
    DecodedHeader out;
    out.header = *header;
    const TypeInfo* info = findType(header->type);
    if (info) {
        out.name = info->name;
        out.command = info->command();
        out.reply = !info->command();
    }
    decodeSpecific(info, *header, out);
    // Cannot wrap below zero, since parseHeader has refused anything shorter than kHeaderSize.
    out.dataPresent = message.size() - kHeaderSize;
    return out;
}

std::string describeMessage(std::span<const std::uint8_t> message) {
    auto decoded = decodeHeader(message);
    if (!decoded) return "short message (" + std::to_string(message.size()) + " bytes)";
    const Header& h = decoded->header;
    std::string text = decoded->name ? decoded->name : "unknown type " + hex(h.type);
    text += " dwLength=" + std::to_string(h.length) + " bSlot=" + std::to_string(h.slot) +
            " bSeq=" + std::to_string(h.seq);
    for (std::size_t i = 0; i < decoded->fieldCount; ++i) {
        const Field& f = decoded->fields[i];
        text += std::string(" ") + f.name + "=";
        // The index tests rely on the reply rows of kTypes naming bStatus and bError first, so
        // that field 0 is byte 7 and field 1 is byte 8. A bStatus of 0x41 reads "0x41 (inactive,
        // failed)"; bError is explained just for a failed command, 0xFE as "(ICC_MUTE)".
        if (decoded->reply && i == 0) {
            text += hex(f.value) + " (" + iccStatusName(iccStatusBits(h.specific[0])) + ", " +
                    commandStatusName(commandStatusBits(h.specific[0])) + ")";
        } else if (decoded->reply && i == 1 && commandStatusBits(h.specific[0]) == 1) {
            text += hex(f.value) + " (" + describeError(h.specific[1]) + ")";
        } else {
            text += hex(f.value, f.bytes);
        }
    }
    if (decoded->dataPresent != h.length) {
        text += " [data " + std::to_string(decoded->dataPresent) + " bytes, dwLength says " +
                std::to_string(h.length) + "]";
    }
    return text;
}

}  // namespace emu::ccid
