#!/usr/bin/env bash
# Builds the FEC parser fuzz target with clang's libFuzzer, AddressSanitizer
# and UBSan, seeds a corpus with valid packets and runs it.
#   tests/VRLSdwan/Fec/fuzz/run_fuzz.sh [seconds]   (default 60)
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(cd "$here/../../../.." && pwd)"
secs="${1:-60}"
out="${VRL_FUZZ_DIR:-$root/build/fuzz}"
mkdir -p "$out/corpus"
srcs=("$here/FecFuzzTarget.cpp" "$root"/VRLSdwan/Fec/VRLRaptor.cpp "$root"/VRLSdwan/Fec/VRLRaptorPacket.cpp
      "$root"/VRLSdwan/Fec/VRLNackPacket.cpp "$root"/VRLSdwan/Utils/shared_buffer.cpp)
for f in "$root"/VRLExternal/Raptor/*.cpp; do srcs+=("$f"); done
clang++ -std=c++17 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root" -I"$root/VRLSdwan" "${srcs[@]}" -o "$out/fec_fuzz"
# Seeds: a valid packet, a NACK and a two-packet decode input.
printf '\x00\x00\x01\x00\x00\x0a\x00\x0a\x01\x00\x00\x00AAAAAAAAAA' > "$out/corpus/packet"
printf '\x01\x12\x34\x02\x01\x00\x00\x00\x00\x00\x00\x00\x0f' > "$out/corpus/nack"
printf '\x02\x15\x00\x01\x00\x00\x14\x00\x0a\x01\x00\x00\x00BBBBBBBBBB\x15\x00\x01\x00\x00\x14\x00\x0a\x01\x00\x00\x02CCCCCCCCCC' > "$out/corpus/decode"
"$out/fec_fuzz" -max_total_time="$secs" -max_len=4096 -print_final_stats=1 "$out/corpus"
