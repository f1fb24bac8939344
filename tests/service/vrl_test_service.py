#!/usr/bin/python3
"""Entry point of the loopback test service.

    vrl_test_service.py --cert C --key K [--host 127.0.0.1] [--rest-port 0]

Starts every role on loopback (port 0 picks a free port), prints one line
"READY {json}" with each role's ports, then reads one JSON command per line
from standard input and answers each with one JSON line on standard output:

    {"role": "rest_api", "cmd": "config", ...}   -> {"ok": true, ...}
    {"cmd": "ping"}                               -> {"ok": true}

It exits when standard input closes, so it never outlives its test.
"""

import argparse
import json
import os
import sys
import traceback

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from vrlsvc.accounts import AccountsRole  # noqa: E402
from vrlsvc.call_role import CallRole  # noqa: E402
from vrlsvc.impair import ImpairRole  # noqa: E402
from vrlsvc.live_room import LiveRoomRole  # noqa: E402
from vrlsvc.relay import RelayRole  # noqa: E402
from vrlsvc.realtime_report import RealtimeReportRole  # noqa: E402
from vrlsvc.rest_api import RestApiRole  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--rest-port", type=int, default=0)
    args = parser.parse_args()

    roles = {}
    rest = RestApiRole(args.host, args.rest_port, args.cert, args.key)
    roles[rest.name] = rest
    accounts = AccountsRole(rest)
    roles[accounts.name] = accounts
    live = LiveRoomRole(rest)
    roles[live.name] = live
    relays = RelayRole(args.host)
    for role in (relays, CallRole(relays), ImpairRole(args.host)):
        roles[role.name] = role
    realtime = RealtimeReportRole(args.host)
    roles[realtime.name] = realtime
    ready = {name: role.start() for name, role in roles.items()}
    out = sys.stdout
    out.write("READY " + json.dumps(ready) + "\n")
    out.flush()

    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        try:
            cmd = json.loads(line)
            if cmd.get("cmd") == "ping":
                reply = {}
            elif cmd.get("cmd") == "quit":
                break
            else:
                role = roles[cmd.get("role", "rest_api")]
                reply = role.command(cmd)
            reply["ok"] = True
        except Exception as e:  # the test sees the error instead of a hang
            reply = {"ok": False, "error": "%s: %s" % (type(e).__name__, e),
                     "trace": traceback.format_exc()}
        out.write(json.dumps(reply) + "\n")
        out.flush()

    for role in roles.values():
        role.stop()


if __name__ == "__main__":
    main()
