// The reader's own record (READER_EXTENSION), reached from the library's record through
// SmartcardExtension->ReaderExtension.
//
// It is byte-packed: the first 49 bytes are the reader's CCID descriptor block exactly as the
// CCID class descriptor lays it out from bVoltageSupport on, with 32-bit members at odd
// offsets. Members are listed in their declared order. Code must read and write members by
// name; never take the address of a multi-byte member (it may be unaligned).
#pragma once

#include <ntddk.h>
#include <smclib.h>

#pragma pack(push, 1)

typedef struct _READER_EXTENSION {
    // CCID descriptor block: the reader's capabilities, filled with constants at device start.
    UCHAR bVoltageSupport;
    ULONG dwProtocols;
    ULONG dwDefaultClock;
    ULONG dwMaximumClock;
    UCHAR bNumClockSupported;
    ULONG dwDataRate;
    ULONG dwMaxDataRate;
    UCHAR bNumDataRatesSupported;
    ULONG dwMaxIFSD;
    ULONG dwSynchProtocols;
    ULONG dwMechanical;
    ULONG dwFeatures;
    ULONG dwMaxCCIDMessageLength;
    UCHAR bClassGetResponse;
    UCHAR bClassEnvelope;
    USHORT wLcdLayout;
    UCHAR bPINSupport;
    UCHAR bMaxCCIDBusySlots;

    PETHREAD TrackingThread;  // referenced object of the card-tracking thread
    ULONG IoBaseTranslated;   // translated port base, or the address of its memory mapping
    ULONG IoLength;           // bytes of the port range
    ULONG PortBase;           // base of the three reader registers
    UCHAR UseShortTimeout;    // 1: transport waits have a 1000 ms deadline
    UCHAR bSlot;              // CCID slot number put into every command
    UCHAR bSeq;               // CCID sequence number of the next command
    ULONG FirmwareVersion;    // decimal, 202 for 2.02
    ULONG FirmwareBuild;
    ULONG LibVersion;         // decimal
    ULONG dwCardInterface;    // registry: 2 selects the EMV interface mode
    UCHAR bClkSource;         // registry: 0 or 0x10
    ULONG SlotNumber;         // device slot, 0 to 9
    UCHAR StopTracking;       // asks the tracking thread to end
    UCHAR TrackingActive;     // 1 while the tracking thread runs
    ULONG PreviousIccStatus;  // bmICCStatus of the previous slot-state update; 255 for none
    ULONG CurrentIccStatus;   // bmICCStatus of the latest slot-state update; 255 for none
    UCHAR abMhzRequired[6];   // registry: fixed-clock flags, at most one set
    UCHAR bNoClassCheck;
    UCHAR bGuardTime;
    UCHAR bTA1;
    UCHAR bForcePPS;
    UCHAR bWI;
    UCHAR bPreferedProtocolT0;
    ULONG dwTransmitDelay;  // microseconds after every transmission
    KTIMER ResyncTimer;
    KDPC ResyncDpc;
    UCHAR ResyncTimerArmed;

    // ATR summary written by the quick ATR walk; with the parameter block that follows, twenty
    // contiguous bytes that a card power request resets to 0xFF in one stroke.
    UCHAR AtrTA2Present;
    UCHAR AtrTA2;
    UCHAR AtrTA1Present;
    UCHAR AtrTA1;
    UCHAR AtrClassA;
    UCHAR AtrClassB;
    UCHAR AtrClassC;
    UCHAR bProtocolNum;       // CCID protocol number of the parameter block: 0 = T=0, 1 = T=1
    UCHAR ProtocolDataT0[5];  // bmFindexDindex, bmTCCKST0, bGuardTimeT0, bWaitingIntegerT0, bClockStop
    UCHAR ProtocolDataT1[7];  // bmFindexDindex, bmTCCKST1, bGuardTimeT1, bmWaitingIntegersT1,
                              // bClockStop, bIFSC, bNadValue

    UCHAR PowerUpVoltage;  // 0 none, 1 = 5 V, 2 = 3 V, 4 = 1.8 V
    UCHAR bDisableSynchronousCards;
    UCHAR ReducedVariant;     // fixed 3.692 MHz card clock and the reduced Fi/Di table
    ULONG MaxMessageLength;   // largest CCID message the reader takes, header included
    UCHAR EjectSupported;
    UCHAR bPowerUpSynchronousFirst;
    UCHAR bProductionTest;
    UCHAR HighSpeedCard;        // the ATR checks switched the card to Fi/Di 0x95
    UCHAR bLimitTimeExtension;  // give up after more than 1000 time-extension replies
    ULONG dwPowerUpOrder;
    UCHAR ReaderVariantA;  // capability flag bit 0 set
    UCHAR ReaderVariantB;  // capability flag bit 0 clear
    UCHAR bSyncPowerUpTypes;
    UCHAR SyncCardActive;
    UCHAR SyncWriteBlockSupported;
    UCHAR I2cCardActive;
    UCHAR I2cPageSize;  // 0 stands for 256
    UCHAR I2cAddressMode;
    UCHAR I2cCommandSupported;
    ULONG ReaderTypeCode;
    ULONG ReplyTimeout;   // seconds for the first byte of the current reply
    ULONG EscapeTimeout;  // seconds for escape replies when not 0
    UCHAR PowerOnForProtocol;
    UCHAR DelayBeforeT0;
    UCHAR T1TpduMode;
    UCHAR T1Resynchronized;
    UCHAR LastCCIDError;
    UCHAR SPISupported;
    UCHAR SPICardActive;
} READER_EXTENSION;

