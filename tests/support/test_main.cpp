// The suite's main: installs the verifier listener ahead of everything else. The end events
// of listeners run in reverse order, so its findings are recorded before the result prints.
#include <gtest/gtest.h>

#include "verifier_listener.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new vktest::VerifierListener);
    return RUN_ALL_TESTS();
}
