#!/usr/bin/env python3
"""What one uploaded file costs under Wine: the wineserver requests it takes and the CPU
time it takes (its process plus the wineserver), the product beside the bare WinHTTP
client, in the same run and on the same peer and files.

  product  the local-peer executable as the foreground service, one watched folder;
           after one warm-up file, N files are renamed into the folder at a fixed rate
           (slow enough that nothing is dropped) and the window is from the first
           rename to the last arrival at the peer
  winhttp  bench/winhttp_bench.exe with three threads, offered the same files at the
           same rate; the window is from its "start" line (after its warm-up
           requests) to its end

After each start of the prefix's server one round of each client goes uncounted (the
prefix starts some of its own processes only when a client first needs them).

CPU: the client's process (its /proc entry, or its rusage once it has ended) and the
prefix's wineserver, each as utime + stime over the window. Requests: a second pass of
each client with the prefix's wineserver restarted with request tracing (-d1), counting
the requests it traced over the same window (tracing slows it, so no time is taken from
that pass). Each figure is a median over the rounds, per file.

Prints FIGURE lines (FIGURE<TAB>name<TAB>value<TAB>goal<TAB>ok|miss|info).

  per_file_cost.py --wine-run B/wine-run.sh --exe B/localpeer/KorrindaleFileWatcher.exe
      --winhttp-bench B/winhttp_bench.exe --port P --records DIR --work DIR
      [--files 200] [--rate 20] [--rounds 3]
"""
import argparse
import collections
import os
import re
import shutil
import statistics
import subprocess
import sys
import time

from foreground import Service, figure, winpath
from upload_compare import Records, make_files

GOAL = 1.3
WINESERVER = "/usr/lib/wine/wineserver64"
REQUEST = re.compile(rb"^[0-9a-f]{4}: [a-z_]+\(")
TICK = os.sysconf("SC_CLK_TCK")


def cpu_of(pid):
    """utime + stime of a live process, in seconds."""
    with open("/proc/%d/stat" % pid, encoding="utf-8") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def wineserver_pid(prefix):
    for d in os.listdir("/proc"):
        if not d.isdigit():
            continue
        try:
            with open("/proc/%s/comm" % d, encoding="utf-8") as f:
                if not f.read().startswith("wineserver"):
                    continue
            with open("/proc/%s/environ" % d, "rb") as f:
                env = f.read().split(b"\0")
        except OSError:
            continue
        if ("WINEPREFIX=%s" % prefix).encode() in env:
            return int(d)
    raise SystemExit("per_file_cost: no wineserver runs for %s" % prefix)


