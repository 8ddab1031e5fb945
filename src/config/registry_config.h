// The driver's configuration: one getter per registry value, each storing the value, validated
// and narrowed, in its READER_EXTENSION field. A getter never fails: a missing value, a value
// out of range or a failed query gives the field's default.
#pragma once

#include <ntddk.h>
#include <smclib.h>

// Absolute path of the driver's configuration key.
#define BV_CONFIG_KEY u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Veskarn"

VOID BV_GetCardInterface(PSMARTCARD_EXTENSION SmartcardExtension);
VOID BV_GetCLKSource(PSMARTCARD_EXTENSION SmartcardExtension);
VOID BV_GetDisableSynchronousCards(PSMARTCARD_EXTENSION SmartcardExtension);
VOID BV_GetPowerUpSynchronousFirst(PSMARTCARD_EXTENSION SmartcardExtension);
VOID BV_GetProductionTest(PSMARTCARD_EXTENSION SmartcardExtension);
VOID BV_GetNoClassCheck(PSMARTCARD_EXTENSION SmartcardExtension);
VOID BV_GetGuardTime(PSMARTCARD_EXTENSION SmartcardExtension);
VOID BV_GetTA1(PSMARTCARD_EXTENSION SmartcardExtension);
VOID BV_GetForcePPS(PSMARTCARD_EXTENSION SmartcardExtension);
VOID BV_GetMhzRequired(PSMARTCARD_EXTENSION SmartcardExtension);
VOID BV_GetPowerUpOrder(PSMARTCARD_EXTENSION SmartcardExtension);
VOID BV_GetWI(PSMARTCARD_EXTENSION SmartcardExtension);
VOID BV_GetSyncPowerUpTypes(PSMARTCARD_EXTENSION SmartcardExtension);
VOID BV_GetPreferedProtocolT0(PSMARTCARD_EXTENSION SmartcardExtension);
VOID BV_GetTransmitDelay(PSMARTCARD_EXTENSION SmartcardExtension);

NTSTATUS BV_WriteProductionTestErrorCode(PSMARTCARD_EXTENSION SmartcardExtension, ULONG ErrorCode);
