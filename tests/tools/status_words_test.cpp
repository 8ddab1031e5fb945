// The status word decoder and the patterns scripts check status words with.
#include "cards/status_words.h"

#include <gtest/gtest.h>

namespace {

using vk7310::statusWordMatches;
using vk7310::statusWordMeaning;

// SW1 picks the meaning and SW2 can supply a number inside it: 61 10 reports 0x10 = 16 bytes,
// while 61 00 means 256 or more, not zero. For 63 C2 the low digit of SW2 is the number of tries,
// and 63 C1 must give the singular "1 try".
TEST(StatusWords, EachWordReadsAsTheStandardGivesIt) {
    const struct {
        std::uint8_t sw1, sw2;
        const char* meaning;
    } cases[] = {
        {0x90, 0x00, "normal processing"},
        {0x61, 0x10, "normal processing: 16 bytes still available (GET RESPONSE)"},
        {0x61, 0x00, "normal processing: 256 or more bytes still available (GET RESPONSE)"},
        {0x6C, 0x08, "wrong Le field: 8 bytes available"},
        {0x63, 0xC2, "verification failed, 2 tries left"},
        {0x63, 0xC1, "verification failed, 1 try left"},
        {0x69, 0x83, "authentication method blocked"},
        {0x6A, 0x82, "file or application not found"},
        {0x67, 0x00, "wrong length"},
        {0x6D, 0x00, "instruction code not supported or invalid"},
        {0x6E, 0x00, "class not supported"},
        {0x69, 0x99, "command not allowed"},  // undefined in the range: what SW1 says
        {0x62, 0x10, "warning: triggering by the card"},
        {0x91, 0x23, "proprietary (normal processing)"},
        {0x12, 0x34, "not an ISO/IEC 7816-4 status word"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int(c.sw1) << " " << int(c.sw2));
        EXPECT_EQ(statusWordMeaning(c.sw1, c.sw2), c.meaning);
    }
}

// Fixed digits still have to match beside a wildcard: 63CX takes C3 and refuses B3, whose high
// digit differs. Upper and lower case are equal in the digits and in the X.
TEST(StatusWords, PatternsTakeXForAnyDigitAndNothingElse) {
    EXPECT_TRUE(statusWordMatches("9000", 0x90, 0x00));
    EXPECT_FALSE(statusWordMatches("9000", 0x90, 0x01));
    EXPECT_TRUE(statusWordMatches("61XX", 0x61, 0x2A));
    EXPECT_TRUE(statusWordMatches("63cx", 0x63, 0xC3));
    EXPECT_FALSE(statusWordMatches("63CX", 0x63, 0xB3));
    // Too short, too long, not a hex digit, empty and containing a space: a malformed pattern must
    // match nothing.
    for (const char* bad : {"900", "90000", "90G0", "", "9 00"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(vk7310::isStatusWordPattern(bad));
        EXPECT_FALSE(statusWordMatches(bad, 0x90, 0x00));
    }
}

}  // namespace
