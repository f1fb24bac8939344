"""The real-time report receiver role: the report server's UDP side.

Each datagram the kit sends holds one report: 4 zero bytes, then a raw
DEFLATE stream (RFC 1951, no zlib or gzip wrapper) of a compact JSON
envelope whose object members are in ascending key order:

    {"body": {...}, "id": N, "ts": MS, "type": T}

Types and their bodies (every body has "s" session id, "uu" call uuid, "u"
local uid as decimal text, "t" time):
    1  per-minute rates: "d" = [{"XR", "Xa", "Xv": numbers, "u": uid}]; t is ts
       rounded down to a minute
    2  call data: "r" bool (joined), "c" int (join cost ms); t == ts
    3  call status: "d" = {score, ld, lu, jc, RTT, bwu, bwd, jlr, local_rtt,
       local_loss: {"min", "max", "average": ints}, "nwr": int}; t == ts
    4  CPU, 6 GPU: "d" = {total, total_self, time_usage: {"min", "max",
       "average", "median": numbers}}; t == ts

Every report is answered with one uncompressed JSON datagram
{"id": N, "status": 1}, unless the test scripted another answer.

Commands ("role": "realtime_report"):
    script   "actions": [..] one-shot answers for the next reports, each
             {"status": S} (answer with that status), {"raw": TEXT} (send
             TEXT as is), {"drop": true} (no answer), {"from_other_port":
             true} (answer from a second socket)
    reports  "count", "timeout_ms": the reports received so far, after
             waiting for count of them; each {"doc", "errors", "size"}
    clear    forgets scripts and reports
"""

import json
import socket
import threading
import time
import zlib

from . import signing

PREFIX = b"\x00\x00\x00\x00"
MINUTE_MS = 60000
MAX_DATAGRAM = 65535
IDS = {"s": int, "uu": str, "u": str, "t": int}
STATUS_KEYS = ("score", "ld", "lu", "jc", "RTT", "bwu", "bwd", "jlr", "local_rtt", "local_loss")


def _is_int(v):
    return isinstance(v, int) and not isinstance(v, bool)


def _is_num(v):
    return (isinstance(v, (int, float))) and not isinstance(v, bool)


def _check_keys(obj, keys, where, errors):
    if not isinstance(obj, dict):
        errors.append("%s is not an object" % where)
        return False
    if set(obj) != set(keys):
        errors.append("%s keys %s, expected %s" % (where, sorted(obj), sorted(keys)))
        return False
    return True


