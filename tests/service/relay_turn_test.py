#!/usr/bin/env python3
"""The relays' side of the direct-path negotiation, spoken to over raw UDP
sockets on loopback: turn info (plain and compressed), turn sync, the
turn-sync report from a fresh port and the additions it brings, and the
request to register again."""

import gzip
import json
import os
import socket
import sys
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from vrlsvc import relay_codec as codec  # noqa: E402
from vrlsvc.relay import RelayRole  # noqa: E402

SESSION = 7001
WAIT_S = 5.0


def compact(value, sort=False):
    return json.dumps(value, separators=(",", ":"), sort_keys=sort)


class Endpoint:
    """One local UDP port that speaks the relay datagram."""

    def __init__(self, relay_port, scrambler):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.settimeout(WAIT_S)
        self.port = self.sock.getsockname()[1]
        self.relay = ("127.0.0.1", relay_port)
        self.scrambler = scrambler

    def send(self, msg):
        self.sock.sendto(self.scrambler.scramble(msg.encode()), self.relay)

    def recv(self, skip=(2,)):
        """The next datagram whose type is not in skip."""
        while True:
            wire, _ = self.sock.recvfrom(65536)
            msg, why = codec.decode(self.scrambler.unscramble(wire))
            if msg is None:
                raise AssertionError("undecodable datagram: %s" % why)
            if msg.type not in skip:
                return msg

    def quiet(self, wait_s=0.3):
        """True when nothing but registration answers arrives for wait_s."""
        self.sock.settimeout(wait_s)
        try:
            self.recv()
            return False
        except socket.timeout:
            return True
        finally:
            self.sock.settimeout(WAIT_S)

    def close(self):
        self.sock.close()


