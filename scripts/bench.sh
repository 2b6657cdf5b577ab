#!/usr/bin/env bash
# Every benchmark figure in one table, each with its goal:
#   native   the watcher's event loop with fakes (build/bench/watcher_bench)
#   upload   the product executable as the foreground service under Wine, beside curl
#            and a bare WinHTTP client (scripts/bench-upload.sh)
#   start    the release executable's foreground service from spawn to "service: running"
#            under Wine, beside a minimal program with only the service role's imports
#            (bench/startup_bench.py; about a minute)
#   scm      the release executable started as a service by the service control manager,
#            beside a floor service, both through StartServiceW by one timing program
#            (bench/scm_start_bench.py; about a minute)
#   service  the release executable as the foreground service under Wine: idle with ten
#            watched folders, memory before, at the peak of and after a storm
#            (bench/service_bench.py; about 7 minutes, as it waits for the watcher's
#            5-minute tick)
#   size     the stripped release executable and what makes it big
#   records  the platform, not the product: whether its change notification gives a
#            record for every file moved into a folder (bench/change_records_probe.py;
#            about 30 seconds)
#   intake   the product's facility and event loop taking the records of files renamed
#            into a watched folder at full speed, beside a bare reader of the folder
#            (bench/intake_bench.py; about 30 seconds)
#   starts   400 starts in a row of the foreground service, three folders each, every
#            one to "service: running" and to status 0 on Ctrl+C (bench/start_stop_bench.py,
#            four at a time; about a minute), the thread library's detach race beside
#            the executor (bench/thread_probe.cpp race), and Wine's import of the root
#            certificates beside threads being made and before them
#            (bench/root_import_probe.cpp; about three minutes)
# Builds what it needs. Writes build/bench-report/: figures.md (the table),
# upload-latency.png (the latency distribution) and each part's output. A run of every
# part also writes its headline into docs/benchmarks.md and its plot beside it.
#   bash scripts/bench.sh
# Environment: KFW_BENCH_BUILD_DIR (default build/bench-win), KFW_BENCH_PORT (default
# 18453), KFW_BENCH_ROUNDS (upload rounds, default 3), KFW_BENCH_PARTS (default
# "native upload start scm service size records intake starts").
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
. scripts/lib.sh
port=$(port_number "${KFW_BENCH_PORT:-$default_bench_port}" bench.sh KFW_BENCH_PORT) || exit 2
bash scripts/setup.sh
out=build/bench-report
b=${KFW_BENCH_BUILD_DIR:-build/bench-win}
parts=${KFW_BENCH_PARTS:-native upload start scm service size records intake starts}
mkdir -p "$out"
has() { case " $parts " in *" $1 "*) return 0 ;; *) return 1 ;; esac; }

if has native; then
  echo "== native: watcher_bench" >&2
  cmake --preset bench >/dev/null
  cmake --build --preset bench -j "$(nproc)" >/dev/null
  build/bench/watcher_bench | tee "$out/native.txt" >&2
  # Instructions per event, which the machine's load does not move: the first intake
  # round under callgrind (the bench counts only its timed window), producer included,
  # and the event loop's own share.
  if command -v valgrind >/dev/null && command -v callgrind_annotate >/dev/null; then
    valgrind --tool=callgrind --instr-atstart=no --callgrind-out-file="$out/intake.callgrind" \
      build/bench/watcher_bench intake >/dev/null 2>&1 || true
    total=$(callgrind_annotate "$out/intake.callgrind" 2>/dev/null |
      sed -nE 's/^ *([0-9,]+) .*PROGRAM TOTALS.*/\1/p' | tr -d ,)
    loop=$(callgrind_annotate --inclusive=yes "$out/intake.callgrind" 2>/dev/null |
      sed -nE 's/^ *([0-9,]+) .*watcher::FileWatcher::Run\(\).*/\1/p' | head -1 | tr -d ,)
    if [ -n "$total" ] && [ -n "$loop" ]; then
      printf 'FIGURE\tevent intake, instructions per event (callgrind)\t%d, %d of them on the loop\t-\tinfo\n' \
        $((total / 100000)) $((loop / 100000)) | tee -a "$out/native.txt" >&2
    fi
  fi
fi

cmake --preset windows -B "$b" -DKFW_UPLOAD_TEST_PORT="$port" >/dev/null
cmake --build "$b" -j "$(nproc)" --target KorrindaleFileWatcher KorrindaleFileWatcher_localpeer \
  winhttp_bench heap_probe heap_retention trust_ca startup_minimal change_records_probe \
  floor_service floor_service_roots scm_start_bench thread_probe root_import_probe intake_bench >/dev/null
# The peer's port, before the prefix starts: a benchmark whose uploads go to some other
# program measures nothing.
if has upload && port_taken "$port"; then
  port_in_use "$port" bench.sh KFW_BENCH_PORT
  exit 1
fi
"$b/wine-prefix.sh" start
trap '"$b/wine-prefix.sh" stop || true' EXIT

