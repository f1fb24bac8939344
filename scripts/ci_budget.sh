#!/usr/bin/env bash
# The CI budget: wall and CPU seconds of each stage, so a run shows where its
# time went and a change shows what it costs.
#   scripts/ci_budget.sh run <stage> <command...>   run, time and record one stage
#   scripts/ci_budget.sh report [preset...]         print the stage table and,
#       for each preset built (default: all), the slowest test cases and build
#       steps and the cases that passed only on a retry
#   scripts/ci_budget.sh reset                      forget the recorded stages
# CPU seconds are user + system time of everything the stage ran: unlike wall
# time they hardly move when other jobs share the machine.
# The table lives in $VRL_CI_BUDGET (default build/ci_budget.tsv).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
table="${VRL_CI_BUDGET:-$root/build/ci_budget.tsv}"
# How many of the slowest test cases and compile steps the report lists.
slowest_cases=20
slowest_steps=10

run_stage() {
  local stage="$1" times rc=0
  shift
  mkdir -p "$(dirname "$table")"
  times="$(mktemp)"
  # bash's own `time` counts the CPU time of every child the stage waited
  # for; the command's output keeps its place (fd 3).
  TIMEFORMAT='%R %U %S'
  { time "$@" 2>&3 3>&-; } 3>&2 2>"$times" || rc=$?
  read -r wall user sys < <(tail -n 1 "$times")
  rm -f "$times"
  printf '%s\t%s\t%s\t%s\t%s\n' "$stage" "$wall" "$user" "$sys" "$rc" >> "$table"
  return "$rc"
}

# The report runs from CI's exit trap: it must never replace the exit code of
# the stage that failed, so the pipes drain what head leaves (no SIGPIPE).
report() {
  [ -f "$table" ] || { echo "ci_budget: no stage recorded in $table"; return 0; }
  echo "== ci budget (wall and CPU seconds; CPU = user + sys)"
  awk -F'\t' '
    { cpu = $3 + $4; wall += $2; total += cpu
      printf "  %-46s %8.0f wall %8.0f cpu%s\n", $1, $2, cpu, ($5 == 0 ? "" : "  (failed, exit " $5 ")") }
    END { printf "  %-46s %8.0f wall %8.0f cpu (%.1f min wall)\n", "total", wall, total, wall / 60 }' "$table"
  local dir preset presets=("$@")
  [ ${#presets[@]} -gt 0 ] || mapfile -t presets < <(ls "$root/build" 2>/dev/null)
  for preset in "${presets[@]}"; do
    dir="$root/build/$preset"
    [ -d "$dir" ] || continue
    if [ -f "$dir/Testing/Temporary/CTestCostData.txt" ]; then
      echo "== $preset: the $slowest_cases slowest test cases (seconds, last run)"
      # Lines "<name> <runs> <seconds>" up to the failed-tests separator.
      awk '/^---/{exit} NF == 3 {printf "  %8.1f  %s\n", $3, $1}' "$dir/Testing/Temporary/CTestCostData.txt" |
        sort -rn | { head -n "$slowest_cases"; cat > /dev/null; }
    fi
    if [ -f "$dir/.ninja_log" ]; then
      echo "== $preset: the $slowest_steps slowest build steps (seconds of wall time, last build)"
      awk 'NR > 1 {printf "  %8.1f  %s\n", ($2 - $1) / 1000, $4}' "$dir/.ninja_log" |
        sort -rn | { head -n "$slowest_steps"; cat > /dev/null; }
    fi
    if [ -s "$dir/retried-cases.txt" ]; then
      echo "== $preset: cases that passed only on a retry (faults to fix)"
      sed 's/^/  /' "$dir/retried-cases.txt"
    fi
  done
}

case "${1:-report}" in
  run)
    shift
    [ $# -ge 2 ] || { echo "usage: $0 run <stage> <command...>" >&2; exit 2; }
    run_stage "$@"
    ;;
  report) shift || true; report "$@" ;;
  reset) rm -f "$table" ;;
  *) echo "usage: $0 run <stage> <command...> | report | reset" >&2; exit 2 ;;
esac
