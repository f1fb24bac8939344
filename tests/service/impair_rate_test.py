#!/usr/bin/env python3
"""The impairment proxy's rate limit: a burst larger than the link's queue
loses its tail, and what passes leaves no faster than the link's rate."""

import os
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from vrlsvc.impair import UDP_IP_OVERHEAD, ImpairProxy  # noqa: E402

PAYLOAD = 1000
BURST = 60
RATE_KBPS = 400.0
QUEUE_MS = 100.0
RECEIVE_WAIT_S = 5.0


class SettableClock:
    """Monotonic seconds that move only when the test sets them."""

    def __init__(self, now=100.0):
        self.now = now

    def __call__(self):
        return self.now


class ImpairRateTest(unittest.TestCase):
    def setUp(self):
        self.sink = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sink.bind(("127.0.0.1", 0))
        self.sink.settimeout(RECEIVE_WAIT_S)
        self.client = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.client.bind(("127.0.0.1", 0))

    def tearDown(self):
        self.proxy.stop()
        self.sink.close()
        self.client.close()

    def receive(self, expected):
        for _ in range(expected):
            self.sink.recvfrom(65536)

    def wait_for(self, done):
        """The up direction's counts once `done` holds for them, or the last
        counts when RECEIVE_WAIT_S passed first."""
        end = time.monotonic() + RECEIVE_WAIT_S
        while time.monotonic() < end:
            st = self.proxy.snapshot()["up"]
            if done(st):
                return st
            time.sleep(0.01)
        return self.proxy.snapshot()["up"]

    def wait_counted(self, total):
        return self.wait_for(lambda st: st["forwarded"] + st["overflow"] >= total)

    def test_burst_over_the_queue_loses_its_tail_and_the_rest_is_paced(self):
        # The link runs on a clock the test moves: the whole burst reaches the
        # link at one instant however slowly a busy machine lets the proxy read
        # it, and each step shows what the link's pace lets go by then.
        clock = SettableClock()
        self.proxy = ImpairProxy(self.sink.getsockname(), rate_kbps=RATE_KBPS, queue_ms=QUEUE_MS, clock=clock)
        start = clock.now
        for i in range(BURST):
            self.client.sendto(bytes([i]) * PAYLOAD, ("127.0.0.1", self.proxy.port))
        st = self.wait_for(lambda st: st["bytes_in"] >= BURST * PAYLOAD)
        self.assertEqual(st["bytes_in"], BURST * PAYLOAD)
        per_datagram_s = (PAYLOAD + UDP_IP_OVERHEAD) * 8 / (RATE_KBPS * 1000)
        # What fits the queue: the one on the link and those that wait at most
        # the queue's length in link time behind it.
        admitted = int(QUEUE_MS / 1000 / per_datagram_s) + 1
        self.assertEqual(st["overflow"], BURST - admitted)
        # The link's pace: by each half step one more has crossed, none sooner.
        for crossed in range(admitted + 1):
            clock.now = start + (crossed + 0.5) * per_datagram_s
            self.proxy.clock_moved()
            st = self.wait_for(lambda st, n=crossed: st["forwarded"] >= n)
            self.assertEqual(st["forwarded"], crossed)
        self.receive(admitted)

    def test_without_a_rate_nothing_overflows(self):
        self.proxy = ImpairProxy(self.sink.getsockname())
        for i in range(BURST):
            self.client.sendto(bytes([i]) * PAYLOAD, ("127.0.0.1", self.proxy.port))
        st = self.wait_counted(BURST)
        self.assertEqual((st["forwarded"], st["overflow"]), (BURST, 0))
        self.receive(BURST)


if __name__ == "__main__":
    unittest.main()
