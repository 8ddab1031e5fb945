// Activation of an asynchronous card: the reader's mode and clock, the card powered at up to
// three supply voltages in the configured order, each answer to reset judged, the accepted one
// evaluated, and the reader settings the ATR calls for.
#pragma once

#include <ntddk.h>
#include <smclib.h>

// Voltage classes as bVoltageSupport and PowerUpVoltage code them.
#define VOLTAGE_CLASS_5V 1
#define VOLTAGE_CLASS_3V 2
#define VOLTAGE_CLASS_1_8V 4

// MinorIoControlCode SCARD_WARM_RESET makes it a warm reset, anything else a cold one. The
// ATR goes to IoRequest.ReplyBuffer unless protocol selection is re-activating the card.
NTSTATUS PC_to_RDR_IccPowerOn(PSMARTCARD_EXTENSION SmartcardExtension);
