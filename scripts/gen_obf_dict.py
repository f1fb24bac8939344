#!/usr/bin/env python3
"""Writes the scrambler's 8192-byte table.

The table is SHA-256(label || counter) for counter = 0 .. 255, each counter a
single byte, the 256 digests concatenated in counter order, with the label
"VRL obfDict v1" (ASCII, no terminator). Kits built from the same table read
each other's scrambled datagrams and files; a deployment that needs another
table passes its file to CMake with -DVRL_OBF_DICT_FILE=<path>.

usage: gen_obf_dict.py [output-file]   (default: standard output)
"""
import hashlib
import sys

LABEL = b"VRL obfDict v1"
COUNTERS = 256


def table() -> bytes:
    return b"".join(hashlib.sha256(LABEL + bytes([i])).digest() for i in range(COUNTERS))


def main() -> int:
    data = table()
    assert len(data) == 8192
    if len(sys.argv) > 1:
        with open(sys.argv[1], "wb") as f:
            f.write(data)
    else:
        sys.stdout.buffer.write(data)
    return 0


if __name__ == "__main__":
    sys.exit(main())
