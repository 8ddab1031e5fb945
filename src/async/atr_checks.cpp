// Checks on a card's answer to reset. The quick walk runs before the answer is accepted at a
// voltage, so it only looks at what the voltage decision needs and at whether the interface
// bytes fit the answer; the full evaluation comes later. The card-specific settings are data:
// one exact ATR pattern per known card, with the reader setting that card needs.
#include "async/atr_checks.h"

#include "async/atr_match.h"
#include "config/registry_config.h"
#include "link/ccid_commands.h"
#include "link/reader_escapes.h"
#include "records/reader_extension.h"

// Positions of the summary bytes, counted from AtrTA2Present.
enum {
    SUMMARY_TA2_PRESENT = 0,
    SUMMARY_TA2 = 1,
    SUMMARY_TA1_PRESENT = 2,
    SUMMARY_TA1 = 3,
    SUMMARY_CLASS_A = 4,
    SUMMARY_CLASS_B = 5,
    SUMMARY_CLASS_C = 6,
};

#define ATR_FIRST_GROUP_WITH_CLASS 3  // a T=15 TA before group 3 is TA1 or TA2, not the class
#define SPEED_SWITCH_ANSWER_CAPACITY 6
#define HIGH_SPEED_FIDI 0x95
#define HIGH_SPEED_GUARD_TIME 4
#define TRANSMIT_DELAY_SLOW_CARD 100  // microseconds

NTSTATUS GetCardCapabilities(const UCHAR* Atr, ULONG Length, PUCHAR Summary) {
    if (Length < 2 || Length > MAXIMUM_ATR_LENGTH) return STATUS_UNRECOGNIZED_MEDIA;
    if (Atr[0] != 0x3B && Atr[0] != 0x3F) return STATUS_UNRECOGNIZED_MEDIA;

    Summary[SUMMARY_CLASS_A] = 1;
    Summary[SUMMARY_CLASS_B] = 0;
    Summary[SUMMARY_CLASS_C] = 0;
    Summary[SUMMARY_TA1_PRESENT] = 0;
    Summary[SUMMARY_TA2_PRESENT] = 0;

    UCHAR y = Atr[1];
    ULONG p = 1;
    for (ULONG group = 1; (y & 0xF0) != 0; ++group) {
        UCHAR ta = 0;
        UCHAR td = 0;
        BOOLEAN hasTd = FALSE;
        for (ULONG bit = 0x10; bit <= 0x80; bit <<= 1) {
            if ((y & bit) == 0) continue;
            ++p;
            if (p >= Length) return STATUS_UNRECOGNIZED_MEDIA;
            if (bit == 0x10) {
                ta = Atr[p];
                if (group == 1) {
                    Summary[SUMMARY_TA1_PRESENT] = 1;
                    Summary[SUMMARY_TA1] = ta;
                } else if (group == 2) {
                    Summary[SUMMARY_TA2_PRESENT] = 1;
                    Summary[SUMMARY_TA2] = ta;
                }
            } else if (bit == 0x80) {
                td = Atr[p];
                hasTd = TRUE;
            }
        }
        if ((y & 0x0F) == 0x0F && (y & 0x10) != 0 && group >= ATR_FIRST_GROUP_WITH_CLASS) {
            Summary[SUMMARY_CLASS_A] = (UCHAR)(ta & 0x01);
            Summary[SUMMARY_CLASS_B] = (UCHAR)((ta >> 1) & 0x01);
            Summary[SUMMARY_CLASS_C] = (UCHAR)((ta >> 2) & 0x01);
            return STATUS_SUCCESS;
        }
        if (!hasTd) break;
        y = td;
    }
    return STATUS_SUCCESS;
}

BOOLEAN IsPowerUp3VAllowed(PSMARTCARD_EXTENSION SmartcardExtension) {
    (void)SmartcardExtension;
    return TRUE;
}

BOOLEAN IsPowerUp1_8VAllowed(PSMARTCARD_EXTENSION SmartcardExtension) {
    PREADER_EXTENSION reader = SmartcardExtension->ReaderExtension;
    const ULONG firmware = reader->FirmwareVersion;
    // These firmware releases cannot run a card at 1.8 V.
    if (reader->ReaderVariantB == 1 && firmware == 100) return FALSE;
    if (reader->ReaderVariantA == 1 && firmware < 104) return FALSE;
    return TRUE;
}

