// The driver's event-log message table: the ids it logs and their texts. The texts carry
// insertion markers (%1, %2) as the event log expects; each ends with a line break.
#pragma once

#include <ntdef.h>

#define MSG_CALLBACK_FAILED ((NTSTATUS)0x00000000L)
#define MSG_NO_READER_FOUND ((NTSTATUS)0xC0050001L)
#define MSG_READER_NOT_WORKING ((NTSTATUS)0xC0050002L)
#define MSG_INSUFFICIENT_RESOURCES ((NTSTATUS)0xC0050003L)
#define MSG_NO_MEMORY_OR_MAPPING ((NTSTATUS)0xC0050004L)
#define MSG_RESOURCE_CONFLICT ((NTSTATUS)0xC0050005L)

typedef struct _DRIVER_MESSAGE {
    NTSTATUS Id;
    const char* Text;
} DRIVER_MESSAGE;

// English, message table 1, in id order.
extern const DRIVER_MESSAGE DriverMessageTable[6];
