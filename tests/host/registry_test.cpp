// The registry: what RtlQueryRegistryValues hands a driver (direct values, buffers sized by
// their first LONG, strings, query routines), RtlWriteRegistryValue, the refusals at raised
// IRQL, the control interface, and .reg files in and out.
#include "nt/registry.h"

#include <gtest/gtest.h>
#include <ntddk.h>
#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nt/clock.h"
#include "nt/reg_file.h"
#include "nt/verifier.h"

namespace {

namespace reg = host::registry;
using Bytes = std::vector<std::uint8_t>;

// The same key serves both sides of these tests: the control interface takes this UTF-8 path,
// while driver calls reach it as Veskarn relative to RTL_REGISTRY_CONTROL. Changing one spelling
// without the other would make writes and reads miss each other.
const std::string kVeskarn = "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Veskarn";

// Copies the value in the host's byte order, so the result compares directly with the bytes a
// driver's ULONG leaves behind. On a little-endian host 0x1F gives 1F 00 00 00.
Bytes dwordBytes(std::uint32_t value) {
    Bytes b(4);
    std::memcpy(b.data(), &value, 4);
    return b;
}

// Zero-initialising leaves DefaultType at REG_NONE, so a bare direct entry has neither a default
// nor a type demand; tests that want either set the Default fields afterwards. The entry keeps
// only pointers, so the name and the target must outlive the query.
RTL_QUERY_REGISTRY_TABLE directEntry(PCWSTR name, void* target, ULONG flags = 0) {
    RTL_QUERY_REGISTRY_TABLE entry{};
    entry.Flags = RTL_QUERY_REGISTRY_DIRECT | flags;
    entry.Name = const_cast<PWSTR>(name);
    entry.EntryContext = target;
    return entry;
}

// One entry and the terminator.
NTSTATUS queryOne(ULONG relativeTo, PCWSTR path, const RTL_QUERY_REGISTRY_TABLE& entry) {
    // The zeroed second element has no routine, no name and no flags, which ends the table.
    // Without it the query would read past the array.
    RTL_QUERY_REGISTRY_TABLE table[2] = {entry, {}};
    return RtlQueryRegistryValues(relativeTo, path, table, nullptr, nullptr);
}

// A PC Card reader's resources as the bus driver stores them: one I/O range and one interrupt.
Bytes resourceDescriptor() {
    // CM_FULL_RESOURCE_DESCRIPTOR declares room for just one partial descriptor, so with a Count
    // of 2 the second one is appended by hand. That gives 32 bytes for the full structure and 16
    // for the interrupt, 48 in all. Zero-initialisation matters because the whole image is later
    // compared byte for byte, including the bus number and the hex(9) list in the .reg text.
    CM_FULL_RESOURCE_DESCRIPTOR full{};
    full.InterfaceType = PCMCIABus;
    full.PartialResourceList.Version = 1;
    full.PartialResourceList.Revision = 1;
    full.PartialResourceList.Count = 2;
    CM_PARTIAL_RESOURCE_DESCRIPTOR& port = full.PartialResourceList.PartialDescriptors[0];
    port.Type = CmResourceTypePort;
    port.ShareDisposition = CmResourceShareDeviceExclusive;
    port.Flags = 0x11;
    port.u.Port.Start.QuadPart = 0x300;
    port.u.Port.Length = 8;
    CM_PARTIAL_RESOURCE_DESCRIPTOR irq{};
    irq.Type = CmResourceTypeInterrupt;
    irq.ShareDisposition = CmResourceShareDeviceExclusive;
    irq.Flags = 1;
    irq.u.Interrupt.Level = 5;
    irq.u.Interrupt.Vector = 5;
    irq.u.Interrupt.Affinity = 1;
    Bytes data(sizeof(full) + sizeof(irq));
    std::memcpy(data.data(), &full, sizeof(full));
    std::memcpy(data.data() + sizeof(full), &irq, sizeof(irq));
    return data;
}

// The registry is state shared by the whole process, so it is emptied on both sides of each test.
// A test may therefore count keys or values without allowing for what ran before it, and an early
// return from a failed ASSERT leaves nothing behind.
class Registry : public ::testing::Test {
protected:
    void SetUp() override { reg::clear(); }
    void TearDown() override { reg::clear(); }
};

// ---------------------------------------------------------------------------------------------
// RtlQueryRegistryValues

TEST_F(Registry, DirectDwordEntriesCopyTheWholeValueOrLeaveTheTargetAlone) {
    struct Case {
        const char* what;
        // No optional means the value does not exist, while an empty Bytes means it exists with
        // zero length. Both leave the target alone when there is no default, but they reach that
        // result from different states.
        std::optional<Bytes> stored;
        ULONG flags;
        std::optional<ULONG> fallback;
        NTSTATUS status;
        ULONG expected;
        // Last and with an initialiser, so that rows storing a dword can omit it; only the empty
        // value overrides it, with REG_NONE.
        ULONG storedType = REG_DWORD;
    };
    constexpr ULONG kUntouched = 0xA5A5A5A5;
    // The required row also supplies the default 7 and still expects STATUS_OBJECT_NAME_NOT_FOUND
    // with an untouched target: REQUIRED wins over a default. In the last row the stored 0x1F wins
    // over the default 7.
    const Case cases[] = {
        {"present", dwordBytes(0x1F), 0, std::nullopt, STATUS_SUCCESS, 0x1F},
        {"all ones, read whole", dwordBytes(0xFFFFFFFF), 0, std::nullopt, STATUS_SUCCESS, 0xFFFFFFFF},
        {"empty", Bytes{}, 0, std::nullopt, STATUS_SUCCESS, kUntouched, REG_NONE},
        {"missing", std::nullopt, 0, std::nullopt, STATUS_SUCCESS, kUntouched},
        {"missing but required", std::nullopt, RTL_QUERY_REGISTRY_REQUIRED, 7, STATUS_OBJECT_NAME_NOT_FOUND,
         kUntouched},
        {"missing, with a default", std::nullopt, 0, 7, STATUS_SUCCESS, 7},
        {"present, with a default", dwordBytes(0x1F), 0, 7, STATUS_SUCCESS, 0x1F},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reg::clear();
        // The key has to exist even in the rows that store nothing, because a missing key fails
        // with STATUS_OBJECT_NAME_NOT_FOUND by itself and would hide how a missing value is
        // treated.
        ASSERT_TRUE(reg::createKey(kVeskarn));
        if (c.stored) {
            ASSERT_TRUE(reg::setValue(kVeskarn, "PollInterval", c.storedType, *c.stored));
        }
        struct {
            ULONG value = kUntouched;
            ULONG guard = kUntouched;  // a copy of more than a ULONG lands here
        } target;
        // The entry holds a pointer to this local, so it is declared in the same scope as the
        // query. When the row has no fallback, the Default fields stay zero and this 0 is not
        // used.
        ULONG fallback = c.fallback.value_or(0);
        RTL_QUERY_REGISTRY_TABLE entry = directEntry(u"PollInterval", &target.value, c.flags);
        if (c.fallback) {
            entry.DefaultType = REG_DWORD;
            entry.DefaultData = &fallback;
            entry.DefaultLength = sizeof(fallback);
        }
        EXPECT_EQ(queryOne(RTL_REGISTRY_CONTROL, u"Veskarn", entry), c.status);
        EXPECT_EQ(target.value, c.expected);
        EXPECT_EQ(target.guard, kUntouched);
    }
}

TEST_F(Registry, PathsResolveAbsoluteOrBelowTheControlKeyWithoutRegardToCase) {
    ASSERT_TRUE(reg::setDword(kVeskarn, "PollInterval", 25));
    struct Case {
        ULONG relativeTo;
        PCWSTR path;
    };
    // All five rows name one key. Below the control key a single leading backslash is accepted,
    // whereas a trailing or doubled one is refused in the malformed queries further down.
    const Case cases[] = {
        {RTL_REGISTRY_CONTROL, u"Veskarn"},
        {RTL_REGISTRY_CONTROL, u"VESKARN"},
        {RTL_REGISTRY_CONTROL, u"\\Veskarn"},
        {RTL_REGISTRY_ABSOLUTE, u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Control\\Veskarn"},
        {RTL_REGISTRY_ABSOLUTE, u"\\REGISTRY\\machine\\system\\currentcontrolset\\CONTROL\\veskarn"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.relativeTo << " " << reg::utf8FromUtf16(c.path).value());
        ULONG value = 0;
        // The value name is spelled in another case than the stored PollInterval, so each row
        // checks case folding for the value as well as for the path.
        EXPECT_EQ(queryOne(c.relativeTo, c.path, directEntry(u"pollINTERVAL", &value)), STATUS_SUCCESS);
        EXPECT_EQ(value, 25u);
    }
}

// Each row breaks one thing in an otherwise valid query. All rows share the same target and the
// same UNICODE_STRING, which are checked after every call, so a write made before the refusal
// shows up in the row that caused it.
TEST_F(Registry, MalformedQueriesGetAClearStatusAndTouchNothing) {
    ASSERT_TRUE(reg::setDword(kVeskarn, "PollInterval", 25));
    ASSERT_TRUE(reg::setValue(kVeskarn, "Readers", REG_MULTI_SZ, reg::stringData("R0")));
    constexpr ULONG kUntouched = 0xA5A5A5A5;
    ULONG target = kUntouched;
    UNICODE_STRING text{};
    // 0xD800 is the first half of a surrogate pair and the terminator follows instead of the
    // second half, so the path has no UTF-8 form and cannot be a key name.
    const char16_t loneSurrogate[] = {u'\\', 0xD800, 0};
    struct Case {
        const char* what;
        ULONG relativeTo;
        PCWSTR path;
        RTL_QUERY_REGISTRY_TABLE entry;
        NTSTATUS status;
    };
    // Valid in itself, so the rows that use it fail on their base key or their path alone.
    const RTL_QUERY_REGISTRY_TABLE good = directEntry(u"PollInterval", &target);
    RTL_QUERY_REGISTRY_TABLE neitherRoutineNorDirect = good;
    neitherRoutineNorDirect.Flags = 0;
    // It has neither a routine nor a name, like a terminator, yet the expected status is
    // STATUS_INVALID_PARAMETER and not success: the SUBKEY flag keeps it from being taken for the
    // end of the table.
    RTL_QUERY_REGISTRY_TABLE subkeyWithoutName{};
    subkeyWithoutName.Flags = RTL_QUERY_REGISTRY_SUBKEY;
    // Without a routine, a direct entry without a name would end the table.
    RTL_QUERY_REGISTRY_TABLE directWithoutName = directEntry(nullptr, &target);
    directWithoutName.QueryRoutine = [](PWSTR, ULONG, PVOID, ULONG, PVOID, PVOID) { return STATUS_SUCCESS; };
    // An entry that says its type gets no value that would need another target layout.
    const auto typed = [](PCWSTR name, void* into, ULONG type) {
        // DefaultData stays null. The values these entries name all exist, so DefaultType acts
        // here as a demand on the stored type and not as the source of a default.
        RTL_QUERY_REGISTRY_TABLE entry = directEntry(name, into);
        entry.DefaultType = type;
        return entry;
    };
    ASSERT_TRUE(reg::setString(kVeskarn, "Text", "12"));
    // The eight bytes are stored as REG_BINARY. Copied into the four-byte target they would
    // overrun it, which is why a query that states REG_DWORD has to be refused before anything is
    // copied.
    ASSERT_TRUE(reg::setBinary(kVeskarn, "Long", Bytes(8, 0x96)));
    const Case cases[] = {
        {"missing key", RTL_REGISTRY_ABSOLUTE, u"\\Registry\\Machine\\SYSTEM\\Missing", good,
         STATUS_OBJECT_NAME_NOT_FOUND},
        {"missing key below control", RTL_REGISTRY_CONTROL, u"Missing", good, STATUS_OBJECT_NAME_NOT_FOUND},
        {"no such root", RTL_REGISTRY_ABSOLUTE, u"\\Registry\\Elsewhere", good, STATUS_OBJECT_NAME_NOT_FOUND},
        {"services base", RTL_REGISTRY_SERVICES, u"Veskarn", good, STATUS_INVALID_PARAMETER},
        {"user base", RTL_REGISTRY_USER, u"Veskarn", good, STATUS_INVALID_PARAMETER},
        {"no absolute path", RTL_REGISTRY_ABSOLUTE, nullptr, good, STATUS_INVALID_PARAMETER},
        {"relative path as absolute", RTL_REGISTRY_ABSOLUTE, u"Registry\\Machine", good,
         STATUS_OBJECT_NAME_INVALID},
        {"trailing backslash", RTL_REGISTRY_CONTROL, u"Veskarn\\", good, STATUS_OBJECT_NAME_INVALID},
        {"doubled backslash", RTL_REGISTRY_ABSOLUTE, u"\\Registry\\\\Machine", good,
         STATUS_OBJECT_NAME_INVALID},
        {"unpaired surrogate", RTL_REGISTRY_ABSOLUTE, loneSurrogate, good, STATUS_OBJECT_NAME_INVALID},
        {"direct without a name", RTL_REGISTRY_CONTROL, u"Veskarn", directWithoutName,
         STATUS_INVALID_PARAMETER},
        {"a string for a dword", RTL_REGISTRY_CONTROL, u"Veskarn", typed(u"Text", &target, REG_DWORD),
         STATUS_OBJECT_TYPE_MISMATCH},
        {"eight bytes for a dword", RTL_REGISTRY_CONTROL, u"Veskarn", typed(u"Long", &target, REG_DWORD),
         STATUS_OBJECT_TYPE_MISMATCH},
        {"a dword for a string", RTL_REGISTRY_CONTROL, u"Veskarn", typed(u"PollInterval", &text, REG_SZ),
         STATUS_OBJECT_TYPE_MISMATCH},
        {"direct without a target", RTL_REGISTRY_CONTROL, u"Veskarn", directEntry(u"PollInterval", nullptr),
         STATUS_INVALID_PARAMETER},
        {"named entry with no routine", RTL_REGISTRY_CONTROL, u"Veskarn", neitherRoutineNorDirect,
         STATUS_INVALID_PARAMETER},
        {"subkey without a name", RTL_REGISTRY_CONTROL, u"Veskarn", subkeyWithoutName,
         STATUS_INVALID_PARAMETER},
        {"multi-string direct without NOEXPAND", RTL_REGISTRY_CONTROL, u"Veskarn",
         directEntry(u"Readers", &text), STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(queryOne(c.relativeTo, c.path, c.entry), c.status);
        EXPECT_EQ(target, kUntouched);
        EXPECT_EQ(text.Buffer, nullptr);
    }
    // A null table is refused outright, unlike a table that holds nothing but its terminator.
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_CONTROL, u"Veskarn", nullptr, nullptr, nullptr),
              STATUS_INVALID_PARAMETER);
}

// Data that is neither a string nor of ULONG size needs the caller to say how much room there is.
// The first LONG of the buffer carries that size, and its sign selects the layout: negative for
// the bare data, positive for a length and type header followed by the data.
TEST_F(Registry, ResourceDescriptorsFillABufferSizedByItsNegativeFirstLong) {
    const Bytes descriptor = resourceDescriptor();
    ASSERT_EQ(descriptor.size(), 48u);
    ASSERT_TRUE(reg::setValue(kVeskarn, "Resources", REG_FULL_RESOURCE_DESCRIPTOR, descriptor));
    struct Case {
        LONG room;
        NTSTATUS status;
    };
    // The descriptor takes 48 bytes, so 48 fits exactly, 47 is one byte short, and 4 leaves a
    // buffer whose whole stated room is the size field itself.
    const Case cases[] = {{48, STATUS_SUCCESS},
                          {64, STATUS_SUCCESS},
                          {47, STATUS_BUFFER_TOO_SMALL},
                          {4, STATUS_BUFFER_TOO_SMALL}};
    constexpr std::uint8_t kFill = 0xEE;
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "room " << c.room);
        Bytes buffer(static_cast<std::size_t>(c.room) + 8, kFill);  // 8 bytes beyond the room must stay
        const LONG head = -c.room;
        // The size goes in through memcpy because the buffer is a plain byte vector. It occupies
        // the first four bytes of the room and is overwritten by the data on success.
        std::memcpy(buffer.data(), &head, sizeof(head));
        // Taken after the size is written, so the comparison on failure also requires that the
        // first LONG still holds the caller's size. A caller may retry without setting it again,
        // but learns nothing about the size needed.
        const Bytes before = buffer;
        ASSERT_EQ(queryOne(RTL_REGISTRY_CONTROL, u"Veskarn", directEntry(u"Resources", buffer.data())),
                  c.status);
        if (c.status != STATUS_SUCCESS) {
            EXPECT_EQ(buffer, before);
            continue;
        }
        EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 48), descriptor);
        // Covers the unused room as well as the 8 bytes beyond it. With room 64 the buffer has 72
        // bytes, and the last 24 must still hold the fill byte.
        EXPECT_EQ(Bytes(buffer.begin() + 48, buffer.end()), Bytes(buffer.size() - 48, kFill));
        // This structure is 32 bytes long, so the copy takes the header and the port descriptor;
        // the interrupt that follows is covered by the byte comparison above.
        CM_FULL_RESOURCE_DESCRIPTOR read;
        std::memcpy(&read, buffer.data(), sizeof(read));
        EXPECT_EQ(read.PartialResourceList.Count, 2u);
        // Copied into an aligned local first because EXPECT_EQ binds its arguments by reference,
        // and a reference to a 64-bit field that is aligned to only 4 bytes would not be valid.
        const LONGLONG start =
            read.PartialResourceList.PartialDescriptors[0].u.Port.Start.QuadPart;  // 4-aligned
        EXPECT_EQ(start, 0x300);
    }

    // A positive size asks for the length and the type ahead of the data.
    Bytes buffer(8 + 48, kFill);
    // The 56 bytes cover a ULONG length, a ULONG type and the 48 bytes of data, so the data starts
    // at offset 8. The length read back is that of the data alone, 48, without the header.
    const LONG head = 8 + 48;
    std::memcpy(buffer.data(), &head, sizeof(head));
    ASSERT_EQ(queryOne(RTL_REGISTRY_CONTROL, u"Veskarn", directEntry(u"Resources", buffer.data())),
              STATUS_SUCCESS);
    ULONG length, type;
    std::memcpy(&length, buffer.data(), 4);
    std::memcpy(&type, buffer.data() + 4, 4);
    EXPECT_EQ(length, 48u);
    EXPECT_EQ(type, static_cast<ULONG>(REG_FULL_RESOURCE_DESCRIPTOR));
    EXPECT_EQ(Bytes(buffer.begin() + 8, buffer.end()), descriptor);
}

