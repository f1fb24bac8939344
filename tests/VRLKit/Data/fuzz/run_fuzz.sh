#!/usr/bin/env bash
# Builds the whiteboard command fuzz target with clang's libFuzzer,
# AddressSanitizer and UBSan, seeds a corpus and runs it.
#   tests/VRLKit/Data/fuzz/run_fuzz.sh [seconds, default 60] [jobs, default 1]
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../../../.." && pwd)"
secs="${1:-60}"
jobs="${2:-1}"
out="${VRL_FUZZ_DIR:-$root/build/fuzz}/whiteboard"
mkdir -p "$out/corpus"
srcs=("$here/VRLWhiteboardCommandFuzz.cpp" "$here/FuzzLogStub.cpp" "$root/VRLKit/Data/VRLWhiteboardCommand.cpp"
      "$root/VRLSdwan/Utils/VRLJsonGuard.cpp" "$root/VRLSdwan/Utils/VRLLogText.cpp"
      "$root/VRLSdwan/Utils/shared_buffer.cpp" "$root/VRLSdwan/Utils/KitClock.cpp")
clang++ -std=c++17 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root" -I"$root/VRLSdwan" "${srcs[@]}" -o "$out/whiteboard_fuzz"
# Seeds: a command with application keys and a tail, a bare one, a nested one.
seed() { local t="$1"; printf "\\x$(printf %02x $((${#t} >> 8)))\\x$(printf %02x $((${#t} & 255)))%s%s" "$t" "$3" > "$out/corpus/$2"; }
seed '{"c":3,"color":"red","eid":0,"eoe":0,"et":1,"pageid":0,"ts":1700000000000,"wbid":2}' full 'TAIL'
seed '{}' empty ''
seed '{"p":[{"x":1.5,"y":[1,2,{"z":null}]}],"s":"\u00e9\ud83d\ude00","wbid":-1}' nested ''
# Near the depth limit, a huge number, and a text near the length limit.
seed "{\"a\":$(printf '[%.0s' $(seq 30))1$(printf ']%.0s' $(seq 30))}" deep ''
seed '{"c":123456789012345678901234567890,"ts":1e308}' bignum ''
seed "{\"s\":\"$(head -c 60000 /dev/zero | tr '\0' 'w')\"}" long 'T'
cd "$out"
"$out/whiteboard_fuzz" -max_total_time="$secs" -jobs="$jobs" -workers="$jobs" -max_len=70000 -print_final_stats=1 "$out/corpus"