// Interface bytes of the two malformed families: TA1 11, TB1 00, TD1 81, TD2 31, TA3 90, TB3 73.
static const UCHAR aucDamagedAtrBadCheck[7] = {0xB4, 0x11, 0x00, 0x81, 0x31, 0x90, 0x73};
static const UCHAR aucDamagedAtrBadCount[7] = {0xBF, 0x11, 0x00, 0x81, 0x31, 0x90, 0x73};

static UCHAR XorOf(const UCHAR* Atr, ULONG First, ULONG Last) {
    UCHAR x = 0;
    for (ULONG i = First; i <= Last; ++i) x = (UCHAR)(x ^ Atr[i]);
    return x;
}

VOID CheckForDamagedAtr(PUCHAR Atr, ULONG Length) {
    if (Length < 9 || Atr[0] != 0x3B) return;
    if (memcmp(Atr + 1, aucDamagedAtrBadCheck, sizeof(aucDamagedAtrBadCheck)) == 0 && Length == 13) {
        const UCHAR check = XorOf(Atr, 1, 11);
        if (Atr[12] != check) Atr[12] = check;
        return;
    }
    if (memcmp(Atr + 1, aucDamagedAtrBadCount, sizeof(aucDamagedAtrBadCount)) == 0 &&
        (Length == 9 || Length == 13 || Length == 20)) {
        // These cards announce 15 historical bytes whatever they send: 8 interface bytes and
        // the check byte leave Length - 9 for them.
        Atr[1] = (UCHAR)(0xB0 + (Length - 9));
        Atr[Length - 1] = XorOf(Atr, 1, Length - 2);
    }
}

typedef enum _ATR_SETTING {
    AtrSettingDelayBeforeT0,
    AtrSettingGuardTime,
    AtrSettingT1TpduMode,
    AtrSettingTransmitDelay,
} ATR_SETTING;

// Known cards, by their whole ATR unless noted.
// clang-format off
static const ATR_PATTERN atrCardDelayBeforeT0 = {8, 0, 8,
    {0x3B, 0xE2, 0x00, 0x00, 0x40, 0x20, 0x99, 0x01}, 0, 0, {}};
static const ATR_PATTERN atrCardGuardTime2 = {19, 0, 19,
    {0x3B, 0x7E, 0x13, 0x00, 0x00, 0x80, 0x53, 0xFF, 0xFF, 0xFF, 0x62, 0x00, 0xFF, 0x71, 0xBF, 0x83,
     0x03, 0x90, 0x00},
    0, 0, {}};
static const ATR_PATTERN atrCardGuardTime10A = {10, 0, 10,
    {0x3B, 0x75, 0x15, 0x00, 0x00, 0x61, 0x01, 0x01, 0x01, 0x01}, 0, 0, {}};
// Byte 8 is the card's own.
static const ATR_PATTERN atrCardGuardTime10B = {14, 0, 14,
    {0x3B, 0x79, 0x94, 0x00, 0x00, 0x59, 0x01, 0x01, ATR_ANY, 0x01, 0x00, 0x01, 0x04, 0xA9}, 0, 0, {}};
// The first 7 of 9 bytes.
static const ATR_PATTERN atrCardGuardTime10C = {9, 0, 7,
    {0x3B, 0x16, 0x94, 0x81, 0x10, 0x06, 0x01}, 0, 0, {}};
// Bytes 0 and 1, and 17 to 21, of 25.
static const ATR_PATTERN atrCardTpduA = {25, 0, 2, {0x3B, 0xFF}, 8, 5, {0x44, 0x4B, 0x33, 0x33, 0x30}};
static const ATR_PATTERN atrCardTransmitDelay = {13, 0, 13,
    {0x3B, 0x98, ATR_EITHER(0x13, 0x94), 0x40, 0x0A, 0xA5, 0x03, 0x01, 0x01, 0x01, 0xAD, 0x13,
     ATR_EITHER(0x10, 0x11)},
    0, 0, {}};
// Any length from 7: five bytes from the start, and the four at length - 7 to length - 4.
static const ATR_PATTERN atrCardTpduB = {0, 7, 5,
    {0x3B, 0xD6, 0x18, 0x00, 0x81}, 7, 4, {0x80, 0x51, 0x00, 0x61}};
// clang-format on

typedef struct _ATR_SETTING_ROW {
    const ATR_PATTERN* Pattern;
    ATR_SETTING Setting;
    USHORT Value;  // the guard time of AtrSettingGuardTime
} ATR_SETTING_ROW;

