"""The live-room role: rooms, push and watch addresses, and push reports.

Once a test enables it ({"role": "live", "cmd": "config", "enabled": true})
it answers the live-server paths of the REST role with rooms it keeps
(a one-shot or default answer scripted for a path still wins); until then
those paths keep the REST role's plain canned answers. LIVE.md beside this
package is the interface the C++ tests use.

Every answer it gives depends on who asks: the "atoken" header must name a
logged-in user, i.e. a token the REST role knows (set by its config, or by
the accounts role at each login and refresh). A request without a token is
answered 607, one whose token names no logged-in user (an empty one
included) or has expired 867; only the room's creator
may init it, get its push address, report on it, change its status or end
it (403 for anyone else).

The push address is "<rtmp_base>/<stream>?key=<secret>": the stream name is
what a player pulls (the watch addresses are "<rtmp_base>/<stream>"), the
key is what the push needs and is a secret. The service never writes a key
anywhere: the request log holds "<key of ROOM>" where a client sent one
back (the push-exception report carries the push address), the room list
shows the address with that placeholder, and only the `stream_key` command
hands a key out, for tests that look for it in the kit's logs.
"""

import json
import os
import threading
import time
from dataclasses import dataclass, field
from typing import Dict, List, Optional

STATUS_OK = 200
STATUS_BAD_REQUEST = 400
STATUS_FORBIDDEN = 403
STATUS_NO_ROOM = 404
STATUS_ROOM_ENDED = 410
STATUS_NO_PUSH_SERVER = 503
STATUS_NO_TOKEN = 607
STATUS_TOKEN_UNKNOWN = 867

# Room states: a new room, the two the pushing client reports, and ended.
ROOM_CREATED = "CREATED"
ROOM_ENDED = "END"
LIVE_STATES = ("INLIVE", "SUSPEND")
RESOLUTIONS = ("RESOLUTION_480P", "RESOLUTION_720P", "RESOLUTION_1080P")
WATCH_PASSWORD, WATCH_DESIGNATED = "PASSWORD", "DESIGNATED"

DEFAULT_WATCH_BASE = "https://watch.invalid"
PUSH_SCHEMES = ("rtmp://", "rtmps://")
SECRET_BYTES = 16
STREAM_BYTES = 6

# Operation names of the `script` command and the paths they stand for.
PATHS = {
    "create": "/live_server/lives/create",
    "init": "/live_server/lives/init",
    "pushUrl": "/live_server/lives/pushUrl",
    "watch": "/live_server/lives/watch",
    "stop": "/live_server/lives/stop",
    "allNotEnd": "/live_server/lives/allNotEnd",
    "updateStatus": "/live_server/lives/updateStatus",
    "postPushData": "/live_server/live/report/postPushData",
    "postData": "/live_server/live/report/postData",
    "event": "/clientlogfilemgr/report/event",
}


def now_ms() -> int:
    return int(time.time() * 1000)


def key_placeholder(room_id: str) -> str:
    return "<key of %s>" % room_id


def refusal(status, message):
    return {"status": status, "response": None, "header_extra": {"message": message}}


def answer(response):
    return {"status": STATUS_OK, "response": response}


@dataclass
class Room:
    room_id: str
    app_id: Optional[str]
    creator: int
    title: str
    start_time: int
    end_time: int
    watch_mode: str             # "" (open), PASSWORD or DESIGNATED
    password: str
    allow_watch: List[str]
    resolution: Optional[str]
    stream: str
    secret: str
    status: str = ROOM_CREATED
    width: int = 0
    height: int = 0
    live_format: Optional[int] = None
    inits: int = 0
    push_urls_given: int = 0
    statuses: List[str] = field(default_factory=list)
    reports: List[dict] = field(default_factory=list)


