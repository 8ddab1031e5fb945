/*
 * Builds a fresh emulated platform for a test and takes it down again. Readers and their discovery
 * values must be in place before load(), since the driver gets them only through the registry and
 * the ports. Unit lookups go through devices(), whose at() throws for a unit that does not exist,
 * as when no driver is loaded.
 */
#include "driver_harness.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "driver/driver_entry.h"
#include "nt/clock.h"
#include "nt/event_log.h"
#include "nt/registry.h"
#include "board/platform_setup.h"

namespace vktest {

DriverHarness::DriverHarness() {
    host::useVirtualClock();
    host::registry::clear();
    host::eventlog::clear();
    vk7310::registerDriverMessages();
}

DriverHarness::~DriverHarness() {
    // The driver goes first, while the ports it may still touch are mapped to living readers.
    unload();
    for (auto& r : readers_) host::unmapPorts(*r.reader);
    host::registry::clear();
    host::eventlog::clear();
}

emu::Reader& DriverHarness::addReader(std::uint32_t base, emu::ReaderConfig config) {
    // Taken before the push, so the first reader gets slot 0; values set directly do not advance
    // it.
    const unsigned slot = static_cast<unsigned>(readers_.size());
    readers_.push_back({std::make_unique<emu::Reader>(config), base});
    EXPECT_TRUE(host::mapPorts(base, 3, *readers_.back().reader));
    setDiscoveryValue(slot, vk7310::portDescriptor({{base, 3}}));
    return *readers_.back().reader;
}

void DriverHarness::setDiscoveryValue(unsigned slot, const std::vector<std::uint8_t>& descriptor) {
    EXPECT_TRUE(vk7310::setDiscoveryValue(slot, descriptor));
}

NTSTATUS DriverHarness::load() {
    const auto result = host::io::loadDriver(DriverEntry, u"vk7310");
    driver_ = result.driver;
    return result.status;
}

void DriverHarness::unload() {
    // Handles close before the unload; clearing both members makes a second call harmless.
    for (auto handle : handles_) host::io::close(handle);
    handles_.clear();
    if (driver_ == nullptr) return;
    host::io::unloadDriver(driver_);
    driver_ = nullptr;
}

std::vector<PDEVICE_OBJECT> DriverHarness::devices() const {
    if (driver_ == nullptr) return {};
    auto list = host::io::devices(driver_);
    // The platform lists the newest device first, so reversing puts unit 0 at the front.
    return std::vector<PDEVICE_OBJECT>(list.rbegin(), list.rend());
}

PDEVICE_EXTENSION DriverHarness::extension(std::size_t unit) const {
    return static_cast<PDEVICE_EXTENSION>(devices().at(unit)->DeviceExtension);
}

std::u16string DriverHarness::linkOf(std::size_t unit) const {
    const std::u16string target = host::io::deviceName(devices().at(unit));
    for (const auto& link : host::io::symbolicLinks())
        if (link.target == target) return link.name;
    return {};
}

host::io::Handle DriverHarness::open(std::size_t unit) {
    const auto result = host::io::open(linkOf(unit));
    EXPECT_EQ(result.status, STATUS_SUCCESS);
    if (result.handle != 0) handles_.push_back(result.handle);
    return result.handle;
}

NTSTATUS DriverHarness::close(host::io::Handle handle) {
    // Forgotten here so that unload() does not close it twice.
    std::erase(handles_, handle);
    return host::io::close(handle);
}

void DriverHarness::pass(LONG ms) {
    LARGE_INTEGER interval;
    // Negative means relative, in 100 ns units: 5 ms becomes -50000.
    interval.QuadPart = -static_cast<LONGLONG>(ms) * 10000;
    KeDelayExecutionThread(KernelMode, FALSE, &interval);
}

}  // namespace vktest
