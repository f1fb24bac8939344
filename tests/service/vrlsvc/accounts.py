"""The account role: logins, token refresh and logout as the service plays them.

Once a test enables it (config with "enabled": true) it answers the five
account paths of the REST role (unless a test scripted a one-shot or default
answer for the path, which wins); until then those paths keep the REST
role's plain default answers:

  directLogin, specialAccountLogin  the account name maps to a user id
                                    (configured, else a new one per name);
  login                             the user id and, when configured, its
                                    secret are checked (403 otherwise);
  refreshToken                      a new token, unless a kick is pending for
                                    the user id (its status and details are
                                    answered once) or the key proof failed
                                    (403);
  loginout                          the user's tokens are withdrawn.

Each login issues a fresh token and a fresh 32-byte per-account key. The key
travels encrypted the way the service does it: AES-256-ECB without padding
under SHA-256(rid text + ctimestamp text) of that very request, done here by
the openssl command-line tool so the kit's decryption is checked against an
independent implementation. The REST role is told the key (for the refresh
proof) and the token (for "atoken" checks).

Commands ({"role": "accounts", "cmd": ...}):
  config  {"enabled": true, "users": {name: uid}, "secrets": {uid: secret},
           "expire": s, "activated": n, "server_skew_ms": ms}
  kick    {"uid": u, "status": 868..871, "details": {...} or any JSON}
  state   -> {"tokens": {uid: token}, "keys": {uid: hex}, "issued": [...]}
"""

import hashlib
import json
import os
import subprocess
import threading
import time

FIRST_UID = 100000
DEFAULT_EXPIRE_S = 3600
TOKEN_BYTES = 16
KEY_BYTES = 32
STATUS_REFUSED = 403


def now_ms() -> int:
    return int(time.time() * 1000)


def encrypt_ikey(key: bytes, passphrase: str) -> str:
    aes_key = hashlib.sha256(passphrase.encode("utf-8")).hexdigest()
    out = subprocess.run(["openssl", "enc", "-aes-256-ecb", "-K", aes_key, "-nopad"],
                         input=key, capture_output=True, check=True).stdout
    return out.hex()


