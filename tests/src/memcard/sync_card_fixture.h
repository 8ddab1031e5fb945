// Two ways to run the two- and three-wire card operations against the emulated reader.
//
// SyncDeviceTest: a started device (the driver loaded through DriverEntry) with a memory card in
// the slot, each operation called as the power and vendor requests call it (under the device
// mutex, with a request and a reply buffer), and what the reader received.
//
// SyncReaderTest: the two records alone over an emulated reader whose replies a test can take
// over one command at a time, and that keeps the whole of a long exchange sequence, for the
// exact register traffic and for replies the firmware never gives.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "emu/card/sync_card.h"
#include "emu/ccid/ccid.h"
#include "emu/ccid/escape.h"
#include "emu/ccid/traffic.h"
#include "emu/reader/firmware.h"
#include "emu/reader/register_interface.h"
#include "emu/reader/slot.h"
#include "link/ccid_commands.h"
#include "nt/clock.h"
#include "platform/kernel_wrappers.h"
#include "support/driver_harness.h"
#include "support/reader_context.h"
#include "support/reader_traffic.h"

namespace synctest {

using Bytes = std::vector<std::uint8_t>;
using vktest::escapesIn;
using vktest::Exchanges;
using vktest::trafficOf;

inline void putLe32(Bytes& out, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The synchronous command record: the two words, then control, address and data bytes (or steps).
inline Bytes syncRequest(std::uint32_t word0, std::uint32_t word1, const Bytes& tail) {
    Bytes r(8, 0);
    putLe32(r, 0, word0);
    putLe32(r, 4, word1);
    r.insert(r.end(), tail.begin(), tail.end());
    return r;
}

// Bytes unlike their neighbours and unlike the erased value.
inline Bytes pattern(std::size_t size, std::uint8_t seed) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>((i * 13 + seed) % 251);
    return out;
}

// What an IoRequest-driven call leaves: status, Information and the reply buffer.
struct CallResult {
    NTSTATUS status = 0;
    ULONG information = 0;
    Bytes reply;
};

inline constexpr ULONG kUntouched = 0xFFFF;
inline constexpr std::uint8_t kFill = 0xEE;

// Runs `operation` with that request and reply (the same buffer when `shared`).
inline CallResult runWithRequest(PSMARTCARD_EXTENSION sc, const std::function<NTSTATUS()>& operation,
                                 const Bytes& request, std::size_t replySize, bool shared) {
    CallResult r;
    r.information = kUntouched;
    Bytes requestBuffer = request;
    r.reply.assign(replySize, kFill);
    if (shared) {
        r.reply = request;
        if (r.reply.size() < replySize) r.reply.resize(replySize, kFill);
    }
    sc->IoRequest.RequestBuffer =
        request.empty() ? nullptr : (shared ? r.reply.data() : requestBuffer.data());
    sc->IoRequest.RequestBufferLength = static_cast<ULONG>(request.size());
    sc->IoRequest.ReplyBuffer = r.reply.empty() ? nullptr : r.reply.data();
    sc->IoRequest.ReplyBufferLength = static_cast<ULONG>(replySize);
    sc->IoRequest.Information = &r.information;
    r.status = operation();
    sc->IoRequest.RequestBuffer = nullptr;
    sc->IoRequest.RequestBufferLength = 0;
    sc->IoRequest.ReplyBuffer = nullptr;
    sc->IoRequest.ReplyBufferLength = 0;
    sc->IoRequest.Information = nullptr;
    r.reply.resize(replySize);
    return r;
}

class SyncDeviceTest : public ::testing::Test {
public:
    void start(emu::ReaderConfig config = {}) {
        reader_ = &harness_.addReader(0x300, config);
        ASSERT_EQ(harness_.load(), STATUS_SUCCESS);
    }

    // The card goes in and the tracking thread sees it; the traffic so far is forgotten.
    template <class Kind>
    std::shared_ptr<Kind> insert(std::shared_ptr<Kind> card) {
        reader_->insertCard(std::shared_ptr<emu::MemoryCard>(card));
        vktest::DriverHarness::pass(600);
        clearTraffic();
        return card;
    }

    SMARTCARD_EXTENSION& sc() { return harness_.extension(0)->SmartcardExtension; }
    READER_EXTENSION& rx() { return *sc().ReaderExtension; }

    // A driver operation under the device mutex, with that request and a reply of `replySize`
    // bytes filled with kFill (one buffer for both when `shared`); Information starts at kUntouched.
    CallResult call(const std::function<NTSTATUS(PSMARTCARD_EXTENSION)>& operation, const Bytes& request = {},
                    std::size_t replySize = 0, bool shared = false, ULONG minor = 0) {
        PDEVICE_EXTENSION device = harness_.extension(0);
        BV_WaitForMutexObject(&device->DeviceMutex, NULL);
        sc().MinorIoControlCode = minor;
        CallResult r = runWithRequest(
            &sc(), [&] { return operation(&sc()); }, request, replySize, shared);
        BV_ReleaseMutex(&device->DeviceMutex);
        return r;
    }
    // An escape as the driver sends it, for setting a card up.
    Bytes escape(Bytes payload) {
        Bytes out(512);
        ULONG length = 0;
        EXPECT_EQ(call([&](PSMARTCARD_EXTENSION e) {
                      return PC_to_RDR_Escape(e, payload.data(), static_cast<ULONG>(payload.size()),
                                              out.data(), static_cast<ULONG>(out.size()), &length);
                  }).status,
                  STATUS_SUCCESS);
        out.resize(length);
        return out;
    }

