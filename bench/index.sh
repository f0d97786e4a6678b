#!/usr/bin/env bash
# A point lookup through an expression index on the key in field 1
# against the same lookup by a sequential scan.
#   index.sh DB ROWS RUNS   appends rows to $BENCH_ROWS; libpq env set
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
. "$here/query_timing.sh"

db=${1:?database}
rows=${2:?rows}
runs=${3:?runs}
index_runs=$((runs * 4))     # each lookup is short: more runs, steadier median

psql -X -q -v ON_ERROR_STOP=1 -d "$db" \
    -c "CREATE INDEX IF NOT EXISTS bench_records_key ON bench_records (kavrin_extract_text(rec, 1, 0, 0))" \
    -c "ANALYZE bench_records"
lookup="SELECT id FROM bench_records WHERE kavrin_extract_text(rec, 1, 0, 0) = 'K$((rows / 2))'"
plan=$(psql -X -q -d "$db" -At -c "$serial_settings EXPLAIN (COSTS OFF) $lookup")
echo "$plan" | grep -q "Index Scan using bench_records_key" \
    || { echo "the lookup does not use the expression index:" >&2; echo "$plan" >&2; exit 1; }
index_ms=$(time_query "$db" "$serial_settings" "$lookup" "$index_runs")
seq_ms=$(time_query "$db" "$serial_settings SET enable_indexscan = off; SET enable_bitmapscan = off;" "$lookup" "$runs")

part="index (serial)"
row "$part" "lookup through the expression index" "$index_ms" ms "1.00" "" "-"
r=$(ratio "$seq_ms" "$index_ms" 0)
row "$part" "same lookup by sequential scan" "$seq_ms" ms "$r x index" "> 1" "$(at_most 1.01 "$r")"
