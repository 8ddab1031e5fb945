/*
 * Writes command results, CCID messages, notes and the closing summary to one stream, as text or
 * as one JSON object per line. The JSON branches build an object and hand it to emit(), which
 * writes and flushes it. In text mode command names, narration, result lines and errors go through
 * terminalText() on their way out. begin() has to be called before a command's traffic and
 * result() after it, as lines appear in the order of the calls. ccid() takes its JSON fields from
 * ccidJson(), which needs no Printer.
 */
#include "output/printer.h"

#include <cstdio>

#include "emu/ccid/ccid.h"
#include "emu/ccid/escape.h"
#include "emu/ccid/traffic.h"
#include "nt/status_names.h"
#include "output/format.h"

namespace vk7310 {
namespace {

const char* iccStatusName(std::uint8_t bStatus) {
    static const char* const names[] = {"active", "inactive", "no_icc", "reserved"};
    // The index is not masked here: the four names rely on iccStatusBits() giving 0 to 3.
    return names[emu::ccid::iccStatusBits(bStatus)];
}

const char* commandStatusName(std::uint8_t bStatus) {
    static const char* const names[] = {"processed", "failed", "time_extension", "reserved"};
    // The mask keeps the index within the four names. A bStatus of 0x42 reads as "failed" here and
    // "no_icc" above.
    return names[emu::ccid::commandStatusBits(bStatus) & 3];
}

// Bytes 7 to 9 of a command under the names its message type gives them.
void commandFields(Json& header, const emu::ccid::Header& h) {
    using namespace emu::ccid;
    const auto& b = h.specific;
    switch (h.type) {
        case PC_to_RDR_IccPowerOn:
            header["bPowerSelect"] = b[0];
            break;
        case PC_to_RDR_XfrBlock:
            header["bBWI"] = b[0];
            // Little-endian, as CCID fields are: the bytes 00 01 make 256.
            header["wLevelParameter"] = b[1] | (b[2] << 8);
            break;
        case PC_to_RDR_SetParameters:
        case PC_to_RDR_ResetParameters:
            header["bProtocolNum"] = b[0];
            break;
        case PC_to_RDR_IccClock:
            header["bClockCommand"] = b[0];
            break;
        case PC_to_RDR_Mechanical:
            header["bFunction"] = b[0];
            break;
        case PC_to_RDR_T0APDU:
            header["bmChanges"] = b[0];
            header["bClassGetResponse"] = b[1];
            header["bClassEnvelope"] = b[2];
            break;
        default:
            // Message types without names of their own above show the three bytes as plain hex, so
            // nothing of the header is lost.
            header["abRFU"] = hex(b.data(), b.size());
            break;
    }
}

void replyFields(Json& header, const emu::ccid::Header& h) {
    using namespace emu::ccid;
    const auto& b = h.specific;
    header["bStatus"] = b[0];
    header["bError"] = b[1];
    // The third byte changes its meaning with the reply type; types not tested below keep the
    // reserved name.
    const char* ninth = "bRFU";
    if (h.type == RDR_to_PC_DataBlock) ninth = "bChainParameter";
    if (h.type == RDR_to_PC_SlotStatus) ninth = "bClockStatus";
    if (h.type == RDR_to_PC_Parameters) ninth = "bProtocolNum";
    header[ninth] = b[2];
    header["icc_status"] = iccStatusName(b[0]);
    header["command_status"] = commandStatusName(b[0]);
    // bError is put into words only for a failed command; its raw value is in the header either
    // way.
    if (commandStatusBits(b[0]) == static_cast<std::uint8_t>(CommandStatus::Failed)) {
        header["error"] = describeError(b[1]);
    }
}

}  // namespace

std::string terminalText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and get
        // escaped; this way UTF-8 text passes unchanged. A line feed becomes \x0A. A backslash is
        // not escaped, so the result cannot be turned back into the input for certain.
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x20 && byte != 0x7F) {
            out += c;
            continue;
        }
        // Room for the backslash, the x, two digits and the closing NUL.
        char escaped[5];
        std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
        out += escaped;
    }
    return out;
}

std::string statusText(NTSTATUS status) {
    const char* name = host::statusName(status);
    // The cast keeps the bit pattern of a negative status: -1 shows as 0xFFFFFFFF.
    return name ? name : hex32(static_cast<std::uint32_t>(status));
}

Json ccidJson(std::span<const std::uint8_t> message, std::span<const std::uint8_t> command, bool isReply) {
    Json j;
    j["direction"] = isReply ? "to_host" : "to_reader";
    // A message whose header does not parse still yields an object: "message" and "header" are
    // null, while "raw" and "text" show what there was.
    const auto header = emu::ccid::parseHeader(message);
    const char* name = header ? emu::ccid::messageName(header->type) : nullptr;
    j["message"] = name ? Json(name) : Json(nullptr);
    j["raw"] = hex(message);
    if (header) {
        Json h;
        h["bMessageType"] = header->type;
        h["dwLength"] = header->length;
        h["bSlot"] = header->slot;
        h["bSeq"] = header->seq;
        if (isReply) {
            replyFields(h, *header);
        } else {
            commandFields(h, *header);
        }
        j["header"] = std::move(h);
        // The escape code is the first data byte of the command, so a reply is named after the
        // command it answers. The size is tested before that byte is read; a command that is only
        // a header gets no "escape".
        const auto& escapeSource = isReply ? command : message;
        const auto escapeHeader = emu::ccid::parseHeader(escapeSource);
        if (escapeHeader && escapeHeader->type == emu::ccid::PC_to_RDR_Escape &&
            escapeSource.size() > emu::ccid::kHeaderSize) {
            const std::uint8_t code = escapeSource[emu::ccid::kHeaderSize];
            const char* escape = emu::ccid::escapeName(code);
            j["escape"] = escape ? Json(escape) : Json(hexNumber(code));
        }
        if (message.size() > emu::ccid::kHeaderSize) {
            // Takes all bytes after the header, whatever dwLength says, so filler beyond the
            // declared length shows up too.
            j["data"] = hex(message.subspan(emu::ccid::kHeaderSize));
        }
    } else {
        j["header"] = nullptr;
    }
    j["text"] = isReply ? emu::ccid::trafficLine(message, command) : emu::ccid::trafficLine(message);
    return j;
}

