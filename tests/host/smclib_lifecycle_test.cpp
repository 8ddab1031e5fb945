// The smart card library's life around a reader: initialising and exiting the record (with the
// pool failing at each allocation), the record surviving the driver's byte-for-byte copy, the
// remove lock across threads, reader link names and event-log entries.
#include <gtest/gtest.h>
#include <smclib.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "nt/clock.h"
#include "nt/event_log.h"
#include "nt/io_manager.h"
#include "nt/pool.h"
#include "nt/verifier.h"
#include "smclib_fixture.h"

namespace {

using smctest::prepareRecord;
using smctest::Record;

// Drives the library against a host kernel whose pool, verifier, symbolic links and event log can
// be inspected, and whose allocations can be made to fail. A record goes through prepareRecord,
// SmartcardInitialize, use, removal of the lock and SmartcardExit, with the lock itself kept in
// the OsData block that initialising allocates. Leaks are found by comparing the count of live
// pool blocks before and after a step. The link and log tests use fixtures that clean up the names
// and entries they leave in the host.
std::size_t livePoolBlocks() {
    return host::pool::liveBlocks().size();
}

TEST(SmartcardLifecycle, InitializeSetsUpTheRecordAndExitUndoesItAnyNumberOfTimes) {
    Record record;
    SMARTCARD_EXTENSION& e = record.extension;
    ASSERT_EQ(record.status, STATUS_SUCCESS);
    // Fatal on null, because the checks below read through OsData and the buffers are filled.
    ASSERT_NE(e.OsData, nullptr);
    ASSERT_NE(e.SmartcardRequest.Buffer, nullptr);
    ASSERT_NE(e.SmartcardReply.Buffer, nullptr);
    EXPECT_EQ(e.OsData->RemoveLock.RefCount, 1) << "the creator's reference";
    EXPECT_FALSE(e.OsData->RemoveLock.Removed);
    EXPECT_EQ(e.OsData->NotificationIrp, nullptr);
    EXPECT_EQ(KeReadStateMutex(&e.OsData->Mutex), 1) << "free";
    EXPECT_EQ(e.T1.IFSD, 254) << "the reader's MaxIFSD";
    EXPECT_EQ(e.T1.IFSC, 32) << "ISO/IEC 7816-3 default";
    // The whole request buffer is usable.
    std::memset(e.SmartcardRequest.Buffer, 0xA5, e.SmartcardRequest.BufferSize);
    // BufferSize is what the library reports after initialising, so a block shorter than it claims
    // would be overrun here.
    std::memset(e.SmartcardReply.Buffer, 0xA5, e.SmartcardReply.BufferSize);

    SmartcardExit(&e);
    EXPECT_EQ(e.OsData, nullptr);
    EXPECT_EQ(e.SmartcardRequest.Buffer, nullptr);
    EXPECT_EQ(e.SmartcardReply.Buffer, nullptr);
    // The pointers cleared by the first exit make this one harmless. The Record's destructor then
    // calls it a third time.
    SmartcardExit(&e);

    // A zeroed record that was never initialised has null pointers throughout, and exit has to
    // accept that as well.
    SMARTCARD_EXTENSION never = {};
    SmartcardExit(&never);
}

TEST(SmartcardLifecycle, BufferSizesBelowTheMinimumAreRaisedToIt) {
    const struct {
        ULONG asked, given;
    } cases[] = {
        {0, MIN_BUFFER_SIZE}, {100, MIN_BUFFER_SIZE}, {MIN_BUFFER_SIZE, MIN_BUFFER_SIZE}, {1024, 1024}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.asked);
        SMARTCARD_EXTENSION e;
        prepareRecord(&e);
        // Must follow prepareRecord, which puts 288 in both sizes.
        e.SmartcardRequest.BufferSize = e.SmartcardReply.BufferSize = c.asked;
        ASSERT_EQ(SmartcardInitialize(&e), STATUS_SUCCESS);
        EXPECT_EQ(e.SmartcardRequest.BufferSize, c.given);
        EXPECT_EQ(e.SmartcardReply.BufferSize, c.given);
        SmartcardExit(&e);
    }
}

