// The built-in demonstration: the main job on its embedded default set-up.
#pragma once

namespace vk7310 {

struct DemoOptions {
    bool trace = false;  // print every CCID message that crossed the wire
};

// Runs the demonstration and prints what happened; 0 when every step succeeded.
int runDemo(const DemoOptions& options);

}  // namespace vk7310
