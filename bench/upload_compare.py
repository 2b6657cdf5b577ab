#!/usr/bin/env python3
"""Uploads through the whole product, as a user meets them, beside two plain clients,
offered the same files at a series of fixed rates and as fast as possible.

The product: the executable (built for the local peer's address) runs as the
foreground service (--service=run) in a folder of its own, with a config.json that
watches one folder. Files are renamed into that folder from a staging folder on the
same file system; a file's arrival is its request's arrival at the peer (the peer's
record, "received_at").

Beside it, on the same peer and files, in the same rounds:
  curl     three curl processes, each sending every third file over one connection
           (curl --rate for a fixed rate)
  winhttp  a bare WinHTTP client with three threads (bench/winhttp_bench.cpp
           --threads 3 [--rate R]): the platform's ceiling under Wine

Each round starts a fresh product process and measures:
  first    the product's first upload after its start (one 1000-byte file, rename to
           arrival minus the 1.5 s debounce) and later ones (the same, five times,
           once the first has arrived); the bare client's first and later request
           beside it
  paced    the first 200 files, one every --interval-ms: the added latency over the
           debounce
  rates    for each mode (--modes: "normal", and "quickack", where the peer
           acknowledges every segment at once, see --quickack-file): the 1,000 files
           as fast as possible ("max": all renamed at once, all handed to curl and the
           bare client at once), then at fixed rates: the factors of --rates times
           the bare client's "max" rate of that round and mode, the same rates for
           every client. At each step: the rate delivered (files after the first
           over the time from the first arrival to the last), files dropped (the
           product's queues are bounded and drop with a log line) or failed, and
           the peer's CPU share.

Figures (medians over the rounds; FIGURE<TAB>name<TAB>value<TAB>goal<TAB>verdict,
the verdict "ok", "info" or "miss: <reason>"):
  saturation   files/s and MB/s of the step that delivered most
  no drop      the highest fixed rate delivered whole: every file arrived, none
               failed, and the rate delivered is at least 95 % of the rate offered
  ratios       the product against the bare client (the goals: >= 1.00 at saturation
               under Wine's normal behaviour, >= 0.95 with quickack, in every series:
               each round's product against that round's bare client, the worst series
               the figure, named with the ratios of all), curl against it

  upload_compare.py --wine-run B/wine-run.sh --exe B/localpeer/KorrindaleFileWatcher.exe
      --winhttp-bench B/winhttp_bench.exe --port P --ca CA.pem --records DIR --work DIR
      [--peer-pid-file F] [--quickack-file F] [--modes normal,quickack] [--rounds 3]
      [--rates 0.7,0.85,1.0,1.15,1.3] [--interval-ms 100] [--csv FILE]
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
FILES = 1000  # per series (a round's step), in the same mix
PACED = 200  # the paced steps send the first of them
SUSTAINED = 0.95  # a fixed rate counts as delivered at this share of it
GOALS = {"normal": 1.0, "quickack": 0.95}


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


class PeerCpu:
    """CPU time of the peer's processes (the one started and its children)."""

    def __init__(self, pid_file):
        self.pid = None
        if pid_file:
            with open(pid_file, encoding="utf-8") as f:
                self.pid = int(f.read().split()[0])
        self.tick = os.sysconf("SC_CLK_TCK")

    def sample(self):
        """pid -> CPU seconds, and the wall time."""
        out = {}
        if self.pid is None:
            return out, time.time()
        for d in os.listdir("/proc"):
            if not d.isdigit():
                continue
            try:
                with open("/proc/%s/stat" % d, encoding="utf-8") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(d) == self.pid or int(fields[1]) == self.pid:
                out[int(d)] = (int(fields[11]) + int(fields[12])) / self.tick
        return out, time.time()

    @staticmethod
    def share(before, after):
        """(busiest process, all processes, count) as shares of one core."""
        (b, t0), (a, t1) = before, after
        if not a or t1 <= t0:
            return None
        used = [a[p] - b.get(p, 0.0) for p in a]
        return max(used) / (t1 - t0), sum(used) / (t1 - t0), len(a)


