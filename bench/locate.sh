#!/usr/bin/env bash
# mvLocate against memchr over the same bytes (Google Benchmark).
#   locate.sh [--smoke]    appends rows to $BENCH_ROWS
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"

repetitions=5
min_time=0.5
if [ "${1:-}" = "--smoke" ]; then
    repetitions=3
    min_time=0.01
fi

csv=$(mktemp)
trap 'rm -f "$csv"' EXIT
"$here/build/locate_bench" --benchmark_repetitions="$repetitions" --benchmark_min_time="$min_time" \
    --benchmark_report_aggregates_only=true --benchmark_format=csv >"$csv" 2>/dev/null

# Median real time in ns of one benchmark, e.g. ns BM_DenseLocate/16384.
ns() {
    awk -F, -v name="\"$1_median\"" '$1 == name {
        t = $3; u = $5
        if (u == "us") t *= 1e3; else if (u == "ms") t *= 1e6; else if (u == "s") t *= 1e9
        print t }' "$csv"
}

part="locator"
sparse_memchr=$(ns BM_SparseMemchr)
sparse_locate=$(ns BM_SparseLocate)
row "$part" "memchr, 1 MiB, 16 fields (baseline)" "$sparse_memchr" ns "1.00" "" "-"
r=$(ratio "$sparse_locate" "$sparse_memchr")
row "$part" "mvLocate, 1 MiB, 16 fields, last field" "$sparse_locate" ns "$r x memchr" "<= 1.25" "$(at_most "$r" 1.25)"

typical_memchr=$(ns BM_TypicalMemchr)
typical_locate=$(ns BM_TypicalLocate)
row "$part" "memchr, 2 kB typical, bytes read (baseline)" "$typical_memchr" ns "1.00" "" "-"
r=$(ratio "$typical_locate" "$typical_memchr" 1)
row "$part" "mvLocate, 2 kB typical, (37, 2, 0)" "$typical_locate" ns "$r x memchr" "<= 3" "$(at_most "$r" 3)"
typical_sse2=$(ns BM_TypicalLocateSse2)
row "$part" "mvLocate, 2 kB typical, (37, 2, 0), SSE2 path" "$typical_sse2" ns \
    "$(ratio "$typical_sse2" "$typical_memchr" 1) x memchr" "" "-"
locate40=$(ns BM_TypicalLocate40)
split40=$(ns BM_TypicalSplit40)
row "$part" "mvLocate of fields 1 to 40, 2 kB typical (baseline)" "$locate40" ns "1.00" "" "-"
row "$part" "mvLocatePositions of fields 1 to 40, 2 kB typical" "$split40" ns \
    "$(ratio "$locate40" "$split40" 1) x faster" "> 1" "$(at_most 1.01 "$(ratio "$locate40" "$split40")")"

cold_memchr=$(ns BM_ColdMemchr)
cold_locate=$(ns BM_ColdLocate)
row "$part" "memchr, 2 kB typical from memory (baseline)" "$cold_memchr" ns "1.00" "" "-"
row "$part" "mvLocate, 2 kB typical from memory, (37, 2, 0)" "$cold_locate" ns \
    "$(ratio "$cold_locate" "$cold_memchr" 1) x memchr" "" "-"

# Linear: each doubling of a dense record doubles the time.
previous=""
for kib in 16 32 64 128 256 512 1024; do
    t=$(ns "BM_DenseLocate/$((kib * 1024))")
    if [ -z "$previous" ]; then
        row "$part" "mvLocate, dense, ${kib} KiB, last field (baseline)" "$t" ns "1.00" "" "-"
    else
        r=$(ratio "$t" "$previous")
        verdict=$(awk -v r="$r" 'BEGIN { print (r >= 1.7 && r <= 2.3) ? "met" : "missed" }')
        row "$part" "mvLocate, dense, ${kib} KiB, last field" "$t" ns "$r x half size" "2 (1.7-2.3)" "$verdict"
    fi
    previous=$t
done
dense_memchr=$(ns "BM_DenseMemchr/1048576")
row "$part" "memchr, dense, 1024 KiB (reference)" "$dense_memchr" ns "mvLocate $(ratio "$previous" "$dense_memchr" 0) x" "" "-"