// The buffer pointer decides who supplies the memory: null asks the query to allocate from pool,
// anything else is filled up to MaximumLength. Sizes are in bytes throughout, while the text is in
// 2-byte characters.
TEST_F(Registry, StringsFillAUnicodeStringOrGetAPoolBufferWhenItHasNone) {
    ASSERT_TRUE(reg::setString(kVeskarn, "Name", "Veskarn 7310"));  // 12 characters
    const std::u16string expected = u"Veskarn 7310";
    struct Case {
        const char* what;
        PCWSTR name;
        USHORT room;  // 0: no buffer
        NTSTATUS status;
    };
    // Twelve characters take 24 bytes and the terminator 2 more. Room for 26 therefore succeeds,
    // and 24 is refused although the text itself would fit, since the result has to be terminated.
    const Case cases[] = {
        {"allocated", u"Name", 0, STATUS_SUCCESS},
        {"exact fit with the terminator", u"Name", 26, STATUS_SUCCESS},
        {"no room for the terminator", u"Name", 24, STATUS_BUFFER_TOO_SMALL},
        {"default of computed length", u"Missing", 0, STATUS_SUCCESS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // One character more than the room, so the vector is not empty even for room 0 and
        // storage[0] can be inspected. For room 26 that makes 14 characters, for room 24 it makes
        // 13.
        std::vector<WCHAR> storage(c.room / 2 + 1, u'#');
        UNICODE_STRING target{0, c.room, c.room ? storage.data() : nullptr};
        RTL_QUERY_REGISTRY_TABLE entry = directEntry(c.name, &target);
        // REG_SZ serves twice: it matches the stored type of Name, and it types the default used
        // for Missing. DefaultLength is left at 0, so the length of the default has to be found
        // from its terminator.
        entry.DefaultType = REG_SZ;
        entry.DefaultData = const_cast<char16_t*>(u"Veskarn 7310");
        ASSERT_EQ(queryOne(RTL_REGISTRY_CONTROL, u"Veskarn", entry), c.status);
        if (c.status != STATUS_SUCCESS) {
            EXPECT_EQ(target.Length, 0u);
            EXPECT_EQ(storage[0], u'#');
            continue;
        }
        ASSERT_NE(target.Buffer, nullptr);
        EXPECT_EQ(std::u16string(target.Buffer, target.Length / 2), expected);
        // Length counts bytes without the terminator: 24 here, so the terminator sits at index 12
        // and MaximumLength must be at least 26.
        EXPECT_EQ(target.Buffer[target.Length / 2], 0) << "terminated";
        EXPECT_GE(target.MaximumLength, target.Length + 2);
        // A buffer the query allocated belongs to the caller and goes back with ExFreePool. In the
        // other successful row Buffer points into the vector, which frees itself and must not
        // reach the pool.
        if (c.room == 0) ExFreePool(target.Buffer);
    }
}

// ---------------------------------------------------------------------------------------------
// Query routines

struct Call {
    std::string name;  // "(null)" for a call without a name
    ULONG type;
    // Holds a copy of the bytes, because the pointer a routine receives is good only while the
    // routine runs.
    Bytes data;
    PVOID context;
    PVOID entryContext;
};

// The query's context argument must point to a vector of Call, which this routine casts back
// without a check; a query that passes a null context needs another routine. Null data is recorded
// as no bytes, so the length is not used with a null pointer. Returning success lets the query go
// on to the next entry.
NTSTATUS record(PWSTR name, ULONG type, PVOID data, ULONG length, PVOID context, PVOID entryContext) {
    auto* calls = static_cast<std::vector<Call>*>(context);
    const auto* bytes = static_cast<const std::uint8_t*>(data);
    calls->push_back({name ? reg::utf8FromUtf16(name).value() : "(null)", type,
                      bytes ? Bytes(bytes, bytes + length) : Bytes{}, context, entryContext});
    return STATUS_SUCCESS;
}

RTL_QUERY_REGISTRY_TABLE routineEntry(PCWSTR name, ULONG flags = 0, PVOID entryContext = nullptr) {
    RTL_QUERY_REGISTRY_TABLE entry{};
    entry.QueryRoutine = record;
    entry.Flags = flags;
    entry.Name = const_cast<PWSTR>(name);
    entry.EntryContext = entryContext;
    return entry;
}

// Each string brings its own terminator and one more zero character closes the list, so R0 and R1
// take 6 + 6 + 2 = 14 bytes. An empty string among them would read as the end of the list.
Bytes multiString(std::initializer_list<const char*> strings) {
    Bytes data;
    for (const char* s : strings) {
        const Bytes one = reg::stringData(s);
        data.insert(data.end(), one.begin(), one.end());
    }
    data.insert(data.end(), {0, 0});
    return data;
}

TEST_F(Registry, QueryRoutinesGetEachValueWithTheirContexts) {
    ASSERT_TRUE(reg::setDword(kVeskarn, "PollInterval", 25));
    ASSERT_TRUE(reg::setValue(kVeskarn, "Readers", REG_MULTI_SZ, multiString({"R0", "R1"})));
    ASSERT_TRUE(reg::setValue(kVeskarn, "Image", REG_EXPAND_SZ, reg::stringData("%SystemRoot%\\vk.sys")));
    ULONG fallback = 9;
    int marker = 0;
    std::vector<Call> calls;
    RTL_QUERY_REGISTRY_TABLE withDefault = routineEntry(u"Missing");
    withDefault.DefaultType = REG_DWORD;
    withDefault.DefaultData = &fallback;
    withDefault.DefaultLength = sizeof(fallback);
    // Six calls come from these entries: one for PollInterval, two for Readers split into its
    // strings, one for Readers whole, one for Image and one for the default of Missing.
    // AlsoMissing has neither a value nor a default and is not required, so it is passed over
    // without a call or an error.
    RTL_QUERY_REGISTRY_TABLE table[] = {
        routineEntry(u"pollinterval", 0, &marker),
        routineEntry(u"Readers"),
        routineEntry(u"Readers", RTL_QUERY_REGISTRY_NOEXPAND),
        routineEntry(u"Image"),
        withDefault,
        routineEntry(u"AlsoMissing"),
        {},
    };
    ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_CONTROL, u"Veskarn", table, &calls, nullptr),
              STATUS_SUCCESS);

    ASSERT_EQ(calls.size(), 6u);
    EXPECT_EQ(calls[0].name, "PollInterval") << "the stored name";
    EXPECT_EQ(calls[0].type, static_cast<ULONG>(REG_DWORD));
    EXPECT_EQ(calls[0].data, dwordBytes(25));
    EXPECT_EQ(calls[0].context, &calls);
    EXPECT_EQ(calls[0].entryContext, &marker);
    // A multi-string comes one REG_SZ at a time unless NOEXPAND asks for it whole.
    EXPECT_EQ(calls[1].type, static_cast<ULONG>(REG_SZ));
    EXPECT_EQ(calls[1].data, reg::stringData("R0"));
    EXPECT_EQ(calls[2].data, reg::stringData("R1"));
    EXPECT_EQ(calls[3].type, static_cast<ULONG>(REG_MULTI_SZ));
    EXPECT_EQ(calls[3].data, multiString({"R0", "R1"}));
    EXPECT_EQ(calls[4].type, static_cast<ULONG>(REG_SZ)) << "expanded, with nothing to expand";
    EXPECT_EQ(calls[4].data, reg::stringData("%SystemRoot%\\vk.sys"));
    // No stored name exists for a default, so the routine sees the name from the table entry. The
    // data is the caller's fallback of 9.
    EXPECT_EQ(calls[5].name, "Missing");
    EXPECT_EQ(calls[5].data, dwordBytes(9));
}

