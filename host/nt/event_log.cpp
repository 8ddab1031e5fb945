// The event log: packets handed out from the pool, entries recorded from them, and rendering
// from registered message tables. A written packet is read only within the size it was
// allocated with, so a driver's bad offsets or counts are reported rather than followed.
#include "nt/event_log.h"

#include <ntddk.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>

#include "nt/kernel_internal.h"
#include "nt/pool.h"
#include "nt/registry.h"

namespace host::eventlog {
namespace {

using verifier::Check;

// Dump data start here; the packet type's size counts the first ULONG of it.
constexpr std::size_t kDumpOffset = offsetof(IO_ERROR_LOG_PACKET, DumpData);

// All state of the log sits behind one mutex. It is not recursive, so the functions here that lock
// it must not be called with it held.
struct Log {
    std::mutex lock;
    std::deque<Entry> entries;
    // Counts up with each entry written and is not reset by clear(), so a serial is not reused
    // after the log is emptied.
    std::uint64_t serial = 0;
    std::map<std::string, std::vector<Message>, std::less<>> tables;
    std::unordered_map<const void*, std::string> sources;
    std::unordered_map<const void*, const void*> packets;  // allocated and not yet written, to their object
};

Log& log() {
    static Log* l = new Log;
    return *l;
}

using Guard = std::lock_guard<std::mutex>;

// DISPATCH_LEVEL itself still passes. Above it the misuse is reported and the caller backs out
// before it touches the pool or the log's lock.
bool irqlAllows(const char* who) {
    const KIRQL irql = kernel::currentThread().irql;
    if (irql <= DISPATCH_LEVEL) return true;
    verifier::report(Check::IrqlMisuse, kernel::formatted("%s at IRQL %u, above DISPATCH_LEVEL", who, irql));
    return false;
}

// The size of `packet` if it is a live pool block of ours, else 0: the pool, not our own
// record, knows whether the leak check has since taken the block away.
std::size_t liveSize(const void* packet) {
    for (const pool::LiveBlock& block : pool::liveBlocks()) {
        // A live block with another tag gives 0 as well, so writePacket refuses a driver's
        // ordinary pool block.
        if (block.address == packet) return block.tag == kPacketTag ? block.size : 0;
    }
    return 0;
}

// Unpaired surrogates become U+FFFD, so that any string a driver wrote can be shown.
std::string shown(std::u16string text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool high = text[i] >= 0xD800 && text[i] <= 0xDBFF;
        const bool low = text[i] >= 0xDC00 && text[i] <= 0xDFFF;
        const bool lowNext = i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF;
        if (high && lowNext) {
            // Steps over the low half, which would look unpaired on the next round: D83D DE00
            // stays as it is, while D83D 0041 becomes FFFD 0041.
            ++i;
        } else if (high || low) {
            text[i] = u'\uFFFD';
        }
    }
    return registry::utf8FromUtf16(text).value_or("");
}

std::vector<std::uint8_t> dumpData(const IO_ERROR_LOG_PACKET& packet, std::size_t size) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&packet) + kDumpOffset;
    std::size_t length = packet.DumpDataSize;
    // allocatePacket refuses sizes below sizeof(IO_ERROR_LOG_PACKET), which reaches past
    // kDumpOffset, so the subtraction below does not wrap. An overlong count is cut to what fits:
    // with 16 bytes from kDumpOffset on, a DumpDataSize of 40 is reported and 16 bytes are kept.
    if (kDumpOffset + length > size) {
        verifier::report(Check::BadObject,
                         kernel::formatted("error log packet %p: %zu bytes of dump data in a %zu-byte packet",
                                           static_cast<const void*>(&packet), length, size));
        length = size - kDumpOffset;
    }
    return {bytes, bytes + length};
}

