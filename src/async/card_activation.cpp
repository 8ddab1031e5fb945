// The voltage classes are tried in the order the configuration gives; each answer is judged
// against the classes the card says it supports, so that a card able to run at a lower
// voltage is not left at a higher one.
#include "async/card_activation.h"

#include <string.h>

#include "async/atr_checks.h"
#include "async/atr_evaluation.h"
#include "async/card_clock.h"
#include "config/registry_config.h"
#include "link/ccid_commands.h"
#include "link/reader_escapes.h"
#include "platform/card_state.h"
#include "records/reader_extension.h"

#define VOLTAGE_SLOTS 3
#define ACTIVE_MODE_EMV 0x02
#define CLOCK_CODE_4MHZ 36

namespace {

// The class a PowerUpOrder digit names; 0 for a digit that leaves its slot empty.
UCHAR ClassOfOrderDigit(ULONG Digit) {
    switch (Digit) {
        case 5:
            return VOLTAGE_CLASS_5V;
        case 3:
            return VOLTAGE_CLASS_3V;
        case 1:
            return VOLTAGE_CLASS_1_8V;
        default:
            return 0;
    }
}

// The classes to try, first rule that applies; empty slots hold 0.
VOID VoltageOrder(PREADER_EXTENSION Reader, BOOLEAN WarmReset, UCHAR Slots[VOLTAGE_SLOTS]) {
    const UCHAR previous = Reader->PowerUpVoltage;
    const ULONG order = Reader->dwPowerUpOrder;
    Slots[0] = Slots[1] = Slots[2] = 0;
    if (Reader->bProductionTest) {
        Slots[0] = VOLTAGE_CLASS_1_8V;
        Slots[1] = VOLTAGE_CLASS_3V;
        Slots[2] = VOLTAGE_CLASS_5V;
    } else if (Reader->dwCardInterface == 2) {
        Slots[0] = VOLTAGE_CLASS_5V;
    } else if (WarmReset && (previous == VOLTAGE_CLASS_1_8V || previous == VOLTAGE_CLASS_3V ||
                             previous == VOLTAGE_CLASS_5V)) {
        Slots[0] = previous;
    } else if (order == 0) {
        Slots[0] = VOLTAGE_CLASS_5V;
        Slots[1] = VOLTAGE_CLASS_3V;
        Slots[2] = VOLTAGE_CLASS_1_8V;
    } else {
        Slots[0] = ClassOfOrderDigit((order >> 8) & 0x0F);
        Slots[1] = ClassOfOrderDigit((order >> 4) & 0x0F);
        Slots[2] = ClassOfOrderDigit(order & 0x0F);
    }
}

BOOLEAN SlotUsable(PREADER_EXTENSION Reader, UCHAR VoltageClass) {
    return VoltageClass != 0 && (Reader->bVoltageSupport & VoltageClass) != 0;
}

// Whether a slot after `Index` will power the card at that class.
BOOLEAN LaterSlotTries(PREADER_EXTENSION Reader, const UCHAR Slots[VOLTAGE_SLOTS], ULONG Index, UCHAR VoltageClass) {
    for (ULONG i = Index + 1; i < VOLTAGE_SLOTS; ++i) {
        if (Slots[i] == VoltageClass && SlotUsable(Reader, VoltageClass)) return TRUE;
    }
    return FALSE;
}

UCHAR PowerSelectOf(UCHAR VoltageClass) {
    return VoltageClass == VOLTAGE_CLASS_5V ? 1 : VoltageClass == VOLTAGE_CLASS_3V ? 2 : 3;
}

// One PC_to_RDR_IccPowerOn at a class; the reply's CCID error code in *Code, its ATR bytes in
// the reply after the header.
NTSTATUS PowerOnAt(PSMARTCARD_EXTENSION SmartcardExtension, UCHAR VoltageClass, PUCHAR Reply, PULONG ReplyLength,
                   PUCHAR Code) {
    UCHAR command[CCID_HEADER_SIZE];
    CCIDBuildHeader(SmartcardExtension, command, CCID_PC_to_RDR_IccPowerOn, 0, PowerSelectOf(VoltageClass), 0, 0);
    NTSTATUS status =
        CCIDSendReceive(SmartcardExtension, command, sizeof(command), Reply, CCID_MAX_MESSAGE_LENGTH, ReplyLength);
    if (!NT_SUCCESS(status)) return status;
    *Code = GetCCIDError(Reply);
    SmartcardExtension->ReaderExtension->LastCCIDError = *Code;
    return STATUS_SUCCESS;
}

enum Judgement { ACCEPT, NEXT_SLOT };

// What the answer at one slot means for the activation.
Judgement JudgeAnswer(PSMARTCARD_EXTENSION SmartcardExtension, const UCHAR Slots[VOLTAGE_SLOTS], ULONG Index,
                      NTSTATUS Walk, BOOLEAN WarmReset) {
    PREADER_EXTENSION reader = SmartcardExtension->ReaderExtension;
    const UCHAR voltage = Slots[Index];
    const BOOLEAN defaultOrder = reader->dwPowerUpOrder == 0;
    if (voltage == VOLTAGE_CLASS_5V) {
        // A card that says it runs at a lower class goes on to it, but only when a later slot
        // of this activation will really try that class: in EMV mode, on a warm reset or at the
        // end of the production-test order the 5 V answer is the one to take.
        const BOOLEAN toClassB = reader->AtrClassB == 1 && IsPowerUp3VAllowed(SmartcardExtension) &&
                                 LaterSlotTries(reader, Slots, Index, VOLTAGE_CLASS_3V);
        const BOOLEAN toClassC = reader->AtrClassC == 1 && IsPowerUp1_8VAllowed(SmartcardExtension) &&
                                 LaterSlotTries(reader, Slots, Index, VOLTAGE_CLASS_1_8V);
        if (defaultOrder && NT_SUCCESS(Walk) && (toClassB || toClassC)) return NEXT_SLOT;
        return ACCEPT;
    }
    if (voltage == VOLTAGE_CLASS_3V && defaultOrder && reader->AtrClassC == 1 &&
        IsPowerUp1_8VAllowed(SmartcardExtension)) {
        return NEXT_SLOT;
    }
    const UCHAR declared = voltage == VOLTAGE_CLASS_3V ? reader->AtrClassB : reader->AtrClassC;
    return NT_SUCCESS(Walk) && (declared == 1 || reader->bNoClassCheck || WarmReset) ? ACCEPT : NEXT_SLOT;
}

// Steps 1 to 4: registry refresh, active mode, clock.
NTSTATUS PrepareReader(PSMARTCARD_EXTENSION SmartcardExtension) {
    PREADER_EXTENSION reader = SmartcardExtension->ReaderExtension;
    BV_GetCardInterface(SmartcardExtension);
    BV_GetCLKSource(SmartcardExtension);
    BV_GetNoClassCheck(SmartcardExtension);
    BV_GetMhzRequired(SmartcardExtension);
    BV_GetPowerUpOrder(SmartcardExtension);

    const UCHAR mode = (UCHAR)(reader->bClkSource | (reader->dwCardInterface == 2 ? ACTIVE_MODE_EMV : 0));
    if (!NT_SUCCESS(SetActiveMode(SmartcardExtension, mode))) return STATUS_UNRECOGNIZED_MEDIA;
    if (reader->bClkSource == 0x10) ManualClockChange(SmartcardExtension, CLOCK_CODE_4MHZ);
    if (!reader->abMhzRequired[3] && !reader->abMhzRequired[4] && !reader->abMhzRequired[5]) {
        ScSetOptimalCardClock(SmartcardExtension, 0x11);
    }
    return STATUS_SUCCESS;
}

// Steps 9 to 17, once an answer has been accepted.
NTSTATUS TakeAtr(PSMARTCARD_EXTENSION SmartcardExtension, const UCHAR* Atr, ULONG AtrLength) {
    PREADER_EXTENSION reader = SmartcardExtension->ReaderExtension;
    SCARD_CARD_CAPABILITIES& caps = SmartcardExtension->CardCapabilities;
    SetCardAtr(SmartcardExtension, Atr, AtrLength);
    CheckForDamagedAtr(caps.ATR.Buffer, caps.ATR.Length);

    SetCardStateAndProtocol(SmartcardExtension, SCARD_NEGOTIABLE, 0);
    NTSTATUS status = BV_SmartcardUpdateCardCapabilities(SmartcardExtension);
    if (!NT_SUCCESS(status)) return status;
    status = PC_to_RDR_GetParameters(SmartcardExtension);
    if (!NT_SUCCESS(status)) return status;

    if (reader->AtrTA2Present == 1 && !reader->ReducedVariant) ScSetOptimalCardClock(SmartcardExtension, 0x11);
    CheckForATR(SmartcardExtension);
    CheckForATRSetWI(SmartcardExtension);
    status = CheckForATRSetEtuAndClockFrequency(SmartcardExtension);

    if (!reader->PowerOnForProtocol && SmartcardExtension->IoRequest.ReplyBuffer != NULL &&
        SmartcardExtension->IoRequest.ReplyBufferLength >= caps.ATR.Length) {
        memcpy(SmartcardExtension->IoRequest.ReplyBuffer, caps.ATR.Buffer, caps.ATR.Length);
        if (SmartcardExtension->IoRequest.Information != NULL) {
            *SmartcardExtension->IoRequest.Information = caps.ATR.Length;
        }
    }
    if (reader->bForcePPS != 0 && !reader->PowerOnForProtocol &&
        (reader->AtrTA1Present == 0 || reader->AtrTA1 == 0x11)) {
        ForcePPS(SmartcardExtension);
    }
    return status;
}

}  // namespace

