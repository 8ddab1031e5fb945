// The handler's own cost per APDU, in this process and without the daemon: the library loaded
// as the daemon loads it (dlopen, entry points by name), one channel with a card of no
// processing time and the wire time off, on the real clock, and IFDHTransmitToICC called in a
// loop with the reply room the daemon offers (MAX_BUFFER_SIZE_EXTENDED) or a short one. What
// the daemon adds around each call is what the answer-at-once handler measures in
// daemon_bench.sh; this is the part a change to the stack can move.
//
//   vk7310_handler_bench [Google Benchmark flags]
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdlib.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

extern "C" {
#include <ifdhandler.h>
#include <reader.h>
}

extern "C" void log_msg(const int /*priority*/, const char* /*fmt*/, ...) {}

namespace {

constexpr DWORD kLun = 0;

struct Handler {
    decltype(&IFDHCreateChannelByName) createByName = nullptr;
    decltype(&IFDHCloseChannel) close = nullptr;
    decltype(&IFDHSetProtocolParameters) setProtocol = nullptr;
    decltype(&IFDHPowerICC) power = nullptr;
    decltype(&IFDHTransmitToICC) transmit = nullptr;
};

template <typename F>
bool find(void* library, const char* name, F& f) {
    f = reinterpret_cast<F>(dlsym(library, name));
    return f != nullptr;
}

const Handler* load() {
    static const Handler* loaded = [] () -> const Handler* {
        static Handler h;
        void* library = dlopen(VK_IFD_HANDLER_PATH, RTLD_NOW | RTLD_LOCAL);
        if (!library) return nullptr;
        const bool all = find(library, "IFDHCreateChannelByName", h.createByName) &&
                         find(library, "IFDHCloseChannel", h.close) &&
                         find(library, "IFDHSetProtocolParameters", h.setProtocol) &&
                         find(library, "IFDHPowerICC", h.power) && find(library, "IFDHTransmitToICC", h.transmit);
        return all ? &h : nullptr;
    }();
    return loaded;
}

// One channel for the run: opened, the card powered and given the protocol.
bool openChannel(const Handler& h, const std::string& card, DWORD protocol) {
    std::string name = "vk7310:card=" + card + ";wiretime=off;control=none";
    if (h.createByName(kLun, name.data()) != IFD_SUCCESS) return false;
    UCHAR atr[MAX_ATR_SIZE];
    DWORD atrLength = sizeof(atr);
    if (h.power(kLun, IFD_POWER_UP, atr, &atrLength) != IFD_SUCCESS) return false;
    return h.setProtocol(kLun, protocol, 0, 0, 0, 0) == IFD_SUCCESS;
}

// SELECT of the master file, as the daemon benchmark's clients send it.
void BM_HandlerTransmit(benchmark::State& state, const char* card, DWORD protocol, DWORD room) {
    ::setenv("XDG_RUNTIME_DIR", "/tmp", 0);
    const Handler* h = load();
    if (!h) {
        state.SkipWithError("the handler could not be loaded");
        return;
    }
    if (!openChannel(*h, card, protocol)) {
        h->close(kLun);
        state.SkipWithError("the channel could not be opened and powered");
        return;
    }
    UCHAR select[] = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x3F, 0x00};
    std::vector<UCHAR> reply(room);
    SCARD_IO_HEADER send{protocol, 8};
    for (auto _ : state) {
        DWORD length = room;
        SCARD_IO_HEADER receive{};
        if (h->transmit(kLun, send, select, sizeof(select), reply.data(), &length, &receive) != IFD_SUCCESS ||
            length != 2 || reply[0] != 0x90) {
            state.SkipWithError("the SELECT was not answered 90 00");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    h->close(kLun);
}

BENCHMARK_CAPTURE(BM_HandlerTransmit, T1DaemonRoom, "t1-class-ab", SCARD_PROTOCOL_T1, MAX_BUFFER_SIZE_EXTENDED);
BENCHMARK_CAPTURE(BM_HandlerTransmit, T0DaemonRoom, "t0-class-abc", SCARD_PROTOCOL_T0, MAX_BUFFER_SIZE_EXTENDED);
BENCHMARK_CAPTURE(BM_HandlerTransmit, T1ShortRoom, "t1-class-ab", SCARD_PROTOCOL_T1, 258);

}  // namespace

BENCHMARK_MAIN();
