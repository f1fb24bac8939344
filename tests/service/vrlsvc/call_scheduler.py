"""One thread that runs delayed work of the call role (a peer's answer after
its delay, a hang-up after a call's length) in due order, under the role's
lock. stop() ends the thread; work still pending is dropped."""

import heapq
import itertools
import threading
import time


class Scheduler:
    def __init__(self, lock):
        self.lock = lock             # the role's lock, held while work runs
        self.cond = threading.Condition()
        self.heap = []
        self.order = itertools.count()
        self.running = True
        self.failures = []
        self.thread = threading.Thread(target=self.loop, name="call-scheduler", daemon=True)
        self.thread.start()

    def later(self, delay_ms, fn):
        due = time.monotonic() + max(0, delay_ms) / 1000.0
        with self.cond:
            heapq.heappush(self.heap, (due, next(self.order), fn))
            self.cond.notify()

    def clear(self):
        with self.cond:
            self.heap.clear()

    def loop(self):
        while True:
            with self.cond:
                while self.running and (not self.heap or self.heap[0][0] > time.monotonic()):
                    wait = self.heap[0][0] - time.monotonic() if self.heap else None
                    self.cond.wait(wait)
                if not self.running:
                    return
                _, _, fn = heapq.heappop(self.heap)
            try:
                with self.lock:
                    fn()
            except Exception as e:  # one failed answer must not end the others
                with self.cond:
                    self.failures.append("%s: %s" % (type(e).__name__, e))

    def stop(self):
        with self.cond:
            self.running = False
            self.heap.clear()
            self.cond.notify()
        self.thread.join()
