// The handler loaded as the daemon loads it (dlopen, entry points by name), and the daemon's
// log, which this process provides as log_msg. Before the library is loaded, XDG_RUNTIME_DIR
// is pointed at a private directory, so that a channel's default control socket is this
// process's alone.
#pragma once

#include <string>
#include <vector>

extern "C" {
#include <debuglog.h>
#include <ifdhandler.h>
#include <reader.h>
}

namespace vk7310::pcsc::test {

struct Handler {
    void* library = nullptr;
    decltype(&IFDHCreateChannelByName) createByName = nullptr;
    decltype(&IFDHCreateChannel) create = nullptr;
    decltype(&IFDHCloseChannel) close = nullptr;
    decltype(&IFDHGetCapabilities) getCapabilities = nullptr;
    decltype(&IFDHSetCapabilities) setCapabilities = nullptr;
    decltype(&IFDHSetProtocolParameters) setProtocol = nullptr;
    decltype(&IFDHPowerICC) power = nullptr;
    decltype(&IFDHTransmitToICC) transmit = nullptr;
    decltype(&IFDHControl) control = nullptr;
    decltype(&IFDHICCPresence) presence = nullptr;
};

const Handler& handler();
// The private runtime directory handler() set up.
const std::string& runtimeDirectory();

std::vector<std::string> takeLog();
bool logHas(const std::vector<std::string>& log, const std::string& text);

}  // namespace vk7310::pcsc::test