// NumberOfStrings NUL-terminated UTF-16 strings, one after the other from StringOffset.
std::vector<std::string> insertionStrings(const IO_ERROR_LOG_PACKET& packet, std::size_t size) {
    std::vector<std::string> strings;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&packet);
    std::size_t at = packet.StringOffset;
    // The offset matters only when there are strings; a packet left zeroed has offset 0 and is
    // fine. The upper bound is tested in the loop, unit by unit.
    if (packet.NumberOfStrings > 0 && at < kDumpOffset) {
        verifier::report(Check::BadObject,
                         kernel::formatted("error log packet %p: strings at offset %zu, inside the header",
                                           static_cast<const void*>(&packet), at));
        return strings;
    }
    for (unsigned n = 0; n < packet.NumberOfStrings; ++n) {
        std::u16string text;
        for (char16_t unit = 1; unit != 0;) {
            // Both bytes must fit: in a 60-byte packet a unit at offset 58 is read, one at 59 is
            // not. The part read so far is kept, and later strings are dropped because their start
            // is unknown.
            if (at + sizeof(unit) > size) {
                verifier::report(
                    Check::BadObject,
                    kernel::formatted(
                        "error log packet %p: string %u runs past the end of the %zu-byte packet",
                        static_cast<const void*>(&packet), n + 1, size));
                strings.push_back(shown(std::move(text)));
                return strings;
            }
            // Copied rather than dereferenced, since StringOffset comes from the driver and may be
            // odd.
            std::memcpy(&unit, bytes + at, sizeof(unit));
            at += sizeof(unit);
            if (unit != 0) text.push_back(unit);
        }
        strings.push_back(shown(std::move(text)));
    }
    return strings;
}

// Copies everything out of the packet, so the entry stays valid once writePacket has freed it. The
// object, source and serial are left for writePacket to fill in.
Entry entryOf(const IO_ERROR_LOG_PACKET& packet, std::size_t size) {
    Entry e;
    e.time = now();
    e.wallTime = std::chrono::system_clock::now();
    e.majorFunction = packet.MajorFunctionCode;
    e.retryCount = packet.RetryCount;
    e.eventCategory = packet.EventCategory;
    e.errorCode = static_cast<std::uint32_t>(packet.ErrorCode);
    e.uniqueErrorValue = packet.UniqueErrorValue;
    e.finalStatus = packet.FinalStatus;
    e.sequenceNumber = packet.SequenceNumber;
    e.ioControlCode = packet.IoControlCode;
    e.deviceOffset = packet.DeviceOffset.QuadPart;
    e.dumpData = dumpData(packet, size);
    e.strings = insertionStrings(packet, size);
    return e;
}

std::string sourceName(const Entry& entry) {
    return entry.source.empty() ? kernel::formatted("%p", entry.object) : entry.source;
}

// %1 is the source's name, %2 onwards the insertion strings; a marker without a string to
// stand for stays as written.
std::string substituted(std::string_view text, const Entry& entry) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%' || i + 1 == text.size()) {
            out += text[i];
            continue;
        }
        std::size_t end = i + 1;
        std::size_t number = 0;
        // Reads at most three digits, so number stays at or below 999: in %1234 the marker is %123
        // and the 4 is plain text.
        while (end < text.size() && end - i <= 3 && text[end] >= '0' && text[end] <= '9')
            number = number * 10 + static_cast<std::size_t>(text[end++] - '0');
        // No digit follows. %% gives one percent sign and skips the second; in %x the sign is kept
        // and x is copied on the next round.
        if (end == i + 1) {
            out += '%';
            if (text[i + 1] == '%') ++i;
            continue;
        }
        if (number == 1) {
            out += sourceName(entry);
        } else if (number >= 2 && number - 2 < entry.strings.size()) {
            // %2 is strings[0]. With two strings, %3 gives the second, while %4 falls through and
            // stays as written, as does %0.
            out += entry.strings[number - 2];
        } else {
            out += text.substr(i, end - i);
        }
        i = end - 1;
    }
    return out;
}

// render calls this with the log's lock held, so it must not take the lock. Source scr, code
// 0xC0040001 and strings a and b give: scr: message 0xC0040001 (no text registered): "a", "b".
std::string withoutMessage(const Entry& entry) {
    std::string text = kernel::formatted("%s: message 0x%08X (no text registered)", sourceName(entry).c_str(),
                                         entry.errorCode);
    for (std::size_t i = 0; i < entry.strings.size(); ++i)
        text += (i == 0 ? ": \"" : ", \"") + entry.strings[i] + "\"";
    return text;
}

