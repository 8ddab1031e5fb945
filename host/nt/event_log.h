// The system event log behind IoAllocateErrorLogEntry and IoWriteErrorLogEntry, and the
// control interface through which tests and tools read it.
//
// A driver's messages are not known here: whoever runs the driver registers its message table
// under a source name and names the driver's objects after that source; an entry is then
// rendered from the table, %1 standing for the source's name and %2, %3, ... for the entry's
// insertion strings, as the NT event viewer shows them. Packets come from the platform pool
// (tag "ElEn"), so one allocated and never written shows as a leak.
#pragma once

#include <ntdef.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "nt/clock.h"

namespace host::eventlog {

inline constexpr ULONG kPacketTag = NT_POOL_TAG('E', 'l', 'E', 'n');
// The log keeps this many entries and forgets the oldest beyond that.
inline constexpr std::size_t kMaximumEntries = 1024;

struct Message {
    std::uint32_t id = 0;  // the ErrorCode a driver writes, e.g. 0xC0040001
    std::string text;      // with insertion markers %1, %2, ...; %% for a percent sign
};

struct Entry {
    std::uint64_t serial = 0;  // 1 for the first entry written since the process started
    Nanos time = 0;            // the platform clock when written
    std::chrono::system_clock::time_point wallTime;
    const void* object = nullptr;  // the driver or device object the packet was allocated for
    std::string source;            // the name given to that object, empty if none was
    std::uint8_t majorFunction = 0;
    std::uint8_t retryCount = 0;
    std::uint16_t eventCategory = 0;
    std::uint32_t errorCode = 0;  // the message id
    std::uint32_t uniqueErrorValue = 0;
    NTSTATUS finalStatus = 0;
    std::uint32_t sequenceNumber = 0;
    std::uint32_t ioControlCode = 0;
    std::int64_t deviceOffset = 0;
    std::vector<std::uint8_t> dumpData;
    std::vector<std::string> strings;  // the insertion strings, as UTF-8
};

// Replaces any table registered under the same source name.
void registerMessageTable(std::string source, std::vector<Message> messages);
void unregisterMessageTable(std::string_view source);

// Entries written for `object` from now on belong to `source`.
void nameSource(const void* object, std::string source);
void forgetSource(const void* object);

// Oldest first.
std::vector<Entry> entries();
void clear();

// The entry's message with its insertions; an entry without a registered message is shown by
// its source, message id and insertion strings.
std::string render(const Entry& entry);

}  // namespace host::eventlog
