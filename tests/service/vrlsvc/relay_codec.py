"""The relay datagram as the relays read and write it.

Layout (big-endian; ids two's complement):
  0 tseq u16 | 2 tid u8 | 3 sentTime u16 | 5 word u16: bits 15-12 reserved,
  11-0 flags | 7 type u8 | 8 from i64 | 16 to i64 | [24 dest i64, when flag
  0x2] | payload length u16 | payload | [extra length u16 | extra, when flag
  0x1]. The shortest datagram is 26 bytes (34 with dest). Bytes after the
  last field are ignored.

On the wire the datagram is scrambled: a 2-byte big-endian start value S,
then every byte XORed with the 8192-byte table read cyclically from S.
"""

import os
import random
import struct

FLAG_EXTRA = 0x1
FLAG_DEST = 0x2
FLAG_GZIP = 0x4
FLAG_VIA_P2P = 0x8
FLAG_ENC_ODD = 0x100
FLAG_ENC_EVEN = 0x200
FLAG_MASK = 0x0FFF

MIN_DATAGRAM = 26
MAX_SCRAMBLED = 4096

_HEAD = struct.Struct(">HBHHBqq")

_HERE = os.path.dirname(os.path.abspath(__file__))
# The kit's own table unless the environment names a deployment's table.
DEFAULT_DICT = os.path.join(_HERE, "..", "..", "..", "VRLSdwan", "Utils", "data", "VRLObfuscateDict.bin")


def load_table(path=None):
    path = path or os.environ.get("VRL_OBF_DICT") or DEFAULT_DICT
    with open(path, "rb") as f:
        table = f.read()
    if len(table) != 8192:
        raise ValueError("scrambling table must hold 8192 bytes, %s holds %d" % (path, len(table)))
    return table


class Scrambler:
    def __init__(self, table, rng=None):
        self.table = table
        self.rng = rng or random.Random()
        # The table twice over, so any run of up to 8192 bytes is one slice.
        self._twice = table + table

    def _xor(self, start, data):
        out = bytearray(len(data))
        pos = start % 8192
        i = 0
        while i < len(data):
            run = min(len(data) - i, 8192 - pos)
            key = self._twice[pos:pos + run]
            chunk = int.from_bytes(data[i:i + run], "big") ^ int.from_bytes(key, "big")
            out[i:i + run] = chunk.to_bytes(run, "big")
            i += run
            pos = 0
        return bytes(out)

    def scramble(self, data):
        start = self.rng.randrange(65536)
        return struct.pack(">H", start) + self._xor(start, data)

    def unscramble(self, wire):
        if len(wire) < 2:
            return None
        return self._xor(struct.unpack(">H", wire[:2])[0], wire[2:])


class Message:
    """One datagram; flags 0x1 and 0x2 follow extra and dest when encoded."""

    def __init__(self, type_=0, from_=0, to=0, dest=0, payload=b"", extra=b"", tseq=0, tid=0,
                 sent_time=0, flags=0, reserved=0):
        self.type = type_
        self.from_ = from_
        self.to = to
        self.dest = dest
        self.payload = payload
        self.extra = extra
        self.tseq = tseq
        self.tid = tid
        self.sent_time = sent_time
        self.flags = flags
        self.reserved = reserved

    def encode(self):
        flags = self.flags & ~(FLAG_EXTRA | FLAG_DEST)
        if self.dest:
            flags |= FLAG_DEST
        if self.extra:
            flags |= FLAG_EXTRA
        word = ((self.reserved & 0xF) << 12) | (flags & FLAG_MASK)
        out = _HEAD.pack(self.tseq & 0xFFFF, self.tid & 0xFF, self.sent_time & 0xFFFF, word, self.type & 0xFF,
                         self.from_, self.to)
        if self.dest:
            out += struct.pack(">q", self.dest)
        out += struct.pack(">H", len(self.payload)) + self.payload
        if self.extra:
            out += struct.pack(">H", len(self.extra)) + self.extra
        return out

    def as_dict(self):
        return {"type": self.type, "from": self.from_, "to": self.to, "dest": self.dest, "tseq": self.tseq,
                "tid": self.tid, "sentTime": self.sent_time, "flags": self.flags, "reserved": self.reserved,
                "payload_hex": self.payload.hex(), "extra_hex": self.extra.hex()}


def decode(data):
    """A Message, or (None, reason) when the datagram is malformed."""
    n = len(data)
    if n < MIN_DATAGRAM:
        return None, "short"
    tseq, tid, sent, word, type_, from_, to = _HEAD.unpack_from(data, 0)
    flags = word & FLAG_MASK
    d = 24
    dest = 0
    if flags & FLAG_DEST:
        if n < 34:
            return None, "payload length"
        dest = struct.unpack_from(">q", data, 24)[0]
        d = 32
    (length,) = struct.unpack_from(">H", data, d)
    if n - d - 2 < length:
        return None, "payload length"
    payload = bytes(data[d + 2:d + 2 + length])
    extra = b""
    after = d + 2 + length
    if flags & FLAG_EXTRA and n - after >= 2:
        (x,) = struct.unpack_from(">H", data, after)
        if 0 < x <= n - after - 2:
            extra = bytes(data[after + 2:after + 2 + x])
    m = Message(type_, from_, to, dest, payload, extra, tseq, tid, sent, flags, word >> 12)
    return m, None
