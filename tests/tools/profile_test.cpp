// Card profiles: what a profile may say and how each mistake is refused, the card a profile
// makes, the hex helper the tool shares, the built-in profiles and where a name leads.
#include "cards/profile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "cards/atr_decode.h"
#include "cards/embedded_profiles.h"

namespace vk7310 {
namespace {

using Bytes = std::vector<std::uint8_t>;
using emu::VoltageClass;

// A profile whose only variable part is what follows the name and kind.
std::string profileWith(const std::string& fields) {
    return R"({"name": "x", "kind": "asynchronous", )" + fields + "}";
}

CardProfile parsed(const std::string& text) {
    ProfileLoad load = parseProfile(text, "test.json");
    EXPECT_TRUE(load.profile) << load.error;
    return load.profile.value_or(CardProfile{});
}

// --- Hex ----------------------------------------------------------------------------------

TEST(ParseHex, AcceptsSpacedCompactAndMixedCase) {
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
    const struct {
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
    EXPECT_FALSE(parseHex("zz", nullptr));
}

// --- The format ---------------------------------------------------------------------------

TEST(ProfileFormat, ReadsEveryField) {
    const CardProfile p = parsed(R"({
        "name": "full-card",
        "description": "Every field given",
        "kind": "asynchronous",
        "atr": {"5V": "3B 02 14 50", "3V": null, "1.8V": "3b021451"},
        "answers": {
            "apdu": [{"command": "00 A4", "reply": "90 00"}, {"command": "", "reply": "6A 82"}],
            "default": "6D 00",
            "raw": "01 02"
        },
        "parameters": "refuse"
    })");
    EXPECT_EQ(p.name, "full-card");
    EXPECT_EQ(p.description, "Every field given");
    EXPECT_EQ(p.kind, "asynchronous");
    EXPECT_EQ(p.atr[0], (Bytes{0x3B, 0x02, 0x14, 0x50}));
    EXPECT_FALSE(p.atr[1]);
    EXPECT_EQ(p.atr[2], (Bytes{0x3B, 0x02, 0x14, 0x51}));
    ASSERT_EQ(p.apdu.size(), 2u);
    EXPECT_EQ(p.apdu[0].prefix, (Bytes{0x00, 0xA4}));
    EXPECT_EQ(p.apdu[0].reply, (Bytes{0x90, 0x00}));
    EXPECT_TRUE(p.apdu[1].prefix.empty());
    EXPECT_EQ(p.defaultReply, (Bytes{0x6D, 0x00}));
    EXPECT_EQ(p.rawReply, (Bytes{0x01, 0x02}));
    EXPECT_FALSE(p.acceptsParameters);
}

TEST(ProfileFormat, OptionalFieldsTakeTheDefaultCardsBehaviour) {
    const CardProfile p = parsed(profileWith(R"("atr": "3B 02 14 50")"));
    EXPECT_EQ(p.description, "");
    for (const auto& atr : p.atr) EXPECT_EQ(atr, (Bytes{0x3B, 0x02, 0x14, 0x50}));
    EXPECT_TRUE(p.apdu.empty());
    EXPECT_EQ(p.defaultReply, (Bytes{0x90, 0x00}));
    EXPECT_FALSE(p.rawReply);
    EXPECT_TRUE(p.acceptsParameters);

    const CardProfile echo =
        parsed(profileWith(R"("atr": "3B00", "answers": {"raw": "echo"}, "parameters": "accept")"));
    EXPECT_FALSE(echo.rawReply);
    EXPECT_TRUE(echo.acceptsParameters);
}

TEST(ProfileFormat, AtrByVoltageClassLeavesMissingAndNullClassesMute) {
    const struct {
        const char* atr;
        bool answers[3];
    } cases[] = {
        {R"({"5V": "3B00"})", {true, false, false}},
        {R"({"3V": "3B00", "5V": null})", {false, true, false}},
        {R"({"1.8V": "3B00", "3V": "3B00"})", {false, true, true}},
        {R"("3B00")", {true, true, true}},
    };
    for (const auto& c : cases) {
        const CardProfile p = parsed(profileWith(std::string(R"("atr": )") + c.atr));
        for (std::size_t i = 0; i < 3; ++i)
            EXPECT_EQ(p.atr[i].has_value(), c.answers[i]) << c.atr << " class " << i;
    }
}

TEST(ProfileFormat, RefusesEachMistakeNamingTheField) {
    const struct {
        std::string text;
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
        {R"({"name": "x", "atr": "3B00"})", "field \"kind\": missing (known kinds: asynchronous)"},
        {R"({"name": "x", "kind": "memory", "atr": "3B00"})",
         "field \"kind\": unknown kind \"memory\" (known kinds: asynchronous)"},
        {R"({"name": "x", "kind": true, "atr": "3B00"})",
         "field \"kind\": expected a string, found a boolean"},
        {profileWith(R"("atr": "3B00", "atrs": "3B00", "Answers": {})"),
         "unknown fields \"Answers\", \"atrs\" (known fields: name, description, kind, atr, answers, "
         "parameters)"},
        // The ATR.
        {profileWith(R"("description": "no atr")"), "field \"atr\": missing"},
        {profileWith(R"("atr": 59)"),
         "field \"atr\": expected a hex string or an object with keys 5V, 3V, 1.8V, found a number"},
        {profileWith(R"("atr": "")"), "field \"atr\": an empty ATR"},
        {profileWith(R"("atr": "3B 0")"), "field \"atr\": odd number of hex digits in '0' at position 4"},
        {profileWith(R"("atr": {"5V": "3B 00", "3V": "3B0G"})"),
         "field \"atr.3V\": bad hex digit 'G' at position 4"},
        {profileWith(R"("atr": {"3V": 1})"),
         "field \"atr.3V\": expected a hex string or null, found a number"},
        {profileWith(R"("atr": {"5v": "3B00"})"),
         "field \"atr\": unknown field \"5v\" (known fields: 5V, 3V, 1.8V)"},
        {profileWith(R"("atr": {"5V": null})"), "field \"atr\": mute at every voltage class"},
        {profileWith(R"("atr": {})"), "field \"atr\": mute at every voltage class"},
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
         "field \"answers.apdu[0]\": unknown field \"when\" (known fields: command, reply)"},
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
        EXPECT_TRUE(load.error.starts_with("profile 'x.json': ")) << load.error;
        EXPECT_NE(load.error.find(c.error), std::string::npos)
            << "text: " << c.text << "\nerror: " << load.error;
    }
}

TEST(ProfileFormat, ErrorsNeverCarryRawControlBytes) {
    // Whatever the file holds, the message is one printable line.
    const ProfileLoad load =
        parseProfile(profileWith("\"a\\u0007\\nb\": 1, \"atr\": \"3B00\""), "odd\x1b[2J.json");
    ASSERT_FALSE(load.profile);
    for (const char c : load.error) EXPECT_TRUE(std::isprint(static_cast<unsigned char>(c))) << load.error;
}

// --- The card a profile makes -------------------------------------------------------------

TEST(ProfileCard, AnswersAsTheProfileSays) {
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
    EXPECT_FALSE(card->activate(VoltageClass::B3V));
    EXPECT_EQ(card->activate(VoltageClass::C1V8), (Bytes{0x3B, 0x00}));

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
    EXPECT_FALSE(card->acceptsParameters(1, Bytes(7, 0x00)));
}

TEST(ProfileCard, DefaultsMatchTheEmulatorsDefaultCard) {
    const auto card = makeCard(parsed(
        profileWith(R"("atr": "3B 02 14 50", "answers": {"apdu": [{"command": "", "reply": "6A 82"}]})")));
    emu::Card reference;
    for (const auto voltage : {VoltageClass::A5V, VoltageClass::B3V, VoltageClass::C1V8}) {
        EXPECT_EQ(card->atr(voltage), reference.atr(voltage));
    }
    EXPECT_EQ(card->answerBlock(Bytes{0x00, 0xA4}), (Bytes{0x6A, 0x82}));  // an empty prefix takes everything
    EXPECT_EQ(card->answerRaw(Bytes{0x01, 0x02}), (Bytes{0x01, 0x02}));
    EXPECT_TRUE(card->acceptsParameters(0, Bytes(5, 0x00)));
}

// --- Built-in profiles --------------------------------------------------------------------

bool isBuiltinName(const std::string& name) {
    return !name.empty() && name.front() != '-' && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    });
}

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
        EXPECT_TRUE(names.insert(p.name).second) << "name given twice";
        EXPECT_FALSE(p.description.empty());
        for (const auto& atr : p.atr) {
            if (!atr) continue;
            for (const AtrField& field : decodeAtr(*atr)) {
                EXPECT_NE(field.name, "problem") << field.value;
                EXPECT_EQ(field.value.find("wrong"), std::string::npos) << field.name << " " << field.value;
            }
        }
    }
}

