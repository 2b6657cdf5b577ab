#!/usr/bin/env python3
"""A minimal HTTP CONNECT proxy for the upload tests. Standard library only.

Every CONNECT is tunnelled to --target-host (default 127.0.0.1) on the port it asks
for, whatever host name it names, so that a test can reach the local upload peer
under a name that only the proxy resolves. Each CONNECT is appended to --log as
"CONNECT host:port auth=yes|no".
"""
import argparse
import os
import select
import socket
import socketserver
import threading


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        conn = self.request
        conn.settimeout(30)
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = conn.recv(4096)
            if not chunk:
                return
            head += chunk
            if len(head) > 65536:
                return
        lines = head.split(b"\r\n\r\n", 1)[0].decode("latin-1").split("\r\n")
        parts = lines[0].split()
        if len(parts) != 3 or parts[0] != "CONNECT":
            conn.sendall(b"HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n")
            return
        target = parts[1]
        host, _, port = target.rpartition(":")
        auth = any(l.lower().startswith("proxy-authorization:") for l in lines[1:])
        with self.server.lock:
            with open(self.server.log_path, "a") as f:
                f.write("CONNECT %s auth=%s\n" % (target, "yes" if auth else "no"))
        try:
            upstream = socket.create_connection((self.server.target_host, int(port)), timeout=10)
        except (OSError, ValueError):
            conn.sendall(b"HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n")
            return
        conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        rest = head.split(b"\r\n\r\n", 1)[1]
        if rest:
            upstream.sendall(rest)
        socks = [conn, upstream]
        try:
            while True:
                ready, _, _ = select.select(socks, [], [], 60)
                if not ready:
                    return
                for s in ready:
                    data = s.recv(65536)
                    if not data:
                        return
                    (upstream if s is conn else conn).sendall(data)
        except OSError:
            return
        finally:
            upstream.close()


class Server(socketserver.ThreadingTCPServer):
    daemon_threads = True
    allow_reuse_address = True


def main():
    ap = argparse.ArgumentParser(description="Minimal CONNECT proxy for the upload tests.")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--log", required=True, help="append one line per CONNECT here")
    ap.add_argument("--target-host", default="127.0.0.1")
    ap.add_argument("--ready-file")
    args = ap.parse_args()
    server = Server(("127.0.0.1", args.port), Handler)
    server.lock = threading.Lock()
    server.log_path = args.log
    server.target_host = args.target_host
    if args.ready_file:
        with open(args.ready_file, "w") as f:
            f.write(str(os.getpid()))
    try:
        server.serve_forever(poll_interval=0.2)
    finally:
        server.server_close()


if __name__ == "__main__":
    main()
