"""The REST API role: the service's signed HTTPS API on loopback.

Every request is checked against its endpoint's rules (rest_endpoints.py):
method, query keys and order, "Signature" over the signed text, "atoken",
"ctimestamp", the body's members, types and compact sorted form, and for the
log upload the multipart framing and the file's MD5. What was found is kept
in the request log ("errors" empty when everything held); a bad signature is
refused with HTTP 401 as a real service would.

Answers are {"responseHeader": {"status": S}, "response": R} documents. A
test scripts them per path: HTTP status, service status, payload, raw body
text, a delay, a hold until the test releases it, or a dropped connection.
Tokens listed as expired get status 867. Other roles may install their own
answer for a path (set_handler).
"""

import hashlib
import json
import re
import socket
import ssl
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from . import signing
from .rest_endpoints import BY_PATH, NULL_BODY_ENDPOINTS, Endpoint, type_ok

STATUS_TOKEN_EXPIRED = 867
# A held answer goes out at the latest this long after its request came, so a
# test that never releases it cannot leave a handler thread behind for good.
HOLD_LIMIT_S = 60.0
DEFAULT_CTIMESTAMP_WINDOW_MS = 5 * 60 * 1000
# Headers the kit's HTTP client may send besides the protocol's own.
TRANSPORT_HEADERS = {"host", "user-agent", "accept", "accept-encoding", "content-type", "content-length",
                     "connection", "transfer-encoding"}
MAX_BODY = 64 * 1024 * 1024
# Bodies up to this size are kept in the request log as text.
MAX_LOGGED_BODY = 64 * 1024


def now_ms() -> int:
    return int(time.time() * 1000)


class RestState:
    """Configuration, scripts and the request log, shared by handler threads."""

    def __init__(self):
        self.lock = threading.Condition()
        self.apps = {}              # appId -> secret
        self.tokens = {}            # token -> uid; empty: any non-empty token
        self.expired_tokens = set()
        self.ikeys = {}             # uid (int) -> key bytes, for the refresh proof
        self.verify_word = ""
        self.ctimestamp_window_ms = DEFAULT_CTIMESTAMP_WINDOW_MS
        self.scripts = {}           # path -> list of one-shot actions
        self.defaults = {}          # path -> sticky action
        self.handlers = {}          # path -> fn(request_record, endpoint) -> action
        # fn(request_record), run before a record is kept: lets a role scrub
        # the secrets it handed out from what the log holds.
        self.redactors = []
        self.requests = []
        self.released = set()       # names of holds the test has let go

    # ---- control commands ----
    def configure(self, cmd):
        with self.lock:
            if "apps" in cmd:
                self.apps = dict(cmd["apps"])
            if "tokens" in cmd:
                self.tokens = {str(k): v for k, v in cmd["tokens"].items()}
            if "expired_tokens" in cmd:
                self.expired_tokens = set(cmd["expired_tokens"])
            if "ikeys" in cmd:
                self.ikeys = {int(uid): bytes.fromhex(k) for uid, k in cmd["ikeys"].items()}
            if "verify_word" in cmd:
                self.verify_word = cmd["verify_word"]
            if "ctimestamp_window_ms" in cmd:
                self.ctimestamp_window_ms = int(cmd["ctimestamp_window_ms"])
        return {}

    def script(self, cmd):
        path = cmd["path"]
        with self.lock:
            if "default" in cmd:
                if cmd["default"] is None:
                    self.defaults.pop(path, None)
                else:
                    self.defaults[path] = cmd["default"]
            self.scripts.setdefault(path, []).extend(list(cmd.get("actions", [])) * int(cmd.get("times", 1)))
        return {}

    def clear(self, _cmd):
        with self.lock:
            self.scripts.clear()
            self.defaults.clear()
            self.requests.clear()
            self.released.clear()
        return {}

    def release(self, cmd):
        with self.lock:
            self.released.add(cmd["name"])
            self.lock.notify_all()
        return {}

    def wait_released(self, name):
        deadline = time.monotonic() + HOLD_LIMIT_S
        with self.lock:
            while name not in self.released:
                left = deadline - time.monotonic()
                if left <= 0:
                    return
                self.lock.wait(left)

    def list_requests(self, cmd):
        deadline = time.monotonic() + cmd.get("timeout_ms", 0) / 1000.0
        want = cmd.get("count", 0)
        with self.lock:
            while len(self.requests) < want:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self.lock.wait(left)
            # A copy taken under the lock: roles may still add findings to a
            # record after it was logged.
            return {"requests": json.loads(json.dumps(self.requests))}

    # ---- used by handlers ----
    def next_action(self, path):
        with self.lock:
            queue = self.scripts.get(path)
            if queue:
                return queue.pop(0)
            return self.defaults.get(path)

    def record(self, rec):
        with self.lock:
            for redact in self.redactors:
                redact(rec)
            self.requests.append(rec)
            self.lock.notify_all()

    def secret_for(self, app_id):
        with self.lock:
            if app_id is not None:
                return self.apps.get(app_id)
            if len(self.apps) == 1:
                return next(iter(self.apps.values()))
            return None


