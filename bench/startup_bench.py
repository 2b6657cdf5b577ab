#!/usr/bin/env python3
"""The service's start-up under Wine: from spawn to the line "service: running" in the log.

Side by side and interleaved (the order rotated every round), each in a folder of its
own, started through the build tree's wine-run.sh while the prefix's server runs:

  product  the release executable as the foreground service (--service=run) with an
           API key and one watched folder; stopped by SIGINT after the line
  minimal  bench/startup_minimal.cpp: imports only what the service role needs
           (kernel32, advapi32, winhttp, bcrypt), opens a WinHTTP session, a SHA-256
           provider and a registry key and appends the same line to its log
  console  the minimal, with the one step of the foreground run that only Wine makes
           costly (--console: a console of its own, as a start from a Linux shell has
           none), so that a miss can say how much of the gap that step is

The time of a run is from the spawn to the moment the line is seen in the file (the
file is looked at every millisecond). Starts are 0.2 s apart: back to back, the next
start meets the last one's end still under way, which makes the times bimodal. One warm-up run of each comes first and is not
counted. After the rounds, one more run of the product and of the minimal is kept
alive and its modules are read from outside (heap_probe.exe --modules, a Toolhelp
module snapshot), so that a miss can say which libraries the product loads beyond the
minimal's.

Prints FIGURE lines (FIGURE<TAB>name<TAB>value<TAB>goal<TAB>ok|miss|info).

  startup_bench.py --wine-run B/wine-run.sh --exe B/bin/KorrindaleFileWatcher.exe
      --minimal B/startup_minimal.exe --heap-probe B/heap_probe.exe --work DIR
      [--rounds 40]
"""
import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import time

from foreground import figure, read_text, winpath

LINE = "service: running"
GOAL = 1.10
GAP = 0.2  # seconds between the end of a run and the next start


class Runner:
    """One of the two programs, copied into a folder of its own."""

    def __init__(self, name, wine_run, exe, home, args):
        self.name = name
        self.wine_run = wine_run
        self.home = home
        self.args = args
        shutil.rmtree(home, ignore_errors=True)
        os.makedirs(home)
        self.exe = os.path.join(home, os.path.basename(exe))
        shutil.copy(exe, self.exe)
        self.log = os.path.join(home, "kdwatcher.log")

    def start(self, extra=()):
        """Spawns it and returns (process, seconds from the spawn to the line)."""
        if os.path.exists(self.log):
            os.remove(self.log)
        out = open(os.path.join(self.home, "out.txt"), "wb")
        t0 = time.perf_counter()
        proc = subprocess.Popen([self.wine_run, self.exe] + self.args + list(extra),
                                cwd=self.home, stdin=subprocess.DEVNULL, stdout=out,
                                stderr=subprocess.STDOUT)
        out.close()
        deadline = t0 + 60
        while True:
            if self.seen():
                return proc, time.perf_counter() - t0
            if time.perf_counter() > deadline or (proc.poll() is not None and not self.seen()):
                how = ("ended with status %d" % proc.returncode if proc.returncode is not None
                       else "still running after 60 s")
                proc.kill()
                proc.wait()
                raise SystemExit("startup_bench: %s never wrote %r (%s); its log:\n%s\n"
                                 "its output:\n%s" %
                                 (self.name, LINE, how, self.log_text(),
                                  read_text(os.path.join(self.home, "out.txt"))))
            time.sleep(0.001)

    def seen(self):
        try:
            if os.path.getsize(self.log) == 0:
                return False
        except FileNotFoundError:
            return False
        return LINE in self.log_text()

    def log_text(self):
        return read_text(self.log)

    @staticmethod
    def end(proc, interrupt):
        """Ends a run: the product by Ctrl+C (SIGINT), the minimal on its own."""
        if interrupt:
            proc.send_signal(signal.SIGINT)
        try:
            proc.wait(timeout=60)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def modules(args, runner, interrupt, extra=()):
    """The modules of a live run of `runner`, lower case, read from outside."""
    proc, _ = runner.start(extra)
    try:
        o = subprocess.run([args.wine_run, args.heap_probe, "--modules", "--image",
                            winpath(runner.exe)], stdout=subprocess.PIPE,
                           stderr=subprocess.STDOUT, timeout=60)
        names = set()
        for line in o.stdout.decode("utf-8", "replace").splitlines():
            parts = line.rstrip("\r").split("\t")
            if parts[0] == "module" and len(parts) == 2:
                names.add(parts[1].lower())
        # The executable itself is not one of the libraries compared.
        names.discard(os.path.basename(runner.exe).lower())
        return names
    finally:
        if interrupt:
            Runner.end(proc, True)
        else:
            proc.kill()
            proc.wait()


