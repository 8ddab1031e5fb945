// Card profiles: what a profile may say and how each mistake is refused, the card a profile
// makes, the hex helper the tool shares, the built-in profiles and where a name leads.
#include "cards/profile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <tuple>

#include "cards/atr_decode.h"
#include "cards/embedded_profiles.h"

namespace vk7310 {
namespace {

using Bytes = std::vector<std::uint8_t>;
using emu::VoltageClass;

// A profile whose only variable part is what follows the name and kind.
std::string profileWith(const std::string& fields) {
    // `fields` holds bare JSON members without a trailing comma. Passing "atr": "3B00" gives
    // {"name": "x", "kind": "asynchronous", "atr": "3B00"}. An empty string would leave a comma
    // before the closing brace, which is not valid JSON.
    return R"({"name": "x", "kind": "asynchronous", )" + fields + "}";
}

// For texts that must be accepted. A refusal is recorded with its message, and the caller goes on
// with a default CardProfile instead of reading an empty optional. Tests of refusals call
// parseProfile themselves.
CardProfile parsed(const std::string& text) {
    ProfileLoad load = parseProfile(text, "test.json");
    EXPECT_TRUE(load.profile) << load.error;
    return load.profile.value_or(CardProfile{});
}

// --- Hex ----------------------------------------------------------------------------------

TEST(ParseHex, AcceptsSpacedCompactAndMixedCase) {
    // Blanks and tabs may stand between bytes or be left out altogether. Text with no digits is a
    // valid, empty result: comparing the optional with an empty vector holds only if it has a
    // value, so a refusal of "" would fail here.
    const struct {
        const char* text;
        Bytes bytes;
    } cases[] = {
        {"3B 02 14 50", {0x3B, 0x02, 0x14, 0x50}},
        {"3B021450", {0x3B, 0x02, 0x14, 0x50}},
        {"3b 0214\t5f", {0x3B, 0x02, 0x14, 0x5F}},
        {"  ff  ", {0xFF}},
        {"", {}},
        {"   ", {}},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_EQ(parseHex(c.text, &error), c.bytes) << "'" << c.text << "': " << error;
    }
}

TEST(ParseHex, RefusesWithTheReasonAndPosition) {
    // Positions count from 1. A bad character is reported where it stands, while an odd count is
    // reported at the start of its unbroken run of digits: in "3B 02 1" the run is "1" at position
    // 7, in "3B021" it is the whole text at position 1. Bytes that do not print appear in \x form.
    const struct {
        // A std::string with an explicit length, because one case ends in a zero byte. As a plain
        // literal it would be cut to "3B", which is valid.
        std::string text;
        const char* error;
    } cases[] = {
        {"3B0G", "bad hex digit 'G' at position 4"},
        {"3B 02 1", "odd number of hex digits in '1' at position 7"},
        {"3B021", "odd number of hex digits in '3B021' at position 1"},
        {"0x3B", "bad hex digit 'x' at position 2"},
        {"3B,02", "bad hex digit ',' at position 3"},
        {std::string("3B\0", 3), "bad hex digit '\\x00' at position 3"},
        {"3B \xC3\xA9", "bad hex digit '\\xC3' at position 4"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_FALSE(parseHex(c.text, &error)) << c.text;
        EXPECT_EQ(error, c.error);
    }
    // The error pointer may be null when the caller does not want the reason.
    EXPECT_FALSE(parseHex("zz", nullptr));
}

// --- The format ---------------------------------------------------------------------------

TEST(ProfileFormat, ReadsEveryField) {
    // Gives each optional field a value unlike its default, so that a field the parser dropped
    // would show. The defaults themselves are covered by a test further down.
    const CardProfile p = parsed(R"({
        "name": "full-card",
        "description": "Every field given",
        "kind": "asynchronous",
        "atr": {"5V": "3B 02 14 50", "3V": "refuse", "1.8V": "3b021451"},
        "answers": {
            "apdu": [{"command": "00 A4", "reply": "90 00"},
                     {"command": "", "reply": "6A 82", "speed": "95"}],
            "default": "6D 00",
            "raw": "01 02"
        },
        "parameters": "refuse",
        "pps": {"accept": ["96", "13"]},
        "t0": {"nulls": 2, "one_byte": true},
        "timing": {"processing_us": 1500}
    })");
    EXPECT_EQ(p.name, "full-card");
    EXPECT_EQ(p.description, "Every field given");
    EXPECT_EQ(p.kind, "asynchronous");
    // The indices follow the voltage classes in the order 5V, 3V, 1.8V, as they do for
    // refusesClass.
    EXPECT_EQ(p.atr[0], (Bytes{0x3B, 0x02, 0x14, 0x50}));
    // "refuse" is not an ATR: the class is left without one, and the flag in refusesClass tells it
    // from a class that is merely mute.
    EXPECT_FALSE(p.atr[1]);
    EXPECT_EQ(p.refusesClass, (std::array<bool, 3>{false, true, false}));
    EXPECT_EQ(p.atr[2], (Bytes{0x3B, 0x02, 0x14, 0x51}));
    ASSERT_EQ(p.apdu.size(), 2u);
    EXPECT_EQ(p.apdu[0].prefix, (Bytes{0x00, 0xA4}));
    EXPECT_EQ(p.apdu[0].reply, (Bytes{0x90, 0x00}));
    // A rule without a speed leaves the optional empty, which differs from a rule naming a speed,
    // as the next rule does with 0x95.
    EXPECT_FALSE(p.apdu[0].speed);
    // An empty command is a legal prefix, not a missing field. It fits any command, so such a rule
    // makes sense only as the last one.
    EXPECT_TRUE(p.apdu[1].prefix.empty());
    EXPECT_EQ(p.apdu[1].speed, 0x95);
    EXPECT_EQ(p.defaultReply, (Bytes{0x6D, 0x00}));
    EXPECT_EQ(p.rawReply, (Bytes{0x01, 0x02}));
    EXPECT_FALSE(p.acceptsParameters);
    EXPECT_EQ(p.pps, emu::PpsPolicy::acceptOnly({0x96, 0x13}));
    EXPECT_EQ(p.t0.nulls, 2);
    EXPECT_TRUE(p.t0.oneByte);
    // The profile gives microseconds and the field keeps them as they are; the conversion to the
    // clock's unit shows up in the card's processingTime().
    EXPECT_EQ(p.processingMicros, 1500u);
}

// The numeric limits are tried at both ends: 64 is the largest max_d, and min_etu runs from 1 to
// 2048. An empty accept list is a policy in its own right, not the same as leaving out the field,
// which accepts everything.
TEST(ProfileFormat, PpsPolicies) {
    const struct {
        const char* pps;
        emu::PpsPolicy policy;
    } cases[] = {
        {R"("accept")", emu::PpsPolicy::acceptAll()},
        {R"("refuse")", emu::PpsPolicy::refuseAll()},
        {R"({"accept": []})", emu::PpsPolicy::acceptOnly({})},
        {R"({"accept": ["95", "18"]})", emu::PpsPolicy::acceptOnly({0x95, 0x18})},
        {R"({"max_d": 8})", emu::PpsPolicy::maxD(8)},
        {R"({"max_d": 64})", emu::PpsPolicy::maxD(64)},
        {R"({"min_etu": 1})", emu::PpsPolicy::minEtu(1)},
        {R"({"min_etu": 2048})", emu::PpsPolicy::minEtu(2048)},
    };
    for (const auto& c : cases) {
        // Each `pps` text is pasted in as a complete JSON value, so the string policies carry
        // their own quotes.
        EXPECT_EQ(parsed(profileWith(std::string(R"("atr": "3B00", "pps": )") + c.pps)).pps, c.policy)
            << c.pps;
    }
}

TEST(ProfileFormat, OptionalFieldsTakeTheDefaultCardsBehaviour) {
    const CardProfile p = parsed(profileWith(R"("atr": "3B 02 14 50")"));
    EXPECT_EQ(p.description, "");
    // An ATR given as one string holds for all three voltage classes.
    for (const auto& atr : p.atr) EXPECT_EQ(atr, (Bytes{0x3B, 0x02, 0x14, 0x50}));
    EXPECT_TRUE(p.apdu.empty());
    EXPECT_EQ(p.defaultReply, (Bytes{0x90, 0x00}));
    // No raw reply means that the card echoes raw bytes; it does not mean silence.
    EXPECT_FALSE(p.rawReply);
    EXPECT_TRUE(p.acceptsParameters);
    EXPECT_EQ(p.pps, emu::PpsPolicy::acceptAll());
    EXPECT_TRUE(p.families.empty());
    EXPECT_EQ(p.refusesClass, (std::array<bool, 3>{}));

    const CardProfile echo =
        parsed(profileWith(R"("atr": "3B00", "answers": {"raw": "echo"}, "parameters": "accept")"));
    // "echo" is stored just as a missing field is, as an empty optional, so nothing after parsing
    // can tell the two apart.
    EXPECT_FALSE(echo.rawReply);
    EXPECT_TRUE(echo.acceptsParameters);
}

TEST(ProfileFormat, AtrByVoltageClassLeavesMissingAndNullClassesMute) {
    // Per class: 'A' answers, 'M' mute, 'R' refuses.
    const struct {
        const char* atr;
        // One letter per class in the order 5V, 3V, 1.8V. For example, "MAM" is a card that
        // answers at 3V only.
        const char* classes;
    } cases[] = {
        {R"({"5V": "3B00"})", "AMM"},
        {R"({"3V": "3B00", "5V": null})", "MAM"},
        {R"({"1.8V": "3B00", "3V": "3B00"})", "MAA"},
        {R"({"5V": "3B00", "3V": "refuse", "1.8V": "refuse"})", "ARR"},
        {R"({"5V": "refuse", "3V": null, "1.8V": "3B00"})", "RMA"},
        {R"("3B00")", "AAA"},
    };
    for (const auto& c : cases) {
        const CardProfile p = parsed(profileWith(std::string(R"("atr": )") + c.atr));
        for (std::size_t i = 0; i < 3; ++i) {
            // Two fields encode three states: 'A' has an ATR and no refusal, 'R' a refusal and no
            // ATR, and 'M' neither. Both have to be checked, because the ATR alone cannot tell 'M'
            // from 'R'.
            EXPECT_EQ(p.atr[i].has_value(), c.classes[i] == 'A') << c.atr << " class " << i;
            EXPECT_EQ(p.refusesClass[i], c.classes[i] == 'R') << c.atr << " class " << i;
        }
    }
}

// Each text breaks one rule, and the message must name the place by its path, such as
// answers.apdu[2].reply, with array positions counted from 0. A new field or rule in the parser
// needs its refusals added here, and a new known field also changes the lists of known fields
// quoted in the messages.
TEST(ProfileFormat, RefusesEachMistakeNamingTheField) {
    // Many cases sit just past a limit: a name of 65 characters against 64, 68 hex digits making
    // 34 bytes against 33, max_d 65 against 64. The largest max_d tried is 2^64 + 8: cut to 64
    // bits it would become 8, a valid value, so it must be recognised as too big before any
    // narrowing. "refuse" is understood only inside the object by voltage class; as the whole ATR
    // it is read as hex and fails at its first letter.
    const struct {
        std::string text;
        // A part of the message, not all of it: several cases leave out the end, such as a list of
        // known names or a column number, so that they do not depend on it.
        const char* error;
    } cases[] = {
        // The document and its common fields.
        {"[1, 2]", "expected a JSON object holding the card's fields, found an array"},
        {R"({"kind": "asynchronous", "atr": "3B00"})", "field \"name\": missing"},
        {R"({"name": 7, "kind": "asynchronous", "atr": "3B00"})",
         "field \"name\": expected a string, found a number"},
        {R"({"name": "", "kind": "asynchronous", "atr": "3B00"})", "field \"name\": empty"},
        {R"({"name": "My Card", "kind": "asynchronous", "atr": "3B00"})",
         "field \"name\": 'M' at position 1; a name is lower-case letters, digits and dashes"},
        {R"({"name": "-x", "kind": "asynchronous", "atr": "3B00"})", "field \"name\": '-' at position 1"},
        {R"({"name": ")" + std::string(65, 'a') + R"(", "kind": "asynchronous", "atr": "3B00"})",
         "field \"name\": 65 characters, more than 64"},
        {profileWith(R"("description": "two\nlines", "atr": "3B00")"),
         "field \"description\": control character '\\x0A' at position 4; a description is one line"},
        {profileWith(R"("description": ["x"], "atr": "3B00")"),
         "field \"description\": expected a string, found an array"},
        {R"({"name": "x", "atr": "3B00"})",
         "field \"kind\": missing (known kinds: asynchronous, two-wire, three-wire, type-2, i2c, spi, remote)"},
        {R"({"name": "x", "kind": "memory", "atr": "3B00"})",
         "field \"kind\": unknown kind \"memory\" (known kinds: asynchronous, two-wire, three-wire"},
        {R"({"name": "x", "kind": true, "atr": "3B00"})",
         "field \"kind\": expected a string, found a boolean"},
        {profileWith(R"("atr": "3B00", "atrs": "3B00", "Answers": {})"),
         "unknown fields \"Answers\", \"atrs\" (known fields: name, description, kind, family, atr, answers, "
         "parameters, pps, t0, timing, application)"},
        // How the card runs T=0.
        {profileWith(R"("atr": "3B00", "t0": 2)"), "field \"t0\": expected an object, found a number"},
        {profileWith(R"("atr": "3B00", "t0": {"nulls": 256})"),
         "field \"t0.nulls\": expected a whole number from 0 to 255, found 256"},
        {profileWith(R"("atr": "3B00", "t0": {"one_byte": 1})"),
         "field \"t0.one_byte\": expected true or false, found a number"},
        {profileWith(R"("atr": "3B00", "t0": {"null": 1})"), "unknown field \"null\""},
        // The card's processing time.
        {profileWith(R"("atr": "3B00", "timing": 5)"), "field \"timing\": expected an object, found a number"},
        {profileWith(R"("atr": "3B00", "timing": {"processing_us": 60000001})"),
         "field \"timing.processing_us\": expected a whole number from 0 to 60000000, found 60000001"},
        {profileWith(R"("atr": "3B00", "timing": {"processing_us": -1})"),
         "field \"timing.processing_us\": expected a whole number from 0 to 60000000"},
        {profileWith(R"("atr": "3B00", "timing": {"processing": 1})"), "unknown field \"processing\""},
        // The ATR.
        {profileWith(R"("description": "no atr")"), "field \"atr\": missing"},
        {profileWith(R"("atr": 59)"),
         "field \"atr\": expected a hex string or an object with keys 5V, 3V, 1.8V, found a number"},
        {profileWith(R"("atr": "")"), "field \"atr\": an empty ATR"},
        {profileWith(R"("atr": "3B 0")"), "field \"atr\": odd number of hex digits in '0' at position 4"},
        {profileWith(R"("atr": {"5V": "3B 00", "3V": "3B0G"})"),
         "field \"atr.3V\": bad hex digit 'G' at position 4"},
        {profileWith(R"("atr": {"3V": 1})"),
         "field \"atr.3V\": expected a hex string, \"refuse\" or null, found a number"},
        {profileWith(R"("atr": {"3V": "Refuse"})"), "field \"atr.3V\": bad hex digit 'R' at position 1"},
        {profileWith(R"("atr": "refuse")"), "field \"atr\": bad hex digit 'r' at position 1"},
        {profileWith(R"("atr": {"5v": "3B00"})"),
         "field \"atr\": unknown field \"5v\" (known fields: 5V, 3V, 1.8V)"},
        {profileWith(R"("atr": {"5V": null})"), "field \"atr\": mute or refusing at every voltage class"},
        {profileWith(R"("atr": {})"), "field \"atr\": mute or refusing at every voltage class"},
        {profileWith(R"("atr": {"5V": "refuse", "3V": "refuse"})"),
         "field \"atr\": mute or refusing at every voltage class"},
        {profileWith(R"("atr": ")" + std::string(68, 'A') + R"(")"),
         "field \"atr\": 34 bytes, longer than the longest ATR (33)"},
        // The answers.
        {profileWith(R"("atr": "3B00", "answers": [])"),
         "field \"answers\": expected an object, found an array"},
        {profileWith(R"("atr": "3B00", "answers": {"apdus": []})"),
         "field \"answers\": unknown field \"apdus\" (known fields: apdu, default, raw)"},
        {profileWith(R"("atr": "3B00", "answers": {"apdu": {}})"),
         "field \"answers.apdu\": expected an array of rules, found an object"},
        {profileWith(R"("atr": "3B00", "answers": {"apdu": ["00A4"]})"),
         "field \"answers.apdu[0]\": expected an object with command and reply, found a string"},
        {profileWith(R"("atr": "3B00", "answers": {"apdu": [{"command": "00", "reply": "9000"},
                        {"command": "00"}]})"),
         "field \"answers.apdu[1].reply\": missing"},
        {profileWith(R"("atr": "3B00", "answers": {"apdu": [{"command": "00", "reply": "9000"},
                        {"command": "00", "reply": "9000"}, {"command": "00", "reply": 9000}]})"),
         "field \"answers.apdu[2].reply\": expected a hex string, found a number"},
        {profileWith(R"("atr": "3B00", "answers": {"apdu": [{"command": "0xA4", "reply": "9000"}]})"),
         "field \"answers.apdu[0].command\": bad hex digit 'x' at position 2"},
        {profileWith(
             R"("atr": "3B00", "answers": {"apdu": [{"command": "00", "reply": "9000", "when": 1}]})"),
         "field \"answers.apdu[0]\": unknown field \"when\" (known fields: command, reply, speed)"},
        {profileWith(R"("atr": "3B00", "answers": {"apdu": [{"command": "", "reply": "", "speed": "9"}]})"),
         "field \"answers.apdu[0].speed\": odd number of hex digits"},
        {profileWith(
             R"("atr": "3B00", "answers": {"apdu": [{"command": "", "reply": "", "speed": "95 00"}]})"),
         "field \"answers.apdu[0].speed\": expected one Fi/Di byte such as \"96\", found 2 bytes"},
        {profileWith(R"("atr": "3B00", "answers": {"apdu": [{"command": "", "reply": "", "speed": "7A"}]})"),
         "field \"answers.apdu[0].speed\": 7A has a reserved Fi or Di index"},
        {profileWith(R"("atr": "3B00", "answers": {"apdu": [{"command": "", "reply": "", "speed": 149}]})"),
         "field \"answers.apdu[0].speed\": expected a hex string, found a number"},
        {profileWith(R"("atr": "3B00", "answers": {"default": null})"),
         "field \"answers.default\": expected a hex string, found null"},
        {profileWith(R"("atr": "3B00", "answers": {"raw": "Echo"})"),
         "field \"answers.raw\": expected \"echo\" or a hex string (bad hex digit 'h' at position 3)"},
        {profileWith(R"("atr": "3B00", "answers": {"raw": false})"),
         "field \"answers.raw\": expected \"echo\" or a hex string, found a boolean"},
        // The parameter policy.
        {profileWith(R"("atr": "3B00", "parameters": "reject")"),
         "field \"parameters\": expected \"accept\" or \"refuse\", found \"reject\""},
        {profileWith(R"("atr": "3B00", "parameters": true)"),
         "field \"parameters\": expected \"accept\" or \"refuse\", found a boolean"},
        // The PPS policy.
        {profileWith(R"("atr": "3B00", "pps": "reject")"),
         "field \"pps\": expected \"accept\", \"refuse\" or an object with one of accept, max_d, min_etu, "
         "found "
         "\"reject\""},
        {profileWith(R"("atr": "3B00", "pps": ["96"])"),
         "field \"pps\": expected \"accept\", \"refuse\" or an "},
        {profileWith(R"("atr": "3B00", "pps": {})"),
         "field \"pps\": expected \"accept\", \"refuse\" or an object "
         "with one of accept, max_d, min_etu, found 0 of them"},
        {profileWith(R"("atr": "3B00", "pps": {"max_d": 8, "min_etu": 32})"), "found 2 of them"},
        {profileWith(R"("atr": "3B00", "pps": {"max": 8})"),
         "field \"pps\": unknown field \"max\" (known fields: accept, max_d, min_etu)"},
        {profileWith(R"("atr": "3B00", "pps": {"max_d": 0})"),
         "field \"pps.max_d\": expected a whole number from 1 to 64, found 0"},
        {profileWith(R"("atr": "3B00", "pps": {"max_d": 65})"),
         "field \"pps.max_d\": expected a whole number from 1 to 64, found 65"},
        {profileWith(R"("atr": "3B00", "pps": {"max_d": -1})"), "found -1"},
        {profileWith(R"("atr": "3B00", "pps": {"max_d": 18446744073709551615})"),
         "found 18446744073709551615"},
        {profileWith(R"("atr": "3B00", "pps": {"max_d": 18446744073709551624})"), "found a number"},
        {profileWith(R"("atr": "3B00", "pps": {"max_d": 4.5})"),
         "field \"pps.max_d\": expected a whole number from 1 to 64, found a number"},
        {profileWith(R"("atr": "3B00", "pps": {"max_d": "8"})"), "found a string"},
        {profileWith(R"("atr": "3B00", "pps": {"min_etu": 2049})"),
         "field \"pps.min_etu\": expected a whole number from 1 to 2048, found 2049"},
        {profileWith(R"("atr": "3B00", "pps": {"accept": "96"})"),
         "field \"pps.accept\": expected an array of Fi/Di bytes, found a string"},
        {profileWith(R"("atr": "3B00", "pps": {"accept": ["96", "F1"]})"),
         "field \"pps.accept[1]\": F1 has a reserved Fi or Di index"},
        {profileWith(R"("atr": "3B00", "pps": {"accept": ["9695"]})"),
         "field \"pps.accept[0]\": expected one Fi/Di byte such as \"96\", found 2 bytes"},
        // The family.
        {profileWith(R"("atr": "3B00", "family": "C9")"),
         "field \"family\": unknown family \"C9\" (known families: R1, R2,"},
        {profileWith(R"("atr": "3B00", "family": "c5")"), "field \"family\": unknown family \"c5\""},
        {profileWith(R"("atr": "3B00", "family": 5)"),
         "field \"family\": expected a family id or a list of them, found a number"},
        {profileWith(R"("atr": "3B00", "family": [])"), "field \"family\": an empty list"},
        {profileWith(R"("atr": "3B 25 00 80 53 41 52 01", "family": ["C5", 5])"),
         "field \"family[1]\": expected a family id, found a number"},
        {profileWith(R"("atr": "3B 25 00 80 53 41 52 01", "family": ["C5", "C5"])"),
         "field \"family[1]\": family C5 given twice"},
        {profileWith(R"("atr": "3B 25 00 80 53 41 52 02", "family": "C5")"),
         "field \"family\": the ATR at 5V is not one of family C5 (8 bytes: 3B 25 00 80 53 41 52 01)"},
        {profileWith(R"("atr": {"5V": "3B 25 00 80 53 41 52 01", "1.8V": "3B 25 00 80 53 41 52"},
                        "family": "C5")"),
         "field \"family\": the ATR at 1.8V is not one of family C5"},
        {profileWith(R"("atr": "3B 25 00 80 53 41 52 01", "family": ["C5", "W1"])"),
         "the ATR at 5V is not one of family W1 (19 bytes: 3B 6F 00 00 80 55 53 34 31 35 ...)"},
        {profileWith(R"("atr": "3B D6 18 00 81 80 51 00 61 00 00", "family": "P1")"),
         "not one of family P1 (at least 7 bytes: 3B D6 18 00 81 ..., 80 51 00 61 from 7 before the end)"},
        // The text itself.
        {profileWith(R"("atr": "3B00", "atr": "3B01")"), "field \"atr\": given twice"},
        {profileWith(R"("atr": "3B00", "answers": {"apdu": [{"command": "", "reply": ""},
                        {"command": "", "reply": "", "reply": "90"}]})"),
         "field \"answers.apdu[1].reply\": given twice"},
        {"{\"name\": \"x\",\n \"kind\": \"asynchronous\",\n \"atr\" \"3B00\"}",
         "not valid JSON: parse error at line 3, column"},
        {"", "not valid JSON: parse error at line 1, column 1"},
        {"{\"name\": \"\xFF\"}", "not valid JSON: parse error"},
        {"{} {}", "not valid JSON: parse error"},
    };
    for (const auto& c : cases) {
        const ProfileLoad load = parseProfile(c.text, "x.json");
        EXPECT_FALSE(load.profile) << c.text;
        // The refusal starts with the source name handed to parseProfile, which is how a user with
        // several files learns which one is meant.
        EXPECT_TRUE(load.error.starts_with("profile 'x.json': ")) << load.error;
        EXPECT_NE(load.error.find(c.error), std::string::npos)
            << "text: " << c.text << "\nerror: " << load.error;
    }
}

