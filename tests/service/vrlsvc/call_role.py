"""The call-signalling role: every signal datagram that reaches a relay of
the relay role comes here (the relays' signal hook).

A signal to another logged-in user is passed on through the relay it came
by, as before; a signal to the service (-1) goes to the desk
(call_desk.py); a signal to a scripted peer (call_peer.py) goes to that
peer. What the desk and the peers send leaves through every relay where the
receiver is registered. Each signal from a kit is checked against the
protocol (call_checks.py) and logged (call_log.py); tests read the log and
drive the role with the commands of CALLS.md.
"""

import collections
import json
import threading
import time
import uuid
import zlib

from . import call_checks
from . import call_session as cs
from .call_desk import CallDesk
from .call_log import SignalLog
from .call_peer import ScriptedPeer
from .call_scheduler import Scheduler
from . import relay_codec as codec

SERVICE_UID = -1
CALL_LIFETIME_S = 40
CUSTOM_LIFETIME_S = 30
APP_CATEGORY = 100
KIT_COMMAND_CATEGORY = 1000
# A copy of a signal to the service that arrives this much after the last
# one is the sender's re-send and is answered again.
DEFAULT_REPEAT_WINDOW_MS = 1000
# Signal ids remembered for the duplicate and re-send rules.
SEEN_IDS = 20000
TS_MODES = ("wall", "kit")
SIGNAL_SESSION = 0           # the relays hold logged-in users under session 0
USERS_POLL_S = 0.02
ENVELOPE_ORDER = ("c", "g", "f", "t", "s", "l", "ts", "id", "o", "i")


def now_ms():
    return int(time.time() * 1000)


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def inflate(payload):
    for wbits in (47, -15):
        try:
            return zlib.decompress(payload, wbits)
        except zlib.error:
            continue
    return b""


class Seen:
    """What the role knows about one signal id."""

    def __init__(self, at):
        self.last_at = at
        self.per_relay = collections.Counter()
        self.dropped = False


