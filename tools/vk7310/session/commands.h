// The command table, in groups: setting up the world (registry, readers, cards), the driver
// and the requests an application sends, the vendor requests by name, and looking at what
// happened (trace, logs, faults, expectations).
#pragma once

#include <string_view>
#include <vector>

#include "language/program.h"

namespace vk7310 {

std::vector<CommandSpec> setupCommands();
std::vector<CommandSpec> requestCommands();
std::vector<CommandSpec> vendorCommands();
std::vector<CommandSpec> diagnosticCommands();

// The names `reader plug caps=` takes, in a list.
std::vector<std::string_view> capabilityNames();
// The fault kinds `fault` takes.
std::vector<std::string_view> faultKinds();

}  // namespace vk7310