void Printer::emit(const Json& object) {
    // An indent of -1 keeps the object on one line. Bytes that are not valid UTF-8 are replaced;
    // by default dump() would throw on them.
    const std::string line = object.dump(-1, ' ', false, Json::error_handler_t::replace);
    std::fprintf(out_, "%s\n", line.c_str());
    std::fflush(out_);
}

void Printer::begin(const std::string& command, bool narration) {
    // In JSON the command is part of its result object, and narration is printed by result()
    // itself.
    if (json_ || !echo_ || narration) return;
    std::fprintf(out_, "> %s\n", terminalText(command).c_str());
}

void Printer::result(const Result& r) {
    // Optional parts become keys only when they hold a value, so a missing "status" means that no
    // request was sent. Decoded fields appear only in JSON; text mode shows r.text in their place.
    if (json_) {
        Json j;
        j["type"] = "result";
        j["line"] = r.line;
        j["command"] = r.command;
        j["ok"] = r.ok;
        if (!r.ok) j["error"] = r.error;
        if (r.status) {
            j["status"] = statusText(*r.status);
            // Unsigned, so that a failure status is a positive number: 0xC0000001 comes out as
            // 3221225473.
            j["status_value"] = static_cast<std::uint32_t>(*r.status);
        }
        if (r.information) j["information"] = *r.information;
        if (r.reply) j["reply"] = hex(*r.reply);
        j["fields"] = r.fields;
        emit(j);
        return;
    }
    if (r.narration) {
        std::fprintf(out_, "\n# %s\n", terminalText(r.fields.value("text", std::string())).c_str());
        std::fflush(out_);
        return;
    }
    if (r.status) {
        std::string line = "  " + host::describeStatus(*r.status);
        if (r.information) line += ", information " + std::to_string(*r.information);
        // Text shortens a long reply and leaves out an empty one; JSON has the whole reply, with
        // "" for an empty one.
        if (r.reply && !r.reply->empty()) line += "; reply " + hexSummary(*r.reply);
        std::fprintf(out_, "%s\n", line.c_str());
    }
    for (const auto& t : r.text) std::fprintf(out_, "  %s\n", terminalText(t).c_str());
    if (!r.ok) {
        if (r.line > 0) {
            std::fprintf(out_, "  error (line %d): %s\n", r.line, terminalText(r.error).c_str());
        } else {
            std::fprintf(out_, "  error: %s\n", terminalText(r.error).c_str());
        }
    }
    std::fflush(out_);
}

void Printer::ccid(unsigned reader, int line, std::span<const std::uint8_t> message,
                   std::span<const std::uint8_t> command, bool isReply) {
    if (json_) {
        Json j;
        j["type"] = "ccid";
        j["line"] = line;
        j["reader"] = reader;
        const Json fields = ccidJson(message, command, isReply);
        // Copied key by key, as the ordered object then keeps "type", "line" and "reader" in front
        // of the message's own fields.
        for (auto& [key, value] : fields.items()) j[key] = value;
        emit(j);
        return;
    }
    const std::string text = isReply ? emu::ccid::trafficLine(message, command) : emu::ccid::trafficLine(message);
    std::fprintf(out_, "  %s %u %s\n", isReply ? "<" : ">", reader, text.c_str());
}

void Printer::ccidNotKept(unsigned reader, int line, std::uint64_t timeExtensions) {
    if (json_) {
        // Each inner pair starts with a string, so the JSON library builds an object from this
        // list and not an array.
        emit({{"type", "ccid_not_kept"}, {"line", line}, {"reader", reader}, {"time_extensions", timeExtensions}});
        return;
    }
    std::fprintf(out_, "  < %u ... %llu more time-extension replies, not kept\n", reader,
                 static_cast<unsigned long long>(timeExtensions));
}

void Printer::note(const std::string& text) {
    if (json_) return;
    std::fprintf(out_, "  %s\n", terminalText(text).c_str());
}

void Printer::summary(const Summary& s) {
    if (json_) {
        Json j;
        j["type"] = "summary";
        j["passed"] = s.passed();
        j["commands"] = s.commands;
        j["failed_commands"] = s.failedCommands;
        j["expectations"] = s.expectations;
        j["failed_expectations"] = s.failedExpectations;
        j["verifier_findings"] = s.verifierFindings;
        emit(j);
        return;
    }
    if (!s.verifierFindings.empty()) std::fprintf(out_, "\nVerifier findings\n");
    for (const auto& f : s.verifierFindings) std::fprintf(out_, "  %s\n", terminalText(f).c_str());
    // The plural follows each count: one failed command alone gives "FAILED: 1 command (1 failed),
    // 0 expectations (0 failed), 0 verifier findings".
    std::fprintf(out_, "\n%s: %d command%s (%d failed), %d expectation%s (%d failed), %zu verifier finding%s\n",
                 s.passed() ? "passed" : "FAILED", s.commands, s.commands == 1 ? "" : "s", s.failedCommands,
                 s.expectations, s.expectations == 1 ? "" : "s", s.failedExpectations, s.verifierFindings.size(),
                 s.verifierFindings.size() == 1 ? "" : "s");
}

}  // namespace vk7310
