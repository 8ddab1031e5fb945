// The handler as the PC/SC daemon uses it: loaded with dlopen, its entry points found by name
// and called in the daemon's order, with the platform on the real clock inside this process.
// The process provides log_msg as the daemon does, so what the handler logs is looked at too.
// Nothing here waits on time: the card is in the slot before the driver loads, so its state is
// known from the start.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

extern "C" {
#include <debuglog.h>
#include <ifdhandler.h>
#include <reader.h>
}

#include "handler_library.h"

namespace {

using vk7310::pcsc::test::Handler;
using vk7310::pcsc::test::handler;
using vk7310::pcsc::test::logHas;
using vk7310::pcsc::test::takeLog;
using Bytes = std::vector<unsigned char>;

constexpr DWORD kLun = 0x10000;

// The built-in t1-class-ab card: its answer to reset, and its file 2F00.
const Bytes kAtr = {0x3B, 0x94, 0x18, 0x80, 0xB1, 0xFE, 0x45, 0x1F, 0x03, 0x54, 0x31, 0x41, 0x42, 0x7C};
const std::string kFile2F00 = "A file read from a T=1 card, selected by its identifier.";

class IfdHandler : public ::testing::Test {
protected:
    const Handler& h = handler();

    void SetUp() override {
        ASSERT_NE(h.library, nullptr);
        takeLog();
    }
    void TearDown() override {
        if (!open_) return;
        EXPECT_EQ(h.close(kLun), IFD_SUCCESS);
        const auto log = takeLog();
        EXPECT_TRUE(logHas(log, "driver unloaded")) << ::testing::PrintToString(log);
        EXPECT_FALSE(logHas(log, "verifier:")) << ::testing::PrintToString(log);
    }

    void open(const char* name) {
        std::string copy = name;
        ASSERT_EQ(h.createByName(kLun, copy.data()), IFD_SUCCESS) << name << ": " << ::testing::PrintToString(takeLog());
        open_ = true;
    }

    Bytes powerUp() {
        unsigned char atr[MAX_ATR_SIZE] = {};
        DWORD length = sizeof(atr);
        EXPECT_EQ(h.power(kLun, IFD_POWER_UP, atr, &length), IFD_SUCCESS);
        return Bytes(atr, atr + length);
    }

    struct Answer {
        RESPONSECODE code;
        Bytes data;
    };
    Answer transmit(const Bytes& apdu, DWORD protocol, DWORD room = 512) {
        Bytes reply(room);
        DWORD length = room;
        SCARD_IO_HEADER send{protocol, 8};
        SCARD_IO_HEADER receive{};
        const RESPONSECODE code = h.transmit(kLun, send, const_cast<unsigned char*>(apdu.data()),
                                             static_cast<DWORD>(apdu.size()), reply.data(), &length, &receive);
        EXPECT_LE(length, room);
        reply.resize(length);
        return {code, reply};
    }
    Answer capability(DWORD tag, DWORD room = 64) {
        Bytes value(room);
        DWORD length = room;
        const RESPONSECODE code = h.getCapabilities(kLun, tag, &length, value.data());
        value.resize(code == IFD_SUCCESS ? length : 0);
        return {code, value};
    }
    Answer control(DWORD code, const Bytes& input, DWORD room) {
        Bytes reply(room);
        DWORD returned = 12345;
        const RESPONSECODE result = h.control(kLun, code, const_cast<unsigned char*>(input.data()),
                                              static_cast<DWORD>(input.size()), reply.data(), room, &returned);
        EXPECT_LE(returned, room);
        reply.resize(result == IFD_SUCCESS ? returned : 0);
        return {result, reply};
    }

    // SELECT 2F00 (no answer data) and READ BINARY of all of it, under `protocol`.
    void readFile2F00(DWORD protocol) {
        const auto selected = transmit({0x00, 0xA4, 0x00, 0x0C, 0x02, 0x2F, 0x00}, protocol);
        ASSERT_EQ(selected.code, IFD_SUCCESS);
        EXPECT_EQ(selected.data, (Bytes{0x90, 0x00}));
        const auto read = transmit({0x00, 0xB0, 0x00, 0x00, static_cast<unsigned char>(kFile2F00.size())}, protocol);
        ASSERT_EQ(read.code, IFD_SUCCESS);
        Bytes expected(kFile2F00.begin(), kFile2F00.end());
        expected.push_back(0x90);
        expected.push_back(0x00);
        EXPECT_EQ(read.data, expected);
    }

