// The card application on its own: sequences of command APDUs against one small file system,
// each with the response the card must give; SELECT in every form, READ BINARY, UPDATE BINARY,
// READ RECORD, VERIFY with its counter, access conditions, GET RESPONSE, GET CHALLENGE, the
// class and length checks, what a reset keeps; the setups it refuses; and the application
// behind a card's T=0 and T=1 layers.
#include "emu/card/card_application.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "emu/card/card.h"
#include "emu/card/t1_block.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using emu::AccessRule;
using emu::ApplicationSetup;
using emu::CardApplication;
using emu::FileSetup;

// Spaces are dropped first, so the tables can group an APDU's fields as they like. The digits are
// then taken in pairs, and a single one left at the end is ignored. An empty text gives no bytes,
// which the tables use for an empty command.
Bytes h(const std::string& text) {
    Bytes bytes;
    std::string digits;
    for (char c : text) {
        if (c != ' ') digits += c;
    }
    for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
        bytes.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
    return bytes;
}

// The values wrap after 255, so each byte is the low byte of its own offset. In the 300-byte file
// the byte at offset 0x0128 is therefore 28.
Bytes counting(std::size_t n) {
    Bytes bytes;
    for (std::size_t i = 0; i < n; ++i) bytes.push_back(static_cast<std::uint8_t>(i));
    return bytes;
}

// By default a file has no short identifier, can be read by anyone and is never updated. Tests
// that need more pass the rules themselves.
FileSetup transparent(std::uint16_t fid, Bytes contents, std::optional<std::uint8_t> sfi = std::nullopt,
                      AccessRule read = AccessRule::always(), AccessRule update = AccessRule::never()) {
    FileSetup f;
    f.kind = FileSetup::Kind::Transparent;
    f.fid = fid;
    f.contents = std::move(contents);
    f.sfi = sfi;
    f.read = read;
    f.update = update;
    return f;
}

// The kind is not set, so this relies on FileSetup's default being a DF. An empty name makes a DF
// that has an identifier only.
FileSetup df(std::uint16_t fid, Bytes name, std::vector<FileSetup> children) {
    FileSetup f;
    f.fid = fid;
    f.name = std::move(name);
    f.children = std::move(children);
    return f;
}

// MF
//   2F00  transparent 01..10, SFI 1, updated freely
//   2F01  three records of four bytes, SFI 2
//   7F10  DF A0 00 00 00 01 02 03
//     6F01  eight bytes behind PIN 81 (read and update), SFI 3
//     6F02  300 bytes 00, 01, ...
//     5F20  DF A0 00 00 00 01 09
//       4F01  AB CD
//   7F20  DF A0 00 00 00 02
//     6F01  never readable
ApplicationSetup fixture() {
    ApplicationSetup setup;
    Bytes sixteen;
    for (std::uint8_t i = 1; i <= 16; ++i) sixteen.push_back(i);
    setup.files.push_back(transparent(0x2F00, sixteen, 1, AccessRule::always(), AccessRule::always()));
    FileSetup records;
    records.kind = FileSetup::Kind::LinearFixed;
    records.fid = 0x2F01;
    records.sfi = 2;
    // Three records of four bytes: the FCP shows them as a size of 000C and a descriptor ending in
    // 04 and 03. Records of one file must all have the same length.
    records.records = {h("11111111"), h("22222222"), h("33333333")};
    setup.files.push_back(records);
    std::vector<FileSetup> app;
    app.push_back(transparent(0x6F01, h("C0FFEE0000000001"), 3, AccessRule::pinReference(0x81),
                              AccessRule::pinReference(0x81)));
    app.push_back(transparent(0x6F02, counting(300)));
    std::vector<FileSetup> nested;
    nested.push_back(transparent(0x4F01, h("ABCD")));
    app.push_back(df(0x5F20, h("A000000001 09"), nested));
    setup.files.push_back(df(0x7F10, h("A000000001 0203"), app));
    std::vector<FileSetup> other;
    // The same identifier as the PIN file under 7F10. That is allowed, because an identifier has
    // to be unique only within its own DF.
    other.push_back(transparent(0x6F01, h("DEADBEEF"), std::nullopt, AccessRule::never()));
    setup.files.push_back(df(0x7F20, h("A000000002"), other));
    // The two PINs differ in their number of tries, 3 and 2, so a mixed-up counter would show in
    // the 63Cx answers.
    setup.pins.push_back({0x81, h("31323334"), 3});
    setup.pins.push_back({0x01, h("99"), 2});
    // A fixed seed makes the challenges repeatable from one application to the next.
    setup.challengeSeed = 7;
    return setup;
}

// "reset" in place of a command resets the application.
struct Step {
    // Both texts are hex for h(). The response includes the two status bytes at its end, so data
    // and status are compared in one go.
    const char* command;
    const char* response;
};

