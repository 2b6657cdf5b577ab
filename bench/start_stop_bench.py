#!/usr/bin/env python3
"""Many starts in a row of the foreground service under Wine, each stopped by Ctrl+C.

Each run watches three folders of its own. A run counts as good when its log has
"service: running" within 30 s of the spawn, and, after SIGINT to the wine process,
the process ends within 30 s with status 0 and the log has "service: stopped". A run
that falls short is named with what it lacked, the tail of its log and what Wine wrote
(a "Bad file descriptor" there is a handle that was closed under another object).

Runs go --parallel at a time (each in a folder of its own), so that 400 take about a
minute with the prefix's server running.

Prints FIGURE lines (FIGURE<TAB>name<TAB>value<TAB>goal<TAB>ok|miss|info) and exits 1
when a run fell short.

  start_stop_bench.py --wine-run B/wine-run.sh --exe B/bin/KorrindaleFileWatcher.exe
      --work DIR [--runs 400] [--parallel 4]
"""
import argparse
import concurrent.futures
import json
import os
import shutil
import signal
import subprocess
import sys
import time

from foreground import figure, read_text, winpath

RUNNING = "service: running"
STOPPED = "service: stopped"
LIMIT = 30


def stacks(args, home):
    """The stacks of every thread of the hung run's product (the one started from `home`),
    read with winedbg."""
    listing = subprocess.run([args.wine_run, "winedbg", "--command", "info process"],
                             capture_output=True, text=True, timeout=60).stdout
    pids = [line.split()[0] for line in listing.splitlines()
            if "KorrindaleFileWatcher" in line and line.split()]
    mine = winpath(home).lower()
    out = []
    for pid in pids:
        r = subprocess.run([args.wine_run, "winedbg", "--command", "bt all", "0x" + pid.lstrip("0x")
                            if not pid.startswith("0x") else pid],
                           capture_output=True, text=True, timeout=120)
        # Other runs' processes answer too; only the hung one's stacks are wanted.
        if mine in r.stdout.lower():
            out.append("pid %s:\n%s" % (pid, r.stdout[-60000:]))
    return "\n".join(out) or listing


def one(args, i):
    """Starts and stops run i; returns None when it was good, else what went wrong."""
    home = os.path.join(args.work, "run%d" % (i % args.parallel))
    shutil.rmtree(home, ignore_errors=True)
    folders = [os.path.join(home, "in%d" % k) for k in range(3)]
    for d in folders:
        os.makedirs(d)
    exe = os.path.join(home, "KorrindaleFileWatcher.exe")
    shutil.copy(args.exe, exe)
    with open(os.path.join(home, "config.json"), "w", encoding="utf-8") as f:
        json.dump({"api_key": "bench-starts", "watch_folders": [winpath(d) for d in folders]}, f)
    log = os.path.join(home, "kdwatcher.log")
    out_path = os.path.join(home, "out.txt")
    with open(out_path, "wb") as out:
        proc = subprocess.Popen([args.wine_run, exe, "--service=run"], cwd=home,
                                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
    t0 = time.monotonic()
    problem = None
    while RUNNING not in read_text(log):
        if proc.poll() is not None:
            problem = "ended with status %d before %r" % (proc.returncode, RUNNING)
            break
        if time.monotonic() - t0 > LIMIT:
            problem = "no %r within %d s" % (RUNNING, LIMIT)
            break
        time.sleep(0.01)
    started = time.monotonic() - t0
    if problem and args.stacks and proc.poll() is None:
        problem += "\n  stacks:\n" + stacks(args, home)
    if proc.poll() is None:
        proc.send_signal(signal.SIGINT)
        try:
            proc.wait(timeout=LIMIT)
        except subprocess.TimeoutExpired:
            problem = problem or "did not end within %d s of Ctrl+C" % LIMIT
            if args.stacks:
                problem += "\n  stacks:\n" + stacks(args, home)
            proc.kill()
            proc.wait()
    text = read_text(log)
    if problem is None and proc.returncode != 0:
        problem = "ended with status %d" % proc.returncode
    if problem is None and STOPPED not in text:
        problem = "no %r in the log" % STOPPED
    wine = read_text(out_path)
    if problem is None and "Bad file descriptor" in wine:
        problem = "Wine reported a bad file descriptor"
    if problem is None:
        return None, started
    tail = "\n".join(text.splitlines()[-8:])
    return "run %d: %s\n  log:\n%s\n  wine:\n%s" % (i, problem, tail, wine[-600:]), started


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--wine-run", required=True)
    ap.add_argument("--exe", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--runs", type=int, default=400)
    ap.add_argument("--parallel", type=int, default=4)
    ap.add_argument("--stacks", action="store_true",
                    help="print the stacks of a hung run's threads (winedbg bt all)")
    args = ap.parse_args()
    for k in ("wine_run", "exe", "work"):
        setattr(args, k, os.path.abspath(getattr(args, k)))
    os.makedirs(args.work, exist_ok=True)
    t0 = time.monotonic()
    bad = []
    starts = []
    with concurrent.futures.ThreadPoolExecutor(args.parallel) as pool:
        # Each slot runs its share in order, so a slot's folder is never used twice at once.
        def slot(s):
            results = []
            for i in range(s, args.runs, args.parallel):
                results.append(one(args, i))
                if results[-1][0]:
                    print(results[-1][0], file=sys.stderr, flush=True)
            return results

        for results in pool.map(slot, range(args.parallel)):
            for problem, started in results:
                starts.append(started)
                if problem:
                    bad.append(problem)
    starts.sort()
    good = args.runs - len(bad)
    figure("starts that reached %r and stopped with status 0 (3 folders each)" % RUNNING,
           "%d of %d in %.0f s, median start %.2f s" %
           (good, args.runs, time.monotonic() - t0, starts[len(starts) // 2]),
           "all", "ok" if not bad else "miss")
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
