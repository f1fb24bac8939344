#!/usr/bin/env python3
"""Reads signal texts, one per line, from the file given as the argument and
prints one JSON line per signal: the members as the service reads them
(vrlsvc/call_signal.py) plus "name", or {"error": "..."}. Exits 1 when any
signal was refused."""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from vrlsvc import call_signal  # noqa: E402


def main():
    failed = False
    with open(sys.argv[1], encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            try:
                out = call_signal.parse(line)
            except ValueError as e:
                out = {"error": str(e)}
                failed = True
            print(json.dumps(out, sort_keys=True))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