// The steps of a case build on each other: the selection, verification and file contents left by
// one are what the next one meets.
struct Case {
    const char* name;
    std::vector<Step> steps;
};

void run(const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new application for each case, so updates, used tries and selections do not leak into
        // the next one.
        CardApplication app(fixture());
        for (std::size_t i = 0; i < c.steps.size(); ++i) {
            const Step& step = c.steps[i];
            SCOPED_TRACE("step " + std::to_string(i + 1) + ": " + step.command);
            if (std::string(step.command) == "reset") {
                app.reset();
                // A reset has no response to compare, so the step's response text is left unread.
                continue;
            }
            // EXPECT lets the remaining steps run after a mismatch. The first step reported is
            // then the one to look at, since later ones may fail only because of it.
            EXPECT_EQ(app.answer(h(step.command)), h(step.response));
        }
    }
}

// P1 says how the file is looked for and P2 what comes back: 0C nothing, 00 the FCI in tag 6F, 04
// the FCP in tag 62. The short identifier under tag 88 is shifted left by three, so SFI 1 appears
// as 08 and SFI 2 as 10. Tag 80, the size, is there for EFs only.
TEST(CardApplication, SelectNavigatesTheTree) {
    // Several cases prove where a selection landed by a second step. A000000001 begins the names
    // of both 7F10 and 5F20, and that 6F02 can be selected next shows 7F10 was taken. Selecting an
    // EF keeps its DF as the current one, so the search for the next identifier starts from that
    // DF.
    run({
        {"the MF by empty data and by 3F00",
         {{"00A4000C", "9000"},
          {"00A4000C 02 3F00", "9000"},
          {"00A4 00 00 02 3F00", "6F 0A 8201 38 8302 3F00 8A01 05 9000"}}},
        {"an EF's FCI: size, descriptor, FID, SFI, life cycle",
         {{"00A4 00 00 02 2F00", "6F 11 8002 0010 8201 01 8302 2F00 8801 08 8A01 05 9000"}}},
        {"a record file's FCP: record length and count in the descriptor",
         {{"00A4 00 04 02 2F01", "62 15 8002 000C 8205 0221000403 8302 2F01 8801 10 8A01 05 9000"}}},
        {"a DF by its whole name, with FCP",
         {{"00A4 04 04 07 A0000000010203", "62 13 8201 38 8302 7F10 8407 A0000000010203 8A01 05 9000"}}},
        {"a partial name finds the first DF it begins",
         {{"00A4 04 0C 05 A000000001", "9000"}, {"00A4 02 0C 02 6F02", "9000"}}},
        {"a nested DF by name, then an EF in it",
         {{"00A4 04 0C 06 A00000000109", "9000"},
          {"00A4 02 0C 02 4F01", "9000"},
          {"00B0 0000 00", "ABCD 9000"}}},
        {"names and identifiers that are not there",
         {{"00A4 04 0C 05 A0000000FF", "6A82"}, {"00A4 00 0C 02 1234", "6A82"}}},
        {"child DF, EF of the current DF, parent",
         {{"00A4 01 0C 02 7F10", "9000"},
          {"00A4 01 0C 02 6F02", "6A82"},  // an EF is no DF
          {"00A4 02 0C 02 5F20", "6A82"},  // a DF is no EF
          {"00A4 02 0C 02 6F02", "9000"},
          {"00A4 03 0C", "9000"},
          {"00A4 02 0C 02 2F00", "9000"},
          {"00A4 03 0C", "6A82"}}},  // the MF has no parent
        {"P1 00 looks in the children, the parent and the parent's children",
         {{"00A4 00 0C 02 7F10", "9000"},
          {"00A4 00 0C 02 5F20", "9000"},
          {"00A4 00 0C 02 6F02", "9000"},  // the parent's child
          {"00A4 00 0C 02 7F10", "9000"},  // the parent (the current DF after an EF)
          {"00A4 00 0C 02 7F20", "9000"},  // the parent's child
          {"00A4 00 0C 02 6F01", "9000"},
          {"00B0 0000 04", "6982"}}},  // 7F20's 6F01, not 7F10's
        {"paths from the MF and from the current DF",
         {{"00A4 08 0C 04 7F10 6F02", "9000"},
          {"00B0 0000 02", "0001 9000"},
          {"00A4 08 0C 06 3F00 7F10 5F20", "9000"},
          {"00A4 08 0C 02 7F20", "9000"},
          {"00A4 09 0C 02 6F01", "9000"},
          {"00A4 08 0C 04 2F00 6F01", "6A82"},  // through an EF
          {"00A4 08 0C 03 7F10 6F", "6700"},
          {"00A4 08 0C 04 7F10 5F20", "9000"},
          {"00A4 09 0C 02 4F01", "9000"},
          {"00B0 0000 00", "ABCD 9000"}}},
        {"a failed selection leaves the current file",
         {{"00A4 00 0C 02 2F00", "9000"}, {"00A4 00 0C 02 0BAD", "6A82"}, {"00B0 0000 02", "0102 9000"}}},
        {"wrong P1, P2 and lengths",
         {{"00A4 05 00 02 3F00", "6A86"},
          {"00A4 00 08 02 3F00", "6A86"},        // no FMD
          {"00A4 04 01 05 A000000001", "6A86"},  // only the first occurrence
          {"00A4 00 00 03 3F0001", "6700"},
          {"00A4 00 00 05 3F00", "6700"},  // Lc says more than comes
          {"00A4 04 00 00", "6700"},
          {"00A4 04 00 11 A0000000010203A0000000010203A0000000", "6700"},
          {"00A4 03 0C 02 3F00", "6700"},
          {"00A4 01 0C 01 7F", "6700"}}},
    });
}

