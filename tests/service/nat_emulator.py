#!/usr/bin/python3
"""A user-space NAT between two network namespaces, for tests.

    nat_emulator.py --inside-netns NS --outside-netns WORLD
                    --inside-addr 10.11.0.2/24 --public-ip 10.1.1.1
                    --type full-cone|port-restricted|symmetric-sequential|
                           symmetric-random|open
                    [--lifetime-ms 30000] [--first-port 20000] [--seed 1]
                    [--tun nat0] [--events FILE]

The member behind the NAT lives in namespace NS. The emulator creates a TUN
device there with the member's address and makes it the default route, so
every IPv4 packet the member sends to another host arrives here. UDP packets
are translated: the emulator keeps a mapping from the member's endpoint
(and, for the symmetric types, the destination) to a port of its public
address and sends the payload from a UDP socket bound to that public
address and port in namespace WORLD. A datagram that arrives at a mapped
port is checked against the type's filter and written back into the TUN as
a rebuilt IPv4/UDP packet. Anything else (other protocols, fragments) is
dropped.

Types:
  full-cone             one mapping per inside endpoint; anyone may send to it.
  port-restricted       one mapping per inside endpoint; only an address and
                        port the member has sent to through it may answer.
  symmetric-sequential  one mapping per (inside endpoint, destination), ports
                        handed out one after another; only that destination
                        may answer.
  symmetric-random      the same with ports drawn at random.
  open                  no translation: the member's address is the public
                        address, every port maps to itself, nothing is
                        filtered (a host without NAT, routed through here).

Mappings (and a restricted cone's permissions with them) expire after
--lifetime-ms without traffic in either direction.

Events go as JSON lines to --events FILE (appended, flushed per line), or to
standard output when no file is named; standard output starts with a line
"READY {...}":

    {"event": "map", "inside": "ip:port", "dest": "ip:port" | null,
     "outside": "ip:port"}
    {"event": "expire", ... the same keys ..., "reason": "idle" | "flush"}

Standard input takes one JSON command per line; each is answered with a line
{"event": "answer", "cmd": ..., ...}:

    {"cmd": "mappings"}          the table ("mappings": [...]) and counters
    {"cmd": "flush"}             forgets every mapping (a NAT reboot)
    {"cmd": "block", "on": B}    drops every packet both ways while on (a link
                                 that went down); mappings stay
    {"cmd": "block", "on": B, "ip": A}
                                 the same for packets to and from address A
                                 only (one path beyond the NAT failed)
    {"cmd": "lifetime", "ms": N} changes the idle lifetime

The emulator exits when its input closes or on SIGTERM; the TUN device, and
with it the member's default route, goes with it.
"""
import argparse
import ctypes
import fcntl
import json
import os
import random
import selectors
import signal
import socket
import struct
import subprocess
import sys
import time

CLONE_NEWNET = 0x40000000
TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000
IPPROTO_UDP = 17
IPV4_HEADER = 20
UDP_HEADER = 8
DEFAULT_TTL = 64
FLAG_MORE_FRAGMENTS = 0x2000
FRAGMENT_OFFSET_MASK = 0x1FFF
MAX_PACKET = 65535
LOWEST_RANDOM_PORT = 1024
HIGHEST_PORT = 65535
SWEEP_INTERVAL_S = 0.2
TYPES = ("full-cone", "port-restricted", "symmetric-sequential", "symmetric-random", "open")


def emit(obj, out=None):
    out = out or sys.stdout
    out.write(json.dumps(obj, sort_keys=True) + "\n")
    out.flush()


def text(endpoint):
    return None if endpoint is None else "%s:%d" % endpoint


def enter_netns(path):
    """Moves this (single-threaded) process into the namespace at path."""
    libc = ctypes.CDLL(None, use_errno=True)
    fd = os.open(path, os.O_RDONLY)
    try:
        if libc.setns(fd, CLONE_NEWNET) != 0:
            err = ctypes.get_errno()
            raise OSError(err, "setns(%s): %s" % (path, os.strerror(err)))
    finally:
        os.close(fd)