TEST_F(Registry, SubkeyEntriesMoveTheQueryBelowTheTopKeyAndTopkeyEntriesBack) {
    ASSERT_TRUE(reg::setDword(kVeskarn, "PollInterval", 25));
    // Power is set before Clock, the reverse of alphabetical order, so the later check on the
    // order of calls can tell insertion order from sorting.
    ASSERT_TRUE(reg::setDword(kVeskarn + "\\Slot0", "Power", 1));
    ASSERT_TRUE(reg::setDword(kVeskarn + "\\Slot0", "Clock", 4));
    std::vector<Call> calls;
    ULONG power = 0, poll = 0, missing = 0xA5;
    // A SUBKEY entry changes the key that the entries after it look in. Power is thus found in
    // Slot0, while PollInterval, which exists only in the top key, is not, and its target keeps
    // 0xA5. TOPKEY moves back, and the same name then yields 25. NOVALUE makes that entry call its
    // routine once without a value, which adds a third call to the two for Power and Clock.
    RTL_QUERY_REGISTRY_TABLE table[] = {
        routineEntry(u"Slot0", RTL_QUERY_REGISTRY_SUBKEY),  // and every value of it
        directEntry(u"Power", &power),
        directEntry(u"PollInterval", &missing),  // not in Slot0
        routineEntry(nullptr, RTL_QUERY_REGISTRY_TOPKEY | RTL_QUERY_REGISTRY_NOVALUE),
        directEntry(u"PollInterval", &poll),
        {},
    };
    ASSERT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_CONTROL, u"Veskarn", table, &calls, nullptr),
              STATUS_SUCCESS);
    EXPECT_EQ(power, 1u);
    EXPECT_EQ(missing, 0xA5u);
    EXPECT_EQ(poll, 25u);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].name, "Power") << "values in the order set";
    EXPECT_EQ(calls[1].name, "Clock");
    EXPECT_EQ(calls[2].name, "(null)");
    EXPECT_EQ(calls[2].type, static_cast<ULONG>(REG_NONE));

    // With REQUIRED a subkey that does not exist ends the query with an error, just as a required
    // value does.
    RTL_QUERY_REGISTRY_TABLE required[] = {
        routineEntry(u"Slot9", RTL_QUERY_REGISTRY_SUBKEY | RTL_QUERY_REGISTRY_REQUIRED),
        {},
    };
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_CONTROL, u"Veskarn", required, &calls, nullptr),
              STATUS_OBJECT_NAME_NOT_FOUND);
}

