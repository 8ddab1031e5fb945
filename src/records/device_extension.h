// The driver's device extension (DEVICE_EXTENSION): allocated by the I/O manager with the
// device object, zeroed at creation, and embedding the library's record of the device.
#pragma once

#include <ntddk.h>
#include <smclib.h>

#include "records/reader_extension.h"

typedef struct _DEVICE_EXTENSION {
    UCHAR IoSpaceMapped;  // 1 while the port range is mapped into memory space
    UNICODE_STRING LinkName;
    ULONG OsVersion;
    UCHAR SuppressLink;  // 1 when OsVersion is 7 or 8: no link is made
    LONG OpenCount;      // open handles, 0 or 1; interlocked
    KEVENT ReaderStarted;
    UCHAR Unloading;
    LONG IoCount;  // device-control requests in flight; guarded by IoCountLock
    KSPIN_LOCK IoCountLock;
    SMARTCARD_EXTENSION SmartcardExtension;
    KMUTEX DeviceMutex;  // serialises all traffic to the reader
} DEVICE_EXTENSION, *PDEVICE_EXTENSION;

// The members the platform updates atomically keep their natural alignment.
static_assert(offsetof(DEVICE_EXTENSION, OpenCount) % alignof(LONG) == 0);
static_assert(offsetof(DEVICE_EXTENSION, IoCountLock) % alignof(KSPIN_LOCK) == 0);
