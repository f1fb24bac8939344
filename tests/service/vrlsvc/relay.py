"""The relay role: UDP relays on loopback, written from the relay protocol.

Each relay is one UDP socket on 127.0.0.1. It unscrambles every datagram with
the project's table, decodes it, records it, and answers:

  type 1 (registration)  checks the JSON body; a relay with a key verifies
                         "auth" (pubhash, cpub, hmac, enc, inner uid/ts,
                         atokenhash when a token is configured, ts freshness
                         when a window is configured) or accepts "Heartbeat"
                         from a member it holds a key for; answers type 2
                         {"ret": code, "ckeyId": id} ({"ret": code} on
                         refusal; a relay without key answers {}).
  type 3 (unregistration) forgets the member.
  type 0 (keep-alive)    echoed back unchanged (after `echo_delay_ms`).
  type 13 (turn-sync report) from a registered member: its source becomes
                         the member's newest outer address, answered with
                         turn info additions (relay_turn.py); from an
                         unknown member: answered with type 4.
  type 40                consumed (a report to the relay).
  type 200 (signal registration of a user) checked like type 1 (body keys
                         of the signal registration) and answered with type
                         201; the user is held as member (0, uid).
  type 203 (signal unregistration) forgets the user.
  type 202 (signal)      from a registered user: deciphered when enciphered
                         and passed to the user `to` (for -1: the packet's
                         "t") when registered here
                         (enciphered when it asked for "msgenc"), or handed
                         to the call role when one is installed
                         (call_role.py); from an unknown user: answered
                         with type 204.
  anything else          from a registered member: forwarded to the other
                         members of the same session id (only to `dest` when
                         set), enciphered with the receiver's current key when
                         it asked for "msgenc"; from an unknown member:
                         answered with type 4.

Key ids: the first accepted authentication of a member gets `ckey_start`
(default 0); each later accepted authentication with a new key moves the id on
by one, modulo 256 (`ckey_wrap` false lets it count past 255). A repeated
authentication (same "ts" and "hmac") keeps the id. Payloads to a member use
the key of its current id and the flag of that id's parity.

After an accepted registration the relay may send turn info and turn sync
to the session (relay_turn.py). When configured, a datagram delivered to a
member may carry that member's uplink report (relay_uplink.py).

Commands ("role": "relay"): see the service README.
"""

import json
import socket
import threading
import time
import gzip
import zlib

from . import relay_codec as codec
from . import relay_crypto as rc
from . import relay_turn as turn
from . import relay_uplink as uplink

TYPE_KEEPALIVE = 0
TYPE_REG = 1
TYPE_REG_REPLY = 2
TYPE_UNREG = 3
TYPE_NO_EXIST = 4
CONSUMED = {40}
TYPE_USER_REG = 200
TYPE_USER_REG_REPLY = 201
TYPE_SIGNAL = 202
TYPE_USER_UNREG = 203
TYPE_USER_REG_NO_EXIST = 204
SIGNAL_SESSION = 0
SOCKET_BUFFER = 4 * 1024 * 1024


def now_ms():
    return int(time.time() * 1000)


class Member:
    def __init__(self, uid, session, addr):
        self.uid = uid
        self.session = session
        self.addr = addr
        self.key_id = None       # None: no key yet
        self.keys = {}           # key id -> session key
        self.last_auth = None    # ("ts", "hmac") of the last accepted authentication
        self.msgenc = False
        self.seq = 0             # turn sequence of the latest registration
        self.inner = ""          # "innerIp" of the latest registration
        self.tid = 0             # path index the member gave this relay
        self.report = None       # latest turn-sync report (relay_turn.Report)

    def current_key(self):
        return self.keys.get(self.key_id) if self.key_id is not None else None

    def key_for_parity(self, odd):
        """The key of this parity that a member's payload is enciphered with:
        the current id's when the parity matches, else the one before it."""
        if self.key_id is None:
            return None
        kid = self.key_id if (self.key_id & 1) == (1 if odd else 0) else self.key_id - 1
        return self.keys.get(kid % 256 if kid < 0 else kid)