def cpu_text(s):
    if s is None:
        return "not measured"
    return "busiest process %.0f %% of a core, all %d %.0f %%" % (s[0] * 100, s[2], s[1] * 100)


class Bench:
    def __init__(self, args, files):
        self.args = args
        self.files = files
        self.names = sorted(files)
        self.staging = os.path.join(args.work, "staging")
        self.cpu = PeerCpu(args.peer_pid_file)
        self.svc = None
        self.product = None
        self.log_seen = 0
        self.step_no = 0
        self.lost = []  # neither arrived nor dropped with a line

    # ---- the peer's mode
    def set_mode(self, mode):
        qf = self.args.quickack_file
        if mode == "quickack":
            if not qf:
                raise SystemExit("upload_compare: mode quickack needs --quickack-file")
            open(qf, "w").close()
        elif qf and os.path.exists(qf):
            os.remove(qf)

    # ---- the product
    def start_product(self, r):
        home = os.path.join(self.args.work, "service")
        key = "bench-product-%d" % r
        self.svc = Service(self.args.wine_run, self.args.exe, home, key,
                           [os.path.join(home, "watched")], "upload_compare")
        self.svc.watched = os.path.join(home, "watched")
        self.product = Records(self.args.records, key)
        self.log_seen = 0

    def stop_product(self):
        self.svc.stop()
        log = self.svc.log_text()
        return log.count("failed:") + self.product.failed

    def new_log(self):
        """The product's log lines written since the last call."""
        text = self.svc.log_text()
        new = text[self.log_seen:]
        self.log_seen = len(text)
        return new

    def stage(self, names):
        """Links the files under new names into the staging folder."""
        shutil.rmtree(self.staging, ignore_errors=True)
        os.makedirs(self.staging)
        self.step_no += 1
        out = {}
        for n in names:
            m = "s%d-%s" % (self.step_no, n)
            os.link(os.path.join(self.args.work, "files", n), os.path.join(self.staging, m))
            out[m] = n
        return out

    def offer(self, staged, rate):
        """Renames the staged files into the watched folder, `rate` per second (0: all
        at once); returns the time of each rename."""
        renamed = {}
        t0 = time.time()
        for i, m in enumerate(staged):
            if rate > 0:
                wait = t0 + i / rate - time.time()
                if wait > 0:
                    time.sleep(wait)
            renamed[m] = time.time()
            os.rename(os.path.join(self.staging, m), os.path.join(self.svc.watched, m))
        return renamed

    def await_product(self, names, limit=120):
        """Waits until every name arrived or was dropped; returns the dropped ones."""
        deadline = time.time() + limit
        dropped, log = set(), ""
        wanted = set(names)
        while True:
            arrived = self.product.poll()
            log += self.new_log()
            for line in log.splitlines():
                if "dropping " in line:
                    n = line.rsplit("dropping ", 1)[1].strip()
                    if n in wanted:
                        dropped.add(n)
            if all(n in arrived or n in dropped for n in names):
                return dropped
            if time.time() > deadline:
                # Neither arrived nor dropped with a line: lost. The run goes on and
                # the goal of no file lost or failed says so.
                missing = [n for n in names if n not in arrived and n not in dropped]
                text = self.svc.log_text()
                for n in missing:
                    print("upload_compare: %s never arrived; the product's log %s" %
                          (n, "mentions it" if n in text else "never mentions it"),
                          file=sys.stderr)
                self.lost.extend(missing)
                return dropped | set(missing)
            time.sleep(0.01)

    def clear_watched(self, names):
        for m in names:
            try:
                os.remove(os.path.join(self.svc.watched, m))
            except FileNotFoundError:
                pass

    def product_single(self, name):
        """One 1000-byte file alone: rename to arrival minus the debounce, in ms."""
        path = os.path.join(self.staging, name)
        os.makedirs(self.staging, exist_ok=True)
        with open(path, "wb") as f:
            f.write(b"w" * 1000)
        t = time.time()
        os.rename(path, os.path.join(self.svc.watched, name))
        if self.await_product([name], 60):
            raise SystemExit("upload_compare: %s never arrived" % name)
        return (self.product.arrived[name] - t - DEBOUNCE) * 1000

    def product_paced(self):
        staged = self.stage(self.names[:PACED])
        renamed = self.offer(staged, 1000.0 / self.args.interval_ms)
        dropped = self.await_product(list(staged))
        self.clear_watched(staged)
        return [(self.product.arrived[m] - t - DEBOUNCE) * 1000
                for m, t in renamed.items() if m not in dropped], \
            len([m for m in dropped if m not in self.lost])

    def product_step(self, rate):
        staged = self.stage(self.names)
        before = self.cpu.sample()
        self.offer(staged, rate)
        dropped = self.await_product(list(staged))
        after = self.cpu.sample()
        self.clear_watched(staged)
        arrived = {staged[m]: self.product.arrived[m] for m in staged if m not in dropped}
        return self.step_result(arrived, len(dropped), 0, before, after)

    # ---- the plain clients
    def curl_step(self, key, rate):
        names = self.names
        cfgs = []
        for w in range(3):
            cfg = os.path.join(self.args.work, "curl-%d.cfg" % w)
            with open(cfg, "w", encoding="utf-8") as f:
                for i, n in enumerate(names):
                    if i % 3 != w:
                        continue
                    if i >= 3:
                        f.write("next\n")
                    f.write('url = "https://localhost:%d/webservices/ir/?id=%s"\n' %
                            (self.args.port, key))
                    f.write('cacert = "%s"\nfail\n' % self.args.ca)
                    f.write('form = "id=%s"\n' % key)
                    f.write('form = "file=@%s"\n' % os.path.join(self.args.work, "files", n))
                    f.write('output = "/dev/null"\n')
                    f.write('write-out = "%{time_total}\\n"\n')
            cfgs.append(cfg)
        # curl's rate is a whole number of transfers per minute, for each process.
        pace = ["--rate", "%d/m" % max(1, round(rate * 60 / 3))] if rate > 0 else []
        before = self.cpu.sample()
        procs = [subprocess.Popen(["curl", "-sS"] + pace + ["-K", c], stdout=subprocess.PIPE)
                 for c in cfgs]
        durations, failed = [], 0
        for p in procs:
            o, _ = p.communicate()
            failed += p.returncode != 0
            durations += [float(x) * 1000 for x in o.split()]
        rec = Records(self.args.records, key)
        self.await_records(rec)
        after = self.cpu.sample()
        res = self.step_result(rec.arrived, 0, failed + rec.failed, before, after)
        res["durations"] = durations
        return res

    def winhttp_step(self, key, rate):
        cmd = [self.args.wine_run, self.args.winhttp_bench, "--port", str(self.args.port),
               "--dir", winpath(os.path.join(self.args.work, "files")), "--key", key,
               "--threads", "3"]
        if rate > 0:
            cmd += ["--rate", "%.3f" % rate]
        p = subprocess.Popen(cmd, stdout=subprocess.PIPE)
        lines, before = [], None
        for raw in p.stdout:
            line = raw.decode().replace("\r", "").rstrip("\n")
            lines.append(line)
            if line.startswith("start\t"):
                before = self.cpu.sample()
        p.wait()
        first = later = None
        durations, failed = [], int(p.returncode != 0)
        for line in lines:
            f = line.split("\t")
            if f[0] == "first":
                first = float(f[1])
            elif f[0] == "later":
                later = float(f[1])
            elif f[0] == "req":
                durations.append((float(f[5]) - float(f[4])) * 1000)
                failed += f[3] != "200"
        rec = Records(self.args.records, key)
        self.await_records(rec)
        after = self.cpu.sample()
        arrived = {n: t for n, t in rec.arrived.items() if n in self.files}
        res = self.step_result(arrived, 0, failed, before or after, after)
        res.update(durations=durations, first=first, later=later)
        return res

    def await_records(self, rec, limit=60):
        deadline = time.time() + limit
        while not all(n in rec.poll() for n in self.names):
            if time.time() > deadline:
                break
            time.sleep(0.01)

    def step_result(self, arrived, dropped, failed, before, after):
        """The rate delivered: files after the first over the time from the first
        arrival to the last (and the bytes of those files)."""
        times = sorted((t, n) for n, t in arrived.items())
        res = {"arrived": len(times), "dropped": dropped,
               "failed": failed + (FILES - dropped - len(times)),
               "cpu": PeerCpu.share(before, after), "files_s": 0.0, "mb_s": 0.0}
        if len(times) >= 2 and times[-1][0] > times[0][0]:
            span = times[-1][0] - times[0][0]
            res["files_s"] = (len(times) - 1) / span
            res["mb_s"] = sum(self.files[n] for _, n in times[1:]) / 1e6 / span
        return res