// The FCI of 2F00 is 19 bytes. With Le 05 five come and 61 0E announces the other 14. GET RESPONSE
// takes four of them, leaving 10, or 0A, and an Le of 00 fetches those. Once nothing waits the
// answer is 6985. The rest is held for the next command only.
TEST(CardApplication, ResponseLongerThanLeWaitsForGetResponse) {
    run({
        {"61xx, then the rest, then nothing",
         {{"00A4 00 00 02 2F00 05", "6F11800200 610E"},
          {"00C0 0000 04", "10820101 610A"},
          {"00C0 0000 00", "83022F00 880108 8A0105 9000"},
          {"00C0 0000 10", "6985"}}},
        {"another command drops what waited",
         {{"00A4 00 00 02 2F00 05", "6F11800200 610E"},
          {"00B0 0000 01", "01 9000"},
          {"00C0 0000 0E", "6985"}}},
        {"GET RESPONSE's own checks",
         {{"00A4 00 00 02 2F00 05", "6F11800200 610E"}, {"00C0 0100 0E", "6A86"}, {"00C0 0000", "6700"}}},
        {"without Le the whole FCI comes (as T=0 asks for it)",
         {{"00A4 00 00 02 2F00", "6F 11 8002 0010 8201 01 8302 2F00 8801 08 8A01 05 9000"}}},
    });
}

// An Le of 00 means as much as there is and ends with 9000, while an exact Le beyond the end gives
// the bytes that exist with 6282. At offset 000E of 16 bytes, Le 04 brings 0F10 and 6282. An
// offset equal to the size is already outside and gets 6B00.
TEST(CardApplication, ReadAndUpdateBinary) {
    // With bit 8 of P1 set, its low five bits are a short identifier and P2 alone is the offset:
    // 81 02 reads file 1 from byte 2 and leaves that file selected. 9F would be identifier 31 and
    // 80 identifier 0, both refused. An update must fit as a whole: two bytes at offset 15 get
    // 6A84 and write nothing.
    run({
        {"no current EF", {{"00B0 0000 04", "6986"}, {"00D6 0000 01 00", "6986"}}},
        {"offsets, Le short of the end, Le to the end, beyond the end",
         {{"00A4 00 0C 02 2F00", "9000"},
          {"00B0 0000 04", "01020304 9000"},
          {"00B0 000E 04", "0F10 6282"},
          {"00B0 0000 00", "0102030405060708090A0B0C0D0E0F10 9000"},
          {"00B0 0000 000000", "0102030405060708090A0B0C0D0E0F10 9000"},
          {"00B0 0000 000011", "0102030405060708090A0B0C0D0E0F10 6282"},
          {"00B0 0010 01", "6B00"},
          {"00B0 7FFF 01", "6B00"}}},
        {"offsets past 255 with an extended Le",
         {{"00A4 08 0C 04 7F10 6F02", "9000"},
          {"00B0 0128 000000", "28292A2B 9000"},
          {"00B0 012B 00", "2B 9000"}}},
        {"a short identifier selects the EF",
         {{"00B0 81 02 02", "0304 9000"}, {"00B0 0000 01", "01 9000"}, {"00B0 85 00 01", "6A82"}}},
        {"P1 with bit 8: bits 7 and 6 clear, a short identifier of 1 to 30",
         {{"00B0 E1 00 01", "6A86"}, {"00B0 9F 00 01", "6A86"}, {"00B0 80 00 01", "6A86"}}},
        {"wrong structure, lengths",
         {{"00B0 82 00 01", "6981"},
          {"00A4 00 0C 02 2F00", "9000"},
          {"00B0 0000", "6700"},
          {"00B0 0000 01 00", "6700"},
          {"00D6 0000", "6700"},
          {"00D6 0000 01 AA 01", "6700"}}},
        {"update and read back; beyond the end",
         {{"00A4 00 0C 02 2F00", "9000"},
          {"00D6 0002 02 AABB", "9000"},
          {"00B0 0000 04", "0102AABB 9000"},
          {"00D6 000F 02 CCDD", "6A84"},
          {"00D6 0010 01 CC", "6B00"},
          {"00D6 81 0F 01 EE", "9000"},
          {"00B0 000E 00", "0FEE 9000"}}},
        {"a file that is never updated",
         {{"00A4 08 0C 04 7F10 6F02", "9000"}, {"00D6 0000 01 FF", "6982"}, {"00B0 0000 01", "00 9000"}}},
    });
}