#pragma pack(pop)

// The CCID descriptor block is the record's head, byte for byte.
static_assert(offsetof(READER_EXTENSION, bVoltageSupport) == 0);
static_assert(offsetof(READER_EXTENSION, dwProtocols) == 1);
static_assert(offsetof(READER_EXTENSION, bNumClockSupported) == 13);
static_assert(offsetof(READER_EXTENSION, dwMaxIFSD) == 23);
static_assert(offsetof(READER_EXTENSION, dwMaxCCIDMessageLength) == 39);
static_assert(offsetof(READER_EXTENSION, wLcdLayout) == 45);
static_assert(offsetof(READER_EXTENSION, bMaxCCIDBusySlots) == 48);
static_assert(offsetof(READER_EXTENSION, TrackingThread) == 49);

// The ATR summary and both parameter blocks form one run of twenty bytes, in this order.
static_assert(offsetof(READER_EXTENSION, AtrTA2) == offsetof(READER_EXTENSION, AtrTA2Present) + 1);
static_assert(offsetof(READER_EXTENSION, AtrClassC) == offsetof(READER_EXTENSION, AtrTA2Present) + 6);
static_assert(offsetof(READER_EXTENSION, bProtocolNum) == offsetof(READER_EXTENSION, AtrTA2Present) + 7);
static_assert(offsetof(READER_EXTENSION, ProtocolDataT0) == offsetof(READER_EXTENSION, AtrTA2Present) + 8);
static_assert(offsetof(READER_EXTENSION, ProtocolDataT1) == offsetof(READER_EXTENSION, AtrTA2Present) + 13);
static_assert(offsetof(READER_EXTENSION, PowerUpVoltage) == offsetof(READER_EXTENSION, AtrTA2Present) + 20);

// First byte and length of that run, for the code that resets it.
#define READER_EXTENSION_CARD_STATE_OFFSET offsetof(READER_EXTENSION, AtrTA2Present)
#define READER_EXTENSION_CARD_STATE_LENGTH 20

// Positions inside the CCID parameter blocks.
enum {
    T0_bmFindexDindex = 0,
    T0_bmTCCKST0 = 1,
    T0_bGuardTimeT0 = 2,
    T0_bWaitingIntegerT0 = 3,
    T0_bClockStop = 4,
};
enum {
    T1_bmFindexDindex = 0,
    T1_bmTCCKST1 = 1,
    T1_bGuardTimeT1 = 2,
    T1_bmWaitingIntegersT1 = 3,
    T1_bClockStop = 4,
    T1_bIFSC = 5,
    T1_bNadValue = 6,
};
