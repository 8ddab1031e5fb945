// A started device with an emulated reader and an asynchronous card the tracking thread has
// seen, for the activation and protocol-selection tests: the driver's activation called as
// the power requests call it (under the device mutex), and what the reader received.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "async/card_activation.h"
#include "async/card_power.h"
#include "support/driver_harness.h"
#include "support/reader_traffic.h"
#include "emu/ccid/ccid.h"
#include "emu/ccid/escape.h"
#include "nt/registry.h"
#include "platform/kernel_wrappers.h"

namespace vktest {

using Bytes = std::vector<std::uint8_t>;

// The ATR summary (7 bytes) and the CCID parameter block (13 bytes) a power request resets.
inline constexpr std::size_t kCardStateBytes = 20;

inline constexpr const char* kDriverKey = "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Veskarn";
inline constexpr const char* kCardInterfaceKey =
    "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Veskarn\\CardInterface";

// A ULONG as a request carries it, least significant byte first.
inline Bytes ulong(ULONG v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
            static_cast<std::uint8_t>(v >> 24)};
}

// An ATR with its check byte: the exclusive-or of T0 up to the last byte given.
inline Bytes withTck(Bytes atr) {
    std::uint8_t x = 0;
    for (std::size_t i = 1; i < atr.size(); ++i) x ^= atr[i];
    atr.push_back(x);
    return atr;
}

class AsyncCardTest : public ::testing::Test {
public:
    // Registry values read at device creation must be set before this.
    void start(emu::ReaderConfig config = {}) {
        reader_ = &harness_.addReader(0x300, config);
        ASSERT_EQ(harness_.load(), STATUS_SUCCESS);
    }

    // The card goes in and the tracking thread sees it; the traffic so far is forgotten.
    std::shared_ptr<emu::Card> insert(std::shared_ptr<emu::Card> card) {
        reader_->insertCard(card);
        DriverHarness::pass(600);
        reader_->registers().clearExchanges();
        return card;
    }
    std::shared_ptr<emu::Card> insert(const Bytes& atr) {
        auto card = std::make_shared<emu::Card>();
        card->setAtr(atr);
        return insert(card);
    }

    SMARTCARD_EXTENSION& sc() { return harness_.extension(0)->SmartcardExtension; }
    READER_EXTENSION& rx() { return *sc().ReaderExtension; }

    // Activation as a power request runs it: the device mutex held, the previous ATR
    // forgotten, the ATR summary and the CCID parameter block cleared to 0xFF, the reply
    // buffer given.
    NTSTATUS activate(ULONG minor = SCARD_COLD_RESET, std::size_t replySize = 64) {
        sc().CardCapabilities.ATR.Length = 0;
        std::memset(&rx().AtrTA2Present, 0xFF, kCardStateBytes);
        return call(PC_to_RDR_IccPowerOn, minor, replySize);
    }
    // The driver's power callback as the library calls it.
    NTSTATUS power(ULONG minor, std::size_t replySize = 64) { return call(CardPower, minor, replySize); }

    // A driver operation with a request's minor code and reply buffer, under the device mutex.
    NTSTATUS call(NTSTATUS (*operation)(PSMARTCARD_EXTENSION), ULONG minor, std::size_t replySize) {
        PDEVICE_EXTENSION device = harness_.extension(0);
        reply_.assign(replySize, 0xEE);
        information_ = 0xFFFF;
        BV_WaitForMutexObject(&device->DeviceMutex, NULL);
        sc().MinorIoControlCode = minor;
        sc().IoRequest.ReplyBuffer = reply_.data();
        sc().IoRequest.ReplyBufferLength = static_cast<ULONG>(reply_.size());
        sc().IoRequest.Information = &information_;
        const NTSTATUS status = operation(&sc());
        sc().IoRequest.ReplyBuffer = nullptr;
        sc().IoRequest.ReplyBufferLength = 0;
        sc().IoRequest.Information = nullptr;
        BV_ReleaseMutex(&device->DeviceMutex);
        return status;
    }

    // The commands the reader received since the last clearTraffic, of one message type.
    std::vector<Bytes> received(std::uint8_t type) const { return commandsIn(reader_->registers().exchanges(), type); }
    // bPowerSelect of every PC_to_RDR_IccPowerOn.
    std::vector<int> powerSelects() const {
        std::vector<int> out;
        for (const auto& c : received(emu::ccid::PC_to_RDR_IccPowerOn)) out.push_back(c[7]);
        return out;
    }
    // Payloads (the code byte included) of the escapes with that code.
    std::vector<Bytes> escapes(std::uint8_t code) const { return escapesIn(reader_->registers().exchanges(), code); }
    // The data blocks of every PC_to_RDR_SetParameters.
    std::vector<Bytes> parameterBlocks() const {
        std::vector<Bytes> out;
        for (const auto& c : received(emu::ccid::PC_to_RDR_SetParameters)) out.emplace_back(c.begin() + 10, c.end());
        return out;
    }
    // The speed (bmFindexDindex) of every PC_to_RDR_SetParameters.
    std::vector<int> proposals() const {
        std::vector<int> out;
        for (const auto& b : parameterBlocks()) out.push_back(b.at(0));
        return out;
    }
    void clearTraffic() { reader_->registers().clearExchanges(); }
    // The traffic so far, one decoded line per message, for failure messages.
    std::string traffic() const { return trafficOf(reader_->registers().exchanges()); }

    DriverHarness harness_;
    emu::Reader* reader_ = nullptr;
    Bytes reply_;
    ULONG information_ = 0;
};

}  // namespace vktest
