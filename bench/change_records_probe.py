#!/usr/bin/env python3
"""Counts the files the platform's change notification gives no record for.

bench/change_records_probe.exe watches a folder as the product's facility does; this
moves --files files into it at once (renamed from a folder beside it, as a site's
tools deliver them), removes them, and does so --rounds times. A name with no
"added" (1) or "renamed to" (5) record is lost to every watcher of the folder; an
overflow would have been reported, and is counted apart.

  change_records_probe.py --wine-run B/wine-run.sh --probe B/change_records_probe.exe
      --work DIR [--rounds 10] [--files 200] [--pause-ms 0]

Prints a FIGURE line (FIGURE<TAB>name<TAB>value<TAB>goal<TAB>verdict).
"""
import argparse
import os
import shutil
import subprocess
import time

from foreground import figure, winpath


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--wine-run", required=True)
    ap.add_argument("--probe", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--rounds", type=int, default=10)
    ap.add_argument("--files", type=int, default=200)
    ap.add_argument("--pause-ms", type=int, default=0)
    args = ap.parse_args()
    watched, staging = os.path.join(args.work, "watched"), os.path.join(args.work, "staging")
    for d in (watched, staging):
        shutil.rmtree(d, ignore_errors=True)
        os.makedirs(d)
    out_path = os.path.join(args.work, "records.txt")
    with open(out_path, "wb") as out:
        probe = subprocess.Popen([args.wine_run, args.probe, winpath(watched),
                                  str(args.pause_ms)], stdout=out, stderr=subprocess.STDOUT)
    time.sleep(3)  # the first read in place
    src = os.path.join(args.work, "content")
    with open(src, "wb") as f:
        f.write(b"x" * 20000)
    names = []
    for r in range(args.rounds):
        batch = ["r%d-f%03d.air" % (r, k) for k in range(args.files)]
        for n in batch:
            os.link(src, os.path.join(staging, n))
        for n in batch:
            os.rename(os.path.join(staging, n), os.path.join(watched, n))
        time.sleep(1.5)
        for n in batch:
            os.remove(os.path.join(watched, n))
        time.sleep(0.5)
        names += batch
    open(os.path.join(watched, "end.stop"), "w").close()
    probe.wait(timeout=60)
    with open(out_path, encoding="utf-8", errors="replace") as f:
        lines = [l.strip() for l in f]
    came = {l.split(" ", 1)[1] for l in lines if l[:2] in ("1 ", "5 ")}
    overflows = sum(1 for l in lines if l.startswith("overflow"))
    lost = [n for n in names if n not in came]
    figure("change_records.lost", "%d of %d (overflows reported: %d)" %
           (len(lost), len(names), overflows), "0",
           "ok" if not lost else "miss: no record for %s; the platform's change notification "
           "gave none and reported no overflow" % ", ".join(lost[:5]))


if __name__ == "__main__":
    main()
