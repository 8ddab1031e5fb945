// The cards' bounded unit log: once full it keeps the latest entries, oldest first, however
// often it wrapped, and a clear starts it afresh.
#include "emu/card/unit_log.h"

#include <gtest/gtest.h>

namespace emu {
namespace {

// Entry i carries i bytes of value i, so a stale or shifted entry shows.
void addNumbered(UnitLog& log, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i) {
        const std::vector<std::uint8_t> bytes(i % 7, static_cast<std::uint8_t>(i));
        log.add(i % 2 == 0, bytes);
    }
}

void expectNumbered(const std::vector<UnitLogEntry>& entries, std::size_t from) {
    for (std::size_t k = 0; k < entries.size(); ++k) {
        const std::size_t i = from + k;
        EXPECT_EQ(entries[k], (UnitLogEntry{i % 2 == 0, std::vector<std::uint8_t>(i % 7, static_cast<std::uint8_t>(i))}))
            << "entry " << k;
    }
}

TEST(UnitLog, KeepsTheLatestEntriesOldestFirst) {
    struct Case {
        std::size_t added;
        std::size_t firstKept;
    };
    // Below capacity, exactly full, wrapped part way, wrapped more than once.
    for (const Case c : {Case{3, 0}, Case{5, 0}, Case{7, 2}, Case{13, 8}}) {
        UnitLog log(5);
        addNumbered(log, 0, c.added);
        const auto entries = log.entries();
        ASSERT_EQ(entries.size(), c.added - c.firstKept) << c.added << " added";
        expectNumbered(entries, c.firstKept);
    }
}

TEST(UnitLog, ClearStartsAfreshAndNoCapacityKeepsNothing) {
    UnitLog log(4);
    addNumbered(log, 0, 6);
    log.clear();
    EXPECT_TRUE(log.entries().empty());
    addNumbered(log, 10, 15);
    const auto entries = log.entries();
    ASSERT_EQ(entries.size(), 4u);
    expectNumbered(entries, 11);

    UnitLog none(0);
    addNumbered(none, 0, 3);
    EXPECT_TRUE(none.entries().empty());
}

}  // namespace
}  // namespace emu
