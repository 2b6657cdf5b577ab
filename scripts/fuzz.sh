#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 14 (ASan + UBSan) and runs them side by side,
# one process per target.
#
#   scripts/fuzz.sh [seconds] [target...]    each target for that long (default 60);
#                                            all targets when none is named
#   FUZZ_RUNS=N scripts/fuzz.sh ...          a target also stops after N executions
#   FUZZ_WORKERS="json=5 form=3" ...         that many processes for a target (default 1),
#                                            sharing its corpus; FUZZ_RUNS is split among
#                                            them and their executions are added up
#
# Targets (fuzz/<target>_fuzz.cpp): json (configuration reader), cmdline (command line),
# decode (directory-change records), route (addresses and redirects), gunzip (gzip
# answers), answer (the judgement of the server's answer), form (query and multipart
# body), status (the panel's service status), process_text (child command lines).
#
# Everything goes to <repo>/build/fuzz (or $FUZZ_BUILD_DIR): the objects and binaries,
# and per target a directory with the corpus the fuzzer grows (kept between runs; the
# committed seeds in fuzz/corpus/<target> are read as a second corpus), its logs
# (fuzz-K.log, one per process) and any crash/timeout artifact. Prints one line per
# target with its executions and whether it found anything; exits non-zero on any
# finding.
set -euo pipefail

seconds="${1:-60}"
[ $# -gt 0 ] && shift
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${FUZZ_BUILD_DIR:-$root/build/fuzz}"
cxx="${FUZZ_CXX:-clang++-14}"
std="-std=c++2b"
build_jobs="${FUZZ_BUILD_JOBS:-8}"

all_targets=(json cmdline decode route gunzip answer form status process_text)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all_targets[@]}")

# The product sources each target links, and what else it needs.
sources_of() {
  case "$1" in
    json) echo common/utf8.cpp common/text.cpp config/json_input.cpp config/json_codec.cpp ;;
    cmdline) echo cmdline.cpp ;;
    decode) echo common/utf8.cpp fsnotify/decode.cpp ;;
    route) echo common/utf8.cpp common/text.cpp upload/route.cpp ;;
    gunzip) echo upload/gunzip.cpp ;;
    answer | form) echo common/utf8.cpp common/text.cpp upload/gunzip.cpp upload/form.cpp upload/mask.cpp ;;
    status)
      echo common/utf8.cpp common/casefold.cpp common/text.cpp common/path.cpp common/log.cpp \
        common/fs_posix.cpp common/local_time_posix.cpp common/timers.cpp common/select.cpp \
        common/thread.cpp common/thread_posix.cpp \
        fsnotify/op_text.cpp config/json_input.cpp config/json_codec.cpp config/manager.cpp \
        gui/panel_state.cpp gui/folders.cpp gui/service_status.cpp
      ;;
    process_text) echo common/text.cpp common/utf8.cpp common/process_text.cpp ;;
    *) return 1 ;;
  esac
}
libs_of() {
  case "$1" in
    gunzip | answer | form) echo -lz ;;
    status) echo -lpthread ;;
  esac
}
max_len_of() {
  case "$1" in
    json) echo 16384 ;;
    decode) echo 65536 ;;
    gunzip) echo 32768 ;;
    answer | form) echo 8192 ;;
    *) echo 4096 ;;
  esac
}

for t in "${targets[@]}"; do
  if ! sources_of "$t" >/dev/null; then
    echo "fuzz: no target named '$t' (targets: ${all_targets[*]})" >&2
    exit 2
  fi
done
workers_of() { # target
  local w
  for w in ${FUZZ_WORKERS:-}; do
    if [ "${w%%=*}" = "$1" ]; then
      echo "${w#*=}"
      return
    fi
  done
  echo 1
}
for t in "${targets[@]}"; do
  case "$(workers_of "$t")" in
    '' | *[!0-9]* | 0)
      echo "fuzz: FUZZ_WORKERS: '$t=$(workers_of "$t")' is not a count of processes" >&2
      exit 2
      ;;
  esac
done

flags=("$std" -g -O1 -fno-omit-frame-pointer
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined
  -Wall -Wextra -I"$root")