class CallRole:
    name = "call"

    def __init__(self, relay_role):
        self.relay_role = relay_role
        self.lock = threading.RLock()
        self.log = SignalLog()
        self.desk = CallDesk(self)
        self.peers = {}
        self.drops = []               # [{"match", "count"}]
        self.seen = collections.OrderedDict()
        self.kit_clock = {}           # uid -> its clock minus ours, from its latest "ts"
        self.ts_mode = "wall"
        self.ts_offset_ms = 0
        self.repeat_window_ms = DEFAULT_REPEAT_WINDOW_MS
        self.scheduler = None
        self.last_sent = {}

    # ---- role interface ----
    def start(self):
        self.scheduler = Scheduler(self.lock)
        self.relay_role.signal_hook = self.on_relay_signal
        for r in self.relay_role.relays.values():
            r.signal_hook = self.on_relay_signal
        return {"peers": 0}

    def stop(self):
        self.relay_role.signal_hook = None
        for r in self.relay_role.relays.values():
            r.signal_hook = None
        if self.scheduler is not None:
            self.scheduler.stop()
        self.log.stop()

    # ---- signals from kits ----
    def on_relay_signal(self, relay, sender, msg):
        payload = inflate(msg.payload) if msg.flags & codec.FLAG_GZIP else msg.payload
        text = payload.decode("utf-8", "replace")
        at = now_ms()
        with self.lock:
            packet, errors = call_checks.check(text, self.kind_of)
            rec = {"dir": "in", "at_ms": at, "relay": relay.rid, "src": "%s:%d" % sender.addr,
                   "packet": packet, "text": text, "errors": errors}
            if packet is None:
                # Not a signal the service can read: it still goes where the datagram names.
                sent = msg.to != SERVICE_UID and relay.forward_signal(msg, sender, msg.to)
                rec["action"] = "forwarded" if sent else "dropped"
                self.log.add(rec)
                return
            if packet["f"] != msg.from_:
                # The relay knows who registered; a signal in someone else's name goes nowhere.
                errors.append("\"f\" %d is not the registered sender %d" % (packet["f"], msg.from_))
                rec["action"] = "dropped"
                self.log.add(rec)
                return
            if isinstance(packet.get("ts"), int):
                self.kit_clock[packet["f"]] = packet["ts"] - at
            seen, first = self.remember(packet.get("id"), at)
            rec["copy"] = seen.per_relay[relay.rid]
            seen.per_relay[relay.rid] += 1
            self.log.add(rec)
            action = "error"
            try:
                action = self.dispatch(packet, relay, sender, msg, seen, first, at)
            except Exception as e:  # the log shows it; the relay goes on
                errors.append("the service failed on it: %s: %s" % (type(e).__name__, e))
            finally:
                self.log.settle(rec, action)
                seen.last_at = at

    def kind_of(self, sid):
        s = self.desk.sessions.get(sid)
        return None if s is None or s.kind == cs.PENDING else s.kind == cs.ONE_TO_ONE

    def remember(self, sid_id, at):
        key = sid_id if isinstance(sid_id, str) else "?"
        seen = self.seen.get(key)
        if seen is not None:
            self.seen.move_to_end(key)
            return seen, False
        seen = self.seen[key] = Seen(at)
        while len(self.seen) > SEEN_IDS:
            self.seen.popitem(last=False)
        return seen, True

    def dispatch(self, p, relay, sender, msg, seen, first, at):
        if first and self.take_drop(p):
            seen.dropped = True
        if seen.dropped:
            return "dropped"
        t = p["t"]
        if p["c"] == 1 and t == SERVICE_UID:
            resend = not first and at - seen.last_at >= self.repeat_window_ms
            if not first and not resend:
                return "repeat"
            return self.desk.handle(p, repeat=not first)
        if t in self.peers:
            if not first:
                return "repeat"
            self.desk.passed_on(p)
            self.peers[t].on_signal(p)
            return "peer"
        if not self.desk.settings["forward"]:
            return "logged"
        if first:
            self.desk.passed_on(p)
        # The datagram's receiver when it names one, as the relays always did.
        dest = msg.to if msg.to != SERVICE_UID else t
        return "forwarded" if relay.forward_signal(msg, sender, dest) else "no-receiver"

    def take_drop(self, p, direction="in"):
        for rule in self.drops:
            if rule["dir"] == direction and all(p.get(k) == v for k, v in rule["match"].items()):
                rule["count"] -= 1
                if rule["count"] <= 0:
                    self.drops.remove(rule)
                return True
        return False

    # ---- signals the role writes ----
    def service_now(self):
        """The service's own clock: the membership and relay change times."""
        return now_ms() + self.ts_offset_ms

    def stamp(self, to):
        if self.ts_mode == "kit" and to in self.kit_clock:
            return now_ms() + self.kit_clock[to]
        return self.service_now()

    def emit(self, type_, from_, to, sid, o=None, i=None, category=1, lifetime=None, ts=None, sig_id=None,
             ts_offset_ms=0):
        """Writes one signal and routes it; answers the packet."""
        if lifetime is None:
            lifetime = CALL_LIFETIME_S if category == 1 else CUSTOM_LIFETIME_S
        p = {"c": category, "g": type_, "f": from_, "t": to, "s": sid, "l": lifetime,
             "ts": (self.stamp(to) if ts is None else ts) + ts_offset_ms,
             "id": sig_id or str(uuid.uuid4()), "o": o, "i": i}
        p = {k: p[k] for k in ENVELOPE_ORDER if p[k] is not None}
        self.route(p, compact(p))
        return p

    def route(self, p, text, parsed=True):
        rec = {"dir": "out", "at_ms": now_ms(), "packet": dict(p) if parsed else None, "text": text,
               "errors": []}
        if parsed and p.get("c") == 1:
            rec["packet"]["name"] = call_checks.call_signal.CALL_SIGNAL_NAMES.get(p["g"], "null")
        t = p["t"]
        self.last_sent = rec
        if parsed and self.take_drop(p, "out"):
            rec["action"] = "dropped"
            self.log.add(rec)
            return rec
        if parsed and p["c"] == 1 and t == SERVICE_UID:
            rec["action"] = "to-service"
            self.log.add(rec)
            self.desk.handle(rec["packet"])
            return rec
        if parsed and t in self.peers:
            rec["action"] = "peer"
            self.log.add(rec)
            if p.get("f") in self.peers:
                self.desk.passed_on(rec["packet"])
            self.peers[t].on_signal(rec["packet"])
            return rec
        payload = text.encode("utf-8")
        self.log.add(rec)     # its place before the receiver can answer
        rec["relays"] = []
        try:
            for r in list(self.relay_role.relays.values()):
                if r.signal_user(t, payload, p.get("f", SERVICE_UID) if parsed else SERVICE_UID):
                    rec["relays"].append(r.rid)
        finally:
            self.log.settle(rec, "sent" if rec["relays"] else "no-receiver")
        if parsed and (p.get("f") in self.peers or p["c"] == APP_CATEGORY):
            self.desk.passed_on(rec["packet"])
        return rec

    # ---- what the scripted peers need (call_peer.py host interface) ----
    def send(self, peer, type_, to, sid, o, i):
        self.emit(type_, peer.uid, to, sid, o=o, i=i, ts_offset_ms=peer.settings["ts_offset_ms"])

    def later(self, delay_ms, fn):
        self.scheduler.later(delay_ms, fn)

    def open_session(self, caller):
        return self.desk.open_session(caller)

    def relay_lists(self):
        """The relays of the relay role as a call's "relays" and "pubkeys"
        (no keys when none has one)."""
        addresses, keys = [], []
        for r in self.relay_role.relays.values():
            host = r.sock.getsockname()[0]
            addresses.append("%s:%d" % (host, r.port))
            keys.append(r.key.pub_text if r.key else "")
        return addresses, keys if any(keys) else []

    # ---- commands ----
    def command(self, cmd):
        c = cmd.get("cmd")
        if c == "signals":
            # Waits without the role's lock: the relays go on meanwhile.
            flt = {k: v for k, v in cmd.items() if k not in ("role", "cmd", "count", "timeout_ms")}
            return {"signals": self.log.find(flt, int(cmd.get("count", 0)), int(cmd.get("timeout_ms", 0)))}
        if c == "users":
            return self.users(cmd)
        with self.lock:
            handler = COMMANDS.get(c)
            if handler is None:
                raise ValueError("unknown call command %r" % c)
            return handler(self, cmd)

    def logged_in(self):
        """uid -> ids of the relays where its signal registration holds."""
        out = collections.defaultdict(list)
        for r in list(self.relay_role.relays.values()):
            with r.cond:
                uids = [uid for (session, uid) in r.members if session == SIGNAL_SESSION]
            for uid in uids:
                out[uid].append(r.rid)
        return out

    def users(self, cmd):
        """The logged-in users; with `uid`, waits up to `timeout_ms` until
        that user is logged in at `relays` (default 1) relays."""
        deadline = time.monotonic() + int(cmd.get("timeout_ms", 0)) / 1000.0
        while True:
            users = self.logged_in()
            if "uid" not in cmd or len(users.get(int(cmd["uid"]), [])) >= int(cmd.get("relays", 1)) \
                    or time.monotonic() >= deadline:
                return {"users": [{"uid": uid, "relays": sorted(rids)} for uid, rids in sorted(users.items())]}
            time.sleep(USERS_POLL_S)

    def cmd_config(self, cmd):
        self.desk.configure(cmd)
        if "ts_mode" in cmd:
            if cmd["ts_mode"] not in TS_MODES:
                raise ValueError("ts_mode must be one of %s" % (TS_MODES,))
            self.ts_mode = cmd["ts_mode"]
        if "ts_offset_ms" in cmd:
            self.ts_offset_ms = int(cmd["ts_offset_ms"])
        if "repeat_window_ms" in cmd:
            self.repeat_window_ms = int(cmd["repeat_window_ms"])
        if "log_file" in cmd:
            self.log.set_file(cmd["log_file"])
        return {}

    def cmd_send(self, cmd):
        if "raw" in cmd:
            rec = self.route({"t": int(cmd["to"])}, cmd["raw"], parsed=False)
            return {"packet": None, "relays": rec.get("relays", [])}
        count = int(cmd.get("count", 1))
        for _ in range(count):
            # Each of several copies gets its own id: a flood of distinct signals.
            p = self.emit(int(cmd["type"]), int(cmd.get("from", SERVICE_UID)), int(cmd["to"]),
                          int(cmd.get("session", 0)), o=cmd.get("o"), i=cmd.get("i"),
                          category=int(cmd.get("category", 1)), lifetime=cmd.get("lifetime"), ts=cmd.get("ts"),
                          sig_id=cmd.get("id") if count == 1 else None)
        return {"packet": p, "relays": self.last_sent.get("relays", [])}

    def cmd_kit_command(self, cmd):
        p = self.emit(int(cmd["type"]), int(cmd.get("from", SERVICE_UID)), int(cmd["to"]),
                      int(cmd.get("session", 0)), i=cmd.get("info"), category=KIT_COMMAND_CATEGORY,
                      lifetime=cmd.get("lifetime"), ts=cmd.get("ts"))
        return {"packet": p}

    def cmd_drop(self, cmd):
        direction = cmd.get("dir", "in")
        if direction not in ("in", "out"):
            raise ValueError("dir must be \"in\" or \"out\"")
        self.drops.append({"match": dict(cmd.get("match", {})), "count": int(cmd.get("count", 1)),
                           "dir": direction})
        return {}

    def peer(self, cmd):
        uid = int(cmd["uid"])
        if uid not in self.peers:
            raise KeyError("no peer %d" % uid)
        return self.peers[uid]

    @staticmethod
    def peer_settings(cmd):
        return {k: v for k, v in cmd.items() if k not in ("role", "cmd", "uid")}

    def cmd_peer_add(self, cmd):
        uid = int(cmd["uid"])
        if uid in self.peers:
            raise ValueError("peer %d exists" % uid)
        self.peers[uid] = ScriptedPeer(uid, self, **self.peer_settings(cmd))
        return {}

    def cmd_peer_set(self, cmd):
        self.peer(cmd).configure(self.peer_settings(cmd))
        return {}

    def cmd_peer_call(self, cmd):
        peer = self.peer(cmd)
        to = int(cmd["to"])
        addresses, keys = self.relay_lists()
        relays = cmd.get("relays")
        if relays is not None:
            addresses = [r["address"] if isinstance(r, dict) else r for r in relays]
            keys = [r.get("pubkey", "") if isinstance(r, dict) else "" for r in relays]
            keys = keys if any(keys) else []
        option = {"net": int(cmd.get("net", peer.settings["net"])), "media": int(cmd.get("media", 1))}
        if "subType" in cmd:
            option["subType"] = int(cmd["subType"])
        info = {"relays": addresses}
        if to == SERVICE_UID:
            info = {"op": "invite", "opsrc": peer.uid, "members": [int(u) for u in cmd.get("callees", [])],
                    "relays": addresses}
        if keys:
            info["pubkeys"] = keys
        sid = peer.call(to, option, info, cmd.get("sid"))
        s = self.desk.sessions.get(sid)
        if s is not None and s.caller is None:
            s.caller = peer.uid
        return {"session": sid}

    def cmd_peer_act(self, cmd):
        peer = self.peer(cmd)
        if peer.state == "idle":
            raise ValueError("peer %d is in no call" % peer.uid)
        saved = peer.settings["ts_offset_ms"]
        if "ts_offset_ms" in cmd:
            peer.settings["ts_offset_ms"] = int(cmd["ts_offset_ms"])
        try:
            peer.act(cmd["act"], o=cmd.get("o"), i=cmd.get("info"))
        finally:
            peer.settings["ts_offset_ms"] = saved
        return {"state": peer.state}

    def cmd_peer_state(self, cmd):
        peer = self.peer(cmd)
        out = peer.view()
        out["events"] = list(peer.events)
        return out

    def cmd_peers(self, _):
        return {"peers": [p.view() for p in self.peers.values()]}

    def cmd_sessions(self, cmd):
        sessions = self.desk.sessions
        if "session" in cmd:
            return {"sessions": [sessions[int(cmd["session"])].view()]}
        return {"sessions": [s.view() for s in sessions.values()]}

    def cmd_clear(self, _):
        self.log.clear()
        self.drops.clear()
        self.peers.clear()
        self.seen.clear()
        self.desk.clear()
        self.scheduler.clear()
        return {}


COMMANDS = {
    "config": CallRole.cmd_config,
    "send": CallRole.cmd_send,
    "kit_command": CallRole.cmd_kit_command,
    "drop": CallRole.cmd_drop,
    "peer_add": CallRole.cmd_peer_add,
    "peer_set": CallRole.cmd_peer_set,
    "peer_call": CallRole.cmd_peer_call,
    "peer_act": CallRole.cmd_peer_act,
    "peer_state": CallRole.cmd_peer_state,
    "peers": CallRole.cmd_peers,
    "sessions": CallRole.cmd_sessions,
    "clear": CallRole.cmd_clear,
    "server_ring": lambda role, cmd: role.desk.command_server_ring(cmd),
    "member_state": lambda role, cmd: role.desk.command_member_state(cmd),
    "members": lambda role, cmd: role.desk.command_members(cmd),
    "state_info": lambda role, cmd: role.desk.command_state_info(cmd),
    "new_relays": lambda role, cmd: role.desk.command_new_relays(cmd),
}
