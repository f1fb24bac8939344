"""The service's record of one call session.

A session is opened by a caller's sid_request (or a scripted peer's call)
and becomes a one-to-one call when its invitation goes to a user, or a
multiparty call when the invitation goes to the service. Only a multiparty
session has members: each with a state (4 in the session, 0 gone) and an
index in join order that is never given out twice, so a member who comes
back gets a larger one.
"""

IN_SESSION = 4
GONE = 0

PENDING = "pending"
ONE_TO_ONE = "one_to_one"
MULTIPARTY = "multiparty"


class CallSession:
    def __init__(self, sid, caller, request_id=None):
        self.sid = sid
        self.caller = caller
        self.callee = None
        self.kind = PENDING
        self.request_id = request_id
        self.states = {}            # uid -> {"state", "i"}, in join order
        self.next_index = 0
        self.invited = set()        # asked to join, not answered yet
        self.accepted = False       # the caller has been told of the first accept
        self.last_change = 0        # server ms of the latest membership change
        self.last_relay_change = 0
        self.option = {}            # "o" of the invitation, for later invitations
        self.relay_info = {}        # "relays" and "pubkeys" of the invitation
        self.open = True

    # ---- membership ----
    def join(self, uid):
        """Puts uid in the session; a member already in keeps its index."""
        entry = self.states.get(uid)
        self.invited.discard(uid)
        if entry is not None and entry["state"] == IN_SESSION:
            return False
        self.states[uid] = {"state": IN_SESSION, "i": self.next_index}
        self.next_index += 1
        return True

    def leave(self, uid):
        """Marks uid gone; answers its index (None when it never joined)."""
        self.invited.discard(uid)
        entry = self.states.get(uid)
        if entry is None:
            return None
        entry["state"] = GONE
        return entry["i"]

    def in_session(self):
        return [uid for uid, e in self.states.items() if e["state"] == IN_SESSION]

    def is_member(self, uid):
        e = self.states.get(uid)
        return e is not None and e["state"] == IN_SESSION

    def changed(self, now_ms):
        """Moves the change time on: never backwards, never the same twice."""
        self.last_change = max(now_ms, self.last_change + 1)

    def replace_states(self, states):
        """A test's own membership: {"uid": {"state", "i"}}."""
        self.states = {int(uid): {"state": e.get("state", IN_SESSION), "i": e.get("i", -1)}
                       for uid, e in states.items()}
        known = [e["i"] for e in self.states.values() if isinstance(e["i"], int)]
        self.next_index = max([self.next_index] + [i + 1 for i in known])

    def info(self):
        return {"lastChangeTime": self.last_change,
                "states": {str(uid): dict(e) for uid, e in self.states.items()}}

    def view(self):
        return {"session": self.sid, "kind": self.kind, "caller": self.caller, "callee": self.callee,
                "states": {str(uid): dict(e) for uid, e in self.states.items()},
                "invited": sorted(self.invited), "lastChangeTime": self.last_change,
                "lastRelayChangeTime": self.last_relay_change, "open": self.open}
