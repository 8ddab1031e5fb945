// The two records a driver operation needs, without a loaded driver: a library record whose
// ReaderExtension points at a zeroed READER_EXTENSION, with the reader registers at `base`.
// For unit tests of the link layer against a scripted or an emulated register device.
#pragma once

#include <cstring>
#include <memory>

#include "nt/port_bus.h"
#include "records/reader_extension.h"

namespace vktest {

struct ReaderContext {
    SMARTCARD_EXTENSION smartcard{};
    std::unique_ptr<READER_EXTENSION> reader = std::make_unique<READER_EXTENSION>();
    host::PortDevice* device = nullptr;

    explicit ReaderContext(host::PortDevice& dev, ULONG base = 0x300) : device(&dev) {
        std::memset(reader.get(), 0, sizeof(READER_EXTENSION));
        reader->PortBase = base;
        reader->ReplyTimeout = 5;
        smartcard.ReaderExtension = reader.get();
        host::mapPorts(base, 3, dev);
    }
    ~ReaderContext() { host::unmapPorts(*device); }
    ReaderContext(const ReaderContext&) = delete;
    ReaderContext& operator=(const ReaderContext&) = delete;

    PSMARTCARD_EXTENSION ext() { return &smartcard; }
};

}  // namespace vktest
