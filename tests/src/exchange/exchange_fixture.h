// The driver's transmit path on its own: a library record set up as the driver sets it up
// (SmartcardInitialize, then an ATR evaluated), the reader's record as device start leaves it
// (firmware 2.02, 431-byte messages), and the test reader of block_reader.h at its registers.
// A command goes to Transmit as the library hands it on: the SCARD_IO_REQUEST header and the
// APDU in a buffer that also receives the reply.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "block_reader.h"
#include "exchange/transmit.h"
#include "host/smclib_fixture.h"
#include "nt/clock.h"
#include "nt/port_bus.h"

namespace vktest {

// T=1 only: IFSC 254 (TA3), BWI 4 and CWI 5 (TB3), so a block waiting time of about 1.54 s.
inline const Bytes kT1Atr = {0x3B, 0x80, 0x81, 0x31, 0xFE, 0x45, 0x8B};
// T=0 only, no interface bytes.
inline const Bytes kT0Atr = {0x3B, 0x00};

inline constexpr ULONG kHeaderSize = sizeof(SCARD_IO_REQUEST);
inline constexpr ULONG kUnset = 0xFFFF;

// An APDU of `length` bytes: CLA INS P1 P2 first, the rest counting up.
inline Bytes apduOf(Bytes head, std::size_t length) {
    while (head.size() < length) head.push_back(static_cast<std::uint8_t>(head.size()));
    head.resize(length);
    return head;
}

// An extended-length case 3 or 4 command with Lc data bytes and, if given, two Le bytes.
inline Bytes extendedApdu(std::size_t lc, std::optional<std::uint16_t> le = std::nullopt) {
    Bytes apdu{
        0x00, 0xD6, 0x00, 0x00, 0x00, static_cast<std::uint8_t>(lc >> 8), static_cast<std::uint8_t>(lc)};
    for (std::size_t i = 0; i < lc; ++i) apdu.push_back(static_cast<std::uint8_t>(i));
    if (le) {
        apdu.push_back(static_cast<std::uint8_t>(*le >> 8));
        apdu.push_back(static_cast<std::uint8_t>(*le));
    }
    return apdu;
}

class ExchangeTest : public ::testing::Test {
protected:
    void SetUp() override {
        host::useVirtualClock();
        smctest::prepareRecord(&sc);
        std::memset(reader.get(), 0, sizeof(READER_EXTENSION));
        sc.ReaderExtension = reader.get();
        ASSERT_EQ(SmartcardInitialize(&sc), STATUS_SUCCESS);
        initialised_ = true;
        reader->PortBase = 0x300;
        reader->FirmwareVersion = 202;
        reader->MaxMessageLength = 431;
        host::mapPorts(0x300, 3, device);
    }
    void TearDown() override {
        host::unmapPorts(device);
        if (initialised_) SmartcardExit(&sc);
        for (const auto& m : device.registers.misuse())
            ADD_FAILURE() << emu::misuseName(m.kind) << ": " << m.detail;
    }

    // The card's ATR evaluated and its protocol selected, as power and protocol requests leave them.
    void selectProtocol(ULONG protocol, const Bytes& atr) {
        std::memcpy(sc.CardCapabilities.ATR.Buffer, atr.data(), atr.size());
        sc.CardCapabilities.ATR.Length = static_cast<UCHAR>(atr.size());
        ASSERT_EQ(SmartcardUpdateCardCapabilities(&sc), STATUS_SUCCESS);
        sc.CardCapabilities.Protocol.Selected = protocol;
        sc.ReaderCapabilities.CurrentState = SCARD_SPECIFIC;
    }
    void useT0() { selectProtocol(SCARD_PROTOCOL_T0, kT0Atr); }
    void useT1() { selectProtocol(SCARD_PROTOCOL_T1, kT1Atr); }

    // Transmit with the APDU and a reply room of `replySize` bytes (header included).
    NTSTATUS transmit(const Bytes& apdu, std::size_t replySize = 300) {
        const SCARD_IO_REQUEST header{sc.CardCapabilities.Protocol.Selected, kHeaderSize};
        const std::size_t input = kHeaderSize + apdu.size();
        buffer_.assign(std::max(input, replySize), 0xEE);
        std::memcpy(buffer_.data(), &header, kHeaderSize);
        std::memcpy(buffer_.data() + kHeaderSize, apdu.data(), apdu.size());
        information = kUnset;
        sc.IoRequest.RequestBuffer = buffer_.data();
        sc.IoRequest.RequestBufferLength = static_cast<ULONG>(input);
        sc.IoRequest.ReplyBuffer = buffer_.data();
        sc.IoRequest.ReplyBufferLength = static_cast<ULONG>(replySize);
        sc.IoRequest.Information = &information;
        const NTSTATUS status = Transmit(&sc);
        requestLengthAfter = sc.IoRequest.RequestBufferLength;
        sc.IoRequest = {};
        return status;
    }

    // The reply after its header, as far as Information says.
    Bytes response() const {
        if (information == kUnset || information < kHeaderSize || information > buffer_.size()) return {};
        return Bytes(buffer_.begin() + kHeaderSize, buffer_.begin() + information);
    }
    // The reply's header as the driver wrote it.
    SCARD_IO_REQUEST replyHeader() const {
        SCARD_IO_REQUEST header{};
        std::memcpy(&header, buffer_.data(), kHeaderSize);
        return header;
    }

    SMARTCARD_EXTENSION sc{};
    std::unique_ptr<READER_EXTENSION> reader = std::make_unique<READER_EXTENSION>();
    BlockReaderDevice device{*reader};
    BlockReader& rdr = device.processor;
    ULONG information = kUnset;
    ULONG requestLengthAfter = 0;

private:
    Bytes buffer_;
    bool initialised_ = false;
};

}  // namespace vktest
