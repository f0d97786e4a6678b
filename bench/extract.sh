#!/usr/bin/env bash
# Extraction in SQL against the split_part chain a user would write
# and the floor of one function call per row, serial and parallel.
#   extract.sh DB RUNS WHERE   appends rows to $BENCH_ROWS; libpq env set;
#   WHERE names where the table's pages are read from, for the table.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
. "$here/query_timing.sh"

db=${1:?database}
runs=${2:?runs}
where=${3:?where the pages are}
workers=$(parallel_workers)
parallel_settings="SET jit = off; SET max_parallel_workers_per_gather = $workers;"
psql -X -q -v ON_ERROR_STOP=1 -d "$db" -c "ALTER TABLE bench_records SET (parallel_workers = $workers)"

names=()
queries=()
while IFS='|' read -r name expression; do
    case "$name" in '#'* | '') continue ;; esac
    names+=("$name")
    queries+=("SELECT $expression FROM bench_records")
done <"$here/sql/extract_cases.txt"

declare -A ms
for mode in serial parallel; do
    settings_name="${mode}_settings"
    mapfile -t medians < <(time_queries "$db" "${!settings_name}" "$runs" "${queries[@]}")
    [ "${#medians[@]}" -eq "${#names[@]}" ] || { echo "extract.sh: timing failed" >&2; exit 1; }
    for i in "${!names[@]}"; do ms["$mode ${names[$i]}"]=${medians[$i]}; done
done

for mode in serial parallel; do
    label=$mode
    [ "$mode" = parallel ] && label="parallel, $workers workers"
    part="extract ($where, $label)"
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