class Relay:
    def __init__(self, rid, table, keyed, host="127.0.0.1"):
        self.rid = rid
        self.key = rc.RelayKey() if keyed else None
        self.scrambler = codec.Scrambler(table)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, SOCKET_BUFFER)
        self.sock.bind((host, 0))
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.cond = threading.Condition()
        self.members = {}         # (session, uid) -> Member
        self.received = []
        self.scripts = []         # one-shot answers for registrations
        self.silent = False
        self.echo_delay_ms = 0    # keep-alive answers held back this long
        self.tokens = {}          # uid -> access token
        self.window_ms = None
        self.ckey_start = 0
        self.ckey_wrap = True
        self.sent = []            # turn messages and uplink reports sent, in order
        self.turn = turn.TurnDesk(self)
        self.uplink = uplink.UplinkReporter()
        self.signal_hook = None   # the call role takes every signal when set
        self.running = True
        self.thread = threading.Thread(target=self.loop, name="relay-%d" % rid, daemon=True)

    # ---- sending ----
    def send(self, msg, addr):
        wire = self.scrambler.scramble(msg.encode())
        if len(wire) > codec.MAX_SCRAMBLED:
            raise ValueError("datagram of %d bytes exceeds %d" % (len(wire), codec.MAX_SCRAMBLED))
        self.sock.sendto(wire, addr)

    def send_quietly(self, msg, addr):
        """A delayed answer: the relay may have stopped meanwhile."""
        try:
            self.send(msg, addr)
        except OSError:
            pass

    def seal_for(self, member, msg):
        """Enciphers msg's payload for member when it asked for it."""
        k = member.current_key()
        if not (member.msgenc and k and msg.payload):
            return msg
        out = codec.Message(**vars_of(msg))
        out.payload = rc.encipher(k, msg.payload)
        out.flags = (msg.flags & ~(codec.FLAG_ENC_ODD | codec.FLAG_ENC_EVEN)) | \
            (codec.FLAG_ENC_ODD if member.key_id & 1 else codec.FLAG_ENC_EVEN)
        return out

    # ---- receiving ----
    def loop(self):
        while self.running:
            try:
                wire, addr = self.sock.recvfrom(65536)
            except socket.timeout:
                continue
            except OSError:
                break
            try:
                self.handle(wire, addr)
            except Exception as e:  # a bad datagram must not end the relay
                with self.cond:
                    self.received.append({"src": "%s:%d" % addr, "error": "%s: %s" % (type(e).__name__, e)})
                    self.cond.notify_all()

    def handle(self, wire, addr):
        rec = {"src": "%s:%d" % addr, "wire_len": len(wire), "at_ms": now_ms()}
        data = self.scrambler.unscramble(wire)
        msg, why = codec.decode(data) if data is not None else (None, "short")
        if msg is None:
            rec["malformed"] = why
            self.record(rec)
            return
        rec.update(msg.as_dict())
        with self.cond:
            silent = self.silent
        if silent:
            rec["dropped"] = "silent"
            self.record(rec)
            return
        if msg.type == TYPE_REG:
            self.on_register(msg, addr, rec)
        elif msg.type == TYPE_USER_REG:
            self.on_register(msg, addr, rec, signal=True)
        elif msg.type == TYPE_USER_UNREG:
            with self.cond:
                self.members.pop((SIGNAL_SESSION, msg.from_), None)
            self.record(rec)
        elif msg.type == TYPE_SIGNAL:
            self.on_signal(msg, addr, rec)
        elif msg.type == TYPE_UNREG:
            with self.cond:
                self.members.pop((msg.to, msg.from_), None)
            self.record(rec)
        elif msg.type == turn.TYPE_TURN_SYNC_REPORT:
            self.on_turn_report(msg, addr, rec)
        elif msg.type == TYPE_KEEPALIVE:
            self.record(rec)
            with self.cond:
                member = self.members.get((msg.to, msg.from_))
            if member is not None and member.addr == addr:
                msg = self.with_up_report(member, msg)
            with self.cond:
                delay = self.echo_delay_ms
            if delay > 0:
                threading.Timer(delay / 1000.0, self.send_quietly, (msg, addr)).start()
            else:
                self.send(msg, addr)
        else:
            self.on_data(msg, addr, rec)

    def record(self, rec):
        with self.cond:
            self.received.append(rec)
            self.cond.notify_all()

    def log_sent(self, rec):
        with self.cond:
            self.sent.append(rec)
            self.cond.notify_all()

    def with_up_report(self, member, msg):
        """msg, or a copy carrying member's due uplink report as its extra."""
        if msg.extra:
            return msg
        at = now_ms()
        with self.cond:
            report = self.uplink.take((member.session, member.uid), member.tid, at)
        if report is None:
            return msg
        out = codec.Message(**vars_of(msg))
        out.extra = uplink.report_extra(report)
        self.log_sent({"type": msg.type, "uid": member.uid, "session": member.session,
                       "addr": "%s:%d" % member.addr, "tid": msg.tid, "up_report": report, "at_ms": at})
        return out

    def on_register(self, msg, addr, rec, signal=False):
        errors = []
        try:
            text = msg.payload.decode()
            body = json.loads(text)
        except (UnicodeDecodeError, ValueError):
            body, text = None, None
        if not isinstance(body, dict):
            errors.append("body is not a JSON object")
            body = {}
        elif text != json.dumps(body, separators=(",", ":"), sort_keys=True):
            errors.append("body not compact with sorted keys")
        if signal:
            if not isinstance(body.get("rid"), int):
                errors.append("rid missing")
            if not isinstance(body.get("uuid"), str):
                errors.append("uuid missing")
            # A signal registration names the user, not a session.
            msg.to = SIGNAL_SESSION
        else:
            if not isinstance(body.get("seq"), int):
                errors.append("seq missing")
            if not isinstance(body.get("innerIp"), str):
                errors.append("innerIp missing")
        with self.cond:
            action = self.scripts.pop(0) if self.scripts else {}
        rec["body"] = body
        if action.get("silent"):
            rec["dropped"] = "scripted"
            rec["errors"] = errors
            self.record(rec)
            return
        key_id = None
        if self.key is None:
            ret = None
            with self.cond:
                m = self.members.setdefault((msg.to, msg.from_), Member(msg.from_, msg.to, addr))
                m.addr = addr
            if "auth" in body or "Heartbeat" in body:
                errors.append("authentication fields sent to a relay without key")
        else:
            ret, key_id = self.check_registration(msg, body, addr, rec, errors)
        rec["errors"] = errors
        if "ret" in action:
            ret = action["ret"]
        if "ckeyId" in action:
            key_id = action["ckeyId"]
        reply = {} if ret is None else {"ret": ret}
        if ret == rc.RET_OK and key_id is not None and not action.get("omit_ckeyId"):
            reply["ckeyId"] = key_id
        rec["reply"] = reply
        # The member's turn fields are current before it can see the answer.
        me = self.take_turn_fields(msg, body) if not signal and ret in (None, rc.RET_OK) else None
        self.record(rec)
        if signal and ret is not None:
            reply["rid"] = body.get("rid")
        answer = codec.Message(TYPE_USER_REG_REPLY if signal else TYPE_REG_REPLY, msg.from_ if signal else 0,
                               msg.to, 0,
                               action.get("raw", json.dumps(reply, separators=(",", ":"))).encode(), tid=msg.tid)
        for _ in range(int(action.get("repeat", 1))):
            self.send(answer, addr)
        if me is not None:
            self.turn.after_registration(me)

    def take_turn_fields(self, msg, body):
        """Stores the accepted registration's "seq", "innerIp" and path index
        in its member; returns the member (None when the relay holds none)."""
        with self.cond:
            me = self.members.get((msg.to, msg.from_))
            if me is not None:
                if me.seq != body.get("seq", 0):
                    me.report = None   # a new turn sequence: the NAT's ports start anew
                me.seq = body.get("seq", 0)
                me.inner = body.get("innerIp", "")
                me.tid = msg.tid
        return me

    def check_registration(self, msg, body, addr, rec, errors):
        """(ret, key id) for a keyed relay."""
        session, uid = msg.to, msg.from_
        with self.cond:
            member = self.members.get((session, uid))
            token = self.tokens.get(str(uid))
            window = self.window_ms
        if "auth" in body:
            auth = body["auth"]
            if not isinstance(auth.get("msgenc") if isinstance(auth, dict) else None, bool):
                errors.append("auth.msgenc missing")
            ret, k, reason = rc.check_auth(self.key, auth, uid, token, now_ms(), window)
            rec["auth_result"] = reason or "ok"
            if ret != rc.RET_OK:
                return ret, None
            with self.cond:
                if member is None:
                    member = Member(uid, session, addr)
                    self.members[(session, uid)] = member
                stamp = (auth.get("ts"), auth.get("hmac"))
                if member.key_id is None:
                    member.key_id = self.ckey_start
                elif stamp != member.last_auth:
                    member.key_id = member.key_id + 1
                    if self.ckey_wrap:
                        member.key_id %= 256
                member.keys[member.key_id] = k
                member.last_auth = stamp
                member.msgenc = bool(auth.get("msgenc"))
                member.addr = addr
                return rc.RET_OK, member.key_id
        if body.get("Heartbeat") is True:
            with self.cond:
                if member is None or member.key_id is None:
                    rec["auth_result"] = "heartbeat from unknown member"
                    return rc.RET_UNKNOWN_HEARTBEAT, None
                member.addr = addr
                rec["auth_result"] = "heartbeat"
                return rc.RET_OK, member.key_id
        rec["auth_result"] = "no auth"
        return rc.RET_NO_AUTH, None

    def on_data(self, msg, addr, rec):
        with self.cond:
            sender = self.members.get((msg.to, msg.from_))
            others = [m for (s, u), m in self.members.items() if s == msg.to and u != msg.from_]
        if sender is None:
            rec["answered"] = "no-exist"
            self.record(rec)
            self.send(codec.Message(TYPE_NO_EXIST, 0, msg.to, 0, b"", tid=msg.tid), addr)
            return
        moved = self.turn.moves_on(sender, addr)
        if moved:
            rec["answered"] = "reg-change"
        sender.addr = addr
        with self.cond:
            self.uplink.count((sender.session, sender.uid), msg, rec["wire_len"], rec["at_ms"])
        self.record(rec)
        if moved:
            self.turn.send_reg_change(sender.session, sender.uid)
        if msg.type in CONSUMED:
            return
        if msg.flags & (codec.FLAG_ENC_ODD | codec.FLAG_ENC_EVEN):
            # Enciphered by the sender with its key of that parity.
            k = sender.key_for_parity(bool(msg.flags & codec.FLAG_ENC_ODD))
            plain = rc.decipher(k, msg.payload) if k else None
            if plain is None:
                return
            msg.payload = plain
            msg.flags &= ~(codec.FLAG_ENC_ODD | codec.FLAG_ENC_EVEN)
        for m in others:
            if msg.dest and m.uid != msg.dest:
                continue
            self.send(self.with_up_report(m, self.seal_for(m, msg)), m.addr)

    def on_turn_report(self, msg, addr, rec):
        """A turn-sync report comes from a fresh local port of the member: its
        source is the member's newest outer address, not where it listens."""
        with self.cond:
            sender = self.members.get((msg.to, msg.from_))
        if sender is None:
            rec["answered"] = "no-exist"
            self.record(rec)
            self.send(codec.Message(TYPE_NO_EXIST, 0, msg.to, 0, b"", tid=msg.tid), addr)
            return
        out = self.turn.on_report(sender, msg, addr, rec)
        self.record(rec)
        self.turn.send_additions(out)

    def on_signal(self, msg, addr, rec):
        with self.cond:
            sender = self.members.get((SIGNAL_SESSION, msg.from_))
        if sender is None:
            rec["answered"] = "no-exist"
            self.record(rec)
            self.send(codec.Message(TYPE_USER_REG_NO_EXIST, 0, msg.from_, 0, b"", tid=msg.tid), addr)
            return
        sender.addr = addr
        if msg.flags & (codec.FLAG_ENC_ODD | codec.FLAG_ENC_EVEN):
            k = sender.key_for_parity(bool(msg.flags & codec.FLAG_ENC_ODD))
            plain = rc.decipher(k, msg.payload) if k else None
            if plain is None:
                rec["dropped"] = "undecipherable"
                self.record(rec)
                return
            msg.payload = plain
            msg.flags &= ~(codec.FLAG_ENC_ODD | codec.FLAG_ENC_EVEN)
        elif self.key is not None:
            rec["errors"] = ["plain signal to a relay with key"]
        rec["signal"] = msg.payload.decode("utf-8", "replace")
        self.record(rec)
        hook = self.signal_hook
        if hook is not None:
            hook(self, sender, msg)
            return
        # A signal addressed to -1 goes to the user its packet names ("t").
        dest = msg.to
        if dest == -1:
            try:
                dest = json.loads(rec["signal"]).get("t")
            except (ValueError, AttributeError):
                dest = None
        self.forward_signal(msg, sender, dest)

    def forward_signal(self, msg, sender, dest):
        """Passes a user's signal on to the user dest when it is registered
        here; False when it is not."""
        with self.cond:
            receiver = self.members.get((SIGNAL_SESSION, dest))
        if receiver is None or receiver is sender:
            return False
        self.send(self.seal_for(receiver, msg), receiver.addr)
        return True

    def signal_user(self, uid, payload, from_):
        """Sends one signal datagram (type 202) of the service to the user uid
        when it is registered here; False when it is not."""
        with self.cond:
            receiver = self.members.get((SIGNAL_SESSION, uid))
        if receiver is None:
            return False
        self.send(self.seal_for(receiver, codec.Message(TYPE_SIGNAL, from_, uid, 0, payload)), receiver.addr)
        return True

    # ---- commands ----
    def inject(self, cmd):
        payload = bytes.fromhex(cmd.get("payload_hex", ""))
        if cmd.get("zlib"):
            payload = zlib.compress(payload)
        elif cmd.get("gzip"):
            payload = gzip.compress(payload)
        msg = codec.Message(cmd.get("type", 0), cmd.get("from", 0), cmd.get("to", 0), cmd.get("dest", 0), payload,
                            bytes.fromhex(cmd.get("extra_hex", "")), cmd.get("tseq", 0), cmd.get("tid", 0),
                            cmd.get("sentTime", 0), cmd.get("flags", 0), cmd.get("reserved", 0))
        if cmd.get("zlib") or cmd.get("gzip"):
            msg.flags |= codec.FLAG_GZIP
        with self.cond:
            member = self.members.get((cmd.get("session", msg.to), cmd.get("uid", 0)))
        if "addr" in cmd:
            host, port = cmd["addr"].rsplit(":", 1)
            addr = (host, int(port))
        elif member is not None:
            addr = member.addr
        else:
            raise KeyError("no member %s in session %s" % (cmd.get("uid"), cmd.get("session")))
        if cmd.get("encrypt"):
            k = member.current_key() if member else None
            if k is None:
                raise KeyError("member has no key")
            msg.payload = rc.encipher(k, msg.payload)
            msg.flags |= codec.FLAG_ENC_ODD if member.key_id & 1 else codec.FLAG_ENC_EVEN
        self.send(msg, addr)
        return {"key_id": member.key_id if member else None}

    def status(self):
        return {"id": self.rid, "port": self.port, "pub": self.key.pub_text if self.key else ""}

    def stop(self):
        self.running = False
        self.sock.close()


