#!/usr/bin/env python3
"""A hostile HTTP server for the client's bound tests: one misbehaviour per
run, on plain TCP.

Usage: hostile_http_server.py --mode MODE [--bind 127.0.0.1] [--port 0]
       [--cert C --key K]
Prints "READY <port>" once it listens. Every connection reads the request
head and then plays MODE:
  long_status      a 30 KB status line
  endless_headers  header lines without end
  endless_line     one header line without end
  huge_length      Content-Length of 10^15, then bytes without end
  endless_body     a body without length that never ends
  endless_chunks   chunks without end
  trickle          a valid reply, one byte every half second
  gzip_bomb        about 1 MB of gzip that inflates to 1 GiB
  endless_continue "100 Continue" without end
  close_early      closes the connection without reading the request
With --cert and --key the server speaks TLS.
"""
import argparse
import socket
import ssl
import sys
import threading
import time
import zlib

CHUNK = b"x" * 65536


def gzip_bomb(size=1 << 30):
    c = zlib.compressobj(9, zlib.DEFLATED, 31)
    zeros = bytes(1 << 20)
    out = [c.compress(zeros) for _ in range(size >> 20)]
    out.append(c.flush())
    return b"".join(out)


def read_head(conn):
    data = b""
    conn.settimeout(10)
    while b"\r\n\r\n" not in data and len(data) < 65536:
        got = conn.recv(4096)
        if not got:
            break
        data += got


def play(conn, mode, args, bomb):
    if mode == "long_status":
        conn.sendall(b"HTTP/1.1 200 " + b"A" * 30000 + b"\r\n\r\n")
    elif mode == "endless_headers":
        conn.sendall(b"HTTP/1.1 200 OK\r\n")
        i = 0
        while True:
            conn.sendall(b"".join(b"X-H%d: v\r\n" % (i + k) for k in range(1000)))
            i += 1000
    elif mode == "endless_line":
        conn.sendall(b"HTTP/1.1 200 OK\r\nX-Long: ")
        while True:
            conn.sendall(CHUNK)
    elif mode == "huge_length":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 1000000000000000\r\n\r\n")
        while True:
            conn.sendall(CHUNK)
    elif mode == "endless_body":
        conn.sendall(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n")
        while True:
            conn.sendall(CHUNK)
    elif mode == "endless_chunks":
        conn.sendall(b"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n")
        frame = b"%x\r\n" % len(CHUNK) + CHUNK + b"\r\n"
        while True:
            conn.sendall(frame)
    elif mode == "trickle":
        for b in b"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + b"y" * 1000:
            conn.sendall(bytes([b]))
            time.sleep(0.5)
    elif mode == "gzip_bomb":
        conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: %d\r\n\r\n" % len(bomb))
        conn.sendall(bomb)
        time.sleep(5)
    elif mode == "endless_continue":
        while True:
            conn.sendall(b"HTTP/1.1 100 Continue\r\n\r\n" * 100)


def serve(conn, mode, args, bomb):
    try:
        if mode == "close_early":
            return
        read_head(conn)
        play(conn, mode, args, bomb)
    except OSError:
        pass
    finally:
        conn.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--mode", required=True)
    p.add_argument("--bind", default="127.0.0.1")
    p.add_argument("--port", type=int, default=0)
    p.add_argument("--cert")
    p.add_argument("--key")
    args = p.parse_args()
    bomb = gzip_bomb() if args.mode == "gzip_bomb" else b""
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind((args.bind, args.port))
    s.listen(16)
    print("READY %d" % s.getsockname()[1], flush=True)
    ctx = None
    if args.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(args.cert, args.key)
    while True:
        conn, _ = s.accept()
        if ctx is not None:
            try:
                conn = ctx.wrap_socket(conn, server_side=True)
            except (OSError, ssl.SSLError):
                conn.close()
                continue
        threading.Thread(target=serve, args=(conn, args.mode, args, bomb), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main())
