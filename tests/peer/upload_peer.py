#!/usr/bin/env python3
"""A local stand-in for the upload server, for the Windows tests, the benchmark and
the demo. Standard library only.

It serves HTTPS on localhost, takes POST (and, after redirects, GET) requests on
/webservices/ir/ and on its own redirect paths /r/<tag>/<n>, parses multipart bodies
strictly, records every request as one JSON file, and answers as a rule says.

Rules: a request's key (the query parameter "id") selects its rule. The rule is the
JSON file <control-dir>/<tag>.json, where <tag> is "k" followed by the key's UTF-8
bytes in lower-case hex ("k" alone for an empty key); when that is missing,
<control-dir>/default.json; when that is missing too, the --mode given on the
command line. Records go to <record-dir>/<tag>/<sequence>.json. Besides the request
itself, a record holds "received_at" (wall-clock seconds since 1970 once the whole
request was read; Wine processes read the same clock) and "in_flight" (how many
requests of the same tag were being handled when this one's headers arrived, itself
included; a request counts until its answer starts to go out).

A rule is a JSON object; every member is optional:
  status        answer status (default 200)
  body          answer body as text (default "succesvol"); body_b64 for raw bytes
  body_size     pad the body with "x" to this many bytes (a huge error page)
  gzip          true: gzip the body and send Content-Encoding: gzip
  chunked       true: send the body in chunks, without Content-Length
  content_type  Content-Type of the answer (default "text/plain; charset=utf-8")
  set_cookie    a Set-Cookie value sent with every answer of the rule, redirects too
  redirect      {"code": 307, "count": 1, "absolute": false, "location": true}:
                answer the first `count` requests of an upload with a redirect to
                /r/<tag>/<n> (absolute: with https://localhost:<port>); location
                false leaves the Location header out; "scheme": "http" makes it an
                absolute http:// address on the same port (which also serves plain
                HTTP); "locations": a list of Location values, one per hop, in
                which {tag}, {port} and {n} (the next hop's number) are filled in
  stall         "headers": read the request, never answer (for stall_seconds,
                default 60, then close); "body": send the headers and `partial`
                (text) of a longer body, then wait and close; "trickle": send the
                status line and then one header line every trickle_seconds
                (default 2) for stall_seconds, then the rest of the answer;
                "drip": send the status (default 200) and headers at once, then a
                chunked body of one byte (of "0123456789", over and over) every
                drip_seconds (default 1) for stall_seconds, then its end
  delay_seconds answer as usual, but only after this many seconds (a slow server)
--mode takes the same JSON, or one of the names: ok (200 "succesvol"), empty (200 "").

Each port serves plain HTTP too: a connection whose first byte does not start a
TLS record is read as plain HTTP, and its records carry "tls": null. So a test can
tell whether a client ever sent a request in the clear.

With --handshake-rule FILE, that JSON file (read at every new connection, missing
means normal) changes the TLS handshake of the port: {"mode": "silent",
"seconds": 60} reads the client's hello and never answers it; {"mode": "legacy"}
offers TLS 1.0 and 1.1 only (with --legacy-cert/--legacy-key). Each handshake in
those modes is recorded under <record-dir>/handshake/ with its outcome.

With --processes N (the benchmarks), N processes serve the port together
(SO_REUSEPORT: the system spreads connections over them), so that the peer is not
the bottleneck of a fast client; they share one sequence and one connection count,
and write the same records. "in_flight" then counts within one process. The first
process is the one started; it ends the others when it ends.
"""
import argparse
import base64
import gzip
import json
import multiprocessing
import os
import signal
import socket
import ssl
import sys
import threading
import time
import urllib.parse
import warnings
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

NAMED_MODES = {
    "ok": {"status": 200, "body": "succesvol"},
    "empty": {"status": 200, "body": ""},
}


class Rejected(Exception):
    """A body that a strict multipart parser refuses."""


def key_tag(key_bytes):
    return "k" + key_bytes.hex()


def masked_key(key_bytes):
    """The key as --print shows it: its length in characters and, when it is longer
    than four, its first two characters; never more of it."""
    if key_bytes is None:
        return "no key"
    text = key_bytes.decode("utf-8", "replace")
    shown = "".join(c if c.isprintable() else "\\x%02x" % ord(c) for c in text[:2]) \
        if len(text) > 4 else ""
    return 'key "%s..." (%d characters)' % (shown, len(text))


