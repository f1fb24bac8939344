#!/usr/bin/env python3
"""Independent reader and writer of the metric items, from the byte tables.

  check FILE      every line "kind hex fields..." written by the C++ side:
                  decode hex, compare with the fields, re-encode, compare bytes
  generate SEED N FILE
                  write N random items of every kind in the same line format
Exit status 0 when everything matched; mismatches are printed.
"""
import random
import struct
import sys


def enc_down(f):
    b, dur, bw, jit, pairs = f
    out = struct.pack(">BH", 1, 14 + 4 * len(pairs)) + struct.pack(">ihiB", b, dur, bw, jit & 0xFF)
    for e, r in pairs:
        out += struct.pack(">hh", e, r)
    return out


def dec_down(d):
    t, length = struct.unpack_from(">BH", d, 0)
    assert t == 1 and length == len(d), (t, length, len(d))
    b, dur, bw, jit = struct.unpack_from(">ihib", d, 3)
    n = (length - 14) // 4
    pairs = [struct.unpack_from(">hh", d, 14 + 4 * i) for i in range(n)]
    return [b, dur, bw, jit, [list(p) for p in pairs]]


def enc_up(f):
    tid, f1, f2, bw, exp, rec, sent, hold = f
    return struct.pack(">BBIHIhhHB", 2, tid, f1, f2, bw, exp, rec, sent, hold)


def dec_up(d):
    assert len(d) == 19
    t, tid, f1, f2, bw, exp, rec, sent, hold = struct.unpack(">BBIHIhhHB", d)
    assert t == 2
    return [tid, f1, f2, bw, exp, rec, sent, hold]


def enc_perf(f):
    target, values = f
    return struct.pack(">BHq", 3, 11 + 2 * len(values), target) + b"".join(struct.pack(">h", v) for v in values)


