#!/usr/bin/env python3
"""A loopback HTTPS update server for the updater's tests: serves the files below --root over
TLS with a certificate of a throw-away CA made here with the `openssl` command, answers
"/redirect?to=URL" with a 302 to URL, and appends every requested path to <root>/requests.log.
With "--then PATH SRC DST", once PATH was served in full it renames SRC over DST (both below
the root), so that a test can publish the next state at a known moment. Once it listens it
writes {"port": N, "ca": PATH} to --ready (atomically).

    update_server.py --root DIR --ready FILE [--then PATH SRC DST]
"""
import argparse
import http.server
import json
import os
import ssl
import subprocess
import sys
import urllib.parse
from pathlib import Path


def make_certificates(tls):
    tls.mkdir(parents=True, exist_ok=True)
    ca_key, ca_crt = tls / "ca.key", tls / "ca.crt"
    key, csr, crt, ext = tls / "server.key", tls / "server.csr", tls / "server.crt", tls / "server.ext"

    def run(*args):
        subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=orv-test-ca",
        "-keyout", str(ca_key), "-out", str(ca_crt))
    run("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", str(key), "-out", str(csr))
    ext.write_text("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n")
    run("x509", "-req", "-in", str(csr), "-CA", str(ca_crt), "-CAkey", str(ca_key), "-CAcreateserial",
        "-days", "2", "-extfile", str(ext), "-out", str(crt))
    return ca_crt, crt, key


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--root", required=True)
    parser.add_argument("--ready", required=True)
    parser.add_argument("--then", nargs=3, metavar=("PATH", "SRC", "DST"))
    args = parser.parse_args()
    root = Path(args.root).resolve()
    root.mkdir(parents=True, exist_ok=True)
    ca, crt, key = make_certificates(root.parent / (root.name + "-tls"))

    class Handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *a, **kw):
            super().__init__(*a, directory=str(root), **kw)

        def log_message(self, *a):
            pass

        def do_GET(self):
            with open(root / "requests.log", "a") as log:
                log.write(self.path + "\n")
            parsed = urllib.parse.urlsplit(self.path)
            if parsed.path == "/redirect":
                target = urllib.parse.parse_qs(parsed.query).get("to", [""])[0]
                self.send_response(302)
                self.send_header("Location", target)
                self.send_header("Content-Length", "0")
                self.end_headers()
                return
            super().do_GET()
            if args.then and parsed.path == args.then[0] and (root / args.then[1]).exists():
                os.replace(root / args.then[1], root / args.then[2])

    class Server(http.server.ThreadingHTTPServer):
        def handle_error(self, request, client_address):
            pass  # a client that stops reading (a size cap) is expected here

    server = Server(("127.0.0.1", 0), Handler)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(str(crt), str(key))
    server.socket = context.wrap_socket(server.socket, server_side=True)
    ready = Path(args.ready)
    tmp = ready.with_name(ready.name + ".tmp")
    tmp.write_text(json.dumps({"port": server.server_address[1], "ca": str(ca)}))
    os.replace(tmp, ready)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
