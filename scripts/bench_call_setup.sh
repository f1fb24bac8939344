#!/usr/bin/env bash
# Call set-up and hang-up between two kits in two processes, as medians: runs
# the kit example pair (tests/OXKit/kit, KitExample.TwoProcesses*) N times
# against the loopback test service and prints, per figure, the median,
# minimum and maximum over the runs. A figure, not a check: it depends on
# the machine and its load.
#   scripts/bench_call_setup.sh [runs]     (default 20)
# Figures (ms):
#   setup_both_ms       A's invitation until both sides have the call
#                       established (B answers as soon as it is invited)
#   end_to_callee_ms    A's hang-up until B learns that the call ended
#   caller_setup_ms     A's invitation until A has the call established
#   caller_hangup_ms    A's hang-up until A's own end callback
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
runs="${1:-20}"
"$root/scripts/build.sh" default test_oxkit_kit_example >/dev/null
bin="$root/build/default/tests/OXKit/kit/test_oxkit_kit_example"
"$bin" --gtest_filter='KitExample.TwoProcesses*' --gtest_repeat="$runs" 2>/dev/null | python3 -c '
import statistics, sys
runs, failed, figures = 0, 0, {}
for line in sys.stdin:
    if "[  FAILED  ] KitExample" in line:
        failed += 1
    at = line.find("KIT-CALL-RUN ")
    if at < 0:
        continue
    runs += 1
    for pair in line[at + len("KIT-CALL-RUN "):].split():
        key, _, value = pair.partition("=")
        try:
            number = int(value)
        except ValueError:
            continue
        if number >= 0:
            figures.setdefault(key, []).append(number)
print("runs: %d, failed: %d" % (runs, failed))
print("%-20s %6s %8s %6s %6s" % ("figure (ms)", "count", "median", "min", "max"))
for key in ("setup_both_ms", "end_to_callee_ms", "caller_setup_ms", "caller_hangup_ms"):
    v = figures.get(key, [])
    if v:
        print("%-20s %6d %8g %6d %6d" % (key, len(v), statistics.median(v), min(v), max(v)))
    else:
        print("%-20s %6d %8s %6s %6s" % (key, 0, "-", "-", "-"))
sys.exit(1 if failed or runs == 0 else 0)
'
