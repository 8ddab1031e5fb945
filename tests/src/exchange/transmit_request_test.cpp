// TRANSMIT through the caller's side, as an application sends it: the library's checks, the
// driver's callback and the emulated reader and card, for each protocol in short-APDU mode.
#include <gtest/gtest.h>

#include <cstring>

#include "src/async/async_card_fixture.h"

namespace vktest {
namespace {

// Runs one command through a single open handle for a T=0 card and then a T=1 card, and compares
// what the reader was sent with what the caller got back. Each round inserts a new card, powers it
// and selects its protocol before transmitting. The recorded traffic is cleared after those steps,
// so the one XfrBlock counted belongs to the transmit request.
class TransmitRequestTest : public AsyncCardTest {};

TEST_F(TransmitRequestTest, TheReaderGetsTheWholeApduAndTheCallerTheHeaderAndTheResponse) {
    struct Case {
        const char* name;
        Bytes atr;
        ULONG protocol;
        std::size_t cardSees;  // a T=0 card never sees Le
    };
    const Case cases[] = {
        {"T=0", withTck({0x3B, 0x80, 0x80, 0x01}), SCARD_PROTOCOL_T0, 7},
        {"T=1", {0x3B, 0x80, 0x81, 0x31, 0xFE, 0x45, 0x8B}, SCARD_PROTOCOL_T1, 8},
    };
    start();
    const host::io::Handle handle = harness_.open(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto card = std::make_shared<emu::Card>();
        card->setAtr(c.atr);
        // The card echoes the command it was given and adds 90 00, so the caller's output shows
        // how many bytes reached the card.
        card->setBlockAnswer([](std::span<const std::uint8_t> command) {
            Bytes answer(command.begin(), command.end());
            answer.push_back(0x90);
            answer.push_back(0x00);
            return answer;
        });
        insert(card);
        ASSERT_EQ(
            host::io::deviceIoControl(handle, IOCTL_SMARTCARD_POWER, ulong(SCARD_COLD_RESET), 64).status,
            STATUS_SUCCESS);
        ASSERT_EQ(
            host::io::deviceIoControl(handle, IOCTL_SMARTCARD_SET_PROTOCOL, ulong(c.protocol), 4).status,
            STATUS_SUCCESS);
        clearTraffic();

        const Bytes apdu{0x00, 0xA4, 0x04, 0x00, 0x02, 0x3F, 0x00, 0x00};
        Bytes request = ulong(c.protocol);
        const Bytes pci = ulong(sizeof(SCARD_IO_REQUEST));
        request.insert(request.end(), pci.begin(), pci.end());
        request.insert(request.end(), apdu.begin(), apdu.end());
        const auto result = host::io::deviceIoControl(handle, IOCTL_SMARTCARD_TRANSMIT, request, 64);
        ASSERT_EQ(result.status, STATUS_SUCCESS) << traffic();

        const auto transfers = received(emu::ccid::PC_to_RDR_XfrBlock);
        ASSERT_EQ(transfers.size(), 1u) << traffic();
        // The APDU follows the ten-byte CCID header, and its Le must be there for T=0 too.
        EXPECT_EQ(Bytes(transfers[0].begin() + 10, transfers[0].end()), apdu);
        Bytes expected(request.begin(), request.begin() + 8);
        // The caller gets 8 + 7 + 2 = 17 bytes for T=0 and 8 + 8 + 2 = 18 for T=1.
        expected.insert(expected.end(), apdu.begin(), apdu.begin() + static_cast<std::ptrdiff_t>(c.cardSees));
        expected.push_back(0x90);
        expected.push_back(0x00);
        EXPECT_EQ(Bytes(result.output.begin(), result.output.end()), expected);
        reader_->removeCard();
        DriverHarness::pass(600);
    }
    harness_.close(handle);
}

}  // namespace
}  // namespace vktest
