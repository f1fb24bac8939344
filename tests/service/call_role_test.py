#!/usr/bin/env python3
"""The service's call signalling, spoken to over raw UDP sockets that log in
at a relay and send signal datagrams as kits do: session ids, forwarding,
the service's own signals, scripted peers and multiparty membership, each
checked against the protocol's field names, types, codes and times."""

import json
import os
import sys
import time
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from relay_fixture import WAIT_S, Endpoint, codec, compact  # noqa: E402
from vrlsvc import call_checks  # noqa: E402
from vrlsvc.call_role import CallRole  # noqa: E402
from vrlsvc.relay import RelayRole  # noqa: E402

WAIT_MS = int(WAIT_S * 1000)
ENVELOPE = {"c", "g", "f", "t", "s", "l", "ts", "id"}
A, B, C = 1001, 1002, 1003
PEER, PEER2 = 2002, 2003


def signal(g, f, t, s=0, o=None, i=None, c=1, l=40, sig_id=None, ts=None):
    p = {"c": c, "g": g, "f": f, "t": t, "s": s, "l": l, "ts": ts if ts is not None else int(time.time() * 1000),
         "id": sig_id or str(uuid.uuid4())}
    if o is not None:
        p["o"] = o
    if i is not None:
        p["i"] = i
    return p


class Kit:
    """A raw endpoint logged in at one relay as the user uid."""

    def __init__(self, test, uid, relay):
        self.uid = uid
        self.e = Endpoint(relay.port, test.scrambler)
        test.endpoints.append(self.e)
        body = compact({"rid": 1, "uuid": str(uuid.uuid4())}, sort=True).encode()
        self.e.send(codec.Message(200, uid, 0, 0, body))
        test.assertEqual(self.e.recv(skip=()).type, 201)

    def send(self, p):
        self.e.send(codec.Message(202, self.uid, -1, 0, compact(p).encode()))
        return p

    def send_text(self, text):
        self.e.send(codec.Message(202, self.uid, -1, 0, text.encode()))

    def recv(self, skip_types=()):
        """The next signal whose type is not in skip_types: (header, packet, text)."""
        while True:
            msg = self.e.recv(skip=(2, 201))
            if msg.type != 202:
                raise AssertionError("datagram of type %d, not a signal" % msg.type)
            text = msg.payload.decode()
            try:
                packet = json.loads(text)
            except ValueError:
                return msg, None, text
            if packet.get("g") not in skip_types:
                return msg, packet, text


