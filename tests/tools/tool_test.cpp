// The vk7310 command end to end: the demonstration, scripts' exit codes and parse errors, and
// the stability of the JSON output that programs read.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <map>
#include <set>
#include <sstream>

#include "tools/tool_run.h"

namespace {

using vktest::runTool;
using vktest::ScriptFile;

// Counts overlapping matches too, because the search resumes one character after the start of the
// last hit: "aa" is found twice in "aaa". `what` must not be empty, since an empty string is found
// at every position.
std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Runs the built-in script as a child process and looks for fragments of its printed text, with
// stderr merged in by runTool's default. The exit code is checked first, and the whole output is
// attached to a failure so that the broken step can be found.
TEST(Vk7310Tool, DemoExplainsEachStepAndPasses) {
    const auto run = runTool("demo");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    // Each fragment is searched from the start of the output, so this proves presence and not
    // order.
    for (const char* line : {"# The embedded default: one emulated reader at ports 0x300-0x302",
                             "> driver load", "STATUS_SUCCESS (0x00000000)",
                             "library 1.03, firmware 2.02 build 7, variant B, clock 4800-8000 kHz",
                             "> wait pending timeout=2000", "present wait done after ", "SCARD_SWALLOWED", "\"BRAVELT\"",
                             "STATUS_CANCELLED", "driver unloaded",
                             "passed: ", "0 verifier findings"}) {
        EXPECT_NE(run.output.find(line), std::string::npos) << line << "\n" << run.output;
    }
    // APDUs in both T=1 modes: the block carrier's blocks in the trace of the step that asks for it.
    // The 64 KiB read is one line by its ends; the 1 KiB read is shown whole.
    for (const char* line : {"SW 90 00: normal processing", "block I(N(S)=0) LEN 7, LRC ok",
                             "data 41 20 66 69 6C 65", "information 1034; reply 02 00 00 00 08 00 00 00 00 01",
                             "data 65536 bytes 54 50 44 55 54 50 44 55 54 50 44 55 54 50 44 55 ... (65504 more)"}) {
        // In the last fragment 65536 - 65504 = 32 bytes are printed, and 16 of them stand before
        // the dots.
        EXPECT_NE(run.output.find(line), std::string::npos) << line << "\n" << run.output;
    }
    // The reader's versions through the vendor requests, and a page of each memory card written
    // and read back: the same bytes shown once from each card, after the two cards' own commands.
    for (const char* line : {"> vendor fw-version", "2.02 (202)", "1.03 (103)", "tag A0 (interface version), length 2: 01 64",
                             "> vendor sync-read 2 0x30 0x40 16", "> vendor i2c-read 0x10 16"}) {
        EXPECT_NE(run.output.find(line), std::string::npos) << line << "\n" << run.output;
    }
    // A plain find would pass if just one of the two cards gave the page back. The count of
    // exactly 2 needs both reads to return the same 16 bytes, and fails if the line turns up a
    // third time.
    EXPECT_EQ(occurrences(run.output, "16 bytes: 56 4B 37 33 31 30 20 64 65 6D 6F 20 70 61 67 65"), 2u) << run.output;
    // The script traces steps of its own; nothing before the first.
    const auto traced = run.output.find("# The whole file in one extended READ BINARY");
    // This must be an ASSERT: with npos the substr below would take the whole output and the check
    // would fail for a misleading reason.
    ASSERT_NE(traced, std::string::npos) << run.output;
    EXPECT_EQ(run.output.substr(0, traced).find("PC_to_RDR_"), std::string::npos) << "no trace unless asked for";
}

// The same demonstration with tracing switched on from the command line, so traffic shows up even
// in steps where the script does not ask for it. Compare the test above, where no PC_to_RDR_
// message may appear before the script's first traced step.
TEST(Vk7310Tool, DemoTraceShowsTheTrafficOfEachStep) {
    const auto run = runTool("demo --trace");
    EXPECT_EQ(run.exitCode, 0) << run.output;
    const auto load = run.output.find("> driver load");
    ASSERT_NE(load, std::string::npos) << run.output;
    // The searches begin at the echoed command, so messages printed before the driver was loaded
    // cannot satisfy them. The three are independent and say nothing about their order among
    // themselves.
    EXPECT_NE(run.output.find("> 0 PC_to_RDR_Escape", load), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("< 0 RDR_to_PC_Escape", load), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("> 0 PC_to_RDR_GetSlotStatus", load), std::string::npos) << run.output;
}

// Exit code 2 stands for a call that could not be started: an unknown command, an unknown option,
// no arguments, a missing script name and a script that cannot be opened. It differs from 1, which
// a script that ran but failed gives.
TEST(Vk7310Tool, UsageErrorsExitWithTwo) {
    for (const char* arguments : {"frobnicate", "demo --loud", "", "run", "run /nonexistent/script.vk"}) {
        const auto run = runTool(arguments);
        EXPECT_EQ(run.exitCode, 2) << arguments << "\n" << run.output;
    }
}

struct ParseCase {
    std::string script;
    int line;
    const char* message;
};

// Parsing covers the whole script before its first command runs. A typing error on the last line
// therefore leaves no half-done work behind, and a new command's argument checks belong in the
// parser if they are to be tested here.
TEST(Vk7310Tool, AScriptThatCannotBeParsedRunsNothingAndNamesTheLine) {
    // Where a script has several lines, the mistake is on the last one, so the earlier lines would
    // show up if they ran. The info= case is a limit check: 2 * 422 = 844 hex digits make 422
    // bytes, one more than the 421 a reply carries.
    const ParseCase cases[] = {
        {"reader plug\nfrobnicate\n", 2, "unknown command 'frobnicate'"},
        {"# comment\n\nreader jump\n", 3, "unknown 'reader' command 'jump'"},
        {"say \"unterminated\n", 1, "unterminated quote"},
        {"reader plug ports=0x300 colour=red\n", 1, "unknown option 'colour='"},
        {"reader plug firmware=two\n", 1, "bad firmware='two'"},
        {"reader plug info=" + std::string(2 * 422, 'F') + "\n", 1, "422 bytes, more than a reply carries (421)"},
        {"transmit 00 A4 0\n", 1, "odd number of hex digits"},
        {"power lukewarm\n", 1, "bad power action 'lukewarm'"},
        {"open 0\nexpect status=STATUS_NO_SUCH_THING\n", 2, "unknown status 'STATUS_NO_SUCH_THING'"},
        {"wait present timeout=soon\n", 1, "bad timeout='soon'"},
        {"state extra\n", 1, "unexpected 'extra'"},
        // A slip of typing is answered with the command meant; a bare group with its commands.
        {"stae\n", 1, "unknown command 'stae' (did you mean 'state'?)"},
        {"reader plgu\n", 1, "(did you mean 'reader plug'?)"},
        {"card\n", 1, "'card' needs one of: insert, profiles, remove"},
        {"driver timeout=5\n", 1, "'driver' needs one of: devices, load, unload"},
        {"fault\n", 1, "missing fault (one of busy, time-extensions,"},
        {"frobnicate\n", 1, "unknown command 'frobnicate' (try 'help')"},  // nothing near it
        {"fault platform threads\n", 1, "unknown platform call 'threads'"},
        {"fault platform pool count=0\n", 1, "bad count='0'"},
        {"fault platform after=2\n", 1, "count= and after= go with a platform call"},
        {"fault platform pool reader=0\n", 1, "unknown option 'reader='"},
        {"reader plug translate=dma\n", 1, "bad translate='dma' (io, memory or fail)"},
        {"fault t1-edc 0\n", 1, "bad number of blocks 0 (at least 1)"},
        {"fault t1-lose 2 count=3\n", 1, "count= does not apply to t1-lose: its argument is the number of blocks"},
        {"fault t1-wtx 0\n", 1, "bad multiplier 0 (1 to 255)"},
        {"fault t1-ifs 255\n", 1, "bad IFSC '255' (a number up to 254)"},
        // The vendor requests: each argument checked before anything is sent.
        {"vendor\n", 1, "'vendor' needs one of: build, c4c8, card-clock, ccid,"},
        {"vendor fw-versoin\n", 1, "(did you mean 'vendor fw-version'?)"},
        {"vendor fw-version extra\n", 1, "unexpected 'extra'"},
        {"vendor fw-version out=-1\n", 1, "bad out='-1'"},
        {"vendor high-speed out=4\n", 1, "unknown option 'out='"},
        {"vendor ccid\n", 1, "missing CCID message bytes"},
        {"vendor ccid 6\n", 1, "odd number of hex digits"},
        {"vendor clock sideways\n", 1, "bad clock command 'sideways' (restart, stop or a byte)"},
        {"vendor clock 256\n", 1, "bad clock command '256'"},
        {"vendor guard-time 65536\n", 1, "bad guard time '65536' (a number up to 65535)"},
        {"vendor guard-time\n", 1, "missing guard time"},
        {"vendor etu 0x1FF\n", 1, "bad Fi/Di byte '0x1FF'"},
        {"vendor test-ta1 0x94\n", 1, "missing protocol (one of T0, T1)"},
        {"vendor test-ta1 0x94 T2\n", 1, "bad protocol 'T2' (one of T0, T1)"},
        {"vendor nad x\n", 1, "bad NAD 'x'"},
        {"vendor sync-read 4 0x30 0 8\n", 1, "bad wires '4' (one of 2, 3)"},
        {"vendor sync-read 2 0x30 0\n", 1, "missing byte count"},
        {"vendor sync-read 2 0x30 0 8 data=256\n", 1, "bad data='256'"},
        {"vendor sync-write 2 0x300 0 FF\n", 1, "bad control byte '0x300'"},
        {"vendor sync-write 3 0x38 0 F\n", 1, "bad data bytes"},
        {"vendor c4c8 c5\n", 1, "bad contact 'c5' (one of c4, c8)"},
        {"vendor c4c8 c4 2\n", 1, "bad level '2' (a number up to 1)"},
        {"vendor transparent\n", 1, "missing step bytes"},
        {"vendor transparent CC mode=300\n", 1, "bad mode='300'"},
        {"vendor i2c-init\n", 1, "missing I2C card parameters"},
        {"vendor i2c-read 0\n", 1, "missing length"},
        {"vendor i2c-read 0x100000000 4\n", 1, "bad address '0x100000000'"},
        {"vendor i2c-write 0\n", 1, "missing data bytes"},
        {"vendor spi 03 options=01\n", 1, "bad options='01' (two hex bytes)"},
        {"vendor spi 03 read=65536\n", 1, "bad read='65536'"},
        {"vendor i2c-bus\n", 1, "missing slave address or raw"},
        {"vendor i2c-bus 0xA0\n", 1, "missing direction (one of read, write)"},
        {"vendor i2c-bus 0x1A0 read 4\n", 1, "bad slave address '0x1A0' (a byte, or raw)"},
        {"vendor i2c-bus 0xA0 peek 4\n", 1, "bad direction 'peek'"},
        {"vendor i2c-bus 0xA0 read\n", 1, "missing length"},
        {"vendor i2c-bus 0xA0 read 4 word=00AABB\n", 1, "bad word='00AABB' (no more than two hex bytes"},
        {"vendor i2c-bus 0xA0 write 01 op=0x100\n", 1, "bad op='0x100'"},
        {"vendor i2c-bus raw\n", 1, "missing request bytes"},
        {"vendor i2c-bus raw 0F 10 word=01\n", 1, "unknown option 'word='"},
        {"eject now\n", 1, "unexpected 'now'"},
    };
    for (const auto& c : cases) {
        // The file lives until the end of this loop pass, so its path is still valid when the
        // message prefix is built below.
        const ScriptFile file(c.script);
        const auto run = runTool("run " + file.path());
        EXPECT_EQ(run.exitCode, 2) << c.script << run.output;
        const std::string where = file.path() + ":" + std::to_string(c.line) + ": ";
        EXPECT_NE(run.output.find(where), std::string::npos) << where << "\n" << run.output;
        EXPECT_NE(run.output.find(c.message), std::string::npos) << c.message << "\n" << run.output;
        // "> " comes before the echo of a command that runs. In the first case "reader plug" is
        // correct and stands before the bad line, so a missing echo shows that the parser refused
        // the script as a whole. An error message containing "> " would break this check.
        EXPECT_EQ(run.output.find("> "), std::string::npos) << "nothing may run:\n" << run.output;
    }
}

// Separates 0 from 1 for scripts that parse: 1 means that an expectation failed or a command could
// not do its work. Errors found while parsing give 2 and are covered by the test above.
TEST(Vk7310Tool, ExitCodeSaysWhetherEveryCommandRanAndEveryExpectationHeld) {
    // A failure is not forgotten when good commands follow it: the second case still ends with 1
    // although "driver unload" comes after the failed expectation. The "say" case checks that
    // words with an equals sign are taken as text there and not as options.
    const struct {
        const char* script;
        int exitCode;
    } cases[] = {
        {"reader plug\ndriver load\nexpect status=STATUS_SUCCESS\ndriver unload\n", 0},
        {"reader plug\ndriver load\nexpect status=STATUS_UNSUCCESSFUL\ndriver unload\n", 1},
        {"state\n", 1},  // nothing is open: the command cannot run
        {"say T=0 and T=1 are text here\n", 0},
        {"reader plug\ndriver load\nopen 0\nstate\nexpect state=SCARD_ABSENT info=4 reply=\"01 00 00 00\"\n", 0},
        {"reader plug\ndriver load\nopen 0\nstate\nexpect state=SCARD_PRESENT\nstate\n", 1},
        // T=1 faults go with the card: without one there is nothing to arm.
        {"reader plug\nfault t1-wtx 3\n", 1},
        {"reader plug\ncard insert t1-class-ab\nfault t1-lose 2 after=1\nexpect count=2 after=1\n"
         "fault t1-abort count=always\nexpect count=always\nfault clear\n", 0},
    };
    for (const auto& c : cases) {
        const ScriptFile file(c.script);
        const auto run = runTool("run " + file.path());
        EXPECT_EQ(run.exitCode, c.exitCode) << c.script << run.output;
    }
}

// Script text can come back in two ways, through "say" and through an error message that quotes
// it. Both must print control characters as visible escapes, or a script could move the cursor or
// clear the screen of whoever reads the output.
TEST(Vk7310Tool, ControlCharactersReachNoTerminal) {
    // The literal is split before "end" because a hex escape takes as many hex digits as follow
    // it: written in one piece, \x01e would swallow the letter e.
    const ScriptFile said("say bell\x07 escape\x1b[2J soh\x01" "end\n");
    const auto run = runTool("run " + said.path());
    EXPECT_EQ(run.exitCode, 0) << run.output;
    // The doubled backslashes make this look for the four visible characters \x07 and not for the
    // byte. The hex digits come out in upper case, so the 1b typed above is expected as 1B.
    EXPECT_NE(run.output.find("# bell\\x07 escape\\x1B[2J soh\\x01end"), std::string::npos) << run.output;

    // The length has to be given: a string built from the bare literal would stop at the embedded
    // NUL and the script would end in "fr". The error below must quote the word past the NUL, as
    // fr\x00ob.
    const ScriptFile nul(std::string("reader plug\nfr\0ob\n", 19));
    const auto refused = runTool("run " + nul.path());
    EXPECT_EQ(refused.exitCode, 2) << refused.output;
    EXPECT_NE(refused.output.find("unknown command 'fr\\x00ob'"), std::string::npos) << refused.output;

    for (const auto* output : {&run.output, &refused.output}) {
        for (const char c : *output) {
            // The cast is needed where char is signed: a byte of 0x80 or more would be negative
            // there and fail the comparison, although it is no control character of this range.
            EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20)
                << "raw byte " << int(c) << " in\n" << *output;
        }
    }
}