class RelayTurnTest(unittest.TestCase):
    def setUp(self):
        self.role = RelayRole()
        self.role.start()
        self.relay = self.role.command({"cmd": "add", "keyed": False})["relays"][0]["id"]
        self.port = self.role.relays[self.relay].port
        self.scrambler = codec.Scrambler(self.role.table)
        self.endpoints = []

    def tearDown(self):
        for e in self.endpoints:
            e.close()
        self.role.stop()

    def cmd(self, **kw):
        kw["relay"] = self.relay
        return self.role.command(kw)

    def endpoint(self):
        e = Endpoint(self.port, self.scrambler)
        self.endpoints.append(e)
        return e

    def member(self, uid, seq=1, inner="", tid=0):
        e = self.endpoint()
        self.register(e, uid, seq, inner, tid)
        return e

    def register(self, e, uid, seq=1, inner="", tid=0):
        body = compact({"innerIp": inner, "seq": seq}, sort=True).encode()
        e.send(codec.Message(1, uid, SESSION, 0, body, tid=tid))
        self.assertEqual(e.recv(skip=()).type, 2)

    def report(self, uid, sym, cone, raw=None):
        """A turn-sync report from a fresh local port, as a member sends it."""
        tmp = self.endpoint()
        payload = raw if raw is not None else compact({"Cone": cone, "Sym": sym}).encode()
        tmp.send(codec.Message(13, uid, SESSION, 0, payload))
        self.cmd(cmd="received", count=self.received_count() + 1, timeout_ms=5000)
        return tmp

    def received_count(self):
        return len(self.cmd(cmd="received")["received"])

    def last_received(self):
        return self.cmd(cmd="received")["received"][-1]

    # ---- turn info ----
    def test_turn_info_names_every_member_and_marks_the_registering_one(self):
        self.cmd(cmd="config", turn_info=True)
        a = self.member(11, seq=3, inner="10.0.0.2:4000", tid=1)
        first = a.recv()
        self.assertEqual((first.type, first.to, first.tid, first.flags), (5, SESSION, 1, 0))
        b = self.member(12, seq=5, tid=2)
        want = [{"Id": 11, "Seq": 3, "Udp": "127.0.0.1:%d" % a.port, "InnerIp": "10.0.0.2:4000"},
                {"Id": 12, "Seq": 5, "Udp": "127.0.0.1:%d" % b.port, "InnerIp": "", "C": True}]
        for e, tid in ((a, 1), (b, 2)):
            msg = e.recv()
            self.assertEqual((msg.type, msg.tid), (5, tid))
            self.assertEqual(json.loads(msg.payload), want)
        self.assertTrue(a.quiet() and b.quiet(), "no turn sync unless configured")

    def test_turn_info_compressed_as_configured_or_when_too_large(self):
        big_inner = "10.0.0.2:" + "4" * 5000
        cases = [("zlib", "", zlib.decompress), ("gzip", "", gzip.decompress),
                 ("", big_inner, zlib.decompress), ("", "", None)]
        for how, inner, inflate in cases:
            with self.subTest(compress=how, big=bool(inner)):
                self.cmd(cmd="config", turn_info=True, turn_info_compress=how)
                a = self.member(21, inner=inner)
                msg = a.recv()
                self.assertEqual(msg.type, 5)
                if inflate is None:
                    self.assertEqual(msg.flags & codec.FLAG_GZIP, 0)
                    text = msg.payload
                else:
                    self.assertEqual(msg.flags & codec.FLAG_GZIP, codec.FLAG_GZIP)
                    text = inflate(msg.payload)
                self.assertEqual(json.loads(text)[0]["InnerIp"], inner)
                self.cmd(cmd="forget", session=SESSION, uid=21)
        with self.assertRaises(ValueError):
            self.cmd(cmd="config", turn_info_compress="brotli")

    # ---- turn sync ----
    def test_turn_sync_follows_each_turn_info_round_when_configured(self):
        self.cmd(cmd="config", turn_info=True, turn_sync=True)
        a = self.member(31, tid=4)
        self.assertEqual([a.recv().type, a.recv().type], [5, 12])
        b = self.member(32)
        for e, tid in ((a, 4), (b, 0)):
            info, sync = e.recv(), e.recv()
            self.assertEqual((info.type, sync.type, sync.tid, sync.to, sync.payload), (5, 12, tid, SESSION, b""))
        sent = self.cmd(cmd="sent")["sent"]
        self.assertEqual([(s["type"], s["uid"]) for s in sent], [(5, 31), (12, 31), (5, 31), (5, 32), (12, 31), (12, 32)])

    def test_turn_sync_command_reaches_one_member_or_the_session(self):
        a, b = self.member(41, tid=3), self.member(42, tid=5)
        self.assertEqual(self.cmd(cmd="turn_sync", session=SESSION, uid=42)["sent_to"], [42])
        msg = b.recv()
        self.assertEqual((msg.type, msg.tid), (12, 5))
        self.assertTrue(a.quiet())
        self.assertEqual(sorted(self.cmd(cmd="turn_sync", session=SESSION)["sent_to"]), [41, 42])
        self.assertEqual((a.recv().type, b.recv().type), (12, 12))
        with self.assertRaises(KeyError):
            self.cmd(cmd="turn_sync", session=SESSION, uid=99)

    # ---- reports and additions ----
    def test_report_gives_cone_members_the_reporters_newest_address(self):
        sym, cone, other = self.member(51, tid=1), self.member(52, tid=2), self.member(53, tid=3)
        tmp = self.report(51, sym=[], cone=[52, 99])
        msg = cone.recv()
        self.assertEqual((msg.type, msg.tid, msg.to, msg.flags), (11, 2, SESSION, 0))
        self.assertEqual(json.loads(msg.payload), [{"Id": 51, "Ip": "127.0.0.1", "Port": tmp.port}])
        self.assertTrue(other.quiet() and sym.quiet() and tmp.quiet())
        rec = self.last_received()
        self.assertEqual((rec["type"], rec["report"], rec["errors"]), (13, {"Cone": [52, 99], "Sym": []}, []))
        self.assertEqual([a["to"] for a in rec["additions"]], [52])
        # The reporter is still reached where it registered, not at the fresh port.
        cone.send(codec.Message(20, 52, SESSION, 0, b"media"))
        self.assertEqual(sym.recv().payload, b"media")
        state = {m["uid"]: m for m in self.cmd(cmd="turn_state", session=SESSION)["members"]}
        self.assertEqual(state[51]["addr"], "127.0.0.1:%d" % sym.port)
        self.assertEqual(state[51]["report"]["addr"], "127.0.0.1:%d" % tmp.port)

    def test_symmetric_pair_is_matched_once_per_pair_of_reports(self):
        a, c, d = self.member(61, tid=1), self.member(62, tid=2), self.member(63)
        ta = self.report(61, sym=[62, 63], cone=[])
        self.assertTrue(a.quiet() and c.quiet(), "the peer has not reported yet")
        self.report(63, sym=[], cone=[])
        self.assertTrue(a.quiet() and d.quiet(), "a peer that does not name the reporter is no pair")
        tc = self.report(62, sym=[61], cone=[])
        pair = [{"Id": 62, "Ip": "127.0.0.1", "Port": tc.port}, {"Id": 61, "Ip": "127.0.0.1", "Port": ta.port}]
        for e, tid in ((c, 2), (a, 1)):
            msg = e.recv()
            self.assertEqual((msg.type, msg.tid), (11, tid))
            self.assertEqual(json.loads(msg.payload), pair)
        # A new report of one side alone pairs nothing; the other side's next one does.
        self.report(61, sym=[62], cone=[])
        self.assertTrue(a.quiet() and c.quiet())
        self.report(62, sym=[61], cone=[])
        self.assertEqual((a.recv().type, c.recv().type), (11, 11))

    def test_reports_that_cannot_be_used(self):
        a, b = self.member(71), self.member(72)
        cases = [
            ("spaced", b'{"Cone": [72], "Sym": []}', "body not compact with sorted keys", True),
            ("not a list", b'{"Cone":72,"Sym":[]}', "Cone is not an array of member ids", False),
            ("not json", b"Cone", "body is not JSON", False),
            ("array", b"[72]", "body is not a JSON object", False),
        ]
        for name, raw, error, used in cases:
            with self.subTest(name):
                self.report(71, sym=[], cone=[], raw=raw)
                self.assertIn(error, self.last_received()["errors"])
                if used:
                    self.assertEqual(b.recv().type, 11)
                self.assertTrue(b.quiet())
        # An unknown member is told so at the port it wrote from.
        tmp = self.report(79, sym=[], cone=[72])
        self.assertEqual(tmp.recv(skip=()).type, 4)
        self.assertTrue(b.quiet())
        # Without additions the report is only recorded.
        self.cmd(cmd="config", turn_additions=False)
        self.report(71, sym=[], cone=[72])
        self.assertEqual(self.last_received()["report"], {"Cone": [72], "Sym": []})
        self.assertTrue(b.quiet())

    # ---- registration changed ----
    def test_reg_change_on_command_and_when_a_member_moves(self):
        a, b = self.member(81, tid=6), self.member(82)
        self.cmd(cmd="reg_change", session=SESSION, uid=81)
        msg = a.recv()
        self.assertEqual((msg.type, msg.tid, msg.payload), (10, 6, b""))
        moved = self.endpoint()
        moved.send(codec.Message(20, 81, SESSION, 0, b"x"))
        self.assertEqual(b.recv().type, 20)
        self.assertTrue(moved.quiet(), "off by default")
        self.cmd(cmd="config", reg_change_on_move=True)
        again = self.endpoint()
        again.send(codec.Message(20, 81, SESSION, 0, b"y"))
        self.assertEqual(again.recv().type, 10)
        self.assertEqual(self.last_received()["answered"], "reg-change")
        again.send(codec.Message(20, 81, SESSION, 0, b"z"))
        self.assertEqual([b.recv().payload, b.recv().payload], [b"y", b"z"])
        self.assertTrue(again.quiet(), "the same address again is no move")
        with self.assertRaises(KeyError):
            self.cmd(cmd="reg_change", session=SESSION, uid=99)


if __name__ == "__main__":
    unittest.main()
