// Registry configuration. Every getter reads one REG_DWORD with a direct query into a local
// that starts at 0xFFFFFFFF, the mark that nothing was read, and applies its value's rule.
#include "config/registry_config.h"

#include "records/reader_extension.h"

// The value a query leaves when nothing was read; a stored 0xFFFFFFFF counts as absent too.
#define BV_NOTHING_READ 0xFFFFFFFFUL

// "Default" lives in a subkey; the others in the driver's key.
#define BV_CARD_INTERFACE_PATH u"Veskarn\\CardInterface"
#define BV_CONTROL_PATH u"Veskarn"

// MHz settings as hexadecimal digits with one decimal (0x34 is 3.4 MHz), by flag index.
static const ULONG aulMhzRequiredValues[6] = {0x34, 0x37, 0x40, 0x60, 0x69, 0x80};

// Reads one REG_DWORD; FALSE when the query failed or nothing usable came back.
static BOOLEAN ReadDword(ULONG RelativeTo, PCWSTR Path, PCWSTR Name, PULONG Value) {
    ULONG value = BV_NOTHING_READ;
    RTL_QUERY_REGISTRY_TABLE table[2];
    RtlZeroMemory(table, sizeof(table));
    table[0].QueryRoutine = NULL;
    table[0].Flags = RTL_QUERY_REGISTRY_DIRECT;
    table[0].Name = const_cast<PWSTR>(Name);
    table[0].EntryContext = &value;
    table[0].DefaultType = REG_DWORD;
    table[0].DefaultData = NULL;
    table[0].DefaultLength = 0;
    NTSTATUS status = RtlQueryRegistryValues(RelativeTo, Path, table, NULL, NULL);
    if (!NT_SUCCESS(status) || value == BV_NOTHING_READ) return FALSE;
    *Value = value;
    return TRUE;
}

static BOOLEAN ReadConfig(PCWSTR Name, PULONG Value) {
    return ReadDword(RTL_REGISTRY_ABSOLUTE, BV_CONFIG_KEY, Name, Value);
}

// A switch: exactly 1 turns it on.
static UCHAR ReadSwitch(PCWSTR Name) {
    ULONG value;
    return ReadConfig(Name, &value) && value == 1 ? 1 : 0;
}

// A byte: the low 8 bits of any value read.
static UCHAR ReadByte(PCWSTR Name) {
    ULONG value;
    return ReadConfig(Name, &value) ? (UCHAR)value : 0;
}

// A flag in bit 0.
static UCHAR ReadBit0(PCWSTR Name) {
    ULONG value;
    return ReadConfig(Name, &value) ? (UCHAR)(value & 1) : 0;
}

VOID BV_GetCardInterface(PSMARTCARD_EXTENSION SmartcardExtension) {
    ULONG value;
    ULONG stored = 0;
    if (ReadDword(RTL_REGISTRY_CONTROL, BV_CARD_INTERFACE_PATH, u"Default", &value) && (value == 1 || value == 2)) {
        stored = value;
    }
    SmartcardExtension->ReaderExtension->dwCardInterface = stored;
}

VOID BV_GetCLKSource(PSMARTCARD_EXTENSION SmartcardExtension) {
    ULONG value;
    UCHAR stored = 0;
    if (ReadDword(RTL_REGISTRY_CONTROL, BV_CONTROL_PATH, u"CLKSource", &value) && value == 0x10) stored = 0x10;
    SmartcardExtension->ReaderExtension->bClkSource = stored;
}

VOID BV_GetDisableSynchronousCards(PSMARTCARD_EXTENSION SmartcardExtension) {
    SmartcardExtension->ReaderExtension->bDisableSynchronousCards = ReadSwitch(u"DisableSynchronousCards");
}

VOID BV_GetPowerUpSynchronousFirst(PSMARTCARD_EXTENSION SmartcardExtension) {
    SmartcardExtension->ReaderExtension->bPowerUpSynchronousFirst = ReadSwitch(u"PowerUpSynchronousFirst");
}

VOID BV_GetProductionTest(PSMARTCARD_EXTENSION SmartcardExtension) {
    UCHAR on = ReadSwitch(u"ProductionTest");
    SmartcardExtension->ReaderExtension->bProductionTest = on;
    // A production test starts from a clean result.
    if (on) BV_WriteProductionTestErrorCode(SmartcardExtension, 0);
}

VOID BV_GetNoClassCheck(PSMARTCARD_EXTENSION SmartcardExtension) {
    SmartcardExtension->ReaderExtension->bNoClassCheck = ReadSwitch(u"NoClassCheck");
}

VOID BV_GetGuardTime(PSMARTCARD_EXTENSION SmartcardExtension) {
    SmartcardExtension->ReaderExtension->bGuardTime = ReadByte(u"GuardTime");
}

VOID BV_GetTA1(PSMARTCARD_EXTENSION SmartcardExtension) {
    SmartcardExtension->ReaderExtension->bTA1 = ReadByte(u"TA1");
}

VOID BV_GetForcePPS(PSMARTCARD_EXTENSION SmartcardExtension) {
    SmartcardExtension->ReaderExtension->bForcePPS = ReadByte(u"ForcePPS");
}

VOID BV_GetMhzRequired(PSMARTCARD_EXTENSION SmartcardExtension) {
    PREADER_EXTENSION reader = SmartcardExtension->ReaderExtension;
    for (int i = 0; i < 6; ++i) reader->abMhzRequired[i] = 0;
    ULONG value;
    if (!ReadConfig(u"MhzRequired", &value)) return;
    for (int i = 0; i < 6; ++i) {
        if (aulMhzRequiredValues[i] == value) reader->abMhzRequired[i] = 1;
    }
}

VOID BV_GetPowerUpOrder(PSMARTCARD_EXTENSION SmartcardExtension) {
    ULONG value;
    SmartcardExtension->ReaderExtension->dwPowerUpOrder = ReadConfig(u"PowerUpOrder", &value) ? value & 0xFFF : 0;
}

VOID BV_GetWI(PSMARTCARD_EXTENSION SmartcardExtension) {
    SmartcardExtension->ReaderExtension->bWI = ReadByte(u"WI");
}

VOID BV_GetSyncPowerUpTypes(PSMARTCARD_EXTENSION SmartcardExtension) {
    SmartcardExtension->ReaderExtension->bSyncPowerUpTypes = ReadBit0(u"SyncPowerUpTypes");
}

VOID BV_GetPreferedProtocolT0(PSMARTCARD_EXTENSION SmartcardExtension) {
    SmartcardExtension->ReaderExtension->bPreferedProtocolT0 = ReadBit0(u"PreferedProtocolT0");
}

VOID BV_GetTransmitDelay(PSMARTCARD_EXTENSION SmartcardExtension) {
    ULONG value;
    SmartcardExtension->ReaderExtension->dwTransmitDelay = ReadConfig(u"TransmitDelay", &value) ? value : 0;
}

NTSTATUS BV_WriteProductionTestErrorCode(PSMARTCARD_EXTENSION SmartcardExtension, ULONG ErrorCode) {
    (void)SmartcardExtension;
    if (KeGetCurrentIrql() > PASSIVE_LEVEL) return STATUS_SUCCESS;
    return RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, BV_CONFIG_KEY, u"ProductionTestErrorCode", REG_DWORD,
                                 &ErrorCode, sizeof(ErrorCode));
}