// Asks for help in three forms within one script: the full list, one command and one group. The
// sections are told apart by the echo of the command that printed them.
TEST(Vk7310Tool, HelpListsTheCommandsUnderTheirGroupsAndTheFaultKinds) {
    const ScriptFile file("help\nhelp fault\nhelp card\n");
    const auto run = runTool("run " + file.path());
    ASSERT_EQ(run.exitCode, 0) << run.output;
    // Each heading, and a command of its group right under it, in this order.
    std::size_t at = 0;
    // Headings are indented by two spaces and commands by four, and the spaces are part of what is
    // searched for.
    for (const char* line : {"  Registry: any key", "    registry load FILE", "  Emulated readers on the port bus",
                             "    reader plug", "  Cards in a reader's slot", "    card insert PROFILE",
                             "  The driver, and the readers", "    driver load", "  Requests to the open reader",
                             "    ioctl CODE", "  Waiting for a card", "    wait present|absent|pending",
                             "  What happened", "    trace on|off", "  Faults and time", "    fault KIND",
                             "  Scripts and help", "    say TEXT.."}) {
        // The search goes on from the last hit, so an entry that moved above its predecessor is
        // not found. Other lines may stand between two entries; a command added to a group does
        // not break this test.
        at = run.output.find(line, at);
        ASSERT_NE(at, std::string::npos) << line << "\n" << run.output;
    }
    // Starting at the echo keeps the full list printed earlier from satisfying the searches for
    // the fault kinds.
    const auto fault = run.output.find("> help fault");
    ASSERT_NE(fault, std::string::npos);
    for (const char* kind : {"    busy MS|forever ", "    error CODE|NAME ", "    reserved-status icc|command|bit2 ",
                             "    withhold ", "    clear "}) {
        EXPECT_NE(run.output.find(kind, fault), std::string::npos) << kind << "\n" << run.output;
    }
    // A group's help is its commands, without the headings of the others.
    const auto card = run.output.substr(run.output.find("> help card"));
    // "help card" is the last command of the script, so the text from its echo to the end holds no
    // other command's help. A command appended to the script would spoil the two checks for
    // absence.
    EXPECT_NE(card.find("card remove"), std::string::npos) << card;
    EXPECT_EQ(card.find("reader plug"), std::string::npos) << card;
    EXPECT_EQ(card.find("Registry:"), std::string::npos) << card;
}

