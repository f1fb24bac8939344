#!/usr/bin/env bash
# The kit's encoder and decoder beside the ffmpeg tool on the same raw input
# and the same libx264 settings (preset superfast, tune psnr, no B-frames,
# rc-lookahead 4, 2 threads). Prints frames per second of both.
#   bench/ffmpeg_codecs/compare.sh [build dir, default build/default]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build/default}"
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT
gen() { ffmpeg -hide_banner -loglevel error -y -f lavfi -i "testsrc2=size=$1:rate=30" -frames:v "$2" -pix_fmt yuv420p -f rawvideo "$tmp/$1.yuv"; }
gen 1280x720 120
gen 1920x1080 60
ref() {
  local size=$1 n=$2 rate=$3
  ffmpeg -hide_banner -nostats -benchmark -f rawvideo -pix_fmt yuv420p -s "$size" -r 30 -i "$tmp/$size.yuv" -frames:v "$n" \
    -c:v libx264 -preset superfast -tune psnr -bf 0 -rc-lookahead 4 -threads 2 -g 150 -b:v "$rate" -f null - 2>&1 |
    awk -v n="$n" -v s="$size" '/bench: utime/ { split($4, r, "="); sub("s","",r[2]); printf "ffmpeg encode %s: %.1f fps\n", s, n / r[2] }'
}
ref 1280x720 120 2764800
ref 1920x1080 60 6220800
ffmpeg -hide_banner -loglevel error -y -f rawvideo -pix_fmt yuv420p -s 1280x720 -r 30 -i "$tmp/1280x720.yuv" \
  -c:v libx264 -preset superfast -bf 0 -g 30 "$tmp/dec.264"
ffmpeg -hide_banner -nostats -benchmark -threads 1 -i "$tmp/dec.264" -f null - 2>&1 |
  awk '/bench: utime/ { split($4, r, "="); sub("s","",r[2]); printf "ffmpeg decode 1280x720: %.1f fps\n", 120 / r[2] }'
VRL_BENCH_RAW_1280x720="$tmp/1280x720.yuv" VRL_BENCH_RAW_1920x1080="$tmp/1920x1080.yuv" VRL_BENCH_STREAM="$tmp/dec.264" \
  "$build/bench/ffmpeg_codecs/bench_ffmpeg_codecs" --benchmark_filter="${BENCH_FILTER:-.}"