// P2 holds the short identifier in its upper five bits and the mode in the lower three, where 4
// means that P1 is a record number. So 14 is SFI 2, 0C is SFI 1, and 04 has no identifier and uses
// the current EF.
TEST(CardApplication, ReadRecord) {
    // P1 00 reads the current record, which is the last one read, and there is none right after a
    // SELECT. Le is measured against the record's four bytes: 06 returns them with 6282, while 02
    // returns no data but 6C04, the length to ask with.
    run({
        {"records by number, the current record, numbers that are not there",
         {{"00B2 01 14 00", "11111111 9000"},
          {"00B2 03 14 00", "33333333 9000"},
          {"00B2 00 04 00", "33333333 9000"},
          {"00B2 04 14 00", "6A83"},
          {"00B2 02 04 06", "22222222 6282"},
          {"00B2 02 04 02", "6C04"}}},
        {"the current record ends with the selection",
         {{"00A4 00 0C 02 2F01", "9000"}, {"00B2 00 04 00", "6A83"}, {"00B2 02 04 04", "22222222 9000"}}},
        {"modes, identifiers, structure",
         {{"00B2 01 04 00", "6986"},
          {"00B2 01 15 00", "6A86"},
          {"00B2 01 FC 00", "6A86"},
          {"00B2 FF 14 00", "6A86"},
          {"00B2 01 0C 00", "6981"},  // SFI 1 is transparent
          {"00B2 01 2C 00", "6A82"},
          {"00B2 01 14", "6700"}}},
    });
}

// VERIFY without data asks for the state and uses up no try: 9000 when verified, 63Cx with x tries
// left when not, 6983 when blocked. The right PIN refills the counter. A wrong one lowers it and
// also ends an earlier verification.
TEST(CardApplication, VerifyCountsTriesAndBlocks) {
    // PIN 01 has two tries, so its wrong values give 63C1 and 63C0, and from then on even the
    // right one gets 6983. A value of the wrong length costs a try like any other wrong value. P1
    // FF gives up the verification but leaves the counter full, as the 63C3 after it shows.
    run({
        {"status, a wrong PIN, the right one, the counter back to full",
         {{"0020 0081", "63C3"},
          {"0020 0081 04 30303030", "63C2"},
          {"0020 0081 04 31323334", "9000"},
          {"0020 0081", "9000"},
          {"0020 0081 04 30303030", "63C2"},
          {"0020 0081", "63C2"}}},
        {"blocked after the last try, the right PIN too",
         {{"0020 0001 01 00", "63C1"},
          {"0020 0001 01 00", "63C0"},
          {"0020 0001 01 00", "6983"},
          {"0020 0001 01 99", "6983"},
          {"0020 0001", "6983"},
          {"0020 0081", "63C3"}}},  // the other PIN is untouched
        {"a PIN that is too short or too long is wrong",
         {{"0020 0081 03 313233", "63C2"}, {"0020 0081 05 3132333435", "63C1"}}},
        {"P1 FF ends the verification",
         {{"0020 0081 04 31323334", "9000"}, {"0020 FF81", "9000"}, {"0020 0081", "63C3"}}},
        {"references, P1, lengths",
         {{"0020 0082", "6A88"},
          {"0020 0181", "6A86"},
          {"0020 0081 04 31323334 00", "6700"},
          {"0020 FF81 01 00", "6700"}}},
    });
}

