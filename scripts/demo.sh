#!/usr/bin/env bash
# Sets up, builds and runs the kit's demonstration program.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh" default
exec "$root/build/default/examples/demo/vrl_demo" "$@"
