// A reader's library record as a driver prepares it before SmartcardInitialize, for the smart
// card library's tests. The clock of 3.72 MHz makes one etu at F = 372, D = 1 exactly 100 us.
#pragma once

#include <gtest/gtest.h>
#include <smclib.h>

#include <cstring>
#include <vector>

namespace smctest {

inline constexpr ULONG kClockKhz = 3720;

inline void prepareRecord(SMARTCARD_EXTENSION* extension) {
    std::memset(extension, 0, sizeof(*extension));
    extension->Version = SMCLIB_VERSION;
    extension->SmartcardRequest.BufferSize = 288;
    extension->SmartcardReply.BufferSize = 288;
    extension->ReaderCapabilities.SupportedProtocols = SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1;
    extension->ReaderCapabilities.ReaderType = SCARD_READER_TYPE_PCMCIA;
    extension->ReaderCapabilities.CLKFrequency.Default = kClockKhz;
    extension->ReaderCapabilities.CLKFrequency.Max = kClockKhz;
    extension->ReaderCapabilities.DataRate.Default = 10000;
    extension->ReaderCapabilities.DataRate.Max = 344100;
    extension->ReaderCapabilities.MaxIFSD = 254;
    extension->ReaderCapabilities.CurrentState = SCARD_ABSENT;
}

// A record initialised in place, exited when it goes.
class Record {
public:
    Record() {
        prepareRecord(&extension);
        status = SmartcardInitialize(&extension);
    }
    ~Record() { SmartcardExit(&extension); }
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;

    // Puts an ATR in CardCapabilities as a driver's power callback does.
    void setAtr(const std::vector<UCHAR>& atr) {
        ASSERT_LE(atr.size(), sizeof(extension.CardCapabilities.ATR.Buffer));
        std::memcpy(extension.CardCapabilities.ATR.Buffer, atr.data(), atr.size());
        extension.CardCapabilities.ATR.Length = static_cast<UCHAR>(atr.size());
    }

    SMARTCARD_EXTENSION extension;
    NTSTATUS status;
};

}  // namespace smctest
