#!/usr/bin/env bash
# Sets up, builds and runs the kit's demonstration program.
#   scripts/demo.sh [args...]   the demonstration program
#   scripts/demo.sh audio-call  two kits exchange audio over the loopback
#                               relay (0, 10 and 30 % loss at the impairment
#                               proxy) and the measured latency, loss, tone
#                               and speech figures are printed
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
if [ "${1:-}" = "audio-call" ]; then
  "$root/scripts/build.sh" default test_vrlkit_audio_engine_e2e
  bin="$root/build/default/tests/VRLKit/Audio/engine/test_vrlkit_audio_engine_e2e"
  echo "Two kits: A's microphone plays 440 Hz bursts and speech; B's speaker is measured."
  "$bin" --gtest_filter='AudioEngineCall.OverTheTestRelay*' 2>/dev/null \
    | sed -n 's/^.*ENGINE-CALL relay /  /p; s/^\[  PASSED  \].*$/  checks: passed/p; s/^\[  FAILED  \] [0-9]* test.*$/  checks: FAILED/p'
  exit 0
fi
"$root/scripts/build.sh" default
exec "$root/build/default/examples/demo/vrl_demo" "$@"
