// The control socket's requests, one line each, answered with one line that begins with "ok"
// or "error":
//   insert PROFILE    a built-in profile or a profile file (an absolute path: the daemon's
//                     working directory is not the caller's)
//   remove
//   fault KIND [ARG] [count=N|always] [after=N]
//                     error BERROR, latency MS, withhold, t1-edc BLOCKS, t1-lose BLOCKS, clear
//   status            reader=N card=NAME|none powered=yes|no protocol=t0|t1|none pending=N
#pragma once

#include <string>
#include <string_view>

namespace vk7310::pcsc {

class ReaderChannel;

struct ControlAnswer {
    std::string line;
    bool cardChanged = false;  // a card went in or out: what was known of the last one is stale
};

ControlAnswer answerControlRequest(ReaderChannel& channel, std::string_view line);

}  // namespace vk7310::pcsc
