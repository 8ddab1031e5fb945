// Transactions on the reader's own I2C bus on behalf of an application. The request travels
// to the reader almost as it comes; the driver only checks it, turns its length to the
// reader's byte order and keeps a few of the reader's own devices out of reach.
#pragma once

#include <ntddk.h>
#include <smclib.h>

// The request: byte 0 any, byte 1 I2C_BUS_SELECTOR, byte 2 passed on, data length L
// (little-endian) in bytes 3 and 4, the slave address in byte 5, bytes 6 and 7 passed on,
// then L data bytes.
#define I2C_BUS_REQUEST_HEAD 8
#define I2C_BUS_SELECTOR 0x10
#define I2C_BUS_OFFSET_LENGTH 3
#define I2C_BUS_OFFSET_SLAVE 5
// The escape payload is the request's size; the reader takes no more than this.
#define I2C_BUS_MAX_PAYLOAD 421
#define I2C_BUS_MAX_DATA (I2C_BUS_MAX_PAYLOAD - I2C_BUS_REQUEST_HEAD)
#define I2C_BUS_REPLY_ROOM 512
#define I2C_DISABLED_SLAVE_COUNT 5

extern const UCHAR aucDisabledSlaveAddress[I2C_DISABLED_SLAVE_COUNT];

// Vendor request 3106: the reader's answer is copied to the reply whole.
NTSTATUS I2CBusIoCtl(PSMARTCARD_EXTENSION SmartcardExtension);
// 1 when the address, its read/write bit ignored, is one the driver keeps out of reach.
UCHAR IsDisbledSlaveAddress(UCHAR Address);