TEST(SmartcardLifecycle, AnOlderRecordVersionIsRefusedWithNothingAllocated) {
    const std::size_t before = livePoolBlocks();
    SMARTCARD_EXTENSION e;
    prepareRecord(&e);
    // The version is the only thing wrong with the record, so the refusal has to come from it, and
    // before the first allocation.
    e.Version = SMCLIB_VERSION - 1;
    EXPECT_EQ(SmartcardInitialize(&e), STATUS_UNSUCCESSFUL);
    EXPECT_EQ(e.OsData, nullptr);
    EXPECT_EQ(livePoolBlocks(), before);
}

TEST(SmartcardLifecycle, AnExhaustedPoolAtAnyAllocationLeavesNothingAllocated) {
    // The library allocates OsData, then the request buffer, then the reply buffer; a buffer the
    // pool cannot hold fails the later two, injection the first.
    constexpr ULONG kMoreThanThePool = 0xF0000000;
    const struct {
        const char* name;
        // How many of the next allocations fail; 0 injects nothing and leaves the oversized buffer
        // to cause the failure.
        unsigned inject;
        ULONG requestSize, replySize;
    } cases[] = {
        {"OsData", 1, 288, 288},
        {"request buffer", 0, kMoreThanThePool, 288},
        {"reply buffer", 0, 288, kMoreThanThePool},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::size_t before = livePoolBlocks();
        SMARTCARD_EXTENSION e;
        prepareRecord(&e);
        e.SmartcardRequest.BufferSize = c.requestSize;
        e.SmartcardReply.BufferSize = c.replySize;
        host::pool::failNextAllocations(c.inject);
        EXPECT_EQ(SmartcardInitialize(&e), STATUS_INSUFFICIENT_RESOURCES);
        // The injected failure was used up by this call and cannot spill into the next case.
        EXPECT_EQ(host::pool::pendingFailures(), 0U);
        EXPECT_EQ(e.OsData, nullptr);
        EXPECT_EQ(e.SmartcardRequest.Buffer, nullptr);
        EXPECT_EQ(e.SmartcardReply.Buffer, nullptr);
        // In the reply buffer case two blocks were already allocated by the time of the failure,
        // and both must have been given back.
        EXPECT_EQ(livePoolBlocks(), before);
        // A driver may call exit after a failed initialise; the null pointers give it nothing to
        // free.
        SmartcardExit(&e);
    }
}

// Whether any pointer-sized word of `record` holds an address inside [block, block + size).
bool pointsInto(const SMARTCARD_EXTENSION& record, std::uintptr_t low, std::size_t size) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
    // Steps by pointer alignment, where a stored pointer can begin, and stops while a whole word
    // still fits in the record.
    for (std::size_t at = 0; at + sizeof(std::uintptr_t) <= sizeof(record); at += alignof(void*)) {
        std::uintptr_t word;
        std::memcpy(&word, bytes + at, sizeof(word));
        // The end is exclusive: for a block at 0x1000 of size 0x100, 0x10FF is inside and 0x1100
        // is not.
        if (word >= low && word < low + size) return true;
    }
    return false;
}

TEST(SmartcardLifecycle, ARecordCopiedAfterInitializeWorksOnceTheOriginalIsFreed) {
    // As the driver does: a temporary block, initialised, copied into the device extension and
    // freed. The sanitizer catches any use of the freed block.
    auto temporary = std::make_unique<SMARTCARD_EXTENSION>();
    prepareRecord(temporary.get());
    ASSERT_EQ(SmartcardInitialize(temporary.get()), STATUS_SUCCESS);
    // Kept as a number: the block is freed before it is compared with.
    const auto original = reinterpret_cast<std::uintptr_t>(temporary.get());
    auto copy = std::make_unique<SMARTCARD_EXTENSION>();
    // Ownership of OsData and the two buffers moves with the bytes. Only the copy is exited;
    // exiting the original as well would free blocks that the copy still uses.
    std::memcpy(copy.get(), temporary.get(), sizeof(SMARTCARD_EXTENSION));
    temporary.reset();
    SMARTCARD_EXTENSION& e = *copy;

    EXPECT_FALSE(pointsInto(e, original, sizeof(SMARTCARD_EXTENSION)));
    // The lock works through the copied OsData pointer, which leads to pool memory and not to the
    // freed record.
    EXPECT_EQ(SmartcardAcquireRemoveLock(&e), STATUS_SUCCESS);
    SmartcardReleaseRemoveLock(&e);
    const std::vector<UCHAR> atr = {0x3B, 0x02, 0x14, 0x50};
    std::memcpy(e.CardCapabilities.ATR.Buffer, atr.data(), atr.size());
    e.CardCapabilities.ATR.Length = static_cast<UCHAR>(atr.size());
    EXPECT_EQ(SmartcardUpdateCardCapabilities(&e), STATUS_SUCCESS);
    // Fl is 1 for this ATR, so the entry read through the copy must be the one with F = 372.
    EXPECT_EQ(e.CardCapabilities.ClockRateConversion[e.CardCapabilities.Fl].F, 372U);
    // A pointer into the record itself would go stale the next time the record was copied.
    EXPECT_FALSE(pointsInto(e, reinterpret_cast<std::uintptr_t>(copy.get()), sizeof(SMARTCARD_EXTENSION))) << "nothing points into the record";
    SmartcardReleaseRemoveLockAndWait(&e);
    SmartcardExit(&e);
}

