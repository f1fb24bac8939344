#!/usr/bin/env bash
# Prints, for each failed case of a ctest log (ctest --output-log, with the
# output of failed cases in it), the lines that say why it failed: gtest
# failures and their messages, failed assertions, the heads of sanitizer
# reports, Python's failures and tracebacks, and the case's last lines. run_ctest.sh prints this before a
# retry, so a case that then passes can still be traced from CI's log.
#   scripts/ctest_failure_excerpt.sh <ctest log> [case...]
# Without cases: every case the log shows as failed (or timed out, crashed,
# not run).
set -euo pipefail
[ $# -ge 1 ] || { echo "usage: $0 <ctest log> [case...]" >&2; exit 2; }
log="$1"
shift
[ -r "$log" ] || { echo "ctest_failure_excerpt: cannot read $log" >&2; exit 2; }

# Lines following a failure line that belong to its message (gtest's
# "Expected ... Which is ...", a sanitizer's first frames).
context_lines=8
# At most this many failure lines (with their context) per case: a case that
# fails in a loop repeats itself.
max_failure_lines=60
# The case's last lines: where it stopped, its summary, a time-out's last word.
tail_lines=15

awk -v want="$*" -v context="$context_lines" -v maxlines="$max_failure_lines" -v tailn="$tail_lines" '
  BEGIN {
    n = split(want, names, " ")
    for (i = 1; i <= n; i++) wanted[names[i]] = 1
    failure = ": Failure$|^\\[  FAILED  \\]|Assertion .* failed|: runtime error: |^==[0-9]+==ERROR: |" \
              "^WARNING: ThreadSanitizer: |^ERROR: (AddressSanitizer|LeakSanitizer)|^SUMMARY: |" \
              "terminate called|what\\(\\): |Segmentation fault|Aborted|uncaught exception|C\\+\\+ exception|" \
              "^(FAIL|ERROR): |^Traceback |^[A-Za-z_.]*Error: "
  }
  # "<i>/<n> Test #<k>: <name> ....***Failed  1.2 sec"
  function result_line(line) { return line ~ /^ *[0-9]+\/[0-9]+ +Test +#[0-9]+: / }
  function flush(   i, printed, left, shown) {
    if (name == "") return
    while (count > 0 && out[count] ~ /^[ \t]*$/) count--
    printf "---- %s: %s, %d line(s) of output on the first try\n", name, status, count
    if (count == 0) { print "  (no output)"; name = ""; return }
    printed = 0; left = 0
    for (i = 1; i <= count; i++) {
      if (out[i] ~ failure) left = context + 1
      if (left > 0 && printed < maxlines) {
        print "  | " out[i]; printed++; shown[i] = 1
      }
      if (left > 0) left--
    }
    if (printed >= maxlines) print "  | ... (more failure lines in the log)"
    print "  last lines:"
    for (i = (count > tailn ? count - tailn + 1 : 1); i <= count; i++) print "  > " out[i]
    name = ""
  }
  result_line($0) {
    flush()
    line = $0
    sub(/^ *[0-9]+\/[0-9]+ +Test +#[0-9]+: /, "", line)
    split(line, parts, " ")
    if (index($0, "***") == 0 || (n > 0 && !(parts[1] in wanted))) next
    name = parts[1]
    status = substr($0, index($0, "***") + 3)
    sub(/ +[0-9.]+ sec *$/, "", status)
    count = 0
    delete out
    next
  }
  # The end of a case block: the next case starting, or the summary.
  /^ *Start +[0-9]+: / || /^[0-9]+% tests passed/ { flush(); next }
  name != "" { out[++count] = $0 }
  END { flush() }
' "$log"
