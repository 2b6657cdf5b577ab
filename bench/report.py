#!/usr/bin/env python3
"""Collects the FIGURE lines of the benchmarks into one table and plots the upload
latencies.

  report.py --out DIR [--csv LATENCY.csv] [--machine TEXT] [--doc DOC.md] OUTPUT-FILE...

Every OUTPUT-FILE is a benchmark's standard output; its lines
FIGURE<TAB>name<TAB>value<TAB>goal<TAB>ok|miss|miss: reason|info become rows of the table, in
order. The table is printed and written to DIR/figures.md, and after it the headline (the
main figures beside the peer each is judged against, with the reasons of the goals
missed) to DIR/headline.md; with --csv (from
bench/upload_compare.py) DIR/upload-latency.png shows the distribution of the
product's added latency beside the per-request times of curl and bare WinHTTP.

DIR keeps the records of the run. With --doc (bench.sh gives docs/benchmarks.md after a run of
every part), the headline also replaces what lies between the document's two marker lines,
and the plot is copied to upload-latency.png beside the document.
"""
import argparse
import csv
import os
import shutil
import subprocess
import sys
import time


def figures(paths):
    rows = []
    for p in paths:
        with open(p, encoding="utf-8", errors="replace") as f:
            for line in f:
                parts = line.rstrip("\r\n").split("\t")
                if parts[0] == "FIGURE" and len(parts) >= 5:
                    rows.append(parts[1:5])
    return rows


def table(rows):
    w = [max(len(r[i]) for r in rows + [["figure", "value", "goal", "verdict"]]) for i in range(4)]
    lines = ["| %s | %s | %s | %s |" % ("figure".ljust(w[0]), "value".ljust(w[1]),
                                        "goal".ljust(w[2]), "verdict".ljust(w[3])),
             "|%s|%s|%s|%s|" % tuple("-" * (n + 2) for n in w)]
    for r in rows:
        lines.append("| %s | %s | %s | %s |" % tuple(r[i].ljust(w[i]) for i in range(4)))
    return "\n".join(lines)


# The headline: (what, the product's figure, the peer it is judged against and its figure,
# the ratio's figure or None, the figure whose goal and verdict the row shows).
HEADLINE = [
    ("event intake, native (10,000 paths)", "event intake (10,000 paths, 100,000 events)",
     "the queue alone", "event queue alone (the same producer, a consumer that does nothing)",
     "event intake / the queue alone", "event intake (10,000 paths, 100,000 events)"),
    ("change-record intake under Wine, records/s", "intake.wine.product_records_per_s",
     "bare reader", "intake.wine.bare_records_per_s", "intake.wine.product_vs_bare",
     "intake.wine.product_vs_bare"),
    ("uploads at saturation, files/s", "upload.product.saturation_files_per_s",
     "bare WinHTTP, 3 threads", "upload.winhttp.saturation_files_per_s",
     "upload.product_vs_winhttp_saturation", "upload.product_vs_winhttp_saturation"),
    ("uploads at saturation, quickack peer, files/s",
     "upload.product.saturation_files_per_s.quickack",
     "bare WinHTTP, 3 threads", "upload.winhttp.saturation_files_per_s.quickack",
     "upload.product_vs_winhttp_saturation.quickack",
     "upload.product_vs_winhttp_saturation.quickack"),
    ("added latency p95, ms (product) / one request p95 (peer)",
     "upload.product.added_latency_p95_ms", "bare WinHTTP", "upload.winhttp.request_p95_ms",
     None, "upload.product.added_latency_p95_ms"),
    ("first upload after the start, ms", "upload.product.first_upload_ms",
     "bare WinHTTP's first request", "upload.winhttp.first_request_ms",
     None, "upload.product.first_upload_extra_ms"),
    ("files lost or failed", "upload.product.dropped_or_failed", None, None, None,
     "upload.product.dropped_or_failed"),
    ("CPU per uploaded file, ms (process + wineserver)", "perfile.product.cpu_ms",
     "bare WinHTTP", "perfile.winhttp.cpu_ms", "perfile.product_vs_winhttp.cpu",
     "perfile.product_vs_winhttp.cpu"),
    ("wineserver requests per uploaded file", "perfile.product.requests",
     "bare WinHTTP", "perfile.winhttp.requests", "perfile.product_vs_winhttp.requests",
     "perfile.product_vs_winhttp.requests"),
    ("start under the SCM to \"service: running\", ms", "start.scm.product_ms",
     "floor service", "start.scm.floor_ms", "start.scm.product_vs_floor",
     "start.scm.product_vs_floor"),
    ("foreground start to \"service: running\", ms", "start.product_ms",
     "minimal program", "start.minimal_ms", "start.product_vs_minimal",
     "start.product_vs_minimal"),
    ("idle wake-ups per minute (10 folders)", "idle.wakeups_per_min", None, None, None,
     "idle.wakeups_per_min"),
    ("committed memory after a storm, MiB", "memory.private_after_MiB",
     "its own start", "memory.private_before_MiB", None, "memory.private_after_MiB"),
    ("executable, MB", "exe.size_MB", None, None, None, "exe.size_MB"),
]