def dec_perf(d):
    t, length, target = struct.unpack_from(">BHq", d, 0)
    assert t == 3 and length == len(d)
    return [target, [struct.unpack_from(">h", d, 11 + 2 * i)[0] for i in range((length - 11) // 2)]]


def enc_rtt(f):
    (values,) = f
    return struct.pack(">BH", 4, 3 + 2 * len(values)) + b"".join(struct.pack(">h", v) for v in values)


def dec_rtt(d):
    t, length = struct.unpack_from(">BH", d, 0)
    assert t == 4 and length == len(d)
    return [[struct.unpack_from(">h", d, 3 + 2 * i)[0] for i in range((length - 3) // 2)]]


def enc_net(f):
    score, bw, loss, jb = f
    return struct.pack(">BHBhBB", 7, 8, score, bw, loss, jb)


def dec_net(d):
    t, length, score, bw, loss, jb = struct.unpack(">BHBhBB", d)
    assert t == 7 and length == 8
    return [score, bw, loss, jb]


def enc_layout(f):
    flags, w, h, members = f
    out = struct.pack(">BHHhh", 5, 9 + 16 * len(members), flags, w, h)
    for uid, x, y, mw, mh, _ in members:
        out += struct.pack(">qhhhh", uid, x, y, mw, mh)
    types = [m[5] for m in members]
    if any(types):
        packed = bytearray((len(types) + 1) // 2)
        for i, t in enumerate(types):
            packed[i // 2] |= (t & 7) << 4 if i % 2 == 0 else (t & 7)
        words = (len(packed) + 3) // 4
        entry = bytes([1, words]) + bytes(packed) + bytes(4 * words - len(packed))
        out += struct.pack(">BH", 6, len(entry) + 3) + entry
    return out


def dec_layout(d):
    t, length, flags, w, h = struct.unpack_from(">BHHhh", d, 0)
    assert t == 5
    n = (length - 9) // 16
    members = []
    for i in range(n):
        uid, x, y, mw, mh = struct.unpack_from(">qhhhh", d, 9 + 16 * i)
        members.append([uid, x, y, mw, mh, 0])
    rest = d[length:]
    if rest:
        t6, l6 = struct.unpack_from(">BH", rest, 0)
        assert t6 == 6 and l6 == len(rest)
        entries = rest[3:]
        pos = 0
        while len(entries) - pos > 2:
            tag, words = entries[pos], entries[pos + 1]
            body = entries[pos + 2:pos + 2 + 4 * words]
            if tag == 1:
                for i in range(0, len(members), 2):
                    if i // 2 >= len(body):
                        break
                    members[i][5] = body[i // 2] >> 4
                    if i + 1 < len(members):
                        members[i + 1][5] = body[i // 2] & 0x0F
            pos += 2 + 4 * words
    return [flags, w, h, members]


CODECS = {"down": (enc_down, dec_down), "up": (enc_up, dec_up), "perf": (enc_perf, dec_perf),
          "rtt": (enc_rtt, dec_rtt), "net": (enc_net, dec_net), "layout": (enc_layout, dec_layout)}


def parse_fields(kind, tokens):
    ints = lambda s: [int(v) for v in s.split(",") if v != ""]
    if kind == "down":
        vals = ints(tokens[4]) if len(tokens) > 4 else []
        return [int(tokens[0]), int(tokens[1]), int(tokens[2]), int(tokens[3]),
                [[vals[i], vals[i + 1]] for i in range(0, len(vals), 2)]]
    if kind in ("up", "net"):
        return [int(t) for t in tokens]
    if kind == "perf":
        return [int(tokens[0]), ints(tokens[1]) if len(tokens) > 1 else []]
    if kind == "rtt":
        return [ints(tokens[0]) if tokens else []]
    if kind == "layout":
        vals = ints(tokens[3]) if len(tokens) > 3 else []
        return [int(tokens[0]), int(tokens[1]), int(tokens[2]), [vals[i:i + 6] for i in range(0, len(vals), 6)]]
    raise ValueError(kind)


def format_fields(kind, f):
    j = lambda vs: ",".join(str(v) for v in vs)
    if kind == "down":
        return "%d %d %d %d %s" % (f[0], f[1], f[2], f[3], j(v for p in f[4] for v in p))
    if kind in ("up", "net"):
        return " ".join(str(v) for v in f)
    if kind == "perf":
        return "%d %s" % (f[0], j(f[1]))
    if kind == "rtt":
        return j(f[0])
    if kind == "layout":
        return "%d %d %d %s" % (f[0], f[1], f[2], j(v for m in f[3] for v in m))
    raise ValueError(kind)


def check(path):
    bad = 0
    count = 0
    with open(path) as fh:
        for line in fh:
            tokens = line.split()
            if not tokens:
                continue
            kind, data = tokens[0], bytes.fromhex(tokens[1])
            expected = parse_fields(kind, tokens[2:])
            enc, dec = CODECS[kind]
            count += 1
            try:
                got = dec(data)
            except Exception as e:  # noqa: BLE001
                print("decode failed", kind, tokens[1], e)
                bad += 1
                continue
            if got != expected:
                print("fields differ", kind, got, expected)
                bad += 1
            if enc(expected) != data:
                print("bytes differ", kind, enc(expected).hex(), tokens[1])
                bad += 1
    print("checked %d items, %d mismatches" % (count, bad))
    return bad == 0 and count > 0


def generate(seed, n, path):
    rnd = random.Random(seed)
    s16 = lambda: rnd.randint(-32768, 32767)
    with open(path, "w") as fh:
        for _ in range(n):
            items = {
                "down": [rnd.randint(-2**31, 2**31 - 1), s16(), rnd.randint(-2**31, 2**31 - 1), rnd.randint(-128, 127),
                         [[s16(), s16()] for _ in range(rnd.randint(0, 16))]],
                "up": [rnd.randint(0, 255), rnd.randint(0, 2**32 - 1), rnd.randint(0, 65535), rnd.randint(0, 2**32 - 1),
                       s16(), s16(), rnd.randint(0, 65535), rnd.randint(0, 255)],
                "perf": [rnd.randint(-2**63, 2**63 - 1), [s16() for _ in range(rnd.randint(0, 16))]],
                "rtt": [[s16() for _ in range(rnd.randint(0, 16))]],
                "net": [rnd.randint(0, 255), s16(), rnd.randint(0, 255), rnd.randint(0, 255)],
                "layout": [rnd.randint(0, 31), s16(), s16(),
                           [[rnd.randint(-2**63, 2**63 - 1), s16(), s16(), s16(), s16(),
                             rnd.choice([0, 0, 1, 2, 3])] for _ in range(rnd.randint(0, 12))]],
            }
            for kind, f in items.items():
                fh.write("%s %s %s\n" % (kind, CODECS[kind][0](f).hex(), format_fields(kind, f)))
    return True


if __name__ == "__main__":
    if sys.argv[1] == "check":
        ok = check(sys.argv[2])
    else:
        ok = generate(int(sys.argv[2]), int(sys.argv[3]), sys.argv[4])
    sys.exit(0 if ok else 1)