// A verification holds as long as the current DF stays the same: selecting another EF in it
// changes nothing. Going into the child 5F20 ends it, and coming back does not restore it, though
// the counter still shows 63C3.
TEST(CardApplication, AccessConditions) {
    run({
        {"a PIN opens its files; a wrong PIN closes them again",
         {{"00A4 04 0C 07 A0000000010203", "9000"},
          {"00B0 83 00 00", "6982"},
          {"00D6 0000 01 FF", "6982"},
          {"0020 0081 04 31323334", "9000"},
          {"00B0 83 00 00", "C0FFEE0000000001 9000"},
          {"00D6 0000 01 FF", "9000"},
          {"00B0 0000 01", "FF 9000"},
          {"00A4 02 0C 02 6F02", "9000"},  // another EF of the same DF
          {"00A4 02 0C 02 6F01", "9000"},
          {"00B0 0000 01", "FF 9000"},
          {"0020 0081 04 00000000", "63C2"},
          {"00B0 0000 01", "6982"}}},
        {"another DF ends the verification",
         {{"00A4 04 0C 07 A0000000010203", "9000"},
          {"0020 0081 04 31323334", "9000"},
          {"00A4 00 0C 02 5F20", "9000"},
          {"00A4 03 0C", "9000"},
          {"00B0 83 00 01", "6982"},
          {"0020 0081", "63C3"}}},
        {"never is never", {{"00A4 08 0C 04 7F20 6F01", "9000"}, {"00B0 0000 00", "6982"}}},
    });
}

// All steps are one case because they must share one application: a new one would start with fresh
// files and full counters and prove nothing about the reset. Before it each PIN loses a try, and
// 17 bytes (61 11) of an FCI are left waiting, so there is something to keep and something to
// drop.
TEST(CardApplication, ResetEndsSelectionAndVerificationNotFilesOrCounters) {
    run({
        {"over a reset",
         {{"00A4 08 0C 04 7F10 6F01", "9000"},
          {"0020 0081 04 31323334", "9000"},
          {"00D6 0000 01 77", "9000"},
          {"0020 0081 04 00000000", "63C2"},
          {"0020 0001 01 00", "63C1"},
          {"00A4 00 00 02 2F00 02", "6F11 6111"},
          {"reset", ""},
          {"00B0 0000 01", "6986"},  // the MF is current, no EF
          {"00C0 0000 11", "6985"},
          {"0020 0081", "63C2"},  // the counters are kept
          {"0020 0001", "63C1"},
          {"00A4 08 0C 04 7F10 6F01", "9000"},
          {"00B0 0000 01", "6982"},  // no longer verified
          {"0020 0081 04 31323334", "9000"},
          {"00B0 0000 01", "77 9000"}}},  // the file kept its update
    });
}

// Class 00 is the one accepted here. The others are told apart by what they ask for: 6881 for
// another logical channel, 6882 for secure messaging, 6884 for command chaining and 6E00 for the
// rest.
TEST(CardApplication, ClassesInstructionsAndLengths) {
    // A zero byte right after the header announces an extended length of two bytes, so 000002 is
    // an Lc of 2. A zero followed by a single byte is neither form and gets 6700, and so does an
    // extended Lc of 0 with data behind it.
    run({
        {"classes",
         {{"FF A4 000C", "6E00"},
          {"80 A4 000C", "6E00"},
          {"94 A4 000C", "6E00"},
          {"20 A4 000C", "6E00"},
          {"01 A4 000C", "6881"},
          {"40 A4 000C", "6881"},
          {"0C A4 000C", "6882"},
          {"10 A4 000C", "6884"},
          {"00 A4 000C", "9000"}}},
        {"instructions",
         {{"00 12 0000", "6D00"},
          {"00 CA 0000 00", "6D00"},
          {"00 B3 0000 00", "6D00"},
          {"00 C0 0000 00", "6985"}}},
        {"APDUs whose lengths do not add up",
         {{"00A4 00", "6700"},
          {"", "6700"},
          {"00B0 0000 0000", "6700"},      // extended with one byte of Le
          {"00A4 000C 00000000", "6700"},  // an extended Lc of 0
          {"00A4 000C 000002 3F", "6700"},
          {"00A4 000C 000002 3F00", "9000"},  // extended Lc
          {"00A4 0000 000002 3F00 0000", "6F0A8201388302 3F008A0105 9000"}}},
    });
}