class Checker:
    """Collects what a request got wrong."""

    def __init__(self):
        self.errors = []

    def fail(self, text):
        self.errors.append(text)


def check_query(ep: Endpoint, pairs, chk: Checker):
    keys = [k for k, _ in pairs]
    i = 0
    for rule in ep.query:
        repeat = rule.endswith("*")
        name = rule.rstrip("*")
        if repeat:
            while i < len(keys) and keys[i] == name:
                i += 1
        elif i < len(keys) and keys[i] == name:
            i += 1
        else:
            chk.fail("query key %r missing or out of order in %r" % (name, keys))
            return
    if i != len(keys):
        chk.fail("unexpected query keys %r" % keys[i:])


def _report_array(body: bytes, chk: Checker):
    """A report body: a compact JSON array with sorted keys, UTF-8 unescaped."""
    try:
        text = body.decode("utf-8")
        doc = json.loads(text)
    except (UnicodeDecodeError, ValueError) as e:
        chk.fail("report body is not JSON: %s" % e)
        return None
    if not isinstance(doc, list):
        chk.fail("report body is not a JSON array")
        return None
    if not signing.is_canonical_json(text):
        chk.fail("report body is not compact with sorted keys")
    return doc


def check_call_data(body: bytes, chk: Checker):
    """One call-data document: "condition", "report_position" ("start" or
    "end"), "report_time"; an end report also "core" and "important", and
    "detail" when a member qualified."""
    doc = _report_array(body, chk)
    if doc is None:
        return
    if len(doc) != 1 or not isinstance(doc[0], dict):
        chk.fail("call data is not one document")
        return
    report = doc[0]
    position = report.get("report_position")
    keys = {"condition", "report_position", "report_time"}
    if position == "end":
        keys |= {"core", "important"}
        allowed = keys | {"detail"}
    elif position == "start":
        allowed = keys
    else:
        chk.fail("report_position %r" % position)
        return
    if not keys <= set(report) or not set(report) <= allowed:
        chk.fail("call data keys %s" % sorted(report))
    if not isinstance(report.get("condition"), dict) or not isinstance(report["condition"].get("uuid"), str):
        chk.fail("condition without a uuid text")
    if not isinstance(report.get("report_time"), int) or report["report_time"] < 0:
        chk.fail("report_time is not an unsigned integer")


def check_frame_data(body: bytes, chk: Checker):
    """Frame-data documents: "uuid", "session_id", "report_time" and "audio"
    and/or "video" lists of {"uid": decimal text, "log": text}."""
    doc = _report_array(body, chk)
    if doc is None:
        return
    if not doc:
        chk.fail("empty frame data")
    for d in doc:
        if not isinstance(d, dict) or not {"uuid", "session_id", "report_time"} <= set(d):
            chk.fail("frame-data document without its identifiers")
            continue
        if not set(d) <= {"uuid", "session_id", "report_time", "audio", "video"} or \
                not ({"audio", "video"} & set(d)):
            chk.fail("frame-data document keys %s" % sorted(d))
        for kind in ("audio", "video"):
            for e in d.get(kind, []):
                if not isinstance(e, dict) or set(e) != {"uid", "log"} or not isinstance(e["uid"], str) \
                        or not e["uid"].lstrip("-").isdigit() or not isinstance(e["log"], str):
                    chk.fail("bad %s entry %r" % (kind, e))


