// What the library guards with the OsData block: the card state shared with the driver's card
// tracking, and the remove lock that lets removal wait for the requests in flight.
//
// Remove lock counting: SmartcardInitialize leaves RefCount at 1, the creator's reference.
// Every SmartcardAcquireRemoveLock that succeeds adds one and must be paired with one
// SmartcardReleaseRemoveLock; the driver takes one per request. On a failed creation path the
// driver acquires one reference more, so that the release its unload path makes balances it.
// SmartcardReleaseRemoveLockAndWait marks removal begun (later acquires answer
// STATUS_DELETE_PENDING), drops the creator's reference and waits until RefCount reaches 0,
// which the last release signals through RemoveEvent.
#include <smclib.h>

#include <atomic>

#include "nt/verifier.h"
#include "smclib/smclib_internal.h"

namespace smclib {

ULONG currentState(PSMARTCARD_EXTENSION extension) {
    if (extension->OsData == NULL) return extension->ReaderCapabilities.CurrentState;
    KIRQL irql;
    KeAcquireSpinLock(&extension->OsData->SpinLock, &irql);
    const ULONG state = extension->ReaderCapabilities.CurrentState;
    KeReleaseSpinLock(&extension->OsData->SpinLock, irql);
    return state;
}

namespace {

void copyCard(PSMARTCARD_EXTENSION extension, CardSnapshot* card) {
    const auto& atr = extension->CardCapabilities.ATR;
    card->state = extension->ReaderCapabilities.CurrentState;
    card->protocol = extension->CardCapabilities.Protocol.Selected;
    card->atrClaimed = atr.Length;
    card->atrLength = atr.Length < sizeof(card->atr) ? atr.Length : sizeof(card->atr);
    RtlCopyMemory(card->atr, atr.Buffer, card->atrLength);
}

}  // namespace

CardSnapshot cardSnapshot(PSMARTCARD_EXTENSION extension) {
    CardSnapshot card;
    if (extension->OsData == NULL) {
        copyCard(extension, &card);
        return card;
    }
    KIRQL irql;
    KeAcquireSpinLock(&extension->OsData->SpinLock, &irql);
    copyCard(extension, &card);
    KeReleaseSpinLock(&extension->OsData->SpinLock, irql);
    return card;
}

void setCurrentState(PSMARTCARD_EXTENSION extension, ULONG state) {
    if (extension->OsData == NULL) {
        extension->ReaderCapabilities.CurrentState = state;
        return;
    }
    KIRQL irql;
    KeAcquireSpinLock(&extension->OsData->SpinLock, &irql);
    extension->ReaderCapabilities.CurrentState = state;
    KeReleaseSpinLock(&extension->OsData->SpinLock, irql);
}

}  // namespace smclib

namespace {

// Removed is read by every acquire while removal may be setting it on another thread.
std::atomic_ref<BOOLEAN> removedFlag(POS_DEP_DATA os) {
    return std::atomic_ref<BOOLEAN>(os->RemoveLock.Removed);
}

void dropReference(POS_DEP_DATA os) {
    const LONG left = InterlockedDecrement(&os->RemoveLock.RefCount);
    if (left == 0) {
        KeSetEvent(&os->RemoveLock.RemoveEvent, IO_NO_INCREMENT, FALSE);
        return;
    }
    if (left < 0) {
        host::verifier::report(host::verifier::Check::BadObject,
                               "SmartcardReleaseRemoveLock without a matching acquire");
    }
}

}  // namespace

NTSTATUS SmartcardAcquireRemoveLock(PSMARTCARD_EXTENSION SmartcardExtension) {
    if (SmartcardExtension == NULL || SmartcardExtension->OsData == NULL) return STATUS_DELETE_PENDING;
    POS_DEP_DATA os = SmartcardExtension->OsData;
    InterlockedIncrement(&os->RemoveLock.RefCount);
    if (!removedFlag(os).load()) return STATUS_SUCCESS;
    // Removal began after the check above could have let us in: give the reference back, and
    // wake the remover if it was the last.
    dropReference(os);
    return STATUS_DELETE_PENDING;
}

VOID SmartcardReleaseRemoveLock(PSMARTCARD_EXTENSION SmartcardExtension) {
    if (SmartcardExtension == NULL || SmartcardExtension->OsData == NULL) return;
    dropReference(SmartcardExtension->OsData);
}

VOID SmartcardReleaseRemoveLockAndWait(PSMARTCARD_EXTENSION SmartcardExtension) {
    if (SmartcardExtension == NULL || SmartcardExtension->OsData == NULL) return;
    POS_DEP_DATA os = SmartcardExtension->OsData;
    // A second call only waits again: the creator's reference is dropped once.
    if (!removedFlag(os).exchange(TRUE)) dropReference(os);
    KeWaitForSingleObject(&os->RemoveLock.RemoveEvent, Executive, KernelMode, FALSE, NULL);
}
