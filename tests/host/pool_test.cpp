// The kernel pool: per-tag accounting, fault injection, the frees the verifier rejects, and
// the leak check between tests.
#include "nt/pool.h"

#include <gtest/gtest.h>
#include <ntddk.h>

#include <cstdint>
#include <vector>

#include "nt/verifier.h"

namespace {

using host::verifier::Check;

// Checks the pool's bookkeeping: what is counted per tag, which frees are refused, and how leaks
// are found. The tests allocate and free through the kernel calls, then read the result through
// host::pool and the verifier. Expected counts are absolute, so each test relies on starting with
// fresh statistics and no live blocks.
const ULONG kTagA = NT_POOL_TAG('V', 'K', 'P', 'L');
const ULONG kTagB = NT_POOL_TAG('T', 's', 't', 'B');

// Taking the reports also clears them, so successive checks in a test see just what happened in
// between.
std::vector<Check> takeChecks() {
    std::vector<Check> checks;
    for (const auto& v : host::verifier::takeViolations()) checks.push_back(v.check);
    return checks;
}

TEST(KernelPool, StatisticsFollowAllocationsAndFreesPerTag) {
    PVOID a1 = ExAllocatePoolWithTag(NonPagedPool, 24, kTagA);
    PVOID a2 = ExAllocatePoolWithTag(PagedPool, 100, kTagA);
    PVOID b = ExAllocatePoolWithTag(NonPagedPool, 7, kTagB);
    ASSERT_TRUE(a1 && a2 && b);
    ExFreePoolWithTag(a1, kTagA);

    const host::pool::TagStats sa = host::pool::stats(kTagA);
    EXPECT_EQ(sa.attempts, 2u);
    EXPECT_EQ(sa.frees, 1u);
    EXPECT_EQ(sa.liveBlocks, 1u);
    // The 24-byte block is freed, so the 100 bytes of a2 remain; attempts still counts both
    // allocations.
    EXPECT_EQ(sa.liveBytes, 100u);
    EXPECT_EQ(host::pool::stats(kTagB).liveBytes, 7u);
    const auto live = host::pool::liveBlocks();
    ASSERT_EQ(live.size(), 2u);
    EXPECT_EQ(live[0].address, a2) << "in allocation order";
    EXPECT_EQ(live[1].tag, kTagB);
    EXPECT_EQ(host::pool::tagName(kTagA), "VKPL");

    // A free without a tag also works on blocks allocated with one.
    ExFreePool(a2);
    ExFreePool(b);
    EXPECT_EQ(host::pool::stats(kTagA).liveBlocks, 0u);
    EXPECT_TRUE(host::pool::liveBlocks().empty());
    EXPECT_TRUE(takeChecks().empty());
}

TEST(KernelPool, InjectedFailuresAnswerNullAndAreCountedAsFailedAttempts) {
    host::pool::failNextAllocations(2);
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, 16, kTagA), nullptr);
    EXPECT_EQ(ExAllocatePool(NonPagedPool, 16), nullptr);
    // Both injected failures are used up, one by the tagged and one by the untagged call, so the
    // next allocation succeeds.
    EXPECT_EQ(host::pool::pendingFailures(), 0u);
    PVOID p = ExAllocatePoolWithTag(NonPagedPool, 16, kTagA);
    ASSERT_NE(p, nullptr);
    ExFreePool(p);

    // The failed call and the successful one after it. The untagged failure is counted under the
    // tag None instead.
    EXPECT_EQ(host::pool::stats(kTagA).attempts, 2u);
    EXPECT_EQ(host::pool::stats(kTagA).failures, 1u);
    EXPECT_EQ(host::pool::stats(NT_POOL_TAG('N', 'o', 'n', 'e')).failures, 1u);
}

TEST(KernelPool, AnAbsurdSizeFailsAsAnExhaustedPoolWould) {
    // The largest SIZE_T, so any header or rounding added to it would overflow; the request has to
    // fail rather than wrap to a small block.
    EXPECT_EQ(ExAllocatePoolWithTag(NonPagedPool, SIZE_MAX, kTagA), nullptr);
    EXPECT_EQ(host::pool::stats(kTagA).failures, 1u);
}

TEST(KernelPool, FreesOfWhatIsNotALiveBlockAreReportedAndFreeNothing) {
    PVOID live = ExAllocatePoolWithTag(NonPagedPool, 8, kTagA);
    PVOID freed = ExAllocatePoolWithTag(NonPagedPool, 8, kTagA);
    ExFreePool(freed);
    int onTheStack = 0;

    // No allocation comes between the two frees, so the address cannot have been handed out again
    // and is still known as freed.
    ExFreePool(freed);
    EXPECT_EQ(takeChecks(), std::vector<Check>{Check::DoubleFree});
    ExFreePool(&onTheStack);
    EXPECT_EQ(takeChecks(), std::vector<Check>{Check::BadFree});
    ExFreePool(NULL);
    EXPECT_EQ(takeChecks(), std::vector<Check>{Check::BadFree});
    // The address is right but the tag is not, so the block stays live and the correct free below
    // still works.
    ExFreePoolWithTag(live, kTagB);
    EXPECT_EQ(takeChecks(), std::vector<Check>{Check::BadFree});

    EXPECT_EQ(host::pool::stats(kTagA).liveBlocks, 1u) << "the wrongly tagged free left the block alone";
    ExFreePoolWithTag(live, kTagA);
    EXPECT_TRUE(takeChecks().empty());
}

TEST(KernelPool, AllocationsAtTooHighAnIrqlAreReported) {
    struct Case {
        POOL_TYPE type;
        KIRQL irql;
        bool reported;
    };
    // Paged pool may be used up to APC_LEVEL and non-paged pool up to DISPATCH_LEVEL; two cases
    // sit on the limit and two lie above it.
    const Case cases[] = {
        {NonPagedPool, DISPATCH_LEVEL, false},
        {PagedPool, APC_LEVEL, false},
        {PagedPool, DISPATCH_LEVEL, true},
        {NonPagedPool, HIGH_LEVEL, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "type " << c.type << " at IRQL " << int{c.irql});
        KIRQL old;
        KeRaiseIrql(c.irql, &old);
        PVOID p = ExAllocatePoolWithTag(c.type, 8, kTagA);
        // Lowered before the free, so that the allocation alone can cause the report.
        KeLowerIrql(old);
        // The reported allocation must still have given a block: freeing NULL would add a BadFree
        // to the expected single report.
        ExFreePool(p);
        EXPECT_EQ(takeChecks(), c.reported ? std::vector<Check>{Check::IrqlMisuse} : std::vector<Check>{});
    }
}

TEST(KernelPool, TheQuiescentCheckReportsEachLeakOnceAndForgetsIt) {
    PVOID leaked = ExAllocatePoolWithTag(NonPagedPool, 24, kTagA);
    ASSERT_NE(leaked, nullptr);
    host::verifier::checkQuiescent();
    const auto found = host::verifier::takeViolations();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].check, Check::PoolLeak);
    EXPECT_NE(found[0].detail.find("24 bytes"), std::string::npos) << found[0].detail;
    EXPECT_NE(found[0].detail.find("VKPL"), std::string::npos) << found[0].detail;
    // The check drops the block from the live list once reported, so the second check finds
    // nothing and the test must not free it.
    EXPECT_TRUE(host::pool::liveBlocks().empty());

    host::verifier::checkQuiescent();
    EXPECT_TRUE(host::verifier::takeViolations().empty());
}

}  // namespace