    bool open_ = false;
};

TEST_F(IfdHandler, PowerUpGivesTheCardsAnswerToResetEveryWayItIsAsked) {
    open("vk7310:card=t1-class-ab");
    EXPECT_EQ(h.presence(kLun), IFD_ICC_PRESENT);
    EXPECT_EQ(capability(TAG_IFD_ATR).data, Bytes{});
    EXPECT_EQ(powerUp(), kAtr);
    EXPECT_EQ(capability(TAG_IFD_ATR).data, kAtr);
    EXPECT_EQ(capability(SCARD_ATTR_ATR_STRING).data, kAtr);
    // Too little room is said so, and nothing is written past it.
    Bytes small(4, 0xEE);
    DWORD length = 2;
    EXPECT_EQ(h.getCapabilities(kLun, TAG_IFD_ATR, &length, small.data()), IFD_ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(small, Bytes(4, 0xEE));
    unsigned char atr[4] = {};
    length = sizeof(atr);
    EXPECT_EQ(h.power(kLun, IFD_RESET, atr, &length), IFD_ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(h.power(kLun, IFD_POWER_DOWN, nullptr, nullptr), IFD_SUCCESS);
    EXPECT_EQ(capability(TAG_IFD_ATR).data, Bytes{});
    EXPECT_EQ(h.presence(kLun), IFD_ICC_PRESENT);
    EXPECT_EQ(h.power(kLun, 999, nullptr, nullptr), IFD_NOT_SUPPORTED);

    // The driver's power request through control: the kept answer to reset follows it.
    // Its input is the driver's 32-bit minor code: 0 power down, 1 cold reset.
    const Bytes powerDown = {0, 0, 0, 0}, coldReset = {1, 0, 0, 0};
    EXPECT_EQ(control(SCARD_CTL_CODE(1), coldReset, MAX_ATR_SIZE).data, kAtr);
    EXPECT_EQ(capability(TAG_IFD_ATR).data, kAtr);
    EXPECT_EQ(control(SCARD_CTL_CODE(1), powerDown, 0).code, IFD_SUCCESS);
    EXPECT_EQ(capability(TAG_IFD_ATR).data, Bytes{}) << "a card powered down through control keeps no ATR";
}

TEST_F(IfdHandler, ReadsAFileUnderEitherProtocolAndNothingOncePoweredDown) {
    open("vk7310:card=t1-class-ab");
    const struct {
        DWORD mask;
        DWORD daemonProtocol;
    } protocols[] = {{SCARD_PROTOCOL_T1, SCARD_PROTOCOL_T1}, {SCARD_PROTOCOL_T0, SCARD_PROTOCOL_T0}};
    for (const auto& p : protocols) {
        SCOPED_TRACE(p.mask);
        ASSERT_EQ(powerUp(), kAtr);
        ASSERT_EQ(h.setProtocol(kLun, p.mask, 0, 0, 0, 0), IFD_SUCCESS);
        const auto current = capability(SCARD_ATTR_CURRENT_PROTOCOL_TYPE);
        ASSERT_EQ(current.code, IFD_SUCCESS);
        ASSERT_GE(current.data.size(), 1u);
        EXPECT_EQ(current.data[0], p.mask);
        readFile2F00(p.daemonProtocol);
        // A reply longer than the room given is refused and nothing is written past it.
        const auto tooLong = transmit({0x00, 0xB0, 0x00, 0x00, static_cast<unsigned char>(kFile2F00.size())},
                                      p.daemonProtocol, 8);
        EXPECT_EQ(tooLong.code, IFD_ERROR_INSUFFICIENT_BUFFER);
        EXPECT_TRUE(tooLong.data.empty());
        // The card is none the worse for it.
        readFile2F00(p.daemonProtocol);
    }
    EXPECT_EQ(h.power(kLun, IFD_POWER_DOWN, nullptr, nullptr), IFD_SUCCESS);
    const auto afterwards = transmit({0x00, 0xA4, 0x00, 0x0C, 0x02, 0x2F, 0x00}, SCARD_PROTOCOL_T1);
    EXPECT_EQ(afterwards.code, IFD_COMMUNICATION_ERROR);
    EXPECT_TRUE(afterwards.data.empty());
    EXPECT_EQ(h.setProtocol(kLun, 0, 0, 0, 0, 0), IFD_PROTOCOL_NOT_SUPPORTED);
    EXPECT_EQ(h.setProtocol(kLun, 0x8000, 0, 0, 0, 0), IFD_PROTOCOL_NOT_SUPPORTED);
}

TEST_F(IfdHandler, MalformedAPDUsAreRefusedAndTheCardStaysUsable) {
    open("vk7310:card=t1-class-ab");
    ASSERT_EQ(powerUp(), kAtr);
    ASSERT_EQ(h.setProtocol(kLun, SCARD_PROTOCOL_T1, 0, 0, 0, 0), IFD_SUCCESS);
    const Bytes huge(70000, 0x00);
    for (const Bytes& apdu : {Bytes{}, Bytes{0x00}, Bytes{0x00, 0xA4, 0x00}, huge}) {
        const auto answer = transmit(apdu, SCARD_PROTOCOL_T1);
        EXPECT_NE(answer.code, IFD_SUCCESS) << apdu.size() << " bytes";
        EXPECT_TRUE(answer.data.empty()) << apdu.size() << " bytes";
    }
    // No room at all, and no buffer.
    DWORD length = 0;
    SCARD_IO_HEADER pci{SCARD_PROTOCOL_T1, 8};
    unsigned char select[] = {0x00, 0xA4, 0x00, 0x0C, 0x02, 0x2F, 0x00};
    EXPECT_EQ(h.transmit(kLun, pci, select, sizeof(select), nullptr, &length, nullptr), IFD_ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(h.transmit(kLun, pci, select, sizeof(select), nullptr, nullptr, nullptr), IFD_COMMUNICATION_ERROR);
    EXPECT_EQ(h.transmit(kLun, pci, nullptr, 7, nullptr, &length, nullptr), IFD_COMMUNICATION_ERROR);
    readFile2F00(SCARD_PROTOCOL_T1);
}

// The daemon's reader thread asks for presence while a client's thread exchanges APDUs.
TEST_F(IfdHandler, CallsFromSeveralThreadsAreTakenOneAtATime) {
    open("vk7310:card=t1-class-ab");
    ASSERT_EQ(powerUp(), kAtr);
    ASSERT_EQ(h.setProtocol(kLun, SCARD_PROTOCOL_T1, 0, 0, 0, 0), IFD_SUCCESS);
    constexpr int kRounds = 40;
    std::atomic<int> present{0};
    std::thread poller([&] {
        for (int i = 0; i < kRounds; ++i) present += h.presence(kLun) == IFD_ICC_PRESENT;
    });
    for (int i = 0; i < kRounds; ++i) readFile2F00(SCARD_PROTOCOL_T1);
    poller.join();
    EXPECT_EQ(present.load(), kRounds);
}

TEST_F(IfdHandler, AnEmptySlotIsNoCardForEveryCardRequest) {
    open("vk7310");
    EXPECT_EQ(h.presence(kLun), IFD_ICC_NOT_PRESENT);
    unsigned char atr[MAX_ATR_SIZE] = {};
    DWORD length = sizeof(atr);
    EXPECT_EQ(h.power(kLun, IFD_POWER_UP, atr, &length), IFD_ICC_NOT_PRESENT);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(h.setProtocol(kLun, SCARD_PROTOCOL_T1, 0, 0, 0, 0), IFD_ICC_NOT_PRESENT);
    const auto sent = transmit({0x00, 0xA4, 0x00, 0x0C, 0x02, 0x2F, 0x00}, SCARD_PROTOCOL_T1);
    EXPECT_EQ(sent.code, IFD_ICC_NOT_PRESENT);
    EXPECT_TRUE(sent.data.empty());
}

TEST_F(IfdHandler, CapabilitiesOfTheHandlerAndAttributesOfTheReader) {
    open("vk7310:card=t1-class-ab;readers=2;unit=1");
    const struct {
        DWORD tag;
        RESPONSECODE code;
        Bytes value;
    } cases[] = {
        {TAG_IFD_SLOTS_NUMBER, IFD_SUCCESS, {1}},
        {TAG_IFD_SIMULTANEOUS_ACCESS, IFD_SUCCESS, {1}},
        {TAG_IFD_THREAD_SAFE, IFD_SUCCESS, {1}},
        {TAG_IFD_SLOT_THREAD_SAFE, IFD_SUCCESS, {0}},
        {TAG_IFD_POLLING_THREAD_WITH_TIMEOUT, IFD_ERROR_TAG, {}},
        {SCARD_ATTR_ICC_PRESENCE, IFD_SUCCESS, {2}},  // present, and held in place by the slot
        {SCARD_ATTR_CHANNEL_ID, IFD_SUCCESS, {}},  // the value is the driver's; its presence is the point
        {SCARD_ATTR_VALUE(SCARD_CLASS_VENDOR_DEFINED, 0x7777), IFD_ERROR_TAG, {}},
    };
    for (const auto& c : cases) {
        const auto got = capability(c.tag);
        EXPECT_EQ(got.code, c.code) << std::hex << c.tag;
        if (!c.value.empty()) {
            EXPECT_EQ(got.data, c.value) << std::hex << c.tag;
        }
    }
    const auto vendor = capability(SCARD_ATTR_VENDOR_NAME);
    EXPECT_EQ(vendor.code, IFD_SUCCESS);
    EXPECT_FALSE(vendor.data.empty());
    unsigned char slot = 0;
    EXPECT_EQ(h.setCapabilities(kLun, TAG_IFD_SLOTNUM, 1, &slot), IFD_SUCCESS);
    slot = 1;
    EXPECT_EQ(h.setCapabilities(kLun, TAG_IFD_SLOTNUM, 1, &slot), IFD_ERROR_TAG);
}

// A client's wait for the card to come or go cannot be held: the handler's lock, which the
// call holds, is the only way the card comes or goes. A slot already as asked answers at once.
TEST_F(IfdHandler, WaitsForTheCardThroughControlAnswerAtOnceOrTimeOut) {
    constexpr DWORD kIsPresent = 10;
    constexpr DWORD kIsAbsent = 11;
    struct Case {
        const char* name;
        DWORD function;
        RESPONSECODE code;
        RESPONSECODE presence;
    };
    const Case cases[] = {
        {"vk7310:card=t1-class-ab", kIsPresent, IFD_SUCCESS, IFD_ICC_PRESENT},
        {"vk7310:card=t1-class-ab", kIsAbsent, IFD_RESPONSE_TIMEOUT, IFD_ICC_PRESENT},
        {"vk7310", kIsAbsent, IFD_SUCCESS, IFD_ICC_NOT_PRESENT},
        {"vk7310", kIsPresent, IFD_RESPONSE_TIMEOUT, IFD_ICC_NOT_PRESENT},
    };
    for (const Case& c : cases) {
        open(c.name);
        EXPECT_EQ(control(SCARD_CTL_CODE(c.function), {}, 0).code, c.code) << c.name << " " << c.function;
        EXPECT_EQ(h.presence(kLun), c.presence) << c.name;
        EXPECT_EQ(h.close(kLun), IFD_SUCCESS);
        open_ = false;
        EXPECT_FALSE(logHas(takeLog(), "verifier:")) << c.name;
    }
}

TEST_F(IfdHandler, VendorRequestsByEitherCodeAndTheFeatureList) {
    open("vk7310:card=t1-class-ab");
    constexpr DWORD kFirmwareVersion = 3001;
    const DWORD driverCode = 0x31u << 16 | kFirmwareVersion << 2;
    for (DWORD code : {static_cast<DWORD>(SCARD_CTL_CODE(kFirmwareVersion)), driverCode}) {
        const auto version = control(code, {}, 4);
        EXPECT_EQ(version.code, IFD_SUCCESS) << std::hex << code;
        EXPECT_EQ(version.data, (Bytes{202, 0, 0, 0})) << std::hex << code;  // firmware 2.02
        EXPECT_EQ(control(code, {}, 3).code, IFD_ERROR_INSUFFICIENT_BUFFER) << std::hex << code;
    }
    const auto features = control(CM_IOCTL_GET_FEATURE_REQUEST, {}, 256);
    EXPECT_EQ(features.code, IFD_SUCCESS);
    EXPECT_TRUE(features.data.empty());
    EXPECT_NE(control(SCARD_CTL_CODE(0xFFF), {}, 16).code, IFD_SUCCESS);
}

TEST_F(IfdHandler, BadDeviceNamesAreRefusedAndLeaveNothingBehind) {
    for (const char* name : {"", "usb:1234/5678", "vk7310:card=no-such-profile", "vk7310:card=./no-such-file.json",
                             "vk7310:readers=11", "vk7310:unit=3", "vk7310:colour=red"}) {
        std::string copy = name;
        EXPECT_EQ(h.createByName(kLun, copy.data()), IFD_COMMUNICATION_ERROR) << name;
        EXPECT_FALSE(takeLog().empty()) << name << ": the refusal says why";
    }
    EXPECT_EQ(h.createByName(kLun, nullptr), IFD_COMMUNICATION_ERROR);
    // Nothing is open: every call for the Lun is refused.
    EXPECT_EQ(h.presence(kLun), IFD_COMMUNICATION_ERROR);
    EXPECT_EQ(h.close(kLun), IFD_COMMUNICATION_ERROR);
    open("vk7310:card=t1-class-ab");
    EXPECT_EQ(powerUp(), kAtr);
}

TEST_F(IfdHandler, OneChannelPerProcess) {
    open("vk7310:card=t1-class-ab");
    std::string second = "vk7310:card=default";
    EXPECT_EQ(h.createByName(kLun + 0x10000, second.data()), IFD_COMMUNICATION_ERROR);
    EXPECT_EQ(h.create(kLun + 0x10000, 1), IFD_COMMUNICATION_ERROR);
    EXPECT_TRUE(logHas(takeLog(), "one reader per process"));
    EXPECT_EQ(h.presence(kLun + 0x10000), IFD_COMMUNICATION_ERROR);
    EXPECT_EQ(h.presence(kLun), IFD_ICC_PRESENT);
}

TEST_F(IfdHandler, ChannelByNumberIsTheDefaultsAndOpensAgainAfterClose) {
    ASSERT_EQ(h.create(kLun, 1), IFD_SUCCESS);
    EXPECT_EQ(h.presence(kLun), IFD_ICC_NOT_PRESENT);
    ASSERT_EQ(h.close(kLun), IFD_SUCCESS);
    EXPECT_TRUE(logHas(takeLog(), "driver unloaded"));
    open("vk7310:card=t1-class-ab");
    EXPECT_EQ(h.presence(kLun), IFD_ICC_PRESENT);
}

}  // namespace

namespace {

// The daemon may end without closing its channel (it does on SIGTERM) while its polling thread
// still calls in: the handler closes the channel at exit, before what it set up is torn down,
// and logs it. In a process of its own (re-run, not forked), so that this is the first channel.
TEST_F(IfdHandler, AChannelLeftOpenAtExitIsClosedAndTheDriverUnloaded) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            // Registered before the channel's own hook, so it runs after it.
            std::atexit(+[] {
                const auto log = takeLog();
                std::fprintf(stderr, "%s %s\n", logHas(log, "closing it") ? "closed-at-exit" : "left-open",
                             logHas(log, "driver unloaded") ? "unloaded" : "loaded");
            });
            std::string name = "vk7310:card=default:control=none";
            if (h.createByName(kLun, name.data()) != IFD_SUCCESS) std::_Exit(3);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "closed-at-exit unloaded");
}

}  // namespace