PVOID allocatePacket(PVOID object, UCHAR size) {
    if (!irqlAllows("IoAllocateErrorLogEntry")) return nullptr;
    if (object == nullptr || size < sizeof(IO_ERROR_LOG_PACKET) || size > ERROR_LOG_MAXIMUM_SIZE)
        return nullptr;
    PVOID packet = ExAllocatePoolWithTag(NonPagedPool, size, kPacketTag);
    if (packet == nullptr) return nullptr;
    // A packet the driver leaves partly unfilled then has no dump data and no strings, rather than
    // counts left over from the pool.
    std::memset(packet, 0, size);
    Guard lock(log().lock);
    // Assigned, not inserted: if the pool reuses the address of a packet that was never written,
    // the new object must replace the old one.
    log().packets[packet] = object;
    return packet;
}

// Turns a packet into an entry and frees it, so the caller's pointer is dead afterwards. The lock
// is held to claim the packet and again to append the entry, but not while the packet is read and
// freed.
void writePacket(PVOID packet) {
    if (!irqlAllows("IoWriteErrorLogEntry")) return;
    const std::size_t size = packet ? liveSize(packet) : 0;
    const void* object = nullptr;
    {
        Guard lock(log().lock);
        auto it = log().packets.find(packet);
        const bool ours = it != log().packets.end() && size > 0;
        // The record goes even when the block is no longer live, so no stale address stays behind.
        // A second write of the same packet finds no record and is reported.
        if (it != log().packets.end()) {
            object = it->second;
            log().packets.erase(it);
        }
        if (!ours) {
            verifier::report(
                Check::BadObject,
                kernel::formatted("IoWriteErrorLogEntry of %p, not a packet from IoAllocateErrorLogEntry",
                                  packet));
            return;
        }
    }
    Entry entry = entryOf(*static_cast<const IO_ERROR_LOG_PACKET*>(packet), size);
    ExFreePoolWithTag(packet, kPacketTag);
    entry.object = object;
    Guard lock(log().lock);
    Log& l = log();
    // Numbered and appended under one hold of the lock, so the entries stand in the order of their
    // serials.
    entry.serial = ++l.serial;
    auto named = l.sources.find(object);
    // The name is copied at this moment; a later nameSource or forgetSource does not change
    // entries already stored.
    if (named != l.sources.end()) entry.source = named->second;
    l.entries.push_back(std::move(entry));
    if (l.entries.size() > kMaximumEntries) l.entries.pop_front();
}

}  // namespace

void registerMessageTable(std::string source, std::vector<Message> messages) {
    Guard lock(log().lock);
    log().tables[std::move(source)] = std::move(messages);
}

void unregisterMessageTable(std::string_view source) {
    Guard lock(log().lock);
    auto it = log().tables.find(source);
    if (it != log().tables.end()) log().tables.erase(it);
}

void nameSource(const void* object, std::string source) {
    Guard lock(log().lock);
    log().sources[object] = std::move(source);
}

void forgetSource(const void* object) {
    Guard lock(log().lock);
    log().sources.erase(object);
}

std::vector<Entry> entries() {
    Guard lock(log().lock);
    return {log().entries.begin(), log().entries.end()};
}

void clear() {
    Guard lock(log().lock);
    log().entries.clear();
}

std::string render(const Entry& entry) {
    std::string text;
    {
        Guard lock(log().lock);
        auto table = log().tables.find(entry.source);
        if (table == log().tables.end()) return withoutMessage(entry);
        auto message = std::find_if(table->second.begin(), table->second.end(),
                                    [&](const Message& m) { return m.id == entry.errorCode; });
        if (message == table->second.end()) return withoutMessage(entry);
        // Copied out under the lock, because the table may be replaced or unregistered as soon as
        // the lock is released.
        text = message->text;
    }
    return substituted(text, entry);
}

}  // namespace host::eventlog

PVOID IoAllocateErrorLogEntry(PVOID IoObject, UCHAR EntrySize) {
    return host::eventlog::allocatePacket(IoObject, EntrySize);
}

VOID IoWriteErrorLogEntry(PVOID ElEntry) {
    host::eventlog::writePacket(ElEntry);
}
