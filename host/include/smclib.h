// The smart card driver library's published record of a reader device and the constants that
// go with it, declared by this platform with their published names.
//
// The driver fills parts of SMARTCARD_EXTENSION before SmartcardInitialize and reaches the
// library's state (card and reader capabilities, the I/O request in progress, the T=1 state)
// through its members by name.
#pragma once

#include "ntddk.h"

#define SMCLIB_VERSION 0x150
#define MAXIMUM_ATTR_STRING_LENGTH 32
#define MAXIMUM_SMARTCARD_READERS 10

// Card states, as reported in ReaderCapabilities.CurrentState.
#define SCARD_UNKNOWN 0
#define SCARD_ABSENT 1
#define SCARD_PRESENT 2
#define SCARD_SWALLOWED 3
#define SCARD_POWERED 4
#define SCARD_NEGOTIABLE 5
#define SCARD_SPECIFIC 6

// Protocols.
#define SCARD_PROTOCOL_UNDEFINED 0x00000000UL
#define SCARD_PROTOCOL_T0 0x00000001UL
#define SCARD_PROTOCOL_T1 0x00000002UL
#define SCARD_PROTOCOL_RAW 0x00010000UL
#define SCARD_PROTOCOL_DEFAULT 0x80000000UL
#define SCARD_PROTOCOL_OPTIMAL 0x00000000UL

// Power actions of IOCTL_SMARTCARD_POWER.
#define SCARD_POWER_DOWN 0
#define SCARD_COLD_RESET 1
#define SCARD_WARM_RESET 2

// Reader types and mechanical properties.
#define SCARD_READER_TYPE_SERIAL 0x01
#define SCARD_READER_TYPE_PARALELL 0x02
#define SCARD_READER_TYPE_KEYBOARD 0x04
#define SCARD_READER_TYPE_SCSI 0x08
#define SCARD_READER_TYPE_IDE 0x10
#define SCARD_READER_TYPE_USB 0x20
#define SCARD_READER_TYPE_PCMCIA 0x40
#define SCARD_READER_TYPE_VENDOR 0xF0

#define SCARD_READER_SWALLOWS 0x00000001
#define SCARD_READER_EJECTS 0x00000002
#define SCARD_READER_CONFISCATES 0x00000004

// Indices of the driver's callbacks in ReaderFunction.
#define RDF_CARD_POWER 0
#define RDF_TRANSMIT 1
#define RDF_CARD_EJECT 2
#define RDF_READER_SWALLOW 3
#define RDF_CARD_TRACKING 4
#define RDF_SET_PROTOCOL 5
#define RDF_DEBUG_LEVEL 6
#define RDF_CARD_CONFISCATE 7
#define RDF_IOCTL_VENDOR 8
#define RDF_ATR_PARSE 9

#define MAXIMUM_ATR_LENGTH 33
#define MAXIMUM_ATR_BUFFER_LENGTH 64

// Types of PtsData.Type.
#define PTS_TYPE_DEFAULT 0x00
#define PTS_TYPE_OPTIMAL 0x01
#define PTS_TYPE_USER 0x02

struct _DEVICE_OBJECT;
struct _IRP;
struct _SMARTCARD_EXTENSION;
typedef struct _READER_EXTENSION* PREADER_EXTENSION;  // the driver's own record

typedef NTSTATUS (*PSMARTCARD_CALLBACK)(struct _SMARTCARD_EXTENSION* SmartcardExtension);

typedef struct _VENDOR_ATTR {
    struct {
        USHORT Length;
        UCHAR Buffer[MAXIMUM_ATTR_STRING_LENGTH];
    } VendorName;
    struct {
        USHORT Length;
        UCHAR Buffer[MAXIMUM_ATTR_STRING_LENGTH];
    } IfdType;
    ULONG UnitNo;
    struct {
        USHORT BuildNumber;
        UCHAR VersionMinor;
        UCHAR VersionMajor;
    } IfdVersion;
    struct {
        USHORT Length;
        UCHAR Buffer[MAXIMUM_ATTR_STRING_LENGTH];
    } IfdSerialNo;
    ULONG Reserved[25];
} VENDOR_ATTR, *PVENDOR_ATTR;

typedef struct _CLOCK_RATE_CONVERSION {
    const ULONG F;
    const ULONG fs;
} CLOCK_RATE_CONVERSION, *PCLOCK_RATE_CONVERSION;

typedef struct _BIT_RATE_ADJUSTMENT {
    const ULONG DNumerator;
    const ULONG DDivisor;
} BIT_RATE_ADJUSTMENT, *PBIT_RATE_ADJUSTMENT;

typedef struct _PTS_DATA {
    UCHAR Type;
    UCHAR Fl;
    UCHAR Dl;
    ULONG CLKFrequency;  // kHz
    ULONG DataRate;      // bit/s
    UCHAR StopBits;
} PTS_DATA, *PPTS_DATA;

