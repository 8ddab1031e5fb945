// Card families are recognised by exact bytes, any-byte positions, either-of-two bytes, and a
// run counted from the end of an ATR of some least length.
#include <gtest/gtest.h>

#include <vector>

#include "async/atr_match.h"

namespace {

// 3B 98 {13|94} 40 ?? ... of 13 bytes, and 3B D6 18 00 81 .. 80 51 00 61 .. .. .. of at least 7.
const ATR_PATTERN kExact = {13, 0, 5, {0x3B, 0x98, ATR_EITHER(0x13, 0x94), 0x40, ATR_ANY}, 0, 0, {}};
const ATR_PATTERN kTail = {0, 7, 5, {0x3B, 0xD6, 0x18, 0x00, 0x81}, 7, 4, {0x80, 0x51, 0x00, 0x61}};

struct Case {
    const ATR_PATTERN* pattern;
    std::vector<UCHAR> atr;
    bool matches;
};

TEST(AtrMatch, PatternsOfBytesAnyEitherAndTail) {
    const Case cases[] = {
        {&kExact, {0x3B, 0x98, 0x13, 0x40, 0x00, 1, 2, 3, 4, 5, 6, 7, 8}, true},
        {&kExact, {0x3B, 0x98, 0x94, 0x40, 0xFF, 1, 2, 3, 4, 5, 6, 7, 8}, true},
        {&kExact, {0x3B, 0x98, 0x95, 0x40, 0x00, 1, 2, 3, 4, 5, 6, 7, 8}, false},  // neither alternative
        {&kExact, {0x3B, 0x98, 0x13, 0x40, 0x00, 1, 2, 3, 4, 5, 6, 7}, false},     // one byte short
        {&kTail, {0x3B, 0xD6, 0x18, 0x00, 0x81, 0x80, 0x51, 0x00, 0x61, 1, 2, 3}, true},
        {&kTail, {0x3B, 0xD6, 0x18, 0x00, 0x81, 0x31, 0x80, 0x51, 0x00, 0x61, 1, 2, 3}, true},
        {&kTail, {0x3B, 0xD6, 0x18, 0x00, 0x81, 0x80, 0x51, 0x00, 0x61, 1, 2}, false},  // tail misplaced
        {&kTail, {0x3B, 0xD6, 0x18, 0x00, 0x81, 0x80}, false},                           // below the least length
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AtrBytesMatch(c.atr.data(), static_cast<ULONG>(c.atr.size()), c.pattern) != FALSE, c.matches)
            << "case of " << c.atr.size() << " bytes";
    }
}

}  // namespace