// Returns a status that the registry calls in these tests do not otherwise produce, so seeing it
// come out of the query proves it was passed through unchanged.
NTSTATUS refuse(PWSTR, ULONG, PVOID, ULONG, PVOID, PVOID) {
    return STATUS_DEVICE_NOT_READY;
}

// Routines run without the registry's lock, so they may use the registry themselves.
NTSTATUS writeBack(PWSTR, ULONG, PVOID data, ULONG length, PVOID, PVOID) {
    // Passes on the bytes the query handed over and writes them as REG_DWORD whatever their type
    // was, so it suits only entries that name a dword. The write goes to another value than the
    // one being read.
    return RtlWriteRegistryValue(RTL_REGISTRY_CONTROL, u"Veskarn", u"Copy", REG_DWORD, data, length);
}

TEST_F(Registry, AFailingRoutineStopsTheQueryWithItsStatus) {
    ASSERT_TRUE(reg::setDword(kVeskarn, "PollInterval", 25));
    ULONG later = 0xA5;
    RTL_QUERY_REGISTRY_TABLE table[] = {
        routineEntry(u"PollInterval"),
        routineEntry(u"PollInterval"),
        directEntry(u"PollInterval", &later),
        {},
    };
    // Both entries start with the recording routine and must be given another before the query
    // runs, because this query passes a null context, which the recording routine would
    // dereference.
    table[0].QueryRoutine = writeBack;
    table[1].QueryRoutine = refuse;
    EXPECT_EQ(RtlQueryRegistryValues(RTL_REGISTRY_CONTROL, u"Veskarn", table, nullptr, nullptr),
              STATUS_DEVICE_NOT_READY);
    EXPECT_EQ(later, 0xA5u);
    // The first routine's write stands although the second one failed: a query that stops early
    // does not undo what its routines have done, it only leaves the later entries unprocessed.
    const std::optional<reg::Value> copy = reg::readValue(kVeskarn, "Copy");
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->data, dwordBytes(25));
}

// ---------------------------------------------------------------------------------------------
// RtlWriteRegistryValue

