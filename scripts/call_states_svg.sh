#!/usr/bin/env bash
# Renders the call state machine to call-states.svg beside the README, from
# the machine the call manager builds (Graphviz's dot, see packages.d).
#   scripts/call_states_svg.sh [preset]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
preset="${1:-default}"
bash "$root/scripts/build.sh" "$preset" vrl_call_states_dot >/dev/null
tool="$(find "$root/build/$preset" -name vrl_call_states_dot -type f -perm -u+x | head -n 1)"
"$tool" | dot -Tsvg -o "$root/call-states.svg"
echo "call-states.svg written"