NTSTATUS PC_to_RDR_IccPowerOn(PSMARTCARD_EXTENSION SmartcardExtension) {
    PREADER_EXTENSION reader = SmartcardExtension->ReaderExtension;
    const BOOLEAN warmReset = SmartcardExtension->MinorIoControlCode == SCARD_WARM_RESET;
    NTSTATUS status = PrepareReader(SmartcardExtension);
    if (!NT_SUCCESS(status)) return status;

    UCHAR slots[VOLTAGE_SLOTS];
    VoltageOrder(reader, warmReset, slots);

    UCHAR reply[CCID_MAX_MESSAGE_LENGTH];
    ULONG replyLength = 0;
    NTSTATUS walk = STATUS_UNRECOGNIZED_MEDIA;
    NTSTATUS powerOff = STATUS_SUCCESS;
    BOOLEAN accepted = FALSE;
    for (ULONG i = 0; i < VOLTAGE_SLOTS && !accepted; ++i) {
        if (!SlotUsable(reader, slots[i])) continue;
        UCHAR code = 0;
        status = PowerOnAt(SmartcardExtension, slots[i], reply, &replyLength, &code);
        if (!NT_SUCCESS(status)) return status;
        if (code != 0) {
            powerOff = PC_to_RDR_IccPowerOff(SmartcardExtension);
            if (code == CCID_ERR_MUTE_NO_CARD) return STATUS_NO_MEDIA;
            if (slots[i] == VOLTAGE_CLASS_5V) return STATUS_UNRECOGNIZED_MEDIA;
            continue;
        }
        walk = GetCardCapabilities(reply + CCID_HEADER_SIZE, replyLength - CCID_HEADER_SIZE, &reader->AtrTA2Present);
        if (JudgeAnswer(SmartcardExtension, slots, i, walk, warmReset) == ACCEPT) {
            reader->PowerUpVoltage = slots[i];
            accepted = TRUE;
        } else {
            powerOff = PC_to_RDR_IccPowerOff(SmartcardExtension);
        }
    }
    if (!accepted) return NT_SUCCESS(powerOff) ? STATUS_UNRECOGNIZED_MEDIA : powerOff;
    // Only a 5 V answer is taken with a failed walk; the card stays powered.
    if (!NT_SUCCESS(walk)) return walk;
    return TakeAtr(SmartcardExtension, reply + CCID_HEADER_SIZE, replyLength - CCID_HEADER_SIZE);
}