def header_params(value):
    """Splits 'form-data; name="a"; filename="b"' into its type and parameters,
    undoing backslash escapes inside quoted strings."""
    i = 0
    n = len(value)
    end = value.find(";")
    kind = (value if end < 0 else value[:end]).strip().lower()
    params = {}
    i = n if end < 0 else end + 1
    while i < n:
        while i < n and value[i] in " \t":
            i += 1
        eq = value.find("=", i)
        if eq < 0:
            raise Rejected("parameter without value in %r" % value)
        name = value[i:eq].strip().lower()
        i = eq + 1
        if i < n and value[i] == '"':
            i += 1
            out = []
            while True:
                if i >= n:
                    raise Rejected("unterminated quoted string")
                c = value[i]
                if c == "\\" and i + 1 < n:
                    out.append(value[i + 1])
                    i += 2
                elif c == '"':
                    i += 1
                    break
                else:
                    out.append(c)
                    i += 1
            val = "".join(out)
        else:
            semi = value.find(";", i)
            val = (value[i:] if semi < 0 else value[i:semi]).strip()
            i = n if semi < 0 else semi
        if name in params:
            raise Rejected("duplicate parameter %r" % name)
        params[name] = val
        while i < n and value[i] in " \t":
            i += 1
        if i < n:
            if value[i] != ";":
                raise Rejected("junk after parameter %r" % name)
            i += 1
    return kind, params


def parse_multipart(content_type, body):
    """Parses a multipart/form-data body with no tolerance: no preamble, CRLF line
    ends only, a closing delimiter and nothing after it."""
    kind, params = header_params(content_type or "")
    if kind != "multipart/form-data":
        raise Rejected("content type is not multipart/form-data")
    boundary = params.get("boundary", "")
    if not 1 <= len(boundary) <= 70:
        raise Rejected("missing or bad boundary parameter")
    b = boundary.encode("latin-1")
    dash = b"--" + b
    if not body.startswith(dash + b"\r\n"):
        raise Rejected("body does not start with the boundary delimiter")
    pos = len(dash) + 2
    parts = []
    while True:
        head_end = body.find(b"\r\n\r\n", pos)
        if head_end < 0:
            raise Rejected("part headers do not end")
        raw_headers = body[pos:head_end]
        headers = []
        for line in raw_headers.split(b"\r\n"):
            if b"\n" in line or b"\r" in line:
                raise Rejected("bare CR or LF in part headers")
            if b":" not in line:
                raise Rejected("part header line without colon")
            name, _, value = line.partition(b":")
            headers.append([name.decode("utf-8", "replace"), value.strip().decode("utf-8", "replace")])
        data_start = head_end + 4
        delim = body.find(b"\r\n" + dash, data_start)
        if delim < 0:
            raise Rejected("missing closing delimiter")
        data = body[data_start:delim]
        part = {"headers": headers, "data_b64": base64.b64encode(data).decode("ascii"),
                "size": len(data)}
        for name, value in headers:
            if name.lower() == "content-disposition":
                disp, dparams = header_params(value)
                if disp != "form-data" or "name" not in dparams:
                    raise Rejected("bad Content-Disposition")
                part["name"] = dparams["name"]
                if "filename" in dparams:
                    part["filename"] = dparams["filename"]
        if "name" not in part:
            raise Rejected("part without Content-Disposition")
        parts.append(part)
        pos = delim + 2 + len(dash)
        after = body[pos:pos + 2]
        if after == b"--":
            if body[pos + 2:pos + 4] != b"\r\n":
                raise Rejected("missing CRLF after the closing delimiter")
            if pos + 4 != len(body):
                raise Rejected("bytes after the closing delimiter")
            return boundary, parts
        if after != b"\r\n":
            raise Rejected("missing CRLF after a delimiter")
        pos += 2


class Counter:
    """A count shared by the processes of one peer (one process: a plain one)."""

    def __init__(self, shared):
        self.value = multiprocessing.Value("q", 0) if shared else None
        self.plain = 0
        self.lock = threading.Lock()

    def next(self):
        if self.value is None:
            with self.lock:
                self.plain += 1
                return self.plain
        with self.value.get_lock():
            self.value.value += 1
            return self.value.value


