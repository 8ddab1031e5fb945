/* A PC/SC daemon handler that answers every call at once, for the daemon benchmark: a card is
 * always present, powers up with a fixed ATR that offers T=0 and T=1, and answers every APDU
 * with 90 00. What a client measures through it is the daemon's own cost per call, the most
 * any handler can give. Its capabilities are the ones the emulated reader's handler gives, so
 * that the daemon treats both the same way (one slot, thread safe, no polling thread).
 */
#include <string.h>

#include <ifdhandler.h>
#include <reader.h>

/* TS 3B, T0 80 (TD1 follows), TD1 80 (T=0, TD2 follows), TD2 01 (T=1), TCK. */
static const UCHAR kAtr[] = {0x3B, 0x80, 0x80, 0x01, 0x01};

static RESPONSECODE answer_byte(PDWORD length, PUCHAR value, UCHAR byte) {
    if (!length || !value || *length < 1) return IFD_ERROR_INSUFFICIENT_BUFFER;
    value[0] = byte;
    *length = 1;
    return IFD_SUCCESS;
}

RESPONSECODE IFDHCreateChannelByName(DWORD Lun, LPSTR DeviceName) {
    (void)Lun;
    (void)DeviceName;
    return IFD_SUCCESS;
}

RESPONSECODE IFDHCreateChannel(DWORD Lun, DWORD Channel) {
    (void)Lun;
    (void)Channel;
    return IFD_SUCCESS;
}

RESPONSECODE IFDHCloseChannel(DWORD Lun) {
    (void)Lun;
    return IFD_SUCCESS;
}

RESPONSECODE IFDHGetCapabilities(DWORD Lun, DWORD Tag, PDWORD Length, PUCHAR Value) {
    (void)Lun;
    switch (Tag) {
        case TAG_IFD_ATR:
            if (!Length || !Value || *Length < sizeof(kAtr)) return IFD_ERROR_INSUFFICIENT_BUFFER;
            memcpy(Value, kAtr, sizeof(kAtr));
            *Length = sizeof(kAtr);
            return IFD_SUCCESS;
        case TAG_IFD_SLOTS_NUMBER:
        case TAG_IFD_SIMULTANEOUS_ACCESS:
        case TAG_IFD_THREAD_SAFE:
            return answer_byte(Length, Value, 1);
        case TAG_IFD_SLOT_THREAD_SAFE:
            return answer_byte(Length, Value, 0);
        default:
            return IFD_ERROR_TAG;
    }
}

RESPONSECODE IFDHSetCapabilities(DWORD Lun, DWORD Tag, DWORD Length, PUCHAR Value) {
    (void)Lun;
    if (Tag == TAG_IFD_SLOTNUM) return Length >= 1 && Value && Value[0] == 0 ? IFD_SUCCESS : IFD_ERROR_TAG;
    return IFD_ERROR_TAG;
}

RESPONSECODE IFDHSetProtocolParameters(DWORD Lun, DWORD Protocol, UCHAR Flags, UCHAR PTS1, UCHAR PTS2,
                                       UCHAR PTS3) {
    (void)Lun;
    (void)Flags;
    (void)PTS1;
    (void)PTS2;
    (void)PTS3;
    return Protocol == SCARD_PROTOCOL_T0 || Protocol == SCARD_PROTOCOL_T1 ? IFD_SUCCESS : IFD_PROTOCOL_NOT_SUPPORTED;
}

RESPONSECODE IFDHPowerICC(DWORD Lun, DWORD Action, PUCHAR Atr, PDWORD AtrLength) {
    (void)Lun;
    if (Action == IFD_POWER_DOWN) {
        if (AtrLength) *AtrLength = 0;
        return IFD_SUCCESS;
    }
    if (Action != IFD_POWER_UP && Action != IFD_RESET) return IFD_NOT_SUPPORTED;
    if (!Atr || !AtrLength || *AtrLength < sizeof(kAtr)) return IFD_ERROR_INSUFFICIENT_BUFFER;
    memcpy(Atr, kAtr, sizeof(kAtr));
    *AtrLength = sizeof(kAtr);
    return IFD_SUCCESS;
}

RESPONSECODE IFDHTransmitToICC(DWORD Lun, SCARD_IO_HEADER SendPci, PUCHAR TxBuffer, DWORD TxLength, PUCHAR RxBuffer,
                               PDWORD RxLength, PSCARD_IO_HEADER RecvPci) {
    (void)Lun;
    (void)TxBuffer;
    (void)TxLength;
    if (!RxLength || !RxBuffer || *RxLength < 2) {
        if (RxLength) *RxLength = 0;
        return IFD_ERROR_INSUFFICIENT_BUFFER;
    }
    RxBuffer[0] = 0x90;
    RxBuffer[1] = 0x00;
    *RxLength = 2;
    if (RecvPci) *RecvPci = SendPci;
    return IFD_SUCCESS;
}

RESPONSECODE IFDHControl(DWORD Lun, DWORD dwControlCode, PUCHAR TxBuffer, DWORD TxLength, PUCHAR RxBuffer,
                         DWORD RxLength, LPDWORD pdwBytesReturned) {
    (void)Lun;
    (void)TxBuffer;
    (void)TxLength;
    (void)RxBuffer;
    (void)RxLength;
    if (pdwBytesReturned) *pdwBytesReturned = 0;
    /* No features: the empty list. */
    return dwControlCode == CM_IOCTL_GET_FEATURE_REQUEST ? IFD_SUCCESS : IFD_NOT_SUPPORTED;
}

RESPONSECODE IFDHICCPresence(DWORD Lun) {
    (void)Lun;
    return IFD_ICC_PRESENT;
}
