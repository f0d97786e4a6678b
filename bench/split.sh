#!/usr/bin/env bash
# Finding the records whose multivalued field 5 holds one value: through a GIN
# index on kavrin_split against an EXISTS over kavrin_values, in one warm
# session; and what building that index costs against an expression index on
# one extracted field.
#   split.sh DB ROWS RUNS   appends rows to $BENCH_ROWS; libpq env set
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
DROP TABLE IF EXISTS bench_phones;
CREATE UNLOGGED TABLE bench_phones AS
SELECT i AS id,
       'K' || i || E'\xFE' || 'Name ' || i || E'\xFE' || 'Street ' || i || E'\xFE' || (9000 + i % 12000)
       || E'\xFE' || (SELECT string_agg('555-' || (hashint4(i * 20 + k) & 2147483647) % ($rows * 3), E'\xFD')
                      FROM generate_series(1, 1 + (hashint4(i) & 2147483647) % 20) AS k)
       || E'\xFE' || 'note ' || md5(i::text) AS rec
FROM generate_series(1, $rows) AS i;
VACUUM ANALYZE bench_phones;
SQL

# Median build time in ms of an index, dropped and built `runs` times.
build_ms() { # name definition
    local script="SET maintenance_work_mem = '256MB'; SET client_min_messages = warning;"$'\n'"\\timing on"$'\n' i
    for ((i = 0; i < runs; i++)); do
        script+="DROP INDEX IF EXISTS $1;"$'\n'"CREATE INDEX $1 ON bench_phones $2;"$'\n'
    done
    psql -X -q -v ON_ERROR_STOP=1 -d "$db" -f - <<<"$script" | awk '/^Time:/ { n++; if (n % 2 == 0) print $2 }' |
        median
}
key_ms=$(build_ms bench_phones_key "(kavrin_extract_text(rec, 1))")
gin_ms=$(build_ms bench_phones_gin "USING gin (kavrin_split(rec, 5))")
psql -X -q -v ON_ERROR_STOP=1 -d "$db" -c "ANALYZE bench_phones"

phone=$(psql -X -qAt -d "$db" -c "SELECT kavrin_extract_text(rec, 5, 1) FROM bench_phones WHERE id = $((rows / 2))")
by_index="SELECT id FROM bench_phones WHERE kavrin_split(rec, 5) @> ARRAY['$phone']"
by_values="SELECT id FROM bench_phones WHERE EXISTS (SELECT FROM kavrin_values(rec, 5) WHERE value = '$phone')"
plan=$(psql -X -q -d "$db" -At -c "$serial_settings EXPLAIN (COSTS OFF) $by_index")
echo "$plan" | grep -q "Bitmap Index Scan on bench_phones_gin" \
    || { echo "the lookup does not use the GIN index:" >&2; echo "$plan" >&2; exit 1; }
got_index=$(psql -X -qAt -d "$db" -c "SELECT array_agg(id ORDER BY id) FROM ($by_index) q")
got_values=$(psql -X -qAt -d "$db" -c "SELECT array_agg(id ORDER BY id) FROM ($by_values) q")
[ "$got_index" = "$got_values" ] || { echo "the GIN lookup disagrees: $got_index vs $got_values" >&2; exit 1; }

index_ms=$(time_query "$db" "$serial_settings" "$by_index" $((runs * 4)))
values_ms=$(time_query "$db" "$serial_settings" "$by_values" "$runs")
holders=$(echo "$got_index" | tr -cd ',' | wc -c)
part="multivalued field lookup, $rows records of 1-20 values (serial)"
row "$part" "GIN index on kavrin_split, value held by $((holders + 1)) records" "$index_ms" ms "1.00" "" "-"
r=$(ratio "$values_ms" "$index_ms" 0)
row "$part" "EXISTS over kavrin_values" "$values_ms" ms "$r x index" ">= 1000" "$(at_most 1000 "$r")"
row "$part" "build expression index on kavrin_extract_text(rec, 1)" "$key_ms" ms "1.00" "" "-"
row "$part" "build GIN index on kavrin_split(rec, 5)" "$gin_ms" ms "$(ratio "$gin_ms" "$key_ms" 2) x expression index" "" "-"
