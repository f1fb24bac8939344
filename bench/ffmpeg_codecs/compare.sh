#!/usr/bin/env bash
# The kit's encoder and decoder beside the ffmpeg tool on the same raw input.
# The tool encodes with the kit's own x264 option string (preset superfast,
# tune psnr, no B-frames, hex motion search, subme 4, trellis, rc-lookahead 4
# with mb-tree, 2 threads and the kit's VBV around the target); the script
# checks that by comparing the option strings both streams carry and prints
# any difference. Prints frames per second and CPU per frame of both; the
# kit's CPU leaves out the benchmark's own polling.
#   bench/ffmpeg_codecs/compare.sh [build dir, default build/default]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build/default}"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
gen() { ffmpeg -hide_banner -loglevel error -y -f lavfi -i "testsrc2=size=$1:rate=30" -frames:v "$2" -pix_fmt yuv420p -f rawvideo "$tmp/$1.yuv"; }
gen 1280x720 120
gen 1920x1080 60

# "bench: utime=U stime=S rtime=R" -> frames per second (wall) and CPU ms per frame.
bench_line() {
  awk -v n="$1" -v what="$2" '/bench: utime/ {
      for (i = 1; i <= NF; ++i) { split($i, kv, "="); sub("s$", "", kv[2]); t[kv[1]] = kv[2] }
      printf "ffmpeg %s: %.1f fps, %.2f ms CPU per frame\n", what, n / t["rtime"], (t["utime"] + t["stime"]) * 1000 / n }'
}

# The kit's rate control around a target B: VBV maximum 1.2 B over a buffer
# of 1.008 B, minimum B / 8.
ref() {
  local size=$1 n=$2 rate=$3
  ffmpeg -hide_banner -nostats -benchmark -f rawvideo -pix_fmt yuv420p -s "$size" -r 30 -i "$tmp/$size.yuv" -frames:v "$n" \
    -c:v libx264 -preset superfast -tune psnr -profile:v high -level 5.1 -bf 0 -rc-lookahead 4 -mbtree 1 \
    -me_method hex -subq 4 -trellis 1 -flags +psnr -forced-idr 1 -threads 2 -g 150 -b:v "$rate" \
    -minrate $((rate / 8)) -maxrate $((rate * 6 / 5)) -bufsize $((rate * 126 / 125)) \
    -f h264 "$tmp/ffmpeg_$size.264" 2>&1 | bench_line "$n" "encode $size"
}
ref 1280x720 120 2764800
ref 1920x1080 60 6220800
ffmpeg -hide_banner -loglevel error -y -f rawvideo -pix_fmt yuv420p -s 1280x720 -r 30 -i "$tmp/1280x720.yuv" \
  -c:v libx264 -preset superfast -bf 0 -g 30 "$tmp/dec.264"
# Every frame decoded and counted, one thread as the kit's decoder.
ffmpeg -hide_banner -nostats -benchmark -threads 1 -i "$tmp/dec.264" -fps_mode passthrough -f null - 2>&1 |
  bench_line 120 "decode 1280x720"
VRL_BENCH_RAW_1280x720="$tmp/1280x720.yuv" VRL_BENCH_RAW_1920x1080="$tmp/1920x1080.yuv" VRL_BENCH_STREAM="$tmp/dec.264" \
  VRL_BENCH_ENCODE_DIR="$tmp" "$build/bench/ffmpeg_codecs/bench_ffmpeg_codecs" --benchmark_filter="${BENCH_FILTER:-.}"

# The option strings x264 wrote into each stream.
options() { strings -n 8 "$1" | grep -m1 -o 'options: .*' || true; }
for size in 1280x720 1920x1080; do
  [[ -s "$tmp/kit_$size.264" ]] || continue
  kit="$(options "$tmp/kit_$size.264")"
  tool="$(options "$tmp/ffmpeg_$size.264")"
  if [[ -n "$kit" && "$kit" == "$tool" ]]; then
    echo "x264 options $size: the same in both streams"
  else
    echo "x264 options $size differ:"
    diff <(tr ' ' '\n' <<<"$kit") <(tr ' ' '\n' <<<"$tool") | sed 's/^</  kit:/; s/^>/  ffmpeg:/' | grep -v '^---\|^[0-9]' || true
  fi
done
