#!/usr/bin/python3
"""One UDP impairment proxy from the command line, for manual runs:

    impair_proxy.py --target 127.0.0.1:PORT [--seed 1] [--loss 0.05]
                    [--delay-ms 20] [--jitter-ms 5] [--dup 0.01]
                    [--reorder 0.02] [--reorder-ms 50]
                    [--rate-kbps 500] [--queue-ms 200]

Prints "READY {"port": N}", then answers each line "stats" on standard input
with one JSON line of counters; exits when its input closes. Tests use the
same proxy through the test service's "impair" role (vrlsvc/impair.py).
"""

import argparse
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from vrlsvc.impair import ImpairProxy, parse_addr  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--target", required=True)
    ap.add_argument("--seed", type=int, default=1)
    for name in ("loss", "delay-ms", "jitter-ms", "dup", "reorder", "reorder-ms", "rate-kbps", "queue-ms"):
        ap.add_argument("--" + name, type=float, default=None)
    args = ap.parse_args()
    params = {k: v for k, v in vars(args).items() if k not in ("host", "target", "seed") and v is not None}
    proxy = ImpairProxy(parse_addr(args.target), args.host, args.seed, **params)
    print("READY " + json.dumps({"port": proxy.port}), flush=True)
    for line in sys.stdin:
        if line.strip() == "stats":
            print(json.dumps(proxy.snapshot()), flush=True)
    proxy.stop()


if __name__ == "__main__":
    main()
