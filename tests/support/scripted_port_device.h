// A register-level stand-in for the reader, for tests where the exact sequence of port
// accesses matters. Its data register hands out queued bytes one per read, BulkInReady shows
// while bytes are queued, BulkOutBusy shows while the test says so, and every access is logged.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include "nt/clock.h"
#include "nt/port_bus.h"

namespace vktest {

struct PortAccess {
    bool write = false;
    std::uint32_t reg = 0;
    std::uint8_t value = 0;
    host::Nanos at = 0;
};

class ScriptedPortDevice : public host::PortDevice {
public:
    static constexpr std::uint8_t kBulkOutBusy = 0x01;
    static constexpr std::uint8_t kBulkInReady = 0x02;

    // Queues a reply followed by the byte the host reads to close it.
    void queueReply(const std::vector<std::uint8_t>& reply, bool withClosingByte = true);
    void queueBytes(const std::vector<std::uint8_t>& bytes);

    bool outBusy = false;
    // When set, decides the status register from the value the device would show.
    std::function<std::uint8_t(std::uint8_t computed)> statusFilter;

    std::uint8_t readPort(std::uint32_t offset) override;
    void writePort(std::uint32_t offset, std::uint8_t value) override;

    const std::vector<PortAccess>& log() const { return log_; }
    std::vector<std::uint8_t> controlWrites() const;
    std::vector<std::uint8_t> dataWrites() const;
    // The commands the host sent: the data bytes between each command start and command end.
    std::vector<std::vector<std::uint8_t>> commands() const;
    std::size_t dataReads() const;
    std::size_t statusReads() const;
    std::size_t queuedBytes() const { return fifo_.size(); }
    // Drops the log, and (without logging) keeps queued bytes.
    void clearLog() { log_.clear(); }

private:
    std::deque<std::uint8_t> fifo_;
    std::vector<PortAccess> log_;
};

// A CCID reply: 10-byte header with dwLength = data size, then the data.
std::vector<std::uint8_t> ccidReply(std::uint8_t type, std::uint8_t seq, std::uint8_t status, std::uint8_t error,
                                    const std::vector<std::uint8_t>& data = {}, std::uint8_t slot = 0,
                                    std::uint8_t specific = 0);

}  // namespace vktest