REPORT_CHECKS = {"postCallData": check_call_data, "postFrameData": check_frame_data}


def check_body(ep: Endpoint, body: bytes, state: RestState, chk: Checker):
    if ep.name in NULL_BODY_ENDPOINTS:
        if body != b"null":
            chk.fail("body must be the JSON null value, got %r" % body[:64])
        return None
    if ep.body is None:
        if body:
            chk.fail("unexpected body of %d bytes" % len(body))
        return None
    if ep.name in REPORT_CHECKS:
        REPORT_CHECKS[ep.name](body, chk)
        return None
    if not ep.canonical:
        return None
    try:
        text = body.decode("utf-8")
        doc = json.loads(text)
    except (UnicodeDecodeError, ValueError) as e:
        chk.fail("body is not JSON: %s" % e)
        return None
    if not isinstance(doc, dict):
        chk.fail("body is not a JSON object")
        return None
    if signing.canonical_json(doc) != text:
        chk.fail("body is not compact with sorted keys: %r" % text[:200])
    for key, kind in ep.body.items():
        if key not in doc:
            chk.fail("body member %r missing" % key)
        elif not type_ok(doc[key], kind):
            chk.fail("body member %r is not %s" % (key, kind))
    for key in doc:
        if key not in ep.body and key not in ep.optional:
            chk.fail("unexpected body member %r" % key)
        elif key in ep.optional and not type_ok(doc[key], ep.optional[key]):
            chk.fail("body member %r is not %s" % (key, ep.optional[key]))
    if ep.ctimestamp_body and "ctimestamp" in doc:
        value = doc["ctimestamp"]
        if ep.ctimestamp_body == "text":
            if not (isinstance(value, str) and re.fullmatch(r"(0|[1-9][0-9]*)", value)):
                chk.fail("ctimestamp must be a decimal text")
                value = None
            else:
                value = int(value)
        check_time(value, state, chk)
    return doc


def check_time(value, state: RestState, chk: Checker):
    if value is None:
        return
    if abs(int(value) - now_ms()) > state.ctimestamp_window_ms:
        chk.fail("ctimestamp %s is not near the service's time %d" % (value, now_ms()))


def parse_upload(headers, body: bytes, chk: Checker):
    """Checks the multipart framing of the log upload; returns the file part."""
    ctype = headers.get("content-type", "")
    m = re.fullmatch(r"multipart/form-data; boundary=(\S+)", ctype)
    if not m:
        chk.fail("upload content type %r" % ctype)
        return None
    boundary = m.group(1).encode("ascii")
    head_re = re.compile(rb"--" + re.escape(boundary) + rb"\r\n"
                         rb"Content-Disposition: form-data; name=\"([^\"]*)\"; filename=\"([^\"]*)\"\r\n"
                         rb"Content-Type: ([^\r]*)\r\n\r\n")
    hm = head_re.match(body)
    tail = b"\r\n--" + boundary + b"--\r\n"
    if not hm or not body.endswith(tail):
        chk.fail("upload body framing")
        return None
    content = body[hm.end():len(body) - len(tail)]
    return {"name": hm.group(1).decode("utf-8", "replace"),
            "filename": hm.group(2).decode("utf-8", "replace"),
            "content_type": hm.group(3).decode("utf-8", "replace"),
            "size": len(content),
            "md5": hashlib.md5(content).hexdigest()}


def signed_text(ep: Endpoint, raw_query: str, pairs, body: bytes, chk: Checker) -> bytes:
    if ep.sign == "appid_value_body":
        m = re.match(r"appId=([^&]*)", raw_query)
        return (m.group(1) if m else "").encode("utf-8") + body
    if ep.sign == "query":
        return raw_query.encode("utf-8")
    if ep.sign == "decoded_room":
        values = dict(pairs)
        return ("appId=" + values.get("appId", "") + "&roomId=" + values.get("roomId", "")).encode("utf-8")
    return raw_query.encode("utf-8") + body


