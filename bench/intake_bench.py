#!/usr/bin/env python3
"""How fast the product takes change records under Wine, beside a bare reader of the
same folder (bench/intake_bench.exe: `product` is the product's own facility and event
loop as shipped, counted up to the debounce; `bare` is ReadDirectoryChangesW on a
completion port with a 64 KiB buffer and the facility's filter, counting records).

Each round, for each of the two in turn (the order alternates): intake_bench.exe is
started on the empty watched folder; once it says "ready", the same --files files,
made beforehand in a folder beside it on the same file system, are renamed in at full
speed; it says when the count of records (bare) or of events the loop has handled
(product) reached the number of files. The rate is the files over the time from the
first rename to that moment (the wall clock, which Wine and Linux share), so both are
judged by what a user sees: a file renamed in, and the time until the reader has it.
The files then go back beside the folder. Rates are medians over --rounds.

With --trace, a second pass with the prefix's wineserver restarted with request tracing
(-d1, as bench/per_file_cost.py) counts the wineserver requests each reader makes per
record over its window, and the kinds they are.

  intake_bench.py --wine-run B/wine-run.sh --probe B/intake_bench.exe --work DIR
      [--rounds 7] [--files 1000] [--trace]

Prints FIGURE lines (FIGURE<TAB>name<TAB>value<TAB>goal<TAB>verdict).
"""
import argparse
import multiprocessing
import os
import re
import shutil
import statistics
import subprocess
import sys
import time

from foreground import figure, winpath
from per_file_cost import Server

GOAL = 0.9
KINDS = ("product", "bare")


def load():
    return " ".join(open("/proc/loadavg").read().split()[:3])


class Round:
    def __init__(self, args):
        self.args = args
        self.watched = os.path.join(args.work, "watched")
        self.staging = os.path.join(args.work, "staging")
        for d in (self.watched, self.staging):
            shutil.rmtree(d, ignore_errors=True)
            os.makedirs(d)
        self.names = ["f%05d.air" % k for k in range(args.files)]

        for n in self.names:
            with open(os.path.join(self.staging, n), "wb") as f:
                f.write(b"x" * 2000)

    def move(self, go, ended, names):
        go.wait()
        for n in names:
            os.rename(os.path.join(self.staging, n), os.path.join(self.watched, n))
        ended.put(time.time())

    def run(self, kind, server=None):
        """The records per second from the first rename to the last record, the records
        and the names without one, the ms from the last rename to the last record and
        those the renames took, and the requests over the window (or None)."""
        log = os.path.join(self.args.work, "%s.log" % kind)
        if os.path.exists(log):
            os.remove(log)
        p = subprocess.Popen([self.args.wine_run, self.args.probe, kind, winpath(self.watched),
                              str(len(self.names)), winpath(log)],
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=sys.stderr)
        try:
            first = p.stdout.readline().decode(errors="replace").strip()
            if first != "ready":
                raise SystemExit("intake_bench: %s did not start: %r" % (kind, first))
            time.sleep(0.2)  # what its start left over has settled
            mark = server.mark() if server else None
            go, ended = multiprocessing.Event(), multiprocessing.Queue()
            movers = [multiprocessing.Process(target=self.move,
                                              args=(go, ended, self.names[i::k]))
                      for i, k in ((i, self.args.renamers) for i in range(self.args.renamers))]
            for m in movers:
                m.start()
            time.sleep(0.05)
            start = time.time()
            go.set()
            renamed = max(ended.get(timeout=60) for _ in movers) - start
            for m in movers:
                m.join()
            line = p.stdout.readline().decode(errors="replace").split()
            requests = None
            if server:
                requests = server.requests(mark[1], server.mark()[1], kind, p.pid)
            p.wait(timeout=60)
        finally:
            if p.poll() is None:
                p.kill()
                p.wait()
        for n in self.names:
            os.rename(os.path.join(self.watched, n), os.path.join(self.staging, n))
        if len(line) != 4 or line[0] != "done":
            raise SystemExit("intake_bench: %s: %s" % (kind, " ".join(line) or "no result"))
        secs, got = float(line[3]) - start, int(line[1])
        print("intake_bench: %s: %d records, renames took %.1f ms, the last record %.1f ms "
              "after the first rename" % (kind, got, renamed * 1000, secs * 1000),
              file=sys.stderr)
        return {"rate": got / secs, "records": got, "lost": len(self.names) - got,
                "tail_ms": (secs - renamed) * 1000, "renames_ms": renamed * 1000,
                "requests": requests}


