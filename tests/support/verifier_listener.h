// A test-wide listener: after every test it fails the test for a driver left loaded or a
// system thread left running, runs the verifier's quiescent checks and fails the test for
// every violation the platform recorded while it ran, then puts the platform back on the real
// clock so that the next test starts from the default.
#pragma once

#include <gtest/gtest.h>

namespace vktest {

class VerifierListener : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo& info) override;
    void OnTestEnd(const ::testing::TestInfo& info) override;
};

}  // namespace vktest
