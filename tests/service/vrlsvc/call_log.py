"""The call role's signal log: one record per signal copy that reached a
relay and per signal the role sent, in order, searchable by the members of
the signal and waitable (a test waits for the record it needs instead of
sleeping). With a log file every record is also written as a JSON line."""

import json
import threading
import time

PACKET_FILTERS = ("c", "g", "f", "t", "s", "id", "name")
RECORD_FILTERS = ("dir", "relay", "action")


class SignalLog:
    def __init__(self):
        self.cond = threading.Condition()
        self.records = []
        self.file = None

    def set_file(self, path):
        with self.cond:
            if self.file is not None:
                self.file.close()
            self.file = open(path, "a", encoding="utf-8") if path else None

    def add(self, rec):
        """Appends rec; a record without "action" holds its place in the
        order but stays out of sight until settle() gives it one (a signal's
        record comes before the answers it causes)."""
        with self.cond:
            rec["seq"] = len(self.records)
            self.records.append(rec)
            self.written(rec)
        return rec

    def settle(self, rec, action):
        with self.cond:
            rec["action"] = action
            self.written(rec)

    def written(self, rec):
        if "action" not in rec:
            return
        if self.file is not None:
            self.file.write(json.dumps(rec) + "\n")
            self.file.flush()
        self.cond.notify_all()

    def clear(self):
        with self.cond:
            self.records.clear()

    @staticmethod
    def matches(rec, flt):
        if "action" not in rec or rec["seq"] < flt.get("since", 0):
            return False
        for key in RECORD_FILTERS:
            if key in flt and rec.get(key) != flt[key]:
                return False
        packet = rec.get("packet") or {}
        return all(packet.get(key) == flt[key] for key in PACKET_FILTERS if key in flt)

    def find(self, flt, count=0, timeout_ms=0):
        """The matching records, after waiting up to timeout_ms for count."""
        deadline = time.monotonic() + timeout_ms / 1000.0
        with self.cond:
            while True:
                found = [dict(r) for r in self.records if self.matches(r, flt)]
                left = deadline - time.monotonic()
                if len(found) >= count or left <= 0:
                    return found
                self.cond.wait(left)

    def stop(self):
        self.set_file(None)
