// What the exchange benchmarks share: one emulated reader at 0x300 with a card whose every
// answer is `data` bytes of 5A and 90 00, the driver loaded through DriverEntry, the reader
// opened, the card powered and its protocol selected. `ready` says whether all of it worked.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "board/platform_setup.h"
#include "driver/driver_entry.h"
#include "emu/reader/reader.h"
#include "nt/caller.h"
#include "nt/clock.h"
#include "nt/io_manager.h"
#include "nt/port_bus.h"
#include "nt/registry.h"
#include <smclib.h>

namespace bench {

using Bytes = std::vector<std::uint8_t>;

inline Bytes ulong(ULONG value) {
    Bytes b(sizeof value);
    std::memcpy(b.data(), &value, sizeof value);
    return b;
}

// A TRANSMIT request: the protocol's SCARD_IO_REQUEST header, then the APDU.
inline Bytes transmitRequest(ULONG protocol, std::span<const std::uint8_t> apdu) {
    Bytes request = ulong(protocol);
    for (std::uint8_t b : ulong(sizeof(SCARD_IO_REQUEST))) request.push_back(b);
    for (std::uint8_t b : apdu) request.push_back(b);
    return request;
}

struct CardSession {
    struct Setup {
        bool realClock = false;
        emu::ReaderConfig reader;
        Bytes atr;
        ULONG protocol = SCARD_PROTOCOL_T1;
        std::size_t data = 0;
        // Run after the registry is cleared and before the driver loads (its configuration).
        std::function<void()> configure;
    };

    static constexpr std::uint32_t kPortBase = 0x300;

    std::unique_ptr<emu::Reader> reader;
    PDRIVER_OBJECT driver = nullptr;
    host::io::Handle handle = 0;
    bool ready = false;

    explicit CardSession(const Setup& setup) : reader(std::make_unique<emu::Reader>(setup.reader)) {
        if (setup.realClock) {
            host::useRealClock();
        } else {
            host::useVirtualClock();
        }
        host::registry::clear();
        host::mapPorts(kPortBase, 3, *reader);
        vk7310::setDiscoveryValue(0, vk7310::portDescriptor({{kPortBase, 3}}));
        if (setup.configure) setup.configure();
        auto card = std::make_shared<emu::Card>();
        card->setAtr(setup.atr);
        card->setBlockAnswer([data = setup.data](std::span<const std::uint8_t>) {
            Bytes answer(data, 0x5A);
            answer.push_back(0x90);
            answer.push_back(0x00);
            return answer;
        });
        reader->insertCard(card);
        driver = host::io::loadDriver(DriverEntry, u"vk7310").driver;
        const auto links = host::io::symbolicLinks();
        if (driver == nullptr || links.empty()) return;
        handle = host::io::open(links.front().name).handle;
        if (handle == 0) return;
        host::io::deviceIoControl(handle, IOCTL_SMARTCARD_IS_PRESENT, {}, 0);
        const auto power = host::io::deviceIoControl(handle, IOCTL_SMARTCARD_POWER, ulong(SCARD_COLD_RESET), 64);
        const auto selected = host::io::deviceIoControl(handle, IOCTL_SMARTCARD_SET_PROTOCOL, ulong(setup.protocol), 4);
        ready = NT_SUCCESS(power.status) && NT_SUCCESS(selected.status);
    }
    ~CardSession() {
        if (handle) host::io::close(handle);
        if (driver) host::io::unloadDriver(driver);
        host::unmapPorts(*reader);
        host::registry::clear();
        host::useVirtualClock();
    }
    CardSession(const CardSession&) = delete;
    CardSession& operator=(const CardSession&) = delete;
};

}  // namespace bench