TEST(BuiltinProfiles, ListIsSortedAndHoldsTheStandardCards) {
    const auto list = builtinProfiles();
    EXPECT_EQ(list.size(), embeddedProfiles().size());
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end(),
                               [](const auto& a, const auto& b) { return a.name < b.name; }));
    for (const char* name : {"default", "t0-5v-only", "t1-class-ab", "t0-class-abc", "mute-at-5v",
                             "inverse-convention", "refuses-parameters"}) {
        EXPECT_TRUE(std::any_of(list.begin(), list.end(), [&](const auto& b) { return b.name == name; }))
            << name;
    }
}

// What a card's ATR says about its classes matches where it answers, and each standard card
// is what its name promises.
TEST(BuiltinProfiles, StandardCardsBehaveAsNamed) {
    const struct {
        const char* name;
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
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ProfileLoad load = loadProfile(c.name);
        ASSERT_TRUE(load.profile) << load.error;
        for (std::size_t i = 0; i < 3; ++i) {
            EXPECT_EQ(load.profile->atr[i].has_value(), c.answers[i]) << "class " << i;
            if (!load.profile->atr[i]) continue;
            const std::string summary = atrSummary(*load.profile->atr[i]);
            EXPECT_NE(summary.find(c.summaryPart), std::string::npos) << summary;
        }
        EXPECT_EQ(load.profile->acceptsParameters, c.acceptsParameters);
    }
    const auto t1 = makeCard(*loadProfile("t1-class-ab").profile);
    EXPECT_EQ(t1->answerBlock(Bytes{0x00, 0xA4, 0x04, 0x00}), (Bytes{0x90, 0x00}));
    EXPECT_EQ(t1->answerBlock(Bytes{0x00, 0x99, 0x00, 0x00}), (Bytes{0x6D, 0x00}));
}

// --- Names and files ----------------------------------------------------------------------

class ProfileFiles : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() / ("vk7310-profiles-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string write(const std::string& name, const std::string& text) {
        const auto path = dir_ / name;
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
    EXPECT_EQ(loadProfile(bad).error,
              "profile '" + bad + "': field \"atr\": bad hex digit 'Z' at position 5");
}

TEST_F(ProfileFiles, RefusesWhatIsNoProfileFile) {
    const std::string big = write("big.json", std::string(1024 * 1024 + 1, ' '));
    const struct {
        std::string path;
        std::string error;
    } cases[] = {
        {"no-such-card", "no built-in profile or file named 'no-such-card' (built-in profiles: default,"},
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
    std::filesystem::current_path(dir_);
    const ProfileLoad named = loadProfile("default");
    const ProfileLoad local = loadProfile("./default");
    std::filesystem::current_path(previous);
    ASSERT_TRUE(named.profile) << named.error;
    EXPECT_EQ(named.profile->name, "default");
    ASSERT_TRUE(local.profile) << local.error;
    EXPECT_EQ(local.profile->name, "local");
}

}  // namespace
}  // namespace vk7310