// Text output folds a request and reply that repeat unchanged, while JSON output does not. The
// numbers depend on the poll interval: 5200 ms hold ten polls of 500 ms, and the next 1000 ms hold
// two more.
TEST(Vk7310Tool, TraceFoldsTheRepeatedPollsOfAnIdleSlot) {
    // Polls every 500 ms: ten during the first sleep, two after the card goes in.
    const ScriptFile file("reader plug\ndriver load\ntrace on\nsleep 5200\ncard insert default\nsleep 1000\n");
    const auto run = runTool("run " + file.path());
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const auto insert = run.output.find("> card insert");
    const std::string sleep = run.output.substr(0, insert);
    // Of the ten polls the first is printed in full and the other nine become one line, hence x9
    // and not x10. The newline in the second pattern makes sure the line ends after the count.
    EXPECT_EQ(occurrences(sleep, "> 0 PC_to_RDR_GetSlotStatus"), 1u) << sleep;
    EXPECT_NE(sleep.find("... 0 PC_to_RDR_GetSlotStatus and the same reply again (x9)\n"), std::string::npos) << sleep;
    // A changed reply (the card seen) is shown in full, and a single repeat needs no folding.
    const std::string after = run.output.substr(insert);
    // The sequence numbers run on from the folded polls, so the eleventh reply is 11. The twelfth
    // equals it apart from the number and is still printed, as one repeat is not folded.
    EXPECT_NE(after.find("< 0 RDR_to_PC_SlotStatus slot 0 seq 11: inactive"), std::string::npos) << after;
    EXPECT_NE(after.find("< 0 RDR_to_PC_SlotStatus slot 0 seq 12: inactive"), std::string::npos) << after;

    // JSON keeps every message.
    const auto json = runTool("run --json " + file.path(), false);
    // 10 polls before the card and 2 after it make 12.
    EXPECT_EQ(occurrences(json.output, "\"message\":\"PC_to_RDR_GetSlotStatus\""), 12u) << json.output;
}