TEST(SmartcardRemoveLock, ReferencesCountFromTheCreatorsOneAndRemovalRefusesNewOnes) {
    Record record;
    SMARTCARD_EXTENSION& e = record.extension;
    EXPECT_EQ(SmartcardAcquireRemoveLock(&e), STATUS_SUCCESS);
    EXPECT_EQ(SmartcardAcquireRemoveLock(&e), STATUS_SUCCESS);
    EXPECT_EQ(e.OsData->RemoveLock.RefCount, 3);
    SmartcardReleaseRemoveLock(&e);
    SmartcardReleaseRemoveLock(&e);

    SmartcardReleaseRemoveLockAndWait(&e);  // only the creator's reference: no wait
    // Removal drops the creator's reference as well, so the count goes from 1 to 0.
    EXPECT_EQ(e.OsData->RemoveLock.RefCount, 0);
    EXPECT_EQ(SmartcardAcquireRemoveLock(&e), STATUS_DELETE_PENDING);
    EXPECT_EQ(e.OsData->RemoveLock.RefCount, 0) << "a refused acquire holds nothing";
    SmartcardReleaseRemoveLockAndWait(&e);  // a second call drops nothing more
    EXPECT_EQ(e.OsData->RemoveLock.RefCount, 0);
    // Emptying the list here means that the one violation found below belongs to the unmatched
    // release.
    EXPECT_TRUE(host::verifier::takeViolations().empty());

    SmartcardReleaseRemoveLock(&e);
    const auto found = host::verifier::takeViolations();
    ASSERT_EQ(found.size(), 1U) << "a release without an acquire is a driver fault";
    EXPECT_EQ(found[0].check, host::verifier::Check::BadObject);
}

TEST(SmartcardRemoveLock, RemovalWaitsForTheRequestHeldOnAnotherThread) {
    host::useVirtualClock();
    Record record;
    SMARTCARD_EXTENSION& e = record.extension;
    KEVENT acquired;
    // A notification event stays set, so it does not matter whether the other thread signals
    // before or after the wait begins.
    KeInitializeEvent(&acquired, NotificationEvent, FALSE);
    host::Nanos releasedAt = 0;

    std::thread request([&] {
        EXPECT_EQ(SmartcardAcquireRemoveLock(&e), STATUS_SUCCESS);
        KeSetEvent(&acquired, IO_NO_INCREMENT, FALSE);
        LARGE_INTEGER work;
        // Negative means relative, in units of 100 ns: 50 ms is 50000000 ns, or 500000 units.
        work.QuadPart = -50 * host::kMillisecond / 100;
        KeDelayExecutionThread(KernelMode, FALSE, &work);
        // Read before the release, since the main thread may go on as soon as the reference is
        // dropped.
        releasedAt = host::now();
        SmartcardReleaseRemoveLock(&e);
    });
    // Without this wait, removal could come first and the other thread's acquire would be refused.
    KeWaitForSingleObject(&acquired, Executive, KernelMode, FALSE, NULL);
    SmartcardReleaseRemoveLockAndWait(&e);
    const host::Nanos removedAt = host::now();
    {
        // Covers just the join, which blocks in std::thread and not in one of the kernel wait
        // functions.
        host::ExternalWait joining;
        request.join();
    }
    // Removal began while the request was held and ended at the 50 ms mark, when the request let
    // go.
    EXPECT_EQ(removedAt, 50 * host::kMillisecond);
    EXPECT_EQ(releasedAt, removedAt);
    EXPECT_EQ(SmartcardAcquireRemoveLock(&e), STATUS_DELETE_PENDING);
}

