// Card state written under the library's spin lock. Before SmartcardInitialize there is no
// OsData and no other reader, so the fields are written plainly.
#include "platform/card_state.h"

#include <string.h>

namespace {

// Each function below puts one of these guards on its stack, touches the extension's fields, and
// lets the destructor release the lock on return. Kernel spin locks are not recursive, so no
// caller may already hold this one.
class CardStateLock {
public:
    explicit CardStateLock(PSMARTCARD_EXTENSION SmartcardExtension) : os_(SmartcardExtension->OsData) {
        if (os_ != NULL) KeAcquireSpinLock(&os_->SpinLock, &irql_);
    }
    ~CardStateLock() {
        if (os_ != NULL) KeReleaseSpinLock(&os_->SpinLock, irql_);
    }
    // A copy would release the same lock a second time.
    CardStateLock(const CardStateLock&) = delete;
    CardStateLock& operator=(const CardStateLock&) = delete;

private:
    // Kept from construction, so acquire and release agree even if OsData is set in between.
    POS_DEP_DATA os_;
    KIRQL irql_ = PASSIVE_LEVEL;
};

}  // namespace

VOID SetCardState(PSMARTCARD_EXTENSION SmartcardExtension, ULONG State) {
    CardStateLock hold(SmartcardExtension);
    SmartcardExtension->ReaderCapabilities.CurrentState = State;
}

VOID SetSelectedProtocol(PSMARTCARD_EXTENSION SmartcardExtension, ULONG Protocol) {
    CardStateLock hold(SmartcardExtension);
    SmartcardExtension->CardCapabilities.Protocol.Selected = Protocol;
}

// One hold covers both fields; two separate setter calls would let a reader see the new state with
// the old protocol.
VOID SetCardStateAndProtocol(PSMARTCARD_EXTENSION SmartcardExtension, ULONG State, ULONG Protocol) {
    CardStateLock hold(SmartcardExtension);
    SmartcardExtension->ReaderCapabilities.CurrentState = State;
    SmartcardExtension->CardCapabilities.Protocol.Selected = Protocol;
}

VOID SetCardAtr(PSMARTCARD_EXTENSION SmartcardExtension, const UCHAR* Atr, ULONG Length) {
    auto& atr = SmartcardExtension->CardCapabilities.ATR;
    if (Length > sizeof(atr.Buffer)) Length = sizeof(atr.Buffer);
    CardStateLock hold(SmartcardExtension);
    // With the lock held this runs at DISPATCH_LEVEL, so Atr must be in nonpaged memory. memmove
    // also allows a source that overlaps the buffer.
    if (Length != 0 && Atr != atr.Buffer) memmove(atr.Buffer, Atr, Length);
    atr.Length = (UCHAR)Length;
}

ULONG GetCardState(PSMARTCARD_EXTENSION SmartcardExtension) {
    CardStateLock hold(SmartcardExtension);
    // The value is read before the guard releases the lock, but may be stale once the caller has
    // it.
    return SmartcardExtension->ReaderCapabilities.CurrentState;
}
