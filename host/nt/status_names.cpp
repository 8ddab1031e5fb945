/*
 * Translates NTSTATUS values to names and back through one constant table that is searched from
 * the top. The value lookup feeds the formatter, which falls back to plain hex when the table has
 * no entry; the name lookup walks the same table the other way. Nothing here changes after
 * compilation, so the functions need no lock and no set-up call.
 */
#include "nt/status_names.h"

#include <cstdio>

namespace host {
namespace {

struct NamedStatus {
    const char* name;
    NTSTATUS value;
};

// The # operator takes the argument unexpanded, so the text is the macro's own name, while the
// second use expands to its value.
#define NAMED(s) \
    { #s, s }
// Order matters for values with two names: a new alias belongs below the name that should be
// printed.
constexpr NamedStatus kStatuses[] = {
    NAMED(STATUS_SUCCESS),
    NAMED(STATUS_WAIT_0),
    NAMED(STATUS_ABANDONED),
    NAMED(STATUS_TIMEOUT),
    NAMED(STATUS_PENDING),
    NAMED(STATUS_POSSIBLE_DEADLOCK),
    NAMED(STATUS_MORE_PROCESSING_REQUIRED),
    NAMED(STATUS_BUFFER_OVERFLOW),
    NAMED(STATUS_NO_MORE_ENTRIES),
    NAMED(STATUS_UNSUCCESSFUL),
    NAMED(STATUS_NOT_IMPLEMENTED),
    NAMED(STATUS_INVALID_HANDLE),
    NAMED(STATUS_INVALID_PARAMETER),
    NAMED(STATUS_NO_SUCH_DEVICE),
    NAMED(STATUS_INVALID_DEVICE_REQUEST),
    NAMED(STATUS_NO_MEMORY),
    NAMED(STATUS_CONFLICTING_ADDRESSES),
    NAMED(STATUS_ACCESS_DENIED),
    NAMED(STATUS_BUFFER_TOO_SMALL),
    NAMED(STATUS_OBJECT_TYPE_MISMATCH),
    NAMED(STATUS_OBJECT_NAME_INVALID),
    NAMED(STATUS_OBJECT_NAME_NOT_FOUND),
    NAMED(STATUS_OBJECT_NAME_COLLISION),
    NAMED(STATUS_OBJECT_PATH_NOT_FOUND),
    NAMED(STATUS_PARITY_ERROR),
    NAMED(STATUS_DATA_OVERRUN),
    NAMED(STATUS_DATA_ERROR),
    NAMED(STATUS_CRC_ERROR),
    NAMED(STATUS_SHARING_VIOLATION),
    NAMED(STATUS_DELETE_PENDING),
    NAMED(STATUS_INSUFFICIENT_RESOURCES),
    NAMED(STATUS_DEVICE_NOT_READY),
    NAMED(STATUS_IO_TIMEOUT),
    NAMED(STATUS_NOT_SUPPORTED),
    NAMED(STATUS_IO_DEVICE_ERROR),
    NAMED(STATUS_DEVICE_PROTOCOL_ERROR),
    NAMED(STATUS_NO_MEDIA),
    NAMED(STATUS_UNRECOGNIZED_MEDIA),
    NAMED(STATUS_NO_MEDIA_IN_DEVICE),
    NAMED(STATUS_CANCELLED),
    NAMED(STATUS_DEVICE_BUSY),
    NAMED(STATUS_INVALID_DEVICE_STATE),
    NAMED(STATUS_TOO_MANY_COMMANDS),
};
#undef NAMED

}  // namespace

const char* statusName(NTSTATUS status) {
    for (const auto& s : kStatuses)
        if (s.value == status) return s.name;
    return nullptr;
}

std::string describeStatus(NTSTATUS status) {
    char hex[16];
    std::snprintf(hex, sizeof(hex), "0x%08X", static_cast<unsigned>(status));
    const char* name = statusName(status);
    return name ? std::string(name) + " (" + hex + ")" : std::string(hex);
}

// The match is exact and case-sensitive. Aliases resolve too, so STATUS_WAIT_0 gives 0 although
// statusName(0) answers STATUS_SUCCESS. On false, *status is left untouched.
bool statusFromName(const std::string& name, NTSTATUS* status) {
    for (const auto& s : kStatuses) {
        if (name != s.name) continue;
        *status = s.value;
        return true;
    }
    return false;
}

}  // namespace host
