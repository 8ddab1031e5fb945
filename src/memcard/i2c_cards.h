// I2C-bus memory cards: serial EEPROM cards whose clock and data contacts form an I2C bus.
// The reader runs the bus itself: one escape powers the card up, another carries one block
// read or block write. The driver knows nothing about the card's size or pages; the
// application states the page size and the addressing mode with I2cInit before it reads or
// writes, and the driver cuts every transfer into chunks the card and the reader can take.
#pragma once

#include <ntddk.h>
#include <smclib.h>

// The answer to reset reported for every I2C card: TS, T0 with four historical bytes, "I2C.".
#define I2C_ATR_LENGTH 6
extern const UCHAR I2C_ATR[I2C_ATR_LENGTH];

// Slave address of the card's memory, the block bits and the read bit clear.
#define I2C_SLAVE_ADDRESS 0xA0
// Reply byte 1 of a block transfer the card did not acknowledge.
#define I2C_NOT_ACKNOWLEDGED 0xD0
// Reply room of the I2C escapes.
#define I2C_REPLY_ROOM 517
// The block transfer's head before its data, in the command and in the reply.
#define I2C_BLOCK_HEAD 7
// Largest chunk of one block read: 256 bytes with one address byte, 273 in any other mode.
#define I2C_READ_CHUNK_ONE_BYTE 256
#define I2C_READ_CHUNK_TWO_BYTES 273
// Attempts at one chunk before the card counts as not answering.
#define I2C_READ_ATTEMPTS 32
#define I2C_WRITE_ATTEMPTS 64
// One address byte reaches 2048 bytes: 256 per block, three block bits.
#define I2C_ONE_BYTE_LIMIT 2048
// Two address bytes reach 64 KiB; a transfer never crosses such a boundary.
#define I2C_BANK_SIZE 65536

// Vendor request layouts (little-endian): I2cInit page size, mode, four ignored bytes;
// I2cRead and I2cWrite start address and length, the write's data after them.
#define I2C_INIT_REQUEST_LENGTH 6
#define I2C_TRANSFER_REQUEST_HEAD 8

// Power-up and power-down, as the card power request calls them. On success the card's ATR,
// SCARD_SPECIFIC and SCARD_PROTOCOL_T0 are set and the ATR is returned to the caller when its
// reply buffer takes it; any failure means that no I2C card answered.
NTSTATUS I2cPowerUp(PSMARTCARD_EXTENSION SmartcardExtension);
NTSTATUS I2cPowerOff(PSMARTCARD_EXTENSION SmartcardExtension);
// The power-up escape alone.
NTSTATUS I2cPowerUpUsingCommand(PSMARTCARD_EXTENSION SmartcardExtension);

// The vendor requests: page size and addressing mode, block read, block write. Each takes
// the request from IoRequest.RequestBuffer and answers in IoRequest.ReplyBuffer and
// Information.
NTSTATUS I2cInit(PSMARTCARD_EXTENSION SmartcardExtension);
NTSTATUS I2cRead(PSMARTCARD_EXTENSION SmartcardExtension);
NTSTATUS I2cWrite(PSMARTCARD_EXTENSION SmartcardExtension);

// The block transfers behind them. The read puts Length bytes from Address into
// IoRequest.ReplyBuffer and sets Information to their count; the write takes Length bytes
// from Data and sets Information to 0. Information is left alone when they fail.
NTSTATUS I2cReadUsingCommand(PSMARTCARD_EXTENSION SmartcardExtension, ULONG Address, ULONG Length);
NTSTATUS I2cWriteUsingCommand(PSMARTCARD_EXTENSION SmartcardExtension, ULONG Address, ULONG Length,
                              const UCHAR* Data);
