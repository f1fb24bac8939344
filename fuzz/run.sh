#!/usr/bin/env bash
# Builds the libFuzzer targets (preset "asan": clang, ASan, UBSan) and runs
# them on seeded corpora in build/asan/fuzz/corpus/<target>.
#   fuzz/run.sh [seconds per target, default 60] [target ...]
# Targets: metrix_parser_fuzz fec_fuzz fuzz_account_archive json_guard_fuzz
#   http_reply_reader_fuzz dns_answer_fuzz audio_receive_fuzz relay_parser_fuzz
#   video_context_fuzz session_receive_fuzz whiteboard_fuzz audio_session_in_fuzz video_decoder_fuzz
#   peer_negotiation_fuzz video_engine_receive_fuzz nalu_split_fuzz video_processor_fuzz video_transform_fuzz
#   live_room_reply_fuzz (default: all).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
seconds="${1:-60}"
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(metrix_parser_fuzz fec_fuzz fuzz_account_archive json_guard_fuzz http_reply_reader_fuzz dns_answer_fuzz audio_receive_fuzz relay_parser_fuzz video_context_fuzz session_receive_fuzz whiteboard_fuzz audio_session_in_fuzz video_decoder_fuzz peer_negotiation_fuzz video_engine_receive_fuzz nalu_split_fuzz video_processor_fuzz video_transform_fuzz live_room_reply_fuzz)
"$root/scripts/build.sh" asan vrl_fuzz
bin="$root/build/asan/fuzz"
corpora="$bin/corpus"

seed_hex() { mkdir -p "$corpora/$1"; printf '%s' "$3" | xxd -r -p > "$corpora/$1/$2"; }
seed_raw() { mkdir -p "$corpora/$1"; printf "$3" > "$corpora/$1/$2"; }

# Metrics: one valid item of each kind and a two-item block.
seed_hex metrix_parser_fuzz down 01001601020304
printf '\x01\xf4\x00\x00\x03\x20\xfe\x00\x15\x00\x16\x00\x04\xff\xff' >> "$corpora/metrix_parser_fuzz/down"
seed_hex metrix_parser_fuzz up 0203a1b2c3d4beef00000514002800261234d2
seed_hex metrix_parser_fuzz upextra 0100130203a1b2c3d4beef00000514002800261234d2
seed_hex metrix_parser_fuzz perf 03001101020304050607080000
printf '\x7f\xfe\x7f\xff' >> "$corpora/metrix_parser_fuzz/perf"
seed_hex metrix_parser_fuzz rtt 04000700100020
seed_hex metrix_parser_fuzz net 0700080a00640305
seed_hex metrix_parser_fuzz layout 0500190003043802d000000000000000020000000001400f0060090101200000
# FEC: a valid packet, a NACK and a two-packet decode input.
seed_raw fec_fuzz packet '\x00\x00\x01\x00\x00\x0a\x00\x0a\x01\x00\x00\x00AAAAAAAAAA'
seed_raw fec_fuzz nack '\x01\x12\x34\x02\x01\x00\x00\x00\x00\x00\x00\x00\x0f'
seed_raw fec_fuzz decode '\x02\x15\x00\x01\x00\x00\x14\x00\x0a\x01\x00\x00\x00BBBBBBBBBB\x15\x00\x01\x00\x00\x14\x00\x0a\x01\x00\x00\x02CCCCCCCCCC'
# Account archive: starts from an empty corpus.
mkdir -p "$corpora/fuzz_account_archive"
# Receive session: two puts of a short Opus frame, a request, a clock step, a request.
seed_hex audio_session_in_fuzz trace 00a00007010003f8fffe00a00007020003f8fffe8a011f8a01
# Video decoder: a short H.264 and HEVC stream from the ffmpeg tool, as
# records of [flags][length][access unit], in Annex-B and length-prefixed form.
mkdir -p "$corpora/video_decoder_fuzz"
for c in libx264 libx265; do
  tmp="$(mktemp -d)"
  ffmpeg -hide_banner -loglevel error -y -f lavfi -i testsrc2=size=64x48:rate=30 -frames:v 3 -pix_fmt yuv420p \
    -c:v "$c" -bf 0 -g 30 -x265-params log-level=error -f "$([ "$c" = libx264 ] && echo h264 || echo hevc)" "$tmp/s.raw"
  python3 - "$tmp/s.raw" "$corpora/video_decoder_fuzz/$c" <<'PY'
import re, struct, sys
data = open(sys.argv[1], 'rb').read()
starts = [m.start() for m in re.finditer(b'\x00\x00\x00\x01', data)] + [len(data)]
nals = [data[a:b] for a, b in zip(starts, starts[1:])]
# Parameter sets and the first slice form the key frame; later slices one frame each.
key = b''.join(nals[:-2]); rest = nals[-2:]
recs = [(1, key)] + [(0, n) for n in rest]
out = b''.join(bytes([f]) + struct.pack('>H', len(u)) + u for f, u in recs)
avcc = b''.join(bytes([f]) + struct.pack('>H', len(u)) +
                b''.join(struct.pack('>I', len(n) - 4) + n[4:] for n in re.split(b'(?=\x00\x00\x00\x01)', u) if n)
                for f, u in recs)
open(sys.argv[2], 'wb').write(out)
open(sys.argv[2] + '.avcc', 'wb').write(avcc)
PY
  rm -rf "$tmp"
done

