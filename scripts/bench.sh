#!/usr/bin/env bash
# Builds what the benchmarks need, runs them all against a throwaway cluster
# and prints a table of medians with their ratios to a baseline of the same run.
#   bench.sh [--smoke] [--rows N] [--runs N] [--only roundtrip|after_commit]
# --smoke: a few seconds, a few thousand rows; its figures prove only that
# everything ran. --only roundtrip: the call bridge's benchmarks alone;
# --only after_commit: those of the calls after commit alone. The table is
# also written to bench/build/table.md.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

smoke=0
only=""
rows=1000000
runs=5
seconds=5                 # pgbench run time
iterations=20000          # ping-pong round trips per run
while [ $# -gt 0 ]; do
    case "$1" in
    --smoke) smoke=1 ;;
    --rows) rows=${2:?}; shift ;;
    --runs) runs=${2:?}; shift ;;
    --only) only=${2:?}; [ "$only" = roundtrip ] || [ "$only" = after_commit ] \
        || { echo "--only takes roundtrip or after_commit" >&2; exit 2; }; shift ;;
    *) echo "usage: bench.sh [--smoke] [--rows N] [--runs N] [--only roundtrip|after_commit]" >&2; exit 2 ;;
    esac
    shift
done
if [ "$smoke" -eq 1 ]; then
    rows=3000
    runs=1
    seconds=0
    iterations=500
fi

load=$(cut -d' ' -f1 /proc/loadavg)
bash scripts/build.sh
make -s -C bench -j"$(nproc)"

work=$(mktemp -d /tmp/zorovudi-bench.XXXXXX)
chmod 755 "$work"
cleanup() { bash scripts/cluster.sh stop "$work/pg"; rm -rf "$work"; }
trap cleanup EXIT
# A port nothing else uses, unless ZOROVUDI_BENCH_PGPORT names one.
ZOROVUDI_PGPORT=${ZOROVUDI_BENCH_PGPORT:-} bash scripts/cluster.sh start "$work/pg"
. "$work/pg/env"
db=zorovudi_bench
psql -X -q -v ON_ERROR_STOP=1 -d postgres \
    -c "CREATE DATABASE $db TEMPLATE template0 ENCODING 'SQL_ASCII' LC_COLLATE 'C' LC_CTYPE 'C'"
psql -X -q -v ON_ERROR_STOP=1 -d "$db" -c "CREATE EXTENSION zorovudi"

export BENCH_ROWS="$work/rows.tsv"
: >"$BENCH_ROWS"
smoke_flag=()
[ "$smoke" -eq 1 ] && smoke_flag=(--smoke)
prewarmed=1
if [ -z "$only" ]; then
echo "locator ..." >&2
bash bench/locate.sh "${smoke_flag[@]}"
echo "extraction and index, $rows rows ..." >&2
bash bench/generate.sh "$db" "$rows"
bash bench/extract.sh "$db" "$runs" "kernel page cache"
bash bench/index.sh "$db" "$rows" "$runs"
echo "typed rows ..." >&2
bash bench/rows.sh "$db" "$runs"
echo "conversions ..." >&2
bash bench/convert.sh "$db" "$runs"
echo "unnesting ..." >&2
bash bench/values.sh "$db" "$runs"
echo "multivalued field lookup ..." >&2
split_rows=$rows
[ "$split_rows" -gt 200000 ] && split_rows=200000
bash bench/split.sh "$db" "$split_rows" "$runs"
echo "kavrin_has ..." >&2
bash bench/has.sh "$db" "$split_rows" "$runs"
echo "editing ..." >&2
bash bench/edit.sh "$db" "$runs"
echo "writing through views ..." >&2
bash bench/views.sh "$db" "$rows" "$runs"
echo "lines of an association ..." >&2
bash bench/child_views.sh "$db" "$rows" "$runs"
echo "extraction, table in shared buffers ..." >&2
status=0
bash bench/prewarm.sh "$db" "$work/pg/data" "$work/pg/server.log" || status=$?
case "$status" in
0) bash bench/extract.sh "$db" "$runs" "shared buffers" ;;
3) prewarmed=0 ;;
*) exit 1 ;;
esac
fi
if [ "$only" != after_commit ]; then
echo "round trip ..." >&2
bash bench/roundtrip.sh "$db" "$seconds" "$runs" "$iterations"
fi
if [ "$only" != roundtrip ]; then
echo "calls after commit ..." >&2
bash bench/after_commit.sh "$db" "$seconds" "$runs"
fi

table="$root/bench/build/table.md"
{
    echo "| benchmark | case | median | unit | ratio | target | verdict |"
    echo "|---|---|---:|---|---|---|---|"
    awk -F'\t' -v smoke="$smoke" '{
        verdict = (smoke && $7 != "-") ? "n/a" : $7
        printf "| %s | %s | %s | %s | %s | %s | %s |\n", $1, $2, $3, $4, $5, $6, verdict }' "$BENCH_ROWS"
    echo
    echo "Medians of $runs run(s); $rows rows; $(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1); $(date -u +%Y-%m-%d); load average before the run $load."
    if [ "$prewarmed" -eq 0 ]; then echo "Too little memory to hold the table in shared buffers: that part was skipped."; fi
    if [ "$smoke" -eq 1 ]; then echo "Smoke run: the figures show only that every benchmark ran."; fi
} >"$table"
cat "$table"
