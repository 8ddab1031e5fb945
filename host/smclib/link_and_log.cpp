// The two services the library offers a driver outside request handling: a user-visible name
// for a reader, and entries in the system event log.
//
// Reader names are "\DosDevices\SCReader0" to "\DosDevices\SCReader9": the first one no other
// reader holds. The name's buffer is the caller's to free with ExFreePool once it has deleted
// the link.
#include <smclib.h>

#include <algorithm>

#include "smclib/smclib_internal.h"

namespace {

constexpr char16_t kLinkPrefix[] = u"\\DosDevices\\SCReader";
constexpr USHORT kPrefixChars = sizeof(kLinkPrefix) / sizeof(WCHAR) - 1;
constexpr USHORT kNameChars = kPrefixChars + 1;  // one decimal digit

void forgetName(PUNICODE_STRING name) {
    if (name->Buffer != NULL) ExFreePool(name->Buffer);
    name->Buffer = NULL;
    name->Length = 0;
    name->MaximumLength = 0;
}

bool allocateName(PUNICODE_STRING name) {
    const USHORT bytes = (kNameChars + 1) * sizeof(WCHAR);
    name->Buffer = static_cast<PWSTR>(ExAllocatePoolWithTag(NonPagedPool, bytes, smclib::kPoolTag));
    if (name->Buffer == NULL) return false;
    std::copy_n(kLinkPrefix, kPrefixChars, name->Buffer);
    name->Buffer[kNameChars] = 0;
    name->Length = kNameChars * sizeof(WCHAR);
    name->MaximumLength = bytes;
    return true;
}

// The largest insertion string, in characters, that leaves room for its terminator in an entry.
constexpr ULONG kLargestInsertionChars =
    (ERROR_LOG_MAXIMUM_SIZE - sizeof(IO_ERROR_LOG_PACKET)) / sizeof(WCHAR) - 1;

ULONG insertionChars(PUNICODE_STRING insertion) {
    if (insertion == NULL || insertion->Buffer == NULL) return 0;
    return std::min<ULONG>(insertion->Length / sizeof(WCHAR), kLargestInsertionChars);
}

}  // namespace

NTSTATUS SmartcardCreateLink(PUNICODE_STRING LinkName, PUNICODE_STRING DeviceName) {
    if (LinkName == NULL || DeviceName == NULL) return STATUS_INVALID_PARAMETER;
    LinkName->Buffer = NULL;
    if (!allocateName(LinkName)) {
        forgetName(LinkName);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    for (WCHAR digit = u'0'; digit < u'0' + MAXIMUM_SMARTCARD_READERS; ++digit) {
        LinkName->Buffer[kPrefixChars] = digit;
        const NTSTATUS status = IoCreateSymbolicLink(LinkName, DeviceName);
        if (status == STATUS_OBJECT_NAME_COLLISION) continue;
        if (!NT_SUCCESS(status)) forgetName(LinkName);
        return status;
    }
    // Every reader name is taken.
    forgetName(LinkName);
    return STATUS_OBJECT_NAME_COLLISION;
}

// The entry carries ErrorCode as its message id and final status, DumpData as its one dump
// word and the insertion string, cut to what an entry can hold, as its one string. Nothing is
// logged when no entry can be had: logging must never fail the caller.
VOID SmartcardLogError(PVOID Object, NTSTATUS ErrorCode, PUNICODE_STRING Insertion, ULONG DumpData) {
    if (Object == NULL) return;
    const ULONG chars = insertionChars(Insertion);
    const ULONG stringBytes = chars == 0 ? 0 : (chars + 1) * sizeof(WCHAR);
    const ULONG size = sizeof(IO_ERROR_LOG_PACKET) + stringBytes;
    auto* entry =
        static_cast<PIO_ERROR_LOG_PACKET>(IoAllocateErrorLogEntry(Object, static_cast<UCHAR>(size)));
    if (entry == NULL) return;
    RtlZeroMemory(entry, size);
    entry->ErrorCode = ErrorCode;
    entry->FinalStatus = ErrorCode;
    entry->DumpDataSize = sizeof(ULONG);
    entry->DumpData[0] = DumpData;
    if (chars > 0) {
        auto* text = reinterpret_cast<PWSTR>(reinterpret_cast<PUCHAR>(entry) + sizeof(IO_ERROR_LOG_PACKET));
        std::copy_n(Insertion->Buffer, chars, text);
        text[chars] = 0;
        entry->NumberOfStrings = 1;
        entry->StringOffset = sizeof(IO_ERROR_LOG_PACKET);
    }
    IoWriteErrorLogEntry(entry);
}
