// The vendor requests: every device-control code the smart card library does not know itself
// reaches IoCtlVendor, which serves reader information, raw CCID messages, clock control,
// forced card parameters and the resync timer itself, and hands memory-card work and the I2C
// bus to their handlers.
#pragma once

#include <ntddk.h>
#include <smclib.h>

// Function numbers n of the vendor codes SCARD_CTL_CODE(n).
enum {
    VENDOR_SET_READER_TA1 = 2052,
    VENDOR_SET_HIGH_SPEED = 3000,
    VENDOR_GET_FW_VERSION = 3001,
    VENDOR_NOTHING = 3010,
    VENDOR_SYNC_RESET = 3011,
    VENDOR_SYNC_TRANSFER_2WIRE = 3012,
    VENDOR_SYNC_TRANSFER_3WIRE = 3013,
    VENDOR_SYNC_RESET_AGAIN = 3014,
    VENDOR_SYNC_WRITE_2WIRE = 3015,
    VENDOR_SYNC_WRITE_3WIRE = 3016,
    VENDOR_SET_ETU_13 = 3020,
    VENDOR_SET_ETU_11 = 3021,
    VENDOR_GET_TYPE = 3025,
    VENDOR_GET_LIB_VERSION = 3041,
    VENDOR_GET_CARD_CLOCK = 3042,
    VENDOR_GET_USED_TA1 = 3043,
    VENDOR_I2C_INIT = 3046,
    VENDOR_I2C_READ = 3047,
    VENDOR_I2C_WRITE = 3048,
    VENDOR_WRITE_C4 = 3049,
    VENDOR_READ_C4 = 3050,
    VENDOR_WRITE_C8 = 3051,
    VENDOR_READ_C8 = 3052,
    VENDOR_SYNC_TRANSPARENT = 3053,
    VENDOR_GET_BUILD_NUMBER = 3054,
    VENDOR_GET_VOLTAGE = 3056,
    VENDOR_CCID_TRANSFER = 3100,
    VENDOR_CCID_ICC_CLOCK = 3101,
    VENDOR_CCID_CLOCK_STATE = 3102,
    VENDOR_SPI_TRANSFER = 3104,
    VENDOR_I2C_BUS = 3106,
    VENDOR_TLV_INFORMATION = 3200,
    VENDOR_SET_GUARD_TIME = 3201,
    VENDOR_SET_ETU = 3202,
    VENDOR_TEST_TA1 = 3203,
    VENDOR_SET_NAD = 3205,
    VENDOR_ARM_RESYNC_TIMER = 4080,
};

// The TLV information block: tag A0 with the interface version, tag B0 with the reader type.
#define TLV_INFORMATION_LENGTH 7

// The escape time-out, in seconds, of a raw CCID message.
#define CCID_TRANSFER_ESCAPE_TIMEOUT 15
// Relative due time of the resync timer, in 100 ns units: 0.5 s.
#define RESYNC_DUE_TIME (-5000000LL)

// The RDF_IOCTL_VENDOR callback: MajorIoControlCode selects the operation, IoRequest holds its
// buffers.
NTSTATUS IoCtlVendor(PSMARTCARD_EXTENSION SmartcardExtension);

// Vendor operations served here, by their own names.
NTSTATUS SetReader_TA1(PSMARTCARD_EXTENSION SmartcardExtension);
NTSTATUS SetHighSpeed_CR80S_SAMOS(PSMARTCARD_EXTENSION SmartcardExtension);
NTSTATUS GetUsedTA1(PSMARTCARD_EXTENSION SmartcardExtension);
NTSTATUS CCIDTransfer(PSMARTCARD_EXTENSION SmartcardExtension);
NTSTATUS TestTA1(PSMARTCARD_EXTENSION SmartcardExtension);
NTSTATUS SetNAD(PSMARTCARD_EXTENSION SmartcardExtension);
NTSTATUS ArmResyncTimer(PSMARTCARD_EXTENSION SmartcardExtension);