// Parses strictly: a line that is not JSON, an empty one included, throws and fails the calling
// test. Callers pass runTool's second argument as false, because anything on stderr would be mixed
// into the lines. Empty output gives an empty list, so callers check for that or for the entry
// they need.
std::vector<nlohmann::json> jsonLines(const std::string& output) {
    std::vector<nlohmann::json> lines;
    std::istringstream in(output);
    std::string line;
    while (std::getline(in, line)) lines.push_back(nlohmann::json::parse(line));  // throws on a non-JSON line
    return lines;
}

// `j` has to be a JSON object: the library's iterators offer key() for objects alone and throw for
// an array.
std::set<std::string> keysOf(const nlohmann::json& j) {
    std::set<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.insert(it.key());
    return keys;
}

// Guards the output format for programs that read it. Field names outside the two lists fail the
// test, so a new field has to be added here on purpose. A field that disappears is not noticed by
// the lists, but only by the checks that read it by name.
TEST(Vk7310Tool, JsonOutputIsOneObjectPerLineWithStableFields) {
    const ScriptFile file(
        "trace on\nreader plug\ndriver load\nopen 0\nstate\nexpect state=SCARD_ABSENT\nclose\ndriver unload\n");
    const auto run = runTool("run --json " + file.path(), false);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    const auto lines = jsonLines(run.output);
    ASSERT_FALSE(lines.empty());

    const std::set<std::string> resultKeys = {"type", "line", "command", "ok", "fields", "status",
                                              "status_value", "information", "reply", "error"};
    const std::set<std::string> ccidKeys = {"type", "line", "reader", "direction", "message", "raw",
                                            "header", "escape", "data", "text"};
    std::size_t results = 0, ccid = 0;
    // Collects the script lines named by the messages until a result arrives, which is then
    // compared with them.
    std::vector<int> ccidLines;  // of the messages shown before the next result
    for (const auto& j : lines) {
        const std::string type = j.at("type");
        // Other types, such as the summary, are measured against their own keys and so pass. The
        // conditional gives a temporary set, which the const reference keeps alive for the rest of
        // this loop pass.
        const auto& allowed = type == "result" ? resultKeys : type == "ccid" ? ccidKeys : keysOf(j);
        for (const auto& key : keysOf(j)) EXPECT_TRUE(allowed.count(key)) << key << " in " << j.dump();
        if (type == "result") {
            ++results;
            EXPECT_TRUE(j.at("fields").is_object()) << j.dump();
            // The traffic comes before the result of the command that caused it, and names its line.
            for (int line : ccidLines) EXPECT_EQ(line, j.at("line").get<int>()) << j.dump();
            // Without this the next result would be compared with messages that belong to earlier
            // commands and have other line numbers.
            ccidLines.clear();
        }
        if (type == "ccid") {
            ++ccid;
            ccidLines.push_back(j.at("line").get<int>());
            EXPECT_TRUE(j.at("direction") == "to_reader" || j.at("direction") == "to_host") << j.dump();
            EXPECT_TRUE(j.at("header").contains("bSeq")) << j.dump();
        }
    }
    // The script has eight commands, and each yields one result. The summary has a type of its own
    // and is not counted.
    EXPECT_EQ(results, 8u);
    EXPECT_GT(ccid, 0u);

    // value() with a default passes over objects that have no "command" field, such as messages,
    // where at() would throw.
    const auto state = std::find_if(lines.begin(), lines.end(), [](auto& j) { return j.value("command", "") == "state"; });
    ASSERT_NE(state, lines.end());
    EXPECT_EQ(state->at("line"), 5);
    EXPECT_EQ(state->at("status"), "STATUS_SUCCESS");
    EXPECT_EQ(state->at("status_value"), 0);
    // The information is the number of reply bytes, here the four of "01 00 00 00". Read as a
    // little-endian number they are 1, which is SCARD_ABSENT, the name expected in the decoded
    // fields.
    EXPECT_EQ(state->at("information"), 4);
    EXPECT_EQ(state->at("reply"), "01 00 00 00");
    EXPECT_EQ(state->at("fields").at("state"), "SCARD_ABSENT");

    // Takes the first escape message in the output, whichever command caused it.
    const auto powerOn = std::find_if(lines.begin(), lines.end(), [](auto& j) {
        return j.value("type", "") == "ccid" && j.value("message", "") == "PC_to_RDR_Escape";
    });
    ASSERT_NE(powerOn, lines.end());
    // The header gives the message type as a number, while the raw bytes are hex text. Both must
    // describe the same first byte.
    EXPECT_EQ(powerOn->at("header").at("bMessageType"), 0x6B);
    EXPECT_EQ(powerOn->at("raw").get<std::string>().substr(0, 2), "6B");

    // The summary has to be the last line, so a program can read to the end and take its verdict
    // there. The count of 1 is the script's single "expect".
    const auto& summary = lines.back();
    EXPECT_EQ(summary.at("type"), "summary");
    EXPECT_EQ(summary.at("passed"), true);
    EXPECT_EQ(summary.at("expectations"), 1);
    EXPECT_EQ(summary.at("failed_expectations"), 0);
}

