#!/usr/bin/env python3
"""The service's live rooms, spoken to over HTTPS with signed requests as a
kit sends them: the room's life from creation to its end, who may do what
with a room, the push and watch addresses, scripted reply codes, and that the
push key never shows in what the service keeps."""

import http.client
import json
import os
import ssl
import subprocess
import sys
import tempfile
import unittest
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from vrlsvc import signing  # noqa: E402
from vrlsvc.live_room import LiveRoomRole  # noqa: E402
from vrlsvc.rest_api import RestApiRole  # noqa: E402

APP, SECRET = "app-live", "live-app-secret"
OWNER, OTHER, VIEWER = 4001, 4002, 4003
TOKENS = {"tok-owner": OWNER, "tok-other": OTHER, "tok-viewer": VIEWER}
RTMP_BASE = "rtmp://127.0.0.1:19350/live"
WAIT_S = 5.0


def make_certificate(folder):
    cert, key = os.path.join(folder, "svc.pem"), os.path.join(folder, "svc.key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                    "-nodes", "-days", "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    return cert, key


def room_body(**overrides):
    body = {"title": "t", "details": "d", "startTime": 1000, "endTime": 4102444800000, "enablePlayback": True,
            "enableChat": True, "allowWatcherChat": False, "allowAnonymousChat": False, "messageNeedCheck": False,
            "foreign": False, "replayTranscode": False, "assistants": [], "enterpriseId": "",
            "resolutionType": "RESOLUTION_720P"}
    body.update(overrides)
    return {k: v for k, v in body.items() if v is not None}


class LiveRoomTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory()
        cls.cert, cls.key = make_certificate(cls.folder.name)

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def setUp(self):
        self.rest = RestApiRole("127.0.0.1", 0, self.cert, self.key)
        self.port = self.rest.start()["port"]
        self.live = LiveRoomRole(self.rest)
        self.rest.command({"cmd": "config", "apps": {APP: SECRET}, "tokens": TOKENS})
        self.live.command({"cmd": "config", "enabled": True, "rtmp_base": RTMP_BASE})
        self.tls = ssl.create_default_context(cafile=self.cert)

    def tearDown(self):
        self.rest.stop()

    # ---- a kit's requests ----
    def send(self, method, path, query, body=None, token="tok-owner", sign="query_body"):
        """Sends one signed request; answers (service status, response)."""
        raw_query = urllib.parse.urlencode(query)
        payload = signing.canonical_json(body).encode() if body is not None else b""
        if sign == "decoded_room":
            signed = ("appId=%s&roomId=%s" % (query[0][1], query[1][1])).encode()
        else:
            signed = raw_query.encode() + payload
        headers = {"Signature": signing.signature(signed, SECRET.encode()), "Content-Type": "application/json"}
        if token is not None:
            headers["atoken"] = token
        conn = http.client.HTTPSConnection("127.0.0.1", self.port, context=self.tls, timeout=WAIT_S)
        try:
            conn.request(method, path + "?" + raw_query, body=payload if method == "POST" else None,
                         headers=headers)
            reply = conn.getresponse()
            self.assertEqual(reply.status, 200, "HTTP status of %s" % path)
            doc = json.loads(reply.read())
        finally:
            conn.close()
        return doc["responseHeader"]["status"], doc.get("response")

    def post(self, path, body, token="tok-owner"):
        return self.send("POST", path, [("appId", APP)], body, token)

    def room_get(self, path, room, token="tok-owner"):
        return self.send("GET", path, [("appId", APP), ("roomId", room)], token=token, sign="decoded_room")

    def create(self, token="tok-owner", **overrides):
        status, resp = self.post("/live_server/lives/create", room_body(**overrides), token)
        self.assertEqual(status, 200, resp)
        return resp["roomId"]

    def init(self, room, token="tok-owner", width=1280, height=720):
        return self.post("/live_server/lives/init",
                         {"roomId": room, "width": width, "height": height, "liveFormat": 1}, token)

    def push_url(self, room, token="tok-owner"):
        return self.room_get("/live_server/lives/pushUrl", room, token)

    def watch(self, room, password="", token="tok-owner"):
        return self.post("/live_server/lives/watch", {"roomId": room, "password": password}, token)

    def end(self, room, token="tok-owner"):
        return self.room_get("/live_server/lives/stop", room, token)

    def status(self, room, live_status, token="tok-owner"):
        return self.post("/live_server/lives/updateStatus", {"roomId": room, "liveStatus": live_status}, token)

    def not_ended(self, token="tok-owner"):
        return self.send("GET", "/live_server/lives/allNotEnd", [("appId", APP)], token=token)

    def event(self, room, url, uid=OWNER, token="tok-owner"):
        return self.post("/clientlogfilemgr/report/event",
                         {"platform": "linux", "sdkVersion": "1", "roomId": room, "uid": uid, "countryCode": "1",
                          "url": url, "eventType": "LIVE_PUSH_START", "errCode": 0, "errMsg": "",
                          "reportTime": 1, "cpu": "x"}, token)

    def post_data(self, room, token="tok-owner"):
        return self.post("/live_server/live/report/postData",
                         {"roomId": room, "videoFPS": 25, "audioFPS": 47, "bitRate": 1500, "width": 1280,
                          "height": 720}, token)

    def room_state(self, room):
        return next(r for r in self.live.command({"cmd": "rooms"})["rooms"] if r["roomId"] == room)

    # ---- the room's life ----
    def test_room_from_creation_to_its_end(self):
        room = self.create()
        self.assertEqual(self.init(room, width=1282, height=722), (200, {}))
        status, resp = self.push_url(room)
        self.assertEqual(status, 200)
        key = self.live.command({"cmd": "stream_key", "room": room})["key"]
        stream = self.room_state(room)["stream"]
        self.assertEqual(resp, {"url": "%s/%s?key=%s" % (RTMP_BASE, stream, key), "width": 1282, "height": 722})
        self.assertEqual(self.watch(room), (200, {"pullUrls": ["%s/%s" % (RTMP_BASE, stream)]}))

        self.assertEqual(self.status(room, "INLIVE")[0], 200)
        status, rooms = self.not_ended()
        self.assertEqual(status, 200)
        self.assertEqual([(r["roomId"], r["creator"], r["status"], r["endTime"]) for r in rooms],
                         [(room, OWNER, "INLIVE", 4102444800000)])
        self.assertEqual(self.status(room, "SUSPEND")[0], 200)
        self.assertEqual(self.not_ended()[1][0]["status"], "SUSPEND")

        self.assertEqual(self.end(room), (200, {}))
        self.assertEqual(self.not_ended(), (200, []))
        self.assertEqual(self.room_state(room)["statuses"], ["INLIVE", "SUSPEND", "END"])
        # An ended room takes the push's closing reports but nothing else.
        self.assertEqual(self.post_data(room)[0], 200)
        for name, call in (("init", lambda: self.init(room)), ("push address", lambda: self.push_url(room)),
                           ("watch", lambda: self.watch(room)), ("status", lambda: self.status(room, "INLIVE")),
                           ("end again", lambda: self.end(room))):
            with self.subTest(name):
                self.assertEqual(call()[0], 410)

    def test_every_room_of_the_application_is_listed_in_creation_order(self):
        mine = self.create()
        theirs = self.create(token="tok-other")
        gone = self.create()
        self.end(gone)
        _, rooms = self.not_ended(token="tok-viewer")
        self.assertEqual([(r["roomId"], r["creator"]) for r in rooms], [(mine, OWNER), (theirs, OTHER)])

    # ---- who may do what ----
    def test_requests_are_refused_by_who_asks(self):
        room = self.create()
        self.init(room)
        self.rest.command({"cmd": "config", "expired_tokens": ["tok-viewer"]})
        cases = [
            # (what, request, service status)
            ("no login token", lambda: self.push_url(room, token=None), 607),
            ("empty login token", lambda: self.push_url(room, token=""), 867),
            ("unknown login token", lambda: self.init(room, token="tok-nobody"), 867),
            ("expired login token", lambda: self.watch(room, token="tok-viewer"), 867),
            ("init by another user", lambda: self.init(room, token="tok-other"), 403),
            ("push address of another user's room", lambda: self.push_url(room, token="tok-other"), 403),
            ("status of another user's room", lambda: self.status(room, "INLIVE", token="tok-other"), 403),
            ("end another user's room", lambda: self.end(room, token="tok-other"), 403),
            ("report on another user's room", lambda: self.post_data(room, token="tok-other"), 403),
            ("report in another user's name", lambda: self.event(room, "", uid=OTHER), 403),
            ("push address of no room", lambda: self.push_url("lr-none"), 404),
            ("report on no room", lambda: self.post_data("lr-none"), 404),
            ("a status the push never sends", lambda: self.status(room, "LIVE"), 400),
            ("a zero size", lambda: self.init(room, width=0), 400),
        ]
        for what, request, want in cases:
            with self.subTest(what):
                self.assertEqual(request()[0], want)
        state = self.room_state(room)
        self.assertEqual((state["status"], state["statuses"], state["reports"]), ("CREATED", [], []))

    def test_a_refreshed_token_keeps_the_users_rooms(self):
        room = self.create()
        self.init(room)
        self.rest.command({"cmd": "config", "tokens": {"tok-owner-2": OWNER, "tok-other": OTHER}})
        self.assertEqual(self.push_url(room)[0], 867)
        self.assertEqual(self.push_url(room, token="tok-owner-2")[0], 200)
        self.assertEqual(self.end(room, token="tok-owner-2")[0], 200)

    def test_the_token_list_without_the_user_refuses_every_operation(self):
        # Tokens are required to map to a user even when the REST role would
        # take any token: rooms belong to users.
        self.rest.command({"cmd": "config", "tokens": {}})
        self.assertEqual(self.post("/live_server/lives/create", room_body())[0], 867)
        self.assertEqual(self.not_ended()[0], 867)

    def test_watch_rules_of_a_room(self):
        open_room = self.create()
        pw_room = self.create(watchMode="PASSWORD", password="s3cret")
        listed = self.create(watchMode="DESIGNATED", allowWatchAccounts=[str(VIEWER)])
        cases = [
            # (room, password, token, service status)
            (open_room, "", "tok-viewer", 200),
            (pw_room, "s3cret", "tok-viewer", 200),
            (pw_room, "wrong", "tok-viewer", 403),
            (pw_room, "", "tok-viewer", 403),
            (pw_room, "", "tok-owner", 200),
            (listed, "", "tok-viewer", 200),
            (listed, "", "tok-other", 403),
            (listed, "", "tok-owner", 200),
            ("lr-none", "", "tok-viewer", 404),
        ]
        for room, password, token, want in cases:
            with self.subTest(room=room, password=password, token=token):
                self.assertEqual(self.watch(room, password, token)[0], want)

    def test_creation_refuses_watch_rules_and_sizes_it_cannot_read(self):
        cases = [
            ("password mode without password", {"watchMode": "PASSWORD"}),
            ("password without mode", {"password": "x"}),
            ("designated without accounts", {"watchMode": "DESIGNATED", "allowWatchAccounts": []}),
            ("accounts in a password room", {"watchMode": "PASSWORD", "password": "x", "allowWatchAccounts": ["1"]}),
            ("unknown mode", {"watchMode": "OPEN"}),
            ("unknown resolution", {"resolutionType": "RESOLUTION_4K"}),
            ("a member of the wrong type", {"startTime": "1000"}),
        ]
        for what, overrides in cases:
            with self.subTest(what):
                status, _ = self.post("/live_server/lives/create", room_body(**overrides))
                self.assertEqual(status, 400)
        self.assertEqual(self.live.command({"cmd": "rooms"})["rooms"], [])
        # A designated room may carry a password too, as the kit sends it.
        self.create(watchMode="DESIGNATED", allowWatchAccounts=["1"], password="x", resolutionType=None)

    # ---- the push server ----
    def test_without_a_push_server_the_addresses_are_refused(self):
        room = self.create()
        self.init(room)
        for base in ("", None):
            with self.subTest(base=base):
                self.live.command({"cmd": "config", "rtmp_base": base})
                self.assertEqual(self.push_url(room), (503, None))
                self.assertEqual(self.watch(room), (503, None))
        with self.assertRaises(ValueError):
            self.live.command({"cmd": "config", "rtmp_base": "http://127.0.0.1:8080/live"})

    def test_push_server_type_and_an_early_push_address(self):
        self.live.command({"cmd": "config", "push_server_type": "SRS_RECORD"})
        room = self.create()
        status, resp = self.push_url(room)
        self.assertEqual((status, resp["pushServerType"], resp["width"]), (200, "SRS_RECORD", 0))
        log = self.rest.command({"cmd": "requests"})["requests"]
        self.assertEqual(log[-1]["errors"], ["push address asked for before the room was initialised"])

    # ---- scripted reply codes ----
    def test_scripted_codes_come_back_as_often_as_asked_then_the_room_answers(self):
        cases = [
            # (operation, its request, status, times)
            ("pushUrl", lambda room: self.push_url(room), 867, 3),
            ("pushUrl", lambda room: self.push_url(room), 607, 2),
            ("pushUrl", lambda room: self.push_url(room), 0, 1),
            ("init", lambda room: self.init(room), 867, 2),
            ("init", lambda room: self.init(room), 500, 1),
            ("watch", lambda room: self.watch(room), 607, 1),
        ]
        for op, request, status, times in cases:
            with self.subTest(op=op, status=status, times=times):
                room = self.create()
                self.init(room)
                self.live.command({"cmd": "script", "op": op, "actions": [{"status": status}], "times": times})
                got = [request(room)[0] for _ in range(times + 1)]
                self.assertEqual(got, [status] * times + [200])
        with self.assertRaises(ValueError):
            self.live.command({"cmd": "script", "op": "nothing", "actions": [{"status": 867}]})

    # ---- the push key is a secret ----
    def test_the_push_key_never_shows_in_what_the_service_keeps(self):
        room = self.create()
        self.init(room)
        url = self.push_url(room)[1]["url"]
        key = self.live.command({"cmd": "stream_key", "room": room})["key"]
        self.assertIn(key, url)
        other = self.create()
        cases = [
            # (url the push reports, is it the room's push address)
            (url, True),
            (url.replace(key, "0" * len(key)), False),
            (url.split("?")[0], False),
            (self.room_state(other)["push_url"], False),
        ]
        for sent, matches in cases:
            with self.subTest(sent=sent):
                self.assertEqual(self.event(room, sent)[0], 200)
                self.assertEqual(self.room_state(room)["reports"][-1]["url_is_push_url"], matches)
        kept = json.dumps([self.rest.command({"cmd": "requests"}), self.live.command({"cmd": "rooms"})])
        self.assertNotIn(key, kept)
        self.assertIn("<key of %s>" % room, kept)


if __name__ == "__main__":
    unittest.main()
