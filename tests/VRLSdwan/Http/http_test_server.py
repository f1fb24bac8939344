#!/usr/bin/env python3
"""Loopback HTTP(S) server for the HTTP layer's tests.

Usage: http_test_server.py --bind 127.0.0.1 --port 0 [--cert C --key K]
                           [--routes JSON]

Prints "READY <port>" once it listens, then one line per request:
  REQ <method> <path?query> host=<Host> atoken=<value or -> ua=<User-Agent>
before it answers. Routes map a path (with its query, or without) or "*"
to {"status", "body", "headers", "delay", "kind"}; kind "upload" checks a
multipart body (see check_upload) and answers its findings as JSON, kind
"echo" answers the request's method, path and headers as JSON.
"""
import argparse
import hashlib
import json
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

BODY_TIMEOUT = 5.0
EXTRA_BYTES_WAIT = 0.2


def parse_multipart(body, boundary):
    """Strict reading of multipart/form-data: every delimiter and header
    line must be exactly where RFC 7578 puts it. Returns (parts, error)."""
    delim = b"--" + boundary
    if not body.startswith(delim + b"\r\n"):
        return None, "body does not start with the boundary"
    closing = b"\r\n" + delim + b"--\r\n"
    if not body.endswith(closing):
        return None, "body does not end with the closing boundary"
    inner = body[len(delim) + 2:len(body) - len(closing)]
    parts = []
    for raw in inner.split(b"\r\n" + delim + b"\r\n"):
        head, sep, content = raw.partition(b"\r\n\r\n")
        if not sep:
            return None, "part without header end"
        headers = {}
        for line in head.split(b"\r\n"):
            name, colon, value = line.partition(b":")
            if not colon:
                return None, "bad part header line"
            headers[name.strip().lower().decode()] = value.strip().decode()
        disp = headers.get("content-disposition", "")
        fields = {}
        for item in disp.split(";")[1:]:
            k, _, v = item.strip().partition("=")
            fields[k] = v.strip('"')
        parts.append({
            "name": fields.get("name", ""),
            "filename": fields.get("filename", ""),
            "content_type": headers.get("content-type", ""),
            "size": len(content),
            "sha256": hashlib.sha256(content).hexdigest(),
        })
    return parts, None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, fmt, *args):
        pass

    def setup(self):
        super().setup()
        if isinstance(self.request, ssl.SSLSocket):
            self.request.do_handshake()

    def route(self):
        routes = self.server.routes
        bare = self.path.split("?", 1)[0]
        return routes.get(self.path) or routes.get(bare) or routes.get("*")

    def read_body(self):
        length = int(self.headers.get("Content-Length", "0") or 0)
        self.connection.settimeout(BODY_TIMEOUT)
        data = b""
        try:
            while len(data) < length:
                chunk = self.rfile.read(length - len(data))
                if not chunk:
                    break
                data += chunk
        except (socket.timeout, OSError):
            pass
        extra = False
        try:
            self.connection.settimeout(EXTRA_BYTES_WAIT)
            extra = len(self.rfile.read1(1)) > 0 if hasattr(self.rfile, "read1") else False
        except (socket.timeout, OSError, ValueError):
            pass
        return length, data, extra

    def answer(self, status, body, headers=None):
        data = body.encode() if isinstance(body, str) else body
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        if status not in (204, 304):
            self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if status not in (204, 304):
            self.wfile.write(data)

    def handle_any(self):
        print("REQ %s %s host=%s atoken=%s ua=%s" % (
            self.command, self.path, self.headers.get("Host", "-"),
            self.headers.get("atoken", "-"), self.headers.get("User-Agent", "-")), flush=True)
        r = self.route()
        declared, body, extra = self.read_body()
        if r is None:
            self.answer(404, "no route")
            return
        if r.get("delay"):
            time.sleep(float(r["delay"]))
        kind = r.get("kind", "")
        if kind == "upload":
            ctype = self.headers.get("Content-Type", "")
            boundary = ctype.partition("boundary=")[2].encode()
            parts, error = parse_multipart(body, boundary) if boundary else (None, "no boundary")
            result = {"declared": declared, "received": len(body), "extra": extra,
                      "content_type": ctype, "parts": parts, "error": error}
            self.answer(200, json.dumps(result), {"Content-Type": "application/json"})
            return
        if kind == "echo":
            result = {"method": self.command, "path": self.path,
                      "headers": {k: v for k, v in self.headers.items()}, "body": body.decode("latin-1")}
            self.answer(200, json.dumps(result), {"Content-Type": "application/json"})
            return
        self.answer(int(r.get("status", 200)), r.get("body", ""), r.get("headers"))

    do_GET = handle_any
    do_POST = handle_any


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        # Refused handshakes and dropped clients are part of the tests.
        pass


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bind", default="127.0.0.1")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--cert")
    ap.add_argument("--key")
    ap.add_argument("--routes", default="{}")
    args = ap.parse_args()

    family = socket.AF_INET6 if ":" in args.bind else socket.AF_INET
    Server.address_family = family
    srv = Server((args.bind, args.port), Handler)
    srv.routes = json.loads(args.routes)
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True, do_handshake_on_connect=False)
    print("READY %d" % srv.server_address[1], flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    main()
