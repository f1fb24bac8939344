#!/usr/bin/env bash
# Sets up, builds and runs every test of one preset (default: RelWithDebInfo).
#   scripts/test.sh            the normal build
#   scripts/test.sh asan       AddressSanitizer + UndefinedBehaviorSanitizer
#   scripts/test.sh tsan       ThreadSanitizer
# Further arguments go to ctest (for example -L threads). VRL_BUILD_TARGET
# limits the build to one target (for example vrl_threads_tests).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
preset="${1:-default}"
shift || true
"$root/scripts/setup.sh"
"$root/scripts/build.sh" "$preset" "${VRL_BUILD_TARGET:-}"
cd "$root"
export TZ="${TZ:-UTC}"
jobs="${VRL_TEST_JOBS:-$(nproc)}"
# A case that fails is run once more: several suites pace real
# sockets and the loopback test service on a loaded machine. A case that
# fails twice fails the run.
ctest --preset "$preset" -j "$jobs" --repeat until-pass:2 "$@"