// Free bytes and either-or bytes take what they should, and a family of no fixed length is
// found by its tail wherever the end is.
TEST(ProfileFormat, FamilyTakesEveryAtrItsPatternAllows) {
    // The two R4 rows differ only in the ninth byte, 00 or FF, which that family leaves free. The
    // two P1 rows have 12 and 18 bytes, so the tail of seven begins at offset 5 in one and at
    // offset 11 in the other. In the R7 row the two classes have different ATRs, and each must fit
    // the family by itself. A refusing class has no ATR to compare.
    const struct {
        const char* atr;
        // Written as JSON, quotes or brackets included: a family is given as a single id or as a
        // list.
        const char* family;
    } cases[] = {
        {R"("3B 25 00 80 53 41 52 01")", R"("C5")"},
        {R"("3B 79 94 00 00 59 01 01 00 01 00 01 04 A9")", R"("R4")"},
        {R"("3B 79 94 00 00 59 01 01 FF 01 00 01 04 A9")", R"("R4")"},
        {R"({"5V": "3B 98 13 40 0A A5 03 01 01 01 AD 13 10",
              "3V": "3B 98 94 40 0A A5 03 01 01 01 AD 13 11"})",
         R"("R7")"},
        {R"("3B D6 18 00 81 80 51 00 61 00 00 00")", R"(["R8", "P1"])"},
        {R"("3B D6 18 00 81 31 FE 45 01 02 03 80 51 00 61 01 02 76")", R"(["P1"])"},
        {R"({"5V": "3B 95 15 40 FF 68 01 02 45 47", "1.8V": "refuse"})", R"(["C6", "P2"])"},
    };
    for (const auto& c : cases) {
        const CardProfile p =
            parsed(profileWith(std::string(R"("atr": )") + c.atr + R"(, "family": )" + c.family));
        EXPECT_FALSE(p.families.empty()) << c.atr;
    }
    // A single id is stored as a list of one, so code that walks `families` needs no second form.
    EXPECT_EQ(parsed(profileWith(R"("atr": "3B 25 00 80 53 41 52 01", "family": "C5")")).families,
              std::vector<std::string>{"C5"});
}