TEST_F(Registry, WritesCreateTheKeyPathAndReadBack) {
    // Nothing has created this key or the ones above it, so the write itself must build each level
    // from the machine root down.
    const std::string parameters =
        "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\vk7310\\Parameters";
    ULONG threshold = 0x12345678;
    ASSERT_EQ(
        RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE,
                              u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\vk7310\\Parameters",
                              u"Threshold", REG_DWORD, &threshold, sizeof(threshold)),
        STATUS_SUCCESS);
    // The lookup uses lower case, yet the result carries the name as it was first written, since
    // folding applies to comparison and not to storage.
    const std::optional<reg::Value> v = reg::readValue(parameters, "threshold");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->name, "Threshold");
    EXPECT_EQ(v->type, static_cast<std::uint32_t>(REG_DWORD));
    EXPECT_EQ(v->data, dwordBytes(0x12345678));

    // Written again with another type: still one value, in the first name's case.
    const Bytes blob = {1, 2, 3, 4, 5};
    ASSERT_EQ(
        RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE,
                              u"\\registry\\machine\\system\\currentcontrolset\\services\\VK7310\\parameters",
                              u"THRESHOLD", REG_BINARY, const_cast<std::uint8_t*>(blob.data()), 5),
        STATUS_SUCCESS);
    // Path and name were both spelled differently in the second write. A listing, unlike a lookup
    // by name, would show a duplicate key entry or a second value side by side.
    const std::optional<reg::KeyListing> listing = reg::listKey(parameters);
    ASSERT_TRUE(listing);
    ASSERT_EQ(listing->values.size(), 1u);
    EXPECT_EQ(listing->values[0], (reg::Value{"Threshold", REG_BINARY, blob}));

    // This also creates its key, this time relative to the control base, and then reads the value
    // back through the driver's own query and not through the control interface.
    ULONG count = 3, read = 0;
    ASSERT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_CONTROL, u"Veskarn", u"Count", REG_DWORD, &count, 4),
              STATUS_SUCCESS);
    ASSERT_EQ(queryOne(RTL_REGISTRY_CONTROL, u"Veskarn", directEntry(u"Count", &read)), STATUS_SUCCESS);
    EXPECT_EQ(read, 3u);
}

// Writes create missing keys on the way, so a refusal that came too late could leave part of a
// path behind. Comparing the whole machine tree with the snapshot catches that as well as a stray
// value.
TEST_F(Registry, MalformedWritesAreRefusedAndChangeNothing) {
    ASSERT_TRUE(reg::createKey(kVeskarn));
    const std::optional<reg::Tree> before = reg::snapshot(reg::kMachineRoot);
    ULONG value = 1;
    struct Case {
        const char* what;
        ULONG relativeTo;
        PCWSTR path;
        PCWSTR name;
        PVOID data;
        ULONG length;
        NTSTATUS status;
    };
    // The root matters for the status: a well-formed path outside the known roots is reported as
    // not found, since writes do not create new roots. A path of the wrong shape is an invalid
    // name, and an unsupported base, a null name or a length with null data is an invalid
    // parameter.
    const Case cases[] = {
        {"beside the roots", RTL_REGISTRY_ABSOLUTE, u"\\Registry\\Elsewhere\\Key", u"V", &value, 4,
         STATUS_OBJECT_NAME_NOT_FOUND},
        {"the registry's top", RTL_REGISTRY_ABSOLUTE, u"\\Registry", u"V", &value, 4,
         STATUS_OBJECT_NAME_NOT_FOUND},
        {"services base", RTL_REGISTRY_SERVICES, u"vk7310", u"V", &value, 4, STATUS_INVALID_PARAMETER},
        {"relative path as absolute", RTL_REGISTRY_ABSOLUTE, u"SYSTEM\\X", u"V", &value, 4,
         STATUS_OBJECT_NAME_INVALID},
        {"empty component", RTL_REGISTRY_CONTROL, u"Veskarn\\\\X", u"V", &value, 4,
         STATUS_OBJECT_NAME_INVALID},
        {"no value name", RTL_REGISTRY_CONTROL, u"Veskarn", nullptr, &value, 4, STATUS_INVALID_PARAMETER},
        {"length without data", RTL_REGISTRY_CONTROL, u"Veskarn", u"V", nullptr, 4, STATUS_INVALID_PARAMETER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(RtlWriteRegistryValue(c.relativeTo, c.path, c.name, REG_DWORD, c.data, c.length), c.status);
    }
    EXPECT_EQ(reg::snapshot(reg::kMachineRoot), before);
}

TEST_F(Registry, CallsAbovePassiveLevelAreRefusedAndReported) {
    ASSERT_TRUE(reg::setDword(kVeskarn, "PollInterval", 25));
    ULONG target = 0xA5, one = 1;
    KIRQL old;
    // Both calls run while the level is raised, and their statuses are kept in locals to be
    // checked after it is lowered again. An ASSERT that returned in between would leave the thread
    // at DISPATCH_LEVEL for whatever runs next.
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    const NTSTATUS query = queryOne(RTL_REGISTRY_CONTROL, u"Veskarn", directEntry(u"PollInterval", &target));
    const NTSTATUS write =
        RtlWriteRegistryValue(RTL_REGISTRY_CONTROL, u"Veskarn", u"PollInterval", REG_DWORD, &one, 4);
    KeLowerIrql(old);

    EXPECT_EQ(query, STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(write, STATUS_INVALID_DEVICE_STATE);
    EXPECT_EQ(target, 0xA5u);
    // The refused write carried 1, so finding 25 shows that it had no effect and not merely that
    // it returned an error.
    EXPECT_EQ(reg::readValue(kVeskarn, "PollInterval")->data, dwordBytes(25));
    const std::vector<host::verifier::Violation> found = host::verifier::takeViolations();
    // One report for each refused call, in call order. DISPATCH_LEVEL is 2, which is the number
    // the first message has to name.
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].check, host::verifier::Check::IrqlMisuse);
    EXPECT_NE(found[0].detail.find("RtlQueryRegistryValues at IRQL 2"), std::string::npos) << found[0].detail;
    EXPECT_EQ(found[1].check, host::verifier::Check::IrqlMisuse);
    EXPECT_NE(found[1].detail.find("RtlWriteRegistryValue"), std::string::npos) << found[1].detail;
}

// ---------------------------------------------------------------------------------------------
// Control interface