// The whole of a 64 KiB file in one extended READ BINARY, and its last byte by offset.
TEST(CardApplication, SixtyFourKiBFileInOneRead) {
    ApplicationSetup setup;
    // The largest size a setup accepts. As the contents wrap every 256 bytes, the value expected
    // at an offset is its low byte: FF at 7FFF and FC at FFFC.
    setup.files.push_back(transparent(0xE000, counting(emu::kMaxTransparentSize)));
    CardApplication app(setup);
    EXPECT_EQ(app.answer(h("00A4 000C 02 E000")), h("9000"));
    // An extended Le of 0000 stands for 65536, just enough for the whole file. The response is two
    // bytes longer for the status.
    const Bytes all = app.answer(h("00B0 0000 000000"));
    ASSERT_EQ(all.size(), emu::kMaxTransparentSize + 2);
    EXPECT_EQ(Bytes(all.begin(), all.end() - 2), counting(emu::kMaxTransparentSize));
    EXPECT_EQ(Bytes(all.end() - 2, all.end()), h("9000"));
    // 65536 does not fit in two bytes, so the size object grows to three, 8003 010000, and the
    // template's length with it, to 0F.
    EXPECT_EQ(app.answer(h("00A4 0004 02 E000")), h("62 0F 8003 010000 8201 01 8302 E000 8A01 05 9000"));
    // 15 bits of offset reach 7FFF; past it the offset goes in a data object.
    EXPECT_EQ(app.answer(h("00B0 7FFF 01")), h("FF 9000"));
    // The instruction B1 takes the offset in an object with tag 54 and returns the data in one
    // with tag 53. From FFFC four bytes are left, hence 53 04.
    EXPECT_EQ(app.answer(h("00B1 0000 04 5402FFFC 00")), h("5304 FCFDFEFF 9000"));
    const Bytes half = app.answer(h("00B1 0000 000004 54028000 0000"));
    // From offset 8000 there are 32768 bytes left. That length needs the long form 82 8000, so tag
    // and length take four bytes, and the status adds two.
    ASSERT_EQ(half.size(), 4 + 32768 + 2u);
    EXPECT_EQ(Bytes(half.begin(), half.begin() + 5), h("53 828000 00"));
    EXPECT_EQ(Bytes(half.end() - 3, half.end()), h("FF 9000"));
}

// P1 and P2 together name the file: 0000 is the current EF, 0002 a short identifier, here the
// record file and so 6981, and 2F00 a file identifier.
TEST(CardApplication, ReadBinaryWithAnOffsetObject) {
    // Le covers the whole object. At offset 1 an Le of 04 leaves room for two data bytes after the
    // tag and length, 53 02 02 03, and an Le of 02 leaves none and gets 6700. An offset object may
    // hold one or two bytes, and its own length must match what follows.
    run({
        {"the current EF, a short identifier, an identifier",
         {{"00A4 000C 02 2F00", "9000"},
          {"00B1 0000 03 54010E 00", "53020F10 9000"},
          {"00B1 0000 03 54010E 08", "53020F10 6282"},
          {"00B1 0000 04 54020001 04", "53020203 9000"},  // Le counts the tag and length
          {"00B1 0002 03 540100 00", "6981"},
          {"00B1 2F00 03 540101 00", "530F02030405060708090A0B0C0D0E0F10 9000"},
          {"00B1 1234 03 540100 00", "6A82"}}},
        {"malformed objects, offsets, lengths",
         {{"00A4 000C 02 2F00", "9000"},
          {"00B1 0000 03 530100 00", "6A80"},
          {"00B1 0000 03 540200 00", "6A80"},
          {"00B1 0000 05 5403000000 00", "6A80"},
          {"00B1 0000 03 540110 00", "6B00"},
          {"00B1 0000 03 54010C", "53040D0E0F10 9000"},  // without Le, as in T=0
          {"00B1 0000", "6A80"},
          {"00B1 0000 03 540100 02", "6700"}}},
    });
}

TEST(CardApplication, ChallengesAreSeededAndNeverRepeatAtOnce) {
    CardApplication first(fixture());
    CardApplication same(fixture());
    ApplicationSetup otherSeed = fixture();
    otherSeed.challengeSeed = 8;
    CardApplication other(otherSeed);
    const Bytes a = first.answer(h("0084 0000 08"));
    ASSERT_EQ(a.size(), 10u);
    EXPECT_EQ(Bytes(a.end() - 2, a.end()), h("9000"));
    // Compares the first challenge of each application. An equal setup must give equal bytes,
    // which is what makes a run with challenges repeatable.
    EXPECT_EQ(same.answer(h("0084 0000 08")), a);
    EXPECT_NE(other.answer(h("0084 0000 08")), a);
    // The second challenge of the same application: it must move on from the first.
    EXPECT_NE(first.answer(h("0084 0000 08")), a);
    // A short Le of 00 and an extended one of 0100 both ask for 256 bytes, the most there is, and
    // two status bytes follow.
    EXPECT_EQ(first.answer(h("0084 0000 00")).size(), 258u);
    EXPECT_EQ(first.answer(h("0084 0000 000100")).size(), 258u);
    // One byte has 256 values, so a plain generator would repeat itself within a few hundred.
    Bytes last;
    for (int i = 0; i < 2000; ++i) {
        const Bytes one = first.answer(h("0084 0000 01"));
        ASSERT_EQ(one.size(), 3u);
        // The first pass compares with an empty vector, which no three-byte response can equal.
        EXPECT_NE(one, last) << "challenge " << i;
        last = one;
    }
    // In turn: a P1 that is not 0, no Le, an extended Le of 65536, and a command that carries
    // data. Only a bare status word other than 9000 is asked for, so which error it is stays open
    // here.
    for (const char* bad : {"0084 0100 08", "0084 0000", "0084 0000 000000", "0084 0000 01 00 08"}) {
        SCOPED_TRACE(bad);
        const Bytes response = first.answer(h(bad));
        EXPECT_EQ(response.size(), 2u);
        EXPECT_NE(response, h("9000"));
    }
    ApplicationSetup fixed = fixture();
    fixed.challengeSize = 8;
    CardApplication eight(fixed);
    // With a fixed size an exact Le has to match it, and 6C08 tells the length to ask with. An Le
    // of 00 accepts whatever the size is, so it gets the eight bytes and the status.
    EXPECT_EQ(eight.answer(h("0084 0000 04")), h("6C08"));
    EXPECT_EQ(eight.answer(h("0084 0000 00")).size(), 10u);
    EXPECT_EQ(eight.answer(h("0084 0000 08")).size(), 10u);
}

