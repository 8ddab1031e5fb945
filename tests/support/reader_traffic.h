// What an emulated reader received, for tests that assert on the traffic: the escape payloads
// among its exchanges, the commands of one message type, and the whole conversation decoded
// one line per message for failure messages.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "emu/ccid/ccid.h"
#include "emu/ccid/traffic.h"
#include "emu/reader/register_interface.h"

namespace vktest {

using Exchanges = std::vector<emu::ExchangeRecord>;

// The escape payloads (code byte first), all or those of one code.
inline std::vector<std::vector<std::uint8_t>> escapesIn(const Exchanges& exchanges, int code = -1) {
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto& e : exchanges) {
        const auto& c = e.command;
        if (c.size() <= emu::ccid::kHeaderSize || c[0] != emu::ccid::PC_to_RDR_Escape) continue;
        if (code >= 0 && c[emu::ccid::kHeaderSize] != code) continue;
        out.emplace_back(c.begin() + emu::ccid::kHeaderSize, c.end());
    }
    return out;
}

// The whole commands of one message type.
inline std::vector<std::vector<std::uint8_t>> commandsIn(const Exchanges& exchanges, std::uint8_t type) {
    std::vector<std::vector<std::uint8_t>> out;
    for (const auto& e : exchanges) {
        if (!e.command.empty() && e.command[0] == type) out.push_back(e.command);
    }
    return out;
}

inline std::string trafficOf(const Exchanges& exchanges) {
    std::string out;
    for (const auto& e : exchanges) {
        out += "> " + emu::ccid::trafficLine(e.command) + "\n";
        if (!e.reply.empty()) out += "< " + emu::ccid::trafficLine(e.reply, e.command) + "\n";
    }
    return out;
}

}  // namespace vktest
