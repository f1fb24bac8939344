"""A user-space UDP impairment proxy (the kernel's netem is not available).

A proxy listens on a loopback port and forwards every datagram to its
target; each client address gets its own upstream socket, so the target sees
one source per client, and the target's answers travel back the same way.
Both directions are impaired with one seeded random stream: loss, a fixed
delay plus uniform jitter, duplication, and reordering (a chosen datagram is
held back `reorder_ms` longer so later ones overtake it). The same seed and
the same datagram order give the same decisions; delays are real time.

A rate limit (`rate_kbps` > 0) narrows each direction to a link of that many
kbit/s, counting IP and UDP headers: datagrams leave one after another at the
link's pace, and a datagram that would wait more than `queue_ms` in the
link's queue is dropped (tail drop, counted as "overflow"), as a router's
token bucket with a bounded queue does. The other impairments apply after
the link.

Role commands ("role": "impair"):
  add     target "host:port", seed, loss, delay_ms, jitter_ms, dup, reorder,
          reorder_ms -> {"id", "port"}
  set     id and any of the impairment keys
          rate_kbps, queue_ms
  stats   id -> {"forwarded", "dropped", "duplicated", "reordered",
          "overflow", "bytes_in"} per direction; "bytes_in" counts what
          arrived at the proxy (payload bytes), before any impairment
  remove  id
"""

import heapq
import random
import select
import socket
import threading
import time

PARAMS = ("loss", "delay_ms", "jitter_ms", "dup", "reorder", "reorder_ms", "rate_kbps", "queue_ms")
# Bytes a datagram costs on the link beyond its payload (IPv4 and UDP headers).
UDP_IP_OVERHEAD = 28
DEFAULT_QUEUE_MS = 200.0
# Kernel buffers large enough that the proxy's own pace loses nothing.
SOCKET_BUFFER = 4 * 1024 * 1024


def udp_socket(host):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, SOCKET_BUFFER)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, SOCKET_BUFFER)
    s.bind((host, 0))
    return s


