#!/usr/bin/env bash
# x264's frame threads (the kit's setting) against slice threads, measured
# with the kit's own encoder (bench_ffmpeg_codecs, BM_KitEncodeDelay, fed in
# lockstep) and with the ffmpeg tool run with the kit's x264 option string:
# per size and mode, the kit's delay in frames, its bitrate against the
# target (w x h x 3 bit/s), and the luma and average PSNR of both streams
# against the source (300 frames of testsrc2 at 30 fps). Also says whether
# both streams carry the same x264 option string.
#   bench/ffmpeg_codecs/threads.sh [build dir, default build/default]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build/default}"
frames=300
tmp="$(mktemp -d)"
trap 'rm -rf "$tmp"' EXIT

# "y:.. average:.." of a stream against the source.
psnr() {
  local stream=$1 size=$2
  ffmpeg -hide_banner -nostats -i "$stream" -f rawvideo -pix_fmt yuv420p -s "$size" -r 30 -i "$tmp/$size.yuv" \
    -lavfi "[0:v]setpts=N/(30*TB)[a];[1:v]setpts=N/(30*TB)[b];[a][b]psnr" -fps_mode passthrough -f null - 2>&1 |
    grep -o 'PSNR y:[0-9.inf]* u:[0-9.inf]* v:[0-9.inf]* average:[0-9.inf]*' | awk '{print $2, $5}'
}
kbps() { awk -v b="$(stat -c %s "$1")" -v n="$frames" 'BEGIN { printf "%.1f", b * 8 * 30 / n / 1000 }'; }
options() { strings -n 8 "$1" | grep -m1 -o 'options: .*' || true; }

printf '| size | threads | kit delay frames | kit kbit/s (target) | kit vs target | ffmpeg kbit/s | kit PSNR | ffmpeg PSNR | x264 options |\n'
printf '|---|---|---|---|---|---|---|---|---|\n'
for size in 640x360 1280x720; do
  w=${size%x*} h=${size#*x}
  rate=$((w * h * 3))
  ffmpeg -hide_banner -loglevel error -y -f lavfi -i "testsrc2=size=$size:rate=30" -frames:v $frames -pix_fmt yuv420p \
    -f rawvideo "$tmp/$size.yuv"
  for mode in frame slice; do
    extra=()
    [[ $mode == slice ]] && extra=(-thread_type slice)
    ffmpeg -hide_banner -loglevel error -y -f rawvideo -pix_fmt yuv420p -s "$size" -r 30 -i "$tmp/$size.yuv" \
      -frames:v $frames -c:v libx264 -preset superfast -tune psnr -profile:v high -level 5.1 -bf 0 -rc-lookahead 4 \
      -mbtree 1 -me_method hex -subq 4 -trellis 1 -flags +psnr -forced-idr 1 -threads 2 "${extra[@]}" -g 150 \
      -b:v $rate -minrate $((rate / 8)) -maxrate $((rate * 6 / 5)) -bufsize $((rate * 126 / 125)) \
      -f h264 "$tmp/ffmpeg_$mode.264"
    env VRL_BENCH_X264_THREADS=$mode "VRL_BENCH_RAW_$size=$tmp/$size.yuv" VRL_BENCH_ENCODE_DIR="$tmp" \
      "$build/bench/ffmpeg_codecs/bench_ffmpeg_codecs" --benchmark_filter="BM_KitEncodeDelay/$w/$h/" \
      --benchmark_out="$tmp/kit.json" --benchmark_out_format=json >/dev/null 2>&1
    read -r delay kit target err < <(python3 -c '
import json, sys
b = json.load(open(sys.argv[1]))["benchmarks"][0]
print(int(b["delay_frames"]), "%.1f" % b["kbps"], "%.0f" % b["target_kbps"], "%+.2f%%" % b["rate_error_pct"])' "$tmp/kit.json")
    kitStream="$tmp/kit_lockstep_$size.264"
    same=differ
    [[ "$(options "$kitStream")" == "$(options "$tmp/ffmpeg_$mode.264")" ]] && same=same
    printf '| %s | %s | %s | %s (%s) | %s | %s | %s | %s | %s |\n' "$size" "$mode" "$delay" "$kit" "$target" "$err" \
      "$(kbps "$tmp/ffmpeg_$mode.264")" "$(psnr "$kitStream" "$size")" "$(psnr "$tmp/ffmpeg_$mode.264" "$size")" "$same"
    [[ $same == same ]] || diff <(options "$kitStream" | tr ' ' '\n') <(options "$tmp/ffmpeg_$mode.264" | tr ' ' '\n') |
      sed 's/^</  kit:/; s/^>/  ffmpeg:/' | grep -v '^---\|^[0-9]' >&2 || true
  done
done
