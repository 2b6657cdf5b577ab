#!/usr/bin/env python3
"""The running service under Wine, watched from outside: idle, then a storm, then quiet.

The executable (the local-peer build: whatever it sends goes to this machine) runs as
the foreground service (--service=run) in a folder of its own whose config.json
watches ten folders. Nothing here is a call the product
makes: CPU time and context switches come from Linux's /proc/<pid>/task/*/ of the Wine
process, resident size from /proc/<pid>/status (VmRSS, VmHWM), and the heap from
heap_probe.exe (bench/heap_probe.cpp), a separate Windows program that opens the
process and reads it (private bytes, committed private memory, Toolhelp32 heap walk).

  idle   after --settle seconds, --idle seconds with no events: CPU time and wake-ups
         (voluntary + involuntary context switches) of every thread
  storm  --paths measurement files (.air) in one watched folder, --events change events
         in all (each file created, then appended to, and deleted right after its last
         append, so that it is gone by the time a worker looks and nothing is sent);
         memory before, at the peak and after the watcher's first 5-minute tick that
         follows the storm (by then the debounce stage has let every name go and given
         its memory back)

Prints FIGURE lines (FIGURE<TAB>name<TAB>value<TAB>goal<TAB>ok|miss|info) and the
per-thread table to standard error.

  service_bench.py --wine-run B/wine-run.sh --exe B/localpeer/KorrindaleFileWatcher.exe
      --heap-probe B/heap_probe.exe --work DIR [--settle 20] [--idle 60]
      [--paths 10000] [--events 100000] [--skip-storm]
"""
import argparse
import os
import subprocess
import sys
import threading
import time

from foreground import Service, figure, winpath

TICK = 300.0  # the watcher's periodic tick


def threads(pid):
    """tid -> (name, cpu ticks, voluntary, involuntary switches)."""
    out = {}
    for tid in os.listdir("/proc/%d/task" % pid):
        base = "/proc/%d/task/%s/" % (pid, tid)
        try:
            with open(base + "comm") as f:
                name = f.read().strip()
            with open(base + "stat") as f:
                stat = f.read()
            with open(base + "status") as f:
                status = f.read()
        except FileNotFoundError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        cpu = int(fields[11]) + int(fields[12])  # utime + stime
        sw = {}
        for line in status.splitlines():
            k, _, v = line.partition(":")
            if k in ("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches"):
                sw[k] = int(v)
        out[int(tid)] = (name, cpu, sw["voluntary_ctxt_switches"],
                         sw["nonvoluntary_ctxt_switches"])
    return out


def vm(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1]) * 1024
    return 0


def start_service(args, home):
    folders = [os.path.join(home, "w%d" % i) for i in range(10)]
    svc = Service(args.wine_run, args.exe, home, "bench-idle", folders, "service_bench",
                  stop_timeout=120)
    svc.folders = folders
    return svc


class Probe:
    """heap_probe.exe against the service, as one sample of its memory."""

    def __init__(self, args, svc):
        self.cmd = [args.wine_run, args.heap_probe, "--image",
                    winpath(os.path.join(svc.home, "KorrindaleFileWatcher.exe"))]
        self.pid = svc.pid

    def sample(self, regions=None):
        cmd = self.cmd + (["--regions"] if regions else [])
        o = subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout
        if regions:
            with open(regions, "wb") as f:
                f.write(o)
        s = {}
        for line in o.decode().replace("\r", "").splitlines():
            k, _, v = line.partition("\t")
            if v and k != "region":
                s[k] = int(v)
        s["rss"] = vm(self.pid, "VmRSS")
        return s


def mib(b):
    return "%.1f" % (b / (1024.0 * 1024.0))


