#!/usr/bin/env bash
# Unnesting a field of 1,000 values: kavrin_values in one pass against the
# generate_series over kavrin_count positions with one kavrin_extract_text
# each, whose cost grows with the square of the field's length.
#   values.sh DB RUNS   appends rows to $BENCH_ROWS; libpq env set
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
. "$here/query_timing.sh"

db=${1:?database}
runs=${2:?runs}
values=1000
records=100

psql -X -q -v ON_ERROR_STOP=1 -d "$db" <<SQL
DROP TABLE IF EXISTS bench_lines;
CREATE TABLE bench_lines AS
SELECT id, 'order ' || id || E'\xFE' || string_agg('item ' || v || E'\xFC' || (v % 17) || E'\xFC' || (v * 3) || '.50',
                                                   E'\xFD' ORDER BY v) AS rec
FROM generate_series(1, $records) AS id, generate_series(1, $values) AS v
GROUP BY id;
ANALYZE bench_lines;
SQL

by_values="SELECT sum(octet_length(l.value)) FROM bench_lines, LATERAL kavrin_values(rec, 2) AS l"
by_series="SELECT sum(octet_length(kavrin_extract_text(rec, 2, p, 0))) FROM bench_lines,
           LATERAL generate_series(1, kavrin_count(rec, 2)) AS p"
got_values=$(psql -X -qAt -d "$db" -c "$by_values")
got_series=$(psql -X -qAt -d "$db" -c "$by_series")
[ "$got_values" = "$got_series" ] || { echo "unnesting disagrees: $got_values vs $got_series" >&2; exit 1; }

mapfile -t ms < <(time_queries "$db" "$serial_settings" "$runs" "$by_values" "$by_series")
part="unnest $values values x $records records (serial)"
row "$part" "kavrin_values" "${ms[0]}" ms "1.00" "" "-"
r=$(ratio "${ms[1]}" "${ms[0]}" 1)
row "$part" "generate_series + kavrin_extract_text" "${ms[1]}" ms "$r x kavrin_values" "> 1" "$(at_most 1.01 "$r")"