# Goals that read differently in the headline, where the row shows another figure.
GOAL_TEXT = {
    "upload.product.first_upload_extra_ms": "<= 100 over a later upload",
    "memory.private_after_MiB": "<= its start + 1",
}


def headline(rows):
    by = {r[0]: r for r in rows}
    out = []
    for what, mine, peer, theirs, ratio, judged in HEADLINE:
        if mine not in by or judged not in by:
            continue
        verdict = by[judged][3]
        goal = GOAL_TEXT.get(judged, by[judged][2])
        out.append([what, by[mine][1],
                    "%s: %s" % (peer, by[theirs][1]) if peer and theirs in by else "-",
                    by[ratio][1] if ratio in by else "-", goal,
                    verdict.split(":")[0] if verdict.startswith("miss") else verdict])
    head = ["figure", "product", "peer", "ratio", "goal", "verdict"]
    w = [max(len(r[i]) for r in out + [head]) for i in range(len(head))]
    line = lambda r: "| " + " | ".join(r[i].ljust(w[i]) for i in range(len(head))) + " |"
    misses = ["- %s: %s" % (by[j][0], by[j][3][len("miss: "):]) for _, _, _, _, _, j in HEADLINE
              if j in by and by[j][3].startswith("miss: ")]
    return "\n".join([line(head), "|" + "|".join("-" * (n + 2) for n in w) + "|"] +
                     [line(r) for r in out] + ([""] + misses if misses else []))


DOC_BEGIN = "<!-- headline: begin"
DOC_END = "<!-- headline: end -->"


def write_doc(doc, stamp, head):
    """Puts the headline between the document's marker lines; the document stays as it was
    when it has not both, in order."""
    try:
        with open(doc, encoding="utf-8") as f:
            text = f.read()
    except OSError as e:
        return False, "cannot read %s (%s); not written" % (doc, e.strerror)
    begin = text.find(DOC_BEGIN)
    end = text.find(DOC_END, begin + 1) if begin >= 0 else -1
    if begin < 0 or end < 0:
        return False, "no marker lines %r ... %r in %s; not written" % (DOC_BEGIN, DOC_END, doc)
    begin = text.index("\n", begin) + 1
    block = "The latest run (`bash scripts/bench.sh` on %s):\n\n%s\n" % (stamp, head)
    with open(doc, "w", encoding="utf-8") as f:
        f.write(text[:begin] + block + text[end:])
    return True, "headline written into %s" % doc