def windows_threads(args, svc):
    """Linux tid -> "Windows tid, module of its start address" for the service's
    threads: Wine numbers both in the order the threads were made, so the lists are
    paired oldest first when they are equally long."""
    o = subprocess.run([args.wine_run, args.heap_probe, "--threads", "--image",
                        winpath(os.path.join(svc.home, "KorrindaleFileWatcher.exe"))],
                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout.decode()
    win = [line.split("\t") for line in o.replace("\r", "").splitlines()
           if line.startswith("thread\t")]
    tids = sorted(threads(svc.pid))
    if len(win) != len(tids):
        return {}
    return {t: "win %s, %s%s" % (w[1], w[3], (", " + w[4]) if len(w) > 4 and w[4] else "")
            for t, w in zip(tids, win)}


def idle(svc, args, label):
    before = threads(svc.pid)
    time.sleep(args.idle)
    after = threads(svc.pid)
    hz = os.sysconf("SC_CLK_TCK")
    rows, cpu_total, woke = [], 0, 0
    for tid, (name, cpu, vol, inv) in sorted(after.items()):
        b = before.get(tid, (name, 0, 0, 0))
        d_cpu, d_sw = cpu - b[1], (vol - b[2]) + (inv - b[3])
        cpu_total += d_cpu
        if d_sw:
            woke += 1
        rows.append((tid, name, d_cpu * 1000 // hz, d_sw))
    print("%s: %d threads over %d s (Linux tid, name, Windows tid and the module its start "
          "address is in, CPU ms, context switches):" %
          (label, len(rows), args.idle), file=sys.stderr)
    for tid, name, ms, sw in rows:
        print("  %7d %-16s %-36s %6d %6d%s" % (tid, name, svc.names.get(tid, "?"), ms, sw,
                                               "  <- woke" if sw else ""), file=sys.stderr)
    return rows, cpu_total * 1000 // hz, woke


def woken(svc, rows):
    """The threads that woke, with their switches, for a missed goal's reason."""
    return ", ".join("%s (%s) %d switches" % (name, svc.names.get(tid, "?"), sw)
                     for tid, name, _, sw in rows if sw)


def storm(svc, args, probe, d):
    """Creates the paths in folder d, then appends to them until the events are all
    made."""
    rounds = max(0, args.events // args.paths - 2)  # a create gives ADDED + MODIFIED
    samples = []
    stop = threading.Event()

    def sampler():
        while not stop.is_set():
            samples.append(probe.sample())

    t = threading.Thread(target=sampler)
    t.start()
    began = time.time()
    paths = [os.path.join(d, "s%05d.air" % i) for i in range(args.paths)]
    for p in paths:
        with open(p, "wb") as f:
            f.write(b"x")
    for r in range(rounds):
        for p in paths:
            with open(p, "ab") as f:
                f.write(b"x")
            if r == rounds - 1:
                os.unlink(p)  # gone well before its debounce falls due
    made = time.time() - began
    # The debounce fires 1.5 s after each path's last event; the peak is over by then.
    time.sleep(5)
    stop.set()
    t.join()
    return made, samples, args.paths * (2 + rounds)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--wine-run", required=True)
    ap.add_argument("--exe", required=True)
    ap.add_argument("--heap-probe", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--settle", type=float, default=20)
    ap.add_argument("--idle", type=int, default=60)
    ap.add_argument("--paths", type=int, default=10000)
    ap.add_argument("--events", type=int, default=100000)
    ap.add_argument("--storms", type=int, default=1,
                    help="storms, each in a folder of its own and followed by a tick")
    ap.add_argument("--skip-storm", action="store_true")
    args = ap.parse_args()
    for k in ("wine_run", "exe", "heap_probe", "work"):
        setattr(args, k, os.path.abspath(getattr(args, k)))

    svc = start_service(args, os.path.join(args.work, "service"))
    try:
        # Read before the settle time: a probe's cross-process queries run as
        # system calls in the target's threads under Wine, which would count as
        # wake-ups.
        svc.names = windows_threads(args, svc)
        time.sleep(args.settle)
        rows, cpu_ms, woke = idle(svc, args, "idle")
        verdict = "ok" if woke == 0 else "miss: woken: " + woken(svc, rows)
        figure("idle.cpu_ms_per_min", "%d" % (cpu_ms * 60 // args.idle), "0",
               "ok" if cpu_ms == 0 else "miss: CPU time with nothing to do; woken: " +
               woken(svc, rows))
        figure("idle.threads_woken", "%d of %d" % (woke, len(rows)), "0", verdict)
        figure("idle.wakeups_per_min", "%d" % (sum(r[3] for r in rows) * 60 // args.idle), "0",
               verdict)
        if args.skip_storm:
            return
        probe = Probe(args, svc)
        base = probe.sample(os.path.join(args.work, "regions-before.txt"))
        heap_key = "heap_used" if base.get("heap_used", -1) >= 0 else "private_committed"
        log_drops = 0
        for n in range(1, args.storms + 1):
            made, samples, events = storm(svc, args, probe, svc.folders[n - 1])
            peak_rss = vm(svc.pid, "VmHWM")
            peak = {k: max(s.get(k, 0) for s in samples + [base]) for k in base}
            # Quiet until the first tick after the storm, and a little more.
            now = time.time()
            ticks = int((now - svc.run_started) // TICK) + 1
            wait = svc.run_started + ticks * TICK + 5 - now
            print("service_bench: storm %d: %d events over %d paths made in %.1f s; waiting "
                  "%.0f s for the watcher's tick" % (n, events, args.paths, made, wait),
                  file=sys.stderr, flush=True)
            mid = None
            if wait > 20:
                time.sleep(10)
                mid = probe.sample()
                wait -= 10
            time.sleep(max(0, wait))
            after = probe.sample(os.path.join(args.work, "regions-after-%d.txt" % n))
            drops = svc.log_text().count("dropping")
            print("service_bench: storm %d, memory (MiB) before / peak / 10 s after / after the "
                  "tick; %d paths dropped at full queues (one log line each):" %
                  (n, drops - log_drops), file=sys.stderr)
            log_drops = drops
            for k in (heap_key, "rss"):
                print("  %-18s %8s %8s %8s %8s" % (k, mib(base.get(k, 0)), mib(peak.get(k, 0)),
                                                    mib(mid.get(k, 0)) if mid else "-",
                                                    mib(after.get(k, 0))), file=sys.stderr)
            if n == 1:
                figure("memory.storm", "%d events, %d measurement names, each gone before a "
                       "worker looks" % (events, args.paths))
                for k, label in ((heap_key, "private"), ("rss", "rss")):
                    figure("memory.%s_before_MiB" % label, mib(base[k]))
                    figure("memory.%s_peak_MiB" % label,
                           mib(max(peak[k], peak_rss) if k == "rss" else peak[k]))
                    grown = after[k] - base[k]
                    figure("memory.%s_after_MiB" % label, mib(after[k]), "<= before + 1",
                           "ok" if grown <= 1024 * 1024 else
                           "miss: %s MiB above the start after the tick; Wine's heap keeps a "
                           "sub-heap while one block in it lives (memory.platform_heap_kept_*)"
                           % mib(grown))
                first_after = after
            else:
                for k, label in ((heap_key, "private"), ("rss", "rss")):
                    grown = after[k] - first_after[k]
                    figure("memory.%s_after_storm_%d_MiB" % (label, n), mib(after[k]),
                           "<= after storm 1 + 0.5",
                           "ok" if grown <= 512 * 1024 else
                           "miss: %s MiB more than after the first storm, so it grows with "
                           "every storm" % mib(grown))
        if heap_key != "heap_used":
            figure("memory.private_source",
                   "committed private memory (VirtualQueryEx); Wine gives no PrivateUsage "
                   "and no Toolhelp heap walk")
        rows, cpu_ms, woke = idle(svc, args, "idle after the storm")
        figure("idle.after_storm_wakeups_per_min",
               "%d" % (sum(r[3] for r in rows) * 60 // args.idle), "0",
               "ok" if woke == 0 else "miss: woken after the storm: " + woken(svc, rows))
    finally:
        svc.stop()


if __name__ == "__main__":
    main()