TEST(SmartcardRemoveLock, AcquiresRacingRemovalEitherHoldOrAreRefusedAndRemovalEnds) {
    Record record;
    SMARTCARD_EXTENSION& e = record.extension;
    constexpr int kRounds = 2000;
    std::thread requests([&] {
        for (int i = 0; i < kRounds; ++i) {
            // Only a granted acquire is paired with a release; a refused one holds nothing, and
            // releasing it would upset the count.
            if (SmartcardAcquireRemoveLock(&e) == STATUS_SUCCESS) SmartcardReleaseRemoveLock(&e);
        }
    });
    // No handshake precedes this, so removal may fall before, during or after the loop.
    SmartcardReleaseRemoveLockAndWait(&e);
    {
        host::ExternalWait joining;
        // The thread may still be trying to acquire after removal has returned, so the count is
        // read once it has finished.
        requests.join();
    }
    EXPECT_EQ(e.OsData->RemoveLock.RefCount, 0);
}

// Gives each test a device name and keeps track of the links made through createLink, whose name
// buffers come from the pool and belong to the caller.
class SmartcardLink : public ::testing::Test {
protected:
    void SetUp() override { RtlInitUnicodeString(&device_, u"\\Device\\SmcTestReader"); }
    void TearDown() override {
        for (UNICODE_STRING& name : made_) {
            // The link is deleted first, because its name is read from the buffer freed on the
            // next line.
            IoDeleteSymbolicLink(&name);
            ExFreePool(name.Buffer);
        }
    }

    NTSTATUS createLink(UNICODE_STRING* name) {
        const NTSTATUS status = SmartcardCreateLink(name, &device_);
        // The stored copy shares its Buffer with the caller's string, so a test must not free that
        // buffer unless it also drops the entry from made_.
        if (NT_SUCCESS(status)) made_.push_back(*name);
        return status;
    }

    static std::u16string text(const UNICODE_STRING& name) {
        // Length counts bytes, not characters, and leaves out any terminator.
        return std::u16string(name.Buffer, name.Length / sizeof(WCHAR));
    }

    UNICODE_STRING device_{};
    std::vector<UNICODE_STRING> made_;  // links this test made, deleted and freed at its end
};

TEST_F(SmartcardLink, EachReaderGetsTheFirstFreeNameToTheDevice) {
    UNICODE_STRING taken;
    RtlInitUnicodeString(&taken, u"\\DosDevices\\SCReader0");
    // Occupies number 0, so the library has to start at 1. This name is a literal and not a pool
    // block, which is why it stays out of made_ and is deleted by hand at the end.
    ASSERT_EQ(IoCreateSymbolicLink(&taken, &device_), STATUS_SUCCESS);

    UNICODE_STRING first, second;
    ASSERT_EQ(createLink(&first), STATUS_SUCCESS);
    ASSERT_EQ(createLink(&second), STATUS_SUCCESS);
    EXPECT_EQ(text(first), u"\\DosDevices\\SCReader1");
    EXPECT_EQ(text(second), u"\\DosDevices\\SCReader2");
    // The name has 21 characters, so Length is 42 and index 21 is the character just past it.
    EXPECT_EQ(first.Buffer[first.Length / sizeof(WCHAR)], 0) << "terminated for whoever prints it";
    bool found = false;
    for (const auto& link : host::io::symbolicLinks()) {
        if (link.name == u"\\DosDevices\\SCReader1") found = link.target == u"\\Device\\SmcTestReader";
    }
    EXPECT_TRUE(found);
    EXPECT_EQ(IoDeleteSymbolicLink(&taken), STATUS_SUCCESS);
}

