// The whole system for integration tests: the platform on the virtual clock, the registry
// with one discovery value per emulated reader, the readers on the port bus, and the driver
// loaded through DriverEntry. Tests then act as an application does, through the caller's
// side of the I/O manager, and look at the devices, the event log and the traffic.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "emu/reader/reader.h"
#include "nt/caller.h"
#include "nt/io_manager.h"
#include "board/platform_setup.h"
#include "records/device_extension.h"

namespace vktest {

using vk7310::portDescriptor;

class DriverHarness {
public:
    DriverHarness();
    ~DriverHarness();
    DriverHarness(const DriverHarness&) = delete;
    DriverHarness& operator=(const DriverHarness&) = delete;

    // An emulated reader at `base`, and the discovery value of the next slot naming it.
    emu::Reader& addReader(std::uint32_t base, emu::ReaderConfig config = {});
    // The discovery value of `slot` ("VSKDRV04", "VSKDRV041", ...) with any descriptor bytes.
    void setDiscoveryValue(unsigned slot, const std::vector<std::uint8_t>& descriptor);
    emu::Reader& reader(std::size_t index) { return *readers_.at(index).reader; }

    NTSTATUS load();
    void unload();
    PDRIVER_OBJECT driver() const { return driver_; }

    // Devices by unit number (the order of creation).
    std::vector<PDEVICE_OBJECT> devices() const;
    PDEVICE_EXTENSION extension(std::size_t unit) const;
    // The link an application opens for the reader of that unit.
    std::u16string linkOf(std::size_t unit) const;
    host::io::Handle open(std::size_t unit);
    NTSTATUS close(host::io::Handle handle);

    // Lets `ms` of platform time pass in a kernel wait, so the driver's threads run meanwhile.
    static void pass(LONG ms);

private:
    struct MappedReader {
        std::unique_ptr<emu::Reader> reader;
        std::uint32_t base;
    };
    std::vector<MappedReader> readers_;
    std::vector<host::io::Handle> handles_;
    PDRIVER_OBJECT driver_ = nullptr;
};

}  // namespace vktest
