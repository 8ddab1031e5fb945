// The driver under concurrent callers and faults: two readers, eight callers, a chaos thread.
// The virtual-clock runs are deterministic by seed (VK_STRESS_SEED picks another; the seed is
// printed with any failure) and VK_STRESS_SCALE multiplies their length; the real-clock run
// gives ThreadSanitizer free-running threads. Each run checks, by itself, that every request
// completed once with a status its kind allows, that nothing was left after the unload, and
// that a fresh load serves a request.
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>
#include <string>

#include "stress/stress_run.h"

namespace {

std::uint64_t envNumber(const char* name, std::uint64_t fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    return std::strtoull(text, nullptr, 10);
}

vkstress::Options virtualRun(unsigned actions) {
    vkstress::Options options;
    options.seed = envNumber("VK_STRESS_SEED", 7310);
    options.chaosActions = actions * static_cast<unsigned>(envNumber("VK_STRESS_SCALE", 1));
    return options;
}

void printFigures(const vkstress::Report& report) {
    std::cout << "  platform time " << report.platformNanos / 1000000 << " ms\n  completed:";
    for (std::size_t k = 0; k < vkstress::kKinds; ++k) {
        std::cout << ' ' << vkstress::kindName(static_cast<vkstress::Kind>(k)) << '=' << report.completed[k];
    }
    std::cout << "\n  faults:";
    for (std::size_t f = 0; f < vkstress::kFaults; ++f) {
        std::cout << ' ' << vkstress::faultName(static_cast<vkstress::Fault>(f)) << '=' << report.faults[f];
    }
    std::cout << '\n';
}

void expectSound(const vkstress::Report& report, const vkstress::Options& options) {
    SCOPED_TRACE("seed " + std::to_string(options.seed));
    for (const auto& failure : report.failures) ADD_FAILURE() << failure;
}

TEST(Stress, MixedRequestsUnderFaultsOnTheVirtualClock) {
    const auto options = virtualRun(200);
    const auto report = vkstress::run(options);
    printFigures(report);
    expectSound(report, options);
    // A mix that stopped reaching some request or fault would pass without testing it.
    for (std::size_t k = 0; k < vkstress::kKinds; ++k) {
        EXPECT_GT(report.completed[k], 0u) << vkstress::kindName(static_cast<vkstress::Kind>(k));
    }
    for (std::size_t f = 0; f < vkstress::kFaults; ++f) {
        EXPECT_GT(report.faults[f], 0u) << vkstress::faultName(static_cast<vkstress::Fault>(f));
    }
    // Presence waits end by a card change as well as by a cancel, and exchanges meet dead readers.
    auto seen = [&](const std::string& key) {
        for (const auto& [name, n] : report.statuses) {
            if (name == key) return n > 0;
        }
        return false;
    };
    EXPECT_TRUE(seen("is-present STATUS_SUCCESS"));
    EXPECT_TRUE(seen("is-absent STATUS_CANCELLED") || seen("is-present STATUS_CANCELLED"));
    EXPECT_TRUE(seen("power-cold STATUS_SUCCESS"));
    EXPECT_TRUE(seen("transmit STATUS_SUCCESS"));
    EXPECT_TRUE(seen("power-cold STATUS_IO_TIMEOUT") || seen("vendor-ccid STATUS_IO_TIMEOUT"));
}

TEST(Stress, OneSeedGivesOneRun) {
    auto options = virtualRun(60);
    const auto first = vkstress::run(options);
    const auto second = vkstress::run(options);
    expectSound(first, options);
    EXPECT_EQ(first.digest, second.digest);
    EXPECT_EQ(first.platformNanos, second.platformNanos);
    EXPECT_EQ(first.statuses, second.statuses);
    ++options.seed;
    EXPECT_NE(vkstress::run(options).digest, first.digest) << "the seed must steer the run";
}

TEST(Stress, FreeRunningThreadsOnTheRealClock) {
    vkstress::Options options;
    options.clock = vk7310::Board::Clock::Real;
    options.seed = envNumber("VK_STRESS_SEED", 7310);
    options.realDurationMs = static_cast<std::int64_t>(3000 * envNumber("VK_STRESS_SCALE", 1));
    const auto report = vkstress::run(options);
    printFigures(report);
    expectSound(report, options);
}

}  // namespace