TEST_F(SmartcardLink, WithEveryNameTakenOrNoPoolNoLinkAndNoBufferIsLeft) {
    for (int i = 0; i < MAXIMUM_SMARTCARD_READERS; ++i) {
        UNICODE_STRING name;
        ASSERT_EQ(createLink(&name), STATUS_SUCCESS);
    }
    const std::size_t before = livePoolBlocks();
    UNICODE_STRING eleventh;
    // Called directly and not through createLink, so that the output string can be examined after
    // the failure.
    EXPECT_EQ(SmartcardCreateLink(&eleventh, &device_), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(eleventh.Buffer, nullptr);
    EXPECT_EQ(livePoolBlocks(), before);

    // Frees one name, so that the next attempt can fail only for want of pool and not for want of
    // a name.
    IoDeleteSymbolicLink(&made_.back());
    ExFreePool(made_.back().Buffer);
    // Keeps TearDown from deleting and freeing the same name again.
    made_.pop_back();
    host::pool::failNextAllocations(1);
    UNICODE_STRING unlucky;
    EXPECT_EQ(SmartcardCreateLink(&unlucky, &device_), STATUS_INSUFFICIENT_RESOURCES);
    EXPECT_EQ(unlucky.Buffer, nullptr);
    // One less than before: the buffer freed above is gone, and the failed call added none.
    EXPECT_EQ(livePoolBlocks(), before - 1);
}

// Has the same name as the library function, so the tests call that function with a leading :: to
// reach it. The log is shared by the whole process and is therefore cleared on both sides of each
// test.
class SmartcardLogError : public ::testing::Test {
protected:
    void SetUp() override { host::eventlog::clear(); }
    void TearDown() override { host::eventlog::clear(); }
    int object_ = 0;  // any driver or device object will do for the log
};

TEST_F(SmartcardLogError, AnEntryCarriesTheMessageIdTheInsertionAndTheDumpWord) {
    UNICODE_STRING insertion;
    RtlInitUnicodeString(&insertion, u"SCReader3");
    ::SmartcardLogError(&object_, static_cast<NTSTATUS>(0xC0040002), &insertion, 0x12345678);
    ::SmartcardLogError(&object_, static_cast<NTSTATUS>(0xC0040003), NULL, 7);

    const auto entries = host::eventlog::entries();
    ASSERT_EQ(entries.size(), 2U);
    EXPECT_EQ(entries[0].object, &object_);
    EXPECT_EQ(entries[0].errorCode, 0xC0040002U);
    ASSERT_EQ(entries[0].strings.size(), 1U);
    EXPECT_EQ(entries[0].strings[0], "SCReader3");
    ASSERT_EQ(entries[0].dumpData.size(), sizeof(ULONG));
    ULONG dump;
    // The dump data is a run of bytes, so the word is copied out and not read through a cast
    // pointer.
    std::memcpy(&dump, entries[0].dumpData.data(), sizeof(dump));
    EXPECT_EQ(dump, 0x12345678U);
    // A null insertion gives no string at all, not an empty one.
    EXPECT_TRUE(entries[1].strings.empty());
}

TEST_F(SmartcardLogError, AnInsertionTooLongForAnEntryIsCutAndNoEntryMeansNothingLogged) {
    const std::u16string longText(400, u'x');
    UNICODE_STRING insertion;
    RtlInitUnicodeString(&insertion, longText.c_str());
    ::SmartcardLogError(&object_, STATUS_IO_TIMEOUT, &insertion, 0);
    auto entries = host::eventlog::entries();
    ASSERT_EQ(entries.size(), 1U);
    ASSERT_EQ(entries[0].strings.size(), 1U);
    EXPECT_GT(entries[0].strings[0].size(), 0U);
    EXPECT_LT(entries[0].strings[0].size(), longText.size());
    // What remains is a clean prefix of the text, with no stray characters at the cut.
    EXPECT_EQ(entries[0].strings[0], std::string(entries[0].strings[0].size(), 'x'));

    // The first call below meets the failed allocation and the second has no object to log
    // against. Both must return quietly, leaving the count at 1.
    host::pool::failNextAllocations(1);
    ::SmartcardLogError(&object_, STATUS_IO_TIMEOUT, &insertion, 0);
    ::SmartcardLogError(NULL, STATUS_IO_TIMEOUT, &insertion, 0);
    EXPECT_EQ(host::eventlog::entries().size(), 1U);
}

}  // namespace