TEST_F(Registry, TheControlInterfaceEditsKeysAndValuesBelowTheRootsOnly) {
    // The three subkeys are created as gamma, Alpha, beta but expected as Alpha, beta, gamma:
    // subkeys are listed by name. Values differ in this, as they keep the order in which they were
    // first set.
    ASSERT_TRUE(reg::setDword(kVeskarn + "\\gamma", "X", 1));
    // HKEY_LOCAL_MACHINE is accepted as another spelling of the machine root. Creating Deep also
    // creates Alpha above it, which the subkey listing relies on.
    ASSERT_TRUE(
        reg::createKey("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Veskarn\\Alpha\\Deep"));
    ASSERT_TRUE(reg::createKey(kVeskarn + "\\beta"));
    ASSERT_TRUE(reg::setString(kVeskarn, "Name", "first"));
    // Replaces the data of the first value and keeps its spelling, so the listing shows Name with
    // the text second, and two values in total instead of three.
    ASSERT_TRUE(reg::setString(kVeskarn, "NAME", "second"));
    ASSERT_TRUE(reg::setBinary(kVeskarn, "", Bytes{7}));

    std::optional<reg::KeyListing> listing = reg::listKey(kVeskarn);
    ASSERT_TRUE(listing);
    EXPECT_EQ(listing->subkeys, (std::vector<std::string>{"Alpha", "beta", "gamma"}));
    ASSERT_EQ(listing->values.size(), 2u);
    EXPECT_EQ(listing->values[0], (reg::Value{"Name", REG_SZ, reg::stringData("second")}));
    EXPECT_EQ(reg::stringText(listing->values[0].data), "second");
    EXPECT_EQ(listing->values[1].name, "") << "the default value";

    EXPECT_TRUE(reg::deleteValue(kVeskarn, "name"));
    EXPECT_FALSE(reg::deleteValue(kVeskarn, "name"));
    // Deleting a key takes its subkeys along, and the path is matched without regard to case. The
    // second attempt returns false, because there is nothing left to delete.
    EXPECT_TRUE(reg::deleteKey(kVeskarn + "\\ALPHA"));
    EXPECT_FALSE(reg::keyExists(kVeskarn + "\\Alpha\\Deep"));
    EXPECT_FALSE(reg::deleteKey(kVeskarn + "\\Alpha"));

    for (const char* outside : {"\\Registry\\Elsewhere\\X", "\\Registry", "SYSTEM\\X", "HKEY_CURRENT_USER\\X",
                                "\\Registry\\Machine\\\\X", "\\Registry\\Machine\\X\\"}) {
        SCOPED_TRACE(outside);
        EXPECT_FALSE(reg::setDword(outside, "V", 1));
        EXPECT_FALSE(reg::createKey(outside));
    }
    // The explicit length of 3 keeps the embedded NUL in the view; a plain literal would stop at
    // it and pass the acceptable name a.
    EXPECT_FALSE(reg::setValue(kVeskarn, std::string_view("a\0b", 3), REG_NONE, {}));
    // 0xC3 opens a two-byte UTF-8 sequence, and an opening parenthesis is not a valid second byte,
    // so the text cannot be converted to the UTF-16 that the registry stores.
    EXPECT_FALSE(reg::setString(kVeskarn, "Bad", "\xC3("));
    EXPECT_FALSE(reg::deleteKey(reg::kMachineRoot));
    EXPECT_FALSE(reg::deleteKey("HKEY_USERS"));

    reg::clear();
    // Clearing removes what lies below the roots but leaves both roots in place, so keys can be
    // created again straight away.
    EXPECT_FALSE(reg::keyExists(kVeskarn));
    EXPECT_TRUE(reg::keyExists(reg::kMachineRoot));
    EXPECT_TRUE(reg::keyExists(reg::kUserRoot));
}

// `levels` keys named K below the machine root.
std::string deepKey(std::size_t levels) {
    // Zero levels gives the root itself, and deepKey(1) is the top of each deeper path, so
    // deleting or exporting that one key covers the whole chain.
    std::string path(reg::kMachineRoot);
    for (std::size_t i = 0; i < levels; ++i) path += "\\K";
    return path;
}

// The limit counts levels below the root key, so 512 keys are allowed and 513 are not. Each way of
// creating a key is tried with the same path: the control interface, a prepared edit, a .reg file
// and a driver's write.
TEST_F(Registry, NoKeyLiesDeeperThanTheLimitWhicheverWayItIsCreated) {
    const std::string deepest = deepKey(reg::kMaxKeyDepth);
    const std::string tooDeep = deepKey(reg::kMaxKeyDepth + 1);
    EXPECT_EQ(reg::pathProblem(deepest), "");
    EXPECT_EQ(reg::pathProblem(tooDeep), "more than 512 levels below its root key");

    EXPECT_FALSE(reg::createKey(tooDeep));
    EXPECT_FALSE(reg::setDword(tooDeep, "V", 1));
    const reg::Edit edit{reg::Edit::Kind::CreateKey, tooDeep, {}, 0, {}};
    EXPECT_FALSE(reg::apply({&edit, 1}));
    const std::string file = "REGEDIT4\n\n[HKEY_LOCAL_MACHINE" + tooDeep.substr(reg::kMachineRoot.size()) + "]\n";
    const reg::RegFileResult loaded = reg::loadRegText(file);
    EXPECT_FALSE(loaded);
    EXPECT_NE(loaded.message.find("line 3: key "), std::string::npos) << loaded.message;
    EXPECT_NE(loaded.message.find("more than 512 levels"), std::string::npos) << loaded.message;
    // Copying char by char into UTF-16 is right only because these paths are plain ASCII.
    const std::u16string wide(tooDeep.begin(), tooDeep.end());
    ULONG value = 1;
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, wide.c_str(), u"V", REG_DWORD, &value, 4),
              STATUS_INVALID_PARAMETER);
    // The answer is an invalid parameter and not a missing name, so the depth is judged before the
    // key is looked up.
    EXPECT_EQ(queryOne(RTL_REGISTRY_ABSOLUTE, wide.c_str(), directEntry(u"V", &value)), STATUS_INVALID_PARAMETER);
    EXPECT_TRUE(reg::listKey(reg::kMachineRoot)->subkeys.empty()) << "nothing was created on the way";

    // Exactly at the limit both the control interface and a driver's write succeed, which shows
    // that the refusals above are not off by one.
    EXPECT_TRUE(reg::setDword(deepest, "V", 1));
    const std::u16string wideDeepest(deepest.begin(), deepest.end());
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_ABSOLUTE, wideDeepest.c_str(), u"W", REG_DWORD, &value, 4),
              STATUS_SUCCESS);
}

// Every walk of the deepest tree (copy, export, read back, delete, clear) runs in a stack far
// smaller than a walk that recursed once per level would need.
TEST_F(Registry, TheDeepestTreeIsWalkedWithoutRecursion) {
    // The worker has too little stack to spend on test assertions, so it only notes results here
    // and the main thread checks them. Each field starts at a failing value, so a step that did
    // not run cannot pass.
    struct Outcome {
        std::size_t keys = 0;
        bool readBack = false;
        bool deleted = false;
        bool cleared = false;
    } outcome;
    // It captures nothing, which lets it convert to the plain function pointer pthread_create
    // takes; the results travel through the void pointer. That points into this test's stack
    // frame, so the thread has to be joined before the results are read or the test returns.
    auto walk = [](void* arg) -> void* {
        auto* out = static_cast<Outcome*>(arg);
        const std::string below = deepKey(1);
        reg::setDword(deepKey(reg::kMaxKeyDepth), "V", 7);
        const std::optional<reg::Tree> tree = reg::snapshot(below);
        out->keys = tree ? tree->keys.size() : 0;
        const std::optional<std::string> text = reg::exportKey(below);
        // Deletion comes before the text is loaded again. Otherwise the comparison in the next
        // step could be met by the old tree, even if loading had done nothing.
        out->deleted = reg::deleteKey(below) && !reg::keyExists(below);
        out->readBack = text && reg::loadRegText(*text) && reg::snapshot(below) == tree;
        reg::clear();
        out->cleared = !reg::keyExists(below);
        return nullptr;
    };
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    // With 16 KiB for 512 levels, a recursive walk would have 32 bytes for each level, less than a
    // call that does any work needs. Such a walk would crash the test here, not fail an
    // expectation. A std::thread offers no way to choose its stack size, hence the pthread calls.
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 16 * 1024), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, walk, &outcome), 0);
    {
        host::ExternalWait wait;
        pthread_join(thread, nullptr);
    }
    pthread_attr_destroy(&attr);
    EXPECT_EQ(outcome.keys, reg::kMaxKeyDepth);
    EXPECT_TRUE(outcome.deleted);
    EXPECT_TRUE(outcome.readBack);
    EXPECT_TRUE(outcome.cleared);
}

