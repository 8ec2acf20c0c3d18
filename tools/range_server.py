#!/usr/bin/python3
"""Loopback file server for the demo and the download benchmark.

Serves one generated file (no disk) at /file with byte ranges, on 127.0.0.1 only.
The content is a seeded pseudo-random pattern whose period is not a power of two, so a
block written at a wrong offset changes the SHA-256.

  range_server.py --size BYTES [--rate BYTES_PER_S] [--port-file PATH]   serve
  range_server.py --size BYTES --sha                                      print the SHA-256
"""
import argparse
import hashlib
import http.server
import random
import re
import socketserver
import sys
import threading
import time

PERIOD = 1000003  # bytes of the repeating pattern (a prime)


def pattern(seed):
    rnd = random.Random(seed)
    base = rnd.randbytes(PERIOD)
    return (base * 3)[: PERIOD + (1 << 20)]  # slack so any slice of up to 1 MiB is contiguous


def chunks(buf, start, stop):
    """Yields the content bytes start..stop-1 in slices of at most 1 MiB."""
    pos = start
    while pos < stop:
        n = min(stop - pos, 1 << 20)
        off = pos % PERIOD
        yield memoryview(buf)[off: off + n]
        pos += n


def sha256(size, buf):
    h = hashlib.sha256()
    for c in chunks(buf, 0, size):
        h.update(c)
    return h.hexdigest()


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


def make_handler(size, buf, rate):
    class Handler(http.server.BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def log_message(self, *args):
            pass

        def head_or_get(self, body):
            if self.path.split("?")[0] != "/file":
                self.send_response(404)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            start, stop, status = 0, size, 200
            m = re.match(r"bytes=(\d*)-(\d*)$", self.headers.get("Range", "").strip())
            if m and (m.group(1) or m.group(2)):
                if m.group(1):
                    start = int(m.group(1))
                    stop = min(size, int(m.group(2)) + 1) if m.group(2) else size
                else:
                    start = max(0, size - int(m.group(2)))
                if start >= size or start >= stop:
                    self.send_response(416)
                    self.send_header("Content-Range", "bytes */%d" % size)
                    self.send_header("Content-Length", "0")
                    self.end_headers()
                    return
                status = 206
            self.send_response(status)
            self.send_header("Accept-Ranges", "bytes")
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(stop - start))
            if status == 206:
                self.send_header("Content-Range", "bytes %d-%d/%d" % (start, stop - 1, size))
            self.end_headers()
            if not body:
                return
            began = time.monotonic()
            sent = 0
            piece = 64 * 1024 if rate else 1 << 20
            try:
                for c in chunks(buf, start, stop):
                    for i in range(0, len(c), piece):
                        part = c[i: i + piece]
                        self.wfile.write(part)
                        sent += len(part)
                        if rate:
                            ahead = sent / rate - (time.monotonic() - began)
                            if ahead > 0:
                                time.sleep(ahead)
            except (BrokenPipeError, ConnectionResetError):
                pass

        def do_HEAD(self):
            self.head_or_get(False)

        def do_GET(self):
            self.head_or_get(True)

    return Handler


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--size", type=int, required=True)
    ap.add_argument("--rate", type=int, default=0, help="bytes per second per connection")
    ap.add_argument("--seed", type=int, default=20261227)
    ap.add_argument("--port-file")
    ap.add_argument("--sha", action="store_true")
    a = ap.parse_args()
    buf = pattern(a.seed)
    if a.sha:
        print(sha256(a.size, buf))
        return
    srv = Server(("127.0.0.1", 0), make_handler(a.size, buf, a.rate))
    port = srv.server_address[1]
    if a.port_file:
        with open(a.port_file + ".tmp", "w") as f:
            f.write(str(port))
        import os
        os.rename(a.port_file + ".tmp", a.port_file)
    else:
        print(port, flush=True)
    srv.serve_forever()


if __name__ == "__main__":
    main()
