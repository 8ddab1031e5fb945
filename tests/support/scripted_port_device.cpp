/*
 * Plays the reader's registers over one byte queue: reads of offset 0 drain it, reads of offset 1
 * report whether anything is left, and writes change nothing but the log. A test queues replies,
 * runs the host code against the device, then asks for views of the traffic. The views of
 * commands, writes and read counts are worked out afresh from the log on every call, so clearing
 * the log empties them while queued bytes stay.
 */
#include "scripted_port_device.h"

#include <algorithm>

namespace vktest {

void ScriptedPortDevice::queueReply(const std::vector<std::uint8_t>& reply, bool withClosingByte) {
    queueBytes(reply);
    if (withClosingByte) fifo_.push_back(0x00);
}

void ScriptedPortDevice::queueBytes(const std::vector<std::uint8_t>& bytes) {
    fifo_.insert(fifo_.end(), bytes.begin(), bytes.end());
}

std::uint8_t ScriptedPortDevice::readPort(std::uint32_t offset) {
    // An empty data register and any offset other than 0 and 1 read as 0xFF, and such reads are
    // logged too.
    std::uint8_t value = 0xFF;
    if (offset == 0 && !fifo_.empty()) {
        value = fifo_.front();
        fifo_.pop_front();
    } else if (offset == 1) {
        // With outBusy set and one byte queued this gives 0x03; once that byte is read it gives
        // 0x01. The log keeps the value after statusFilter, which is what the host saw.
        value = static_cast<std::uint8_t>((outBusy ? kBulkOutBusy : 0) | (fifo_.empty() ? 0 : kBulkInReady));
        if (statusFilter) value = statusFilter(value);
    }
    log_.push_back({false, offset, value, host::now()});
    return value;
}

void ScriptedPortDevice::writePort(std::uint32_t offset, std::uint8_t value) {
    log_.push_back({true, offset, value, host::now()});
}

std::vector<std::uint8_t> ScriptedPortDevice::controlWrites() const {
    std::vector<std::uint8_t> out;
    for (const auto& a : log_)
        if (a.write && a.reg == 2) out.push_back(a.value);
    return out;
}

std::vector<std::uint8_t> ScriptedPortDevice::dataWrites() const {
    std::vector<std::uint8_t> out;
    for (const auto& a : log_)
        if (a.write && a.reg == 0) out.push_back(a.value);
    return out;
}

std::vector<std::vector<std::uint8_t>> ScriptedPortDevice::commands() const {
    std::vector<std::vector<std::uint8_t>> out;
    bool inCommand = false;
    for (const auto& a : log_) {
        if (!a.write) continue;
        if (a.reg == 2 && a.value == 0x80) {
            out.emplace_back();
            inCommand = true;
        } else if (a.reg == 2) {
            inCommand = false;
        } else if (a.reg == 0 && inCommand) {
            // inCommand is set only after an entry was added, so back() exists. Data written
            // outside a command is left out here but still shows in dataWrites().
            out.back().push_back(a.value);
        }
    }
    return out;
}

std::size_t ScriptedPortDevice::dataReads() const {
    std::size_t n = 0;
    for (const auto& a : log_) n += (!a.write && a.reg == 0);
    return n;
}

std::size_t ScriptedPortDevice::statusReads() const {
    std::size_t n = 0;
    for (const auto& a : log_) n += (!a.write && a.reg == 1);
    return n;
}

std::vector<std::uint8_t> ccidReply(std::uint8_t type, std::uint8_t seq, std::uint8_t status, std::uint8_t error,
                                    const std::vector<std::uint8_t>& data, std::uint8_t slot,
                                    std::uint8_t specific) {
    // The length goes out low byte first: 300 data bytes give 2C 01 00 00.
    const auto n = static_cast<std::uint32_t>(data.size());
    std::vector<std::uint8_t> r(10 + data.size());
    const std::uint8_t header[10] = {type,
                                     static_cast<std::uint8_t>(n),
                                     static_cast<std::uint8_t>(n >> 8),
                                     static_cast<std::uint8_t>(n >> 16),
                                     static_cast<std::uint8_t>(n >> 24),
                                     slot,
                                     seq,
                                     status,
                                     error,
                                     specific};
    std::copy(header, header + 10, r.begin());
    std::copy(data.begin(), data.end(), r.begin() + 10);
    return r;
}

}  // namespace vktest
