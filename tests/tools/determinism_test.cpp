// The virtual clock's promise, checked from the outside: the same script gives byte for byte
// the same output, every figure of time included, however the host schedules its threads.
// Each script runs several times (more where the host's timing varies most: the sanitizer
// builds slow some threads down by an order of magnitude) and every run must match the first.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "tools/tool_run.h"

namespace {

using vktest::runTool;
using vktest::ScriptFile;

constexpr int kRunsPerScript = 6;
constexpr unsigned kRandomScripts = 40;

// VK7310_RANDOM_SCRIPTS=N runs more of them, for a long campaign by hand.
unsigned randomScripts() {
    const char* text = std::getenv("VK7310_RANDOM_SCRIPTS");
    const unsigned long n = text ? std::strtoul(text, nullptr, 10) : 0;
    return n > 0 ? static_cast<unsigned>(n) : kRandomScripts;
}

std::vector<std::string> scriptsIn(const std::string& folder) {
    std::vector<std::string> scripts;
    for (const auto& entry : std::filesystem::directory_iterator(std::string(VK_SOURCE_DIR) + "/" + folder)) {
        if (entry.path().extension() == ".vk") scripts.push_back(entry.path().string());
    }
    std::sort(scripts.begin(), scripts.end());
    return scripts;
}

// Runs `arguments` `runs` times; every run must print what the first printed and end alike.
void expectSameEveryRun(const std::string& arguments, int runs) {
    const auto first = runTool(arguments);
    ASSERT_FALSE(first.output.empty()) << arguments;
    for (int i = 1; i < runs; ++i) {
        const auto again = runTool(arguments);
        ASSERT_EQ(again.exitCode, first.exitCode) << arguments << ", run " << i + 1;
        ASSERT_EQ(again.output, first.output) << arguments << ", run " << i + 1;
    }
}

TEST(Determinism, TheDemoAndEveryScriptGiveTheSameOutputOnEveryRun) {
    for (const char* mode : {"demo", "demo --trace", "demo --json"}) expectSameEveryRun(mode, kRunsPerScript);
    std::vector<std::string> scripts = scriptsIn("tests/scenarios");
    const std::vector<std::string> timing = scriptsIn("tests/determinism");
    scripts.insert(scripts.end(), timing.begin(), timing.end());
    ASSERT_GE(timing.size(), 3u);
    for (const std::string& script : scripts) {
        SCOPED_TRACE(script);
        expectSameEveryRun("run --trace " + script, kRunsPerScript);
    }
}

// Scripts a hostile user might write: readers, cards, waits, faults, sleeps, unloads and
// closes in any order, with time-outs and sleeps that often fall on the instants the driver's
// tracking thread polls at. Many commands fail; what matters is that they fail alike.
std::string randomScript(unsigned seed) {
    std::mt19937 random(seed);
    auto pick = [&](std::initializer_list<const char*> words) {
        return std::string(*(words.begin() + random() % words.size()));
    };
    auto instant = [&] { return std::to_string(250 * (random() % 5) + (random() % 4 == 0 ? 1 : 0)); };
    std::string script = "reader plug\n";
    if (random() % 3 == 0) script += "reader plug slot=1\n";
    script += "driver load\nopen 0\n";
    const int lines = 12 + random() % 20;
    for (int i = 0; i < lines; ++i) {
        switch (random() % 14) {
            case 0:
                script += "card insert " + pick({"default", "t1-class-ab", "t0-class-abc", "mute-at-5v", "two-wire",
                                                 "i2c-eeprom-256", "quirk-delay-t0"}) + "\n";
                break;
            case 1: script += "card remove\n"; break;
            case 2: script += "sleep " + instant() + "\n"; break;
            case 3: script += "wait " + pick({"present", "absent"}) + " timeout=" + instant() + "\n"; break;
            case 4: script += "wait pending timeout=" + instant() + "\n"; break;
            case 5: script += pick({"cancel", "state", "reader state", "attr ATR_STRING"}) + "\n"; break;
            case 6:
                script += "fault " + pick({"withhold", "busy 300", "time-extensions 2", "latency 30", "wrong-seq",
                                           "hide-ready", "error ICC_MUTE", "oversized 300", "truncate 3", "t1-edc 1",
                                           "t1-lose 1", "t1-wtx 2"}) +
                          " count=" + std::to_string(1 + random() % 3) + "\n";
                break;
            case 7: script += "fault clear\n"; break;
            case 8: script += "power " + pick({"cold", "warm", "down"}) + "\n"; break;
            case 9: script += "protocol " + pick({"T0", "T1", "T0,T1"}) + "\n"; break;
            case 10: script += pick({"close", "open 0", "open 1"}) + "\n"; break;
            case 11: script += random() % 4 == 0 ? "driver unload\ndriver load\nopen 0\n" : "sleep 0\n"; break;
            case 12:
                script += random() % 2 ? "card insert default reader=1\n"
                                       : "apdu " + pick({"00 A4 00 0C 02 3F 00", "00 84 00 00 08", "00 B0 00 00 00 02 00",
                                                         "00 B0 00 00 10"}) + "\n";
                break;
            default: script += "sleep " + std::to_string(random() % 1200) + "\n"; break;
        }
    }
    script += "sleep 0\ndriver unload\nsleep 0\nlog\nverifier\n";
    return script;
}

TEST(Determinism, RandomScriptsGiveTheSameOutputOnEveryRun) {
    for (unsigned seed = 1, last = randomScripts(); seed <= last; ++seed) {
        const std::string text = randomScript(seed);
        SCOPED_TRACE("seed " + std::to_string(seed) + ":\n" + text);
        ScriptFile file(text);
        expectSameEveryRun("run --trace " + file.path(), 2);
    }
}

}  // namespace