class Peer:
    def __init__(self, args):
        self.args = args
        shared = getattr(args, "processes", 1) > 1
        self.seq = Counter(shared)
        self.connections = Counter(shared)
        self.in_flight = {}
        self.lock = threading.Lock()
        self.default_rule = self._named(args.mode)

    @staticmethod
    def _named(mode):
        if mode in NAMED_MODES:
            return dict(NAMED_MODES[mode])
        return json.loads(mode)

    def next_connection(self):
        return self.connections.next()

    def quickack_now(self):
        a = self.args
        return a.quickack or bool(a.quickack_file and os.path.exists(a.quickack_file))

    def enter(self, tag):
        with self.lock:
            n = self.in_flight.get(tag, 0) + 1
            self.in_flight[tag] = n
            return n

    def leave(self, tag):
        with self.lock:
            self.in_flight[tag] -= 1

    def rule(self, tag):
        d = self.args.control_dir
        if d:
            for name in (tag + ".json", "default.json"):
                try:
                    with open(os.path.join(d, name), "rb") as f:
                        return json.loads(f.read().decode("utf-8"))
                except FileNotFoundError:
                    continue
        return dict(self.default_rule)

    def record(self, tag, rec):
        seq = self.seq.next()
        if self.args.record_dir:
            if self.args.record_meta:
                # The benchmarks' records: sizes and times only, no bytes, so that
                # writing a record costs next to nothing beside the request.
                rec = dict(rec)
                rec.pop("body_b64", None)
                rec["parts"] = [{k: v for k, v in p.items() if k != "data_b64"}
                                for p in rec.get("parts", [])]
            d = os.path.join(self.args.record_dir, tag)
            os.makedirs(d, exist_ok=True)
            final = os.path.join(d, "%06d.json" % seq)
            tmp = final + ".tmp"
            with open(tmp, "w", encoding="utf-8") as f:
                json.dump(rec, f, indent=1)
            os.replace(tmp, final)
        if self.args.print_uploads and "method" in rec:
            files = [p for p in rec.get("parts", []) if "filename" in p]
            what = ", ".join("%s (%d bytes)" % (p["filename"], p["size"]) for p in files) or "-"
            key = base64.b64decode(rec["key_b64"]) if rec.get("key_b64") is not None else None
            line = "%s %s %s %s, %s -> %s%s" % (time.strftime("%H:%M:%S"), rec["method"], rec["path"],
                                                what, masked_key(key), rec["answer"],
                                                " REJECTED: " + rec["rejected"] if rec.get("rejected") else "")
            print(line, flush=True)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "KfwUploadPeer/1.0"
    timeout = 30

    def setup(self):
        super().setup()
        self.plain = not isinstance(self.connection, ssl.SSLSocket)
        self.conn_id = self.server.peer.next_connection()
        self.requests_seen = 0
        self.flight_tag = None
        self.quick = self.server.peer.quickack_now()

    def quickack(self):
        # --quickack: acknowledge every segment at once (Linux only). Diagnostic: it
        # hides the delayed-ACK wait a client without TCP_NODELAY meets when it writes
        # request headers and body separately. Decided once per request.
        if self.quick and hasattr(socket, "TCP_QUICKACK"):
            try:
                self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)
            except OSError:
                pass

    def log_message(self, fmt, *args):
        if self.server.peer.args.verbose:
            sys.stderr.write("peer: " + (fmt % args) + "\n")

    def parse_request(self):
        self.quick = self.server.peer.quickack_now()
        self.quickack()
        return super().parse_request()

    def do_GET(self):
        self.handle_upload()

    def do_POST(self):
        self.handle_upload()

    def do_PUT(self):
        self.handle_upload()

    def read_body(self):
        if self.headers.get("Transfer-Encoding"):
            raise Rejected("chunked body (Content-Length expected)")
        length = self.headers.get("Content-Length")
        if length is None:
            return b""
        try:
            n = int(length)
        except ValueError:
            raise Rejected("bad Content-Length")
        chunks = []
        got = 0
        self.connection.settimeout(5)
        try:
            while got < n:
                self.quickack()
                chunk = self.rfile.read(min(65536, n - got))
                if not chunk:
                    break
                chunks.append(chunk)
                got += len(chunk)
        except (socket.timeout, TimeoutError):
            pass
        finally:
            self.connection.settimeout(self.timeout)
        body = b"".join(chunks)
        if len(body) != n:
            self.close_connection = True
            raise Rejected("Content-Length mismatch: announced %d, received %d" % (n, len(body)))
        return body

    def leave_flight(self):
        # Before the answer's first byte: a client that has its answer may send the
        # next request at once, and must not find this one still counted.
        if self.flight_tag is not None:
            self.server.peer.leave(self.flight_tag)
            self.flight_tag = None

    def handle_upload(self):
        try:
            self.handle_counted()
        finally:
            self.leave_flight()

    def handle_counted(self):
        peer = self.server.peer
        self.requests_seen += 1
        parsed = urllib.parse.urlsplit(self.path)
        path, raw_query = parsed.path, parsed.query
        key = None
        for item in raw_query.split("&") if raw_query else []:
            name, _, value = item.partition("=")
            if name == "id":
                key = urllib.parse.unquote_to_bytes(value.replace("+", " "))
                break
        hop = 0
        if path.startswith("/r/"):
            bits = path.split("/")
            tag = bits[2] if len(bits) > 2 else "k"
            hop = int(bits[3]) if len(bits) > 3 and bits[3].isdigit() else 0
        else:
            tag = key_tag(key if key is not None else b"")
        rec = {
            "method": self.command,
            "path": path,
            "query": raw_query,
            "key_b64": base64.b64encode(key).decode("ascii") if key is not None else None,
            "hop": hop,
            "connection": self.conn_id,
            "request_on_connection": self.requests_seen,
            "tls": self.connection.version() if hasattr(self.connection, "version") else None,
            "headers": [[k, v] for k, v in self.headers.items()],
            "parts": [],
        }
        self.flight_tag = tag
        rec["in_flight"] = peer.enter(tag)
        rule = peer.rule(tag)
        try:
            body = self.read_body()
            rec["received_at"] = time.time()
            rec["body_b64"] = base64.b64encode(body).decode("ascii")
            rec["body_size"] = len(body)
            ctype = self.headers.get("Content-Type")
            if self.command == "POST" or body or ctype:
                boundary, parts = parse_multipart(ctype, body)
                rec["boundary"] = boundary
                rec["parts"] = parts
        except Rejected as e:
            rec["rejected"] = str(e)
            rec["answer"] = 400
            peer.record(tag, rec)
            self.send_plain(400, ("rejected: %s\n" % e).encode("utf-8"), {})
            return

        cookie = {"Set-Cookie": rule["set_cookie"]} if rule.get("set_cookie") else {}
        redirect = rule.get("redirect")
        if redirect and hop < int(redirect.get("count", 1)):
            code = int(redirect.get("code", 307))
            port = self.server.server_address[1]
            extra = dict(cookie)
            if redirect.get("location", True):
                loc = "/r/%s/%d" % (tag, hop + 1)
                if "locations" in redirect:
                    loc = redirect["locations"][hop].format(tag=tag, port=port, n=hop + 1)
                elif redirect.get("scheme") == "http":
                    loc = "http://localhost:%d%s" % (port, loc)
                elif redirect.get("absolute"):
                    loc = "https://localhost:%d%s" % (port, loc)
                extra["Location"] = loc
            rec["answer"] = code
            peer.record(tag, rec)
            self.send_plain(code, b"moved\n", extra)
            return

        stall = rule.get("stall")
        seconds = float(rule.get("stall_seconds", 60))
        if stall == "headers":
            rec["answer"] = "stall-headers"
            peer.record(tag, rec)
            time.sleep(seconds)
            self.close_connection = True
            return
        if stall == "body":
            partial = rule.get("partial", "succ").encode("utf-8")
            rec["answer"] = "stall-body"
            peer.record(tag, rec)
            self.send_response(int(rule.get("status", 200)))
            self.send_header("Content-Type", "text/plain; charset=utf-8")
            self.send_header("Content-Length", str(len(partial) + 100))
            self.end_headers()
            self.wfile.write(partial)
            self.wfile.flush()
            time.sleep(seconds)
            self.close_connection = True
            return
        if stall == "trickle":
            self.send_slowly(tag, rec, "trickle", float(rule.get("trickle_seconds", 2)), seconds,
                             b"HTTP/1.1 200 OK\r\n",
                             lambda n: b"X-Trickle-%d: %d\r\n" % (n + 1, n + 1),
                             b"Content-Length: 9\r\n\r\nsuccesvol")
            return
        if stall == "drip":
            head = (b"HTTP/1.1 %d Drip\r\nContent-Type: text/plain; charset=utf-8\r\n"
                    b"Transfer-Encoding: chunked\r\n\r\n" % int(rule.get("status", 200)))
            self.send_slowly(tag, rec, "drip", float(rule.get("drip_seconds", 1)), seconds, head,
                             lambda n: b"1\r\n%d\r\n" % (n % 10), b"0\r\n\r\n")
            return

        status = int(rule.get("status", 200))
        if "body_b64" in rule:
            payload = base64.b64decode(rule["body_b64"])
        else:
            payload = rule.get("body", "succesvol").encode("utf-8")
        if "body_size" in rule:
            payload += b"x" * max(0, int(rule["body_size"]) - len(payload))
        extra = dict(cookie)
        if rule.get("gzip"):
            payload = gzip.compress(payload)
            extra["Content-Encoding"] = "gzip"
        rec["answer"] = status
        peer.record(tag, rec)
        delay = float(rule.get("delay_seconds", 0))
        if delay > 0:
            time.sleep(delay)
        self.send_plain(status, payload, extra,
                        rule.get("content_type", "text/plain; charset=utf-8"),
                        bool(rule.get("chunked")))

    def send_slowly(self, tag, rec, answer, every, seconds, first, piece, last):
        """Records the request, sends `first` at once, then piece(n) for n = 0, 1, ...
        one every `every` seconds for `seconds`, then `last`; ends the connection."""
        rec["answer"] = answer
        self.server.peer.record(tag, rec)
        self.leave_flight()
        end = time.time() + seconds
        try:
            self.wfile.write(first)
            self.wfile.flush()
            n = 0
            while time.time() < end:
                time.sleep(every)
                self.wfile.write(piece(n))
                self.wfile.flush()
                n += 1
            self.wfile.write(last)
            self.wfile.flush()
        except OSError:
            pass  # the client gave up, as it should
        self.close_connection = True

    def send_plain(self, status, payload, extra, ctype="text/plain; charset=utf-8",
                   chunked=False):
        self.leave_flight()
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(len(payload)))
        for k, v in extra.items():
            self.send_header(k, v)
        self.end_headers()
        try:
            if chunked:
                for at in range(0, len(payload), 65536):
                    piece = payload[at:at + 65536]
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                self.wfile.write(b"0\r\n\r\n")
            else:
                self.wfile.write(payload)
            self.wfile.flush()
        except OSError:
            # A client may stop reading a long answer and close: that is its right.
            self.close_connection = True


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 64

    def __init__(self, addr, ctx, legacy_ctx, peer):
        self.ctx = ctx
        self.legacy_ctx = legacy_ctx
        self.peer = peer
        self.allow_reuse_port = peer.args.processes > 1
        super().__init__(addr, Handler)

    def handshake_rule(self):
        path = self.peer.args.handshake_rule
        if not path:
            return {}
        try:
            with open(path, "rb") as f:
                return json.loads(f.read().decode("utf-8"))
        except FileNotFoundError:
            return {}

    def finish_request(self, request, client_address):
        # The handshake runs in the connection's own thread, so a client that
        # stalls in it holds up nobody else.
        request.settimeout(30)
        # Answers go out at once, as from a production server; without this the
        # body of each answer waits for the client's delayed ACK of its headers.
        request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            first = request.recv(1, socket.MSG_PEEK)
        except OSError:
            return
        if first and first != b"\x16":
            # Not a TLS handshake record: a plain HTTP request.
            self.RequestHandlerClass(request, client_address, self)
            return
        rule = self.handshake_rule()
        mode = rule.get("mode", "normal")
        if mode == "silent":
            # The client's hello is read and never answered.
            try:
                request.recv(65536)
            except OSError:
                pass
            self.peer.record("handshake", {"mode": mode, "result": "silent"})
            time.sleep(float(rule.get("seconds", 60)))
            return
        ctx = self.legacy_ctx if mode == "legacy" else self.ctx
        try:
            tls = ctx.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError) as e:
            if mode != "normal":
                self.peer.record("handshake", {"mode": mode, "result": "failed: %s" % e})
            if self.peer.args.verbose:
                sys.stderr.write("peer: handshake with %s failed: %s\n" % (client_address, e))
            return
        if mode != "normal":
            self.peer.record("handshake", {"mode": mode, "result": "ok " + tls.version()})
        try:
            self.RequestHandlerClass(tls, client_address, self)
        finally:
            try:
                tls.close()
            except OSError:
                pass