// Programs read the vendor replies' decoded fields by type: numbers as numbers, names as text,
// the TLV block as a list.
TEST(Vk7310Tool, VendorRepliesDecodeIntoTypedJsonFields) {
    const ScriptFile file(
        "reader plug\ndriver load\nopen 0\nvendor fw-version\nvendor fw-version out=3\nvendor tlv\n"
        "vendor voltage\nvendor clock-state\nvendor i2c-bus 0xA0 read 2 word=00\n"
        "vendor ccid 65 00 00 00 00 00 00 00 00 00\n");
    const auto run = runTool("run --json " + file.path(), false);
    ASSERT_EQ(run.exitCode, 0) << run.output;
    // Results by script line. A command without a result makes at() throw below, which fails the
    // test instead of comparing with an empty object.
    std::map<int, nlohmann::json> byLine;
    for (const auto& j : jsonLines(run.output)) {
        if (j.at("type") == "result") byLine[j.at("line").get<int>()] = j;
    }
    const auto& version = byLine.at(4);
    EXPECT_EQ(version.at("fields").at("request"), "fw-version");
    EXPECT_EQ(version.at("fields").at("code"), "0x00312EE4");
    EXPECT_EQ(version.at("fields").at("version"), "2.02");
    // The same version in two forms: "2.02" is text to show, 202 a number to compare.
    EXPECT_EQ(version.at("fields").at("value"), 202);
    // A refused reply decodes nothing.
    EXPECT_EQ(byLine.at(5).at("status"), "STATUS_BUFFER_OVERFLOW");
    // With out=3 the same request is refused, and its fields must not hold a version that looks
    // valid.
    EXPECT_FALSE(byLine.at(5).at("fields").contains("version")) << byLine.at(5).dump();

    // Entries keep the order of the block, so they can be checked by index once the size is known.
    // The length of 2 agrees with the two bytes in "01 64". With the block decoded into these two
    // entries, no tlv_rest field may appear.
    const auto& tlv = byLine.at(6).at("fields").at("tlv");
    ASSERT_EQ(tlv.size(), 2u) << tlv.dump();
    EXPECT_EQ(tlv[0].at("tag"), "A0");
    EXPECT_EQ(tlv[0].at("length"), 2);
    EXPECT_EQ(tlv[0].at("value"), "01 64");
    EXPECT_EQ(tlv[1].at("name"), "reader type");
    EXPECT_FALSE(byLine.at(6).at("fields").contains("tlv_rest"));

    EXPECT_EQ(byLine.at(7).at("fields").at("voltage"), "none");
    EXPECT_EQ(byLine.at(8).at("fields").at("clock_status"), "Clock stopped in an unknown state");
    EXPECT_EQ(byLine.at(8).at("fields").at("value"), 3);
    const auto& bus = byLine.at(9).at("fields");
    EXPECT_EQ(bus.at("bus_status"), 0);
    EXPECT_EQ(bus.at("count"), 2);
    // "read 2" comes back as a count of 2 and two bytes.
    EXPECT_EQ(bus.at("bytes"), "FF FF");
    // The ten bytes typed are one complete CCID header whose type 0x65 is PC_to_RDR_GetSlotStatus.
    // The tool decodes what was sent and what was answered, so both sides are checked by message
    // name.
    EXPECT_NE(byLine.at(10).at("fields").at("answer").get<std::string>().find("RDR_to_PC_SlotStatus slot 0"),
              std::string::npos)
        << byLine.at(10).dump();
    EXPECT_NE(byLine.at(10).at("fields").at("sent").get<std::string>().find("PC_to_RDR_GetSlotStatus"),
              std::string::npos)
        << byLine.at(10).dump();
}

