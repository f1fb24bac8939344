"""A scripted peer: a user that lives inside the service and answers or
places calls the way a kit would, without media.

The role hands it every call signal addressed to its uid; the peer answers
through its host (the role), which routes what it sends like a signal from a
kit. Delayed answers carry the call's generation, so an answer meant for a
call that has ended meanwhile is never sent.

Host interface: send(peer, type, to, session, o, i), later(delay_ms, fn),
open_session(caller), relay_lists().
"""

IDLE, CALLING, CALLED, INCALL = "idle", "calling", "called", "incall"

INVITE, RING, SERVER_RING, ACCEPT, REJECT, CANCEL, END, BUSY = 1, 4, 5, 6, 7, 8, 9, 10
ONE_TO_ONE_END_CODE = 1101
HANGUP_CODE = 1100
SERVICE_UID = -1

ON_INVITE = ("accept", "reject", "busy", "ring", "silent")
SETTINGS = {"on_invite": "accept", "ring": True, "net": 100, "answer_delay_ms": 0, "accept_info": None,
            "hangup_after_ms": None, "ts_offset_ms": 0}
ACTS = ("accept", "reject", "cancel", "busy", "ring", "hangup")


class ScriptedPeer:
    def __init__(self, uid, host, **settings):
        self.uid = uid
        self.host = host
        self.settings = dict(SETTINGS)
        self.state = IDLE
        self.session = 0
        self.other = 0
        self.generation = 0
        self.events = []
        self.configure(settings)

    def configure(self, settings):
        for key, value in settings.items():
            if key not in SETTINGS:
                raise ValueError("unknown peer key %r" % key)
            if key == "on_invite" and value not in ON_INVITE:
                raise ValueError("on_invite must be one of %s" % (ON_INVITE,))
            self.settings[key] = value

    def view(self):
        return {"uid": self.uid, "state": self.state, "session": self.session, "other": self.other}

    # ---- what arrives ----
    def on_signal(self, p):
        """One call signal addressed to this peer (each "id" once)."""
        g, sid = p["g"], p["s"]
        self.events.append({"got": p.get("name", g), "from": p["f"], "session": sid, "state": self.state})
        if p["c"] != 1:
            return
        if g == INVITE:
            self._invited(p)
        elif sid != self.session or self.state == IDLE:
            self.events[-1]["ignored"] = "not the current call"
        elif g == ACCEPT and self.state == CALLING:
            self._enter_call()
        elif g in (REJECT, BUSY) and self.state == CALLING:
            self._idle()
        elif g == CANCEL and self.state in (CALLED, INCALL):
            self._idle()
        elif g == END:
            self._idle()

    def _invited(self, p):
        if self.state != IDLE:
            if p["s"] != self.session:
                self._send(BUSY, p["f"], p["s"])
            return
        mode = self.settings["on_invite"]
        if mode == "silent":
            return
        if mode == "busy":
            self._send(BUSY, p["f"], p["s"])
            return
        self.generation += 1
        self.state, self.session, self.other = CALLED, p["s"], p["f"]
        if self.settings["ring"]:
            self._send(RING, self.other, self.session, o={"net": self.settings["net"]})
        if mode in ("accept", "reject"):
            self._after(self.settings["answer_delay_ms"], lambda: self.act(mode))

    # ---- what it does ----
    def act(self, what, o=None, i=None):
        """Sends one answer in the current call; answers the signal type."""
        if what not in ACTS:
            raise ValueError("act must be one of %s" % (ACTS,))
        to, sid = self.other, self.session
        if what == "ring":
            return self._send(RING, to, sid, o=o if o is not None else {"net": self.settings["net"]}, i=i)
        if what == "accept":
            if i is None:
                i = self.settings["accept_info"]
            self._send(ACCEPT, to, sid, o=o, i=i)
            self._enter_call()
            return ACCEPT
        if what == "hangup":
            if i is None:
                code = ONE_TO_ONE_END_CODE if to != SERVICE_UID else HANGUP_CODE
                i = {"reason": {"code": code, "uid": self.uid}}
            self._send(END, to, sid, o=o, i=i)
        else:
            self._send({"reject": REJECT, "cancel": CANCEL, "busy": BUSY}[what], to, sid, o=o, i=i)
        self._idle()
        return None

    def call(self, to, option, info, sid=None):
        """Places a call as a kit does once the service gave it a session."""
        if self.state != IDLE:
            raise ValueError("peer %d is %s" % (self.uid, self.state))
        self.generation += 1
        self.session = sid if sid else self.host.open_session(self.uid)
        self.state, self.other = CALLING, to
        self._send(INVITE, to, self.session, o=option, i=info)
        return self.session

    def _enter_call(self):
        self.state = INCALL
        after = self.settings["hangup_after_ms"]
        if after is not None:
            self._after(after, lambda: self.act("hangup"), only_in=(INCALL,))

    def _idle(self):
        self.generation += 1
        self.state, self.session, self.other = IDLE, 0, 0

    def _after(self, delay_ms, fn, only_in=(CALLED,)):
        gen = self.generation

        def run():
            if self.generation == gen and self.state in only_in:
                fn()
        self.host.later(delay_ms, run)

    def _send(self, type_, to, sid, o=None, i=None):
        self.events.append({"sent": type_, "to": to, "session": sid})
        self.host.send(self, type_, to, sid, o, i)
        return type_