def check_report(data):
    """Returns (document or None, list of findings)."""
    errors = []
    if len(data) < len(PREFIX) + 1 or data[:4] != PREFIX:
        return None, ["datagram does not start with 4 zero bytes"]
    inflater = zlib.decompressobj(-15)
    try:
        text = inflater.decompress(data[4:]) + inflater.flush()
    except zlib.error as e:
        return None, ["not a raw deflate stream: %s" % e]
    if not inflater.eof:
        return None, ["deflate stream is cut short"]
    if inflater.unused_data:
        errors.append("bytes after the deflate stream")
    try:
        text = text.decode("utf-8")
        doc = json.loads(text)
    except (UnicodeDecodeError, ValueError) as e:
        return None, ["not JSON: %s" % e]
    if not signing.is_canonical_json(text):
        errors.append("JSON is not compact with sorted keys")
    if not _check_keys(doc, ("body", "id", "ts", "type"), "envelope", errors):
        return doc, errors
    for k in ("id", "ts", "type"):
        if not _is_int(doc[k]):
            errors.append("%s is not an integer" % k)
    body, kind = doc["body"], doc["type"]
    extra = {1: ("d",), 2: ("r", "c"), 3: ("d",), 4: ("d",), 6: ("d",)}.get(kind)
    if extra is None:
        errors.append("unknown type %r" % kind)
        return doc, errors
    if not _check_keys(body, tuple(IDS) + extra, "body", errors):
        return doc, errors
    for k, t in IDS.items():
        if not isinstance(body[k], t) or (t is int and isinstance(body[k], bool)):
            errors.append("body.%s has the wrong type" % k)
    if not body["u"].lstrip("-").isdigit() and body["u"] != "":
        errors.append("body.u is not a decimal uid")
    ts = doc["ts"]
    expected_t = ts - ts % MINUTE_MS if kind == 1 else ts
    if body["t"] != expected_t:
        errors.append("body.t %r, expected %r" % (body["t"], expected_t))
    if kind == 1:
        if not isinstance(body["d"], list):
            errors.append("d is not a list")
        else:
            for i, v in enumerate(body["d"]):
                if _check_keys(v, ("XR", "Xa", "Xv", "u"), "d[%d]" % i, errors):
                    if not all(_is_num(v[k]) for k in ("XR", "Xa", "Xv")) or not _is_int(v["u"]):
                        errors.append("d[%d] has the wrong types" % i)
            uids = [v.get("u") for v in body["d"] if isinstance(v, dict)]
            if uids != sorted(uids):
                errors.append("d is not in ascending uid order")
    elif kind == 2:
        if not isinstance(body["r"], bool) or not _is_int(body["c"]):
            errors.append("r or c has the wrong type")
    elif kind == 3:
        d = body["d"]
        if _check_keys(d, STATUS_KEYS + ("nwr",), "d", errors):
            if not _is_int(d["nwr"]) or not 0 <= d["nwr"] <= 100:
                errors.append("nwr out of range")
            for k in STATUS_KEYS:
                if _check_keys(d[k], ("min", "max", "average"), "d." + k, errors):
                    if not all(_is_int(x) for x in d[k].values()):
                        errors.append("d.%s holds a non-integer" % k)
    else:
        d = body["d"]
        if _check_keys(d, ("total", "total_self", "time_usage"), "d", errors):
            for k in ("total", "total_self", "time_usage"):
                if _check_keys(d[k], ("min", "max", "average", "median"), "d." + k, errors):
                    if not all(isinstance(x, float) for x in d[k].values()):
                        errors.append("d.%s holds a non-real number" % k)
    return doc, errors


class RealtimeReportRole:
    name = "realtime_report"

    def __init__(self, host):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((host, 0))
        self.other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.other.bind((host, 0))
        self.cond = threading.Condition()
        self.actions = []
        self.reports = []
        self.running = True
        self.thread = threading.Thread(target=self._serve, name="realtime_report", daemon=True)

    def start(self):
        self.thread.start()
        return {"port": self.sock.getsockname()[1]}

    def stop(self):
        self.running = False
        try:
            self.sock.sendto(b"", self.sock.getsockname())
        except OSError:
            pass
        self.thread.join(timeout=2)
        self.sock.close()
        self.other.close()

    def _serve(self):
        while self.running:
            try:
                data, peer = self.sock.recvfrom(MAX_DATAGRAM)
            except OSError:
                return
            if not self.running:
                return
            doc, errors = check_report(data)
            with self.cond:
                self.reports.append({"doc": doc, "errors": errors, "size": len(data)})
                action = self.actions.pop(0) if self.actions else {}
                self.cond.notify_all()
            if action.get("drop"):
                continue
            if "raw" in action:
                reply = action["raw"].encode("utf-8", "surrogateescape")
            else:
                rid = doc.get("id", 0) if isinstance(doc, dict) else 0
                reply = json.dumps({"id": rid, "status": action.get("status", 1)}).encode()
            sender = self.other if action.get("from_other_port") else self.sock
            sender.sendto(reply, peer)

    def command(self, cmd):
        c = cmd.get("cmd")
        if c == "script":
            with self.cond:
                self.actions.extend(cmd.get("actions", []))
            return {}
        if c == "reports":
            deadline = time.monotonic() + cmd.get("timeout_ms", 0) / 1000.0
            with self.cond:
                while len(self.reports) < cmd.get("count", 0):
                    left = deadline - time.monotonic()
                    if left <= 0:
                        break
                    self.cond.wait(left)
                return {"reports": list(self.reports)}
        if c == "clear":
            with self.cond:
                self.actions.clear()
                self.reports.clear()
            return {}
        raise ValueError("unknown realtime_report command %r" % c)
