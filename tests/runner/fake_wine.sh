#!/bin/sh
# A stand-in for Wine for the test runner's own test (wine_test_run_test.sh): each start
# takes the next word of FAKE_WINE_PLAN, counting its starts in FAKE_WINE_DIR/starts.
#   silent   ends with status 1 and writes nothing, as a start that never reached the binary
#   segv     is ended by SIGSEGV and writes nothing
#   ran      writes a case's first lines, one line on standard error, ends with status 1
#   pass     writes a case's first lines and ends with status 0
set -eu
n=$(($(cat "$FAKE_WINE_DIR/starts" 2>/dev/null || echo 0) + 1))
echo "$n" >"$FAKE_WINE_DIR/starts"
# shellcheck disable=SC2086
set -- $FAKE_WINE_PLAN
shift $((n - 1))
case "$1" in
  silent) exit 1 ;;
  segv) kill -SEGV $$ ;;
  ran)
    printf 'Running main()\n[ RUN      ] Suite.Case\n'
    echo "the case's own complaint" >&2
    exit 1
    ;;
  pass)
    printf 'Running main()\n[ RUN      ] Suite.Case\n[       OK ] Suite.Case\n'
    exit 0
    ;;
esac