TEST(Vk7310Tool, TheTraceShowsTimeExtensionRepliesBeforeTheFinalReply) {
    // With the card powered a time extension's bStatus is the 0x80 the driver waits on for.
    const std::string script =
        "reader plug\ndriver load\nopen 0\ncard insert default\nwait present\npower cold\n"
        "trace on\nfault time-extensions 2\npower warm\n";
    // One script serves both output forms. "power warm" is its ninth line, and the fault is armed
    // just before it, so the two extensions fall on the first exchange of the warm reset.
    const ScriptFile file(script);

    const auto json = runTool("run --json " + file.path(), false);
    ASSERT_EQ(json.exitCode, 0) << json.output;
    std::vector<nlohmann::json> warm;  // the first exchange of the warm reset, both ways
    for (const auto& j : jsonLines(json.output)) {
        // Keeps the traffic of "power warm" and drops what other commands caused.
        if (j.at("type") != "ccid" || j.at("line") != 9) continue;
        warm.push_back(j);
        // Time extensions also go to the host, so the direction alone does not end the exchange.
        // The first reply with the status "processed" does, and it has been stored already.
        if (j.at("direction") == "to_host" && j.at("header").at("command_status") == "processed") break;
    }
    // One request, two time extensions and the final reply. The indexes below rely on this size.
    ASSERT_EQ(warm.size(), 4u) << json.output;
    EXPECT_EQ(warm[0].at("message"), "PC_to_RDR_Escape");
    for (std::size_t i = 1; i <= 2; ++i) {
        EXPECT_EQ(warm[i].at("direction"), "to_host") << warm[i].dump();
        EXPECT_EQ(warm[i].at("header").at("command_status"), "time_extension") << warm[i].dump();
        // Replies belong to a request through bSeq, so an extension has to repeat the number of
        // the message it delays.
        EXPECT_EQ(warm[i].at("header").at("bSeq"), warm[0].at("header").at("bSeq")) << warm[i].dump();
    }
    EXPECT_EQ(warm[3].at("message"), "RDR_to_PC_Escape");

    // The --trace option shows traffic from the first command on, hence the search for the echoed
    // "power warm" before the escape message is looked for.
    const auto text = runTool("run --trace " + file.path());
    ASSERT_EQ(text.exitCode, 0) << text.output;
    const auto escape = text.output.find("> 0 PC_to_RDR_Escape", text.output.find("> power warm"));
    ASSERT_NE(escape, std::string::npos) << text.output;
    // Starting one character after the first hit finds the second extension and not the same one
    // again.
    const auto first = text.output.find("time extension x1", escape);
    const auto second = text.output.find("time extension x1", first + 1);
    const auto final = text.output.find("< 0 RDR_to_PC_Escape", second);
    EXPECT_NE(final, std::string::npos) << text.output;
    // The next request, PC_to_RDR_IccPowerOn, may go out only after both extensions and the final
    // reply. A driver that took an extension for the answer would send it too early.
    EXPECT_LT(second, text.output.find("> 0 PC_to_RDR_IccPowerOn", escape)) << text.output;
    EXPECT_LT(final, text.output.find("> 0 PC_to_RDR_IccPowerOn", escape)) << text.output;
}