TEST(ProfileFormat, ErrorsNeverCarryRawControlBytes) {
    // Whatever the file holds, the message is one printable line.
    const ProfileLoad load =
        parseProfile(profileWith("\"a\\u0007\\nb\": 1, \"atr\": \"3B00\""), "odd\x1b[2J.json");
    // The control characters come in two ways: the JSON escapes in the field name decode to a bell
    // and a line feed, and the source name holds a raw escape character. Both names go into the
    // message.
    ASSERT_FALSE(load.profile);
    // isprint is undefined for negative values, which a plain char may have, hence the cast. A
    // line feed is not printable either, so this also proves that the message is a single line.
    for (const char c : load.error) EXPECT_TRUE(std::isprint(static_cast<unsigned char>(c))) << load.error;
}

// --- The card a profile makes -------------------------------------------------------------

TEST(ProfileFormat, MemoryCardKindsAndTheirRefusals) {
    // Which fields are known depends on the kind: "indication" is taken for spi but refused for
    // i2c, "memory" for two-wire but refused for type-2, and "atr" is refused for a two-wire card.
    // The last case gives 17 bytes of memory to a card of size 16, one more than fits.
    const struct {
        const char* text;
        const char* error;  // nullptr: accepted
    } cases[] = {
        {R"({"name": "m", "kind": "two-wire", "answer": "A2 13 10 91", "memory": "01 02"})", nullptr},
        {R"({"name": "m", "kind": "three-wire"})", nullptr},
        {R"({"name": "m", "kind": "type-2"})", nullptr},
        {R"({"name": "m", "kind": "i2c", "size": 65536, "page": 128, "address_bytes": 2})", nullptr},
        {R"({"name": "m", "kind": "spi", "size": 512, "page": 16, "address_bytes": 1})", nullptr},
        {R"({"name": "m", "kind": "spi", "indication": "7F"})", nullptr},
        {R"({"name": "m", "kind": "spi", "indication": "7F 00"})", "field \"indication\": 2 bytes; the indication is one byte"},
        {R"({"name": "m", "kind": "spi", "indication": 127})", "field \"indication\": expected a hex string"},
        {R"({"name": "m", "kind": "i2c", "indication": "7F"})", "unknown field \"indication\""},
        {R"({"name": "m", "kind": "two-wire", "atr": "3B 00"})", "unknown field \"atr\""},
        {R"({"name": "m", "kind": "type-2", "memory": "00"})", "unknown field \"memory\""},
        {R"({"name": "m", "kind": "two-wire", "answer": ""})", "field \"answer\": empty"},
        {R"({"name": "m", "kind": "i2c", "size": 100})", "field \"size\""},
        {R"({"name": "m", "kind": "i2c", "address_bytes": 3})", "field \"address_bytes\""},
        {R"({"name": "m", "kind": "spi", "size": 16, "memory": "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10"})",
         "field \"memory\": 17 bytes, more than the card's 16"},
    };
    for (const auto& c : cases) {
        const ProfileLoad load = parseProfile(c.text, "m.json");
        if (!c.error) {
            // An assertion that ends the test, since the next lines read through the optional.
            ASSERT_TRUE(load.profile) << c.text << ": " << load.error;
            EXPECT_TRUE(load.profile->isMemoryCard());
            // Parsing is only half of it: an accepted profile must also be one that a card can be
            // built from.
            EXPECT_NE(makeMemoryCard(*load.profile), nullptr) << c.text;
        } else {
            EXPECT_FALSE(load.profile) << c.text;
            EXPECT_NE(load.error.find(c.error), std::string::npos) << c.text << "\n" << load.error;
        }
    }
}