typedef struct _SCARD_CARD_CAPABILITIES {
    BOOLEAN InversConvention;
    ULONG etu;  // microseconds
    struct {
        UCHAR Buffer[MAXIMUM_ATR_BUFFER_LENGTH];
        UCHAR Length;
    } ATR;
    struct {
        UCHAR Buffer[16];
        UCHAR Length;
    } HistoricalChars;
    PCLOCK_RATE_CONVERSION ClockRateConversion;
    PBIT_RATE_ADJUSTMENT BitRateAdjustment;
    UCHAR Fl;
    UCHAR Dl;
    UCHAR II;
    UCHAR P;
    UCHAR N;
    ULONG GT;
    struct {
        ULONG Supported;
        ULONG Selected;
    } Protocol;
    struct {
        UCHAR WI;
        ULONG WT;
    } T0;
    struct {
        UCHAR IFSC;
        UCHAR CWI;
        UCHAR BWI;
        UCHAR EDC;
        ULONG CWT;
        ULONG BWT;
        ULONG BGT;
    } T1;
    PTS_DATA PtsData;
    UCHAR Reserved[100 - sizeof(PTS_DATA)];
} SCARD_CARD_CAPABILITIES, *PSCARD_CARD_CAPABILITIES;

typedef struct _SCARD_READER_CAPABILITIES {
    ULONG SupportedProtocols;
    ULONG Reserved;
    ULONG ReaderType;
    ULONG MechProperties;
    ULONG CurrentState;
    ULONG Channel;
    struct {
        ULONG Default;  // kHz
        ULONG Max;
    } CLKFrequency;
    struct {
        ULONG Default;  // bit/s
        ULONG Max;
    } DataRate;
    ULONG MaxIFSD;
    ULONG PowerMgmtSupport;
    ULONG CardConfiscated;
    struct {
        PULONG List;
        UCHAR Entries;
    } DataRatesSupported;
    struct {
        PULONG List;
        UCHAR Entries;
    } CLKFrequenciesSupported;
    UCHAR Reserved1[100 - (2 * sizeof(PULONG)) - (2 * sizeof(UCHAR))];
} SCARD_READER_CAPABILITIES, *PSCARD_READER_CAPABILITIES;

typedef struct _SMARTCARD_REQUEST {
    PUCHAR Buffer;
    ULONG BufferSize;    // bytes of storage
    ULONG BufferLength;  // bytes in use
} SMARTCARD_REQUEST, *PSMARTCARD_REQUEST, SMARTCARD_REPLY, *PSMARTCARD_REPLY;

typedef struct _T0_DATA {
    ULONG Lc;
    ULONG Le;
} T0_DATA, *PT0_DATA;

// The library's T=1 protocol state. State and PrevState hold one of the T1_* codes below, or,
// for S-blocks, the PCB of the block being sent (0xC0..0xC3 requests, 0xE0..0xE3 responses).
typedef struct _T1_DATA {
    UCHAR IFSC;
    UCHAR IFSD;
    UCHAR RSN;  // receive sequence number
    UCHAR SSN;  // send sequence number
    UCHAR NAD;
    ULONG BytesReceived;
    ULONG BytesSent;
    ULONG BytesToSend;
    UCHAR LastError;
    BOOLEAN MoreData;
    UCHAR OriginalState;
    UCHAR PrevState;
    UCHAR Resend;
    UCHAR Resynch;
    UCHAR State;
    UCHAR InfBytesSent;
    BOOLEAN WaitForReply;
    UCHAR Wtx;
    PUCHAR ReplyData;
    ULONG Reserved[10];
} T1_DATA, *PT1_DATA;

#define T1_INIT 0
#define T1_START 1
#define T1_I_BLOCK 2

typedef struct _OS_DEP_DATA {
    struct _DEVICE_OBJECT* DeviceObject;
    struct _IRP* CurrentIrp;
    struct _IRP* NotificationIrp;
    KMUTEX Mutex;
    KSPIN_LOCK SpinLock;
    struct {
        BOOLEAN Removed;
        LONG RefCount;
        KEVENT RemoveEvent;
    } RemoveLock;
} OS_DEP_DATA, *POS_DEP_DATA;

typedef struct _SMARTCARD_EXTENSION {
    ULONG Version;
    VENDOR_ATTR VendorAttr;
    PSMARTCARD_CALLBACK ReaderFunction[16];
    SCARD_CARD_CAPABILITIES CardCapabilities;
    ULONG LastError;
    struct {
        PULONG Information;
        PUCHAR RequestBuffer;
        ULONG RequestBufferLength;
        PUCHAR ReplyBuffer;
        ULONG ReplyBufferLength;
    } IoRequest;
    ULONG MajorIoControlCode;
    ULONG MinorIoControlCode;
    POS_DEP_DATA OsData;
    SCARD_READER_CAPABILITIES ReaderCapabilities;
    PREADER_EXTENSION ReaderExtension;
    SMARTCARD_REPLY SmartcardReply;
    SMARTCARD_REQUEST SmartcardRequest;
    T0_DATA T0;
    T1_DATA T1;
    PVOID PerfInfo;
    ULONG Reserved[25];
} SMARTCARD_EXTENSION, *PSMARTCARD_EXTENSION;
