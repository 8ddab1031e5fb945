// A reset tries the kinds of card one after the other, switching the card off after every
// attempt that fails, and remembers which kind answered so that a power-down switches that
// kind off the way it was switched on.
#include "async/card_power.h"

#include <string.h>

#include "async/card_activation.h"
#include "link/ccid_commands.h"
#include "memcard/i2c_cards.h"
#include "memcard/spi_cards.h"
#include "memcard/sync_cards.h"
#include "platform/card_state.h"
#include "records/reader_extension.h"

// The ATR summary and the CCID parameter block that follows it.
#define CARD_STATE_BYTES 20

namespace {

// Step 1: nothing of the previous card survives a power request.
VOID ForgetCard(PSMARTCARD_EXTENSION SmartcardExtension) {
    PREADER_EXTENSION reader = SmartcardExtension->ReaderExtension;
    SmartcardExtension->SmartcardRequest.BufferLength = 0;
    SmartcardExtension->SmartcardReply.BufferLength = 0;
    SetCardAtr(SmartcardExtension, NULL, 0);
    memset(&reader->AtrTA2Present, 0xFF, CARD_STATE_BYTES);
    reader->T1TpduMode = 0;
    reader->T1Resynchronized = 0;
}

NTSTATUS PowerDown(PSMARTCARD_EXTENSION SmartcardExtension) {
    PREADER_EXTENSION reader = SmartcardExtension->ReaderExtension;
    NTSTATUS status;
    if (reader->SyncCardActive) {
        status = SyncPowerOff(SmartcardExtension);
    } else if (reader->I2cCardActive) {
        status = I2cPowerOff(SmartcardExtension);
    } else {
        status = PC_to_RDR_IccPowerOff(SmartcardExtension);
    }
    SetCardStateAndProtocol(SmartcardExtension, SCARD_SWALLOWED, 0);
    reader->PowerUpVoltage = 0;
    return status;
}

// One kind of memory card: its power-up, and the flag that remembers that it answered.
BOOLEAN FoundMemoryCard(PSMARTCARD_EXTENSION SmartcardExtension, NTSTATUS (*PowerUp)(PSMARTCARD_EXTENSION),
                        PUCHAR Flag, NTSTATUS* Status) {
    *Status = PowerUp(SmartcardExtension);
    if (!NT_SUCCESS(*Status)) return FALSE;
    *Flag = 1;
    return TRUE;
}

// Step 4: the asynchronous card first, then the memory cards unless they are disabled.
NTSTATUS AsynchronousFirst(PSMARTCARD_EXTENSION SmartcardExtension) {
    PREADER_EXTENSION reader = SmartcardExtension->ReaderExtension;
    NTSTATUS status = PC_to_RDR_IccPowerOn(SmartcardExtension);
    if (NT_SUCCESS(status)) return status;
    PC_to_RDR_IccPowerOff(SmartcardExtension);
    if (reader->bDisableSynchronousCards || status == STATUS_NO_MEDIA) return status;

    if (FoundMemoryCard(SmartcardExtension, SyncPowerUp, &reader->SyncCardActive, &status)) return status;
    PC_to_RDR_IccPowerOff(SmartcardExtension);
    if (FoundMemoryCard(SmartcardExtension, I2cPowerUp, &reader->I2cCardActive, &status)) return status;
    I2cPowerOff(SmartcardExtension);
    if (reader->SPISupported != 1) return STATUS_UNRECOGNIZED_MEDIA;
    PC_to_RDR_IccPowerOff(SmartcardExtension);
    if (FoundMemoryCard(SmartcardExtension, SPIPowerUp, &reader->SPICardActive, &status)) return status;
    PC_to_RDR_IccPowerOff(SmartcardExtension);
    return STATUS_UNRECOGNIZED_MEDIA;
}

// Step 5: the memory cards first (unless disabled), the asynchronous card last. The
// switch-offs are the ones the sequence has always sent, repeats included.
NTSTATUS MemoryCardsFirst(PSMARTCARD_EXTENSION SmartcardExtension) {
    PREADER_EXTENSION reader = SmartcardExtension->ReaderExtension;
    NTSTATUS status;
    if (!reader->bDisableSynchronousCards) {
        PC_to_RDR_IccPowerOff(SmartcardExtension);
        if (FoundMemoryCard(SmartcardExtension, SyncPowerUp, &reader->SyncCardActive, &status)) return status;
        PC_to_RDR_IccPowerOff(SmartcardExtension);
        PC_to_RDR_IccPowerOff(SmartcardExtension);
        if (FoundMemoryCard(SmartcardExtension, I2cPowerUp, &reader->I2cCardActive, &status)) return status;
        I2cPowerOff(SmartcardExtension);
        if (reader->SPISupported == 1) {
            PC_to_RDR_IccPowerOff(SmartcardExtension);
            if (FoundMemoryCard(SmartcardExtension, SPIPowerUp, &reader->SPICardActive, &status)) return status;
            I2cPowerOff(SmartcardExtension);
        }
    }
    status = PC_to_RDR_IccPowerOn(SmartcardExtension);
    if (NT_SUCCESS(status)) return status;
    PC_to_RDR_IccPowerOff(SmartcardExtension);
    return STATUS_UNRECOGNIZED_MEDIA;
}

}  // namespace

NTSTATUS CardPower(PSMARTCARD_EXTENSION SmartcardExtension) {
    PREADER_EXTENSION reader = SmartcardExtension->ReaderExtension;
    ForgetCard(SmartcardExtension);
    switch (SmartcardExtension->MinorIoControlCode) {
        case SCARD_POWER_DOWN:
            return PowerDown(SmartcardExtension);
        case SCARD_COLD_RESET:
            if (reader->SyncCardActive != 1 &&
                SmartcardExtension->ReaderCapabilities.CurrentState != SCARD_SWALLOWED) {
                const NTSTATUS status = PC_to_RDR_IccPowerOff(SmartcardExtension);
                if (!NT_SUCCESS(status)) return status;
            }
            break;
        case SCARD_WARM_RESET:
            break;
        default:
            return STATUS_SUCCESS;
    }
    reader->SyncCardActive = 0;
    reader->I2cCardActive = 0;
    reader->SPICardActive = 0;
    return reader->bPowerUpSynchronousFirst ? MemoryCardsFirst(SmartcardExtension)
                                            : AsynchronousFirst(SmartcardExtension);
}
