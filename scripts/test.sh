#!/usr/bin/env bash
# Builds and runs the whole test suite three times: the default build, AddressSanitizer with
# UndefinedBehaviorSanitizer, and ThreadSanitizer; then checks that the three builds print the
# same for the same scripts. Stops at the first failure.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

werror=()
[ "${CI:-}" = "true" ] && werror=(-DVK_WERROR=ON)

for preset in default asan tsan; do
  echo "=== $preset"
  cmake --preset "$preset" "${werror[@]}" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done
echo "=== across builds"
scripts/same_across_builds.sh
echo "all suites passed"
