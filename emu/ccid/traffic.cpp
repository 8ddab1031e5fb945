// The traffic line: a head (name, slot, sequence) and parts joined by "; ". The names of the
// values of the commands' byte 7 are tables; everything else comes from the CCID vocabulary.
#include "emu/ccid/traffic.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <iterator>
#include <vector>

#include "emu/ccid/ccid.h"
#include "emu/ccid/escape.h"
#include "emu/ccid/t1_block.h"

namespace emu::ccid {
namespace {

// What byte 7 of a command means, value by value (nullptr: no meaning).
struct Byte7Names {
    std::uint8_t type;
    const char* label;
    // Indexed by the value of byte 7. Rows with fewer than six names leave the rest nullptr, which
    // valueName treats like an explicit gap.
    std::array<const char*, 6> values;
};

// A type listed here has its byte 7 spelled out even at 0, as in "power automatic"; other commands
// show just their non-zero fields.
constexpr Byte7Names kByte7[] = {
    {PC_to_RDR_IccPowerOn, "power", {"automatic", "5 V", "3 V", "1.8 V"}},
    {PC_to_RDR_SetParameters, "protocol", {"T=0", "T=1"}},
    {PC_to_RDR_IccClock, "clock", {"restart", "stop"}},
    {PC_to_RDR_Mechanical,
     "function",
     {nullptr, "accept card", "eject card", "capture card", "lock card", "unlock card"}},
};

// This table and the next have an entry for every value two bits can hold, so statusPart indexes
// them without a range test.
constexpr const char* kIccStatus[] = {"active", "inactive", "no ICC", "ICC status 3"};
constexpr const char* kCommandStatus[] = {"processed", "failed", "time extension", "command status 3"};
constexpr const char* kClockStatus[] = {"clock running", "clock stopped low", "clock stopped high",
                                        "clock stopped, state unknown"};
// Bits 2 to 5, between the ICC status and the command status.
constexpr std::uint8_t kStatusRfuBits = 0x3C;

std::string hexByte(std::uint32_t value) {
    char text[16];  // room for any value, not just a byte
    std::snprintf(text, sizeof(text), "0x%02X", value);
    return text;
}

std::string hexBytes(std::span<const std::uint8_t> bytes) {
    std::string text;
    char one[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(one, sizeof(one), i == 0 ? "%02X" : " %02X", bytes[i]);
        text += one;
    }
    return text;
}

const Byte7Names* byte7NamesFor(std::uint8_t type) {
    for (const auto& names : kByte7) {
        if (names.type == type) return &names;
    }
    return nullptr;
}

// The size test must precede the lookup, since the value comes unchecked from the message. For
// PC_to_RDR_IccPowerOn, 1 gives "5 V", while 4 hits an empty slot and 9 lies past the array,
// giving 0x04 and 0x09.
std::string valueName(const Byte7Names& names, std::uint8_t value) {
    if (value < names.values.size() && names.values[value] != nullptr) return names.values[value];
    return hexByte(value);
}

std::string escapePart(std::span<const std::uint8_t> payload) {
    if (payload.empty()) return "no sub-command";
    const char* name = escapeName(payload[0]);
    if (name == nullptr) return "escape " + hexByte(payload[0]);
    return std::string(name) + " (" + hexByte(payload[0]) + ")";
}

// The block carrier's command holds one T=1 block after the sub-command; its reply one after
// the reader's own byte.
std::string carriedBlock(std::span<const std::uint8_t> command, std::span<const std::uint8_t> replyData) {
    if (command.size() < 2 || command[0] != ESC_T1_BLOCK) return "";
    // Empty replyData means "describe the command's block", so a caller holding a reply without
    // data must not get here.
    if (replyData.empty()) return "block " + describeT1Block(command.subspan(1));
    return "block " + describeT1Block(replyData.subspan(1));
}

void addCommandParts(const DecodedHeader& d, std::span<const std::uint8_t> data,
                     std::vector<std::string>& parts) {
    const Header& h = d.header;
    if (const Byte7Names* names = byte7NamesFor(h.type)) {
        parts.push_back(std::string(names->label) + " " + valueName(*names, h.specific[0]));
        // Nothing named is lost by leaving here: bytes 8 and 9 of these types are kRfu in the
        // decoder's table.
        return;
    }
    if (h.type == PC_to_RDR_Escape) {
        parts.push_back(escapePart(data));
        if (std::string block = carriedBlock(data, {}); !block.empty()) parts.push_back(std::move(block));
    }
    // Fields such as bBWI mean "the default" at 0; only the others are worth a word.
    for (std::size_t i = 0; i < d.fieldCount; ++i) {
        const Field& f = d.fields[i];
        if (f.value != 0) parts.push_back(std::string(f.name) + " " + hexByte(f.value));
    }
}

std::string statusPart(const Header& h) {
    const std::uint8_t status = h.specific[0];
    const std::uint8_t command = commandStatusBits(status);
    std::string text = std::string(kIccStatus[iccStatusBits(status)]) + ", " + kCommandStatus[command];
    // The command status decides how bError reads: an error when failed, a multiplier for a time
    // extension, otherwise a plain value shown if non-zero. Status 0x41 with bError 0xFE gives
    // "inactive, failed (ICC_MUTE)"; 0x80 with 3 gives "active, time extension x3".
    if (command == static_cast<std::uint8_t>(CommandStatus::Failed)) {
        text += " (" + describeError(h.specific[1]) + ")";
    } else if (command == static_cast<std::uint8_t>(CommandStatus::TimeExtension)) {
        text += " x" + std::to_string(h.specific[1]);
    } else if (h.specific[1] != 0) {
        text += ", bError " + hexByte(h.specific[1]);
    }
    if (status & kStatusRfuBits) text += ", RFU bits " + hexByte(status & kStatusRfuBits);
    return text;
}

// An empty result adds no part to the line. Clock and protocol are named even at 0, which is a
// meaningful value there; for other replies a zero byte 9 is left out.
std::string byte9Part(const Header& h) {
    const std::uint8_t value = h.specific[2];
    switch (h.type) {
        case RDR_to_PC_SlotStatus:
            return value < std::size(kClockStatus) ? kClockStatus[value] : "clock " + hexByte(value);
        case RDR_to_PC_Parameters:
            return value <= 1 ? "protocol T=" + std::to_string(value) : "protocol " + hexByte(value);
        default:
            return value != 0 ? "byte 9 " + hexByte(value) : "";
    }
}

void addReplyParts(const DecodedHeader& d, std::span<const std::uint8_t> command, std::span<const std::uint8_t> data,
                   std::vector<std::string>& parts) {
    const Header& h = d.header;
    const auto commandHeader = parseHeader(command);
    // The sub-command's name is taken from the command, so that must be an escape too. A parsed
    // commandHeader also proves the 10 bytes that subspan(kHeaderSize) skips below.
    const bool escapeReply = h.type == RDR_to_PC_Escape && commandHeader && commandHeader->type == PC_to_RDR_Escape;
    if (escapeReply) parts.push_back(escapePart(command.subspan(kHeaderSize)));
    parts.push_back(statusPart(h));
    // Requires the reader's own byte and at least one block byte. With no data, carriedBlock would
    // describe the block that was sent as if it were the reply's.
    if (escapeReply && data.size() > 1) {
        if (std::string block = carriedBlock(command.subspan(kHeaderSize), data); !block.empty())
            parts.push_back(std::move(block));
    }
    if (std::string byte9 = byte9Part(h); !byte9.empty()) parts.push_back(std::move(byte9));
}

std::string dataPart(const Header& h, std::span<const std::uint8_t> data) {
    std::string text;
    if (!data.empty()) {
        const std::size_t shown = std::min(data.size(), kTrafficDataBytes);
        text = "data " + hexBytes(data.first(shown));
        if (shown < data.size()) text += " ... (+" + std::to_string(data.size() - shown) + " bytes)";
    }
    // Also reported when there is no data: a dwLength of 5 with nothing after the header gives "(0
    // data bytes, dwLength says 5)".
    if (data.size() != h.length) {
        if (!text.empty()) text += " ";
        text += "(" + std::to_string(data.size()) + " data bytes, dwLength says " + std::to_string(h.length) +
                ")";
    }
    return text;
}

std::string line(std::span<const std::uint8_t> message, std::span<const std::uint8_t> command) {
    const auto decoded = decodeHeader(message);
    if (!decoded) {
        std::string text = "short message (" + std::to_string(message.size()) + " bytes)";
        if (!message.empty()) text += ": " + hexBytes(message);
        return text;
    }
    const Header& h = decoded->header;
    const auto data = message.subspan(kHeaderSize);
    std::string text = decoded->name ? decoded->name : "unknown message " + hexByte(h.type);
    text += " slot " + std::to_string(h.slot) + " seq " + std::to_string(h.seq);

    // Parts are collected first and joined at the end, so optional ones need no separator handling
    // of their own.
    std::vector<std::string> parts;
    if (decoded->command) {
        addCommandParts(*decoded, data, parts);
    } else if (decoded->reply) {
        addReplyParts(*decoded, command, data, parts);
    } else {
        parts.push_back("bytes 7-9 " + hexBytes(h.specific));
    }
    if (std::string d = dataPart(h, data); !d.empty()) parts.push_back(std::move(d));

    for (std::size_t i = 0; i < parts.size(); ++i) text += (i == 0 ? ": " : "; ") + parts[i];
    return text;
}

}  // namespace

std::string trafficLine(std::span<const std::uint8_t> message) {
    // With an empty command parseHeader yields nothing, so an escape reply is shown without its
    // sub-command's name or a block description.
    return line(message, {});
}

std::string trafficLine(std::span<const std::uint8_t> reply, std::span<const std::uint8_t> command) {
    return line(reply, command);
}

}  // namespace emu::ccid
