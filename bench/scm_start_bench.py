#!/usr/bin/env python3
"""The service's start under the service control manager, beside a floor service.

Both are started through StartServiceW by one timing program (bench/scm_start_bench.cpp),
interleaved, with a gap between starts; the time of a start is from StartServiceW to the
line "service: running" in the kdwatcher.log beside the executable.

  product  the release executable, registered under its own service name, with an API
           key and one watched folder in its config.json
  floor    bench/floor_service.cpp: the process-list test, the dispatcher, the control
           handler, SERVICE_RUNNING, a WinHTTP session, a SHA-256 provider, a registry
           key and one directory handle, and the line
  floor with the Root store (--floor-roots, info): the same floor that first opens the
           machine's Root certificate store before the dispatcher, as the product does
           where that open imports the host's certificates and must come before any
           other thread (under Wine: common/quirks.h, rootImportClosesTwice)

Prints FIGURE lines (FIGURE<TAB>name<TAB>value<TAB>goal<TAB>ok|miss|info).

  scm_start_bench.py --wine-run B/wine-run.sh --exe B/bin/KorrindaleFileWatcher.exe
      --floor B/floor_service.exe --timer B/scm_start_bench.exe --work DIR
      [--floor-roots B/floor_service_roots.exe] [--rounds 20] [--gap-ms 200]
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys

from foreground import figure, winpath

GOAL = 1.10
PRODUCT = "KorrindaleFileWatcher"
FLOOR = "kfw-floor-service"
FLOOR_ROOTS = "kfw-floor-roots"


def home(work, name, exe, config=None):
    d = os.path.join(work, name)
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(os.path.join(d, "in"))
    dest = os.path.join(d, os.path.basename(exe))
    shutil.copy(exe, dest)
    if config is not None:
        config["watch_folders"] = [winpath(os.path.join(d, "in"))]
        with open(os.path.join(d, "config.json"), "w", encoding="utf-8") as f:
            json.dump(config, f)
    return dest


def main():
    ap = argparse.ArgumentParser()
    for k in ("wine_run", "exe", "floor", "timer", "work"):
        ap.add_argument("--" + k.replace("_", "-"), required=True)
    ap.add_argument("--floor-roots")
    ap.add_argument("--rounds", type=int, default=20)
    ap.add_argument("--gap-ms", type=int, default=200)
    args = ap.parse_args()
    work = os.path.abspath(args.work)
    product = home(work, "product", args.exe, {"api_key": "bench-scm-start"})
    floor = home(work, "floor", args.floor)
    services = ["%s=%s" % (PRODUCT, winpath(product)), "%s=%s" % (FLOOR, winpath(floor))]
    times = {PRODUCT: [], FLOOR: []}
    if args.floor_roots:
        services.append("%s=%s" % (FLOOR_ROOTS,
                                   winpath(home(work, "floor-roots", args.floor_roots))))
        times[FLOOR_ROOTS] = []
    o = subprocess.run([args.wine_run, args.timer, "--rounds", str(args.rounds), "--gap-ms",
                        str(args.gap_ms)] + services,
                       stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=1800)
    out = o.stdout.decode("utf-8", "replace")
    for line in out.splitlines():
        parts = line.rstrip("\r").split("\t")
        if len(parts) == 3 and parts[0] == "start" and parts[1] in times:
            times[parts[1]].append(float(parts[2]))
    load = open("/proc/loadavg").read().split()[0]
    if o.returncode != 0 or not all(times.values()):
        print(out, file=sys.stderr)
        figure("start.scm.product_vs_floor", "-", "<= %.2f" % GOAL,
               "miss: the timing program failed (status %d): %s" % (
                   o.returncode, out.strip().splitlines()[-1] if out.strip() else "no output"))
        return
    for name, v in times.items():
        print("%s: %s ms" % (name, " ".join("%.0f" % x for x in v)), file=sys.stderr)
    p = statistics.median(times[PRODUCT])
    f = statistics.median(times[FLOOR])

    def summary(v):
        return "%.1f (%.1f - %.1f)" % (statistics.median(v), min(v), max(v))

    figure("start.scm.product_ms", summary(times[PRODUCT]))
    figure("start.scm.floor_ms", summary(times[FLOOR]))
    ratio = p / f
    what = "%.1f ms against %.1f ms (medians of %d starts each, %d ms apart), load %s" % (
        p, f, len(times[PRODUCT]), args.gap_ms, load)
    if FLOOR_ROOTS in times:
        fr = statistics.median(times[FLOOR_ROOTS])
        figure("start.scm.floor_with_root_store_ms", summary(times[FLOOR_ROOTS]))
        figure("start.scm.product_vs_floor_with_root_store", "%.2f (load %s)" % (p / fr, load),
               "-", "info")
        if fr - f > 0.5 * (p - f):
            what += ("; the floor that opens the Root store first, as the product does before its"
                     " threads where that open closes a file of another thread (Wine), takes"
                     " %.1f ms: %.2f of it" % (fr, p / fr))
    verdict = "ok" if ratio <= GOAL else "miss: %s" % what
    figure("start.scm.product_vs_floor", "%.2f (load %s)" % (ratio, load), "<= %.2f" % GOAL,
           verdict)


if __name__ == "__main__":
    main()
