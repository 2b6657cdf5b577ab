# shellcheck shell=bash
# The frame of the package tests' shell checks, sourced by each:
#   . checks.sh; begin WORK_DIR; ...; fail "what went wrong"; ...; finish NAME
# A failed check is reported and counted, and the next one runs; finish removes the work
# folder and ends with status 1 when any check failed.
failures=0
begin() {
  work=$1
  rm -rf "$work"
  mkdir -p "$work"
}
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
finish() {
  rm -rf "$work"
  if [ "$failures" -ne 0 ]; then
    echo "$1: $failures failure(s)"
    exit 1
  fi
  echo "$1: all cases passed"
}