# Warnings are errors as in the CMake builds (cmake/build_flags.cmake): KFW_WERROR=ON or
# OFF says so, else a CI run (CI set and not false) turns them into errors.
switch_value() { # value -> ON, OFF or nothing
  case "${1,,}" in
    1 | on | true | yes) echo ON ;;
    0 | off | false | no) echo OFF ;;
  esac
}
if [ -n "${KFW_WERROR:-}" ]; then
  werror="$(switch_value "$KFW_WERROR")"
  if [ -z "$werror" ]; then
    echo "fuzz: KFW_WERROR is '$KFW_WERROR': ON or OFF" >&2
    exit 2
  fi
elif [ -n "${CI:-}" ] && [ "$(switch_value "$CI")" != OFF ]; then
  werror=ON
else
  werror=OFF
fi
if [ "$werror" = ON ]; then flags+=(-Werror); fi

# libstdc++ 12 asks `if consteval` whether its string and char_traits functions run at
# compile time; clang 14's answer inside those constexpr functions sends run-time calls
# down the compile-time path, a byte-by-byte loop that the coverage instrumentation then
# traces byte by byte (most of a run's time went to copying strings so). Without the
# feature macro libstdc++ asks __builtin_is_constant_evaluated, which answers right.
if [ "$("$cxx" "$std" -dM -E -x c++ /dev/null | sed -n 's/^#define __cpp_if_consteval //p')" != "" ] &&
  "$cxx" --version | grep -q 'clang version 14\.'; then
  flags+=(-U__cpp_if_consteval)
fi

# libstdc++ 12's <expected> needs __cpp_concepts >= 202002L (conditionally trivial special
# members), and its <source_location> needs __builtin_source_location; clang 14 provides
# neither, so those headers come out empty there. For this build only, minimal stand-ins
# covering what the product's code uses (fuzz/compat/expected and
# fuzz/compat/location/source_location) are put in front of them. A compiler that
# handles a real header never sees its stand-in.
compat="$root/fuzz/compat"
if ! "$cxx" "$std" -fsyntax-only "$compat/expected_probe.cpp" 2>/dev/null; then
  echo "fuzz: $cxx cannot use the standard library's <expected>; using a minimal stand-in" >&2
  flags=("$std" -isystem "$compat" "${flags[@]:1}")
fi
if ! "$cxx" "$std" -fsyntax-only "$compat/source_location_probe.cpp" 2>/dev/null; then
  echo "fuzz: $cxx cannot use the standard library's <source_location>; using a minimal stand-in" >&2
  flags=("$std" -isystem "$compat/location" "${flags[@]:1}")
fi

# The targets' own checking code is not instrumented for coverage: what the fuzzer
# should be led by is the product's code, and the checks' string work would cost half
# of every execution in comparison tracing.
harness_flags=()
for f in "${flags[@]}"; do
  harness_flags+=("${f/-fsanitize=fuzzer,/-fsanitize=}")
done

# Objects are compiled once for all targets and again only when a file they were built
# from (the depfile lists the headers) or the flags changed.
mkdir -p "$build/obj"
stamp="$(printf '%s\n' "$cxx" "${flags[@]}" "${harness_flags[@]}" | sha256sum | cut -c1-16)"
if [ "$(cat "$build/obj/flags" 2>/dev/null)" != "$stamp" ]; then
  rm -f "$build/obj/"*.o "$build/obj/"*.d
  echo "$stamp" >"$build/obj/flags"
fi

stale() { # object depfile
  [ -f "$1" ] && [ -f "$2" ] || return 0
  local d
  for d in $(sed -e 's/\\$//' -e 's/^[^:]*://' "$2"); do
    if [ ! -e "$d" ] || [ "$d" -nt "$1" ]; then return 0; fi
  done
  return 1
}

