#!/usr/bin/env bash
# Builds the video frame-context fuzz target with clang (libFuzzer, ASan,
# UBSan) into build/fuzz-video and runs it: run_fuzz.sh [seconds, default 60]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
seconds="${1:-60}"
out="$root/build/fuzz-video"
mkdir -p "$out/corpus"
cd "$root"
# The target needs the generated headers of a configured build.
[ -d build/default/generated ] || cmake --preset default >/dev/null
clang++ -std=c++17 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I. -IVRLSdwan -IVRLKit -Ibuild/default/generated \
  bench/video/VideoContextFuzzTarget.cpp bench/video/VideoFuzzStubs.cpp \
  VRLKit/Video/VRLVideoFrameContext.cpp VRLSdwan/Utils/shared_buffer.cpp \
  VRLSdwan/Utils/VRLCommonUtil.cpp VRLSdwan/Utils/VRLUtils.cpp -lcrypto -o "$out/video_context_fuzz"
# Seeds: a fresh context, the key-frame example, one byte short and long.
printf '\x00\x00\x00\x00\x00\x00' > "$out/corpus/fresh"
printf '\x00\x13\x12\x34\xab\xcd' > "$out/corpus/example"
printf '\x00\x13\x12\x34\xab' > "$out/corpus/short"
printf '\x00\x13\x12\x34\xab\xcd\xef' > "$out/corpus/long"
"$out/video_context_fuzz" -max_total_time="$seconds" -max_len=8192 -print_final_stats=1 "$out/corpus"