// A remote card has its port and the emulator's side of the line, nothing of the answers.
TEST(ProfileFormat, RemoteCardsAndTheirRefusals) {
    // "pps" and "timing" are accepted beside the port, while "atr" and "application" are refused
    // below.
    const CardProfile p = parsed(
        R"({"name": "r", "kind": "remote", "remote": {"port": 40001}, "pps": "refuse", "timing": {"processing_us": 5}})");
    EXPECT_TRUE(p.isRemote());
    EXPECT_FALSE(p.isMemoryCard());
    EXPECT_EQ(p.remotePort, 40001);
    EXPECT_EQ(p.processingMicros, 5u);
    // The port limits are tried on both sides: 1 and 65535 pass, 0 and 65536 do not. A null
    // `error` marks a case that must be accepted.
    const struct {
        std::string remote;  // the profile's fields after name and kind
        const char* error;
    } cases[] = {
        {R"("remote": {"port": 1})", nullptr},
        {R"("remote": {"port": 65535})", nullptr},
        {"", "field \"remote\": missing"},
        {R"("remote": 35963)", "field \"remote\": expected an object, found a number"},
        {R"("remote": {})", "field \"remote.port\": missing"},
        {R"("remote": {"port": 0})", "field \"remote.port\": expected a whole number from 1 to 65535, found 0"},
        {R"("remote": {"port": 65536})", "found 65536"},
        {R"("remote": {"port": -1})", "found -1"},
        {R"("remote": {"port": 80.5})", "expected a whole number from 1 to 65535, found a number"},
        {R"("remote": {"port": "35963"})", "found a string"},
        {R"("remote": {"port": 1, "host": "10.0.0.1"})", "unknown field \"host\" (known fields: port)"},
        {R"("remote": {"port": 1}, "atr": "3B 00")", "unknown field \"atr\""},
        {R"("remote": {"port": 1}, "application": {})", "unknown field \"application\""},
    };
    for (const auto& c : cases) {
        // The comma is added only when there are fields to follow it. Without that, the case of
        // the missing "remote" would be refused as bad JSON and never reach the check it is for.
        const std::string text =
            R"({"name": "r", "kind": "remote")" + (c.remote.empty() ? "" : ", " + c.remote) + "}";
        const ProfileLoad load = parseProfile(text, "r.json");
        if (!c.error) {
            EXPECT_TRUE(load.profile && load.profile->isRemote()) << text << ": " << load.error;
        } else {
            EXPECT_FALSE(load.profile) << text;
            EXPECT_NE(load.error.find(c.error), std::string::npos) << text << "\n" << load.error;
        }
    }
    // Loaded by name rather than parsed from text, so this covers the profile that ships with the
    // tool.
    const ProfileLoad builtin = loadProfile("remote");
    ASSERT_TRUE(builtin.profile) << builtin.error;
    EXPECT_EQ(builtin.profile->remotePort, 35963) << "the port the card emulator connects to by default";
}

// --- The card application ------------------------------------------------------------------

std::string applicationWith(const std::string& application, const std::string& more = "") {
    // `more` is pasted in front of the application, so it has to end with a comma and a space, as
    // in "answers": {...}, followed by the application member.
    return profileWith(R"("atr": "3B00", )" + more + R"("application": )" + application);
}

TEST(ProfileFormat, ApplicationFilesPinsAndChallenge) {
    const CardProfile p = parsed(applicationWith(R"({
        "files": [
            {"fid": "2F00", "kind": "transparent", "content": "01 02 03", "sfi": 1, "update": "always"},
            {"fid": "2F01", "kind": "records", "records": ["AA BB", "CC DD"], "read": "pin 81"},
            {"fid": "7F10", "kind": "df", "name": "A0 00 00 00 01", "files": [
                {"fid": "6F00", "kind": "transparent", "size": 7, "fill": "54 50", "content": "FF"},
                {"fid": "6F01", "kind": "transparent", "size": 3}
            ]}
        ],
        "pins": [{"reference": "81", "value": "31 32 33 34", "tries": 5}, {"reference": "01", "value": "00"}],
        "challenge": {"seed": 99, "size": 8}})"));
    ASSERT_TRUE(p.application);
    const emu::ApplicationSetup& setup = *p.application;
    // The count is asserted before the elements are indexed, so a parser that dropped a file ends
    // the test instead of reading past the vector.
    ASSERT_EQ(setup.files.size(), 3u);
    EXPECT_EQ(setup.files[0].contents, (Bytes{1, 2, 3}));
    EXPECT_EQ(setup.files[0].sfi, 1);
    EXPECT_EQ(setup.files[0].read, emu::AccessRule::always());
    EXPECT_EQ(setup.files[0].update, emu::AccessRule::always());
    // The kind written "records" in a profile becomes a linear fixed file, whose records share one
    // length.
    EXPECT_EQ(setup.files[1].kind, emu::FileSetup::Kind::LinearFixed);
    EXPECT_EQ(setup.files[1].records, (std::vector<Bytes>{{0xAA, 0xBB}, {0xCC, 0xDD}}));
    // The number after "pin" is hexadecimal: "pin 81" means reference 0x81, which the list of pins
    // in this profile defines. A rule naming an undefined PIN is refused.
    EXPECT_EQ(setup.files[1].read, emu::AccessRule::pinReference(0x81));
    EXPECT_EQ(setup.files[1].update, emu::AccessRule::never());  // by default
    EXPECT_EQ(setup.files[2].name, (Bytes{0xA0, 0, 0, 0, 1}));
    ASSERT_EQ(setup.files[2].children.size(), 2u);
    // The fill pattern counts from the start of the file, and the content is laid over it. Seven
    // bytes of 54 50 give 54 50 54 50 54 50 54, and content FF replaces the first, so the second
    // byte is 50 and not 54.
    EXPECT_EQ(setup.files[2].children[0].contents, (Bytes{0xFF, 0x50, 0x54, 0x50, 0x54, 0x50, 0x54}));
    // A size without a fill pattern gives zero bytes.
    EXPECT_EQ(setup.files[2].children[1].contents, (Bytes{0, 0, 0}));
    ASSERT_EQ(setup.pins.size(), 2u);
    EXPECT_EQ(setup.pins[0].tries, 5);
    // The second PIN names no number of tries, so 3 is the default.
    EXPECT_EQ(setup.pins[1].tries, 3);
    EXPECT_EQ(setup.challengeSeed, 99u);
    EXPECT_EQ(setup.challengeSize, 8u);

    // A 64 KiB file from a fill pattern, and a seed that follows from the name when none is given.
    const CardProfile big = parsed(applicationWith(
        R"({"files": [{"fid": "E000", "kind": "transparent", "size": 65536, "fill": "00 11 22 33"}]})"));
    ASSERT_TRUE(big.application);
    ASSERT_EQ(big.application->files[0].contents.size(), 65536u);
    // Offset 65535 is 3 modulo 4, so the fourth byte of the pattern stands there.
    EXPECT_EQ(big.application->files[0].contents[65535], 0x33);
    const CardProfile renamed =
        parsed(R"({"name": "y", "kind": "asynchronous", "atr": "3B00", "application": {}})");
    ASSERT_TRUE(renamed.application);
    // The two profiles are named "x" and "y" and give no seed. Their seeds must differ, or cards
    // with different names would hand out the same challenges.
    EXPECT_NE(renamed.application->challengeSeed, big.application->challengeSeed);
}

