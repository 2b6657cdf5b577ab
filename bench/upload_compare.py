#!/usr/bin/env python3
"""Uploads through the whole product, as a user meets them, beside two plain clients.

The product: the executable (built for the local peer's address) runs as the
foreground service (--service=run) in a folder of its own, with a config.json that
watches one folder. Files are renamed into that folder from a staging folder on the
same file system; for each file the time from its rename to its request's arrival at
the peer (the peer's record, "received_at") is taken.

  paced   the 200 files, one every --interval-ms: the added latency over the 1.5 s
          debounce, with no queueing in front of the uploads
  window  the 200 files again (new names), renamed as fast as the product takes
          them: at most --window more files are renamed but not yet arrived than
          arrived in the last 1.5 s (the watcher's queues hold 64 paths, and a path
          offered to a full queue is dropped); files/s and MB/s from the first
          rename to the last arrival, and the steady rate between the 50th and the
          150th arrival (the start holds one debounce delay, and only the first 48
          files can be renamed at once)

Beside it, on the same peer and files:
  curl     three curl processes, each sending a third of the files over one connection
  winhttp  a bare WinHTTP client with three threads (bench/winhttp_bench.cpp): the
           platform's ceiling under Wine

Every round runs all of them; figures are medians over the rounds. Prints FIGURE lines
(FIGURE<TAB>name<TAB>value<TAB>goal<TAB>ok|miss|info) and writes the product's
latencies (all rounds) to --csv.

  upload_compare.py --wine-run B/wine-run.sh --exe B/localpeer/KorrindaleFileWatcher.exe
      --winhttp-bench B/winhttp_bench.exe --port P --ca CA.pem --records DIR --work DIR
      [--rounds 3] [--interval-ms 100] [--window 48] [--csv FILE]
"""
import argparse
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import time

from foreground import Service, figure, winpath

DEBOUNCE = 1.5
FILES = 200


def key_tag(key):
    return "k" + key.encode("utf-8").hex()


def make_files(d):
    """The bench's seeded mix: 40 % up to 16 KiB, 40 % up to 256 KiB, 20 % up to 1 MiB."""
    rnd = random.Random(20240229)
    os.makedirs(d, exist_ok=True)
    sizes = {}
    for i in range(FILES):
        r = rnd.random()
        if r < 0.4:
            size = rnd.randint(1, 16 * 1024)
        elif r < 0.8:
            size = rnd.randint(16 * 1024, 256 * 1024)
        else:
            size = rnd.randint(256 * 1024, 1024 * 1024)
        name = "f%03d.air" % i
        with open(os.path.join(d, name), "wb") as f:
            f.write(rnd.randbytes(size))
        sizes[name] = size
    return sizes


def pct(values, p):
    """Nearest-rank percentile."""
    v = sorted(values)
    rank = max(1, min(len(v), int(p * len(v) + 0.999999)))
    return v[rank - 1]


class Records:
    """The peer's records of one key, read as they appear: file name -> arrival."""

    def __init__(self, root, key):
        self.dir = os.path.join(root, key_tag(key))
        self.seen = set()
        self.arrived = {}
        self.failed = 0

    def poll(self):
        try:
            names = os.listdir(self.dir)
        except FileNotFoundError:
            return self.arrived
        for n in names:
            if not n.endswith(".json") or n in self.seen:
                continue
            self.seen.add(n)
            with open(os.path.join(self.dir, n), encoding="utf-8") as f:
                r = json.load(f)
            files = [p for p in r.get("parts", []) if "filename" in p]
            if r.get("answer") != 200 or not files:
                self.failed += 1
                continue
            self.arrived[files[0]["filename"]] = r["received_at"]
        return self.arrived


def start_service(args, home, key):
    watched = os.path.join(home, "watched")
    svc = Service(args.wine_run, args.exe, home, key, [watched], "upload_compare")
    svc.watched = watched
    return svc


def wait_for(records, names, limit):
    deadline = time.time() + limit
    while not all(n in records.poll() for n in names):
        if time.time() > deadline:
            missing = [n for n in names if n not in records.arrived]
            raise SystemExit("upload_compare: %d files never arrived (%s ...)" %
                             (len(missing), ", ".join(missing[:5])))
        time.sleep(0.01)


