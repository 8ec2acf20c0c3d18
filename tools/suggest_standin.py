#!/usr/bin/python3
"""Stand-in for the search-suggestion service, for the demo and the host-program tests.

Serves HTTPS on 127.0.0.1 (port chosen by the system; certificate for IP 127.0.0.1, made
with the openssl command in a temporary folder). A GET of /complete/search?...&q=KEYWORD is
answered in the service's JSONP form:
    window.google.ac.h(["KEYWORD",[["KEYWORD one",0],["KEYWORD two",0],["KEYWORD (live)",0]],{}])
Prints one line {"host": "127.0.0.1:PORT", "ca": PEM} when ready and serves until killed or
until its standard input closes.
"""

import http.server
import json
import os
import ssl
import subprocess
import sys
import tempfile
import threading
import urllib.parse


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        url = urllib.parse.urlsplit(self.path)
        if url.path != "/complete/search":
            self.send_error(404)
            return
        keyword = urllib.parse.parse_qs(url.query).get("q", [""])[0]
        items = [[keyword + s, 0] for s in (" one", " two", " (live)")]
        body = ("window.google.ac.h(" + json.dumps([keyword, items, {}], ensure_ascii=False) + ")").encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/javascript; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def main():
    work = tempfile.mkdtemp(prefix="ft-suggest-")
    cert, key = os.path.join(work, "cert.pem"), os.path.join(work, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
                    "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1",
                    "-keyout", key, "-out", cert], check=True, capture_output=True)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
    print(json.dumps({"host": "127.0.0.1:%d" % server.server_address[1], "ca": cert}), flush=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()  # until the parent closes the pipe
    server.shutdown()
    for f in (cert, key):
        os.unlink(f)
    os.rmdir(work)


if __name__ == "__main__":
    main()