// Each thread owns one key and so knows what it should read back, while all of them share the
// parent key and the registry's internal state. A wrong value means that another thread's work got
// into a write or a read.
TEST_F(Registry, ConcurrentWritersAndReadersSeeWholeValues) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 200;
    std::vector<std::thread> threads;
    // One counter per thread: distinct elements of a vector of int may be written concurrently
    // without a lock. They are read only after the joins.
    std::vector<int> torn(kThreads, 0);
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &torn] {
            const std::u16string key = u"Veskarn\\T" + std::u16string(1, static_cast<char16_t>(u'0' + t));
            for (int i = 0; i < kRounds; ++i) {
                // All four bytes are equal, so round 5 writes 0x05050505 and the next one
                // 0x06060606. A value put together from two rounds would have unequal bytes and
                // match neither.
                const ULONG written = 0x01010101u * static_cast<ULONG>(i & 0xFF);
                RtlWriteRegistryValue(RTL_REGISTRY_CONTROL, key.c_str(), u"V", REG_DWORD,
                                      const_cast<ULONG*>(&written), 4);
                ULONG read = 0;
                queryOne(RTL_REGISTRY_CONTROL, key.c_str(), directEntry(u"V", &read));
                if (read != written) ++torn[static_cast<std::size_t>(t)];
                // The result is dropped on purpose; the call is here to walk every thread's key
                // while the others are writing.
                reg::snapshot(kVeskarn);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(torn, std::vector<int>(kThreads, 0));
    // The first write of each thread creates its key under the shared parent, so four subkeys mean
    // that no concurrent creation was lost.
    EXPECT_EQ(reg::listKey(kVeskarn)->subkeys.size(), static_cast<std::size_t>(kThreads));
}

// ---------------------------------------------------------------------------------------------
// .reg files

class RegFile : public Registry {};

// A reader's configuration as a setup tool would write it; the header and the line ends vary.
constexpr const char* kRealisticBody[] = {
    "",
    "; Veskarn 7310 reader settings",
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Veskarn]",
    "@=\"Veskarn 7310 PC Card reader\"",
    "\"PollInterval\"=dword:0000001f",
    "\"Obsolete\"=-",
    "\"Vendor\"=\"Veskarn \\\"Labs\\\" \\\\ Readers\"",
    "\"Readers\"=hex(7):52,00,30,00,00,00,52,00,31,00,00,00,00,00",
    "\"Image\"=hex(2):25,00,53,00,00,00",
    "\"Serial\"=hex:01,02,03,04,05",
    "",
    "[-HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Veskarn\\Stale]",
    "",
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Veskarn\\Slot0]",
    "\"Resources\"=hex(9):08,00,00,00,00,00,00,00,01,00,01,00,02,00,00,00,01,01,11,00,\\",
    "  00,03,00,00,00,00,00,00,08,00,00,00,02,01,01,00,05,00,00,00,05,00,00,00,01,\\",
    "  00,00,00",
    "",
};

// The line end goes before each body line and not after it. The first entry is empty, which gives
// the blank line below the header, and the last is empty too, which makes the text end with a line
// end.
std::string realisticFile(const char* header, const char* lineEnd) {
    std::string text = header;
    for (const char* line : kRealisticBody) text += std::string(lineEnd) + line;
    return text;
}

// Spells out what the file text must turn into. The @ entry is the value with the empty name,
// hex(7) is a multi-string, and the six bytes of hex(2) are the characters % and S with a
// terminator. The list in Slot0 is broken over three lines and must join into the same 48 bytes
// that resourceDescriptor builds.
void expectRealisticContents() {
    EXPECT_EQ(reg::readValue(kVeskarn, "")->data, reg::stringData("Veskarn 7310 PC Card reader"));
    EXPECT_EQ(reg::readValue(kVeskarn, "PollInterval")->data, dwordBytes(0x1F));
    EXPECT_FALSE(reg::readValue(kVeskarn, "Obsolete"));
    EXPECT_EQ(reg::readValue(kVeskarn, "Vendor")->data, reg::stringData("Veskarn \"Labs\" \\ Readers"));
    EXPECT_EQ(*reg::readValue(kVeskarn, "Readers"),
              (reg::Value{"Readers", REG_MULTI_SZ, multiString({"R0", "R1"})}));
    EXPECT_EQ(*reg::readValue(kVeskarn, "Image"),
              (reg::Value{"Image", REG_EXPAND_SZ, reg::stringData("%S")}));
    EXPECT_EQ(reg::readValue(kVeskarn, "Serial")->data, (Bytes{1, 2, 3, 4, 5}));
    EXPECT_FALSE(reg::keyExists(kVeskarn + "\\Stale"));
    EXPECT_EQ(*reg::readValue(kVeskarn + "\\Slot0", "Resources"),
              (reg::Value{"Resources", REG_FULL_RESOURCE_DESCRIPTOR, resourceDescriptor()}));
}

TEST_F(RegFile, ARealisticFileLoadsWithEitherHeaderAndEitherLineEnd) {
    for (const char* header : {"REGEDIT4", "Windows Registry Editor Version 5.00"}) {
        for (const char* lineEnd : {"\n", "\r\n"}) {
            SCOPED_TRACE(::testing::Message() << header << (lineEnd[0] == '\r' ? " CRLF" : " LF"));
            reg::clear();
            // The file deletes this value and the Stale key, so both have to exist first or their
            // absence afterwards would prove nothing. Stale gets a subkey to show that the
            // deletion reaches below it.
            ASSERT_TRUE(reg::setDword(kVeskarn, "Obsolete", 1));
            ASSERT_TRUE(reg::setDword(kVeskarn + "\\Stale\\Deeper", "X", 1));
            const reg::RegFileResult result = reg::loadRegText(realisticFile(header, lineEnd));
            ASSERT_TRUE(result) << result.message;
            expectRealisticContents();
        }
    }

    // What the driver then reads of the resources.
    std::vector<std::uint8_t> buffer(64);
    const LONG head = -64;
    std::memcpy(buffer.data(), &head, sizeof(head));
    // Reads what the last pass of the loop left in the registry. Room 64 is more than the 48 bytes
    // stored, and the interrupt descriptor begins at offset 32, right after the full structure
    // with its one built-in descriptor.
    ASSERT_EQ(queryOne(RTL_REGISTRY_CONTROL, u"Veskarn\\Slot0", directEntry(u"Resources", buffer.data())),
              STATUS_SUCCESS);
    CM_PARTIAL_RESOURCE_DESCRIPTOR irq;
    std::memcpy(&irq, buffer.data() + 32, sizeof(irq));
    EXPECT_EQ(irq.Type, CmResourceTypeInterrupt);
    EXPECT_EQ(irq.u.Interrupt.Vector, 5u);
}

