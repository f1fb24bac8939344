#!/usr/bin/env bash
# Builds the relay parser fuzz target with clang (libFuzzer, ASan, UBSan) in
# build/fuzz-relay and runs it: run_fuzz.sh [seconds, default 60] [jobs, default 1]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
seconds="${1:-60}"
jobs="${2:-1}"
flags="-O1 -g -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer"
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=1
cmake -S "$root" -B "$root/build/fuzz-relay" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DVRL_BUILD_TESTS=OFF -DVRL_BUILD_EXAMPLES=OFF -DVRL_RELAY_FUZZ=ON >/dev/null
cmake --build "$root/build/fuzz-relay" --target relay_parser_fuzz
corpus="$root/build/fuzz-relay/corpus"
mkdir -p "$corpus"
# Seeds: a plain datagram, one with dest and extra, an enciphered payload frame.
seed() { printf '%s' "$2" | xxd -r -p > "$corpus/$1"; }
seed plain 01020304050004050000000000000001ffffffffffffffff00026162
seed destextra 000000000000033e11223344556677880000000000000007fffffffffffffffe0000000101
seed enc "$(printf 'ab%.0s' {1..2})000102030405060708090a0b0c0d0e0f$(printf '00%.0s' {1..32})"
# With -jobs libFuzzer writes fuzz-N.log into the working directory: keep them in the build tree.
cd "$root/build/fuzz-relay"
ASAN_OPTIONS=detect_leaks=1 "$root/build/fuzz-relay/bench/relay_fuzz/relay_parser_fuzz" \
  -max_total_time="$seconds" -jobs="$jobs" -workers="$jobs" -max_len=4200 -print_final_stats=1 "$corpus"