def sustained(step, rate):
    return step["dropped"] == 0 and step["failed"] == 0 and step["files_s"] >= SUSTAINED * rate


def run_round(b, r, modes, factors, out):
    args = b.args
    b.set_mode("normal")
    b.start_product(r)
    try:
        first = b.product_single("first-%d.air" % r)
        later = statistics.median(b.product_single("later-%d-%d.air" % (r, i)) for i in range(5))
        out["first"].append(first)
        out["later"].append(later)
        lat, dropped = b.product_paced()
        out["latency"].append(lat)
        out["paced_dropped"] += dropped
        for mode in modes:
            b.set_mode(mode)
            m = out["modes"].setdefault(mode, {"rates": [], "steps": []})
            steps = {}
            w = b.winhttp_step("bench-winhttp-%s-%d-max" % (mode, r), 0)
            if mode == "normal":
                out["winhttp_first"].append(w["first"])
                out["winhttp_later"].append(w["later"])
                out["winhttp_ms"].append(w["durations"])
            steps[("winhttp", 0)] = w
            c = b.curl_step("bench-curl-%s-%d-max" % (mode, r), 0)
            if mode == "normal":
                out["curl_ms"].append(c["durations"])
            steps[("curl", 0)] = c
            steps[("product", 0)] = b.product_step(0)
            rates = [round(f * w["files_s"], 1) for f in factors]
            m["rates"].append(rates)
            for i, rate in enumerate(rates):
                # Interleaved, in an order that turns from rate to rate.
                order = ["product", "winhttp", "curl"]
                order = order[i % 3:] + order[:i % 3]
                for who in order:
                    key = "bench-%s-%s-%d-%d" % (who, mode, r, i)
                    if who == "product":
                        steps[(who, rate)] = b.product_step(rate)
                    elif who == "winhttp":
                        steps[(who, rate)] = b.winhttp_step(key, rate)
                    else:
                        steps[(who, rate)] = b.curl_step(key, rate)
            m["steps"].append(steps)
            print("round %d, %s: max files/s product %.1f, winhttp %.1f, curl %.1f; rates %s"
                  % (r, mode, steps[("product", 0)]["files_s"], w["files_s"], c["files_s"],
                     ", ".join("%.0f: %s" % (rate, "/".join(
                         "%.0f%s" % (steps[(who, rate)]["files_s"],
                                     "" if sustained(steps[(who, rate)], rate) else "!")
                         for who in ("product", "winhttp", "curl"))) for rate in rates)),
                  file=sys.stderr, flush=True)
    finally:
        out["failures"] += b.stop_product()
        b.set_mode("normal")