// Loading is all or nothing. The good lines ahead of the fault would add Test and delete Keep, so
// an implementation that applied lines as it read them would leave a tree that differs from the
// snapshot.
TEST_F(RegFile, AMalformedFileIsRefusedWholeByTheLineAtFault) {
    // Lines 1 to 4 are good and would change the registry; the fault follows on line 5.
    const std::string good =
        "REGEDIT4\n"
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\Test]\n"
        "\"Before\"=dword:00000001\n"
        "[-HKEY_LOCAL_MACHINE\\SYSTEM\\Keep]\n";
    // The good text ends with a deleted key, under which no value may stand. Opening a key again
    // lets the later rows reach the fault in the value itself.
    const std::string inKey = good + "[HKEY_LOCAL_MACHINE\\SYSTEM\\Test]\n";  // the fault then on line 6
    struct Case {
        std::string text;
        int line;
        const char* message;
    };
    const Case cases[] = {
        {"REGEDIT5\n[HKEY_LOCAL_MACHINE\\SYSTEM\\Test]\n", 1, "not a registry file"},
        {"", 1, "not a registry file"},
        {"\n" + good, 1, "not a registry file"},
        {good + "[HKEY_LOCAL_MACHINE\\SYSTEM\\Open\n", 5, "key name not closed with ']'"},
        {good + "[HKEY_CURRENT_USER\\Software]\n", 5, "unknown root key 'HKEY_CURRENT_USER'"},
        {good + "[HKEY_LOCAL_MACHINE\\SYSTEM\\\\Twice]\n", 5, "empty key name"},
        {good + "[-HKEY_LOCAL_MACHINE]\n", 5, "a root key cannot be deleted"},
        {good + "junk\n", 5, "unexpected text 'junk'"},
        {good + "\"After\"=dword:00000001\n", 5, "value under a deleted key"},
        {"REGEDIT4\n\n\"Early\"=dword:00000001\n", 3, "value outside any key"},
        {inKey + "\"Bad\"=hex:01,zz,03\n", 6, "bad hex byte 'zz'"},
        {inKey + "\"Bad\"=hex:01,02,\\\n  03,4g\n", 7, "bad hex byte '4g'"},
        {inKey + "\"Bad\"=hex:01,,02\n", 6, "missing hex byte between commas"},
        {inKey + "\"Bad\"=hex:01,02,\n", 6, "hex list ends with ','"},
        {inKey + "\"Bad\"=hex:01,02,\\", 6, "hex list continued past the end of the file"},
        {inKey + "\"Bad\"=hex(zz):00\n", 6, "bad value type 'zz'"},
        {inKey + "\"Bad\"=hex(7:00\n", 6, "value type not closed with ')'"},
        {inKey + "\"Bad\"=hex 01\n", 6, "missing ':' after hex"},
        {inKey + "\"Bad\"=dword:123456789\n", 6, "bad dword '123456789'"},
        {inKey + "\"Bad\"=dword:\n", 6, "bad dword"},
        {inKey + "\"Bad\"=dword:0000001g\n", 6, "bad dword"},
        {inKey + "\"Bad\" dword:00000001\n", 6, "missing '=' after the value name"},
        {inKey + "\"Bad=dword:00000001\n", 6, "string not closed"},
        {inKey + "\"Bad\"=\"open\n", 6, "string not closed"},
        {inKey + "\"Bad\"=\"a\\n\"\n", 6, "unknown escape '\\n'"},
        {inKey + "\"Bad\"=\"a\" b\n", 6, "unexpected text 'b' after the string"},
        {inKey + "\"Bad\"=text\n", 6, "unknown value data 'text'"},
        {inKey + "\"Bad\"=\"\xC3(\"\n", 6, "not UTF-8 text"},
        {inKey + std::string("\"Bad\"=\"a\0b\"\n", 12), 6, "NUL character"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        reg::clear();
        // Gives the delete line in the good text something to remove. The value inside also makes
        // sure that the snapshot comparison would notice the key being deleted and created again
        // empty.
        ASSERT_TRUE(reg::setDword("\\Registry\\Machine\\SYSTEM\\Keep", "Kept", 1));
        const std::optional<reg::Tree> before = reg::snapshot(reg::kMachineRoot);
        const reg::RegFileResult result = reg::loadRegText(c.text);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.line, c.line);
        // Searching backwards from position 0 can match only at the start, so this requires the
        // message to begin with the line number and not merely to contain it.
        EXPECT_EQ(result.message.rfind("line " + std::to_string(c.line) + ": ", 0), 0u) << result.message;
        EXPECT_NE(result.message.find(c.message), std::string::npos) << result.message;
        EXPECT_EQ(reg::snapshot(reg::kMachineRoot), before);
    }
}

TEST_F(RegFile, AnExportedKeyReadsBackToTheSameTree) {
    ASSERT_TRUE(reg::loadRegText(realisticFile("REGEDIT4", "\n")));
    // Values a quoted string or a dword cannot show exactly, and a long list that must wrap.
    ASSERT_TRUE(reg::setValue(kVeskarn, "Unterminated", REG_SZ, Bytes{'a', 0, 'b', 0}));
    // A quoted string has to stay on one line, so text with a line break needs the hex form to
    // survive the round trip.
    ASSERT_TRUE(reg::setValue(kVeskarn, "Two lines", REG_SZ, reg::stringData("a\nb")));
    // The dword form stands for four bytes. Three bytes written that way would come back as four,
    // so they are expected as hex(4):01,02,03.
    ASSERT_TRUE(reg::setValue(kVeskarn, "Short dword", REG_DWORD, Bytes{1, 2, 3}));
    ASSERT_TRUE(reg::setValue(kVeskarn, "Nothing", REG_NONE, {}));
    // Two hundred bytes at three characters each make about 600 characters, far beyond one line,
    // so the list must be continued. The name holds a quote and a backslash, which both need
    // escaping.
    ASSERT_TRUE(reg::setValue(kVeskarn, "Quote\" and \\", REG_BINARY, Bytes(200, 0xAB)));
    ASSERT_TRUE(reg::setString(kVeskarn, "Käse", "Grüße"));
    // A key without values still needs its own bracketed line, or it would vanish on the way
    // through the file.
    ASSERT_TRUE(reg::createKey(kVeskarn + "\\Empty"));
    const std::optional<reg::Tree> before = reg::snapshot(kVeskarn);
    const std::optional<std::string> exported = reg::exportKey(kVeskarn);
    ASSERT_TRUE(before && exported);

    // Apart from the header, which comes first, each text begins and ends with a newline, so it
    // matches a whole line and not just part of a longer one.
    for (const char* line :
         {"Windows Registry Editor Version 5.00\n",
          "\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Veskarn]\n",
          "\n@=\"Veskarn 7310 PC Card reader\"\n", "\n\"PollInterval\"=dword:0000001f\n",
          "\n\"Vendor\"=\"Veskarn \\\"Labs\\\" \\\\ Readers\"\n", "\n\"Unterminated\"=hex(1):61,00,62,00\n",
          "\n\"Short dword\"=hex(4):01,02,03\n", "\n\"Nothing\"=hex(0):\n",
          "\n[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Control\\Veskarn\\Empty]\n"}) {
        EXPECT_NE(exported->find(line), std::string::npos) << line << "\nin\n" << *exported;
    }
    // Measures each line without its newline; wrapped hex lists have to stay within 80 bytes,
    // including the continuation backslash.
    std::size_t start = 0;
    for (std::size_t end; (end = exported->find('\n', start)) != std::string::npos; start = end + 1)
        EXPECT_LE(end - start, 80u) << exported->substr(start, end - start);

    // Without this the old tree would still be there, and a value missing from the export would go
    // unnoticed.
    ASSERT_TRUE(reg::deleteKey(kVeskarn));
    const reg::RegFileResult result = reg::loadRegText(*exported);
    ASSERT_TRUE(result) << result.message;
    EXPECT_EQ(reg::snapshot(kVeskarn), before);
    // Exporting the rebuilt key gives the identical text, so the order of values and keys survives
    // the round trip as well as their contents.
    EXPECT_EQ(reg::exportKey(kVeskarn), exported);
    EXPECT_FALSE(reg::exportKey(kVeskarn + "\\Missing"));
}

TEST_F(RegFile, FilesMayBeUtf16WithAByteOrderMark) {
    const std::string path = ::testing::TempDir() + "vk7310_registry_test.reg";
    const std::u16string text =
        u"Windows Registry Editor Version 5.00\r\n\r\n[HKEY_USERS\\Reader]\r\n\"Name\"=\"Grüße\"\r\n";
    {
        // Binary mode keeps the carriage returns and the raw UTF-16 bytes as they are. The block
        // closes the stream, and so flushes it, before the file is loaded.
        std::ofstream out(path, std::ios::binary);
        out << "\xFF\xFE";
        // Writes the low byte first, to agree with the FF FE mark: ü, U+00FC, becomes FC 00.
        for (char16_t unit : text) out << static_cast<char>(unit & 0xFF) << static_cast<char>(unit >> 8);
    }
    const reg::RegFileResult result = reg::loadRegFile(path);
    // Removed before the first assertion, so a failed load does not leave the file behind. The
    // missing-file check below then uses the same path, now known not to exist.
    std::remove(path.c_str());
    ASSERT_TRUE(result) << result.message;
    // HKEY_USERS in the file and the User root in this path are the same key. The expected bytes
    // come from UTF-8 text, so the comparison also covers the conversion of the umlauts.
    EXPECT_EQ(reg::readValue("\\Registry\\User\\Reader", "Name")->data, reg::stringData("Grüße"));

    const reg::RegFileResult missing = reg::loadRegFile(path);
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.line, 0);
    EXPECT_NE(missing.message.find("cannot read"), std::string::npos) << missing.message;
}

}  // namespace
