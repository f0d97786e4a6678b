#!/usr/bin/env bash
# Replacing value 2 of field 37 in every record: kavrin_replace against a copy
# of the record (rec || '', the floor of making a new value per row) and
# against the same edit written with string_to_array and array_to_string.
#   edit.sh DB RUNS   appends rows to $BENCH_ROWS; libpq env set
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
. "$here/query_timing.sh"

db=${1:?database}
runs=${2:?runs}

copy="SELECT count(rec || '') FROM bench_records"
replace="SELECT count(kavrin_replace(rec, 37, 2, 0, 'X')) FROM bench_records"
# Split into fields, split field 37 into values, swap value 2, join both back.
by_arrays_of() { # expression
    echo "SELECT $1 FROM bench_records, LATERAL string_to_array(rec, E'\\xFE') AS f,
          LATERAL string_to_array(f[37], E'\\xFD') AS v"
}
arrays_edit="array_to_string(f[1:36] || array_to_string(v[1:1] || 'X'::text || v[3:], E'\\xFD') || f[38:], E'\\xFE')"
arrays=$(by_arrays_of "count($arrays_edit)")

differ=$(psql -X -qAt -v ON_ERROR_STOP=1 -d "$db" \
    -c "$(by_arrays_of "count(*) FILTER (WHERE $arrays_edit IS DISTINCT FROM kavrin_replace(rec, 37, 2, 0, 'X'))")")
[ "$differ" = 0 ] || { echo "edit.sh: the two edits differ on $differ records" >&2; exit 1; }

mapfile -t ms < <(time_queries "$db" "$serial_settings" "$runs" "$copy" "$replace" "$arrays")
[ "${#ms[@]}" -eq 3 ] || { echo "edit.sh: timing failed" >&2; exit 1; }
part="edit (serial)"
# No "|" in a case: the table is Markdown.
row "$part" "copy: rec concatenated with '' (floor)" "${ms[0]}" ms "1.00" "" "-"
r=$(ratio "${ms[1]}" "${ms[0]}")
row "$part" "kavrin_replace(rec, 37, 2, 0, 'X')" "${ms[1]}" ms "$r x copy" "<= 1.5" "$(at_most "$r" 1.5)"
r=$(ratio "${ms[2]}" "${ms[1]}" 1)
row "$part" "string_to_array + array_to_string" "${ms[2]}" ms "$r x kavrin_replace" ">= 5" "$(at_most 5 "$r")"