class LiveRoomRole:
    name = "live"

    def __init__(self, rest):
        self.rest = rest
        self.lock = threading.Lock()
        self.enabled = False
        self.rtmp_base = ""
        self.watch_base = DEFAULT_WATCH_BASE
        self.push_server_type = ""
        self.rooms: Dict[str, Room] = {}
        self.next_room = 1
        # secret -> room id. Replaced, never changed in place, so that the
        # request log's redactor (which runs under the REST role's lock) can
        # read it without this role's lock.
        self.secrets: Dict[str, str] = {}

    def start(self):
        return {}

    def stop(self):
        pass

    # ---- control ----
    def command(self, cmd):
        table = {"config": self.configure, "script": self.script, "rooms": self.list_rooms,
                 "stream_key": self.stream_key, "clear": self.clear}
        fn = table.get(cmd.get("cmd"))
        if fn is None:
            raise ValueError("unknown live command %r" % cmd.get("cmd"))
        return fn(cmd)

    def configure(self, cmd):
        if "rtmp_base" in cmd:
            base = cmd["rtmp_base"] or ""
            if base and not base.startswith(PUSH_SCHEMES):
                raise ValueError("rtmp_base must start with rtmp:// or rtmps://")
        if cmd.get("enabled"):
            self.enable()
        with self.lock:
            if "rtmp_base" in cmd:
                self.rtmp_base = (cmd["rtmp_base"] or "").rstrip("/")
            if "watch_base" in cmd:
                self.watch_base = (cmd["watch_base"] or "").rstrip("/")
            if "push_server_type" in cmd:
                self.push_server_type = cmd["push_server_type"] or ""
        return {}

    def enable(self):
        with self.lock:
            if self.enabled:
                return
            self.enabled = True
        handlers = {"create": self.create, "init": self.init, "pushUrl": self.push_url, "watch": self.watch,
                    "stop": self.end, "allNotEnd": self.not_ended, "updateStatus": self.update_status,
                    "postPushData": self.report, "postData": self.report, "event": self.report}
        for op, fn in handlers.items():
            self.rest.set_handler(PATHS[op], fn)
        self.rest.add_redactor(self.redact)

    def script(self, cmd):
        op = cmd.get("op")
        if op not in PATHS:
            raise ValueError("unknown live operation %r (one of %s)" % (op, sorted(PATHS)))
        forwarded = {k: v for k, v in cmd.items() if k in ("actions", "default", "times")}
        forwarded["path"] = PATHS[op]
        return self.rest.state.script(forwarded)

    def list_rooms(self, _cmd):
        with self.lock:
            return {"rooms": [self.describe(r) for r in self.rooms.values()]}

    def stream_key(self, cmd):
        with self.lock:
            room = self.rooms.get(cmd.get("room"))
            if room is None:
                raise KeyError("no room %r" % cmd.get("room"))
            return {"key": room.secret}

    def clear(self, _cmd):
        with self.lock:
            self.rooms.clear()
            self.secrets = {}
        return {}

    def describe(self, room: Room):
        return {"roomId": room.room_id, "appId": room.app_id, "creator": room.creator, "title": room.title,
                "startTime": room.start_time, "endTime": room.end_time, "watchMode": room.watch_mode,
                "allowWatchAccounts": list(room.allow_watch), "resolutionType": room.resolution,
                "status": room.status, "statuses": list(room.statuses), "width": room.width,
                "height": room.height, "liveFormat": room.live_format, "inits": room.inits,
                "push_urls_given": room.push_urls_given, "stream": room.stream,
                "push_url": self.push_address(room, key_placeholder(room.room_id)),
                "pull_urls": self.pull_addresses(room), "reports": json.loads(json.dumps(room.reports))}

    # ---- the request log never holds a key ----
    def redact(self, rec):
        secrets = self.secrets
        if not secrets:
            return

        def scrub(text):
            for secret, room_id in secrets.items():
                if secret in text:
                    text = text.replace(secret, key_placeholder(room_id))
            return text

        for name in ("body", "query"):
            if isinstance(rec.get(name), str):
                rec[name] = scrub(rec[name])
        if "query_pairs" in rec:
            rec["query_pairs"] = [(k, scrub(v)) for k, v in rec["query_pairs"]]

    # ---- addresses ----
    def push_address(self, room: Room, key: str) -> str:
        if not self.rtmp_base:
            return ""
        return "%s/%s?key=%s" % (self.rtmp_base, room.stream, key)

    def pull_addresses(self, room: Room) -> List[str]:
        return ["%s/%s" % (self.rtmp_base, room.stream)] if self.rtmp_base else []

    # ---- who asks ----
    def caller(self, rec):
        """(uid, None) for a logged-in caller, else (None, refusal)."""
        token = rec["headers"].get("atoken")
        if token is None:
            return None, refusal(STATUS_NO_TOKEN, "no login token")
        st = self.rest.state
        with st.lock:
            uid = st.tokens.get(token)
            expired = token in st.expired_tokens
        if uid is None or expired:
            return None, refusal(STATUS_TOKEN_UNKNOWN, "login token unknown or expired")
        return int(uid), None

    @staticmethod
    def body(rec):
        try:
            doc = json.loads(rec.get("body") or "null")
        except ValueError:
            return None
        return doc if isinstance(doc, dict) else None

    @staticmethod
    def app_of(rec):
        for k, v in rec.get("query_pairs", []):
            if k == "appId":
                return v
        return None

    def prologue(self, rec):
        """The caller and the request body, or a refusal."""
        uid, refused = self.caller(rec)
        if refused:
            return None, None, refused
        if rec.get("errors"):
            return None, None, refusal(STATUS_BAD_REQUEST, "; ".join(rec["errors"]))
        return uid, self.body(rec), None

    def owned_room(self, rec, uid, room_id, live=True):
        """The caller's room (lock held by the caller), or a refusal."""
        room = self.rooms.get(room_id)
        if room is None or room.app_id != self.app_of(rec):
            return None, refusal(STATUS_NO_ROOM, "no room %r" % room_id)
        if room.creator != uid:
            return None, refusal(STATUS_FORBIDDEN, "room %s belongs to another user" % room_id)
        if live and room.status == ROOM_ENDED:
            return None, refusal(STATUS_ROOM_ENDED, "room %s has ended" % room_id)
        return room, None

    @staticmethod
    def room_query(rec):
        for k, v in rec.get("query_pairs", []):
            if k == "roomId":
                return v
        return ""

    # ---- answers ----
    def create(self, rec, _ep):
        uid, doc, refused = self.prologue(rec)
        if refused:
            return refused
        problems = self.watch_rule_problems(doc)
        if problems:
            for p in problems:
                self.rest.add_finding(rec, p)
            return refusal(STATUS_BAD_REQUEST, "; ".join(problems))
        mode = doc.get("watchMode", "")
        with self.lock:
            room_id = "lr%04d%s" % (self.next_room, os.urandom(2).hex())
            self.next_room += 1
            room = Room(room_id=room_id, app_id=self.app_of(rec), creator=uid, title=doc["title"],
                        start_time=doc["startTime"], end_time=doc["endTime"], watch_mode=mode,
                        password=doc.get("password", ""), allow_watch=list(doc.get("allowWatchAccounts", [])),
                        resolution=doc.get("resolutionType"), stream="s" + os.urandom(STREAM_BYTES).hex(),
                        secret=os.urandom(SECRET_BYTES).hex())
            self.rooms[room_id] = room
            secrets = dict(self.secrets)
            secrets[room.secret] = room_id
            self.secrets = secrets
            watch_url = "%s/%s" % (self.watch_base, room_id)
        return answer({"roomId": room_id, "watchUrl": watch_url})

    @staticmethod
    def watch_rule_problems(doc):
        """What makes a room's watch rules or size unreadable."""
        problems = []
        mode = doc.get("watchMode")
        accounts = doc.get("allowWatchAccounts")
        if mode not in (None, WATCH_PASSWORD, WATCH_DESIGNATED):
            problems.append("watchMode %r" % mode)
        if mode == WATCH_PASSWORD and not doc.get("password"):
            problems.append("a password room without a password")
        if mode == WATCH_PASSWORD and accounts is not None:
            problems.append("allowWatchAccounts in a password room")
        if mode == WATCH_DESIGNATED and not accounts:
            problems.append("a designated room without accounts")
        if mode is None and ("password" in doc or accounts is not None):
            problems.append("password or allowWatchAccounts without watchMode")
        if "resolutionType" in doc and doc["resolutionType"] not in RESOLUTIONS:
            problems.append("resolutionType %r" % doc["resolutionType"])
        return problems

    def init(self, rec, _ep):
        uid, doc, refused = self.prologue(rec)
        if refused:
            return refused
        if doc["width"] <= 0 or doc["height"] <= 0:
            self.rest.add_finding(rec, "init size %dx%d" % (doc["width"], doc["height"]))
            return refusal(STATUS_BAD_REQUEST, "size must be positive")
        with self.lock:
            room, refused = self.owned_room(rec, uid, doc["roomId"])
            if refused:
                return refused
            room.width, room.height, room.live_format = doc["width"], doc["height"], doc["liveFormat"]
            room.inits += 1
        return answer({})

    def push_url(self, rec, _ep):
        uid, _doc, refused = self.prologue(rec)
        if refused:
            return refused
        with self.lock:
            room, refused = self.owned_room(rec, uid, self.room_query(rec))
            if refused:
                return refused
            if not self.rtmp_base:
                return refusal(STATUS_NO_PUSH_SERVER, "no push server configured")
            not_inited = room.inits == 0
            room.push_urls_given += 1
            response = {"url": self.push_address(room, room.secret), "width": room.width, "height": room.height}
            if self.push_server_type:
                response["pushServerType"] = self.push_server_type
        if not_inited:
            self.rest.add_finding(rec, "push address asked for before the room was initialised")
        return answer(response)

    def watch(self, rec, _ep):
        uid, doc, refused = self.prologue(rec)
        if refused:
            return refused
        with self.lock:
            room = self.rooms.get(doc["roomId"])
            if room is None or room.app_id != self.app_of(rec):
                return refusal(STATUS_NO_ROOM, "no room %r" % doc["roomId"])
            if room.status == ROOM_ENDED:
                return refusal(STATUS_ROOM_ENDED, "room %s has ended" % room.room_id)
            if not self.may_watch(room, uid, doc["password"]):
                return refusal(STATUS_FORBIDDEN, "not allowed to watch room %s" % room.room_id)
            if not self.rtmp_base:
                return refusal(STATUS_NO_PUSH_SERVER, "no push server configured")
            return answer({"pullUrls": self.pull_addresses(room)})

    @staticmethod
    def may_watch(room: Room, uid: int, password: str) -> bool:
        if uid == room.creator:
            return True
        if room.watch_mode == WATCH_DESIGNATED:
            return str(uid) in room.allow_watch
        if room.watch_mode == WATCH_PASSWORD:
            return password == room.password
        return True

    def end(self, rec, _ep):
        uid, _doc, refused = self.prologue(rec)
        if refused:
            return refused
        with self.lock:
            room, refused = self.owned_room(rec, uid, self.room_query(rec))
            if refused:
                return refused
            room.status = ROOM_ENDED
            room.statuses.append(ROOM_ENDED)
        return answer({})

    def not_ended(self, rec, _ep):
        # Every unfinished room of the application, whoever made it, in the
        # order they were made: the client picks its own.
        _uid, _doc, refused = self.prologue(rec)
        if refused:
            return refused
        app = self.app_of(rec)
        with self.lock:
            listed = [{"roomId": r.room_id, "watchUrl": "%s/%s" % (self.watch_base, r.room_id),
                       "creator": r.creator, "status": r.status, "title": r.title,
                       "startTime": r.start_time, "endTime": r.end_time}
                      for r in self.rooms.values() if r.app_id == app and r.status != ROOM_ENDED]
        return answer(listed)

    def update_status(self, rec, _ep):
        uid, doc, refused = self.prologue(rec)
        if refused:
            return refused
        if doc["liveStatus"] not in LIVE_STATES:
            self.rest.add_finding(rec, "liveStatus %r" % doc["liveStatus"])
            return refusal(STATUS_BAD_REQUEST, "liveStatus must be one of %s" % ", ".join(LIVE_STATES))
        with self.lock:
            room, refused = self.owned_room(rec, uid, doc["roomId"])
            if refused:
                return refused
            room.status = doc["liveStatus"]
            room.statuses.append(room.status)
        return answer({})

    def report(self, rec, ep):
        uid, doc, refused = self.prologue(rec)
        if refused:
            return refused
        if "uid" in doc and doc["uid"] != uid:
            self.rest.add_finding(rec, "report in the name of uid %r" % doc["uid"])
            return refusal(STATUS_FORBIDDEN, "a report in another user's name")
        with self.lock:
            # A room that ended still takes the push's closing reports.
            room, refused = self.owned_room(rec, uid, doc["roomId"], live=False)
            if refused:
                return refused
            entry = {"kind": ep.name, "at_ms": now_ms(), "body": doc}
            if "url" in doc:
                # The body was redacted when it was logged, so the room's own
                # key reads as its placeholder here.
                entry["url_is_push_url"] = bool(self.rtmp_base) and \
                    doc["url"] == self.push_address(room, key_placeholder(room.room_id))
            room.reports.append(entry)
        return answer({})
