// A started device with an emulated reader and an I2C or SPI memory card in its slot, for the
// tests of the serial memory-card operations: each operation called as the vendor requests and
// the power request call it (under the device mutex, with a request and a reply buffer), and
// what the reader received and the card holds afterwards. Table-driven tests make one device
// per case.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "emu/ccid/ccid.h"
#include "emu/ccid/escape.h"
#include "memcard/i2c_cards.h"
#include "platform/kernel_wrappers.h"
#include "support/driver_harness.h"
#include "support/reader_traffic.h"

namespace vktest {

using Bytes = std::vector<std::uint8_t>;

// Little-endian request fields.
inline void appendLe16(Bytes& out, std::uint32_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
}
inline void appendLe32(Bytes& out, std::uint32_t v) {
    appendLe16(out, v & 0xFFFF);
    appendLe16(out, v >> 16);
}

// Bytes that differ from their neighbours and from the erased value, so that a byte moved to
// the wrong place shows.
inline Bytes pattern(std::size_t size, std::uint8_t seed = 1) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((i * 7 + seed) % 251);
    return out;
}

class SerialCardDevice {
public:
    static constexpr ULONG kUntouched = 0xFFFF;
    static constexpr std::uint8_t kFill = 0xEE;

    void start(emu::ReaderConfig config = {}) {
        reader_ = &harness_.addReader(0x300, config);
        ASSERT_EQ(harness_.load(), STATUS_SUCCESS);
    }

    // The card goes in and the tracking thread sees it; the traffic so far is forgotten.
    template <class Kind>
    std::shared_ptr<Kind> insert(std::shared_ptr<Kind> card) {
        reader_->insertCard(card);
        DriverHarness::pass(600);
        clearTraffic();
        return card;
    }

    SMARTCARD_EXTENSION& sc() { return harness_.extension(0)->SmartcardExtension; }
    READER_EXTENSION& rx() { return *sc().ReaderExtension; }

    // Runs `fn` with the device mutex held, as every driver operation runs.
    void locked(const std::function<void()>& fn) {
        PDEVICE_EXTENSION device = harness_.extension(0);
        BV_WaitForMutexObject(&device->DeviceMutex, NULL);
        fn();
        BV_ReleaseMutex(&device->DeviceMutex);
    }

    // A driver operation with that request and a reply buffer of `replySize` bytes, filled
    // with kFill; Information starts at kUntouched.
    NTSTATUS call(NTSTATUS (*operation)(PSMARTCARD_EXTENSION), const Bytes& request, std::size_t replySize,
                  ULONG minor = 0) {
        request_ = request;
        reply_.assign(replySize, kFill);
        return run(operation, request_.data(), request_.size(), reply_.data(), reply_.size(), minor);
    }
    // The same with the request and the reply in one buffer, as the I/O manager may hand them.
    NTSTATUS callShared(NTSTATUS (*operation)(PSMARTCARD_EXTENSION), const Bytes& request,
                        std::size_t replySize) {
        reply_ = request;
        if (reply_.size() < replySize) reply_.resize(replySize, kFill);
        return run(operation, reply_.data(), request.size(), reply_.data(), replySize, 0);
    }
    // An operation without request or reply buffer, as the power request may call it.
    NTSTATUS callBare(NTSTATUS (*operation)(PSMARTCARD_EXTENSION)) {
        return run(operation, nullptr, 0, nullptr, 0, 0);
    }

    // I2cInit's request: page size, addressing mode, four ignored bytes.
    NTSTATUS init(std::uint8_t pageSize, std::uint8_t mode) {
        return call(I2cInit, {pageSize, mode, 0, 0, 0, 0}, 0);
    }

    // Payloads (the code byte included) of the escapes with that code.
    std::vector<Bytes> escapes(std::uint8_t code) const { return escapesIn(reader_->registers().exchanges(), code); }
    std::size_t received(std::uint8_t type) const { return commandsIn(reader_->registers().exchanges(), type).size(); }
    void clearTraffic() { reader_->registers().clearExchanges(); }
    std::string traffic() const { return trafficOf(reader_->registers().exchanges()); }

    DriverHarness harness_;
    emu::Reader* reader_ = nullptr;
    Bytes request_;
    Bytes reply_;
    ULONG information_ = kUntouched;

private:
    NTSTATUS run(NTSTATUS (*operation)(PSMARTCARD_EXTENSION), PUCHAR request, std::size_t requestLength,
                 PUCHAR reply, std::size_t replyLength, ULONG minor) {
        information_ = kUntouched;
        NTSTATUS status = 0;
        locked([&] {
            sc().MinorIoControlCode = minor;
            sc().IoRequest.RequestBuffer = request;
            sc().IoRequest.RequestBufferLength = static_cast<ULONG>(requestLength);
            sc().IoRequest.ReplyBuffer = reply;
            sc().IoRequest.ReplyBufferLength = static_cast<ULONG>(replyLength);
            sc().IoRequest.Information = &information_;
            status = operation(&sc());
            sc().IoRequest.RequestBuffer = nullptr;
            sc().IoRequest.RequestBufferLength = 0;
            sc().IoRequest.ReplyBuffer = nullptr;
            sc().IoRequest.ReplyBufferLength = 0;
            sc().IoRequest.Information = nullptr;
        });
        return status;
    }
};

}  // namespace vktest
