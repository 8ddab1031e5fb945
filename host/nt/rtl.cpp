// The run-time library routines that are more than a C library call.
#include <ntddk.h>

SIZE_T RtlCompareMemory(const VOID* Source1, const VOID* Source2, SIZE_T Length) {
    if (Source1 == NULL || Source2 == NULL) return 0;
    const auto* a = static_cast<const UCHAR*>(Source1);
    const auto* b = static_cast<const UCHAR*>(Source2);
    SIZE_T equal = 0;
    while (equal < Length && a[equal] == b[equal]) ++equal;
    return equal;
}

// A counted string's lengths are 16-bit byte counts; a longer source is cut at the last whole
// character that leaves room for the terminator.
VOID RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString) {
    if (DestinationString == NULL) return;
    constexpr SIZE_T kLongest = 0xFFFC;
    SIZE_T bytes = 0;
    if (SourceString != NULL) {
        while (SourceString[bytes / sizeof(WCHAR)] != 0 && bytes < kLongest) bytes += sizeof(WCHAR);
    }
    DestinationString->Length = static_cast<USHORT>(bytes);
    DestinationString->MaximumLength = static_cast<USHORT>(SourceString != NULL ? bytes + sizeof(WCHAR) : 0);
    DestinationString->Buffer = const_cast<PWSTR>(SourceString);
}