def main():
    ap = argparse.ArgumentParser(description="Local HTTPS upload peer (tests and demo).")
    ap.add_argument("--port", type=int, required=True, help="TCP port on localhost")
    ap.add_argument("--host", default="localhost", help="address to listen on (default localhost)")
    ap.add_argument("--cert", required=True, help="server certificate chain (PEM)")
    ap.add_argument("--key", required=True, help="server private key (PEM)")
    ap.add_argument("--record-dir", help="write one JSON record per request here")
    ap.add_argument("--record-meta", action="store_true",
                    help="leave the bytes of the body and its parts out of the records")
    ap.add_argument("--control-dir", help="read per-key rules (<tag>.json, default.json) here")
    ap.add_argument("--mode", default="ok", help="rule when no rule file applies: ok, empty or JSON")
    ap.add_argument("--print", dest="print_uploads", action="store_true",
                    help="print one line per request as it arrives (the key masked)")
    ap.add_argument("--ready-file", help="create this file once listening")
    ap.add_argument("--verbose", action="store_true", help="log every request to stderr")
    ap.add_argument("--handshake-rule", help="JSON file that can make handshakes silent or legacy")
    ap.add_argument("--legacy-cert", help="certificate chain for legacy handshakes (default --cert)")
    ap.add_argument("--legacy-key", help="private key for legacy handshakes (default --key)")
    ap.add_argument("--quickack", action="store_true",
                    help="acknowledge every TCP segment at once (diagnostic, Linux only)")
    ap.add_argument("--quickack-file",
                    help="as --quickack, for the requests that start while this file exists")
    ap.add_argument("--processes", type=int, default=1,
                    help="processes that serve the port together (SO_REUSEPORT)")
    args = ap.parse_args()

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    ctx.load_cert_chain(args.cert, args.key)
    # TLS 1.0 and 1.1 only, for the test that the client refuses them; OpenSSL
    # serves them only at security level 0.
    legacy_ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    legacy_ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)
        legacy_ctx.minimum_version = ssl.TLSVersion.TLSv1
        legacy_ctx.maximum_version = ssl.TLSVersion.TLSv1_1
    legacy_ctx.load_cert_chain(args.legacy_cert or args.cert, args.legacy_key or args.key)
    peer = Peer(args)
    others = []
    for _ in range(args.processes - 1):
        pid = os.fork()
        if pid == 0:
            # A helper ends with the first process: it is told, or finds itself orphaned.
            signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
            first = os.getppid()
            threading.Thread(target=watch_parent, args=(first,), daemon=True).start()
            serve(Server((args.host, args.port), ctx, legacy_ctx, peer))
            os._exit(0)
        others.append(pid)
    server = Server((args.host, args.port), ctx, legacy_ctx, peer)
    if args.ready_file:
        with open(args.ready_file, "w") as f:
            f.write(str(os.getpid()))
    if args.print_uploads:
        print("upload peer listening on https://%s:%d/" % (args.host, args.port), flush=True)
    if others:
        signal.signal(signal.SIGTERM, interrupted)
    try:
        serve(server)
    finally:
        for pid in others:
            try:
                os.kill(pid, signal.SIGTERM)
                os.waitpid(pid, 0)
            except OSError:
                pass


def serve(server):
    try:
        server.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass
    finally:
        server.server_close()


def interrupted(*_):
    raise KeyboardInterrupt


def watch_parent(first):
    while os.getppid() == first:
        time.sleep(0.5)
    os._exit(0)


if __name__ == "__main__":
    main()
