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

    def wait_counted(self, total):
        end = time.monotonic() + RECEIVE_WAIT_S
        while time.monotonic() < end:
            st = self.proxy.snapshot()["up"]
            if st["forwarded"] + st["overflow"] >= total:
                return st
            time.sleep(0.01)
        return self.proxy.snapshot()["up"]

    def test_burst_over_the_queue_loses_its_tail_and_the_rest_is_paced(self):
        self.proxy = ImpairProxy(self.sink.getsockname(), rate_kbps=RATE_KBPS, queue_ms=QUEUE_MS)
        start = time.monotonic()
        for i in range(BURST):
            self.client.sendto(bytes([i]) * PAYLOAD, ("127.0.0.1", self.proxy.port))
        st = self.wait_counted(BURST)
        all_left = time.monotonic() - start
        self.assertEqual(st["bytes_in"], BURST * PAYLOAD)
        self.assertGreater(st["overflow"], 0)
        self.assertEqual(st["forwarded"] + st["overflow"], BURST)
        self.receive(st["forwarded"])
        per_datagram_s = (PAYLOAD + UDP_IP_OVERHEAD) * 8 / (RATE_KBPS * 1000)
        # What fits the queue: its length in link time, plus the one on the link.
        self.assertLessEqual(st["forwarded"], int(QUEUE_MS / 1000 / per_datagram_s) + 2)
        # The link's pace is a floor: the proxy never lets them all go sooner.
        self.assertGreaterEqual(all_left, st["forwarded"] * per_datagram_s)

    def test_without_a_rate_nothing_overflows(self):
        self.proxy = ImpairProxy(self.sink.getsockname())
        for i in range(BURST):
            self.client.sendto(bytes([i]) * PAYLOAD, ("127.0.0.1", self.proxy.port))
        st = self.wait_counted(BURST)
        self.assertEqual((st["forwarded"], st["overflow"]), (BURST, 0))
        self.receive(BURST)


if __name__ == "__main__":
    unittest.main()