TEST(CardApplication, RefusesSetupsThatMakeNoCard) {
    struct Refused {
        const char* name;
        // A plain function pointer is enough, because the lambdas in the table capture nothing and
        // convert to it.
        void (*change)(ApplicationSetup&);
        const char* message;
    };
    // Each entry spoils one thing in the fixture and finds it by position: files 0, 1 and 2 are
    // 2F00, the record file 2F01 and the DF 7F10, and pins 0 and 1 are references 81 and 01.
    // Reordering the fixture means going through these indexes.
    const Refused cases[] = {
        {"reserved FID", [](ApplicationSetup& s) { s.files[0].fid = 0x3F00; },
         "3F00/3F00: a reserved file identifier"},
        {"FID twice", [](ApplicationSetup& s) { s.files[1].fid = 0x2F00; }, "given twice in its DF"},
        {"SFI twice", [](ApplicationSetup& s) { s.files[1].sfi = 1; }, "short identifier 1 given twice"},
        {"SFI 31", [](ApplicationSetup& s) { s.files[0].sfi = 31; }, "outside 1 to 30"},
        {"a DF's own FID", [](ApplicationSetup& s) { s.files[2].children[0].fid = 0x7F10; }, "its own DF"},
        {"records of two lengths", [](ApplicationSetup& s) { s.files[1].records[1].push_back(0); },
         "different lengths"},
        {"no records", [](ApplicationSetup& s) { s.files[1].records.clear(); }, "1 to 254 records"},
        {"a record too long", [](ApplicationSetup& s) { s.files[1].records = {Bytes(255)}; },
         "1 to 254 bytes"},
        {"a file too large",
         [](ApplicationSetup& s) { s.files[0].contents.resize(emu::kMaxTransparentSize + 1); },
         "more than 65536"},
        {"an unknown PIN", [](ApplicationSetup& s) { s.files[0].read = AccessRule::pinReference(0x82); },
         "names no PIN"},
        {"a DF with an SFI", [](ApplicationSetup& s) { s.files[2].sfi = 4; }, "a DF has no short identifier"},
        {"an EF with a name", [](ApplicationSetup& s) { s.files[0].name = {1}; }, "only a DF has a name"},
        {"a name too long", [](ApplicationSetup& s) { s.files[2].name.resize(17); }, "more than 16 bytes"},
        {"a PIN twice", [](ApplicationSetup& s) { s.pins[1].reference = 0x81; }, "PIN 81: given twice"},
        {"no tries", [](ApplicationSetup& s) { s.pins[0].tries = 0; }, "1 to 15 tries"},
        {"16 tries", [](ApplicationSetup& s) { s.pins[0].tries = 16; }, "1 to 15 tries"},
        {"an empty PIN", [](ApplicationSetup& s) { s.pins[0].value.clear(); }, "a value of 1 to 16"},
        {"a challenge too long", [](ApplicationSetup& s) { s.challengeSize = 257; }, "more than 256"},
        {"too deep",
         [](ApplicationSetup& s) {
             // One DF wrapped eight times makes nine levels, one more than allowed. The
             // identifiers run from 1000 to 1008, all different, so the refusal cannot come from a
             // repeated one.
             FileSetup inner = df(0x1000, {}, {});
             for (std::uint16_t i = 1; i <= 8; ++i)
                 inner = df(static_cast<std::uint16_t>(0x1000 + i), {}, {inner});
             s.files.push_back(inner);
         },
         "nested more than 8 deep"},
    };
    // The fixture has to pass unchanged, or the errors below might not come from the change each
    // case makes.
    EXPECT_EQ(CardApplication::check(fixture()), "");
    for (const Refused& c : cases) {
        SCOPED_TRACE(c.name);
        ApplicationSetup setup = fixture();
        c.change(setup);
        const std::string error = CardApplication::check(setup);
        // Looks for a part of the message only, since the text also says which file or PIN is
        // meant.
        EXPECT_NE(error.find(c.message), std::string::npos) << error;
        // The constructor applies the same rules as check(), so a caller that skips check() still
        // gets no application from a bad setup.
        EXPECT_THROW(CardApplication{setup}, std::invalid_argument);
    }
}

