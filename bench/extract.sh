#!/usr/bin/env bash
# Parts 2 and 3: extraction in SQL against the split_part chain and the floor
# of one function call per row, serial and parallel; then a point lookup
# through an expression index against the same lookup by sequential scan.
#   extract.sh DB ROWS RUNS   appends rows to $BENCH_ROWS; libpq env set
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"

db=${1:?database}
rows=${2:?rows}
runs=${3:?runs}
index_runs=$((runs * 4))
workers=$(($(nproc) - 1))
[ "$workers" -lt 1 ] && workers=1
[ "$workers" -gt 7 ] && workers=7    # max_worker_processes is 8 by default

# JIT off: the figures are the functions' cost, not the compiler's.
serial="SET jit = off; SET max_parallel_workers_per_gather = 0;"
parallel="SET jit = off; SET max_parallel_workers_per_gather = $workers;"

psql_db() { psql -X -q -v ON_ERROR_STOP=1 -d "$db" "$@"; }

# Median execution time in ms of a query, run `count` times in one session
# after one untimed run that warms the cache and loads the module.
time_query() { # settings query count
    local script="$1"$'\n'
    local i
    for ((i = 0; i <= $3; i++)); do
        script+="EXPLAIN (ANALYZE, TIMING OFF, COSTS OFF) $2;"$'\n'
    done
    psql_db -At -c "$script" 2>&1 | sed -n 's/^Execution Time: \([0-9.]*\) ms$/\1/p' | tail -n +2 | median
}

psql_db -v rows="$rows" -f "$here/sql/generate.sql" >/dev/null
psql_db -c "ALTER TABLE bench_records SET (parallel_workers = $workers)"

declare -A ms
for mode in serial parallel; do
    settings=${!mode}
    while IFS='|' read -r name expression; do
        case "$name" in '#'* | '') continue ;; esac
        ms["$mode $name"]=$(time_query "$settings" "SELECT $expression FROM bench_records" "$runs")
    done <"$here/sql/extract_cases.txt"
done

for mode in serial parallel; do
    label=$mode
    [ "$mode" = parallel ] && label="parallel, $workers workers"
    part="extract ($label)"
    floor=${ms["$mode octet_length(rec) (floor)"]}
    extract=${ms["$mode kavrin_extract_text(rec, 37, 2, 0)"]}
    chain=${ms["$mode split_part chain"]}
    row "$part" "octet_length(rec) (floor)" "$floor" ms "1.00" "" "-"
    r=$(ratio "$extract" "$floor")
    row "$part" "kavrin_extract_text(rec, 37, 2, 0)" "$extract" ms "$r x floor" "<= 1.5" "$(at_most "$r" 1.5)"
    r=$(ratio "$chain" "$extract")
    row "$part" "split_part chain" "$chain" ms "$r x extract" ">= 2" "$(at_most 2 "$r")"
    date=${ms["$mode kavrin_extract_date(rec, 41)"]}
    sql_date=${ms["$mode DATE + split_part(...)::int"]}
    row "$part" "kavrin_extract_date(rec, 41)" "$date" ms "$(ratio "$date" "$floor") x floor" "" "-"
    row "$part" "DATE + split_part(...)::int" "$sql_date" ms "$(ratio "$sql_date" "$date") x extract_date" "" "-"
done

# The index path: a point lookup by the key in field 1.
psql_db -c "CREATE INDEX bench_records_key ON bench_records (kavrin_extract_text(rec, 1, 0, 0)); ANALYZE bench_records"
lookup="SELECT id FROM bench_records WHERE kavrin_extract_text(rec, 1, 0, 0) = 'K$((rows / 2))'"
plan=$(psql_db -At -c "$serial EXPLAIN (COSTS OFF) $lookup")
echo "$plan" | grep -q "Index Scan using bench_records_key" \
    || { echo "lookup does not use the expression index:" >&2; echo "$plan" >&2; exit 1; }
index_ms=$(time_query "$serial" "$lookup" "$index_runs")
seq_ms=$(time_query "$serial SET enable_indexscan = off; SET enable_bitmapscan = off;" "$lookup" "$runs")
part="index (serial)"
row "$part" "lookup through the expression index" "$index_ms" ms "1.00" "" "-"
r=$(ratio "$seq_ms" "$index_ms" 0)
row "$part" "same lookup by sequential scan" "$seq_ms" ms "$r x index" "> 1" "$(at_most 1.01 "$r")"
