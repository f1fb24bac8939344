"""A relay of the test service in this process and raw UDP endpoints that
speak the relay datagram to it, for the service's own tests."""

import json
import os
import socket
import sys
import unittest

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


class RelayFixture(unittest.TestCase):
    """One relay without key, and raw endpoints that speak to it."""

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
        before = self.received_count()
        tmp.send(codec.Message(13, uid, SESSION, 0, payload))
        got = self.cmd(cmd="received", count=before + 1, timeout_ms=int(WAIT_S * 1000))["received"]
        self.assertGreater(len(got), before, "the relay did not record the report")
        return tmp

    def received_count(self):
        return len(self.cmd(cmd="received")["received"])

    def last_received(self):
        return self.cmd(cmd="received")["received"][-1]