def vars_of(msg):
    return {"type_": msg.type, "from_": msg.from_, "to": msg.to, "dest": msg.dest, "payload": msg.payload,
            "extra": msg.extra, "tseq": msg.tseq, "tid": msg.tid, "sent_time": msg.sent_time, "flags": msg.flags,
            "reserved": msg.reserved}


class RelayRole:
    name = "relay"

    def __init__(self, host="127.0.0.1"):
        self.host = host
        self.table = codec.load_table()
        self.relays = {}
        self.next_id = 0
        self.signal_hook = None   # given to every relay, also to later ones

    def start(self):
        return {"relays": 0}

    def stop(self):
        for r in self.relays.values():
            r.stop()

    def relay(self, cmd):
        return self.relays[int(cmd["relay"])]

    def command(self, cmd):
        c = cmd.get("cmd")
        if c == "add":
            out = []
            for _ in range(int(cmd.get("count", 1))):
                r = Relay(self.next_id, self.table, cmd.get("keyed", True), self.host)
                r.signal_hook = self.signal_hook
                self.relays[r.rid] = r
                self.next_id += 1
                r.thread.start()
                out.append(r.status())
            return {"relays": out}
        r = self.relay(cmd)
        if c == "config":
            with r.cond:
                if "tokens" in cmd:
                    r.tokens = {str(k): v for k, v in cmd["tokens"].items()}
                if "ts_window_ms" in cmd:
                    r.window_ms = cmd["ts_window_ms"]
                if "ckey_start" in cmd:
                    r.ckey_start = int(cmd["ckey_start"])
                if "ckey_wrap" in cmd:
                    r.ckey_wrap = bool(cmd["ckey_wrap"])
                if "silent" in cmd:
                    r.silent = bool(cmd["silent"])
                if "echo_delay_ms" in cmd:
                    r.echo_delay_ms = int(cmd["echo_delay_ms"])
                r.turn.configure(cmd)
                r.uplink.configure(cmd)
            return {}
        if c == "script":
            with r.cond:
                r.scripts.extend(cmd.get("actions", []))
            return {}
        if c == "set_key_id":
            with r.cond:
                m = r.members[(cmd["session"], cmd["uid"])]
                k = m.current_key()
                m.key_id = int(cmd["ckeyId"])
                if k is not None:
                    m.keys[m.key_id] = k
            return {}
        if c == "forget":
            with r.cond:
                r.members.pop((cmd["session"], cmd["uid"]), None)
            return {}
        if c == "inject":
            return r.inject(cmd)
        if c == "turn_sync":
            return {"sent_to": r.turn.send_turn_sync(cmd["session"], cmd.get("uid"))}
        if c == "reg_change":
            r.turn.send_reg_change(cmd["session"], cmd["uid"])
            return {}
        if c == "turn_state":
            return {"members": r.turn.state(cmd["session"])}
        if c == "sent":
            want = int(cmd.get("count", 0))
            deadline = time.time() + cmd.get("timeout_ms", 0) / 1000.0
            with r.cond:
                while len(r.sent) < want and time.time() < deadline:
                    r.cond.wait(max(0.0, deadline - time.time()))
                return {"sent": list(r.sent)}
        if c == "received":
            want = int(cmd.get("count", 0))
            deadline = time.time() + cmd.get("timeout_ms", 0) / 1000.0
            with r.cond:
                while len(r.received) < want and time.time() < deadline:
                    r.cond.wait(max(0.0, deadline - time.time()))
                return {"received": list(r.received)}
        if c == "clear":
            with r.cond:
                r.received.clear()
                r.scripts.clear()
                r.sent.clear()
            return {}
        raise ValueError("unknown relay command %r" % c)
