#!/usr/bin/env bash
# Builds the libFuzzer targets and runs each for a while, starting from its
# seed corpus in fuzz/corpus/TARGET and keeping what it finds under WORK.
#
#   bash fuzz/run.sh                          long run: 600 s per target
#   bash fuzz/run.sh --seconds 8              short run, as the test suite does
#   bash fuzz/run.sh --seconds 3600 locate    one target for an hour
#   --work DIR   new inputs and crash reproducers (default fuzz/build/work)
#
# Targets: locate, values, read_int32, read_datetime, call_request, edit, positions, queue_layout, show, write,
# has, convert, lines. A failing target leaves WORK/TARGET-crash-* (or -leak-, -timeout-, -oom-); replay one with
#   fuzz/build/fuzz_TARGET FILE
# and add it to fuzz/corpus/TARGET once the fault is fixed.
# Prints one line per target and ends with "N passed, N failed".
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)

seconds=600
work="$here/build/work"
targets=()
while [ $# -gt 0 ]; do
    case "$1" in
    --seconds) seconds=${2:?--seconds needs a number}; shift 2 ;;
    --work) work=${2:?--work needs a directory}; shift 2 ;;
    -h|--help) sed -n '2,15p' "$0"; exit 0 ;;
    *) targets+=("$1"); shift ;;
    esac
done
[ ${#targets[@]} -gt 0 ] || targets=(locate values read_int32 read_datetime call_request edit positions queue_layout show write has convert lines)

if ! make -s -C "$here" -j"$(nproc)" >/dev/null; then
    echo "build of the fuzz targets failed"
    echo "0 passed, ${#targets[@]} failed"
    exit 1
fi

# The readers' targets ignore anything longer than the 20 bytes an extractor
# converts (the integer reader's first byte is its terminator).
max_len() {
    case "$1" in
    read_int32) echo 21 ;;
    read_datetime) echo 20 ;;
    values) echo 1024 ;; # each element is located again, so cost grows with the square
    edit) echo 512 ;;    # so is every part beside the edited one
    write) echo 512 ;;   # the model splits the record again for each part
    convert) echo 320 ;; # a text of up to 48 bytes and a value of up to 256
    lines) echo 1024 ;;  # the model locates every element on its own
    *) echo 4096 ;;
    esac
}

passed=0
failed=0
for target in "${targets[@]}"; do
    binary="$here/build/fuzz_$target"
    [ -x "$binary" ] || { echo "FAIL $target: no such target"; failed=$((failed + 1)); continue; }
    mkdir -p "$work/$target"
    log="$work/$target.log"
    options=(-max_total_time="$seconds" -max_len="$(max_len "$target")" -timeout=10
             -print_final_stats=1 -artifact_prefix="$work/$target-")
    [ -f "$here/dict/$target.dict" ] && options+=(-dict="$here/dict/$target.dict")
    if "$binary" "${options[@]}" "$work/$target" "$here/corpus/$target" >"$log" 2>&1; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
        echo "PASS $target: ${runs:-?} inputs in ${seconds} s"
        passed=$((passed + 1))
    else
        echo "FAIL $target (log $log):"
        grep -E -A12 'check failed|ERROR: (AddressSanitizer|libFuzzer|LeakSanitizer)|runtime error' "$log" | head -40 || tail -20 "$log"
        ls "$work/$target"-* 2>/dev/null || true
        failed=$((failed + 1))
    fi
done

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