class AccountsRole:
    name = "accounts"

    def __init__(self, rest):
        self.rest = rest
        self.lock = threading.Lock()
        self.users = {}        # account name -> uid
        self.secrets = {}      # uid -> secret
        self.expire = DEFAULT_EXPIRE_S
        self.activated = 1
        self.server_skew_ms = 0
        self.kicks = {}        # uid -> (status, details)
        self.tokens = {}       # uid -> current token
        self.keys = {}         # uid -> key bytes
        self.issued = []       # every answer given, for the tests
        self.next_uid = FIRST_UID
        self.enabled = False

    def enable(self):
        if self.enabled:
            return
        self.enabled = True
        for path, fn in (("/AccountMgr/app/directLogin", self.login_by_name),
                         ("/AccountMgr/app/specialAccountLogin", self.login_by_name),
                         ("/AccountMgr/app/login", self.login_by_uid),
                         ("/AccountMgr/app/refreshToken", self.refresh),
                         ("/AccountMgr/app/loginout", self.logout)):
            self.rest.set_handler(path, fn)

    def start(self):
        return {}

    def stop(self):
        pass

    # ---- control ----
    def command(self, cmd):
        table = {"config": self.configure, "kick": self.kick, "state": self.state}
        fn = table.get(cmd.get("cmd"))
        if fn is None:
            raise ValueError("unknown accounts command %r" % cmd.get("cmd"))
        return fn(cmd)

    def configure(self, cmd):
        if cmd.get("enabled"):
            self.enable()
        with self.lock:
            if "users" in cmd:
                self.users = {str(k): int(v) for k, v in cmd["users"].items()}
            if "secrets" in cmd:
                self.secrets = {int(k): v for k, v in cmd["secrets"].items()}
            if "expire" in cmd:
                self.expire = int(cmd["expire"])
            if "activated" in cmd:
                self.activated = cmd["activated"]
            if "server_skew_ms" in cmd:
                self.server_skew_ms = int(cmd["server_skew_ms"])
        return {}

    def kick(self, cmd):
        with self.lock:
            self.kicks[int(cmd["uid"])] = (int(cmd["status"]), cmd.get("details"))
        return {}

    def state(self, _cmd):
        with self.lock:
            return {"tokens": {str(u): t for u, t in self.tokens.items()},
                    "keys": {str(u): k.hex() for u, k in self.keys.items()},
                    "issued": list(self.issued)}

    # ---- answers ----
    @staticmethod
    def body(rec):
        try:
            doc = json.loads(rec.get("body") or "null")
        except ValueError:
            return None
        return doc if isinstance(doc, dict) else None

    def issue(self, kind, uid, rid, ctimestamp):
        key = os.urandom(KEY_BYTES)
        token = os.urandom(TOKEN_BYTES).hex()
        with self.lock:
            old = self.tokens.get(uid)
            self.tokens[uid] = token
            self.keys[uid] = key
            expire, activated = self.expire, self.activated
            stimestamp = now_ms() + self.server_skew_ms
            self.issued.append({"kind": kind, "uid": uid, "token": token})
        self.tell_rest(uid, key, token, old)
        response = {"uid": uid, "atoken": token, "activated": activated, "expire": expire,
                    "stimestamp": stimestamp}
        if key is not None and rid is not None:
            response["ikey"] = encrypt_ikey(key, str(rid) + str(ctimestamp))
        return {"response": response}

    def tell_rest(self, uid, key, token, old_token):
        st = self.rest.state
        with st.lock:
            if key is not None:
                st.ikeys[uid] = key
            if old_token is not None:
                st.tokens.pop(old_token, None)
            if token is not None:
                st.tokens[token] = uid

    def login_by_name(self, rec, _ep):
        doc = self.body(rec)
        if doc is None or rec.get("errors"):
            return {"status": STATUS_REFUSED, "response": None}
        name = str(doc.get("accountId"))
        with self.lock:
            uid = self.users.get(name)
            if uid is None:
                uid = self.next_uid
                self.next_uid += 1
                self.users[name] = uid
        return self.issue(rec["endpoint"], uid, doc.get("rid"), doc.get("ctimestamp"))

    def login_by_uid(self, rec, _ep):
        doc = self.body(rec)
        if doc is None or rec.get("errors"):
            return {"status": STATUS_REFUSED, "response": None}
        uid = int(doc.get("uid", 0))
        with self.lock:
            want = self.secrets.get(uid)
        if want is not None and doc.get("secret") != want:
            return {"status": STATUS_REFUSED, "response": None}
        return self.issue("loginWithUid", uid, doc.get("rid"), doc.get("ctimestamp"))

    def refresh(self, rec, _ep):
        doc = self.body(rec)
        if doc is None:
            return {"status": STATUS_REFUSED, "response": None}
        uid = int(doc.get("uid", 0))
        with self.lock:
            kick = self.kicks.pop(uid, None)
        if kick is not None:
            with self.lock:
                old = self.tokens.pop(uid, None)
            self.tell_rest(uid, None, None, old)
            return {"status": kick[0], "response": kick[1]}
        if rec.get("errors"):
            return {"status": STATUS_REFUSED, "response": None}
        # The key stays; only the token is renewed.
        token = os.urandom(TOKEN_BYTES).hex()
        with self.lock:
            old = self.tokens.get(uid)
            self.tokens[uid] = token
            expire, activated = self.expire, self.activated
            stimestamp = now_ms() + self.server_skew_ms
            self.issued.append({"kind": "refreshTokenForUid", "uid": uid, "token": token})
        self.tell_rest(uid, None, token, old)
        return {"response": {"atoken": token, "activated": activated, "expire": expire,
                             "stimestamp": stimestamp}}

    def logout(self, rec, _ep):
        doc = self.body(rec)
        uid = int(doc.get("uid", 0)) if doc else 0
        with self.lock:
            old = self.tokens.pop(uid, None)
        self.tell_rest(uid, None, None, old)
        with self.lock:
            self.issued.append({"kind": "logoutForUid", "uid": uid})
        return {"response": {}}