compile() { # source object
  local use=("${flags[@]}")
  [[ "$1" == fuzz/* ]] && use=("${harness_flags[@]}")
  if ! "$cxx" "${use[@]}" -MMD -MF "${2%.o}.d" -c "$root/$1" -o "$2" 2>"${2%.o}.err"; then
    cat "${2%.o}.err" >&2
    rm -f "$2"
    return 1
  fi
  # Warnings of a compile that succeeded are shown too.
  cat "${2%.o}.err" >&2
  rm -f "${2%.o}.err"
}

object_of() { echo "$build/obj/$(echo "${1%.cpp}" | tr '/' '_').o"; }

declare -A wanted=()
for t in "${targets[@]}"; do
  for s in $(sources_of "$t") "fuzz/${t}_fuzz.cpp"; do wanted[$s]=1; done
done
pids=()
for s in "${!wanted[@]}"; do
  o="$(object_of "$s")"
  stale "$o" "${o%.o}.d" || continue
  while [ "$(jobs -rp | wc -l)" -ge "$build_jobs" ]; do wait -n || true; done
  compile "$s" "$o" &
  pids+=($!)
done
build_failed=0
for p in "${pids[@]}"; do wait "$p" || build_failed=1; done
[ "$build_failed" -eq 0 ] || {
  echo "fuzz: build failed" >&2
  exit 1
}

for t in "${targets[@]}"; do
  objs=()
  for s in $(sources_of "$t") "fuzz/${t}_fuzz.cpp"; do objs+=("$(object_of "$s")"); done
  mkdir -p "$build/$t/corpus"
  # shellcheck disable=SC2046
  "$cxx" "${flags[@]}" "${objs[@]}" $(libs_of "$t") -o "$build/$t/${t}_fuzz"
done
echo "fuzz: built ${targets[*]}; running each for $seconds s${FUZZ_RUNS:+ or $FUZZ_RUNS executions}" >&2

run_one() { # target worker-count
  local t=$1 n=$2 dir="$build/$1" dict=() runs=() k
  [ -f "$root/fuzz/$1.dict" ] && dict=(-dict="$root/fuzz/$1.dict")
  [ -n "${FUZZ_RUNS:-}" ] && runs=(-runs="$(((FUZZ_RUNS + n - 1) / n))")
  cd "$dir"
  rm -f "$dir"/fuzz.log "$dir"/fuzz-*.log
  touch "$dir/started" # artifacts of earlier runs stay, but do not count
  local start=$SECONDS rc=0 pids=()
  for ((k = 1; k <= n; k++)); do
    "./${t}_fuzz" -max_total_time="$seconds" "${runs[@]}" -timeout=10 -rss_limit_mb=2048 \
      -max_len="$(max_len_of "$t")" "${dict[@]}" -artifact_prefix="$dir/" -print_final_stats=1 \
      "$dir/corpus" "$root/fuzz/corpus/$t" >"$dir/fuzz-$k.log" 2>&1 &
    pids+=($!)
  done
  for k in "${pids[@]}"; do wait "$k" || rc=$?; done
  echo "$rc $((SECONDS - start))" >"$dir/result"
}

pids=()
for t in "${targets[@]}"; do
  run_one "$t" "$(workers_of "$t")" &
  pids+=($!)
done
for p in "${pids[@]}"; do wait "$p" || true; done

found=0
for t in "${targets[@]}"; do
  dir="$build/$t"
  read -r rc took <"$dir/result"
  # Each process prints its executions once, at its end.
  runs="$(cat "$dir"/fuzz-*.log | sed -n 's/^stat::number_of_executed_units: *//p' |
    awk '{ n += $1; c++ } END { if (c) print n }')"
  procs="$(find "$dir" -maxdepth 1 -name 'fuzz-*.log' | wc -l)"
  by=""
  [ "$procs" -gt 1 ] && by=" ($procs processes)"
  corpus="$(find "$dir/corpus" -type f | wc -l)"
  artifacts="$(find "$dir" -maxdepth 1 -type f -newer "$dir/started" \( -name 'crash-*' \
    -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | sort | tr '\n' ' ')"
  if [ "$rc" -eq 0 ] && [ -z "$artifacts" ]; then
    echo "fuzz: $t: ${runs:-?} executions$by in $took s, corpus $corpus files, no finding"
  else
    found=1
    echo "fuzz: $t: FINDING (exit $rc) after ${runs:-?} executions$by in $took s: ${artifacts:-no artifact}; logs $dir/fuzz-*.log"
    { grep -ahE '^(==[0-9]+==ERROR|SUMMARY|[a-z_]+_fuzz: )|runtime error' "$dir"/fuzz-*.log || true; } |
      head -n 5 | sed 's/^/    /'
  fi
done
exit "$found"