def plot(csv_path, out_dir, stamp):
    series = {}
    rounds = set()
    with open(csv_path, encoding="utf-8") as f:
        for row in csv.DictReader(f):
            series.setdefault(row["phase"], []).append(float(row["added_ms"]))
            rounds.add(row["round"])
    # What each curve pools: every round's files of that phase, under the peer's normal
    # behaviour (its delayed acknowledgement included).
    labels = {
        "paced": "product: rename to arrival minus the 1.5 s debounce, one file per 100 ms",
        "winhttp": "bare WinHTTP client: one request, 3 threads, as fast as possible",
        "curl": "curl: one request, 3 processes, as fast as possible",
    }
    data = os.path.join(out_dir, "latency-cdf.dat")
    blocks = []
    with open(data, "w", encoding="utf-8") as f:
        for name in ("paced", "winhttp", "curl"):
            v = sorted(series.get(name, []))
            if not v:
                continue
            f.write('"%s"\n' % labels[name])
            for i, x in enumerate(v, 1):
                f.write("%.3f %.5f\n" % (x, i / len(v)))
            f.write("\n\n")
            blocks.append(name)
    png = os.path.join(out_dir, "upload-latency.png")
    script = "\n".join([
        "set terminal pngcairo size 900,560 font 'DejaVu Sans,10'" if has_cairo()
        else "set terminal png size 900,560",
        "set output '%s'" % png,
        'set title "Upload latency under Wine 8: %d rounds of 200 files up to 1 MiB pooled per '
        'curve\\nlocal HTTPS peer in its normal mode (delayed ACK)\\n%s" noenhanced' %
        (len(rounds), stamp.replace('"', "'")),
        "set xlabel 'milliseconds'",
        "set ylabel 'fraction of requests'",
        "set key below height 2",
        "set grid",
        "set yrange [0:1]",
        "set xrange [0:*]",
        "plot " + ", ".join("'%s' index %d using 1:2 with steps lw 2 title columnheader(1)" %
                            (data, i) for i in range(len(blocks))),
    ])
    subprocess.run(["gnuplot"], input=script.encode(), check=True)
    return png


def has_cairo():
    o = subprocess.run(["gnuplot", "-e", "set terminal"], stdout=subprocess.PIPE,
                       stderr=subprocess.STDOUT).stdout
    return b"pngcairo" in o


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--out", required=True)
    ap.add_argument("--csv")
    ap.add_argument("--machine", default="")
    ap.add_argument("--doc")
    ap.add_argument("outputs", nargs="+")
    args = ap.parse_args()
    os.makedirs(args.out, exist_ok=True)
    rows = figures(args.outputs)
    for p in args.outputs:
        if not figures([p]):
            rows.append([os.path.splitext(os.path.basename(p))[0] + ".output",
                         "no FIGURE lines; see %s" % p, "", "info"])
    stamp = time.strftime("%Y-%m-%d") + ((", " + args.machine) if args.machine else "")
    text = "%s\n\n%s\n" % (stamp, table(rows))
    with open(os.path.join(args.out, "figures.md"), "w", encoding="utf-8") as f:
        f.write(text)
    print(text)
    head = headline(rows)
    with open(os.path.join(args.out, "headline.md"), "w", encoding="utf-8") as f:
        f.write("%s\n\n%s\n" % (stamp, head))
    print("%s\n\n%s\n" % (stamp, head))
    png = None
    if args.csv and os.path.exists(args.csv):
        png = plot(args.csv, args.out, stamp)
        print("plot: %s" % png)
    if args.doc:
        written, what = write_doc(args.doc, stamp, head)
        print(what)
        if written and png:
            shutil.copyfile(png, os.path.join(os.path.dirname(args.doc), "upload-latency.png"))
    # A verdict is "ok", "info", "miss" or "miss: <reason>".
    misses = sum(1 for r in rows if r[3].split(":")[0] == "miss")
    print("%d figures, %d with a goal missed" % (len(rows), misses), file=sys.stderr)


if __name__ == "__main__":
    main()