class ImpairProxy:
    def __init__(self, target, host="127.0.0.1", seed=1, clock=time.monotonic, **params):
        self.target = target
        # Seconds, monotonic. A test that checks the link's pace passes a clock
        # it moves itself (and calls clock_moved), so how fast the proxy gets
        # to read a burst on a busy machine does not change what fits the queue.
        self.clock = clock
        self.host = host
        self.rng = random.Random(seed)
        self.loss = 0.0
        self.delay_ms = 0.0
        self.jitter_ms = 0.0
        self.dup = 0.0
        self.reorder = 0.0
        self.reorder_ms = 50.0
        self.rate_kbps = 0.0
        self.queue_ms = DEFAULT_QUEUE_MS
        # When each direction's link is next free (monotonic seconds).
        self.link_free = {"up": 0.0, "down": 0.0}
        self.set(**params)
        self.listen = udp_socket(host)
        self.port = self.listen.getsockname()[1]
        self.upstream = {}     # client addr -> socket toward the target
        self.clients = {}      # upstream socket fileno -> client addr
        self.lock = threading.Condition()
        self.queue = []        # (due, n, socket, bytes, addr)
        self.count = 0
        self.stats = {d: {"forwarded": 0, "dropped": 0, "duplicated": 0, "reordered": 0, "overflow": 0, "bytes_in": 0}
                      for d in ("up", "down")}
        self.running = True
        self.threads = [threading.Thread(target=self.receive_loop, daemon=True),
                        threading.Thread(target=self.send_loop, daemon=True)]
        for t in self.threads:
            t.start()

    def set(self, **params):
        for k, v in params.items():
            if k not in PARAMS:
                raise KeyError("unknown impairment %r" % k)
            setattr(self, k, float(v))

    def link_departure(self, direction, size, now):
        """When a datagram of `size` bytes has crossed the rate-limited link,
        or None when the link's queue is full. Called under the lock."""
        if self.rate_kbps <= 0:
            return now
        start = max(now, self.link_free[direction])
        if start - now > self.queue_ms / 1000.0:
            return None
        done = start + (size + UDP_IP_OVERHEAD) * 8 / (self.rate_kbps * 1000.0)
        self.link_free[direction] = done
        return done

    def schedule(self, direction, sock, data, addr):
        with self.lock:
            st = self.stats[direction]
            st["bytes_in"] += len(data)
            now = self.clock()
            sent = self.link_departure(direction, len(data), now)
            if sent is None:
                st["overflow"] += 1
                return
            if self.rng.random() < self.loss:
                st["dropped"] += 1
                return
            copies = 2 if self.rng.random() < self.dup else 1
            if copies == 2:
                st["duplicated"] += 1
            for _ in range(copies):
                delay = self.delay_ms + self.rng.uniform(-self.jitter_ms, self.jitter_ms)
                if self.rng.random() < self.reorder:
                    delay += self.reorder_ms
                    st["reordered"] += 1
                due = sent + max(0.0, delay) / 1000.0
                self.count += 1
                heapq.heappush(self.queue, (due, self.count, sock, data, addr, direction))
            self.lock.notify_all()

    def receive_loop(self):
        while self.running:
            socks = [self.listen] + list(self.upstream.values())
            try:
                ready, _, _ = select.select(socks, [], [], 0.2)
            except (OSError, ValueError):
                return
            for s in ready:
                try:
                    data, addr = s.recvfrom(65536)
                except OSError:
                    continue
                if s is self.listen:
                    up = self.upstream.get(addr)
                    if up is None:
                        up = udp_socket(self.host)
                        self.upstream[addr] = up
                        self.clients[up.fileno()] = addr
                    self.schedule("up", up, data, self.target)
                else:
                    self.schedule("down", self.listen, data, self.clients[s.fileno()])

    def send_loop(self):
        while True:
            with self.lock:
                while self.running and (not self.queue or self.queue[0][0] > self.clock()):
                    wait = self.queue[0][0] - self.clock() if self.queue else 0.2
                    self.lock.wait(max(0.0, min(wait, 0.2)))
                if not self.running:
                    return
                _, _, sock, data, addr, direction = heapq.heappop(self.queue)
                self.stats[direction]["forwarded"] += 1
            try:
                sock.sendto(data, addr)
            except OSError:
                pass

    def clock_moved(self):
        """The clock passed in was moved: send what has fallen due now."""
        with self.lock:
            self.lock.notify_all()

    def snapshot(self):
        with self.lock:
            return {d: dict(v) for d, v in self.stats.items()}

    def stop(self):
        with self.lock:
            self.running = False
            self.lock.notify_all()
        for t in self.threads:
            t.join(1.0)
        self.listen.close()
        for s in self.upstream.values():
            s.close()


def parse_addr(text):
    host, port = text.rsplit(":", 1)
    return host, int(port)


class ImpairRole:
    name = "impair"

    def __init__(self, host="127.0.0.1"):
        self.host = host
        self.proxies = {}
        self.next_id = 0

    def start(self):
        return {"proxies": 0}

    def stop(self):
        for p in self.proxies.values():
            p.stop()

    def command(self, cmd):
        c = cmd.get("cmd")
        if c == "add":
            params = {k: cmd[k] for k in PARAMS if k in cmd}
            p = ImpairProxy(parse_addr(cmd["target"]), self.host, cmd.get("seed", 1), **params)
            pid = self.next_id
            self.next_id += 1
            self.proxies[pid] = p
            return {"id": pid, "port": p.port}
        p = self.proxies[int(cmd["id"])]
        if c == "set":
            with p.lock:
                p.set(**{k: cmd[k] for k in PARAMS if k in cmd})
            return {}
        if c == "stats":
            return p.snapshot()
        if c == "remove":
            p.stop()
            del self.proxies[int(cmd["id"])]
            return {}
        raise ValueError("unknown impair command %r" % c)
