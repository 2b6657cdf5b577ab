#!/usr/bin/env python3
"""A local RFC 3161 time-stamp server for the package tests, on loopback:
  tsa.py CERT_DIR PORT_FILE
CERT_DIR is signing-cert.sh's folder; openssl ts answers each request with its time-stamp
authority. Once it listens, the port is written to PORT_FILE; every answered request adds
a line to CERT_DIR/tsa-requests. It runs until it is ended (tsa.sh stops it)."""
import http.server
import os
import subprocess
import sys
import tempfile

cert_dir, port_file = sys.argv[1], sys.argv[2]


class Handler(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        query = self.rfile.read(int(self.headers.get("Content-Length", "0")))
        with tempfile.TemporaryDirectory() as work:
            request, reply = os.path.join(work, "request.tsq"), os.path.join(work, "reply.tsr")
            with open(request, "wb") as f:
                f.write(query)
            done = subprocess.run(
                ["openssl", "ts", "-reply", "-config", os.path.join(cert_dir, "tsa.cnf"),
                 "-queryfile", request, "-out", reply],
                capture_output=True, timeout=30)
            if done.returncode != 0:
                sys.stderr.write(done.stderr.decode(errors="replace"))
                self.send_error(500, "openssl ts failed")
                return
            with open(reply, "rb") as f:
                answer = f.read()
        with open(os.path.join(cert_dir, "tsa-requests"), "a") as f:
            f.write(f"{len(query)} bytes asked, {len(answer)} answered\n")
        self.send_response(200)
        self.send_header("Content-Type", "application/timestamp-reply")
        self.send_header("Content-Length", str(len(answer)))
        self.end_headers()
        self.wfile.write(answer)

    def log_message(self, *args):
        pass


server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
with open(port_file + ".new", "w") as f:
    f.write(str(server.server_address[1]))
os.replace(port_file + ".new", port_file)
server.serve_forever()