// Rules first, then the application; a reset keeps what UPDATE BINARY wrote.
TEST(ProfileCard, RulesAnswerBeforeTheApplication) {
    const auto card = makeCard(parsed(applicationWith(
        R"({"files": [{"fid": "2F00", "kind": "transparent", "content": "01 02", "update": "always"}]})",
        R"("answers": {"apdu": [{"command": "80 10", "reply": "12 34 90 00"}]}, )")));
    ASSERT_TRUE(card->activate(VoltageClass::A5V));
    // The order matters, since the card keeps state between commands. 80 10 meets the rule, 80 11
    // falls through to the application, which does not know the class (6E 00). Then 2F00 is
    // selected, 55 is written at offset 1 and the file reads back as 01 55. Without the SELECT,
    // neither the write nor the read would have a current file.
    const struct {
        Bytes command;
        Bytes reply;
    } exchanges[] = {
        {{0x80, 0x10, 0x00, 0x00}, {0x12, 0x34, 0x90, 0x00}},
        {{0x80, 0x11, 0x00, 0x00}, {0x6E, 0x00}},
        {{0x00, 0xA4, 0x00, 0x0C, 0x02, 0x2F, 0x00}, {0x90, 0x00}},
        {{0x00, 0xD6, 0x00, 0x01, 0x01, 0x55}, {0x90, 0x00}},
        {{0x00, 0xB0, 0x00, 0x00, 0x00}, {0x01, 0x55, 0x90, 0x00}},
        {{0x00, 0x99, 0x00, 0x00}, {0x6D, 0x00}},
    };
    for (const auto& e : exchanges) EXPECT_EQ(card->exchangeBlock(e.command), e.reply);
    // Activating again is the reset: the selection is lost while the file contents stay.
    ASSERT_TRUE(card->activate(VoltageClass::A5V));
    // 69 86 because no file is selected after the reset.
    EXPECT_EQ(card->exchangeBlock(Bytes{0x00, 0xB0, 0x00, 0x00, 0x00}), (Bytes{0x69, 0x86}));
    // P1 = 81 addresses the file by short identifier 1. This file was given none, so the answer is
    // 6A 82, file not found.
    EXPECT_EQ(card->exchangeBlock(Bytes{0x00, 0xB0, 0x81, 0x00, 0x00}), (Bytes{0x6A, 0x82}));
    EXPECT_EQ(card->exchangeBlock(Bytes{0x00, 0xA4, 0x00, 0x0C, 0x02, 0x2F, 0x00}), (Bytes{0x90, 0x00}));
    // Byte 1 is still the 55 written before the reset; 02 here would mean that the files were set
    // up anew.
    EXPECT_EQ(card->exchangeBlock(Bytes{0x00, 0xB0, 0x00, 0x00, 0x00}), (Bytes{0x01, 0x55, 0x90, 0x00}));
}

TEST(ProfileFormat, RefusesApplicationMistakes) {
    // A complete, valid file. It is listed twice in one case below, so that the repeated
    // identifier is the only thing wrong.
    const std::string file = R"({"fid": "2F00", "kind": "transparent"})";
    // Mistakes are named in two ways. Those of one field carry its path in the profile, such as
    // application.files[0].sfi. Those that appear only when the files and PINs are seen together
    // carry the field "application" and a path of file identifiers from the root, such as
    // 3F00/7F00/7F00.
    const struct {
        std::string text;
        const char* error;
    } cases[] = {
        {applicationWith("[]"), "field \"application\": expected an object, found an array"},
        {applicationWith(R"({"file": []})"),
         "field \"application\": unknown field \"file\" (known fields: files, pins, challenge)"},
        {applicationWith("{}", R"("answers": {"default": "6D00"}, )"),
         "field \"answers.default\": no default reply with an application"},
        {applicationWith(R"({"files": {}})"), "field \"application.files\": expected an array of files"},
        {applicationWith(R"({"files": [1]})"),
         "field \"application.files[0]\": expected an object describing a file"},
        {applicationWith(R"({"files": [{"fid": "2F00"}]})"), "field \"application.files[0].kind\": missing"},
        {applicationWith(R"({"files": [{"fid": "2F00", "kind": "cyclic"}]})"),
         "field \"application.files[0].kind\": expected \"df\", \"transparent\" or \"records\", found "
         "\"cyclic\""},
        {applicationWith(R"({"files": [{"kind": "df"}]})"), "field \"application.files[0].fid\": missing"},
        {applicationWith(R"({"files": [{"fid": "2F", "kind": "df"}]})"),
         "field \"application.files[0].fid\": expected a file identifier of two bytes"},
        {applicationWith(R"({"files": [{"fid": "2F00", "kind": "df", "sfi": 1}]})"),
         "field \"application.files[0]\": unknown field \"sfi\" (known fields: fid, kind, name, files)"},
        {applicationWith(R"({"files": [{"fid": "2F00", "kind": "transparent", "records": []}]})"),
         "unknown field \"records\""},
        {applicationWith(R"({"files": [{"fid": "2F00", "kind": "transparent", "size": 65537}]})"),
         "field \"application.files[0].size\": expected a whole number from 0 to 65536, found 65537"},
        {applicationWith(
             R"({"files": [{"fid": "2F00", "kind": "transparent", "size": 1, "content": "0102"}]})"),
         "field \"application.files[0].content\": 2 bytes, more than the size 1"},
        {applicationWith(R"({"files": [{"fid": "2F00", "kind": "transparent", "fill": ""}]})"),
         "field \"application.files[0].fill\": a pattern of 1 to 256 bytes"},
        {applicationWith(R"({"files": [{"fid": "2F00", "kind": "transparent", "sfi": 31}]})"),
         "field \"application.files[0].sfi\": expected a whole number from 1 to 30, found 31"},
        {applicationWith(R"({"files": [{"fid": "2F00", "kind": "transparent", "read": "pin"}]})"),
         "field \"application.files[0].read\": expected \"always\", \"never\" or \"pin XX\""},
        {applicationWith(R"({"files": [{"fid": "2F00", "kind": "transparent", "update": "pin 0102"}]})"),
         "field \"application.files[0].update\": expected \"always\", \"never\" or \"pin XX\""},
        {applicationWith(R"({"files": [{"fid": "2F00", "kind": "transparent", "read": "pin 81"}]})"),
         "field \"application\": 3F00/2F00: an access condition names no PIN of the card"},
        {applicationWith(R"({"files": [{"fid": "2F00", "kind": "records"}]})"),
         "field \"application.files[0].records\": missing"},
        {applicationWith(R"({"files": [{"fid": "2F00", "kind": "records", "records": []}]})"),
         "field \"application.files[0].records\": expected an array of 1 to 254 hex strings, found 0 of "
         "them"},
        {applicationWith(R"({"files": [{"fid": "2F00", "kind": "records", "records": ["01", "0203"]}]})"),
         "field \"application.files[0].records[1]\": records of a linear fixed file all have the length"},
        {applicationWith(R"({"files": [{"fid": "2F00", "kind": "records", "records": [""]}]})"),
         "field \"application.files[0].records[0]\": 0 bytes; a record holds 1 to 254"},
        {applicationWith(R"({"files": [{"fid": "7F00", "kind": "df", "name": ""}]})"),
         "field \"application.files[0].name\": 0 bytes; a DF name has 1 to 16"},
        {applicationWith(
             R"({"files": [{"fid": "7F00", "kind": "df", "files": [{"fid": "7F00", "kind": "df"}]}]})"),
         "field \"application\": 3F00/7F00/7F00: the identifier of its own DF"},
        {applicationWith("{\"files\": [" + file + ", " + file + "]}"),
         "field \"application\": 3F00/2F00: the identifier given twice in its DF"},
        {applicationWith(R"({"files": [{"fid": "3F00", "kind": "df"}]})"), "a reserved file identifier"},
        {applicationWith(R"({"pins": [{"reference": "81"}]})"),
         "field \"application.pins[0].value\": missing"},
        {applicationWith(R"({"pins": [{"reference": "8101", "value": "00"}]})"),
         "field \"application.pins[0].reference\": expected one byte"},
        {applicationWith(R"({"pins": [{"reference": "81", "value": "00", "tries": 16}]})"),
         "field \"application.pins[0].tries\": expected a whole number from 1 to 15, found 16"},
        {applicationWith(R"({"pins": [{"reference": "81", "value": "00", "retries": 1}]})"),
         "unknown field \"retries\" (known fields: reference, value, tries)"},
        {applicationWith(
             R"({"pins": [{"reference": "81", "value": "00"}, {"reference": "81", "value": "01"}]})"),
         "field \"application\": PIN 81: given twice"},
        {applicationWith(R"({"challenge": {"size": 0}})"),
         "field \"application.challenge.size\": expected a whole number from 1 to 256, found 0"},
        {applicationWith(R"({"challenge": {"seed": -1}})"),
         "field \"application.challenge.seed\": expected a whole"},
        {applicationWith(R"({"challenge": 8})"), "field \"application.challenge\": expected an object"},
        {R"({"name": "x", "kind": "i2c", "application": {}})", "unknown field \"application\""},
    };
    for (const auto& c : cases) {
        const ProfileLoad load = parseProfile(c.text, "x.json");
        EXPECT_FALSE(load.profile) << c.text;
        EXPECT_NE(load.error.find(c.error), std::string::npos)
            << "text: " << c.text << "\nerror: " << load.error;
    }
    // Large files add up: twenty 64 KiB files are more than a profile may fill.
    std::string many = R"({"files": [)";
    // Each file is at its own limit of 65536 bytes, and 16 of them would fill the 1048576 allowed;
    // 20 make 1310720. The identifiers run from E000 to E019, all different, so that a repeated
    // identifier cannot be the reason for the refusal.
    for (int i = 0; i < 20; ++i)
        many += std::string(i ? ", " : "") + R"({"fid": "E0)" + (i < 10 ? "0" : "") + std::to_string(i) +
                R"(", "kind": "transparent", "size": 65536})";
    const ProfileLoad load = parseProfile(applicationWith(many + "]}"), "x.json");
    EXPECT_FALSE(load.profile);
    EXPECT_NE(load.error.find("the files hold more than 1048576 bytes together"), std::string::npos)
        << load.error;
}

