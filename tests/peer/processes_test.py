#!/usr/bin/env python3
"""The upload peer served by several processes on one port (--processes, what the
benchmarks run): every request is recorded under a sequence number of its own and a
connection number of its own, whichever process took it, and stopping the peer
ends every process.

  processes_test.py CERT_DIR"""
import glob
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import http.client

HERE = os.path.dirname(os.path.abspath(__file__))
CERTS = None


def free_port():
    with socket.socket() as s:
        s.bind(("localhost", 0))
        return s.getsockname()[1]


def peer_processes(first):
    """The first process and its children."""
    out = []
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % d, encoding="utf-8") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
        except OSError:
            continue
        if int(d) == first or ppid == first:
            out.append(int(d))
    return out


class Processes(unittest.TestCase):
    def test_requests_over_many_connections(self):
        with tempfile.TemporaryDirectory() as tmp:
            port = free_port()
            state, records = os.path.join(tmp, "peer"), os.path.join(tmp, "records")
            env = dict(os.environ, KFW_PYTHON=sys.executable)
            subprocess.run(["sh", os.path.join(HERE, "peer.sh"), "start", state, "upload_peer.py",
                            "--port", str(port), "--cert", os.path.join(CERTS, "server.pem"),
                            "--key", os.path.join(CERTS, "server.key"), "--record-dir", records,
                            "--processes", "3"], check=True, env=env)
            with open(os.path.join(state, "ready"), encoding="utf-8") as f:
                first = int(f.read())
            try:
                deadline = time.time() + 10
                while len(peer_processes(first)) < 3 and time.time() < deadline:
                    time.sleep(0.05)
                self.assertEqual(len(peer_processes(first)), 3)
                boundary = "b0b0"
                body = ("--%s\r\nContent-Disposition: form-data; name=\"id\"\r\n\r\nk\r\n"
                        "--%s--\r\n" % (boundary, boundary)).encode()
                for i in range(12):
                    # Plain HTTP, a connection each: spread over the processes.
                    c = http.client.HTTPConnection("localhost", port, timeout=10)
                    c.request("POST", "/webservices/ir/?id=k", body,
                              {"Content-Type": "multipart/form-data; boundary=" + boundary})
                    self.assertEqual(c.getresponse().status, 200)
                    c.close()
                recs = sorted(glob.glob(os.path.join(records, "*", "*.json")))
                self.assertEqual([os.path.basename(r) for r in recs],
                                 ["%06d.json" % n for n in range(1, 13)])
                conns = set()
                for r in recs:
                    with open(r, encoding="utf-8") as f:
                        conns.add(json.load(f)["connection"])
                self.assertEqual(conns, set(range(1, 13)))
            finally:
                subprocess.run(["sh", os.path.join(HERE, "peer.sh"), "stop", state], check=True)
            deadline = time.time() + 5
            while peer_processes(first) and time.time() < deadline:
                time.sleep(0.05)
            self.assertEqual(peer_processes(first), [])


if __name__ == "__main__":
    CERTS = sys.argv.pop(1)
    unittest.main()
