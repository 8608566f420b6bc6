#!/usr/bin/env python3
"""A package registry on the loopback interface for set-up's downloads.

Usage: registry.py http DIR               serves DIR/NAME (a package document) and DIR/NAME-VERSION.tgz
       registry.py https DIR CHAIN KEY    the same over TLS, with the certificate chain in CHAIN

Prints its port on the first line once it listens, then serves until it is ended. In the package
documents "@BASE@" stands for its own address.
"""
import http.server
import pathlib
import ssl
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        # The last part of the address names the file: /NAME, or /NAME/-/NAME-VERSION.tgz.
        name = self.path.split("?")[0].rstrip("/").split("/")[-1]
        path = pathlib.Path(sys.argv[2]) / name
        if name.startswith(".") or not path.is_file():
            self.send_error(404)
            return
        body = path.read_bytes()
        tarball = name.endswith(".tgz")
        if not tarball:
            base = f"{sys.argv[1]}://127.0.0.1:{self.server.server_port}"
            body = body.replace(b"@BASE@", base.encode())
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream" if tarball else "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
if sys.argv[1] == "https":
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[3], sys.argv[4])
    server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_port, flush=True)
server.serve_forever()
