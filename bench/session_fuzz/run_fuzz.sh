#!/usr/bin/env bash
# Builds the session receive-path fuzz target with clang (libFuzzer, ASan,
# UBSan) in build/fuzz-session and runs it:
#   run_fuzz.sh [seconds, default 60] [jobs, default 1]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
seconds="${1:-60}"
jobs="${2:-1}"
flags="-O1 -g -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
cmake -S "$root" -B "$root/build/fuzz-session" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DVRL_BUILD_TESTS=OFF -DVRL_BUILD_EXAMPLES=OFF -DVRL_SESSION_FUZZ=ON >/dev/null
cmake --build "$root/build/fuzz-session" --target session_receive_fuzz
corpus="$root/build/fuzz-session/corpus"
mkdir -p "$corpus"
cd "$root/build/fuzz-session"
ASAN_OPTIONS=detect_leaks=1 "$root/build/fuzz-session/bench/session_fuzz/session_receive_fuzz" \
  -max_total_time="$seconds" -jobs="$jobs" -workers="$jobs" -max_len=8192 -print_final_stats=1 "$corpus" >/dev/null
