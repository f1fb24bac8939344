"""The relay's side of the members' direct-path negotiation.

A relay tells the members of a session which outer address it sees for each
of them (turn info, type 5), asks them to probe again and to report when they
sit behind a symmetric NAT (turn sync, type 12), and answers such a report
(type 13) with the newest outer address it saw, so that the members can aim
their port-detection bursts (turn info addition, type 11). It can also ask a
member to register again (turn registration changed, type 10).

What the relay does and when (the members' side leaves it to the relay):

  turn info      after every accepted registration when `turn_info` is on:
                 one entry {"Id","Seq","Udp","InnerIp"} per member of the
                 session, the registering member marked "C": true, to every
                 member of the session. Compressed and flagged 0x4 when
                 `turn_info_compress` is "zlib" or "gzip", and with zlib
                 whenever the plain array would not fit one datagram.
  turn sync      after each turn info round when `turn_sync` is on, to every
                 member of the session; or on the `turn_sync` command.
  report         a type 13 from a registered member, usually from a fresh
                 local port: its source address becomes the member's newest
                 outer address; the member's own address (where the relay
                 writes to it) stays unchanged. When `turn_additions` is on
                 (the default) the relay answers:
                   each "Cone" member C of the session gets the one-element
                   addition [reporter]; each "Sym" member Y that has reported
                   as well and named the reporter in its own "Sym" gets, with
                   the reporter, the two-element addition [reporter, Y],
                   once per pair of reports.
                 An addition entry is {"Id","Ip","Port"} with the newest
                 outer address of that member.
  reg change     on the `reg_change` command, or when `reg_change_on_move` is
                 on and a registered member's datagram (not a registration,
                 not a report) arrives from another address than before.

Every message of this family goes from the relay's socket to the member's
address with `from` 0, `to` the session id and `tid` the path index the
member gave this relay in its latest registration; each is recorded in the
relay's sent log.
"""

import gzip
import json
import time
import zlib

from . import relay_codec as codec

TYPE_TURN_INFO = 5
TYPE_REG_CHANGE = 10
TYPE_TURN_ADDITION = 11
TYPE_TURN_SYNC = 12
TYPE_TURN_SYNC_REPORT = 13

COMPRESSORS = {"zlib": zlib.compress, "gzip": gzip.compress}
# Room the datagram header, dest and the scrambling start need besides the
# payload (26 bytes of header and length, 2 of start value, some slack).
PAYLOAD_ROOM = codec.MAX_SCRAMBLED - 64


def now_ms():
    return int(time.time() * 1000)


def compact(value):
    return json.dumps(value, separators=(",", ":"))


def addr_text(addr):
    return "%s:%d" % addr


class Report:
    """A member's latest turn-sync report as the relay keeps it."""

    def __init__(self, sym, cone, addr, at_ms):
        self.sym = sym
        self.cone = cone
        self.addr = addr
        self.at_ms = at_ms
        self.served = set()   # members a pair addition was sent with already

    def as_dict(self):
        return {"Sym": list(self.sym), "Cone": list(self.cone), "addr": addr_text(self.addr),
                "at_ms": self.at_ms, "paired": sorted(self.served)}


def check_report(payload):
    """(body or None, errors, usable): the report body {"Cone": [ids],
    "Sym": [ids]}, expected as compact JSON text with sorted keys; usable
    when both lists can be read."""
    errors = []
    try:
        text = payload.decode()
        body = json.loads(text)
    except (UnicodeDecodeError, ValueError):
        return None, ["body is not JSON"], False
    if not isinstance(body, dict):
        return None, ["body is not a JSON object"], False
    if text != json.dumps(body, separators=(",", ":"), sort_keys=True):
        errors.append("body not compact with sorted keys")
    usable = True
    for key in ("Cone", "Sym"):
        ids = body.get(key)
        if not isinstance(ids, list) or not all(isinstance(i, int) and not isinstance(i, bool) for i in ids):
            errors.append("%s is not an array of member ids" % key)
            usable = False
    extra = sorted(set(body) - {"Cone", "Sym"})
    if extra:
        errors.append("unexpected keys %s" % ",".join(extra))
    return body, errors, usable


