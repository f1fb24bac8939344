#!/usr/bin/python3
"""A NAT-PMP responder (RFC 6886) for tests, standing in for a home router.

    natpmp_responder.py --bind 127.0.0.1 [--port 5351] --external 10.64.0.1
                        [--first-port 40000]

It answers the public-address request (opcode 0) and UDP/TCP mapping
requests (opcodes 1 and 2) on one UDP socket, keeps a table of mappings per
(protocol, internal port), and prints one JSON line per event on standard
output, after a first line "READY {...}":

    {"event": "map" | "renew" | "delete", "proto": "udp", "internal": P,
     "external": E, "lifetime": L, "client": "ip:port"}
    {"event": "address", "client": "ip:port"}

A mapping request with lifetime 0 deletes the mapping (external port 0 in the
request and the answer, as the RFC says). Unknown versions get result 1,
unknown opcodes result 5. It runs until it is terminated.
"""
import argparse
import json
import socket
import struct
import time

VERSION = 0
OP_ADDRESS = 0
OP_MAP_UDP = 1
OP_MAP_TCP = 2
RESPONSE_BIT = 128
RESULT_OK = 0
RESULT_UNSUPPORTED_VERSION = 1
RESULT_UNSUPPORTED_OPCODE = 5
MAP_REQUEST_SIZE = 12


def emit(obj):
    print(json.dumps(obj, sort_keys=True), flush=True)


class Responder:
    def __init__(self, bind, port, external, first_port):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((bind, port))
        self.external = socket.inet_aton(external)
        self.start = time.monotonic()
        self.next_port = first_port
        self.table = {}  # (proto, internal) -> external

    def epoch(self):
        return int(time.monotonic() - self.start) & 0xFFFFFFFF

    def answer(self, data, client):
        who = "%s:%d" % client
        if len(data) < 2:
            return None
        version, op = data[0], data[1]
        if version != VERSION:
            return struct.pack("!BBHI", VERSION, RESPONSE_BIT | op, RESULT_UNSUPPORTED_VERSION, self.epoch())
        if op == OP_ADDRESS:
            emit({"event": "address", "client": who})
            return struct.pack("!BBHI", VERSION, RESPONSE_BIT, RESULT_OK, self.epoch()) + self.external
        if op not in (OP_MAP_UDP, OP_MAP_TCP):
            return struct.pack("!BBHI", VERSION, RESPONSE_BIT | op, RESULT_UNSUPPORTED_OPCODE, self.epoch())
        if len(data) < MAP_REQUEST_SIZE:
            return None
        _, internal, suggested, lifetime = struct.unpack("!HHHI", data[2:MAP_REQUEST_SIZE])
        proto = "udp" if op == OP_MAP_UDP else "tcp"
        key = (proto, internal)
        if lifetime == 0:
            self.table.pop(key, None)
            emit({"event": "delete", "proto": proto, "internal": internal, "external": 0, "lifetime": 0,
                  "client": who})
            external = 0
        else:
            if key in self.table:
                event = "renew"
            else:
                event = "map"
                self.table[key] = suggested or self.next_port
                self.next_port += 1
            external = self.table[key]
            emit({"event": event, "proto": proto, "internal": internal, "external": external,
                  "lifetime": lifetime, "client": who})
        return struct.pack("!BBHIHHI", VERSION, RESPONSE_BIT | op, RESULT_OK, self.epoch(), internal, external,
                           lifetime)

    def run(self):
        emit_ready = {"port": self.sock.getsockname()[1]}
        print("READY " + json.dumps(emit_ready), flush=True)
        while True:
            data, client = self.sock.recvfrom(1100)
            reply = self.answer(data, client)
            if reply is not None:
                self.sock.sendto(reply, client)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--bind", required=True)
    p.add_argument("--port", type=int, default=5351)
    p.add_argument("--external", required=True)
    p.add_argument("--first-port", type=int, default=40000)
    a = p.parse_args()
    Responder(a.bind, a.port, a.external, a.first_port).run()


if __name__ == "__main__":
    main()