// Applied in this order, every matching row taking effect.
// clang-format off
static const ATR_SETTING_ROW atrSettingRows[] = {
    {&atrCardDelayBeforeT0, AtrSettingDelayBeforeT0, 0},
    {&atrCardGuardTime2,    AtrSettingGuardTime,     2},
    {&atrCardGuardTime10A,  AtrSettingGuardTime,     10},
    {&atrCardGuardTime10B,  AtrSettingGuardTime,     10},
    {&atrCardGuardTime10C,  AtrSettingGuardTime,     10},
    {&atrCardTpduA,         AtrSettingT1TpduMode,    0},
    {&atrCardTransmitDelay, AtrSettingTransmitDelay, 0},
    {&atrCardTpduB,         AtrSettingT1TpduMode,    0},
};

// Cards that a command of their own switches to Fi/Di 0x95.
static const ATR_PATTERN atrHighSpeedCards[] = {
    {12, 0, 12, {0x3B, 0xA7, 0x00, 0x40, 0x18, 0x80, 0x65, 0xA2, 0x08, 0x01, 0x01, 0x52}, 0, 0, {}},
    {12, 0, 12, {0x3B, 0xA7, 0x00, 0x40, 0x18, 0x80, 0x65, 0xA2, 0x09, 0x01, ATR_EITHER(0x02, 0x03), 0x52},
     0, 0, {}},
};
// clang-format on

// The card is told to run at Fi/Di 0x95, then the reader follows. Only the card's command can
// fail the switch: once the card has agreed, the reader settings are sent regardless, since
// the card no longer listens at the old speed.
static NTSTATUS SwitchToHighSpeed(PSMARTCARD_EXTENSION SmartcardExtension) {
    PREADER_EXTENSION reader = SmartcardExtension->ReaderExtension;
    UCHAR command[5] = {0x80, 0x14, HIGH_SPEED_FIDI, 0x00, 0x00};
    UCHAR answer[SPEED_SWITCH_ANSWER_CAPACITY];
    ULONG answerLength = 0;
    NTSTATUS status = PC_to_RDR_XfrBlock(SmartcardExtension, command, sizeof(command), answer, sizeof(answer),
                                         &answerLength);
    if (!NT_SUCCESS(status)) return status;
    if (answerLength < 2 || answer[0] != 0x90 || answer[1] != 0x00) return status;

    SetGuardTime(SmartcardExtension, HIGH_SPEED_GUARD_TIME);
    if (reader->bProtocolNum == 0) {
        reader->ProtocolDataT0[T0_bmFindexDindex] = 0x11;
        reader->ProtocolDataT0[T0_bWaitingIntegerT0] = 0xFF;
    }
    PC_to_RDR_SetParameters(SmartcardExtension);
    SetETU(SmartcardExtension, HIGH_SPEED_FIDI);
    reader->HighSpeedCard = 1;
    return STATUS_SUCCESS;
}

NTSTATUS CheckForATR(PSMARTCARD_EXTENSION SmartcardExtension) {
    PREADER_EXTENSION reader = SmartcardExtension->ReaderExtension;
    NTSTATUS status = STATUS_SUCCESS;

    reader->DelayBeforeT0 = 0;
    for (const ATR_SETTING_ROW& row : atrSettingRows) {
        if (!AtrMatches(SmartcardExtension, row.Pattern)) continue;
        switch (row.Setting) {
            case AtrSettingDelayBeforeT0:
                reader->DelayBeforeT0 = 1;
                break;
            case AtrSettingGuardTime:
                status = SetGuardTime(SmartcardExtension, row.Value);
                break;
            case AtrSettingT1TpduMode:
                reader->T1TpduMode = 1;
                break;
            case AtrSettingTransmitDelay:
                if (reader->dwTransmitDelay == 0) reader->dwTransmitDelay = TRANSMIT_DELAY_SLOW_CARD;
                break;
        }
    }

    // The registry's guard time comes after the card rows so that it overrides them.
    BV_GetGuardTime(SmartcardExtension);
    const UCHAR guardTime = reader->bGuardTime;
    if (guardTime != 0) status = SetGuardTime(SmartcardExtension, guardTime);

    for (const ATR_PATTERN& pattern : atrHighSpeedCards) {
        if (AtrMatches(SmartcardExtension, &pattern)) status = SwitchToHighSpeed(SmartcardExtension);
    }
    return status;
}