if has upload; then
  echo "== upload: the product beside curl and bare WinHTTP" >&2
  KFW_BENCH_KEEP_PREFIX=1 KFW_BENCH_CSV="$out/latency.csv" bash scripts/bench-upload.sh |
    tee "$out/upload.txt" >&2
fi

if has start; then
  echo "== start: the foreground service beside a minimal program" >&2
  rm -rf "$b/startup-bench"
  /usr/bin/python3 bench/startup_bench.py --wine-run "$b/wine-run.sh" \
    --exe "$b/bin/KorrindaleFileWatcher.exe" --minimal "$b/startup_minimal.exe" \
    --heap-probe "$b/heap_probe.exe" --work "$b/startup-bench" | tee "$out/start.txt" >&2
fi

if has scm; then
  echo "== scm: the start under the service control manager beside a floor service" >&2
  rm -rf "$b/scm-start"
  /usr/bin/python3 bench/scm_start_bench.py --wine-run "$b/wine-run.sh" \
    --exe "$b/bin/KorrindaleFileWatcher.exe" --floor "$b/floor_service.exe" \
    --floor-roots "$b/floor_service_roots.exe" \
    --timer "$b/scm_start_bench.exe" --work "$b/scm-start" | tee "$out/scm.txt" >&2
fi

if has service; then
  echo "== service: idle, then a storm and quiet" >&2
  rm -rf "$b/service-bench"
  /usr/bin/python3 bench/service_bench.py --wine-run "$b/wine-run.sh" \
    --exe "$b/localpeer/KorrindaleFileWatcher.exe" --heap-probe "$b/heap_probe.exe" \
    --work "$b/service-bench" | tee "$out/service.txt" >&2
  # What Wine's heap keeps of memory freed completely, without the product: all of it
  # freed, and all but one block made at the end.
  { "$b/wine-run.sh" "$b/heap_retention.exe"; "$b/wine-run.sh" "$b/heap_retention.exe" --pin; } |
    tr -d '\r' | tee -a "$out/service.txt" >&2
fi

if has size; then
  echo "== size" >&2
  /usr/bin/python3 scripts/exe-size.py "$b/bin/KorrindaleFileWatcher.map" --top 5 \
    --figures "$b/bin/KorrindaleFileWatcher.exe" | tee "$out/size.txt" >&2
  /usr/bin/python3 scripts/exe-size.py "$b/bin/KorrindaleFileWatcher.map" --top 15 >&2
fi

if has records; then
  echo "== records: the platform's change notification" >&2
  rm -rf "$b/change-records"
  mkdir -p "$b/change-records"
  /usr/bin/python3 bench/change_records_probe.py --wine-run "$b/wine-run.sh" \
    --probe "$b/change_records_probe.exe" --work "$b/change-records" | tee "$out/records.txt" >&2
fi

if has intake; then
  echo "== intake: the product's change-record intake beside a bare reader" >&2
  rm -rf "$b/intake"
  /usr/bin/python3 bench/intake_bench.py --wine-run "$b/wine-run.sh" \
    --probe "$b/intake_bench.exe" --work "$b/intake" --trace | tee "$out/intake.txt" >&2
fi

if has starts; then
  echo "== starts: 400 foreground starts stopped by Ctrl+C" >&2
  rm -rf "$b/start-stop"
  /usr/bin/python3 bench/start_stop_bench.py --wine-run "$b/wine-run.sh" \
    --exe "$b/bin/KorrindaleFileWatcher.exe" --work "$b/start-stop" --runs 400 --parallel 4 \
    --stacks | tee "$out/starts.txt" >&2 || true
  "$b/wine-run.sh" "$b/thread_probe.exe" race 2000 | tr -d '\r' |
    sed -nE 's/^race (.*): ([0-9]+) of ([0-9]+) cycles.*/FIGURE\tthread handles closed by another thread, \1\t\2 of \3 cycles\t0 for the executor\tinfo/p' |
    tee -a "$out/starts.txt" >&2
  # Wine's import of the root certificates beside threads being made, and before them
  # (docs/wine.md): processes, one at a time, that lost a thread.
  "$b/wine-run.sh" "$b/root_import_probe.exe" 300 | tr -d '\r' |
    sed -nE 's/^root store opened (beside|before) threads being made: ([0-9]+) of ([0-9]+) .*/FIGURE\troot store opened \1 threads being made, processes that lost a thread\t\2 of \3\t0 before\tinfo/p' |
    tee -a "$out/starts.txt" >&2
fi

load=$(cut -d' ' -f1-3 /proc/loadavg)
machine="$(nproc) CPUs ($(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2 | sed 's/^ *//')),\
 Debian 12, $(/usr/lib/wine/wine64 --version 2>/dev/null), load average at the end $load"
outputs=()
for f in native upload start scm service size records intake starts; do [ -f "$out/$f.txt" ] && has "$f" && outputs+=("$out/$f.txt"); done
# Only a run of every part is the headline of the documentation.
doc=(--doc docs/benchmarks.md)
for f in native upload start scm service size records intake; do has "$f" || doc=(); done
/usr/bin/python3 bench/report.py --out "$out" --csv "$out/latency.csv" --machine "$machine" \
  "${doc[@]}" "${outputs[@]}"
