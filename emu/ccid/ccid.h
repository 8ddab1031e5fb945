// CCID message vocabulary shared by the emulated reader and by anything that decodes the
// traffic between driver and reader: the message and error codes of the USB CCID class, access
// to the 10-byte header both directions share, reply header building and a header decoder
// that names every field.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace emu::ccid {

inline constexpr std::size_t kHeaderSize = 10;

// Header layout. Bytes 7 to 9 are message-specific; in replies they are bStatus, bError and
// one message-specific byte.
inline constexpr std::size_t kOffsetType = 0;
inline constexpr std::size_t kOffsetLength = 1;
inline constexpr std::size_t kOffsetSlot = 5;
inline constexpr std::size_t kOffsetSeq = 6;
inline constexpr std::size_t kOffsetStatus = 7;
inline constexpr std::size_t kOffsetError = 8;
inline constexpr std::size_t kOffsetSpecific = 9;

// Message types under their USB CCID names.
enum MessageType : std::uint8_t {
    PC_to_RDR_SetParameters = 0x61,
    PC_to_RDR_IccPowerOn = 0x62,
    PC_to_RDR_IccPowerOff = 0x63,
    PC_to_RDR_GetSlotStatus = 0x65,
    PC_to_RDR_Secure = 0x69,
    PC_to_RDR_T0APDU = 0x6A,
    PC_to_RDR_Escape = 0x6B,
    PC_to_RDR_GetParameters = 0x6C,
    PC_to_RDR_ResetParameters = 0x6D,
    PC_to_RDR_IccClock = 0x6E,
    PC_to_RDR_XfrBlock = 0x6F,
    PC_to_RDR_Mechanical = 0x71,
    PC_to_RDR_Abort = 0x72,
    PC_to_RDR_SetDataRateAndClockFrequency = 0x73,

    RDR_to_PC_DataBlock = 0x80,
    RDR_to_PC_SlotStatus = 0x81,
    RDR_to_PC_Parameters = 0x82,
    RDR_to_PC_Escape = 0x83,
    RDR_to_PC_DataRateAndClockFrequency = 0x84,
};

// bError values under their USB CCID names. Values 0x01 to 0x7F name the offset of the first
// field the reader found wrong in the message: the header's, or one of the data's.
enum Error : std::uint8_t {
    CMD_NOT_SUPPORTED = 0x00,
    CMD_SLOT_BUSY = 0xE0,
    PIN_CANCELLED = 0xEF,
    PIN_TIMEOUT = 0xF0,
    BUSY_WITH_AUTO_SEQUENCE = 0xF2,
    DEACTIVATED_PROTOCOL = 0xF3,
    PROCEDURE_BYTE_CONFLICT = 0xF4,
    ICC_CLASS_NOT_SUPPORTED = 0xF5,
    ICC_PROTOCOL_NOT_SUPPORTED = 0xF6,
    BAD_ATR_TCK = 0xF7,
    BAD_ATR_TS = 0xF8,
    HW_ERROR = 0xFB,
    XFR_OVERRUN = 0xFC,
    XFR_PARITY_ERROR = 0xFD,
    ICC_MUTE = 0xFE,
    CMD_ABORTED = 0xFF,
};

// bStatus bits 0-1.
enum class IccStatus : std::uint8_t { Active = 0, Inactive = 1, NoIcc = 2 };
// bStatus bits 6-7.
enum class CommandStatus : std::uint8_t { Processed = 0, Failed = 1, TimeExtension = 2 };

// bClockStatus of RDR_to_PC_SlotStatus: 1 stopped in state L, 2 in state H.
inline constexpr std::uint8_t kClockRunning = 0;
inline constexpr std::uint8_t kClockStoppedLow = 1;
inline constexpr std::uint8_t kClockStoppedHigh = 2;
inline constexpr std::uint8_t kClockStoppedUnknown = 3;

constexpr std::uint8_t makeStatus(IccStatus icc, CommandStatus command) {
    return static_cast<std::uint8_t>(static_cast<unsigned>(icc) | (static_cast<unsigned>(command) << 6));
}
constexpr std::uint8_t iccStatusBits(std::uint8_t bStatus) {
    return bStatus & 0x03;
}
constexpr std::uint8_t commandStatusBits(std::uint8_t bStatus) {
    return bStatus >> 6;
}

constexpr std::uint32_t readLe32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
constexpr void writeLe32(std::uint8_t* p, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

// The header fields of a message in either direction.
struct Header {
    std::uint8_t type = 0;
    std::uint32_t length = 0;  // dwLength: bytes after the header
    std::uint8_t slot = 0;
    std::uint8_t seq = 0;
    std::array<std::uint8_t, 3> specific{};  // bytes 7 to 9
};

// Empty when the message is shorter than a header.
std::optional<Header> parseHeader(std::span<const std::uint8_t> message);

struct ReplyHeader {
    std::uint8_t type = RDR_to_PC_SlotStatus;
    std::uint32_t length = 0;
    std::uint8_t slot = 0;
    std::uint8_t seq = 0;
    std::uint8_t status = 0;
    std::uint8_t error = 0;
    std::uint8_t specific = 0;
};

// Writes the 10 header bytes of a reply at `out`.
void writeReplyHeader(std::uint8_t* out, const ReplyHeader& header);

bool isCommandType(std::uint8_t type);
bool isReplyType(std::uint8_t type);
// The reply message a command is answered with. A type that is no command is answered with
// RDR_to_PC_SlotStatus, the reply that carries nothing but the slot's state.
std::uint8_t replyTypeFor(std::uint8_t commandType);

// "PC_to_RDR_XfrBlock", ... ; nullptr for a type that is neither a command nor a reply.
const char* messageName(std::uint8_t type);
// "ICC_MUTE", ... ; nullptr for an offset (0x01 to 0x7F) or an unassigned value.
const char* errorName(std::uint8_t error);
// errorName, or "bad parameter at offset N", or "0xNN".
std::string describeError(std::uint8_t error);

// One header byte or word under its CCID name.
struct Field {
    const char* name = nullptr;
    std::uint32_t value = 0;
    std::size_t bytes = 1;
};

// A header taken apart for display: the common fields, and bytes 7 to 9 as the message type
// names them (a 16-bit field such as wLevelParameter counts as one).
struct DecodedHeader {
    Header header;
    const char* name = nullptr;  // messageName; nullptr for an unknown type
    bool command = false;
    bool reply = false;
    std::array<Field, 3> fields{};
    std::size_t fieldCount = 0;
    std::size_t dataPresent = 0;  // bytes after the header actually in the message
};

std::optional<DecodedHeader> decodeHeader(std::span<const std::uint8_t> message);
// One line such as "RDR_to_PC_SlotStatus dwLength=0 bSlot=0 bSeq=7 bStatus=0x01 (inactive,
// processed) bError=0x00 bClockStatus=3"; says so when the message is shorter than a header or
// its data does not match dwLength.
std::string describeMessage(std::span<const std::uint8_t> message);

}  // namespace emu::ccid
