#!/usr/bin/env bash
# The test runner (cmake/wine-run.sh.in, as wine-test-run.sh) around a stand-in for Wine
# (fake_wine.sh): a start that ended before the binary wrote anything is named with its
# cause and made once more, only for a GoogleTest case; a case that wrote anything is
# never started again.
#   wine_test_run_test.sh RUNNER     RUNNER: the runner configured with fake_wine.sh
set -euo pipefail
runner=${1:?usage: wine_test_run_test.sh RUNNER}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# run PLAN GTEST_CASE: runs the runner (its standard error a pipe, as under ctest) and
# sets rc, starts, out (standard output) and err (standard error).
run() {
  rm -f "$work/starts"
  err=$( { FAKE_WINE_DIR=$work FAKE_WINE_PLAN=$1 KFW_WINE_GTEST_CASE=$2 \
    sh "$runner" 'Z:\t\case_tests.exe' --gtest_filter=Suite.Case </dev/null >"$work/out"
    echo $? >"$work/rc"; } 2>&1)
  rc=$(cat "$work/rc")
  starts=$(cat "$work/starts")
  out=$(cat "$work/out")
}
expect() {  # expect WHAT CONDITION...
  local what=$1
  shift
  if ! "$@"; then
    echo "FAIL: $what"
    echo "  status $rc, $starts start(s); standard output: [$out]; standard error: [$err]"
    failures=$((failures + 1))
  fi
}
has() { [[ "$1" == *"$2"* ]]; }
lacks() { ! has "$@"; }

run "silent pass" 1
expect "a start that wrote nothing is made once more, and the case passes" \
  test "$rc" = 0 -a "$starts" = 2
expect "the first start's end is named" has "$err" \
  "wine-test-run: Wine ended with status 1 before Z:\\t\\case_tests.exe wrote anything, so no case ran"
expect "the prefix's server is named" has "$err" "no Wine server runs for it); starting it once more"
expect "the case's output is passed on" has "$out" "[       OK ] Suite.Case"

run "segv pass" 1
expect "a start ended by a signal is named by it" has "$err" \
  "Wine was ended by signal 11 (SEGV) before Z:\\t\\case_tests.exe wrote anything"
expect "and made once more" test "$rc" = 0 -a "$starts" = 2

run "silent silent pass" 1
expect "a second start that wrote nothing is the last" test "$rc" = 1 -a "$starts" = 2
expect "and says the case did not run" has "$err" \
  "Wine ended with status 1 again before Z:\\t\\case_tests.exe wrote anything: the case did not run"

run "ran pass" 1
expect "a case that ran and failed is never started again" test "$rc" = 1 -a "$starts" = 1
expect "its own output is passed on" has "$err$out" "the case's own complaint"
expect "without a word of the runner's" lacks "$err" wine-test-run

run "silent pass" ""
expect "only a GoogleTest case is started again" test "$rc" = 1 -a "$starts" = 1

if [ "$failures" != 0 ]; then
  echo "$failures check(s) failed"
  exit 1
fi
echo "every check held"