class Server:
    """The prefix's wineserver, restarted with or without request tracing."""

    def __init__(self, prefix, work):
        self.prefix = prefix
        self.env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all")
        self.trace_path = os.path.join(work, "requests.trace")
        self.proc = None

    def restart(self, trace):
        subprocess.run([WINESERVER, "-k"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run([WINESERVER, "-w"], env=self.env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if self.proc is not None:
            self.proc.wait()
            self.proc = None
        if trace:
            with open(self.trace_path, "wb") as out:
                self.proc = subprocess.Popen([WINESERVER, "-f", "-p", "-d1"], env=self.env,
                                             stdin=subprocess.DEVNULL,
                                             stdout=subprocess.DEVNULL, stderr=out)
        else:
            subprocess.run([WINESERVER, "-p"], env=self.env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        subprocess.run(["/usr/lib/wine/wine64", "cmd", "/c", "exit", "0"], env=self.env,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        self.pid = wineserver_pid(self.prefix)
        self.traced = trace

    def mark(self):
        """(wineserver CPU seconds, the trace's length so far)."""
        size = os.path.getsize(self.trace_path) if self.traced else 0
        return cpu_of(self.pid), size

    def requests(self, start, end, who=""):
        """The requests traced between two marks; the most frequent kinds go to standard
        error, so that a miss can be traced to the calls that make them."""
        with open(self.trace_path, "rb") as f:
            f.seek(start)
            data = f.read(end - start)
        kinds = collections.Counter(
            line[6:line.index(b"(")].decode() for line in data.splitlines()
            if REQUEST.match(line) and b") = " not in line)
        print("per_file_cost: %s: requests by kind: %s" % (
            who, ", ".join("%s %d" % kv for kv in kinds.most_common(12))), file=sys.stderr)
        return sum(kinds.values())


class Clients:
    def __init__(self, args, server):
        self.args = args
        self.server = server
        self.files = sorted(os.listdir(os.path.join(args.work, "files")))
        self.n = 0

    def key(self, who):
        self.n += 1
        return "perfile-%s-%d" % (who, self.n)

    def product(self):
        """(process CPU s, wineserver CPU s, requests) over the window."""
        a = self.args
        home = os.path.join(a.work, "service")
        key = self.key("product")
        watched = os.path.join(home, "watched")
        svc = Service(a.wine_run, a.exe, home, key, [watched], "per_file_cost")
        rec = Records(a.records, key)
        staging = os.path.join(a.work, "staging")
        shutil.rmtree(staging, ignore_errors=True)
        os.makedirs(staging)
        try:
            warm = os.path.join(staging, "warm.air")
            with open(warm, "wb") as f:
                f.write(b"w" * 1000)
            os.rename(warm, os.path.join(watched, "warm.air"))
            self.await_names(rec, ["warm.air"])
            for n in self.files:
                os.link(os.path.join(a.work, "files", n), os.path.join(staging, n))
            p0, (s0, t0) = cpu_of(svc.pid), self.server.mark()
            begin = time.time()
            for i, n in enumerate(self.files):
                wait = begin + i / a.rate - time.time()
                if wait > 0:
                    time.sleep(wait)
                os.rename(os.path.join(staging, n), os.path.join(watched, n))
            self.await_names(rec, self.files)
            p1, (s1, t1) = cpu_of(svc.pid), self.server.mark()
        finally:
            svc.stop()
        return p1 - p0, s1 - s0, self.server.requests(t0, t1, "product") if self.server.traced else 0

    def winhttp(self):
        a = self.args
        key = self.key("winhttp")
        p = subprocess.Popen([a.wine_run, a.winhttp_bench, "--port", str(a.port), "--dir",
                              winpath(os.path.join(a.work, "files")), "--key", key,
                              "--threads", "3", "--rate", "%.3f" % a.rate],
                             stdout=subprocess.PIPE)
        p0 = s0 = t0 = None
        for raw in p.stdout:
            if raw.startswith(b"start\t"):
                p0, (s0, t0) = cpu_of(p.pid), self.server.mark()
        _, status, usage = os.wait4(p.pid, 0)
        p.returncode = os.waitstatus_to_exitcode(status)
        if p0 is None or p.returncode != 0:
            raise SystemExit("per_file_cost: winhttp_bench failed (status %d)" % p.returncode)
        self.await_names(Records(a.records, key), self.files)
        s1, t1 = self.server.mark()
        used = usage.ru_utime + usage.ru_stime - p0
        return used, s1 - s0, self.server.requests(t0, t1, "winhttp") if self.server.traced else 0

    @staticmethod
    def await_names(rec, names, limit=180):
        deadline = time.time() + limit
        while not all(n in rec.poll() for n in names):
            if time.time() > deadline:
                missing = [n for n in names if n not in rec.arrived]
                raise SystemExit("per_file_cost: %d files never arrived (%s, ...)" %
                                 (len(missing), missing[0]))
            time.sleep(0.01)


def main():
    ap = argparse.ArgumentParser()
    for k in ("wine_run", "exe", "winhttp_bench", "records", "work"):
        ap.add_argument("--" + k.replace("_", "-"), required=True)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--files", type=int, default=200)
    ap.add_argument("--rate", type=float, default=20.0)
    ap.add_argument("--rounds", type=int, default=3)
    args = ap.parse_args()
    for k in ("wine_run", "exe", "winhttp_bench", "records", "work"):
        setattr(args, k, os.path.abspath(getattr(args, k)))
    prefix = None
    with open(args.wine_run, encoding="utf-8") as f:
        for line in f:
            m = re.match(r'export WINEPREFIX="(.*)"', line.strip())
            if m:
                prefix = m.group(1)
    if prefix is None:
        raise SystemExit("per_file_cost: no WINEPREFIX in %s" % args.wine_run)
    os.makedirs(args.work, exist_ok=True)
    make_files(os.path.join(args.work, "files"))
    names = sorted(os.listdir(os.path.join(args.work, "files")))
    for extra in names[args.files:]:
        os.remove(os.path.join(args.work, "files", extra))
    server = Server(prefix, args.work)
    clients = Clients(args, server)
    n = len(clients.files)
    cpu = {"product": [], "winhttp": []}
    reqs = {"product": [], "winhttp": []}
    try:
        for traced in (False, True):
            server.restart(traced)
            # A prefix whose server has just started starts some of its own processes
            # only when a client first needs them, and each such start reads the
            # registry hundreds of times: one uncounted round of each client first.
            for r in range(-1, args.rounds):
                order = ["product", "winhttp"] if r % 2 == 0 else ["winhttp", "product"]
                for who in order:
                    proc_s, server_s, requests = getattr(clients, who)()
                    if r < 0:
                        continue
                    if traced:
                        reqs[who].append(requests / n)
                    else:
                        cpu[who].append((proc_s + server_s) / n * 1000)
                        print("per_file_cost: %s round %d: process %.2f s, wineserver %.2f s "
                              "for %d files" % (who, r, proc_s, server_s, n), file=sys.stderr)
    finally:
        server.restart(False)
    load = open("/proc/loadavg").read().split()[0]
    med = {k: statistics.median(v) for k, v in cpu.items()}
    rq = {k: statistics.median(v) for k, v in reqs.items()}
    figure("perfile.product.cpu_ms", "%.2f" % med["product"])
    figure("perfile.winhttp.cpu_ms", "%.2f" % med["winhttp"])
    figure("perfile.product.requests", "%.1f" % rq["product"])
    figure("perfile.winhttp.requests", "%.1f" % rq["winhttp"])
    for what, v, unit in (("cpu", med, "ms of CPU"), ("requests", rq, "wineserver requests")):
        ratio = v["product"] / v["winhttp"] if v["winhttp"] > 0 else float("inf")
        text = "%.2f (load %s)" % (ratio, load)
        verdict = "ok" if ratio <= GOAL else "miss: %.2f against %.2f %s per file, load %s" % (
            v["product"], v["winhttp"], unit, load)
        figure("perfile.product_vs_winhttp.%s" % what, text, "<= %.1f" % GOAL, verdict)


if __name__ == "__main__":
    main()