def netns_path(name):
    return name if name.startswith("/") else "/run/netns/" + name


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    total = sum(struct.unpack("!%dH" % (len(data) // 2), data))
    while total >> 16:
        total = (total & 0xFFFF) + (total >> 16)
    return ~total & 0xFFFF


class Packet:
    """One IPv4/UDP packet: parsed from the TUN or built for it."""

    def __init__(self, src, dst, payload):
        self.src, self.dst, self.payload = src, dst, payload

    @staticmethod
    def parse(raw):
        """A Packet, or None for anything but a whole IPv4/UDP packet."""
        if len(raw) < IPV4_HEADER or raw[0] >> 4 != 4:
            return None
        ihl = (raw[0] & 0x0F) * 4
        total = struct.unpack_from("!H", raw, 2)[0]
        frag = struct.unpack_from("!H", raw, 6)[0]
        if ihl < IPV4_HEADER or total < ihl + UDP_HEADER or total > len(raw):
            return None
        if raw[9] != IPPROTO_UDP or frag & (FLAG_MORE_FRAGMENTS | FRAGMENT_OFFSET_MASK):
            return None
        sport, dport, ulen = struct.unpack_from("!HHH", raw, ihl)
        if ulen < UDP_HEADER or ihl + ulen > total:
            return None
        src = (socket.inet_ntoa(raw[12:16]), sport)
        dst = (socket.inet_ntoa(raw[16:20]), dport)
        return Packet(src, dst, bytes(raw[ihl + UDP_HEADER:ihl + ulen]))

    def build(self, ident):
        src_ip, dst_ip = socket.inet_aton(self.src[0]), socket.inet_aton(self.dst[0])
        ulen = UDP_HEADER + len(self.payload)
        pseudo = src_ip + dst_ip + struct.pack("!BBH", 0, IPPROTO_UDP, ulen)
        udp = struct.pack("!HHHH", self.src[1], self.dst[1], ulen, 0) + self.payload
        csum = checksum(pseudo + udp) or 0xFFFF  # 0 would mean "no checksum"
        udp = udp[:6] + struct.pack("!H", csum) + udp[8:]
        header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, IPV4_HEADER + ulen, ident & 0xFFFF, 0, DEFAULT_TTL,
                             IPPROTO_UDP, 0, src_ip, dst_ip)
        header = header[:10] + struct.pack("!H", checksum(header)) + header[12:]
        return header + udp


class Mapping:
    def __init__(self, inside, dest, sock, now):
        self.inside = inside          # the member's (ip, port)
        self.dest = dest              # symmetric types: the one destination; else None
        self.sock = sock              # bound to the public address and port
        self.outside = sock.getsockname()
        self.allowed = set()          # port-restricted: (ip, port) sent to
        self.last = now

    def describe(self):
        return {"inside": text(self.inside), "dest": text(self.dest), "outside": text(self.outside)}


class Nat:
    def __init__(self, args):
        self.type = args.type
        self.public_ip = args.public_ip
        self.lifetime = args.lifetime_ms / 1000.0
        self.next_port = args.first_port
        self.rng = random.Random(args.seed)
        self.blocked = False
        self.blocked_ips = set()      # outside addresses cut off
        self.ident = 0
        self.mappings = {}            # key -> Mapping
        self.by_sock = {}             # socket -> Mapping
        self.counters = {"out": 0, "in": 0, "filtered": 0, "unsendable": 0, "ignored": 0, "blocked": 0}
        self.sel = selectors.DefaultSelector()
        self.tun = None
        # A file nobody has to read: a test that reads nothing cannot stall
        # the NAT on a full pipe.
        self.events = open(args.events, "a") if args.events else None

    # ---- set-up --------------------------------------------------------------
    def open_tun(self, name, inside_addr, inside_netns, outside_netns):
        enter_netns(netns_path(inside_netns))
        self.tun = os.open("/dev/net/tun", os.O_RDWR)
        fcntl.ioctl(self.tun, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TUN | IFF_NO_PI))
        for cmd in (["ip", "addr", "add", inside_addr, "dev", name], ["ip", "link", "set", name, "up"],
                    ["ip", "route", "add", "default", "dev", name]):
            subprocess.run(cmd, check=True)
        # Every socket from here on belongs to the outside namespace.
        enter_netns(netns_path(outside_netns))
        os.set_blocking(self.tun, False)
        self.sel.register(self.tun, selectors.EVENT_READ, None)

    # ---- mappings ------------------------------------------------------------
    def key_of(self, inside, dest):
        return (inside, dest) if self.type.startswith("symmetric") else (inside, None)

    def bind(self, port):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        try:
            s.bind((self.public_ip, port))
        except OSError:
            s.close()
            return None
        s.setblocking(False)
        return s

    def allocate(self, inside):
        """A socket on a new public port, chosen the way the type does."""
        if self.type == "open":
            return self.bind(inside[1])
        span = HIGHEST_PORT - LOWEST_RANDOM_PORT + 1
        for _ in range(span):
            if self.type == "symmetric-random":
                port = self.rng.randint(LOWEST_RANDOM_PORT, HIGHEST_PORT)
            else:
                port = self.next_port
                self.next_port = self.next_port + 1 if self.next_port < HIGHEST_PORT else LOWEST_RANDOM_PORT
            s = self.bind(port)
            if s is not None:
                return s
        return None

    def mapping_for(self, inside, dest, now):
        key = self.key_of(inside, dest)
        m = self.mappings.get(key)
        if m is None:
            s = self.allocate(inside)
            if s is None:
                return None
            m = Mapping(inside, key[1], s, now)
            self.mappings[key] = m
            self.by_sock[s] = m
            self.sel.register(s, selectors.EVENT_READ, m)
            emit(dict(event="map", **m.describe()), self.events)
        return m

    def remove(self, m, reason):
        self.mappings.pop(self.key_of(m.inside, m.dest), None)
        self.by_sock.pop(m.sock, None)
        self.sel.unregister(m.sock)
        m.sock.close()
        emit(dict(event="expire", reason=reason, **m.describe()), self.events)

    def sweep(self, now):
        for m in [m for m in self.mappings.values() if now - m.last > self.lifetime]:
            self.remove(m, "idle")

    def accepts(self, m, source):
        if self.type in ("full-cone", "open"):
            return True
        if self.type == "port-restricted":
            return source in m.allowed
        return source == m.dest

    # ---- traffic ---------------------------------------------------------------
    def from_inside(self, now):
        while True:
            try:
                raw = os.read(self.tun, MAX_PACKET)
            except BlockingIOError:
                return
            if self.blocked:
                self.counters["blocked"] += 1
                continue
            p = Packet.parse(raw)
            if p is None:
                self.counters["ignored"] += 1
                continue
            if p.dst[0] in self.blocked_ips:
                self.counters["blocked"] += 1
                continue
            m = self.mapping_for(p.src, p.dst, now)
            if m is None:
                self.counters["unsendable"] += 1
                continue
            m.last = now
            m.allowed.add(p.dst)
            try:
                m.sock.sendto(p.payload, p.dst)
                self.counters["out"] += 1
            except OSError:
                self.counters["unsendable"] += 1

    def from_outside(self, m, now):
        while True:
            try:
                payload, source = m.sock.recvfrom(MAX_PACKET)
            except (BlockingIOError, InterruptedError):
                return
            except OSError:
                return  # an ICMP error queued on the socket
            if self.blocked or source[0] in self.blocked_ips:
                self.counters["blocked"] += 1
                continue
            if not self.accepts(m, source):
                self.counters["filtered"] += 1
                continue
            m.last = now
            self.ident += 1
            try:
                os.write(self.tun, Packet(source, m.inside, payload).build(self.ident))
                self.counters["in"] += 1
            except OSError:
                self.counters["unsendable"] += 1

    # ---- commands --------------------------------------------------------------
    def command(self, line):
        try:
            cmd = json.loads(line)
            name = cmd.get("cmd")
        except (ValueError, AttributeError):
            emit({"event": "answer", "cmd": None, "error": "not a JSON object"})
            return
        answer = {"event": "answer", "cmd": name}
        if name == "mappings":
            answer["mappings"] = [m.describe() for m in self.mappings.values()]
            answer["counters"] = dict(self.counters)
        elif name == "flush":
            for m in list(self.mappings.values()):
                self.remove(m, "flush")
        elif name == "block":
            on = bool(cmd.get("on", True))
            if "ip" in cmd:
                (self.blocked_ips.add if on else self.blocked_ips.discard)(str(cmd["ip"]))
            else:
                self.blocked = on
        elif name == "lifetime":
            self.lifetime = int(cmd["ms"]) / 1000.0
        else:
            answer["error"] = "unknown command"
        emit(answer)

    def run(self):
        self.sel.register(sys.stdin.fileno(), selectors.EVENT_READ, "stdin")
        pending = b""
        last_sweep = time.monotonic()
        while True:
            for key, _ in self.sel.select(SWEEP_INTERVAL_S):
                now = time.monotonic()
                if key.data == "stdin":
                    chunk = os.read(sys.stdin.fileno(), MAX_PACKET)
                    if not chunk:
                        return
                    pending += chunk
                    while b"\n" in pending:
                        line, pending = pending.split(b"\n", 1)
                        if line.strip():
                            self.command(line.decode("utf-8", "replace"))
                elif key.data is None:
                    self.from_inside(now)
                elif key.data.sock in self.by_sock:
                    self.from_outside(key.data, now)
            now = time.monotonic()
            if now - last_sweep >= SWEEP_INTERVAL_S:
                self.sweep(now)
                last_sweep = now


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--inside-netns", required=True)
    parser.add_argument("--outside-netns", required=True)
    parser.add_argument("--inside-addr", required=True, help="the member's address with prefix, e.g. 10.11.0.2/24")
    parser.add_argument("--public-ip", required=True)
    parser.add_argument("--type", required=True, choices=TYPES)
    parser.add_argument("--lifetime-ms", type=int, default=30000)
    parser.add_argument("--first-port", type=int, default=20000)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--tun", default="nat0")
    parser.add_argument("--events", help="file for the event lines (default: standard output)")
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    nat = Nat(args)
    nat.open_tun(args.tun, args.inside_addr, args.inside_netns, args.outside_netns)
    print("READY " + json.dumps({"type": args.type, "public_ip": args.public_ip, "inside": args.inside_addr,
                                 "tun": args.tun}, sort_keys=True), flush=True)
    nat.run()


if __name__ == "__main__":
    main()