def report_mode(mode, m, rounds):
    sfx = "" if mode == "normal" else "." + mode
    med = statistics.median
    sat = {}
    for who in ("product", "winhttp", "curl"):
        # Per round, the step that delivered most: a client offered more than it takes
        # delivers its own rate. (Offered all at once, the product takes only what its
        # queues hold, too few files for a steady rate; a fixed rate above its own
        # fills them without a drop.)
        best = [max((st for (w, _), st in s.items() if w == who), key=lambda st: st["files_s"])
                for s in m["steps"]]
        sat[who] = med(st["files_s"] for st in best)
        figure("upload.%s.saturation_files_per_s%s" % (who, sfx), "%.1f" % sat[who])
        figure("upload.%s.saturation_MB_per_s%s" % (who, sfx), "%.2f" % med(st["mb_s"] for st in best))
    figure("upload.product.dropped_when_offered_at_once%s" % sfx, "%d of %d" % (
        med(s[("product", 0)]["dropped"] for s in m["steps"]), FILES))
    # The highest fixed rate each client delivered whole, per round, then the median.
    highest = {}
    for who in ("product", "winhttp", "curl"):
        per_round = []
        for rates, s in zip(m["rates"], m["steps"]):
            ok = [rate for rate in rates if sustained(s[(who, rate)], rate)]
            per_round.append((max(ok) if ok else 0.0, bool(ok) and max(ok) == max(rates)))
        highest[who] = med(v for v, _ in per_round)
        top = all(t for _, t in per_round)
        figure("upload.%s.highest_rate_no_drop_files_per_s%s" % (who, sfx),
               ("%s%.0f" % (">= " if top else "", highest[who])))
    rates = [med(r[i] for r in m["rates"]) for i in range(len(m["rates"][0]))]
    figure("upload.rates_offered%s" % sfx, "%s files/s (the bare client's max rate times %s)" % (
        ", ".join("%.0f" % x for x in rates), ", ".join(str(f) for f in rounds["factors"])))
    # The goal holds in every series (round), each against the bare client of its own
    # series: the worst one is the figure, and the verdict names it.
    by_series = []
    for s in m["steps"]:
        best = {who: max(st["files_s"] for (w, _), st in s.items() if w == who)
                for who in ("product", "winhttp")}
        by_series.append((best["product"] / best["winhttp"] if best["winhttp"] else 0.0,
                          best["product"], best["winhttp"]))
    worst = min(range(len(by_series)), key=lambda i: by_series[i][0])
    ratio, worst_product, worst_winhttp = by_series[worst]
    figure("upload.product_vs_winhttp_saturation_by_series%s" % sfx, "%s; worst: series %d" % (
        ", ".join("series %d %.2f (%.1f against %.1f files/s)" % (i + 1, r, p, w)
                  for i, (r, p, w) in enumerate(by_series)), worst + 1))
    goal = GOALS[mode]
    cpu_curl = [s[("curl", 0)]["cpu"] for s in m["steps"] if s[("curl", 0)]["cpu"]]  # at max
    busiest = med(c[0] for c in cpu_curl) if cpu_curl else None
    if ratio >= goal:
        verdict = "ok"
    else:
        verdict = ("miss: in series %d of %d the product delivered %.1f files/s at saturation "
                   "against %.1f for the bare client (%s; load average after that series %s)" %
                   (worst + 1, len(by_series), worst_product, worst_winhttp, mode,
                    rounds["loads"][worst] if worst < len(rounds["loads"]) else load()))
    figure("upload.product_vs_winhttp_saturation%s" % sfx, "%.2f" % ratio, ">= %.2f" % goal,
           verdict)
    if highest["winhttp"]:
        figure("upload.product_vs_winhttp_highest_no_drop%s" % sfx,
               "%.2f" % (highest["product"] / highest["winhttp"]))
    figure("upload.curl_vs_winhttp_saturation%s" % sfx,
           "%.2f" % (sat["curl"] / sat["winhttp"] if sat["winhttp"] else 0.0))
    if cpu_curl:
        text = cpu_text((busiest, med(c[1] for c in cpu_curl), cpu_curl[0][2]))
        figure("upload.peer.cpu_at_curl_saturation%s" % sfx, text, "busiest < 90 %",
               "ok" if busiest < 0.9 else
               "miss: the peer may limit curl, whose figure is then the peer's")
        for who in ("product", "winhttp"):
            c = [s[(who, 0)]["cpu"] for s in m["steps"] if s[(who, 0)]["cpu"]]
            if c:
                figure("upload.peer.cpu_at_%s_saturation%s" % (who, sfx),
                       cpu_text((med(x[0] for x in c), med(x[1] for x in c), c[0][2])))