def prefix_of(wine_run):
    with open(wine_run, encoding="utf-8") as f:
        for line in f:
            m = re.match(r'export WINEPREFIX="(.*)"', line.strip())
            if m:
                return m.group(1)
    raise SystemExit("intake_bench: no WINEPREFIX in %s" % wine_run)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--wine-run", required=True)
    ap.add_argument("--probe", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--files", type=int, default=1000)
    ap.add_argument("--renamers", type=int, default=4)
    ap.add_argument("--trace", action="store_true")
    args = ap.parse_args()
    os.makedirs(args.work, exist_ok=True)
    rnd = Round(args)
    runs = {k: [] for k in KINDS}
    for k in KINDS:  # one uncounted round each: the prefix's first start of either
        rnd.run(k)
    for r in range(args.rounds):
        for k in (KINDS if r % 2 == 0 else KINDS[::-1]):
            runs[k].append(rnd.run(k))
    at = load()
    med = {k: {f: statistics.median(x[f] for x in v) for f in ("rate", "tail_ms", "renames_ms")}
           for k, v in runs.items()}
    ratio = med["product"]["rate"] / med["bare"]["rate"]
    requests = {}
    if args.trace:
        server = Server(prefix_of(args.wine_run), args.work)
        try:
            server.restart(True)
            for k in KINDS:
                rnd.run(k)  # uncounted, as above
            for k in KINDS:
                x = rnd.run(k, server)
                requests[k] = x["requests"] / x["records"]
        finally:
            server.restart(False)
    what = ("%d files renamed in at full speed by %d processes into a folder of %d, medians "
            "of %d rounds" % (args.files, args.renamers, args.files, args.rounds))
    figure("intake.wine.product_records_per_s", "%.0f" % med["product"]["rate"])
    figure("intake.wine.bare_records_per_s", "%.0f" % med["bare"]["rate"])
    figure("intake.wine.last_record_after_last_rename_ms", ", ".join(
        "%s %.2f" % (k, med[k]["tail_ms"]) for k in KINDS) + " (the renames took %.1f)" %
        statistics.median([med[k]["renames_ms"] for k in KINDS]))
    figure("intake.wine.records_missing", ", ".join(
        "%s %d of %d" % (k, sum(x["lost"] for x in runs[k]), args.files * args.rounds)
        for k in KINDS))
    for k in KINDS:
        if k in requests:
            figure("intake.wine.%s_requests_per_record" % k, "%.2f" % requests[k])
    if ratio >= GOAL:
        verdict = "ok"
    else:
        limit = ""
        if requests and requests["product"] > requests["bare"] * 1.1:
            limit = "; wineserver requests per record %.2f against %.2f" % (
                requests["product"], requests["bare"])
        elif requests:
            # Not the requests: the product's records pass through one more thread, 50 at a
            # time (the event queue's places), each batch a wake-up of the event loop and,
            # with more waiting, a room packet through the reader's port and its wake-up.
            limit = ("; not the wineserver requests (%.2f against %.2f per record): the "
                     "hand-off from the facility's reader to the event loop, 50 events at a "
                     "time, each time a wake-up of the other thread" %
                     (requests["product"], requests["bare"]))
        verdict = ("miss: %.0f against %.0f records/s (%s): the product's last record came "
                   "%.1f ms after the last rename, the bare reader's %.1f ms%s; load %s" %
                   (med["product"]["rate"], med["bare"]["rate"], what,
                    med["product"]["tail_ms"], med["bare"]["tail_ms"], limit, at))
    figure("intake.wine.product_vs_bare", "%.2f (load %s)" % (ratio, at), ">= %.1f" % GOAL,
           verdict)
    print("intake_bench: %s; product %s, bare %s records/s" % (
        what, ", ".join("%.0f" % x["rate"] for x in runs["product"]),
        ", ".join("%.0f" % x["rate"] for x in runs["bare"])), file=sys.stderr)


if __name__ == "__main__":
    main()
