#!/usr/bin/env bash
# Builds the metrics parser fuzz target with clang (libFuzzer, ASan, UBSan)
# in build/fuzz and runs it: run_fuzz.sh [seconds, default 60] [jobs, default 1]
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
  -DVRL_BUILD_TESTS=OFF -DVRL_BUILD_EXAMPLES=OFF -DVRL_METRIX_FUZZ=ON >/dev/null
cmake --build "$root/build/fuzz" --target metrix_parser_fuzz
corpus="$root/build/fuzz/metrix_corpus"
mkdir -p "$corpus"
# Seeds: one valid item of each kind and a two-item block.
seed() { printf '%s' "$2" | xxd -r -p > "$corpus/$1"; }
seed down 01001601020304 ; printf '\x01\xf4\x00\x00\x03\x20\xfe\x00\x15\x00\x16\x00\x04\xff\xff' >> "$corpus/down"
seed up 0203a1b2c3d4beef00000514002800261234d2
seed upextra 0100130203a1b2c3d4beef00000514002800261234d2
seed perf 03001101020304050607080000 ; printf '\x7f\xfe\x7f\xff' >> "$corpus/perf"
seed rtt 04000700100020
seed net 0700080a00640305
seed layout 0500190003043802d000000000000000020000000001400f0060090101200000
ASAN_OPTIONS=detect_leaks=0 "$root/build/fuzz/bench/metrix_fuzz/metrix_parser_fuzz" \
  -max_total_time="$seconds" -jobs="$jobs" -workers="$jobs" -max_len=512 -print_final_stats=1 "$corpus"