// "expect" judges the command before it, here "driver load", which succeeds. The failure entry
// therefore names the status asked for and STATUS_SUCCESS as the one that came.
TEST(Vk7310Tool, AFailedExpectationSaysWhatWasExpectedAndWhatCame) {
    const ScriptFile file("reader plug\ndriver load\nexpect status=STATUS_NO_SUCH_DEVICE\ndriver unload\n");
    const auto run = runTool("run --json " + file.path(), false);
    EXPECT_EQ(run.exitCode, 1);
    const auto lines = jsonLines(run.output);
    const auto expect = std::find_if(lines.begin(), lines.end(), [](auto& j) { return j.value("line", 0) == 3; });
    ASSERT_NE(expect, lines.end());
    EXPECT_EQ(expect->at("ok"), false);
    const auto& failure = expect->at("fields").at("failures").at(0);
    EXPECT_EQ(failure.at("key"), "status");
    EXPECT_EQ(failure.at("expected"), "STATUS_NO_SUCH_DEVICE");
    EXPECT_EQ(failure.at("actual"), "STATUS_SUCCESS");
}

// Each registry command that cannot do what it is asked says why in terms of what was typed:
// the value, the key's depth, a root key.
TEST(Vk7310Tool, RegistryCommandsSayWhatIsWrongWithTheKeyOrValue) {
    // 512 levels below the root are the deepest key allowed, and one more is refused. Both sides
    // of the limit are tried: `deepest` is created and `tooDeep` is rejected, by "set" and by
    // "show".
    std::string deepest = "HKLM";
    for (int i = 0; i < 512; ++i) deepest += "\\K";
    const std::string tooDeep = deepest + "\\K";
    // The cases share one run, so their order matters. "delete HKLM Z" works once because the
    // "set" before it made the value, and fails the second time. Setting a value under `deepest`
    // creates HKLM\K and the keys below it; after that key is deleted, showing it must fail.
    const struct {
        std::string command;
        bool ok;
        std::string error;  // contained in the error
    } cases[] = {
        {"registry set HKLM\\SOFTWARE\\T Z dword:1234567890", false,
         "value dword:1234567890: bad dword '1234567890'; 1 to 8 hex digits expected"},
        {"registry set HKLM\\SOFTWARE\\T Z hex:01,zz", false, "value hex:01,zz: bad hex byte 'zz'"},
        {"registry set HKLM\\SOFTWARE\\T Z hex(4):2a,00,00,00", true, ""},
        {"registry set HKLM Z 1", true, ""},
        {"registry delete HKLM", false, "HKEY_LOCAL_MACHINE is a root key: it cannot be deleted"},
        {"registry delete HKLM Z", true, ""},
        {"registry delete HKLM Z", false, "no value \"Z\" under HKEY_LOCAL_MACHINE"},
        {"registry delete HKLM\\Nowhere Z", false, "no key HKEY_LOCAL_MACHINE\\Nowhere"},
        {"registry set " + tooDeep + " V 1", false, "more than 512 levels below its root key"},
        {"registry show " + tooDeep, false, "more than 512 levels below its root key"},
        {"registry set " + deepest + " V 1", true, ""},
        {"registry show HKLM\\K", true, ""},
        {"registry delete HKLM\\K", true, ""},
        {"registry show HKLM\\K", false, "no key HKEY_LOCAL_MACHINE\\K"},
    };
    std::string script;
    // One command per line puts case i on script line i + 1, which is how its result is found
    // below. A command that spans lines would break this.
    for (const auto& c : cases) script += c.command + "\n";
    const ScriptFile file(script);
    // The exit code is not checked, as several cases are meant to fail. Each case needs its own
    // result, so the script has to go on after a failed command.
    const auto run = runTool("run --json " + file.path(), false);
    const auto lines = jsonLines(run.output);
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // Cuts the label to 60 characters, because the deep keys are more than 1000 characters
        // long.
        SCOPED_TRACE(cases[i].command.substr(0, 60));
        const auto result = std::find_if(lines.begin(), lines.end(), [&](auto& j) {
            return j.value("type", "") == "result" && j.value("line", 0) == static_cast<int>(i + 1);
        });
        ASSERT_NE(result, lines.end());
        EXPECT_EQ(result->at("ok"), cases[i].ok) << result->dump();
        if (cases[i].ok) continue;
        EXPECT_NE(result->at("error").get<std::string>().find(cases[i].error), std::string::npos) << result->dump();
    }
}

