#!/usr/bin/env bash
# Runs the tests of a built preset with the retry policy of CI.
#   scripts/run_ctest.sh <preset> [ctest arguments...]
# A case that fails is tried once more (VRL_TEST_RETRY further tries, 0 for
# none): several suites pace real sockets and the loopback test service. A
# case that needs the retry is a fault, not noise: every such case is printed
# and kept in build/<preset>/retried-cases.txt for the CI budget report. A
# case that fails every try fails the run.
# The first try's log is kept in build/<preset>/first-try.log, and before the
# retry each failed case's failure lines are printed
# (scripts/ctest_failure_excerpt.sh): a case that passes on its retry can
# still be traced from CI's log.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
preset="$1"
shift
cd "$root"
export TZ="${TZ:-UTC}"
# Two job slots per core: most cases wait on sockets, timers and child
# processes, and a case that keeps more than half a core busy takes more slots
# (tests/test_cpu_weights.tsv, ctest's PROCESSORS).
slots_per_core=2
jobs="${VRL_TEST_JOBS:-$(( $(nproc) * slots_per_core ))}"
retries="${VRL_TEST_RETRY:-1}"
bindir="$root/build/$preset"
failed_log="$bindir/Testing/Temporary/LastTestsFailed.log"
retried="$bindir/retried-cases.txt"
first_log="$bindir/first-try.log"
rm -f "$retried" "$failed_log" "$first_log"

# A fresh build directory has no ctest cost data, and ctest would start the
# cases in the order they are defined, the longest among them perhaps last:
# the table's seconds stand in until ctest has timed the cases itself.
cost_data="$bindir/Testing/Temporary/CTestCostData.txt"
if [ ! -s "$cost_data" ]; then
  mkdir -p "$(dirname "$cost_data")"
  awk -F'\t' '!/^#/ && $5 > 0 { print $1 " 1 " $5 }' "$root/tests/test_cpu_weights.tsv" > "$cost_data"
fi

# The retry writes the ctest logs of Testing/ anew; this one stays.
if ctest --preset "$preset" -j "$jobs" --output-on-failure --output-log "$first_log" "$@"; then
  exit 0
fi
if [ ! -s "$failed_log" ]; then
  exit 1
fi
first="$(mktemp)"
trap 'rm -f "$first"' EXIT
# Lines "<number>:<name>".
cut -d: -f2- "$failed_log" | sort > "$first"
echo "== run_ctest: why the $(wc -l < "$first") case(s) failed on the first try (whole log: $first_log)"
mapfile -t first_cases < "$first"
bash "$root/scripts/ctest_failure_excerpt.sh" "$first_log" "${first_cases[@]}" || true
if [ "$retries" -le 0 ]; then
  exit 1
fi
echo "== run_ctest: trying the $(wc -l < "$first") failed case(s) again"
rc=0
ctest --preset "$preset" -j "$jobs" --rerun-failed --repeat "until-pass:$retries" "$@" || rc=$?
if [ "$rc" -eq 0 ]; then
  cp "$first" "$retried"
else
  # The log now names the cases that failed their retry too.
  cut -d: -f2- "$failed_log" | sort | comm -23 "$first" - > "$retried"
fi
if [ -s "$retried" ]; then
  echo "== run_ctest: passed only on a retry (each is a fault to fix; the first failure is above and in $first_log):"
  sed 's/^/  /' "$retried"
fi
exit "$rc"
