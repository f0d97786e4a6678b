#!/usr/bin/env bash
# Finding the records whose multivalued field 5 holds one value with
# kavrin_has: through the GIN index on kavrin_split that the planner finds
# for it, against the same test by a sequential scan of a table without the
# index, and that test against kavrin_split(...) @> ARRAY[...], which builds
# an array of every record's values.
#   has.sh DB ROWS RUNS   appends rows to $BENCH_ROWS; libpq env set
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
. "$here/query_timing.sh"

db=${1:?database}
rows=${2:?rows}
runs=${3:?runs}

# Field 5 holds 1 to 20 phone numbers drawn from three times as many numbers
# as records, so that a number is held by a few records, as phone numbers are.
psql -X -q -v ON_ERROR_STOP=1 -d "$db" <<SQL
SET client_min_messages = warning;
DROP TABLE IF EXISTS bench_has;
CREATE UNLOGGED TABLE bench_has AS
SELECT i AS id,
       'K' || i || E'\xFE' || 'Name ' || i || E'\xFE' || 'Street ' || i || E'\xFE' || (9000 + i % 12000)
       || E'\xFE' || (SELECT string_agg('555-' || (hashint4(i * 20 + k) & 2147483647) % ($rows * 3), E'\xFD')
                      FROM generate_series(1, 1 + (hashint4(i) & 2147483647) % 20) AS k)
       || E'\xFE' || 'note ' || md5(i::text) AS rec
FROM generate_series(1, $rows) AS i;
VACUUM ANALYZE bench_has;
SQL

phone=$(psql -X -qAt -d "$db" -c "SELECT kavrin_extract_text(rec, 5, 1) FROM bench_has WHERE id = $((rows / 2))")
by_has="SELECT id FROM bench_has WHERE kavrin_has(rec, 5, '$phone')"
by_split="SELECT id FROM bench_has WHERE kavrin_split(rec, 5) @> ARRAY['$phone']"
holders() { psql -X -qAt -d "$db" -c "SELECT array_agg(id ORDER BY id) FROM ($1) q"; }

# Without the index: both are sequential scans.
got_has=$(holders "$by_has")
got_split=$(holders "$by_split")
[ "$got_has" = "$got_split" ] || { echo "kavrin_has disagrees with @>: $got_has vs $got_split" >&2; exit 1; }
mapfile -t ms < <(time_queries "$db" "$serial_settings" "$runs" "$by_has" "$by_split")
scan_ms=${ms[0]}
split_ms=${ms[1]}

psql -X -q -v ON_ERROR_STOP=1 -d "$db" \
    -c "SET maintenance_work_mem = '256MB'" -c "CREATE INDEX bench_has_gin ON bench_has USING gin (kavrin_split(rec, 5))" \
    -c "ANALYZE bench_has"
plan=$(psql -X -q -d "$db" -At -c "$serial_settings EXPLAIN (COSTS OFF) $by_has")
echo "$plan" | grep -q "Bitmap Index Scan on bench_has_gin" \
    || { echo "kavrin_has does not use the GIN index:" >&2; echo "$plan" >&2; exit 1; }
got_index=$(holders "$by_has")
[ "$got_index" = "$got_has" ] || { echo "the index lookup disagrees: $got_index vs $got_has" >&2; exit 1; }
index_ms=$(time_query "$db" "$serial_settings" "$by_has" $((runs * 4)))

holders_count=$(echo "$got_has" | tr -cd ',' | wc -c)
part="kavrin_has, $rows records of 1-20 values (serial)"
row "$part" "through the GIN index on kavrin_split, value held by $((holders_count + 1)) records" "$index_ms" ms "1.00" "" "-"
r=$(ratio "$scan_ms" "$index_ms" 0)
row "$part" "sequential scan, no index" "$scan_ms" ms "$r x index" ">= 100" "$(at_most 100 "$r")"
r=$(ratio "$split_ms" "$scan_ms" 2)
row "$part" "sequential scan of kavrin_split @> ARRAY[...]" "$split_ms" ms "$r x kavrin_has's scan" "> 1" \
    "$(at_most 1.01 "$r")"