# Key frames whose parameter sets announce pictures above the decoder's bound
# (16384x8192, and one row of macroblocks above it) and within it.
python3 - "$corpora/video_decoder_fuzz" <<'PY'
import struct, sys
class Bits:
    def __init__(self): self.b = []
    def u(self, n, v): self.b += [(v >> i) & 1 for i in range(n - 1, -1, -1)]
    def ue(self, v):
        v += 1; n = v.bit_length(); self.u(n - 1, 0); self.u(n, v)
    def trailing(self):
        self.b.append(1)
        while len(self.b) % 8: self.b.append(0)
    def nal(self, header):
        out, zeros = bytearray([header]), 0
        for i in range(0, len(self.b), 8):
            v = int(''.join(map(str, self.b[i:i + 8])), 2)
            if zeros >= 2 and v <= 3: out.append(3); zeros = 0
            out.append(v); zeros = zeros + 1 if v == 0 else 0
        return b'\x00\x00\x00\x01' + bytes(out)
def key_frame(w, h):
    s = Bits()
    s.u(8, 66); s.u(8, 0xC0); s.u(8, 62); s.ue(0); s.ue(0); s.ue(2); s.ue(1); s.u(1, 0)
    s.ue(w // 16 - 1); s.ue(h // 16 - 1); s.u(1, 1); s.u(1, 1); s.u(1, 0); s.u(1, 0); s.trailing()
    p = Bits()
    p.ue(0); p.ue(0); p.u(2, 0); p.ue(0); p.ue(0); p.ue(0); p.u(3, 0)
    p.ue(0); p.ue(0); p.ue(0); p.u(3, 4); p.trailing()
    i = Bits()
    i.ue(0); i.ue(7); i.ue(0); i.u(4, 0); i.ue(0); i.u(2, 0); i.ue(0); i.ue(1); i.ue(25)
    while len(i.b) % 8: i.b.append(0)
    i.u(8 * 384, int('80' * 384, 16)); i.trailing()
    return s.nal(0x67) + p.nal(0x68) + i.nal(0x65)
for w, h in ((16384, 8192), (8192, 4368), (1920, 1088)):
    u = key_frame(w, h)
    record = bytes([1]) + struct.pack('>H', len(u)) + u
    open('%s/sizes_%dx%d' % (sys.argv[1], w, h), 'wb').write(record + record)
PY

# Parameter-set splitter: each key frame of the decoder's seeds, in both layouts.
mkdir -p "$corpora/nalu_split_fuzz"
for c in libx264 libx265; do
  for f in "$corpora/video_decoder_fuzz/$c" "$corpora/video_decoder_fuzz/$c.avcc" \
           "$corpora/video_decoder_fuzz/sizes_16384x8192"; do
    [ -f "$f" ] && tail -c +4 "$f" | head -c "$(( $(od -An -tu1 -j1 -N2 "$f" | awk '{print $1*256+$2}') ))" \
      > "$corpora/nalu_split_fuzz/$(basename "$f")"
  done
done

# Peer negotiation: turn info naming this member and member 2, then a probe,
# an acknowledgement, a turn sync and an announcement from member 2.
seed_hex peer_negotiation_fuzz turn 00000300755b7b2243223a747275652c224964223a312c22536571223a312c22556470223a223132372e302e302e313a34303030227d2c7b224964223a322c22536571223a312c22556470223a223132372e302e302e313a34303031222c22496e6e65724970223a223132372e302e302e313a34303031227d5d01010100117b226d65223a312c2270656572223a317d02010100117b226d65223a312c2270656572223a317d0600030000040101000c7b22726174696f223a35307d

# The video engine's receive path: a key frame from member 1 (context with the
# key-frame flag, 4 payload bytes), then a key-frame request from member 2
# whose capacity names H.264 in software.
seed_hex video_engine_receive_fuzz frame_and_request 0001000a0001000000000000000101020003000109

# Transform commands: one without and one with a matrix.
mkdir -p "$corpora/video_transform_fuzz"
printf '%s' '{"mh":false,"mv":true,"op":"change","opuid":1001,"tuid":1002}' > "$corpora/video_transform_fuzz/plain"
printf '%s' '{"matrix":{"m00":1.0,"m01":0.5,"m02":0.1,"m10":0.0,"m11":1.0,"m12":0.0,"m20":0.0,"m21":0.0,"m22":1.0},"mh":true,"mv":false,"op":"confirm","opuid":1,"tuid":2}' > "$corpora/video_transform_fuzz/matrix"

# Live-room replies: an address with a size, and sizes at the edges of int.
mkdir -p "$corpora/live_room_reply_fuzz"
printf '%s' '{"url":"rtmp://127.0.0.1:1935/live/key","width":1280,"height":720,"pushServerType":"SRS_RECORD"}' \
  > "$corpora/live_room_reply_fuzz/rtmp"
printf '%s' '{"url":"file:///tmp/x.mp4","width":5000000000,"height":-2147483648}' > "$corpora/live_room_reply_fuzz/file"
printf '%s' '{"url":"rtmps://h/app/k?t=1","width":3841,"height":2160}' > "$corpora/live_room_reply_fuzz/edge"

declare -A max_len=([metrix_parser_fuzz]=512 [fec_fuzz]=4096 [fuzz_account_archive]=4096 [video_decoder_fuzz]=16384 [nalu_split_fuzz]=16384)
for t in "${targets[@]}"; do
  echo "== $t for ${seconds}s"
  # A target without seeds starts from an empty corpus of its own.
  mkdir -p "$corpora/$t"
  ASAN_OPTIONS=detect_leaks=0 "$bin/$t" -max_total_time="$seconds" -max_len="${max_len[$t]:-4096}" \
    -print_final_stats=1 "$corpora/$t"
done