TEST(ProfileCard, AnswersAsTheProfileSays) {
    // 3V has no key in the ATR object and is therefore mute. The first rule is a longer form of
    // the second, which makes the order in which rules are tried visible.
    const CardProfile p = parsed(profileWith(R"(
        "atr": {"5V": "3B 02 14 50", "1.8V": "3B 00"},
        "answers": {"apdu": [{"command": "00 A4 04", "reply": "61 10"},
                             {"command": "00 A4", "reply": "90 00"},
                             {"command": "80", "reply": "6E 00"}],
                    "default": "6D 00", "raw": "AA BB"},
        "parameters": "refuse")"));
    const auto card = makeCard(p);
    EXPECT_EQ(card->activate(VoltageClass::A5V), (Bytes{0x3B, 0x02, 0x14, 0x50}));
    card->deactivate();
    // A mute class gives an empty optional on activation, not an empty ATR.
    EXPECT_FALSE(card->activate(VoltageClass::B3V));
    EXPECT_EQ(card->activate(VoltageClass::C1V8), (Bytes{0x3B, 0x00}));

    // Rules are tried in the order of the profile, and a rule applies when its command is a prefix
    // of the one received. 00 A4 04 00 02 fits both the first and the second rule and gets the
    // answer of the first, 61 10. Listing the shorter prefix first would hide the longer one.
    const struct {
        Bytes command;
        Bytes reply;
    } exchanges[] = {
        {{0x00, 0xA4, 0x04, 0x00, 0x02}, {0x61, 0x10}},  // the first match wins over a later one
        {{0x00, 0xA4, 0x00, 0x00}, {0x90, 0x00}},
        {{0x80, 0xCA}, {0x6E, 0x00}},
        {{0x00}, {0x6D, 0x00}},  // shorter than every prefix it starts
        {{}, {0x6D, 0x00}},
        {{0x00, 0xB0, 0x00, 0x00, 0x10}, {0x6D, 0x00}},
    };
    for (const auto& e : exchanges) EXPECT_EQ(card->answerBlock(e.command), e.reply);
    EXPECT_EQ(card->answerRaw(Bytes{0x01, 0x02, 0x03}), (Bytes{0xAA, 0xBB}));
    // Seven bytes is the length of the T=1 parameter block in CCID; the T=0 block has five.
    EXPECT_FALSE(card->acceptsParameters(1, Bytes(7, 0x00)));
}

TEST(ProfileCard, RunsT0AsTheProfileSays) {
    const auto card =
        makeCard(parsed(profileWith(R"("atr": "3B 02 14 50", "t0": {"nulls": 2, "one_byte": true})")));
    ASSERT_TRUE(card->activate(VoltageClass::A5V));
    // The command header alone, announcing one data byte. The card sends two NULL bytes (60), then
    // asks for a single byte with the complement of the instruction: D6 ^ FF = 29. An
    // acknowledgement of D6 itself would ask for all the remaining data at once.
    EXPECT_EQ(card->exchangeT0(Bytes{0x00, 0xD6, 0x00, 0x00, 0x01}), (Bytes{0x60, 0x60, 0x29}));
    // The data byte completes the command, so the status follows, with the two NULL bytes in front
    // of it again.
    EXPECT_EQ(card->exchangeT0(Bytes{0xAA}), (Bytes{0x60, 0x60, 0x90, 0x00}));
    EXPECT_EQ(card->processingTime(), 0) << "no timing: the card answers at once";
    // The profile says microseconds and processingTime() gives nanoseconds: 250 becomes 250000.
    EXPECT_EQ(makeCard(parsed(profileWith(R"("atr": "3B00", "timing": {"processing_us": 250})")))->processingTime(),
              250000);
}

TEST(ProfileCard, RefusedClassesPpsAndSpeedCommandsAsTheProfileSays) {
    const auto card = makeCard(parsed(profileWith(R"(
        "atr": {"5V": "3B 02 14 50", "3V": "refuse"},
        "answers": {"apdu": [{"command": "80 14 95", "reply": "90 00", "speed": "95"}]},
        "pps": {"max_d": 8})")));
    // The three outcomes of a reset, one for each class: 5V has an ATR, 3V is marked "refuse", and
    // 1.8V is not mentioned, which leaves it mute.
    EXPECT_EQ(card->resetAnswer(VoltageClass::A5V), emu::ResetAnswer::Atr);
    EXPECT_EQ(card->resetAnswer(VoltageClass::B3V), emu::ResetAnswer::Refuses);
    EXPECT_EQ(card->resetAnswer(VoltageClass::C1V8), emu::ResetAnswer::Mute);
    EXPECT_EQ(card->ppsPolicy(), emu::PpsPolicy::maxD(8));

    ASSERT_TRUE(card->activate(VoltageClass::A5V));
    // No rule fits 00 A4, so this is the default reply, and the speed stays at 0x11.
    EXPECT_EQ(card->exchangeBlock(Bytes{0x00, 0xA4}), (Bytes{0x90, 0x00}));
    EXPECT_EQ(card->state().fiDi, 0x11) << "only the speed command moves the card";
    // The rule's prefix 80 14 95 fits although two more bytes follow. The reply goes out and the
    // card then works at the rule's speed, 0x95.
    EXPECT_EQ(card->exchangeBlock(Bytes{0x80, 0x14, 0x95, 0x00, 0x00}), (Bytes{0x90, 0x00}));
    EXPECT_EQ(card->state().fiDi, 0x95);

    // Raw bytes are echoed, a PPS request among them answered by the policy.
    ASSERT_TRUE(card->activate(VoltageClass::A5V));
    // FF 10 begins like a PPS request but is too short to be one, so it is echoed like any other
    // raw bytes.
    EXPECT_EQ(card->exchangeRaw(Bytes{0xFF, 0x10}), (Bytes{0xFF, 0x10}));
    // Under max_d 8 the low half of the speed byte decides: index 4 stands for D = 8 and is
    // accepted by sending the request back, while index 6 stands for D = 32 and is refused on the
    // next line.
    EXPECT_EQ(card->exchangeRaw(emu::ppsRequest(0, 0x94)), emu::ppsRequest(0, 0x94));
    EXPECT_EQ(card->exchangeRaw(emu::ppsRequest(0, 0x96)), Bytes{});
    // A refused PPS gets no reply and leaves the card silent. Anything added after this point has
    // to activate it again first.
    EXPECT_TRUE(card->state().silent);

    // A raw reply of its own answers a PPS request too.
    const auto fixed =
        makeCard(parsed(profileWith(R"("atr": "3B00", "answers": {"raw": "FF 11 95 7B"}, "pps": "refuse")")));
    ASSERT_TRUE(fixed->activate(VoltageClass::A5V));
    // The request asks for 94 and the fixed reply names 95, so an echo of the request could not
    // pass for it. The policy "refuse" is not consulted, which is why the card does not fall
    // silent.
    EXPECT_EQ(fixed->exchangeRaw(emu::ppsRequest(1, 0x94)), (Bytes{0xFF, 0x11, 0x95, 0x7B}));
    EXPECT_FALSE(fixed->state().silent);
}

TEST(ProfileCard, DefaultsMatchTheEmulatorsDefaultCard) {
    const auto card = makeCard(parsed(
        profileWith(R"("atr": "3B 02 14 50", "answers": {"apdu": [{"command": "", "reply": "6A 82"}]})")));
    // A card with nothing configured, compared with the profile's card so that the parser's
    // defaults and the emulator's cannot drift apart unnoticed.
    emu::Card reference;
    for (const auto voltage : {VoltageClass::A5V, VoltageClass::B3V, VoltageClass::C1V8}) {
        EXPECT_EQ(card->atr(voltage), reference.atr(voltage));
    }
    EXPECT_EQ(card->answerBlock(Bytes{0x00, 0xA4}), (Bytes{0x6A, 0x82}));  // an empty prefix takes everything
    EXPECT_EQ(card->answerRaw(Bytes{0x01, 0x02}), (Bytes{0x01, 0x02}));
    // Five bytes is the length of the T=0 parameter block in CCID.
    EXPECT_TRUE(card->acceptsParameters(0, Bytes(5, 0x00)));
    EXPECT_EQ(card->ppsPolicy(), reference.ppsPolicy());
}

// --- Built-in profiles --------------------------------------------------------------------

bool isBuiltinName(const std::string& name) {
    // The emptiness check has to come first, since front() needs a character. The ranges are
    // spelled out, so the result does not depend on the locale.
    return !name.empty() && name.front() != '-' && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

// The card families of the driver's quirk tables, written out again from the tables rather
// than taken from the tool, so that a slip in either shows. `head` is compared from the first
// byte and `tail` up to the last; ".." is a free byte, "13|94" either of two. A length of 0
// takes any length the two fit in.
struct QuirkFamily {
    const char* id;
    // The exact size of the ATR, which also matters where the head is shorter: C4 lists 12 bytes
    // of 18, and the other six may be anything.
    std::size_t length;
    const char* head;
    // An empty tail has no tokens and so fits any ATR.
    const char* tail;
};

// R8 and P1 have the same pattern, and so do C6 and P2, so one ATR can belong to two families and
// a profile may have to name both. The ids must be the same as the tool's, because a test below
// compares the two sets.
const QuirkFamily kQuirkFamilies[] = {
    {"R1", 8, "3B E2 00 00 40 20 99 01", ""},
    {"R2", 19, "3B 7E 13 00 00 80 53 FF FF FF 62 00 FF 71 BF 83 03 90 00", ""},
    {"R3", 10, "3B 75 15 00 00 61 01 01 01 01", ""},
    {"R4", 14, "3B 79 94 00 00 59 01 01 .. 01 00 01 04 A9", ""},
    {"R5", 9, "3B 16 94 81 10 06 01", ""},
    {"R6", 25, "3B FF", "44 4B 33 33 30 .. .. .."},
    {"R7", 13, "3B 98 13|94 40 0A A5 03 01 01 01 AD 13 10|11", ""},
    {"R8", 0, "3B D6 18 00 81", "80 51 00 61 .. .. .."},
    {"R9", 12, "3B A7 00 40 18 80 65 A2 08 01 01 52", ""},
    {"R10", 12, "3B A7 00 40 18 80 65 A2 09 01 02|03 52", ""},
    {"C1", 18, "3B 9D 94 40 23 00 68 10 11 4D 69 6F 43 4F 53 00 90 00", ""},
    {"C2", 22, "3B FF 18 00 02 10 80 20 20 00 61 86 38 07 09 02 50 04 99 03 15 28", ""},
    {"C3", 17, "3B B8 13 00 81 31 20 5D 00 57 69 6E 43 61 72 64 02", ""},
    {"C4", 18, "3B DC 13 00 40 3A 49 54 47 5F 4D 53", ""},
    {"C5", 8, "3B 25 00 80 53 41 52 01", ""},
    {"C6", 10, "3B 95 15 40 FF 68 01 02 45 47", ""},
    {"C7", 24, "3B FE 11 00 FF 81 31 80 75 53", ""},
    {"W1", 19, "3B 6F 00 00 80 55 53 34 31 35", ""},
    {"P1", 0, "3B D6 18 00 81", "80 51 00 61 .. .. .."},
    {"P2", 10, "3B 95 15 40 FF 68 01 02 45 47", ""},
    {"T0-preferred", 27, "3B FF 94 00 FF 80 B1 FE 45 1F 03 00 68 D2 76 00 00 28 FF 05 1E 31 80 00 90 00 23",
     ""},
};

// Each token of `pattern` against the ATR bytes from `at` on.
bool tokensMatch(const std::string& pattern, const Bytes& atr, std::size_t at) {
    // Tokens are separated by blanks, and each takes one byte. An empty pattern matches at once.
    std::istringstream tokens(pattern);
    for (std::string token; tokens >> token; ++at) {
        // Checked before the free byte is, so ".." still needs a byte to stand for.
        if (at >= atr.size()) return false;
        if (token == "..") continue;
        bool any = false;
        // Steps over the alternatives: in "13|94" they start at 0 and 3, and substr takes two
        // digits from each. The token fits if one of them equals the byte.
        for (std::size_t i = 0; i < token.size(); i += 3)
            any |= std::stoul(token.substr(i, 2), nullptr, 16) == atr[at];
        if (!any) return false;
    }
    return true;
}

std::size_t tokenCount(const std::string& pattern) {
    // Counts the blank-separated tokens, one for each byte of the pattern; an empty pattern gives
    // 0.
    std::istringstream tokens(pattern);
    return static_cast<std::size_t>(std::distance(std::istream_iterator<std::string>(tokens), {}));
}

bool isOfFamily(const QuirkFamily& family, const Bytes& atr) {
    if (family.length != 0 && atr.size() != family.length) return false;
    const std::size_t tail = tokenCount(family.tail);
    // The size is compared with the tail before the subtraction is reached. For a shorter ATR the
    // unsigned difference would wrap round to a huge offset. With 18 bytes and the seven tokens of
    // P1, the tail is compared from offset 11.
    return atr.size() >= tail && tokensMatch(family.head, atr, 0) &&
           tokensMatch(family.tail, atr, atr.size() - tail);
}

// Null for an unknown id. Callers either check it or rely on the ids having been checked by
// another test; the pointer leads into the static table and stays valid.
const QuirkFamily* quirkFamily(const std::string& id) {
    for (const QuirkFamily& family : kQuirkFamilies) {
        if (family.id == id) return &family;
    }
    return nullptr;
}

// A profile of a family has the family's ATR exactly as the table gives it, well formed or not;
// any other profile's ATRs must be well formed.
TEST(BuiltinProfiles, EveryEmbeddedProfileParsesAndIsWellFormed) {
    ASSERT_FALSE(embeddedProfiles().empty());
    std::set<std::string> names;
    for (const EmbeddedProfile& embedded : embeddedProfiles()) {
        SCOPED_TRACE(std::string(embedded.file));
        const ProfileLoad load = parseProfile(embedded.text, embedded.file);
        ASSERT_TRUE(load.profile) << load.error;
        const CardProfile& p = *load.profile;
        EXPECT_EQ(std::string(embedded.file), p.name + ".json") << "the file is named after the profile";
        EXPECT_TRUE(isBuiltinName(p.name));
        // insert() reports whether the name was new, so a second profile of the same name fails
        // here.
        EXPECT_TRUE(names.insert(p.name).second) << "name given twice";
        EXPECT_FALSE(p.description.empty());
        for (const std::string& id : p.families) {
            const QuirkFamily* family = quirkFamily(id);
            // Ends the test for an unknown id, because the pointer is dereferenced in the loop
            // below.
            ASSERT_TRUE(family) << id << " is no family of the quirk tables";
            for (const auto& atr : p.atr) {
                if (!atr) continue;
                EXPECT_TRUE(isOfFamily(*family, *atr)) << id << ": " << ::testing::PrintToString(*atr);
            }
        }
        for (const auto& atr : p.atr) {
            // Profiles of a family are left out here: their ATRs have already been compared with
            // the table, which may hold ones that are not well formed.
            if (!atr || !p.families.empty()) continue;
            for (const AtrField& field : decodeAtr(*atr)) {
                EXPECT_NE(field.name, "problem") << field.value;
                // A wrong TCK is no "problem" field; the decoder reports it within the value, as
                // "present, wrong (expected ..)". Checking the field names alone would miss it.
                EXPECT_EQ(field.value.find("wrong"), std::string::npos) << field.name << " " << field.value;
            }
        }
    }
}

// Every family has a card to try the driver's treatment on, and the tool knows the same families
// as the table above.
TEST(BuiltinProfiles, EveryQuirkFamilyHasAProfile) {
    std::set<std::string> covered;
    for (const BuiltinProfile& builtin : builtinProfiles()) {
        // Read without a check, which relies on each built-in profile being loadable by its name.
        // The test above reports one that does not parse.
        const CardProfile p = *loadProfile(builtin.name).profile;
        covered.insert(p.families.begin(), p.families.end());
    }
    std::set<std::string> tool;
    for (const CardFamily& family : cardFamilies()) tool.insert(std::string(family.id));
    std::set<std::string> table;
    for (const QuirkFamily& family : kQuirkFamilies) table.insert(family.id);
    // Whole sets are compared, so a family missing on either side fails, and so does an extra one.
    EXPECT_EQ(covered, table);
    EXPECT_EQ(tool, table);

    // The tool's patterns refuse what the table's refuse: one byte off, or one byte short.
    for (const BuiltinProfile& builtin : builtinProfiles()) {
        const CardProfile p = *loadProfile(builtin.name).profile;
        if (p.families.empty()) continue;
        SCOPED_TRACE(builtin.name);
        // The first class that has an ATR. There is one, because the parser refuses a profile that
        // is mute or refusing at every class.
        const Bytes atr =
            std::find_if(p.atr.begin(), p.atr.end(), [](const auto& a) { return a.has_value(); })->value();
        for (const std::string& id : p.families) {
            const CardFamily& family = *findCardFamily(id);
            EXPECT_TRUE(atrMatchesFamily(family, atr)) << id;
            Bytes shorter(atr.begin(), atr.end() - 1);
            // The two matchers are compared with each other rather than with a fixed answer, so
            // that the expectation follows from the table for families of any length too.
            EXPECT_EQ(atrMatchesFamily(family, shorter), isOfFamily(*quirkFamily(id), shorter)) << id;
            for (std::size_t i = 0; i < atr.size(); ++i) {
                Bytes changed = atr;
                // Flipping the lowest bit does not take every ATR out of its family. A free byte
                // still fits, and for R7 a last byte of 10 turns into 11, the other value allowed
                // there. Hence agreement with the table is asked for, not a refusal.
                changed[i] ^= 0x01;
                EXPECT_EQ(atrMatchesFamily(family, changed), isOfFamily(*quirkFamily(id), changed))
                    << id << " byte " << i;
            }
        }
    }
}

TEST(BuiltinProfiles, ListIsSortedAndHoldsTheStandardCards) {
    const auto list = builtinProfiles();
    // The list must offer as many entries as there are embedded texts, so a profile that was
    // dropped while building the list is noticed.
    EXPECT_EQ(list.size(), embeddedProfiles().size());
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end(),
                               [](const auto& a, const auto& b) { return a.name < b.name; }));
    for (const char* name :
         {"default", "t0-5v-only", "t1-class-ab", "t0-class-abc", "mute-at-5v", "inverse-convention",
          "refuses-parameters", "refuses-3v-1v8", "t1-pps-refuses-fast", "t1-fixed-mode"}) {
        EXPECT_TRUE(std::any_of(list.begin(), list.end(), [&](const auto& b) { return b.name == name; }))
            << name;
    }
}

// What a card's ATR says about its classes matches where it answers, and each standard card
// is what its name promises.
TEST(BuiltinProfiles, StandardCardsBehaveAsNamed) {
    const struct {
        const char* name;
        // In the order 5V, 3V, 1.8V. False covers both a mute and a refusing class.
        bool answers[3];
        const char* summaryPart;  // "" for nothing particular
        bool acceptsParameters;
    } cases[] = {
        {"default", {true, true, true}, "direct convention, T=0, Fi 372 Di 1, 2 historical bytes", true},
        {"t0-5v-only", {true, false, false}, "T=0,", true},
        {"t1-class-ab", {true, true, false}, "T=0, T=1, Fi 372 Di 12, classes A, B", true},
        {"t0-class-abc", {true, true, true}, "T=0, Fi 372 Di 1, classes A, B, C", true},
        {"mute-at-5v", {false, true, false}, "class B,", true},
        {"inverse-convention", {true, true, true}, "inverse convention", true},
        {"refuses-parameters", {true, true, true}, "T=1,", false},
        {"refuses-3v-1v8", {true, false, false}, "T=0,", true},
        {"t1-pps-refuses-fast", {true, true, true}, "T=1, Fi 512 Di 32", true},
        {"t1-fixed-mode", {true, true, true}, "T=1, Fi 372 Di 12", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ProfileLoad load = loadProfile(c.name);
        ASSERT_TRUE(load.profile) << load.error;
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(load.profile->atr[i].has_value(), c.answers[i]) << "class " << i;
            // A class without an ATR has no summary to look at, and reading it would go through an
            // empty optional.
            if (!load.profile->atr[i]) continue;
            const std::string summary = atrSummary(*load.profile->atr[i]);
            EXPECT_NE(summary.find(c.summaryPart), std::string::npos) << summary;
        }
        EXPECT_EQ(load.profile->acceptsParameters, c.acceptsParameters);
    }
    // The table above cannot tell refusing from mute, so the refusals are checked separately here.
    EXPECT_EQ(loadProfile("refuses-3v-1v8").profile->refusesClass, (std::array<bool, 3>{false, true, true}));
    const auto t1 = makeCard(*loadProfile("t1-class-ab").profile);
    EXPECT_EQ(t1->answerBlock(Bytes{0x00, 0xA4, 0x00, 0x0C, 0x02, 0x2F, 0x00}), (Bytes{0x90, 0x00}));
    // Reads six bytes, which are the text "A file", followed by the status 90 00.
    EXPECT_EQ(t1->answerBlock(Bytes{0x00, 0xB0, 0x00, 0x00, 0x06}),
              (Bytes{0x41, 0x20, 0x66, 0x69, 0x6C, 0x65, 0x90, 0x00}));
    EXPECT_EQ(t1->answerBlock(Bytes{0x00, 0x99, 0x00, 0x00}), (Bytes{0x6D, 0x00}));
}

// The speeds each PPS card takes, the speed it starts at, and the speed switch of the cards
// made for it: what the driver's protocol selection and speed switch will meet.
TEST(BuiltinProfiles, SpeedCardsBehaveAsNamed) {
    // `takes` and `refuses` hold Fi/Di bytes tried one at a time. For the first card the accepted
    // ones have D = 8, 4 and 1, the refused ones D = 32 and 16. An empty list means that no
    // refusal is tested for that card.
    const struct {
        const char* name;
        std::uint8_t startsAt;
        std::vector<std::uint8_t> takes;
        std::vector<std::uint8_t> refuses;
    } cases[] = {
        {"t1-pps-refuses-fast", 0x11, {0x94, 0x13, 0x11}, {0x96, 0x95}},
        {"pps-p1", 0x11, {0x14}, {0x18}},
        {"clock-c6-pps-p2", 0x11, {0x18}, {0x15, 0x14}},
        {"t1-fixed-mode", 0x18, {0x11}, {0x18, 0x13}},
        {"clock-c2", 0x18, {0x95}, {}},
        {"default", 0x11, {0x96, 0x18}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto card = makeCard(*loadProfile(c.name).profile);
        for (const bool takes : {true, false}) {
            for (const std::uint8_t fiDi : takes ? c.takes : c.refuses) {
                // Activated anew for each request, so that one PPS cannot affect the next and the
                // starting speed is checked from a fresh reset.
                ASSERT_TRUE(card->activate(VoltageClass::A5V));
                EXPECT_EQ(card->state().fiDi, c.startsAt);
                const Bytes request = emu::ppsRequest(1, fiDi);
                // Acceptance means that the request comes back unchanged; a refusal is an empty
                // optional, that is, no answer at all.
                EXPECT_EQ(card->answerPps(request), takes ? std::optional(request) : std::nullopt)
                    << int(fiDi);
            }
        }
    }

    const Bytes speedSwitch = {0x80, 0x14, 0x95, 0x00, 0x00};
    // The third card answers the same command with 6D 00 and has to stay at 0x11: only a card that
    // takes the switch may change its speed.
    for (const auto& [name, reply, speed] : {std::tuple("speed-switch", Bytes{0x90, 0x00}, 0x95),
                                             std::tuple("speed-switch-b", Bytes{0x90, 0x00}, 0x95),
                                             std::tuple("speed-switch-6d00", Bytes{0x6D, 0x00}, 0x11)}) {
        SCOPED_TRACE(name);
        const auto card = makeCard(*loadProfile(name).profile);
        ASSERT_TRUE(card->activate(VoltageClass::A5V));
        EXPECT_EQ(card->exchangeBlock(speedSwitch), reply);
        EXPECT_EQ(card->state().fiDi, speed);
    }
}

// --- Names and files ----------------------------------------------------------------------

class ProfileFiles : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id is part of the name, so test processes running at the same time do not
        // share a folder or delete each other's files.
        dir_ = std::filesystem::temp_directory_path() / ("vk7310-profiles-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
    }
    // Runs after a failed assertion as well, so the folder goes even when a test ends early.
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string write(const std::string& name, const std::string& text) {
        const auto path = dir_ / name;
        // The temporary stream is closed at the end of this statement, so the file is complete
        // before its path is returned. Binary mode keeps the bytes as given, which matters for the
        // test of the exact size.
        std::ofstream(path, std::ios::binary) << text;
        return path.string();
    }
    std::filesystem::path dir_;
};

TEST_F(ProfileFiles, LoadsAFileAndNamesItInRefusals) {
    const std::string good = write("card.json", profileWith(R"("atr": "3B 00")"));
    const ProfileLoad load = loadProfile(good);
    ASSERT_TRUE(load.profile) << load.error;
    EXPECT_EQ(load.profile->atr[0], (Bytes{0x3B, 0x00}));

    const std::string bad = write("bad.json", profileWith(R"("atr": "3B 0Z")"));
    // The whole message is compared here, and it names the path as it was given to loadProfile.
    EXPECT_EQ(loadProfile(bad).error,
              "profile '" + bad + "': field \"atr\": bad hex digit 'Z' at position 5");
}

TEST_F(ProfileFiles, RefusesWhatIsNoProfileFile) {
    // One byte over the limit of 1048576. The refusal has to be about the size; the blanks would
    // not be valid JSON either.
    const std::string big = write("big.json", std::string(1024 * 1024 + 1, ' '));
    // The first two rows load the same name and look for different parts of the list of built-in
    // profiles. The others are a missing path, a directory, a file that is too long and a device,
    // each with a reason of its own.
    const struct {
        std::string path;
        std::string error;
    } cases[] = {
        {"no-such-card", "no built-in profile or file named 'no-such-card' (built-in profiles: clock-c1, "},
        {"no-such-card", ", default, i2c-eeprom-256, "},
        {(dir_ / "missing.json").string(), "no built-in profile or file named '"},
        {dir_.string(), "': a directory, not a profile file"},
        {big, "': 1048577 bytes, more than a profile may have (1048576)"},
        {"/dev/null", "profile '/dev/null': not a regular file"},
    };
    for (const auto& c : cases) {
        const ProfileLoad load = loadProfile(c.path);
        EXPECT_FALSE(load.profile) << c.path;
        EXPECT_NE(load.error.find(c.error), std::string::npos) << load.error;
    }
}

TEST_F(ProfileFiles, BuiltinNameWinsAndAPathReachesTheFile) {
    write("default", R"({"name": "local", "kind": "asynchronous", "atr": "3B 00"})");
    const auto previous = std::filesystem::current_path();
    // The working directory belongs to the whole process. It is put back before the first
    // assertion, because a failing ASSERT leaves the test at once and would strand later tests in
    // a folder that TearDown removes.
    std::filesystem::current_path(dir_);
    const ProfileLoad named = loadProfile("default");
    // The "./" makes it a path, which reaches the local file although a built-in profile has the
    // same name.
    const ProfileLoad local = loadProfile("./default");
    std::filesystem::current_path(previous);
    ASSERT_TRUE(named.profile) << named.error;
    EXPECT_EQ(named.profile->name, "default");
    ASSERT_TRUE(local.profile) << local.error;
    EXPECT_EQ(local.profile->name, "local");
}

}  // namespace
}  // namespace vk7310