def app_id_of(pairs, doc):
    for k, v in pairs:
        if k == "appId":
            return v
    if isinstance(doc, dict) and isinstance(doc.get("appId"), str):
        return doc["appId"]
    return None


class RestHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "VRLTestService/1"

    def log_message(self, fmt, *args):  # keep the test output quiet
        pass

    def do_GET(self):
        self.handle_api("GET")

    def do_POST(self):
        self.handle_api("POST")

    def handle_api(self, method):
        state: RestState = self.server.state
        self.close_connection = True
        raw_path = self.path
        path, _, raw_query = raw_path.partition("?")
        length = int(self.headers.get("Content-Length") or 0)
        if length < 0 or length > MAX_BODY:
            self.answer_raw(413, b"")
            return
        body = self.rfile.read(length) if length else b""
        headers = {k.lower(): v for k, v in self.headers.items()}
        chk = Checker()
        rec = {"method": method, "path": path, "query": raw_query, "headers": headers,
               "body": body.decode("utf-8", "replace") if len(body) < MAX_LOGGED_BODY else "",
               "body_len": len(body),
               "has_question_mark": "?" in raw_path, "time_ms": now_ms()}
        ep = BY_PATH.get(path)
        if ep is None:
            rec["endpoint"] = None
            rec["errors"] = ["unknown path"]
            state.record(rec)
            self.answer_raw(404, b"not found")
            return
        rec["endpoint"] = ep.name
        if method != ep.method:
            chk.fail("method %s, expected %s" % (method, ep.method))
        if "?" in raw_path and raw_query == "":
            chk.fail("URL has a '?' without a query")
        pairs = urllib.parse.parse_qsl(raw_query, keep_blank_values=True)
        rec["query_pairs"] = pairs
        check_query(ep, pairs, chk)
        for name in headers:
            if name not in TRANSPORT_HEADERS and name not in ("signature", "atoken"):
                chk.fail("unexpected header %r" % name)
        doc = None
        if ep.multipart:
            rec["upload"] = parse_upload(headers, body, chk)
            self.check_upload(pairs, rec["upload"], state, chk)
        else:
            doc = check_body(ep, body, state, chk)
        token = headers.get("atoken")
        if ep.atoken and token is None:
            chk.fail("atoken header missing")
        if not ep.atoken and token is not None:
            chk.fail("atoken header must not be sent")
        sig_ok = self.check_signature(ep, raw_query, pairs, body, doc, headers, state, chk)
        rec["signature_ok"] = sig_ok
        if ep.name == "refreshTokenForUid" and isinstance(doc, dict):
            self.check_refresh_proof(doc, state, chk)
        rec["errors"] = chk.errors
        state.record(rec)
        if not sig_ok:
            self.answer_raw(401, b"bad signature")
            return
        if ep.atoken and token is not None and self.token_expired(token, state):
            self.answer_doc(200, STATUS_TOKEN_EXPIRED, None)
            return
        action = state.next_action(path)
        handler = state.handlers.get(path)
        if action is None and handler is not None:
            action = handler(rec, ep)
        self.perform(action or {}, ep)

    def check_signature(self, ep, raw_query, pairs, body, doc, headers, state, chk):
        sig = headers.get("signature")
        if sig is None:
            chk.fail("Signature header missing")
            return False
        secret = state.secret_for(app_id_of(pairs, doc))
        if secret is None:
            chk.fail("no secret known for this request's application")
            return False
        if not signing.signature_matches(sig, signed_text(ep, raw_query, pairs, body, chk), secret.encode()):
            chk.fail("signature does not verify")
            return False
        return True

    def check_upload(self, pairs, upload, state, chk):
        values = {}
        for k, v in pairs:
            values.setdefault(k, v)
        if values.get("ctimestamp") != values.get("did"):
            chk.fail("did must equal ctimestamp")
        ts = values.get("ctimestamp", "")
        if re.fullmatch(r"-?[0-9]+", ts):
            check_time(int(ts), state, chk)
        else:
            chk.fail("ctimestamp query value %r" % ts)
        if upload is not None:
            if upload["name"] != "log" or upload["content_type"] != "text/plain":
                chk.fail("upload form item %r" % upload)
            if values.get("md5") != upload["md5"]:
                chk.fail("md5 %s does not match the uploaded bytes %s" % (values.get("md5"), upload["md5"]))

    def check_refresh_proof(self, doc, state, chk):
        uid = doc.get("uid")
        with state.lock:
            key = state.ikeys.get(uid)
            word = state.verify_word
        if key is None:
            chk.fail("no key known for uid %r" % uid)
            return
        if doc.get("verifyIKEY") != signing.verify_ikey_proof(key, word, str(doc.get("ctimestamp"))):
            chk.fail("verifyIKEY does not verify")

    @staticmethod
    def token_expired(token, state):
        with state.lock:
            if token in state.expired_tokens:
                return True
            return bool(state.tokens) and token not in state.tokens

    # ---- answers ----
    def perform(self, action, ep: Endpoint):
        delay = action.get("delay_ms", 0)
        if delay:
            time.sleep(delay / 1000.0)
        if "hold" in action:
            self.server.state.wait_released(action["hold"])
        if action.get("drop"):
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            self.connection.close()
            return
        http_status = action.get("http_status", 200)
        if "raw_body" in action:
            self.answer_raw(http_status, action["raw_body"].encode("utf-8"))
            return
        doc = {"responseHeader": {"status": action.get("status", 200)}}
        if not action.get("omit_response"):
            doc["response"] = action["response"] if "response" in action else ep.response
        if "header_extra" in action:
            doc["responseHeader"].update(action["header_extra"])
        self.answer_raw(http_status, json.dumps(doc).encode("utf-8"))

    def answer_doc(self, http_status, status, response):
        doc = {"responseHeader": {"status": status}, "response": response}
        self.answer_raw(http_status, json.dumps(doc).encode("utf-8"))

    def answer_raw(self, http_status, payload: bytes):
        self.send_response(http_status)
        self.send_header("Content-Type", "application/json;charset=UTF-8")
        self.send_header("Content-Length", str(len(payload)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(payload)


class TlsThreadingServer(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, address, context: ssl.SSLContext, state: RestState):
        self.context = context
        self.state = state
        super().__init__(address, RestHandler)

    def get_request(self):
        sock, addr = self.socket.accept()
        # The handshake runs on the handler's thread, so a silent client
        # cannot stall the accept loop.
        return self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), addr

    def handle_error(self, request, client_address):
        pass  # dropped connections and failed handshakes are part of the tests


class RestApiRole:
    name = "rest_api"

    def __init__(self, host, port, certfile, keyfile):
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(certfile, keyfile)
        self.state = RestState()
        self.server = TlsThreadingServer((host, port), context, self.state)
        self.thread = threading.Thread(target=self.server.serve_forever, name="rest_api", daemon=True)

    def start(self):
        self.thread.start()
        return {"port": self.server.server_address[1]}

    def stop(self):
        self.server.shutdown()
        self.server.server_close()

    def set_handler(self, path, fn):
        """Lets another role answer a path (fn(record, endpoint) -> action)."""
        self.state.handlers[path] = fn

    def add_redactor(self, fn):
        """fn(record) runs under the state's lock before a record is kept."""
        with self.state.lock:
            self.state.redactors.append(fn)

    def add_finding(self, rec, text):
        """Adds a finding to a record that is already in the log."""
        with self.state.lock:
            rec["errors"].append(text)

    def command(self, cmd):
        table = {"config": self.state.configure, "script": self.state.script, "clear": self.state.clear,
                 "requests": self.state.list_requests, "release": self.state.release}
        fn = table.get(cmd.get("cmd"))
        if fn is None:
            raise ValueError("unknown rest_api command %r" % cmd.get("cmd"))
        return fn(cmd)
