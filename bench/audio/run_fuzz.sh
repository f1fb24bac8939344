#!/usr/bin/env bash
# Builds the audio receive-path fuzz target with clang (libFuzzer, ASan,
# UBSan) in build/fuzz and runs it: run_fuzz.sh [seconds, default 60] [jobs, default 1]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
seconds="${1:-60}"
jobs="${2:-1}"
flags="-O1 -g -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
cmake -S "$root" -B "$root/build/fuzz" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DVRL_BUILD_TESTS=OFF -DVRL_BUILD_EXAMPLES=OFF -DVRL_AUDIO_FUZZ=ON >/dev/null
cmake --build "$root/build/fuzz" --target audio_receive_fuzz
corpus="$root/build/fuzz/audio_corpus"
mkdir -p "$corpus"
seed() { printf '%s' "$2" | xxd -r -p > "$corpus/$1"; }
# Contexts: the default, 10 ms with volume 7, one byte without extension, a
# short extended one.
seed ctx_default 00800000
seed ctx_10ms 00900007
seed ctx_short 0010
seed ctx_bad 008000
# Traces: three puts and gets, a gap, a late frame and the wrap.
seed trace_basic 01000100400001020040000103004002000000020000000200000000050040020000000004004003e8000000
seed trace_wrap 0100fe7f4000ff7f400000804000020000000200000002000000000180400200000001fe7f4002000000
# With several jobs libFuzzer writes fuzz-<n>.log into the working directory.
cd "$root/build/fuzz"
# The destructor prints the event log to standard output: close it (-close_fd_mask=1).
ASAN_OPTIONS=detect_leaks=1 "$root/build/fuzz/bench/audio/audio_receive_fuzz" \
  -max_total_time="$seconds" -jobs="$jobs" -workers="$jobs" -max_len=4096 -close_fd_mask=1 \
  -print_final_stats=1 "$corpus"
