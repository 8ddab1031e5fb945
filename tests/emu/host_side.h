// The host's side of the reader's register protocol for the emulator's tests, as the driver
// drives it: command framing, the status polls with their deadlines, time-extension replies,
// the abort. Time is the platform's virtual clock, which the host side moves at each status
// poll the way the driver's poll of an unexpired kernel timer does.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "emu/ccid/ccid.h"
#include "emu/reader/register_interface.h"
#include "nt/clock.h"
#include "nt/port_bus.h"

namespace emutest {

using Bytes = std::vector<std::uint8_t>;

constexpr host::Nanos kShortDeadline = 1000 * host::kMillisecond;
constexpr host::Nanos kReplyDeadline = 5 * host::kSecond;
constexpr std::size_t kMaxTimeExtensions = 1000;

inline Bytes command(std::uint8_t type, std::uint8_t seq, const Bytes& data = {}, std::uint8_t slot = 0) {
    Bytes c(emu::ccid::kHeaderSize, 0);
    c[0] = type;
    emu::ccid::writeLe32(&c[1], static_cast<std::uint32_t>(data.size()));
    c[5] = slot;
    c[6] = seq;
    for (std::uint8_t b : data) c.push_back(b);
    return c;
}

inline Bytes getSlotStatus(std::uint8_t seq) {
    return command(emu::ccid::PC_to_RDR_GetSlotStatus, seq);
}

// The platform's virtual clock. Nothing in these tests polls a kernel timer, so the host side
// below moves it by the poll quantum at each status poll, as such a poll would.
struct TestClock {
    TestClock() { host::useVirtualClock(); }
    host::Nanos now() const { return host::now(); }
    void advance(host::Nanos delta) { host::advanceVirtualTime(delta); }
    void advanceTo(host::Nanos t) { advance(t - now()); }

    // The platform clock, counting the reads.
    emu::RegisterInterface::TimeSource countingSource() {
        return [this] {
            ++reads;
            return host::now();
        };
    }
    int reads = 0;
};

enum class Outcome { Ok, Timeout, TooLong };

struct Result {
    Outcome outcome = Outcome::Ok;
    Bytes reply;                    // the last reply read (its 5 first bytes if too long)
    std::vector<Bytes> extensions;  // the time-extension replies before it
};

// The driver's side of the register protocol with its deadlines, on the test clock.
class HostSide {
public:
    HostSide(host::PortDevice& device, TestClock& clock) : device_(device), clock_(clock) {}

    std::uint8_t status() { return device_.readPort(emu::kRegStatus); }
    std::uint8_t readData() { return device_.readPort(emu::kRegData); }
    void writeData(std::uint8_t v) { device_.writePort(emu::kRegData, v); }
    void writeControl(std::uint8_t v) { device_.writePort(emu::kRegControl, v); }

    // The deadline is checked after the status read and before the condition, as the driver does.
    bool waitFor(std::uint8_t mask, std::uint8_t wanted, host::Nanos deadline) {
        const host::Nanos end = clock_.now() + deadline;
        for (;;) {
            const std::uint8_t s = status();
            if (clock_.now() >= end) return false;
            clock_.advance(host::virtualPollQuantum());
            if ((s & mask) == wanted) return true;
        }
    }
    bool waitOutReady(host::Nanos deadline = kShortDeadline) {
        return waitFor(emu::kBulkOutBusy, 0, deadline);
    }
    bool waitInReady(host::Nanos deadline = kShortDeadline) {
        return waitFor(emu::kBulkInReady, emu::kBulkInReady, deadline);
    }

    bool control(std::uint8_t value) {
        if (!waitOutReady()) return false;
        writeControl(value);
        return waitOutReady();
    }

    bool send(const Bytes& cmd) {
        if (!control(emu::kControlCommandStart)) return false;
        for (std::uint8_t b : cmd) {
            if (!waitOutReady()) return false;
            writeData(b);
        }
        return control(emu::kControlCommandEnd);
    }

    Outcome readReply(Bytes& reply, std::size_t bufferSize, host::Nanos firstByteDeadline) {
        reply.clear();
        for (int i = 0; i < 5; ++i) {
            if (!waitInReady(i == 0 ? firstByteDeadline : kShortDeadline)) return Outcome::Timeout;
            reply.push_back(readData());
        }
        const std::uint64_t length = emu::ccid::readLe32(&reply[1]);
        if (length + emu::ccid::kHeaderSize > bufferSize) return Outcome::TooLong;
        for (std::uint64_t i = 0; i < length + 5; ++i) {
            if (!waitInReady()) return Outcome::Timeout;
            reply.push_back(readData());
        }
        return Outcome::Ok;
    }

    bool abort() {
        writeControl(emu::kControlAbort);
        clock_.advance(10 * host::kMillisecond);
        writeControl(emu::kControlAbort);
        return waitOutReady();
    }

    // One whole exchange, time-out handling included.
    Result exchange(const Bytes& cmd, std::size_t bufferSize = 512,
                    host::Nanos replyDeadline = kReplyDeadline) {
        Result r;
        r.outcome = send(cmd) ? receive(r, bufferSize, replyDeadline) : Outcome::Timeout;
        if (r.outcome == Outcome::Timeout) abort();
        control(emu::kControlReplyDone);
        return r;
    }

private:
    Outcome receive(Result& r, std::size_t bufferSize, host::Nanos replyDeadline) {
        for (std::size_t acknowledged = 0;; ++acknowledged) {
            const Outcome o = readReply(r.reply, bufferSize, replyDeadline);
            if (o != Outcome::Ok) return o;
            if (acknowledged > kMaxTimeExtensions) return Outcome::Timeout;
            const bool ready = waitInReady();
            control(emu::kControlReplyDone);
            readData();
            if (r.reply[emu::ccid::kOffsetStatus] != 0x80) return ready ? Outcome::Ok : Outcome::Timeout;
            r.extensions.push_back(r.reply);
        }
    }

    host::PortDevice& device_;
    TestClock& clock_;
};

}  // namespace emutest
