"""The service's answers to the call signals addressed to it (uid -1), and
the service's own signals that tests ask for.

The desk keeps the call sessions. It runs under the role's lock; it sends
through the role's emit(), which routes a signal to a logged-in user, to a
scripted peer, or back to this desk when a peer writes to the service.
"""

from . import call_session as cs

SERVICE_UID = -1
SID_REQUEST, SID_CREATED, SERVER_RING = 2, 3, 5
INVITE, ACCEPT, REJECT, CANCEL, END, BUSY = 1, 6, 7, 8, 9, 10
MEMBER_OPERATION, MEMBER_STATE, EXTENSION_OP = 20, 21, 24
STATE_SYNC, STATE_INFO, NEW_RELAYS = 30, 31, 32
APP_CATEGORY = 100

DEFAULTS = {"answer_sid": True, "server_ring": False, "state_info": True, "state_info_states": "diff",
            "custom_state": {}, "kick_end": True, "kick_code": 1100, "forward": True, "accept_body": True}
STATE_INFO_STATES = ("diff", "always", "never")
FIRST_SID = 500001


class CallDesk:
    def __init__(self, role):
        self.role = role
        self.settings = dict(DEFAULTS)
        self.sessions = {}          # sid -> CallSession
        self.by_request = {}        # sid_request "id" -> sid
        self.next_sid = FIRST_SID
        self.last_custom_ts = {}    # uid -> "ts" of the latest application signal passed on to it

    def configure(self, cmd):
        for key in DEFAULTS:
            if key in cmd:
                self.settings[key] = cmd[key]
        if self.settings["state_info_states"] not in STATE_INFO_STATES:
            raise ValueError("state_info_states must be one of %s" % (STATE_INFO_STATES,))
        if "sid_first" in cmd:
            self.next_sid = int(cmd["sid_first"])

    def clear(self):
        self.sessions.clear()
        self.by_request.clear()
        self.last_custom_ts.clear()

    # ---- sessions ----
    def open_session(self, caller, request_id=None):
        sid = self.next_sid
        self.next_sid += 1
        self.sessions[sid] = cs.CallSession(sid, caller, request_id)
        if request_id is not None:
            self.by_request[request_id] = sid
        return sid

    def session(self, sid, create=False):
        s = self.sessions.get(sid)
        if s is None and create:
            s = self.sessions[sid] = cs.CallSession(sid, None)
        if s is None:
            raise KeyError("no session %s" % sid)
        return s

    # ---- signals from users to the service ----
    def handle(self, p, repeat=False):
        """Acts on one signal to the service; repeat: a re-send of a signal
        already acted on (only a sid_request is answered again). Answers
        the log action."""
        if p["c"] != 1:
            return "logged"
        g, f, sid = p["g"], p["f"], p["s"]
        if g == SID_REQUEST:
            return self.sid_request(p, repeat)
        if repeat:
            return "repeat"
        s = self.sessions.get(sid)
        i = p.get("i") if isinstance(p.get("i"), dict) else {}
        if g == INVITE:
            return self.invite_to_service(p, s, i)
        if s is None or not s.open:
            return "unknown-session"
        if g == ACCEPT:
            return self.accepted(s, f)
        if g in (REJECT, BUSY):
            s.leave(f)
            return self.member_changed(s)
        if g == CANCEL and f == s.caller:
            for uid in sorted(s.invited):
                self.role.emit(CANCEL, SERVICE_UID, uid, sid)
            s.open = False
            return "answered"
        if g == END:
            return self.ended(s, f, i)
        if g == MEMBER_OPERATION:
            return self.member_operation(s, f, i)
        if g == STATE_SYNC:
            return self.state_sync(s, f, i)
        return "logged"

    def sid_request(self, p, repeat):
        if not self.settings["answer_sid"]:
            return "logged"
        sid = self.by_request.get(p["id"])
        if sid is None:
            if repeat:
                return "repeat"
            sid = self.open_session(p["f"], p["id"])
        self.role.emit(SID_CREATED, SERVICE_UID, p["f"], sid)
        return "answered"

    def invite_to_service(self, p, s, i):
        f, sid = p["f"], p["s"]
        if sid == 0:
            return "logged"
        if i.get("op") == "invite":
            if s is None or not s.open:
                return "unknown-session"
            s.kind, s.caller = cs.MULTIPARTY, f
            s.option = dict(p.get("o") or {})
            s.relay_info = {k: i[k] for k in ("relays", "pubkeys") if k in i}
            s.join(f)
            s.changed(self.role.service_now())
            self.invite_members(s, f, [m for m in i.get("members", []) if m != f])
            return "answered"
        # Joining a session by its id.
        s = self.session(sid, create=True)
        if s.kind == cs.PENDING:
            s.kind = cs.MULTIPARTY
        if not s.relay_info:
            s.relay_info = {k: i[k] for k in ("relays", "pubkeys") if k in i}
        if not s.option:
            s.option = dict(p.get("o") or {})
        s.join(f)
        self.role.emit(ACCEPT, SERVICE_UID, f, sid, i=self.accept_body(s))
        return self.member_changed(s)

    def accept_body(self, s):
        """What the service's accept tells a member of the session: its
        relays, their change time and its media; None when configured off."""
        if not self.settings["accept_body"]:
            return None
        body = dict(s.relay_info)
        if s.last_relay_change:
            body["lastRelayChangeTime"] = s.last_relay_change
        for key in ("media", "subType"):
            if isinstance(s.option.get(key), int):
                body[key] = s.option[key]
        return body or None

    def invite_members(self, s, opsrc, members):
        body = {"op": "invite", "opsrc": opsrc, "members": list(members)}
        body.update(s.relay_info)
        if s.last_relay_change:
            body["lastRelayChangeTime"] = s.last_relay_change
        for uid in members:
            if not s.is_member(uid):
                s.invited.add(uid)
                self.role.emit(INVITE, SERVICE_UID, uid, s.sid, o=dict(s.option), i=dict(body))

    def accepted(self, s, uid):
        if s.kind != cs.MULTIPARTY:
            return "logged"
        s.join(uid)
        if not s.accepted and s.caller is not None and s.caller != uid:
            s.accepted = True
            self.role.emit(ACCEPT, SERVICE_UID, s.caller, s.sid, i=self.accept_body(s))
        return self.member_changed(s)

    def ended(self, s, uid, i):
        if s.kind != cs.MULTIPARTY:
            return "logged"
        s.leave(uid)
        if i.get("closeSession") is True:
            for other in s.in_session():
                s.leave(other)
                self.role.emit(END, SERVICE_UID, other, s.sid, i=dict(i))
            s.open = False
            s.changed(self.role.service_now())
            return "answered"
        action = self.member_changed(s)
        if not s.in_session():
            s.open = False
        return action

    def member_operation(self, s, f, i):
        grew = s.kind == cs.ONE_TO_ONE and f in (s.caller, s.callee)
        if grew:
            # A one-to-one call grows: both become members, and their first
            # member state turns their call into a multiparty one.
            s.kind = cs.MULTIPARTY
            s.accepted = True       # their call is answered already
            s.join(s.caller)
            s.join(s.callee)
            s.changed(self.role.service_now())
        # Only a member may change the membership, and only in its own name.
        if not s.is_member(f) or i.get("opsrc") != f or not isinstance(i.get("members"), list):
            return "refused"
        if i.get("op") == "invite":
            self.invite_members(s, f, [m for m in i["members"] if m != f])
            # Inviting changes nobody's state; only a call that grew has news.
            return self.member_changed(s) if grew else "answered"
        if i.get("op") != "kick":
            return "refused"
        kicked = []
        for uid in i["members"]:
            idx = s.leave(uid)
            if idx is None:
                continue
            kicked.append(uid)
            if self.settings["kick_end"]:
                reason = {"code": int(self.settings["kick_code"]), "uid": f}
                self.role.emit(END, SERVICE_UID, uid, s.sid, i={"idx": idx, "reason": reason})
        return self.member_changed(s, extra=kicked)

    def member_changed(self, s, extra=()):
        """Moves the change time on and tells every member (and extra)."""
        s.changed(self.role.service_now())
        if s.kind != cs.MULTIPARTY:
            return "answered"
        self.send_member_state(s, s.in_session() + [u for u in extra if u not in s.in_session()])
        return "answered"

    def send_member_state(self, s, to, last_change=None):
        info = s.info()
        if last_change is not None:
            info["lastChangeTime"] = last_change
        for uid in to:
            self.role.emit(MEMBER_STATE, SERVICE_UID, uid, s.sid, i=info)

    def state_sync(self, s, f, i):
        if not self.settings["state_info"]:
            return "logged"
        if not (s.is_member(f) or f in (s.caller, s.callee)):
            return "refused"
        theirs = i.get("lastChangeTime")
        mode = self.settings["state_info_states"]
        with_states = mode == "always" or (mode == "diff" and theirs != s.last_change)
        self.send_state_info(s, f, with_states)
        return "answered"

    def send_state_info(self, s, to, with_states, overrides=None):
        info = {"lastChangeTime": s.last_change}
        if with_states:
            info["states"] = s.info()["states"]
        if to in self.last_custom_ts:
            info["lastCustomTs"] = self.last_custom_ts[to]
        custom = self.settings["custom_state"]
        info.update(custom.get(str(to), custom.get("*", {})))
        info.update(overrides or {})
        self.role.emit(STATE_INFO, SERVICE_UID, to, s.sid, i=info)

    # ---- signals between users: what the service learns from them ----
    def passed_on(self, p):
        if p["c"] == APP_CATEGORY and isinstance(p.get("ts"), int):
            self.last_custom_ts[p["t"]] = p["ts"]
        s = self.sessions.get(p["s"])
        if p["c"] != 1 or s is None:
            return
        g = p["g"]
        if g == INVITE and s.kind == cs.PENDING and p["f"] == s.caller:
            s.kind, s.callee = cs.ONE_TO_ONE, p["t"]
            i = p.get("i") if isinstance(p.get("i"), dict) else {}
            s.option = dict(p.get("o") or {})
            s.relay_info = {k: i[k] for k in ("relays", "pubkeys") if k in i}
            if self.settings["server_ring"]:
                self.role.emit(SERVER_RING, SERVICE_UID, s.caller, s.sid)
        elif g in (REJECT, CANCEL, END, BUSY) and s.kind == cs.ONE_TO_ONE:
            s.open = False

    # ---- the service's own signals, on command ----
    def members_of(self, s, to):
        if to is None:
            if s.kind == cs.ONE_TO_ONE:
                return [u for u in (s.caller, s.callee) if u is not None]
            return s.in_session()
        return list(to) if isinstance(to, list) else [to]

    def command_server_ring(self, cmd):
        s = self.session(cmd["session"])
        self.role.emit(SERVER_RING, SERVICE_UID, cmd.get("to", s.caller), s.sid)
        return {}

    def command_member_state(self, cmd):
        s = self.session(cmd["session"], create=True)
        if "states" in cmd:
            s.replace_states(cmd["states"])
            s.kind = cs.MULTIPARTY
        if cmd.get("bump"):
            s.changed(self.role.service_now())
        self.send_member_state(s, self.members_of(s, cmd.get("to")), cmd.get("lastChangeTime"))
        return {"lastChangeTime": s.last_change}

    def command_members(self, cmd):
        s = self.session(cmd["session"], create=True)
        s.kind = cs.MULTIPARTY
        removed = []
        for uid in cmd.get("add", []):
            s.join(uid)
        for uid in cmd.get("remove", []):
            if s.leave(uid) is not None:
                removed.append(uid)
        s.changed(self.role.service_now())
        if cmd.get("notify", True):
            self.send_member_state(s, s.in_session() + removed)
        return {"lastChangeTime": s.last_change, "states": s.info()["states"]}

    def command_state_info(self, cmd):
        s = self.session(cmd["session"], create=True)
        with_states = cmd.get("states", self.settings["state_info_states"] != "never")
        overrides = {k: cmd[k] for k in ("lastChangeTime", "lastCustomTs", "missed_uuid") if k in cmd}
        for uid in self.members_of(s, cmd.get("to")):
            self.send_state_info(s, uid, with_states, overrides)
        return {}

    def command_new_relays(self, cmd):
        s = self.session(cmd["session"], create=True)
        if "info" in cmd:
            info = cmd["info"]
            # A kit takes the time of a relay change even when its list is unusable.
            stamp = info.get("lastRelayChangeTime") if isinstance(info, dict) else None
            if isinstance(stamp, int) and not isinstance(stamp, bool):
                s.last_relay_change = max(s.last_relay_change, stamp)
        else:
            relays = cmd.get("relays")
            if relays is None:
                addresses, keys = self.role.relay_lists()
                relays = [{"address": a, "pubkey": keys[n] if keys else ""} for n, a in enumerate(addresses)]
            if isinstance(relays, list):
                relays = {str(n): r for n, r in enumerate(relays)}
            stamp = int(cmd.get("lastRelayChangeTime", s.last_relay_change + 1))
            s.last_relay_change = max(s.last_relay_change, stamp)
            info = {"lastRelayChangeTime": stamp, "newRelay": relays}
        for uid in self.members_of(s, cmd.get("to")):
            self.role.emit(NEW_RELAYS, SERVICE_UID, uid, s.sid, i=info)
        return {"lastRelayChangeTime": s.last_relay_change}