class CallRoleTest(unittest.TestCase):
    def setUp(self):
        self.relays = RelayRole()
        self.relays.start()
        self.role = CallRole(self.relays)
        self.role.start()
        added = self.relays.command({"cmd": "add", "count": 2, "keyed": False})["relays"]
        self.relay = [self.relays.relays[r["id"]] for r in added]
        self.scrambler = codec.Scrambler(self.relays.table)
        self.endpoints = []

    def tearDown(self):
        for e in self.endpoints:
            e.close()
        self.role.stop()
        self.relays.stop()

    def cmd(self, **kw):
        return self.role.command(kw)

    def kit(self, uid, relay=0):
        return Kit(self, uid, self.relay[relay])

    def log(self, count=0, **flt):
        return self.cmd(cmd="signals", count=count, timeout_ms=WAIT_MS if count else 0, **flt)["signals"]

    def processed(self, p, count=1):
        """Waits until the role has handled count copies of the signal p."""
        got = self.log(count=count, dir="in", id=p["id"])
        self.assertGreaterEqual(len(got), count, "the role did not see %s" % p)
        return got

    def assert_service_envelope(self, p, g, to, sid):
        self.assertTrue(ENVELOPE <= set(p) - {"name"} <= ENVELOPE | {"o", "i"}, p)
        self.assertEqual((p["c"], p["g"], p["f"], p["t"], p["s"], p["l"]), (1, g, -1, to, sid, 40))
        self.assertEqual(uuid.UUID(p["id"]).version, 4)
        self.assertEqual(str(uuid.UUID(p["id"])), p["id"])
        self.assertLess(abs(p["ts"] - time.time() * 1000), WAIT_MS)

    def session_of(self, kit):
        p = kit.send(signal(2, kit.uid, -1))
        _, got, _ = kit.recv()
        self.assert_service_envelope(got, 3, kit.uid, got["s"])
        self.assertNotIn("o", got)
        self.assertNotIn("i", got)
        self.assertNotEqual(got["s"], 0)
        return got["s"], p

    # ---- session ids ----
    def test_sid_request_answered_once_per_sending_and_again_on_resend(self):
        self.cmd(cmd="config", repeat_window_ms=100)
        a = self.kit(A)
        sid, request = self.session_of(a)
        a.send(request)                      # a second copy at once (another relay's path)
        self.processed(request, 2)
        self.assertEqual(len(self.log(dir="out", g=3)), 1)
        self.assertLess(self.processed(request)[0]["seq"], self.log(dir="out", g=3)[0]["seq"],
                        "a signal's record comes before the answer it caused")
        time.sleep(0.15)                     # past the window: this copy is the 3-second re-send
        a.send(request)
        _, again, _ = a.recv()
        self.assertEqual((again["g"], again["s"]), (3, sid))
        self.assertNotEqual(again["id"], self.log(dir="out", g=3)[0]["packet"]["id"])
        copies = [r["copy"] for r in self.processed(request, 3)]
        self.assertEqual(copies, [0, 1, 2])
        self.cmd(cmd="config", answer_sid=False)
        late = a.send(signal(2, A, -1))
        self.processed(late)
        self.assertEqual(len(self.log(dir="out", g=3)), 2)
        self.assertEqual(len(self.cmd(cmd="sessions")["sessions"]), 1)

    def test_dropped_sid_request_is_a_lost_signal(self):
        a = self.kit(A)
        self.cmd(cmd="drop", match={"g": 2}, count=1)
        lost = a.send(signal(2, A, -1))
        a.send(lost)
        self.assertEqual([r["action"] for r in self.processed(lost, 2)], ["dropped", "dropped"])
        self.assertEqual(self.log(dir="out"), [])
        sid, _ = self.session_of(a)
        self.assertGreater(sid, 0)

    # ---- between two kits ----
    def test_one_to_one_call_between_two_kits(self):
        self.cmd(cmd="config", server_ring=True)
        a, b = self.kit(A), self.kit(B, relay=1)
        a_on_1 = self.kit(A, relay=1)        # the caller is logged in at both relays
        sid, _ = self.session_of(a)
        invite = signal(1, A, B, sid, o={"media": 2, "net": 100}, i={"relays": ["127.0.0.1:9"]})
        a_on_1.send(invite)
        _, got, text = b.recv()
        self.assertEqual(text, compact(invite))
        ring = [r for r in self.log(dir="out", count=1, g=5)]
        self.assert_service_envelope(ring[0]["packet"], 5, A, sid)
        self.assertEqual(set(ring[0]["relays"]), {0, 1})
        for g, sender, receiver, o, i in ((4, b, a_on_1, {"net": 100}, None), (6, b, a_on_1, None, None),
                                          (9, a_on_1, b, None, {"reason": {"code": 1101, "uid": A}})):
            p = sender.send(signal(g, sender.uid, receiver.uid, sid, o=o, i=i))
            _, got, _ = receiver.recv(skip_types=(3, 5))
            self.assertEqual(got, p)
            self.assertEqual(self.processed(p)[0]["errors"], [])
        view = self.cmd(cmd="sessions", session=sid)["sessions"][0]
        self.assertEqual((view["kind"], view["caller"], view["callee"], view["open"]),
                         ("one_to_one", A, B, False))

    def test_logged_in_users(self):
        self.kit(A)
        self.kit(A, relay=1)
        self.kit(B, relay=1)
        self.assertEqual(self.cmd(cmd="users")["users"], [{"uid": A, "relays": [0, 1]}, {"uid": B, "relays": [1]}])
        self.assertEqual(len(self.cmd(cmd="users", uid=C, timeout_ms=1)["users"]), 2)

    def test_signal_in_another_users_name_goes_nowhere(self):
        a, b = self.kit(A), self.kit(B)
        forged = a.send(signal(9, C, B, 77, i={"reason": {"code": 1101, "uid": C}}))
        rec = self.processed(forged)[0]
        self.assertEqual(rec["action"], "dropped")
        self.assertIn("not the registered sender", rec["errors"][0])
        self.assertTrue(b.e.quiet())

    # ---- what the service checks in a kit's signals ----
    def test_checks_of_signals_from_kits(self):
        relays = {"relays": ["1.2.3.4:5"]}
        state_sync = {"lastChangeTime": 1, "lastRelayChangeTime": 0, "relayPrior": [1], "priorLevel": 0,
                      "lastCustomTs": 0, "cseqIds": []}
        cases = [
            ("sid_request", signal(2, A, -1), None),
            ("sid_request with body", signal(2, A, -1, o={}), "carries \"o\""),
            ("sid_request to a user", signal(2, A, B), "not addressed to the service"),
            ("lifetime", signal(2, A, -1, l=30), "lifetime 30"),
            ("null option written out", dict(signal(6, A, B, 5), o=None), "present but null"),
            ("upper-case id", signal(6, A, B, 5, sig_id=str(uuid.uuid4()).upper()), "lower-case"),
            ("invite", signal(1, A, B, 5, o={"media": 1, "net": 100}, i=relays), None),
            ("invite with keys", signal(1, A, B, 5, o={"media": 1, "net": 100, "subType": 2},
                                        i={"relays": ["a:1", "b:2"], "pubkeys": ["", "K"]}), None),
            ("invite keys short", signal(1, A, B, 5, o={"media": 1, "net": 100},
                                         i={"relays": ["a:1", "b:2"], "pubkeys": ["K"]}), "differ in length"),
            ("invite without relays", signal(1, A, B, 5, o={"media": 1, "net": 100}, i={}), "\"relays\""),
            ("invite net text", signal(1, A, B, 5, o={"media": 1, "net": "100"}, i=relays), "\"net\""),
            ("multiparty invite", signal(1, A, -1, 5, o={"media": 1, "net": 100},
                                         i=dict(relays, op="invite", opsrc=A, members=[B])), None),
            ("multiparty invite opsrc", signal(1, A, -1, 5, o={"media": 1, "net": 100},
                                               i=dict(relays, op="invite", opsrc=B, members=[B])), "opsrc"),
            ("ring", signal(4, B, A, 5, o={"net": 100}), None),
            ("ring without net", signal(4, B, A, 5), "ring option"),
            ("accept", signal(6, B, A, 5), None),
            ("accept without session", signal(6, B, A, 0), "without session id"),
            ("calling time-out cancel before a session", signal(8, A, B, 0), None),
            ("end without body", signal(9, A, B, 0), None),
            ("end", signal(9, A, B, 5, i={"closeSession": True, "reason": {"code": 1100, "uid": A}}), None),
            ("end code text", signal(9, A, B, 5, i={"reason": {"code": "1100", "uid": A}}), "\"reason\""),
            ("busy with body", signal(10, B, A, 5, o={}), "carries"),
            ("kick", signal(20, A, -1, 5, i={"members": [B], "op": "kick", "opsrc": A}), None),
            ("member op verb", signal(20, A, -1, 5, i={"members": [B], "op": "remove", "opsrc": A}), "\"op\""),
            ("state_sync", signal(30, A, -1, 5, i=state_sync), None),
            ("state_sync short", signal(30, A, -1, 5, i={"lastChangeTime": 1}), "info keys"),
            ("state_sync prior", signal(30, A, -1, 5, i=dict(state_sync, relayPrior=[1.5])), "relayPrior"),
            ("recording", signal(24, A, -1, 5, i={"extargs": {"outputtype": "video_sep"},
                                                  "extname": "callrecorder"}), None),
            ("recording type", signal(24, A, -1, 5, i={"extargs": {"outputtype": "mp4"},
                                                       "extname": "callrecorder"}), "recording request"),
            ("custom signal", signal(7, A, B, 0, c=100, l=30, i={"any": 1}), None),
        ]
        for name, p, want in cases:
            with self.subTest(name):
                packet, errors = call_checks.check(compact(p))
                self.assertIsNotNone(packet)
                if want is None:
                    self.assertEqual(errors, [])
                else:
                    self.assertTrue(any(want in e for e in errors), errors)
        one_to_one_end = compact(signal(9, A, B, 5, i={"reason": {"code": 1100, "uid": A}}))
        self.assertIn("code 1100", call_checks.check(one_to_one_end, lambda sid: True)[1][0])
        self.assertEqual(call_checks.check(one_to_one_end, lambda sid: False)[1], [])
        self.assertEqual(call_checks.check("[1]"), (None, ["not a JSON object"]))
        # Through the role the findings land in the log.
        a = self.kit(A)
        bad = a.send(signal(2, A, -1, o={"x": 1}))
        self.assertIn("sid_request carries \"o\"", self.processed(bad)[0]["errors"])

    # ---- scripted peers ----
    def test_scripted_peer_answers_an_invitation_as_scripted(self):
        cases = [
            ({"on_invite": "accept"}, [4, 6]),
            ({"on_invite": "accept", "ring": False}, [6]),
            ({"on_invite": "reject", "answer_delay_ms": 50}, [4, 7]),
            ({"on_invite": "busy"}, [10]),
            ({"on_invite": "ring", "net": 50}, [4]),
            ({"on_invite": "silent"}, []),
            ({"on_invite": "accept", "hangup_after_ms": 50}, [4, 6, 9]),
        ]
        a = self.kit(A)
        for n, (settings, want) in enumerate(cases):
            with self.subTest(settings):
                uid = PEER + 10 * n
                self.cmd(cmd="peer_add", uid=uid, **settings)
                sid, _ = self.session_of(a)
                a.send(signal(1, A, uid, sid, o={"media": 1, "net": 100}, i={"relays": ["127.0.0.1:9"]}))
                got = [a.recv()[1] for _ in want]
                self.assertEqual([p["g"] for p in got], want)
                delay = settings.get("answer_delay_ms", 0)
                if delay and len(got) > 1:
                    sent = {r["packet"]["g"]: r["at_ms"] for r in self.log(count=2, dir="out", f=uid)}
                    self.assertGreaterEqual(sent[want[1]] - sent[want[0]], delay)
                for p in got:
                    self.assertEqual((p["f"], p["t"], p["s"], p["l"]), (uid, A, sid, 40))
                    self.assertEqual(call_checks.check(compact(p))[1], [])
                    if p["g"] == 4:
                        self.assertEqual(p["o"], {"net": settings.get("net", 100)})
                    elif p["g"] == 9:
                        self.assertEqual(p["i"], {"reason": {"code": 1101, "uid": uid}})
                    else:
                        self.assertNotIn("o", p)
                        self.assertNotIn("i", p)
                state = self.cmd(cmd="peer_state", uid=uid)
                end_state = {6: "incall", 4: "called"}.get(want[-1] if want else None, "idle")
                if settings.get("hangup_after_ms") or settings["on_invite"] == "silent":
                    end_state = "idle"
                self.assertEqual(state["state"], end_state)
                if settings["on_invite"] == "ring":
                    self.assertEqual(self.cmd(cmd="peer_act", uid=uid, act="reject")["state"], "idle")
                    self.assertEqual(a.recv()[1]["g"], 7)
                if end_state == "incall":
                    a.send(signal(9, A, uid, sid, i={"reason": {"code": 1101, "uid": A}}))
                    self.log(count=1, dir="in", t=uid, g=9)
                    self.assertEqual(self.cmd(cmd="peer_state", uid=uid)["state"], "idle")

    def test_scripted_peer_places_a_call_and_is_busy_for_a_second_one(self):
        a, b = self.kit(A), self.kit(B)
        self.cmd(cmd="peer_add", uid=PEER)
        sid = self.cmd(cmd="peer_call", uid=PEER, to=A, media=2)["session"]
        _, invite, _ = a.recv()
        addresses = ["127.0.0.1:%d" % r.port for r in self.relay]
        self.assertEqual({k: invite[k] for k in ("g", "f", "t", "s")}, {"g": 1, "f": PEER, "t": A, "s": sid})
        self.assertEqual(invite["o"], {"net": 100, "media": 2})
        self.assertEqual(invite["i"], {"relays": addresses})
        self.assertEqual(call_checks.check(compact(invite))[1], [])
        a.send(signal(4, A, PEER, sid, o={"net": 100}))
        a.send(signal(6, A, PEER, sid))
        self.log(count=1, dir="in", g=6)
        self.assertEqual(self.cmd(cmd="peer_state", uid=PEER)["state"], "incall")
        sid_b, _ = self.session_of(b)
        b.send(signal(1, B, PEER, sid_b, o={"media": 1, "net": 100}, i={"relays": addresses}))
        _, busy, _ = b.recv()
        self.assertEqual((busy["g"], busy["f"], busy["s"]), (10, PEER, sid_b))
        self.cmd(cmd="peer_act", uid=PEER, act="hangup")
        _, end, _ = a.recv()
        self.assertEqual((end["g"], end["i"]), (9, {"reason": {"code": 1101, "uid": PEER}}))
        self.assertEqual(self.cmd(cmd="sessions", session=sid)["sessions"][0]["open"], False)
        # An accept far off the kit's clock, for its clock check.
        self.cmd(cmd="peer_set", uid=PEER, on_invite="ring")
        sid2, _ = self.session_of(a)
        a.send(signal(1, A, PEER, sid2, o={"media": 1, "net": 100}, i={"relays": addresses}))
        self.assertEqual(a.recv()[1]["g"], 4)
        self.cmd(cmd="peer_act", uid=PEER, act="accept", ts_offset_ms=-1500)
        _, accept, _ = a.recv()
        self.assertEqual(accept["g"], 6)
        self.assertLess(accept["ts"], time.time() * 1000 - 1000)

    # ---- multiparty ----
    def test_multiparty_membership_kick_and_state_sync(self):
        a, b = self.kit(A), self.kit(B)
        self.cmd(cmd="peer_add", uid=PEER)
        sid, _ = self.session_of(a)
        body = {"op": "invite", "opsrc": A, "members": [B, PEER], "relays": ["127.0.0.1:9"], "pubkeys": ["K"]}
        a.send(signal(1, A, -1, sid, o={"media": 1, "net": 100}, i=body))
        _, invite_b, _ = b.recv()
        self.assert_service_envelope(invite_b, 1, B, sid)
        self.assertEqual((invite_b["o"], invite_b["i"]), ({"media": 1, "net": 100}, body))
        # The peer accepted at once: the caller hears the accept from the service, then the membership.
        _, accept, _ = a.recv()
        self.assert_service_envelope(accept, 6, A, sid)
        self.assertEqual(accept["i"], {"relays": ["127.0.0.1:9"], "pubkeys": ["K"], "media": 1})
        _, state, _ = a.recv()
        self.assert_service_envelope(state, 21, A, sid)
        self.assertEqual(state["i"]["states"], {str(A): {"state": 4, "i": 0}, str(PEER): {"state": 4, "i": 1}})
        first_change = state["i"]["lastChangeTime"]
        b.send(signal(6, B, -1, sid))
        states = [a.recv()[1], b.recv()[1]]
        for p in states:
            self.assertEqual(p["g"], 21)
            self.assertEqual(p["i"]["states"][str(B)], {"state": 4, "i": 2})
            self.assertGreater(p["i"]["lastChangeTime"], first_change)
        self.assertEqual(len(self.log(dir="out", g=6, f=-1)), 1, "only the first accept goes on to the caller")
        # A member state reached the peer as well.
        self.assertEqual([e["got"] for e in self.cmd(cmd="peer_state", uid=PEER)["events"]
                          if e.get("got") == "member_state"], ["member_state", "member_state"])
        # Inviting one more changes nobody's state yet.
        c = self.kit(C)
        states_before = len(self.log(dir="out", g=21))
        a.send(signal(20, A, -1, sid, i={"members": [C], "op": "invite", "opsrc": A}))
        _, invite_c, _ = c.recv()
        self.assertEqual((invite_c["f"], invite_c["i"]), (-1, dict(body, members=[C])))
        self.assertEqual(len(self.log(dir="out", g=21)), states_before)
        # A kick by a member: the kicked one hears the end with its index.
        a.send(signal(20, A, -1, sid, i={"members": [PEER], "op": "kick", "opsrc": A}))
        self.log(count=1, dir="out", t=PEER, g=9)
        end = self.log(dir="out", t=PEER, g=9)[0]["packet"]
        self.assertEqual(end["i"], {"idx": 1, "reason": {"code": 1100, "uid": A}})
        after_kick = a.recv()[1]
        self.assertEqual(after_kick["i"]["states"][str(PEER)], {"state": 0, "i": 1})
        self.assertEqual(self.cmd(cmd="peer_state", uid=PEER)["state"], "idle")
        b.recv()
        # A kick from someone outside the session changes nothing.
        refused = c.send(signal(20, C, -1, sid, i={"members": [A], "op": "kick", "opsrc": C}))
        self.assertEqual(self.processed(refused)[0]["action"], "refused")
        # State sync: the membership only when the member's time differs.
        current = after_kick["i"]["lastChangeTime"]
        sync = {"lastRelayChangeTime": 0, "relayPrior": [], "priorLevel": 0, "lastCustomTs": 0, "cseqIds": []}
        for theirs, with_states in ((current, False), (first_change, True)):
            p = b.send(signal(30, B, -1, sid, i=dict(sync, lastChangeTime=theirs)))
            self.assertEqual(self.processed(p)[0]["errors"], [])
            _, info, _ = b.recv()
            self.assert_service_envelope(info, 31, B, sid)
            self.assertEqual(info["i"]["lastChangeTime"], current)
            self.assertEqual("states" in info["i"], with_states)
        # Closing the session ends the call of every other member.
        a.send(signal(9, A, -1, sid, i={"closeSession": True, "reason": {"code": 1100, "uid": A}}))
        _, closed, _ = b.recv()
        self.assert_service_envelope(closed, 9, B, sid)
        self.assertEqual(closed["i"], {"closeSession": True, "reason": {"code": 1100, "uid": A}})
        self.assertFalse(self.cmd(cmd="sessions", session=sid)["sessions"][0]["open"])

    def test_one_to_one_call_grows_into_a_multiparty_call(self):
        a, b, c = self.kit(A), self.kit(B), self.kit(C)
        sid, _ = self.session_of(a)
        option, relays = {"media": 2, "net": 100}, {"relays": ["127.0.0.1:9"], "pubkeys": ["K"]}
        a.send(signal(1, A, B, sid, o=option, i=relays))
        b.recv()
        b.send(signal(6, B, A, sid))
        a.recv()
        a.send(signal(20, A, -1, sid, i={"members": [C], "op": "invite", "opsrc": A}))
        _, invite, _ = c.recv()
        self.assert_service_envelope(invite, 1, C, sid)
        self.assertEqual((invite["o"], invite["i"]), (option, dict(relays, op="invite", opsrc=A, members=[C])))
        both = {str(A): {"state": 4, "i": 0}, str(B): {"state": 4, "i": 1}}
        for kit in (a, b):
            _, state, _ = kit.recv()
            self.assertEqual((state["g"], state["i"]["states"]), (21, both))
        c.send(signal(6, C, -1, sid))
        for kit in (a, b, c):
            _, state, _ = kit.recv()
            self.assertEqual(state["i"]["states"], dict(both, **{str(C): {"state": 4, "i": 2}}))
        self.assertEqual(self.log(dir="out", g=6), [], "nobody is told of an accept in an answered call")
        # Only the parties of the call may sync its state.
        sync = {"lastChangeTime": 0, "lastRelayChangeTime": 0, "relayPrior": [], "priorLevel": 0,
                "lastCustomTs": 0, "cseqIds": []}
        stranger = self.kit(C + 1)
        p = stranger.send(signal(30, C + 1, -1, sid, i=sync))
        self.assertEqual(self.processed(p)[0]["action"], "refused")

    def test_lost_service_signals_and_custom_signal_times(self):
        a, b = self.kit(A), self.kit(B)
        self.cmd(cmd="peer_add", uid=PEER)
        self.cmd(cmd="members", session=55, add=[A, B, PEER], notify=False)
        self.cmd(cmd="drop", dir="out", match={"g": 9, "t": PEER})
        a.send(signal(20, A, -1, 55, i={"members": [PEER], "op": "kick", "opsrc": A}))
        self.assertEqual(self.log(count=1, dir="out", g=9)[0]["action"], "dropped")
        self.assertEqual(a.recv()[1]["i"]["states"][str(PEER)], {"state": 0, "i": 2})
        self.assertEqual([e["got"] for e in self.cmd(cmd="peer_state", uid=PEER)["events"]], ["member_state"])
        b.recv()
        # The service's state info names the time of the latest application signal it passed on.
        custom = a.send(signal(1, A, B, 0, c=100, l=30, i={"cseqId": 1}, ts=123456))
        self.assertEqual(b.recv()[1], custom)
        sync = {"lastChangeTime": 0, "lastRelayChangeTime": 0, "relayPrior": [], "priorLevel": 0,
                "lastCustomTs": 0, "cseqIds": []}
        b.send(signal(30, B, -1, 55, i=sync))
        _, info, _ = b.recv()
        self.assertEqual((info["g"], info["i"]["lastCustomTs"]), (31, 123456))
        self.assertIn("states", info["i"])
        with self.assertRaises(ValueError):
            self.cmd(cmd="drop", dir="both")

    def test_relay_change_after_a_malformed_one_and_a_flood_of_distinct_signals(self):
        a = self.kit(A)
        self.cmd(cmd="new_relays", session=66, to=A, info={"lastRelayChangeTime": 90, "newRelay": {"0": {}}})
        self.assertEqual(a.recv()[1]["i"]["newRelay"], {"0": {}})
        self.cmd(cmd="new_relays", session=66, to=A, relays=[{"address": "127.0.0.1:7", "pubkey": ""}])
        _, p, _ = a.recv()
        self.assertEqual(p["i"], {"lastRelayChangeTime": 91,
                                  "newRelay": {"0": {"address": "127.0.0.1:7", "pubkey": ""}}})
        flood = 300
        self.cmd(cmd="send", to=A, type=9, session=66, count=flood, **{"from": B})
        sent = self.log(dir="out", g=9, f=B)
        self.assertEqual(len({r["packet"]["id"] for r in sent}), flood)
        self.assertEqual({(r["action"], tuple(r["relays"])) for r in sent}, {("sent", (0,))})
        self.assertEqual(a.recv()[1]["id"], sent[0]["packet"]["id"])

    def test_joining_a_session_by_its_id(self):
        a, b = self.kit(A), self.kit(B)
        self.cmd(cmd="members", session=777, add=[A], notify=False)
        self.cmd(cmd="new_relays", session=777, to=A, relays=[{"address": "127.0.0.1:7", "pubkey": ""}],
                 lastRelayChangeTime=33)
        self.assertEqual(a.recv()[1]["g"], 32)
        b.send(signal(1, B, -1, 777, o={"media": 1, "net": 100, "subType": 2}, i={"relays": ["127.0.0.1:8"]}))
        _, accept, _ = b.recv()
        self.assert_service_envelope(accept, 6, B, 777)
        self.assertEqual(accept["i"], {"relays": ["127.0.0.1:8"], "lastRelayChangeTime": 33, "media": 1,
                                       "subType": 2})
        for kit in (a, b):
            _, state, _ = kit.recv()
            self.assertEqual(state["i"]["states"], {str(A): {"state": 4, "i": 0}, str(B): {"state": 4, "i": 1}})

    # ---- the service's own signals on command ----
    def test_service_signals_on_command(self):
        a = self.kit(A)
        pub = [{"address": "127.0.0.1:7", "pubkey": "02AB"}]
        cases = [
            ("member_state", {"session": 9, "to": A, "states": {str(A): {"state": 4, "i": 0}}, "lastChangeTime": 5},
             21, {"lastChangeTime": 5, "states": {str(A): {"state": 4, "i": 0}}}),
            ("state_info", {"session": 9, "to": A, "states": False, "lastCustomTs": 12, "missed_uuid": ["u"]},
             31, {"lastChangeTime": 0, "lastCustomTs": 12, "missed_uuid": ["u"]}),
            ("new_relays", {"session": 9, "to": A, "relays": pub, "lastRelayChangeTime": 40},
             32, {"lastRelayChangeTime": 40, "newRelay": {"0": pub[0]}}),
            ("new_relays", {"session": 9, "to": A, "info": {"lastRelayChangeTime": 41, "newRelay": {"1": {}}}},
             32, {"lastRelayChangeTime": 41, "newRelay": {"1": {}}}),
            ("server_ring", {"session": 9, "to": A}, 5, None),
        ]
        for name, keys, g, info in cases:
            with self.subTest(name):
                self.cmd(cmd=name, **keys)
                _, p, _ = a.recv()
                self.assert_service_envelope(p, g, A, 9)
                self.assertEqual(p.get("i"), info)
                self.assertNotIn("o", p)
        default = self.cmd(cmd="new_relays", session=9, to=A)
        _, p, _ = a.recv()
        self.assertEqual(p["i"]["lastRelayChangeTime"], default["lastRelayChangeTime"])
        self.assertEqual(p["i"]["newRelay"], {str(n): {"address": "127.0.0.1:%d" % r.port, "pubkey": ""}
                                              for n, r in enumerate(self.relay)})
        command = self.cmd(cmd="kit_command", to=A, type=103, info={"type": "all", "software": True})
        _, p, _ = a.recv()
        self.assertEqual(p, command["packet"])
        self.assertEqual((p["c"], p["g"], p["f"], p["t"], p["l"]), (1000, 103, -1, A, 30))
        forged = self.cmd(cmd="kit_command", to=A, type=101, info={"volume": 0.5}, **{"from": B})
        self.assertEqual(a.recv()[1]["f"], B, forged)
        self.cmd(cmd="send", to=A, raw="{\"c\":1")
        self.assertEqual(a.recv()[2], "{\"c\":1")
        sent = self.cmd(cmd="send", to=A, type=9, session=3, i={"reason": {"code": 1101, "uid": C}},
                        **{"from": C})
        self.assertEqual(sent["relays"], [0])
        self.assertEqual(a.recv()[1], sent["packet"])

    def test_time_stamps_follow_the_kits_clock_when_asked(self):
        a = self.kit(A)
        self.cmd(cmd="config", ts_mode="kit")
        behind = int(time.time() * 1000) - 3600 * 1000
        a.send(signal(2, A, -1, ts=behind))
        _, p, _ = a.recv()
        self.assertLess(abs(p["ts"] - behind), WAIT_MS)
        self.cmd(cmd="config", ts_mode="wall", ts_offset_ms=-5000)
        self.cmd(cmd="server_ring", session=p["s"], to=A)
        _, ring, _ = a.recv()
        self.assertLess(abs(ring["ts"] - (time.time() * 1000 - 5000)), WAIT_MS)
        with self.assertRaises(ValueError):
            self.cmd(cmd="config", ts_mode="server")


