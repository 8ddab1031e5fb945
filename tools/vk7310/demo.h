// The built-in demonstration: the main job on its embedded default set-up.
#pragma once

namespace vk7310 {

// Runs the demonstration and prints what happened; 0 when every step succeeded.
int runDemo();

}  // namespace vk7310