// A card with the application: activation resets it, and T=0 brings the FCI of a SELECT with
// 61xx and GET RESPONSE, as the card's T=0 layer does for a command that carries data.
TEST(CardApplication, BehindTheCardsProtocolLayers) {
    auto card = std::make_shared<emu::Card>();
    auto app = std::make_shared<CardApplication>(fixture());
    card->setApplication(app);
    // The lambda holds its own shared pointer, so the application lives as long as the card may
    // call it. The card thus reaches one object in two ways, here for whole commands and through
    // setApplication for what activation does.
    card->setBlockAnswer([app](std::span<const std::uint8_t> command) { return app->answer(command); });
    ASSERT_TRUE(card->activate(emu::VoltageClass::A5V));
    EXPECT_EQ(card->exchangeBlock(h("00A4 000C 02 2F00")), h("9000"));
    EXPECT_EQ(card->exchangeBlock(h("00B0 0000 01")), h("01 9000"));
    // Activating again resets the application. The same read that gave 01 before now finds no
    // current EF.
    ASSERT_TRUE(card->activate(emu::VoltageClass::A5V));
    EXPECT_EQ(card->exchangeBlock(h("00B0 0000 01")), h("6986"));

    // In T=0 the five-byte header goes first, and the card answers with the instruction byte, A4,
    // to ask for the two data bytes. After those it reports 61 13: 19 bytes of FCI wait. GET
    // RESPONSE fetches them, again with the instruction byte, C0, in front.
    EXPECT_EQ(card->exchangeT0(h("00A4 0000 02")), h("A4"));
    EXPECT_EQ(card->exchangeT0(h("2F00")), h("6113"));
    EXPECT_EQ(card->exchangeT0(h("00C0 0000 13")),
              h("C0 6F11 8002 0010 8201 01 8302 2F00 8801 08 8A01 05 9000"));
    // Le longer than the file: the T=0 layer asks again with the length there is.
    EXPECT_EQ(card->exchangeT0(h("00B0 000E 04")), h("6C02"));
    EXPECT_EQ(card->exchangeT0(h("00B0 000E 02")), h("B0 0F10 9000"));

    // T=1 block by block: a command in one I-block, the response in one.
    namespace t1 = emu::t1;
    // File 2F00 is still selected from the T=0 exchanges, as the card was not activated in
    // between. The response block has the same PCB as the command because in T=1 each side numbers
    // its own I-blocks from 0.
    const Bytes block = t1::makeBlock(0, t1::iPcb(0, false), h("00B0 0000 02"), t1::Edc::Lrc);
    EXPECT_EQ(card->exchangeT1Block(block),
              t1::makeBlock(0, t1::iPcb(0, false), h("0102 9000"), t1::Edc::Lrc));
}

// Malformed and random commands, seeded so every run sends the same ones: each gets a status
// word, none reads outside a file (the address sanitizer watches), and the card still works.
TEST(CardApplication, RandomCommandsAlwaysGetAStatusWordAndLeaveTheCardUsable) {
    CardApplication app(fixture());
    std::mt19937 random(12345);
    const std::uint8_t instructions[] = {0xA4, 0xB0, 0xB1, 0xB2, 0xD6, 0x20, 0x84, 0xC0, 0x00, 0xFF};
    for (int i = 0; i < 20000; ++i) {
        // One command in twelve may be up to 299 bytes long. The others have at most 11, around
        // the sizes where header, Lc, data and Le begin and end.
        Bytes command(random() % 12 == 0 ? random() % 300 : random() % 12);
        for (auto& byte : command) byte = static_cast<std::uint8_t>(random());
        // With random instruction bytes nearly every command would stop at 6D00. Picking from the
        // table takes them into the handlers, and 00 and FF keep the unknown instruction in play.
        if (command.size() > 1) command[1] = instructions[random() % std::size(instructions)];
        // Three out of four commands get class 00, so that they pass the class check. The others
        // keep their random class byte.
        if (command.size() > 0 && random() % 4 != 0) command[0] = 0x00;
        const Bytes response = app.answer(command);
        ASSERT_GE(response.size(), 2u) << i;
        // No response can be longer than the largest file and its status word.
        ASSERT_LE(response.size(), emu::kMaxTransparentSize + 2) << i;
    }
    app.reset();
    // The path starts at the MF, so it does not matter which file the random commands left
    // selected. 6F02 can never be updated, so its first bytes are still known after random UPDATE
    // BINARY commands.
    EXPECT_EQ(app.answer(h("00A4 08 0C 04 7F10 6F02")), h("9000"));
    EXPECT_EQ(app.answer(h("00B0 0000 02")), h("0001 9000"));
}

}  // namespace
