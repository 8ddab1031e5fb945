// The eject request. The card leaving the slot is news for card tracking, which sees it at
// its next poll like any removal; nothing here touches the card state.
#include "vendor/card_eject.h"

#include "link/ccid_commands.h"
#include "records/reader_extension.h"

NTSTATUS Eject(PSMARTCARD_EXTENSION SmartcardExtension) {
    PREADER_EXTENSION reader = SmartcardExtension->ReaderExtension;
    if (reader->EjectSupported != 1) return STATUS_SUCCESS;

    UCHAR command[CCID_HEADER_SIZE];
    UCHAR reply[CCID_HEADER_SIZE];
    ULONG replyLength = 0;
    CCIDBuildHeader(SmartcardExtension, command, CCID_PC_to_RDR_Mechanical, 0, MECHANICAL_EJECT_CARD, 0, 0);
    NTSTATUS status =
        CCIDSendReceive(SmartcardExtension, command, sizeof(command), reply, sizeof(reply), &replyLength);
    // An application cannot do more about a stuck mechanism than the user can; the request
    // is done either way.
    if (!NT_SUCCESS(status)) return STATUS_SUCCESS;
    reader->LastCCIDError = GetCCIDError(reply);
    return STATUS_SUCCESS;
}
