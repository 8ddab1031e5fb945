#include "verifier_listener.h"

#include "nt/clock.h"
#include "nt/fault_injection.h"
#include "nt/io_manager.h"
#include "nt/kernel_observer.h"
#include "nt/pool.h"
#include "nt/system_threads.h"
#include "nt/verifier.h"

namespace vktest {

void VerifierListener::OnTestStart(const ::testing::TestInfo&) {
    // Findings of an earlier test (or of static set-up) must not be charged to this one.
    host::verifier::takeViolations();
    host::pool::resetCounters();
    host::faults::disarmAll();
}

void VerifierListener::OnTestEnd(const ::testing::TestInfo&) {
    // A driver left loaded would go on running its threads into the next test.
    for (PDRIVER_OBJECT driver : host::io::loadedDrivers()) {
        ADD_FAILURE() << "a driver is still loaded at the end of the test";
        host::io::unloadDriver(driver);
    }
    if (const auto threads = host::runningSystemThreads()) {
        ADD_FAILURE() << threads << " system thread(s) still running at the end of the test";
    }
    host::verifier::checkQuiescent();
    for (const auto& v : host::verifier::takeViolations()) {
        ADD_FAILURE() << "verifier: " << host::verifier::checkName(v.check) << ": " << v.detail;
    }
    host::setKernelObserver({});
    host::useRealClock();
}

}  // namespace vktest
