"""Uplink reports: what a relay received of one member's stream, appended to
a datagram the relay delivers to that member.

Off unless a window is configured (`up_report_ms` > 0). The relay counts the
stream messages of each member (types 20, 30, 31, 50, 51, 60, 62) per
window. Once a window of at least `up_report_ms` holds a message, the next
datagram the relay delivers to that member (a forwarded message or a
keep-alive answer) that carries no extra gets the report as its extra entry
(kind 1, length 19, the 19-byte report) and flag 0x1, and a new window
starts. Report fields (big-endian):

  0 type 2 | 1 tid: the path index the member gave this relay | 2 relayField1
  u32 | 6 relayField2 u16 (both from `up_report_fields`, default 0) | 8
  bandwidth u32: kbit/s of the window's datagrams (wire bytes + 28) | 12
  expected i16: 2 x (highest - lowest tseq + 1), as media travels in pairs
  sharing one tseq | 14 received i16: messages counted | 16 sentTime u16:
  of the latest counted message | 18 holdCode u8: ms from its arrival to the
  report, coded (up to 200 as is, 210..750 ms as 201..255, longer as 255).

What "bandwidth" measures is configurable (`up_report_bandwidth`):
  "rate"  (default) the window's mean arrival rate: what the member sent.
  "pairs" the link's capacity from the spacing of message pairs: every
          stream message reaches its relay twice with the same tseq, and a
          link runs at most as fast as it delivers the bytes between the two
          copies (the second included) in the time between them, the way
          the members measure their own downlink. Pairs with few bytes in
          between, or spaced at least twice as far as the window's mean,
          say nothing about the link and are left out. Without a usable
          pair the window reports its mean rate.
"""

import struct
import time

STREAM_TYPES = {20, 30, 31, 50, 51, 60, 62}
EXTRA_KIND_METRIC = 1
UP_ITEM_TYPE = 2
UP_REPORT_SIZE = 19
UDP_IP_OVERHEAD = 28
HOLD_DIRECT_MAX = 200
HOLD_CODE_MAX = 255
TSEQ_SPAN = 65536
I16_MAX = 32767
# Pair samples with fewer bytes between the copies say nothing of the link.
PAIR_MIN_BYTES = 300
PAIR_LOOK_AHEAD = 29
PAIR_GAP_FACTOR = 2
U32_MAX = 0xFFFFFFFF


def now_ms():
    return int(time.time() * 1000)


def hold_code(hold_ms):
    if hold_ms <= HOLD_DIRECT_MAX:
        return max(0, hold_ms)
    # Codes above 200 stand for code x 10 - 1800 ms; round up to the next step.
    return min(HOLD_CODE_MAX, (hold_ms + 1800 + 9) // 10)


class Window:
    """One member's uplink window."""

    def __init__(self, start_ms):
        self.start_ms = start_ms
        self.first_tseq = None
        self.span = 0           # highest tseq seen, as an offset from the first
        self.low = 0            # lowest, as an offset from the first (<= 0)
        self.count = 0
        self.bytes = 0
        self.sent_time = 0
        self.arrival_ms = 0
        self.first_copies = {}  # (tid, tseq) -> (monotonic s, bytes counted before it)
        self.pairs = []         # (bytes between the copies, seconds between them)

    def add_pair(self, msg, wire_len, now):
        key = (msg.tid, msg.tseq)
        first = self.first_copies.pop(key, None)
        if first is None:
            self.first_copies[key] = (now, self.bytes)
            # Only the last few messages can still meet their copy.
            if len(self.first_copies) > PAIR_LOOK_AHEAD:
                self.first_copies.pop(next(iter(self.first_copies)))
            return
        at, before = first
        # The bytes counted since the first copy: the first copy and what came
        # between, the same as what came between and the second copy.
        self.pairs.append((self.bytes - before, now - at))

    def pair_kbps(self):
        """The link's capacity from the pairs, or None without a usable one."""
        if not self.pairs:
            return None
        mean = sum(g for _, g in self.pairs) / len(self.pairs)
        kept = [(b, g) for b, g in self.pairs if b > PAIR_MIN_BYTES and g < PAIR_GAP_FACTOR * mean]
        gap = sum(g for _, g in kept)
        if not kept or gap <= 0:
            return None
        return min(int(sum(b for b, _ in kept) * 8 / 1000 / gap), U32_MAX)

    def add(self, msg, wire_len, at_ms):
        if self.first_tseq is None:
            self.first_tseq = msg.tseq
        off = (msg.tseq - self.first_tseq) % TSEQ_SPAN
        if off >= TSEQ_SPAN // 2:
            off -= TSEQ_SPAN
        self.span = max(self.span, off)
        self.low = min(self.low, off)
        self.count += 1
        self.bytes += wire_len + UDP_IP_OVERHEAD
        self.sent_time = msg.sent_time
        self.arrival_ms = at_ms


class UplinkReporter:
    """The uplink windows of one relay; guarded by the relay's lock."""

    def __init__(self):
        self.window_ms = 0
        self.fields = (0, 0)
        self.by_pairs = False
        self.clock = time.monotonic  # arrival times of pair copies, in seconds
        self.windows = {}       # (session, uid) -> Window

    def configure(self, cmd):
        if "up_report_ms" in cmd:
            self.window_ms = int(cmd["up_report_ms"])
            self.windows.clear()
        if "up_report_bandwidth" in cmd:
            if cmd["up_report_bandwidth"] not in ("rate", "pairs"):
                raise ValueError("up_report_bandwidth is rate or pairs")
            self.by_pairs = cmd["up_report_bandwidth"] == "pairs"
        if "up_report_fields" in cmd:
            f1, f2 = cmd["up_report_fields"]
            self.fields = (int(f1) & 0xFFFFFFFF, int(f2) & 0xFFFF)

    def count(self, key, msg, wire_len, at_ms):
        if self.window_ms <= 0 or msg.type not in STREAM_TYPES:
            return
        w = self.windows.setdefault(key, Window(at_ms))
        if self.by_pairs:
            w.add_pair(msg, wire_len, self.clock())
        w.add(msg, wire_len, at_ms)

    def take(self, key, tid, at_ms):
        """The report dict of a due window (and a new window), or None."""
        w = self.windows.get(key)
        if self.window_ms <= 0 or w is None or w.count == 0 or at_ms - w.start_ms < self.window_ms:
            return None
        self.windows[key] = Window(at_ms)
        seconds = max(at_ms - w.start_ms, 1) / 1000.0
        bandwidth = w.pair_kbps() if self.by_pairs else None
        if bandwidth is None:
            bandwidth = int(w.bytes * 8 / 1000 / seconds)
        return {"tid": tid & 0xFF, "relayField1": self.fields[0], "relayField2": self.fields[1],
                "bandwidth": bandwidth,
                "expected": min(2 * (w.span - w.low + 1), I16_MAX), "received": min(w.count, I16_MAX),
                "sentTime": w.sent_time & 0xFFFF, "holdCode": hold_code(at_ms - w.arrival_ms)}


def report_extra(r):
    """The message-extra entry of a report."""
    body = struct.pack(">BBIHIhhHB", UP_ITEM_TYPE, r["tid"], r["relayField1"], r["relayField2"], r["bandwidth"],
                       r["expected"], r["received"], r["sentTime"], r["holdCode"])
    return struct.pack(">BH", EXTRA_KIND_METRIC, len(body)) + body
