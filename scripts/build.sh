#!/usr/bin/env bash
# Configures and builds one preset (default: RelWithDebInfo) with ninja and ccache.
#   scripts/build.sh [preset] [target]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
preset="${1:-default}"
cd "$root"
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1 CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
cmake --preset "$preset" >/dev/null
if [ -n "${2:-}" ]; then
  cmake --build --preset "$preset" --target "$2"
else
  cmake --build --preset "$preset"
fi