def product_round(svc, records, files, staging, prefix, args):
    """Both product phases of one round; returns their figures."""
    names = sorted(files)
    for phase in ("p", "w"):
        for n in names:
            shutil.copy(os.path.join(args.work, "files", n),
                        os.path.join(staging, "%s%s-%s" % (prefix, phase, n)))
    out = {}
    # paced: one file every interval.
    renamed = {}
    for n in names:
        m = "%sp-%s" % (prefix, n)
        renamed[m] = time.time()
        os.rename(os.path.join(staging, m), os.path.join(svc.watched, m))
        time.sleep(args.interval_ms / 1000.0)
    wait_for(records, list(renamed), 120)
    out["latency"] = [(records.arrived[m] - t - DEBOUNCE) * 1000 for m, t in renamed.items()]
    # window: as fast as the product takes them. A file renamed now reaches the
    # upload queue 1.5 s later, when about as many files as arrived in the last 1.5 s
    # will have left it; so at most `window` more than those are in flight.
    renamed = {}
    todo = ["%sw-%s" % (prefix, n) for n in names]
    while todo:
        arrived = records.poll()
        now = time.time()
        in_flight = sum(1 for m in renamed if m not in arrived)
        recent = sum(1 for m in renamed if m in arrived and arrived[m] > now - DEBOUNCE)
        while todo and in_flight < args.window + recent:
            m = todo.pop(0)
            renamed[m] = time.time()
            os.rename(os.path.join(staging, m), os.path.join(svc.watched, m))
            in_flight += 1
        time.sleep(0.005)
    wait_for(records, list(renamed), 120)
    first = min(renamed.values())
    last = max(records.arrived[m] for m in renamed)
    out["seconds"] = last - first
    out["steady"] = steady_rate([records.arrived[m] for m in renamed])
    out["window_latency"] = [(records.arrived[m] - t - DEBOUNCE) * 1000 for m, t in renamed.items()]
    return out


def steady_rate(arrivals):
    """Files per second between the 50th and the 150th arrival: the rate once the
    start (connections, the first debounce delay, the queues filling) is over."""
    a = sorted(arrivals)
    return (150 - 50) / (a[150] - a[50])


def curl_round(args, files, key):
    """Three curl processes, a third of the files each, one connection each."""
    names = sorted(files)
    cfgs = []
    for w in range(3):
        cfg = os.path.join(args.work, "curl-%d.cfg" % w)
        with open(cfg, "w", encoding="utf-8") as f:
            for i, n in enumerate(names):
                if i % 3 != w:
                    continue
                if i >= 3:
                    f.write("next\n")
                f.write('url = "https://localhost:%d/webservices/ir/?id=%s"\n' % (args.port, key))
                f.write('cacert = "%s"\nfail\n' % args.ca)
                f.write('form = "id=%s"\n' % key)
                f.write('form = "file=@%s"\n' % os.path.join(os.path.abspath(args.work), "files", n))
                f.write('output = "/dev/null"\n')
                f.write('write-out = "%{time_total}\\n"\n')
        cfgs.append(cfg)
    start = time.time()
    procs = [subprocess.Popen(["curl", "-sS", "-K", c], stdout=subprocess.PIPE) for c in cfgs]
    durations = []
    for p in procs:
        o, _ = p.communicate()
        if p.returncode != 0:
            raise SystemExit("upload_compare: curl failed")
        durations += [float(x) * 1000 for x in o.split()]
    return start, durations


