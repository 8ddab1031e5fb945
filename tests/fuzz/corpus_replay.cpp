// Replays every fuzz target's seed corpus and the inputs of its fixed findings through the
// target, one test per target, in the ordinary builds: what the fuzzer once broke stays fixed
// under every compiler and sanitizer the suite runs with.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_target.h"
#include "support/verifier_listener.h"

namespace {

namespace fs = std::filesystem;

// The failure handler is a plain function that receives just the message, so the path of the
// running input reaches it through this global, set before each run.
std::string currentInput;

// ADD_FAILURE does not end the test, so the remaining inputs still get their turn.
void recordFailure(const std::string& what) { ADD_FAILURE() << currentInput << ": " << what; }

std::vector<fs::path> inputsOf(const std::string& target) {
    std::vector<fs::path> inputs;
    for (const char* folder : {"corpus", "regressions"}) {
        const fs::path dir = fs::path(VK_FUZZ_DIR) / folder / target;
        // A target without one of the two folders is normal; the iterator would throw on a missing
        // directory.
        if (!fs::is_directory(dir)) continue;
        for (const auto& entry : fs::directory_iterator(dir)) {
            if (entry.is_regular_file()) inputs.push_back(entry.path());
        }
    }
    // Directory order is unspecified, so sorting keeps runs and their reports in the same order
    // everywhere.
    std::sort(inputs.begin(), inputs.end());
    return inputs;
}

class CorpusReplay : public ::testing::Test {
public:
    explicit CorpusReplay(vkfuzz::Target target) : target_(target) {}

    void TestBody() override {
        const auto inputs = inputsOf(target_.name);
        // A target with no inputs would otherwise pass without testing anything.
        ASSERT_FALSE(inputs.empty()) << "no seed corpus for " << target_.name << " in " << VK_FUZZ_DIR;
        vkfuzz::setFailureHandler(&recordFailure);
        for (const auto& path : inputs) {
            std::ifstream in(path, std::ios::binary);
            const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            currentInput = path.string();
            target_.run(bytes.data(), bytes.size());
        }
        // Takes the handler away again, so it is set just while this test replays.
        vkfuzz::setFailureHandler(nullptr);
    }

private:
    vkfuzz::Target target_;
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new vktest::VerifierListener);
    // Tests must be registered before RUN_ALL_TESTS. The factory copies its target, and GoogleTest
    // deletes the object it returns.
    for (const vkfuzz::Target& target : vkfuzz::targets()) {
        ::testing::RegisterTest("CorpusReplay", target.name, nullptr, nullptr, __FILE__, __LINE__,
                                [target]() -> ::testing::Test* { return new CorpusReplay(target); });
    }
    return RUN_ALL_TESTS();
}
