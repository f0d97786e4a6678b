#!/usr/bin/env bash
# The GoogleTest units built and run under AddressSanitizer and
# UndefinedBehaviorSanitizer; any report fails the run.
set -euo pipefail
cd "$(dirname "$0")/../.."

if ! make -s -C test/unit SANITIZE=1 -j"$(nproc)" >/dev/null; then
    echo "sanitized build failed"
    echo "0 passed, 1 failed"
    exit 1
fi

log=$(mktemp /tmp/zorovudi-sanitize.XXXXXX)
trap 'rm -f "$log"' EXIT
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0:halt_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
rc=0
test/unit/build-san/unit_tests >"$log" 2>&1 || rc=$?

ok=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) test.*/\1/p' "$log")
bad=$(sed -n 's/^\[  FAILED  \] \([0-9]*\) test.*/\1/p' "$log")
if [ "$rc" -ne 0 ] || [ -n "$bad" ] || [ -z "$ok" ]; then
    grep -E -A20 '^\[  FAILED  \]|Failure|ERROR: (Address|Leak)Sanitizer|runtime error' "$log" | head -80 || tail -40 "$log"
    # A sanitizer report ends the process before gtest's summary: count it.
    [ -z "$bad" ] && bad=1
fi
echo "${ok:-0} passed, ${bad:-0} failed"
[ "${bad:-0}" -eq 0 ]
