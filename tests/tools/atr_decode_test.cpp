// The ATR decoder: real-shaped answers to reset field by field and in one line, and the
// malformed ones decoded as far as they go with the problem named.
#include "cards/atr_decode.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "cards/hex.h"

namespace vk7310 {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Turns a hex literal of a test into bytes. A literal that does not parse fails the test but does
// not stop it: the caller goes on with an empty vector, so later mismatches may only follow from
// that first failure.
std::vector<std::uint8_t> bytes(const char* hex) {
    std::string error;
    auto parsed = parseHex(hex, &error);
    EXPECT_TRUE(parsed) << error;
    return parsed.value_or(std::vector<std::uint8_t>{});
}

// Flattens the decoder's result into name and value pairs, so that a whole ATR is compared with
// one == and a failure prints both lists. The order of the fields is part of the comparison.
Fields decoded(const char* hex) {
    Fields fields;
    for (const AtrField& field : decodeAtr(bytes(hex))) fields.emplace_back(field.name, field.value);
    return fields;
}

// One ATR with its two expected renderings: `fields` lists what decodeAtr gives, in order, and
// `summary` is the whole line from atrSummary.
struct AtrCase {
    const char* label;
    const char* atr;
    Fields fields;
    const char* summary;
};

// T0 and each TD carry two halves: in T0 = F2 the high half F announces TA1, TB1, TC1 and TD1, and
// the low half gives 2 historical bytes. TCK is the exclusive or of the bytes from T0 on: 80 ^ 81
// ^ 31 ^ FE ^ 45 = 8B, so the row ending in 8A is wrong. An ATR offering T=0 alone has no TCK.
// Keep these sums right when changing a row, or a different message is produced.
const AtrCase kCases[] = {
    {"plain T=0",
     "3B 02 14 50",
     {{"TS", "3B direct convention"},
      {"T0", "02: Y1 none, K 2 historical bytes"},
      {"historical", "14 50"},
      {"TCK", "absent"},
      {"protocols", "T=0"}},
     "direct convention, T=0, Fi 372 Di 1, 2 historical bytes"},
    {"T=0 with every global byte",
     "3B F2 11 00 FF 40 0A 41 42",
     {{"TS", "3B direct convention"},
      {"T0", "F2: Y1 TA1 TB1 TC1 TD1, K 2 historical bytes"},
      {"TA1", "11: Fi 372, Di 1, f max 5 MHz"},
      {"TB1", "00: no Vpp (deprecated byte)"},
      {"TC1", "FF: extra guard time N 255: minimum guard time"},
      {"TD1", "40: T=0, TC2 follows"},
      {"TC2", "0A: waiting time WI 10 (T=0)"},
      {"historical", "41 42 \"AB\""},
      {"TCK", "absent"},
      {"protocols", "T=0"}},
     "direct convention, T=0, Fi 372 Di 1, 2 historical bytes"},
    {"T=1, TCK correct",
     "3B 80 81 31 FE 45 8B",
     {{"TS", "3B direct convention"},
      {"T0", "80: Y1 TD1, K 0 historical bytes"},
      {"TD1", "81: T=1, TD2 follows"},
      {"TD2", "31: T=1, TA3 TB3 follow"},
      {"TA3", "FE: IFSC 254"},
      {"TB3", "45: BWI 4, CWI 5 (T=1)"},
      {"historical", "none"},
      {"TCK", "8B: present, correct"},
      {"protocols", "T=1"}},
     "direct convention, T=1, Fi 372 Di 1, 0 historical bytes"},
    {"T=1, TCK wrong",
     "3B 80 81 31 FE 45 8A",
     {{"TS", "3B direct convention"},
      {"T0", "80: Y1 TD1, K 0 historical bytes"},
      {"TD1", "81: T=1, TD2 follows"},
      {"TD2", "31: T=1, TA3 TB3 follow"},
      {"TA3", "FE: IFSC 254"},
      {"TB3", "45: BWI 4, CWI 5 (T=1)"},
      {"historical", "none"},
      {"TCK", "8A: present, wrong (expected 8B)"},
      {"protocols", "T=1"}},
     "direct convention, T=1, Fi 372 Di 1, 0 historical bytes, TCK wrong"},
    {"inverse convention",
     "3F 24 00 30 42 30 30",
     {{"TS", "3F inverse convention"},
      {"T0", "24: Y1 TB1, K 4 historical bytes"},
      {"TB1", "00: no Vpp (deprecated byte)"},
      {"historical", "30 42 30 30 \"0B00\""},
      {"TCK", "absent"},
      {"protocols", "T=0"}},
     "inverse convention, T=0, Fi 372 Di 1, 4 historical bytes"},
    {"T=0 and T=1 with a class indicator",
     "3B 94 18 80 B1 FE 45 1F 03 54 31 41 42 7C",
     {{"TS", "3B direct convention"},
      {"T0", "94: Y1 TA1 TD1, K 4 historical bytes"},
      {"TA1", "18: Fi 372, Di 12, f max 5 MHz"},
      {"TD1", "80: T=0, TD2 follows"},
      {"TD2", "B1: T=1, TA3 TB3 TD3 follow"},
      {"TA3", "FE: IFSC 254"},
      {"TB3", "45: BWI 4, CWI 5 (T=1)"},
      {"TD3", "1F: T=15, TA4 follows"},
      {"TA4", "03: clock stop not supported, classes A, B"},
      {"historical", "54 31 41 42 \"T1AB\""},
      {"TCK", "7C: present, correct"},
      {"protocols", "T=0, T=1"}},
     "direct convention, T=0, T=1, Fi 372 Di 12, classes A, B, 4 historical bytes"},
    {"class C only, clock stop in state L",
     "3B 80 80 1F 44 5B",
     {{"TS", "3B direct convention"},
      {"T0", "80: Y1 TD1, K 0 historical bytes"},
      {"TD1", "80: T=0, TD2 follows"},
      {"TD2", "1F: T=15, TA3 follows"},
      {"TA3", "44: clock stop in state L, class C"},
      {"historical", "none"},
      {"TCK", "5B: present, correct"},
      {"protocols", "T=0"}},
     "direct convention, T=0, Fi 372 Di 1, class C, 0 historical bytes"},
    {"reserved rate, invalid TS",
     "3C 10 7A",
     {{"TS", "3C invalid"},
      {"T0", "10: Y1 TA1, K 0 historical bytes"},
      {"TA1", "7A: Fi reserved (7), Di reserved (10)"},
      {"historical", "none"},
      {"TCK", "absent"},
      {"protocols", "T=0"}},
     "invalid TS 3C, T=0, Fi reserved (7) Di reserved (10), 0 historical bytes"},
    {"truncated in the interface bytes",
     "3B 80 21",
     {{"TS", "3B direct convention"},
      {"T0", "80: Y1 TD1, K 0 historical bytes"},
      {"TD1", "21: T=1, TB2 follows"},
      {"protocols", "T=1"},
      {"problem", "truncated: TB2 missing"}},
     "direct convention, T=1, Fi 372 Di 1, 0 historical bytes; truncated: TB2 missing"},
    {"truncated in the historical bytes",
     "3B 05 41 42",
     {{"TS", "3B direct convention"},
      {"T0", "05: Y1 none, K 5 historical bytes"},
      {"historical", "41 42 \"AB\""},
      {"protocols", "T=0"},
      {"problem", "truncated: 3 of 5 historical bytes missing"}},
     "direct convention, T=0, Fi 372 Di 1, 2 historical bytes; truncated: 3 of 5 historical bytes missing"},
    {"TCK missing",
     "3B 80 81 31 FE 45",
     {{"TS", "3B direct convention"},
      {"T0", "80: Y1 TD1, K 0 historical bytes"},
      {"TD1", "81: T=1, TD2 follows"},
      {"TD2", "31: T=1, TA3 TB3 follow"},
      {"TA3", "FE: IFSC 254"},
      {"TB3", "45: BWI 4, CWI 5 (T=1)"},
      {"historical", "none"},
      {"TCK", "missing"},
      {"protocols", "T=1"},
      {"problem", "truncated: TCK missing"}},
     "direct convention, T=1, Fi 372 Di 1, 0 historical bytes; truncated: TCK missing"},
    {"bytes after the ATR",
     "3B 02 14 50 00 00",
     {{"TS", "3B direct convention"},
      {"T0", "02: Y1 none, K 2 historical bytes"},
      {"historical", "14 50"},
      {"TCK", "absent"},
      {"protocols", "T=0"},
      {"problem", "2 bytes after the ATR"}},
     "direct convention, T=0, Fi 372 Di 1, 2 historical bytes; 2 bytes after the ATR"},
    {"only TS",
     "3B",
     {{"TS", "3B direct convention"}, {"problem", "truncated: T0 missing"}},
     "direct convention; truncated: T0 missing"},
    {"empty", "", {{"problem", "empty ATR"}}, "empty ATR"},
};

TEST(AtrDecode, DecodesFieldByFieldAndInOneLine) {
    for (const AtrCase& c : kCases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(decoded(c.atr), c.fields);
        EXPECT_EQ(atrSummary(bytes(c.atr)), c.summary);
    }
}

// Four full groups and fifteen historical bytes: a well-formed structure one byte too long.
TEST(AtrDecode, NamesLaterGroupsAndRefusesMoreThan33Bytes) {
    // T0 and the first three TD bytes each announce four more bytes, and TD4 = 01 announces none.
    // That makes TS and T0, 4 x 4 interface bytes, 15 historical bytes and TCK: 2 + 16 + 15 + 1 =
    // 34.
    const Fields fields = decoded(
        "3B FF 11 00 00 F1 01 00 0A F1 FE 45 00 F1 20 45 00 01 "
        "30 31 32 33 34 35 36 37 38 39 41 42 43 44 45 8B");
    // Gives the first field of that name. A missing field yields a text no expectation uses, so
    // the comparison fails and says what was absent.
    const auto value = [&](const std::string& name) {
        for (const auto& [n, v] : fields) {
            if (n == name) return v;
        }
        return std::string("(absent)");
    };
    EXPECT_EQ(value("TA2"), "01: specific mode T=1, able to change, Fi Di from TA1");
    // The third group is FE 45 00 F1, so TC3 is 00; its lowest bit chooses between LRC (0) and CRC
    // (1).
    EXPECT_EQ(value("TC3"), "00: LRC (T=1)");
    EXPECT_EQ(value("TA4"), "20: for T=1");  // only the first TA of the T=1 groups is IFSC
    EXPECT_EQ(value("TD4"), "01: T=1, no further interface bytes");
    EXPECT_EQ(value("historical"), "30 31 32 33 34 35 36 37 38 39 41 42 43 44 45 \"0123456789ABCDE\"");
    EXPECT_EQ(value("TCK"), "8B: present, correct");
    // Excess length is reported beside the fields and does not cut the decoding short: the
    // historical bytes and TCK above are still complete.
    EXPECT_EQ(value("problem"), "34 bytes, more than the 33 an ATR may have");
}

// Cut anywhere, a well-formed ATR is reported as truncated and never as complete.
TEST(AtrDecode, EveryCutOfAnAtrIsATruncation) {
    const auto full = bytes("3B 94 18 80 B1 FE 45 1F 03 54 31 41 42 7C");
    // Sizes run from 0 to 13 of the 14 bytes. The full ATR is left out because it is not a
    // truncation.
    for (std::size_t size = 0; size < full.size(); ++size) {
        const auto fields = decodeAtr(std::span(full).first(size));
        // back() on an empty vector is undefined, so this check has to end the test first.
        ASSERT_FALSE(fields.empty());
        EXPECT_EQ(fields.back().name, "problem") << size;
        // The cut to no bytes at all has its own wording, without the "truncated: " prefix.
        const bool named =
            fields.back().value.starts_with("truncated: ") || fields.back().value == "empty ATR";
        EXPECT_TRUE(named) << size << ": " << fields.back().value;
    }
}

// Whatever the bytes, the decoder stays within them (the sanitizers watch) and says something.
TEST(AtrDecode, ArbitraryBytesDecodeSafely) {
    // The fixed seed makes all 2000 rounds the same on each run, so a failure can be repeated.
    std::mt19937 random(7310);
    for (int round = 0; round < 2000; ++round) {
        // Lengths run from 0 to 47, which covers the empty ATR and those beyond the limit of 33
        // bytes.
        std::vector<std::uint8_t> atr(random() % 48);
        for (auto& b : atr) b = static_cast<std::uint8_t>(random());
        // A fixed, valid TS leaves the random part to start at T0, where the structure is
        // announced. Nearly any T0 then promises more or fewer bytes than are there.
        if (!atr.empty()) atr[0] = 0x3B;
        const auto fields = decodeAtr(atr);
        ASSERT_FALSE(fields.empty());
        // Only the presence of a text is checked, since random bytes have no expected decoding to
        // compare with.
        for (const AtrField& field : fields) EXPECT_FALSE(field.value.empty()) << field.name;
        EXPECT_FALSE(atrSummary(atr).empty());
    }
}

}  // namespace
}  // namespace vk7310
