#!/usr/bin/env bash
# Installs what is missing, builds every configuration and runs every test:
#   native core under ASan+UBSan, native core under TSan, Windows build under Wine,
#   and a short run of every fuzz target (all at once).
# Ends with one summary line "N passed, N failed, N skipped" and a non-zero status on
# failure. They count ctest's entries, as ctest reports them (each GoogleTest case is
# one, natively and under Wine; a case that calls GTEST_SKIP is a skipped entry), and
# the fuzz targets (one each); the failed entries are named. With CI set (as .ci/run sets it), every warning in the project's own code
# is an error (KFW_WERROR, cmake/build_flags.cmake).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
bash scripts/setup.sh || exit 1
jobs=$(nproc)

passed=0
failed=0
skipped=0
broken=()

# Runs one ctest preset and adds its counts to the totals.
run_suite() {
  local preset=$1
  shift
  echo "== build $preset"
  if ! cmake --preset "$preset" >/dev/null || ! cmake --build --preset "$preset" -j "$jobs"; then
    echo "== build $preset FAILED"
    broken+=("build $preset")
    failed=$((failed + 1))
    return
  fi
  echo "== test $preset"
  local log
  log=$(mktemp)
  ctest --preset "$preset" "$@" 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  local line
  line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$log" | tail -1)
  if [ -z "$line" ]; then
    rm -f "$log"
    broken+=("test $preset (no result)")
    failed=$((failed + 1))
    return
  fi
  local nfail ntotal nskip name
  nfail=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\1/' <<<"$line")
  ntotal=$(sed -E 's/.* ([0-9]+) tests failed out of ([0-9]+).*/\2/' <<<"$line")
  # ctest counts the entries it skipped among those that did not fail, and lists them
  # under "The following tests did not run:" as "<n> - <name> (Skipped)"; the failed
  # ones under "The following tests FAILED:".
  nskip=$(sed -n '/^The following tests did not run:/,/^$/p' "$log" | grep -c ' (Skipped)$' || true)
  passed=$((passed + ntotal - nfail - nskip))
  failed=$((failed + nfail))
  skipped=$((skipped + nskip))
  while read -r name; do
    broken+=("test $preset: $name")
  done < <(sed -n '/^The following tests FAILED:/,/^$/p' "$log" |
    sed -nE 's/^[[:space:]]+[0-9]+ - (.+)$/\1/p')
  rm -f "$log"
  if [ "$rc" -ne 0 ] && [ "$nfail" -eq 0 ]; then
    broken+=("test $preset (ctest status $rc)")
    failed=$((failed + 1))
  fi
}

run_suite native -j "$jobs"
run_suite native-tsan -j "$jobs"
run_suite windows -j 4

echo "== fuzz every target (${KFW_FUZZ_SECONDS:-15} s each, side by side)"
mkdir -p build
bash scripts/fuzz.sh "${KFW_FUZZ_SECONDS:-15}" >build/fuzz.log 2>&1
fuzz_rc=$?
# One entry per target: its line from scripts/fuzz.sh says whether it found anything.
fuzz_lines=$(grep -aE '^fuzz: [a-z_]+: ' build/fuzz.log || true)
if [ -n "$fuzz_lines" ]; then
  echo "$fuzz_lines"
  while read -r _ target verdict; do
    if [[ "$verdict" == *"no finding" ]]; then
      passed=$((passed + 1))
    else
      broken+=("fuzz ${target%:}")
      failed=$((failed + 1))
    fi
  done <<<"$fuzz_lines"
fi
if [ "$fuzz_rc" -ne 0 ] && ! grep -q 'FINDING' <<<"$fuzz_lines"; then
  tail -n 60 build/fuzz.log
  broken+=("fuzz (status $fuzz_rc)")
  failed=$((failed + 1))
fi
{ grep -a -A2 'FINDING' build/fuzz.log || true; } | grep -a '^    ' || true

echo
[ ${#broken[@]} -eq 0 ] || printf 'failed: %s\n' "${broken[@]}"
echo "$passed passed, $failed failed, $skipped skipped"
[ "$failed" -eq 0 ]