// What one run of the script gives. The defaults describe a run that printed nothing usable:
// without a summary line `passed` stays false and the test fails.
struct BlockCount {
    int cardIBlocks = 0;
    int driverIBlocks = 0;
    std::string data;  // the response data of the traced READ BINARY
    bool passed = false;
};

// The card's I-blocks and the driver's, counted in the JSON trace of one READ BINARY.
BlockCount readThroughTpdu(const std::string& fault) {
    // `fault` is pasted in as script text, so it must be empty or end with a newline. Tracing is
    // on around the READ BINARY alone, which keeps the blocks of the power-up and the SELECT out
    // of the counts. The last two zero bytes of that APDU are an extended length field, where 00
    // 00 asks for 65536 bytes.
    const ScriptFile file(
        "reader plug\ndriver load\nopen\ncard insert t1-tpdu\nwait present timeout=2000\n"
        "power cold\nprotocol T1\napdu 00 A4 00 0C 02 E0 00 sw=9000\n" +
        fault + "trace on\napdu 00 B0 00 00 00 00 00 sw=9000\ntrace off\n");
    const auto run = runTool("run " + file.path() + " --json", false);
    BlockCount count;
    std::istringstream lines(run.output);
    for (std::string line; std::getline(lines, line);) {
        // Unlike jsonLines, this parse does not throw: a line that is not JSON comes back as
        // discarded and is skipped.
        const auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded()) continue;
        if (j.value("type", "") == "summary") count.passed = j.value("passed", false);
        // The command field holds the whole line as typed, so its beginning is enough to tell the
        // READ BINARY from the SELECT.
        if (j.value("type", "") == "result" && j.value("command", "").starts_with("apdu 00 B0"))
            count.data = j["fields"].value("data", "");
        // Only I-blocks carry data. The protocol's other blocks, such as a request to repeat one,
        // are left out, so they do not change the driver's count.
        if (j.value("type", "") != "ccid" || j.value("text", "").find("block I(") == std::string::npos)
            continue;
        (j.value("direction", "") == "to_host" ? count.cardIBlocks : count.driverIBlocks)++;
    }
    return count;
}

// 65536 bytes and the status word in blocks of the IFSD 251: 262 I-blocks from the card for
// one from the driver, the file's pattern whole and in order; a block damaged on the way is
// asked for again and the data is the same.
TEST(Vk7310Tool, SixtyFourKiBReadBinaryThroughTpduMode) {
    // Builds the text the tool prints: i % 4 picks a pair of hex digits, so i = 1 takes characters
    // 2 and 3, "50". The space goes before each byte but the first, which makes 3 * 65536 - 1 =
    // 196607 characters.
    std::string expected;
    for (std::size_t i = 0; i < 65536; ++i)
        expected += std::string(i ? " " : "") + "54504455"[2 * (i % 4)] + "54504455"[2 * (i % 4) + 1];
    // 65536 + 2 = 65538 bytes in blocks of 251 need 261 full blocks (65511 bytes) and one of 27,
    // so 262. A damaged block is traced and then traced again when repeated, which gives 263. A
    // lost block does not show in the trace, but its repeat does, so the count stays at 262.
    const struct {
        const char* fault;
        int cardIBlocks;
    } cases[] = {
        {"", 262},
        {"fault t1-edc 1 after=100\n", 263},
        {"fault t1-lose 1 after=200\n", 262},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.fault);
        const auto count = readThroughTpdu(c.fault);
        EXPECT_TRUE(count.passed);
        EXPECT_EQ(count.cardIBlocks, c.cardIBlocks);
        EXPECT_EQ(count.driverIBlocks, 1);
        // Compared as a boolean because EXPECT_EQ would print both strings, nearly 200000
        // characters each. The size in the message still shows whether data is missing or wrong.
        EXPECT_TRUE(count.data == expected) << "data of " << count.data.size() << " characters";
    }
}

}  // namespace