def load():
    with open("/proc/loadavg", encoding="utf-8") as f:
        return " ".join(f.read().split()[:3])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--wine-run", required=True)
    ap.add_argument("--exe", required=True)
    ap.add_argument("--winhttp-bench", required=True)
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--ca", required=True)
    ap.add_argument("--records", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--peer-pid-file")
    ap.add_argument("--quickack-file")
    ap.add_argument("--modes", default="normal,quickack")
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--rates", default="0.7,0.85,1.0,1.15,1.3")
    ap.add_argument("--interval-ms", type=int, default=100)
    ap.add_argument("--csv")
    args = ap.parse_args()
    for k in ("wine_run", "exe", "winhttp_bench", "ca", "records", "work"):
        setattr(args, k, os.path.abspath(getattr(args, k)))
    modes = [m for m in args.modes.split(",") if m]
    factors = [float(f) for f in args.rates.split(",") if f]

    files = make_files(os.path.join(args.work, "files"))
    total_mb = sum(files.values()) / 1e6
    b = Bench(args, files)
    out = {"first": [], "later": [], "latency": [], "paced_dropped": 0, "failures": 0,
           "winhttp_first": [], "winhttp_later": [], "winhttp_ms": [], "curl_ms": [],
           "modes": {}, "factors": factors}
    loads = out["loads"] = []
    for r in range(1, args.rounds + 1):
        run_round(b, r, modes, factors, out)
        loads.append(load())

    med = statistics.median
    # The first upload after the start against later ones, the product's and the bare
    # client's side by side. Under Wine a new connection in a process that has made
    # one costs 10-15 ms more than a reused one (bench/first_request_probe.cpp): the
    # first upload may pay that and the timing of its debounce, not the loading of the
    # certificates.
    pf, pl = med(out["first"]), med(out["later"])
    wf = med(x for x in out["winhttp_first"] if x is not None)
    wl = med(x for x in out["winhttp_later"] if x is not None)
    figure("upload.product.first_upload_ms", "%.0f" % pf)
    figure("upload.product.later_upload_ms", "%.0f" % pl)
    figure("upload.winhttp.first_request_ms", "%.0f" % wf)
    figure("upload.winhttp.later_request_ms", "%.0f" % wl)
    extra = pf - pl
    figure("upload.product.first_upload_extra_ms", "%.0f" % extra, "<= 100",
           "ok" if extra <= 100 else
           "miss: the product's first upload after its start takes %.0f ms more than later "
           "ones (the bare client's first request %.0f ms more than its later ones)" %
           (extra, wf - wl))
    lat = out["latency"]
    p95 = med(pct(x, .95) for x in lat)
    figure("upload.product.added_latency_p50_ms", "%.1f" % med(pct(x, .5) for x in lat))
    figure("upload.product.added_latency_p95_ms", "%.1f" % p95, "<= 100",
           "ok" if p95 <= 100 else "miss: p95 of the added latency is %.1f ms" % p95)
    figure("upload.product.added_latency_max_ms", "%.1f" % med(max(x) for x in lat))
    for who in ("curl", "winhttp"):
        ms = out[who + "_ms"]
        figure("upload.%s.request_p50_ms" % who, "%.1f" % med(pct(x, .5) for x in ms))
        figure("upload.%s.request_p95_ms" % who, "%.1f" % med(pct(x, .95) for x in ms))
    for mode in modes:
        report_mode(mode, out["modes"][mode], out)
    bad = out["paced_dropped"] + out["failures"] + len(b.lost)
    if b.lost:
        figure("upload.product.dropped_or_failed", "%d" % bad, "0",
               "miss: %d never arrived and were never dropped (%s), %d dropped while paced, "
               "%d failed" % (len(b.lost), ", ".join(b.lost[:5]), out["paced_dropped"],
                              out["failures"]))
    else:
        figure("upload.product.dropped_or_failed", "%d" % bad, "0",
           "ok" if bad == 0 else "miss: %d dropped while paced, %d failed" %
           (out["paced_dropped"], out["failures"]))
    print("upload: %d files, %.1f MB, %d rounds; load average after each round: %s" %
          (FILES, total_mb, args.rounds, "; ".join(loads)), file=sys.stderr)
    if args.csv:
        with open(args.csv, "w", encoding="utf-8") as f:
            f.write("round,phase,added_ms\n")
            for i, x in enumerate(lat, 1):
                for v in x:
                    f.write("%d,paced,%.3f\n" % (i, v))
            for who in ("curl", "winhttp"):
                for i, x in enumerate(out[who + "_ms"], 1):
                    for v in x:
                        f.write("%d,%s,%.3f\n" % (i, who, v))


if __name__ == "__main__":
    main()