def summary(v):
    return "%.0f (%.0f - %.0f)" % (statistics.median(v), min(v), max(v))


def main():
    ap = argparse.ArgumentParser()
    for k in ("wine_run", "exe", "minimal", "heap_probe", "work"):
        ap.add_argument("--" + k.replace("_", "-"), required=True)
    ap.add_argument("--rounds", type=int, default=40)
    args = ap.parse_args()
    for k in ("wine_run", "exe", "minimal", "heap_probe", "work"):
        setattr(args, k, os.path.abspath(getattr(args, k)))

    product = Runner("product", args.wine_run, args.exe, os.path.join(args.work, "product"),
                     ["--service=run"])
    os.makedirs(os.path.join(product.home, "in"))
    with open(os.path.join(product.home, "config.json"), "w", encoding="utf-8") as f:
        json.dump({"api_key": "bench-start", "watch_folders": [winpath(
            os.path.join(product.home, "in"))]}, f)
    minimal = Runner("minimal", args.wine_run, args.minimal, os.path.join(args.work, "minimal"),
                     [])
    console = Runner("console", args.wine_run, args.minimal, os.path.join(args.work, "console"),
                     ["--console"])
    runners = [product, minimal, console]

    def run(r):
        proc, t = r.start()
        Runner.end(proc, r is product)
        time.sleep(GAP)
        return t * 1000

    for r in runners:
        run(r)
    times = {r.name: [] for r in runners}
    for i in range(args.rounds):
        k = i % len(runners)
        for r in runners[k:] + runners[:k]:
            times[r.name].append(run(r))
    for r in runners:
        print("%s: %s ms" % (r.name, " ".join("%.0f" % x for x in times[r.name])),
              file=sys.stderr)

    p, m, c = (statistics.median(times[r.name]) for r in runners)
    figure("start.product_ms", summary(times["product"]))
    figure("start.minimal_ms", summary(times["minimal"]))
    figure("start.minimal_with_console_ms", summary(times["console"]))
    ratio = p / m
    figure("start.product_vs_minimal_with_console", "%.2f" % (p / c))

    extra = sorted(modules(args, product, True) - modules(args, minimal, False, ["--stay"]))
    panel = [d for d in ("user32.dll", "gdi32.dll", "comctl32.dll", "ole32.dll", "shell32.dll")
             if d in extra]
    figure("start.modules_beyond_minimal", ", ".join(extra) or "none")
    gap = "%.0f ms over the minimal (medians of %d rounds)" % (p - m, args.rounds)
    if ratio <= GOAL:
        verdict = "ok"
    elif panel:
        verdict = "miss: %s; the product loads panel libraries the minimal does not: %s" % (
            gap, ", ".join(panel))
    else:
        # The console step, as far as this run can tell it from the noise.
        step = max(c - m, 0)
        verdict = ("miss: %s, no panel library loaded: %.0f ms the console of its own that "
                   "the foreground run makes under Wine, where a start from a Linux shell has "
                   "none (on Windows it takes the shell's, under the SCM it makes none), "
                   "%.0f ms the service's own start" % (gap, step, p - m - step))
    figure("start.product_vs_minimal", "%.2f" % ratio, "<= %.2f" % GOAL, verdict)


if __name__ == "__main__":
    main()
