// Names of the status codes this platform knows, for people reading results: the tool's
// output and the tests' failure messages.
#pragma once

#include <ntdef.h>

#include <string>

namespace host {

// "STATUS_IO_TIMEOUT", or nullptr for a value without a name here. Where several names share a
// value (STATUS_SUCCESS and STATUS_WAIT_0), the first declared one is given.
const char* statusName(NTSTATUS status);
// "STATUS_IO_TIMEOUT (0xC00000B5)", or "0xC0000999" for an unnamed value.
std::string describeStatus(NTSTATUS status);
// The value of a status name, for scripts that name the status they expect.
bool statusFromName(const std::string& name, NTSTATUS* status);

}  // namespace host