class TurnDesk:
    """The negotiation side of one relay; works under the relay's lock for
    its state and sends with the relay's socket."""

    def __init__(self, relay):
        self.relay = relay
        self.turn_info = False
        self.compress = ""            # "", "zlib" or "gzip"
        self.turn_sync = False
        self.additions = True
        self.reg_change_on_move = False
        self.sent = []                # what this family sent, in order

    def configure(self, cmd):
        if "turn_info" in cmd:
            self.turn_info = bool(cmd["turn_info"])
        if "turn_info_compress" in cmd:
            how = cmd["turn_info_compress"] or ""
            if how and how not in COMPRESSORS:
                raise ValueError("turn_info_compress must be zlib, gzip or empty, not %r" % how)
            self.compress = how
        if "turn_sync" in cmd:
            self.turn_sync = bool(cmd["turn_sync"])
        if "turn_additions" in cmd:
            self.additions = bool(cmd["turn_additions"])
        if "reg_change_on_move" in cmd:
            self.reg_change_on_move = bool(cmd["reg_change_on_move"])

    # ---- sending ----
    def send_to(self, member, type_, payload, flags=0, note=None):
        msg = codec.Message(type_, 0, member.session, 0, payload, tid=member.tid, flags=flags)
        self.relay.send(msg, member.addr)
        rec = {"type": type_, "uid": member.uid, "session": member.session, "addr": addr_text(member.addr),
               "tid": member.tid, "flags": flags, "payload_len": len(payload), "at_ms": now_ms()}
        if note is not None:
            rec["payload"] = note
        with self.relay.cond:
            self.sent.append(rec)
            self.relay.cond.notify_all()

    def session_members(self, session):
        with self.relay.cond:
            return [m for (s, _), m in self.relay.members.items() if s == session]

    def after_registration(self, me):
        """Turn info (and turn sync) to the session after me registered."""
        if not self.turn_info:
            return
        peers = self.session_members(me.session)
        entries = []
        for m in peers:
            e = {"Id": m.uid, "Seq": m.seq, "Udp": addr_text(m.addr), "InnerIp": m.inner}
            if m is me:
                e["C"] = True
            entries.append(e)
        plain = compact(entries).encode()
        how = self.compress or ("zlib" if len(plain) > PAYLOAD_ROOM else "")
        payload, flags = (COMPRESSORS[how](plain), codec.FLAG_GZIP) if how else (plain, 0)
        for m in peers:
            self.send_to(m, TYPE_TURN_INFO, payload, flags, entries)
        if self.turn_sync:
            for m in peers:
                self.send_to(m, TYPE_TURN_SYNC, b"")

    def send_turn_sync(self, session, uid=None):
        targets = [m for m in self.session_members(session) if uid is None or m.uid == uid]
        if uid is not None and not targets:
            raise KeyError("no member %s in session %s" % (uid, session))
        for m in targets:
            self.send_to(m, TYPE_TURN_SYNC, b"")
        return [m.uid for m in targets]

    def send_reg_change(self, session, uid):
        with self.relay.cond:
            m = self.relay.members.get((session, uid))
        if m is None:
            raise KeyError("no member %s in session %s" % (uid, session))
        self.send_to(m, TYPE_REG_CHANGE, b"")

    # ---- receiving ----
    def moved(self, member, addr):
        """A registered member's datagram came from addr; True when that is a
        new address and the relay asked the member to register again."""
        if addr == member.addr or not self.reg_change_on_move:
            return False
        member.addr = addr
        self.send_to(member, TYPE_REG_CHANGE, b"")
        return True

    def on_report(self, member, msg, addr, rec):
        """A turn-sync report of a registered member, from addr."""
        body, errors, usable = check_report(msg.payload)
        if msg.dest or msg.extra:
            errors.append("report with dest or extra")
        rec["report"] = body
        rec["errors"] = errors
        if not usable:
            return
        report = Report(list(body["Sym"]), list(body["Cone"]), addr, now_ms())
        with self.relay.cond:
            member.report = report
            additions = self.additions
            others = {m.uid: m for (s, _), m in self.relay.members.items()
                      if s == member.session and m is not member}
        if not additions:
            return
        sent = []
        mine = self.entry(member)
        for uid in report.cone:
            c = others.get(uid)
            if c is not None:
                self.send_to(c, TYPE_TURN_ADDITION, compact([mine]).encode(), note=[mine])
                sent.append({"to": uid, "payload": [mine]})
        for uid in report.sym:
            y = others.get(uid)
            with self.relay.cond:
                theirs = y.report if y is not None else None
                ready = theirs is not None and member.uid in theirs.sym and member.uid not in theirs.served
                if ready:
                    theirs.served.add(member.uid)
                    report.served.add(uid)
            if not ready:
                continue
            pair = [mine, self.entry(y)]
            for m in (member, y):
                self.send_to(m, TYPE_TURN_ADDITION, compact(pair).encode(), note=pair)
                sent.append({"to": m.uid, "payload": pair})
        rec["additions"] = sent

    @staticmethod
    def entry(member):
        """The addition entry of a member: its newest outer address."""
        host, port = member.report.addr if member.report is not None else member.addr
        return {"Id": member.uid, "Ip": host, "Port": port}

    def state(self, session):
        with self.relay.cond:
            return [{"uid": m.uid, "addr": addr_text(m.addr), "seq": m.seq, "innerIp": m.inner, "tid": m.tid,
                     "report": m.report.as_dict() if m.report is not None else None}
                    for (s, _), m in self.relay.members.items() if s == session]
