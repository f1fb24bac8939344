#!/usr/bin/env bash
# Sets up, builds and runs every test of one preset (default: RelWithDebInfo).
#   scripts/test.sh            the normal build
#   scripts/test.sh asan       AddressSanitizer + UndefinedBehaviorSanitizer (clang)
#   scripts/test.sh tsan       ThreadSanitizer
# Further arguments go to ctest (for example -L threads). VRL_BUILD_TARGET
# limits the build to one target (for example vrl_threads_tests).
# A failed case gets one more try (scripts/run_ctest.sh; VRL_TEST_RETRY=0
# switches it off); a case that needed it is printed.
# Each phase (setup, build, ctest) is timed into the CI budget table
# (scripts/ci_budget.sh), which is printed at the end.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
preset="${1:-default}"
shift || true
budget="$root/scripts/ci_budget.sh"
# Alone, the run prints only its own phases; under .ci/run the table is CI's.
if [ -z "${VRL_CI_BUDGET:-}" ]; then
  export VRL_CI_BUDGET="$root/build/$preset/test_budget.tsv"
  bash "$budget" reset
  trap 'bash "$budget" report "$preset"' EXIT
fi
bash "$budget" run "$preset: setup" "$root/scripts/setup.sh"
bash "$budget" run "$preset: build" "$root/scripts/build.sh" "$preset" "${VRL_BUILD_TARGET:-}"
bash "$budget" run "$preset: ctest" "$root/scripts/run_ctest.sh" "$preset" "$@"