def winhttp_round(args, key):
    o = subprocess.run([args.wine_run, args.winhttp_bench, "--port", str(args.port), "--dir",
                        winpath(os.path.join(args.work, "files")), "--key", key],
                       stdout=subprocess.PIPE, check=True).stdout.decode()
    start, durations = None, []
    for line in o.replace("\r", "").splitlines():
        f = line.split("\t")
        if f[0] == "start":
            start = float(f[1])
        elif f[0] == "req":
            durations.append((float(f[5]) - float(f[4])) * 1000)
    return start, durations


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--wine-run", required=True)
    ap.add_argument("--exe", required=True)
    ap.add_argument("--winhttp-bench", required=True)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--ca", required=True)
    ap.add_argument("--records", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--interval-ms", type=int, default=100)
    ap.add_argument("--window", type=int, default=48)
    ap.add_argument("--csv")
    args = ap.parse_args()
    for k in ("wine_run", "exe", "winhttp_bench", "ca", "records", "work"):
        setattr(args, k, os.path.abspath(getattr(args, k)))

    files = make_files(os.path.join(args.work, "files"))
    total_mb = sum(files.values()) / 1e6
    staging = os.path.join(args.work, "staging")
    shutil.rmtree(staging, ignore_errors=True)
    os.makedirs(staging)

    svc = start_service(args, os.path.join(args.work, "service"), "bench-product")
    product = Records(args.records, "bench-product")
    try:
        # The first upload of a process opens the connection and loads the root store.
        with open(os.path.join(staging, "warm.air"), "wb") as f:
            f.write(b"w" * 1000)
        t = time.time()
        os.rename(os.path.join(staging, "warm.air"), os.path.join(svc.watched, "warm.air"))
        wait_for(product, ["warm.air"], 60)
        first_ms = (product.arrived["warm.air"] - t - DEBOUNCE) * 1000

        rounds = []
        for r in range(1, args.rounds + 1):
            row = product_round(svc, product, files, staging, "r%d" % r, args)
            curl_key, win_key = "bench-curl-%d" % r, "bench-winhttp-%d" % r
            cstart, row["curl_ms"] = curl_round(args, files, curl_key)
            crec = Records(args.records, curl_key)
            wait_for(crec, sorted(files), 60)
            row["curl_seconds"] = max(crec.arrived.values()) - cstart
            wstart, row["winhttp_ms"] = winhttp_round(args, win_key)
            wrec = Records(args.records, win_key)
            wait_for(wrec, sorted(files), 60)
            row["winhttp_seconds"] = max(wrec.arrived.values()) - wstart
            row["winhttp_steady"] = steady_rate(
                [t for n, t in wrec.arrived.items() if n in files])
            lat = row["latency"]
            print("round %d: product added latency p50 %.1f p95 %.1f max %.1f ms; "
                  "200 files: product %.2f s, curl %.2f s, winhttp %.2f s" %
                  (r, pct(lat, .5), pct(lat, .95), max(lat), row["seconds"], row["curl_seconds"],
                   row["winhttp_seconds"]), file=sys.stderr, flush=True)
            rounds.append(row)
    finally:
        svc.stop()
    log = svc.log_text()
    drops = log.count("dropping")
    failures = log.count("failed:") + product.failed

    med = lambda f: statistics.median(f(r) for r in rounds)
    p50 = med(lambda r: pct(r["latency"], .5))
    p95 = med(lambda r: pct(r["latency"], .95))
    mx = med(lambda r: max(r["latency"]))
    figure("upload.first_upload_added_ms", "%.0f" % first_ms)
    figure("upload.product.added_latency_p50_ms", "%.1f" % p50)
    figure("upload.product.added_latency_p95_ms", "%.1f" % p95, "<= 100",
           "ok" if p95 <= 100 else "miss")
    figure("upload.product.added_latency_max_ms", "%.1f" % mx)
    for who, key in (("curl", "curl_ms"), ("winhttp", "winhttp_ms")):
        figure("upload.%s.request_p50_ms" % who, "%.1f" % med(lambda r: pct(r[key], .5)))
        figure("upload.%s.request_p95_ms" % who, "%.1f" % med(lambda r: pct(r[key], .95)))
    secs = {"product": med(lambda r: r["seconds"]), "curl": med(lambda r: r["curl_seconds"]),
            "winhttp": med(lambda r: r["winhttp_seconds"])}
    for who, s in secs.items():
        figure("upload.%s.files_per_s" % who, "%.1f" % (FILES / s))
        figure("upload.%s.MB_per_s" % who, "%.2f" % (total_mb / s))
    # The product's time holds its one debounce delay, which a rate comparison leaves
    # out; the ratio as measured is shown too.
    after = secs["product"] - DEBOUNCE
    figure("upload.product.files_per_s_after_debounce", "%.1f" % (FILES / after))
    ratio_w = secs["winhttp"] / after
    figure("upload.product_vs_winhttp_after_debounce", "%.2f" % ratio_w, ">= 0.80",
           "ok" if ratio_w >= 0.8 else "miss")
    figure("upload.product_vs_winhttp", "%.2f" % (secs["winhttp"] / secs["product"]))
    steady_p, steady_w = med(lambda r: r["steady"]), med(lambda r: r["winhttp_steady"])
    figure("upload.product.steady_files_per_s", "%.1f" % steady_p)
    figure("upload.winhttp.steady_files_per_s", "%.1f" % steady_w)
    figure("upload.product_vs_winhttp_steady", "%.2f" % (steady_p / steady_w), ">= 0.80",
           "ok" if steady_p / steady_w >= 0.8 else "miss")
    figure("upload.product_vs_curl", "%.2f" % (secs["curl"] / secs["product"]))
    figure("upload.product.dropped_or_failed", "%d" % (drops + failures), "0",
           "ok" if drops + failures == 0 else "miss")
    print("upload: %d files, %.1f MB, %d rounds; paced one every %d ms, window %d; throughput "
          "of the product includes its one debounce delay" %
          (FILES, total_mb, len(rounds), args.interval_ms, args.window), file=sys.stderr)
    if args.csv:
        with open(args.csv, "w", encoding="utf-8") as f:
            f.write("round,phase,added_ms\n")
            for i, r in enumerate(rounds, 1):
                for v in r["latency"]:
                    f.write("%d,paced,%.3f\n" % (i, v))
                for v in r["window_latency"]:
                    f.write("%d,window,%.3f\n" % (i, v))
            for who, key in (("curl", "curl_ms"), ("winhttp", "winhttp_ms")):
                for i, r in enumerate(rounds, 1):
                    for v in r[key]:
                        f.write("%d,%s,%.3f\n" % (i, who, v))


if __name__ == "__main__":
    main()
