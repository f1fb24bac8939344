#!/usr/bin/env python3
"""Uplink reports of the test relays: counted per member and window, appended
once per window to a datagram delivered to that member, in the 22-byte
message-extra form."""

import os
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from relay_fixture import SESSION, RelayFixture, codec  # noqa: E402
from vrlsvc import relay_uplink as uplink  # noqa: E402

# Longer than the 1 ms window the tests configure, so the window is due.
PAST_WINDOW_S = 0.01


def parse_extra(extra):
    """The report of a 22-byte extra entry, or fails."""
    kind, length = struct.unpack_from(">BH", extra)
    assert (kind, length, len(extra)) == (1, 19, 22), extra.hex()
    names = ("type", "tid", "relayField1", "relayField2", "bandwidth", "expected", "received", "sentTime",
             "holdCode")
    return dict(zip(names, struct.unpack_from(">BBIHIhhHB", extra, 3)))


class RelayUplinkTest(RelayFixture):
    def media(self, e, uid, tseq, sent_time=0, type_=20, extra=b""):
        e.send(codec.Message(type_, uid, SESSION, 0, b"m" * 100, extra, tseq=tseq, sent_time=sent_time))

    def test_report_once_per_window_on_forwarded_messages_and_keepalives(self):
        self.cmd(cmd="config", up_report_ms=1, up_report_fields=[0xA1B2C3D4, 0x5566])
        a, b = self.member(91, tid=3), self.member(92)
        # Pairs 10 and 11 whole, 12 lost, 13 half: 5 of 8.
        for tseq, sent in ((10, 100), (10, 100), (11, 140), (11, 140), (13, 220)):
            self.media(a, 91, tseq, sent)
        for _ in range(5):
            self.assertEqual(b.recv().extra, b"")
        time.sleep(PAST_WINDOW_S)
        self.media(b, 92, 1)
        msg = a.recv()
        self.assertEqual(msg.flags & codec.FLAG_EXTRA, codec.FLAG_EXTRA)
        r = parse_extra(msg.extra)
        self.assertEqual((r["type"], r["tid"], r["relayField1"], r["relayField2"]), (2, 3, 0xA1B2C3D4, 0x5566))
        self.assertEqual((r["expected"], r["received"], r["sentTime"]), (8, 5, 220))
        self.assertGreater(r["bandwidth"], 0)
        self.assertLessEqual(r["holdCode"], uplink.HOLD_CODE_MAX)
        # The window closed: the next delivery carries none until A sends again.
        self.media(b, 92, 2)
        self.assertEqual(a.recv().extra, b"")
        # A message that has an extra of its own keeps it; the report waits.
        self.media(a, 91, 14)
        b.recv()
        time.sleep(PAST_WINDOW_S)
        self.media(b, 92, 3, extra=b"\x09\x00\x01\x00")
        self.assertEqual(a.recv().extra, b"\x09\x00\x01\x00")
        # A keep-alive answer from the relay carries it too.
        a.send(codec.Message(0, 91, SESSION, 0, b""))
        r = parse_extra(a.recv().extra)
        self.assertEqual((r["expected"], r["received"]), (2, 1))
        sent = [s for s in self.cmd(cmd="sent")["sent"] if "up_report" in s and s["uid"] == 91]
        self.assertEqual([(s["type"], s["up_report"]["received"]) for s in sent], [(20, 5), (0, 1)])

    def test_reports_are_off_by_default_and_count_only_stream_messages(self):
        a, b = self.member(93), self.member(94)
        self.media(a, 93, 1)
        b.recv()
        time.sleep(PAST_WINDOW_S)
        self.media(b, 94, 1)
        self.assertEqual(a.recv().extra, b"", "off by default")
        self.cmd(cmd="config", up_report_ms=1)
        self.media(a, 93, 2, type_=40)      # a report to the relay, not stream
        self.media(a, 93, 3, type_=32)      # a retransmission request
        b.recv()
        time.sleep(PAST_WINDOW_S)
        self.media(b, 94, 2)
        self.assertEqual(a.recv().extra, b"")

    def test_window_arithmetic(self):
        cases = [  # tseqs, expected
            ([65534, 65535, 0, 1], 8),
            ([5, 3, 4], 6),
            ([7], 2),
        ]
        for tseqs, expected in cases:
            with self.subTest(tseqs=tseqs):
                w = uplink.UplinkReporter()
                w.configure({"up_report_ms": 1})
                for t in tseqs:
                    w.count((1, 2), codec.Message(20, tseq=t), 100, 1000)
                r = w.take((1, 2), 0, 1001)
                self.assertEqual((r["expected"], r["received"]), (expected, len(tseqs)))
                self.assertIsNone(w.take((1, 2), 0, 1002))
        hold = [(0, 0), (200, 200), (201, 201), (210, 201), (220, 202), (750, 255), (5000, 255)]
        for ms, code in hold:
            with self.subTest(hold_ms=ms):
                self.assertEqual(uplink.hold_code(ms), code)

    def test_pairs_measure_the_link_not_the_sender(self):
        # Two messages of 1000 wire bytes each (header overhead included),
        # each arriving twice, 4 ms apart: every copy meets its twin 8 ms and
        # 2000 bytes later, a 2000 kbit/s link, though the window's mean rate
        # over its second is 32 kbit/s.
        arrivals = [(1, 0.000), (2, 0.004), (1, 0.008), (2, 0.012)]
        wire = 1000 - uplink.UDP_IP_OVERHEAD
        cases = [("pairs", arrivals, 2000), ("rate", arrivals, 32),
                 ("pairs", [(1, 0.0), (2, 0.004)], 16)]   # no twin: the mean rate
        for mode, seen, kbps in cases:
            with self.subTest(mode=mode, messages=len(seen)):
                w = uplink.UplinkReporter()
                w.configure({"up_report_ms": 1, "up_report_bandwidth": mode})
                for tseq, at in seen:
                    w.clock = lambda at=at: 100.0 + at
                    w.count((1, 2), codec.Message(20, tseq=tseq), wire, 1000)
                self.assertEqual(w.take((1, 2), 0, 2000)["bandwidth"], kbps)
        with self.assertRaises(ValueError):
            uplink.UplinkReporter().configure({"up_report_bandwidth": "guess"})


if __name__ == "__main__":
    unittest.main()