def self_signed(directory):
    """A throw-away certificate for the service's HTTPS role."""
    import datetime
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import ec
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(x509.oid.NameOID.COMMON_NAME, "localhost")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key()) \
        .serial_number(x509.random_serial_number()).not_valid_before(now - datetime.timedelta(days=1)) \
        .not_valid_after(now + datetime.timedelta(days=1)).sign(key, hashes.SHA256())
    paths = (os.path.join(directory, "svc.pem"), os.path.join(directory, "svc.key"))
    with open(paths[0], "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(paths[1], "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return paths


class ServiceProcessTest(unittest.TestCase):
    """The role as C++ tests reach it: one JSON command per line to the
    service process, one JSON answer per line back."""

    def setUp(self):
        import subprocess
        import tempfile
        self.dir = tempfile.TemporaryDirectory()
        cert, key = self_signed(self.dir.name)
        service = os.path.join(os.path.dirname(os.path.abspath(__file__)), "vrl_test_service.py")
        self.proc = subprocess.Popen([sys.executable, service, "--cert", cert, "--key", key],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.ready = self.proc.stdout.readline()
        self.endpoints = []

    def tearDown(self):
        for e in self.endpoints:
            e.close()
        self.proc.stdin.close()
        self.proc.wait(timeout=WAIT_S * 4)
        self.proc.stdout.close()
        self.dir.cleanup()

    def cmd(self, **kw):
        self.proc.stdin.write(json.dumps(kw) + "\n")
        self.proc.stdin.flush()
        answer = json.loads(self.proc.stdout.readline())
        self.assertTrue(answer.pop("ok"), answer)
        return answer

    def test_a_scripted_peer_calls_a_kit_through_the_service_process(self):
        self.assertTrue(self.ready.startswith("READY "), self.ready)
        self.assertEqual(json.loads(self.ready[6:])["call"], {"peers": 0})
        port = self.cmd(role="relay", cmd="add", count=1, keyed=False)["relays"][0]["port"]
        self.relay = type("R", (), {"port": port})
        self.scrambler = codec.Scrambler(codec.load_table())
        kit = Kit(self, A, self.relay)
        self.cmd(role="call", cmd="peer_add", uid=PEER, hangup_after_ms=0)
        sid = self.cmd(role="call", cmd="peer_call", uid=PEER, to=A, media=2)["session"]
        _, invite, _ = kit.recv()
        self.assertEqual((invite["g"], invite["f"], invite["s"], invite["o"]), (1, PEER, sid, {"net": 100, "media": 2}))
        kit.send(signal(6, A, PEER, sid))
        _, end, _ = kit.recv()
        self.assertEqual((end["g"], end["i"]), (9, {"reason": {"code": 1101, "uid": PEER}}))
        got = self.cmd(role="call", cmd="signals", dir="in", g=6, count=1, timeout_ms=WAIT_MS)["signals"]
        self.assertEqual((got[0]["action"], got[0]["errors"]), ("peer", []))
        self.assertFalse(self.cmd(role="call", cmd="sessions", session=sid)["sessions"][0]["open"])


if __name__ == "__main__":
    unittest.main()
