// Derivation of the driver's CCID error code from a reply header, and its translation.
#include <gtest/gtest.h>

#include "link/ccid_commands.h"

namespace {

TEST(CcidError, CodeIsDerivedFromTheFailedReplyOnly) {
    struct Case {
        UCHAR bStatus;
        UCHAR bError;
        UCHAR code;
    };
    const Case cases[] = {
        {0x00, 0xFE, 0x00},  // processed: bError means nothing
        {0x80, 0x01, 0x00},  // time extension
        {0x40, 0x00, 0xA0},  // command not supported
        {0x41, 0x05, 0xA5},  // bad parameter at offset 5, card inactive
        {0x40, 0x09, 0xA9},
        {0x40, 0x0A, 0x0A},  // offsets from 10 on stay as they are
        {0x40, 0xFE, 0xFE},  // mute card, present and active
        {0x41, 0xFE, 0xFE},
        {0x42, 0xFE, 0xCF},  // mute, no card present
        {0x42, 0xF6, 0xF6},
        {0xC2, 0xFE, 0x00},  // reserved command status: no error code
    };
    for (const auto& c : cases) {
        UCHAR reply[10] = {0x81, 0, 0, 0, 0, 0, 0, c.bStatus, c.bError, 0};
        EXPECT_EQ(GetCCIDError(reply), c.code) << std::hex << int(c.bStatus) << " " << int(c.bError);
    }
}

TEST(CcidError, TranslationTable) {
    struct Case {
        UCHAR code;
        NTSTATUS status;
    };
    const Case cases[] = {
        {0xFC, STATUS_DATA_OVERRUN},
        {0xFD, STATUS_PARITY_ERROR},
        {0xF8, STATUS_DEVICE_PROTOCOL_ERROR},
        {0xF7, STATUS_DEVICE_PROTOCOL_ERROR},
        {0xF4, STATUS_DEVICE_PROTOCOL_ERROR},
        {0xF3, STATUS_INVALID_DEVICE_REQUEST},
        {0xF6, STATUS_INVALID_DEVICE_REQUEST},
        {0xF5, STATUS_INVALID_DEVICE_REQUEST},
        {0xFE, STATUS_IO_TIMEOUT},
        {0xF0, STATUS_IO_TIMEOUT},
        {0xCF, STATUS_IO_TIMEOUT},
        {0xC2, STATUS_CANCELLED},
        {0xC0, STATUS_UNRECOGNIZED_MEDIA},
        {0xC1, STATUS_DEVICE_PROTOCOL_ERROR},
        {0xA5, STATUS_UNSUCCESSFUL},  // not in the table
        {0xA0, STATUS_UNSUCCESSFUL},
        {0xFF, STATUS_UNSUCCESSFUL},
        {0xFB, STATUS_UNSUCCESSFUL},
        {0x00, STATUS_UNSUCCESSFUL},
    };
    for (const auto& c : cases) EXPECT_EQ(CCIDErrorToNtStatus(c.code), c.status) << std::hex << int(c.code);
}

}  // namespace
