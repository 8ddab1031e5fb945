// The I2C bus pass-through. The reader's configuration memory and its production data sit on
// the same bus as the devices an application may use; the addresses of those devices are
// refused here, whatever the rest of the request says.
#include "vendor/i2c_bus.h"

#include <string.h>

#include "link/ccid_commands.h"
#include "link/reader_escapes.h"

const UCHAR aucDisabledSlaveAddress[I2C_DISABLED_SLAVE_COUNT] = {0xA2, 0xA8, 0xAA, 0xAC, 0xAE};

UCHAR IsDisbledSlaveAddress(UCHAR Address) {
    const UCHAR device = (UCHAR)(Address & 0xFE);
    for (ULONG i = 0; i < I2C_DISABLED_SLAVE_COUNT; ++i) {
        if (aucDisabledSlaveAddress[i] == device) return 1;
    }
    return 0;
}

NTSTATUS I2CBusIoCtl(PSMARTCARD_EXTENSION SmartcardExtension) {
    const ULONG requestLength = SmartcardExtension->IoRequest.RequestBufferLength;
    const PUCHAR request = SmartcardExtension->IoRequest.RequestBuffer;
    if (requestLength < I2C_BUS_REQUEST_HEAD) return STATUS_INVALID_PARAMETER;

    const ULONG length =
        (ULONG)request[I2C_BUS_OFFSET_LENGTH] | ((ULONG)request[I2C_BUS_OFFSET_LENGTH + 1] << 8);
    const UCHAR slave = request[I2C_BUS_OFFSET_SLAVE];
    if (length + I2C_BUS_REQUEST_HEAD > I2C_BUS_MAX_PAYLOAD) return STATUS_INVALID_PARAMETER;
    if (IsDisbledSlaveAddress(slave)) return STATUS_INVALID_PARAMETER;
    if (request[1] != I2C_BUS_SELECTOR) return STATUS_INVALID_PARAMETER;
    // The data the length announces must be there to be sent.
    if (requestLength - I2C_BUS_REQUEST_HEAD < length) return STATUS_INVALID_PARAMETER;

    // The whole request goes into the payload before the reply is written: the two buffers
    // may be one.
    UCHAR payload[I2C_BUS_MAX_PAYLOAD];
    payload[0] = ESC_I2C_BUS_IO;
    payload[1] = request[1];
    payload[2] = request[2];
    payload[3] = (UCHAR)(length >> 8);
    payload[4] = (UCHAR)length;
    payload[5] = slave;
    payload[6] = request[6];
    payload[7] = request[7];
    if (length != 0) memcpy(payload + I2C_BUS_REQUEST_HEAD, request + I2C_BUS_REQUEST_HEAD, length);

    UCHAR reply[I2C_BUS_REPLY_ROOM];
    ULONG replyLength = 0;
    NTSTATUS status = PC_to_RDR_Escape(SmartcardExtension, payload, I2C_BUS_REQUEST_HEAD + length, reply,
                                       sizeof(reply), &replyLength);
    if (!NT_SUCCESS(status)) return status;
    if (replyLength > SmartcardExtension->IoRequest.ReplyBufferLength) return STATUS_BUFFER_TOO_SMALL;
    if (replyLength != 0) memcpy(SmartcardExtension->IoRequest.ReplyBuffer, reply, replyLength);
    if (SmartcardExtension->IoRequest.Information != NULL)
        *SmartcardExtension->IoRequest.Information = replyLength;
    return status;
}