    Exchanges exchanges() const { return reader_->registers().exchanges(); }
    std::vector<Bytes> escapes(int code = -1) const { return escapesIn(exchanges(), code); }
    std::vector<Bytes> received(std::uint8_t type) const {
        std::vector<Bytes> out;
        for (const auto& e : exchanges()) {
            if (!e.command.empty() && e.command[0] == type) out.push_back(e.command);
        }
        return out;
    }
    void clearTraffic() { reader_->registers().clearExchanges(); }
    std::string traffic() const { return trafficOf(exchanges()); }

    vktest::DriverHarness harness_;
    emu::Reader* reader_ = nullptr;
};

// The emulated firmware, except for the commands a test takes over.
class InterceptedFirmware : public emu::CommandProcessor {
public:
    // Called for every command with its number (from 0, counted since the last reset); true
    // when it has planned the reply itself.
    using Hook =
        std::function<bool(std::size_t number, std::span<const std::uint8_t> command, emu::ReplyPlan& plan)>;

    explicit InterceptedFirmware(emu::Firmware& firmware) : firmware_(firmware) {}

    void execute(const emu::ReceivedCommand& command, emu::ReplyPlan& plan) override {
        const std::size_t number = count_++;
        if (hook && hook(number, command.bytes, plan)) return;
        firmware_.execute(command, plan);
    }
    void resetCount() { count_ = 0; }

    Hook hook;

private:
    emu::Firmware& firmware_;
    std::size_t count_ = 0;
};

// A reply to `command` of its reply type: bStatus, bError and data as given.
inline void planReply(std::span<const std::uint8_t> command, emu::ReplyPlan& plan, std::uint8_t status,
                      std::uint8_t error, const Bytes& data = {}) {
    emu::ccid::ReplyHeader h;
    h.type = emu::ccid::replyTypeFor(command[0]);
    h.length = static_cast<std::uint32_t>(data.size());
    h.slot = command[emu::ccid::kOffsetSlot];
    h.seq = command[emu::ccid::kOffsetSeq];
    h.status = status;
    h.error = error;
    plan.reply.resize(emu::ccid::kHeaderSize + data.size());
    emu::ccid::writeReplyHeader(plan.reply.data(), h);
    std::copy(data.begin(), data.end(), plan.reply.begin() + emu::ccid::kHeaderSize);
}

// Slot, firmware and registers as the reader has them, with the firmware behind the hook, and a
// log long enough for the register-level power-ups.
class InterceptedReader : public host::PortDevice {
public:
    InterceptedReader() : firmware_(slot_), intercepted_(firmware_), registers_(intercepted_, options()) {}

    std::uint8_t readPort(std::uint32_t offset) override { return registers_.read(offset); }
    void writePort(std::uint32_t offset, std::uint8_t value) override { registers_.write(offset, value); }

    emu::Slot& slot() { return slot_; }
    InterceptedFirmware& intercepted() { return intercepted_; }
    emu::RegisterInterface& registers() { return registers_; }
    const emu::RegisterInterface& registers() const { return registers_; }

private:
    static emu::RegisterInterface::Options options() {
        emu::RegisterInterface::Options o;
        o.exchangeLogCapacity = 4096;
        return o;
    }

    emu::Slot slot_;
    emu::Firmware firmware_;
    InterceptedFirmware intercepted_;
    emu::RegisterInterface registers_;
};

class SyncReaderTest : public ::testing::Test {
protected:
    void SetUp() override { host::useVirtualClock(); }
    void TearDown() override {
        for (const auto& m : reader_.registers().misuse())
            ADD_FAILURE() << emu::misuseName(m.kind) << ": " << m.detail;
    }

    template <class Kind>
    std::shared_ptr<Kind> insert(std::shared_ptr<Kind> card) {
        reader_.slot().insertCard(std::shared_ptr<emu::MemoryCard>(card));
        return card;
    }
    PSMARTCARD_EXTENSION ext() { return context_.ext(); }
    READER_EXTENSION& rx() { return *context_.reader; }

    CallResult call(NTSTATUS (*operation)(PSMARTCARD_EXTENSION), const Bytes& request = {},
                    std::size_t replySize = 0, bool shared = false) {
        return runWithRequest(
            ext(), [&] { return operation(ext()); }, request, replySize, shared);
    }
    Bytes escape(Bytes payload) {
        Bytes out(512);
        ULONG length = 0;
        EXPECT_EQ(PC_to_RDR_Escape(ext(), payload.data(), static_cast<ULONG>(payload.size()), out.data(),
                                   static_cast<ULONG>(out.size()), &length),
                  STATUS_SUCCESS);
        out.resize(length);
        return out;
    }
    // The hook takes over the commands it answers; numbers count from now.
    void intercept(InterceptedFirmware::Hook hook) {
        reader_.intercepted().resetCount();
        reader_.intercepted().hook = std::move(hook);
    }

    Exchanges exchanges() const { return reader_.registers().exchanges(); }
    std::vector<Bytes> escapes(int code = -1) const { return escapesIn(exchanges(), code); }
    void clearTraffic() { reader_.registers().clearExchanges(); }
    std::string traffic() const { return trafficOf(exchanges()); }

    InterceptedReader reader_;
    vktest::ReaderContext context_{reader_};
};

}  // namespace synctest
