#include "verifier_listener.h"

#include "nt/clock.h"
#include "nt/kernel_observer.h"
#include "nt/pool.h"
#include "nt/verifier.h"

namespace vktest {

void VerifierListener::OnTestStart(const ::testing::TestInfo&) {
    // Findings of an earlier test (or of static set-up) must not be charged to this one.
    host::verifier::takeViolations();
    host::pool::resetCounters();
}

void VerifierListener::OnTestEnd(const ::testing::TestInfo&) {
    host::verifier::checkQuiescent();
    for (const auto& v : host::verifier::takeViolations()) {
        ADD_FAILURE() << "verifier: " << host::verifier::checkName(v.check) << ": " << v.detail;
    }
    host::setKernelObserver({});
    host::useRealClock();
}

}  // namespace vktest
