// The command table, in groups: setting up the world (registry, readers, cards), the driver
// and the requests an application sends, and looking at what happened (trace, logs, faults,
// expectations).
#pragma once

#include <vector>

#include "language/program.h"

namespace vk7310 {

std::vector<CommandSpec> setupCommands();
std::vector<CommandSpec> requestCommands();
std::vector<CommandSpec> diagnosticCommands();

}  // namespace vk7310
