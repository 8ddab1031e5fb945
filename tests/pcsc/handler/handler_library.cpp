/*
 * Loads the handler once per process and gives the tests a table of its entry points, while
 * log_msg gathers what the handler logs. The first handler() call creates the runtime directory,
 * sets the environment, then loads the library. Log lines pile up in one locked vector until
 * takeLog empties it, so a test drains it before the step it wants to check.
 */
#include "handler_library.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <utility>

namespace {

std::mutex gLogLock;
std::vector<std::string> gLog;

// ASSERT_NE needs a void function and returns only from this one: after a missing name the caller
// goes on to the next lookup, with that pointer null.
template <typename F>
void find(void* library, const char* name, F& f) {
    f = reinterpret_cast<F>(dlsym(library, name));
    ASSERT_NE(f, nullptr) << name << ": " << dlerror();
}

}  // namespace

extern "C" void log_msg(const int /*priority*/, const char* fmt, ...) {
    char text[1024];
    va_list args;
    va_start(args, fmt);
    // A message over 1023 characters is cut short, still terminated.
    std::vsnprintf(text, sizeof(text), fmt, args);
    va_end(args);
    std::lock_guard lock(gLogLock);
    gLog.push_back(text);
}

namespace vk7310::pcsc::test {

const std::string& runtimeDirectory() {
    static const std::string directory = [] {
        char pattern[] = "/tmp/vk7310-pcsc-test-XXXXXX";
        const char* made = ::mkdtemp(pattern);
        EXPECT_NE(made, nullptr);
        return std::string(made ? made : "");
    }();
    return directory;
}

const Handler& handler() {
    static const Handler h = [] {
        Handler loaded;
        ::setenv("XDG_RUNTIME_DIR", runtimeDirectory().c_str(), 1);
        // RTLD_NOW makes an unresolved function fail here, not at its first call.
        loaded.library = dlopen(VK_IFD_HANDLER_PATH, RTLD_NOW | RTLD_LOCAL);
        EXPECT_NE(loaded.library, nullptr) << dlerror();
        if (!loaded.library) return loaded;
        find(loaded.library, "IFDHCreateChannelByName", loaded.createByName);
        find(loaded.library, "IFDHCreateChannel", loaded.create);
        find(loaded.library, "IFDHCloseChannel", loaded.close);
        find(loaded.library, "IFDHGetCapabilities", loaded.getCapabilities);
        find(loaded.library, "IFDHSetCapabilities", loaded.setCapabilities);
        find(loaded.library, "IFDHSetProtocolParameters", loaded.setProtocol);
        find(loaded.library, "IFDHPowerICC", loaded.power);
        find(loaded.library, "IFDHTransmitToICC", loaded.transmit);
        find(loaded.library, "IFDHControl", loaded.control);
        find(loaded.library, "IFDHICCPresence", loaded.presence);
        return loaded;
    }();
    return h;
}

std::vector<std::string> takeLog() {
    std::lock_guard lock(gLogLock);
    // Taking and emptying under one lock means no line is lost or returned twice.
    return std::exchange(gLog, {});
}

bool logHas(const std::vector<std::string>& log, const std::string& text) {
    for (const auto& line : log) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

}  // namespace vk7310::pcsc::test
