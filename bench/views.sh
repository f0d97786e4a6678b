#!/usr/bin/env bash
# Writing through a view made by kavrin_create_view, against the same change
# written by hand in one statement, in the same session, in turns:
# - an UPDATE of one column over ROWS records (at most 200,000, the first of
#   the extraction benchmark's table, with a primary key), through a view of
#   six columns of mixed types and through one of text and date columns only,
#   against UPDATE ... SET rec = kavrin_replace(...), and kavrin_write by
#   hand on the table;
# - an INSERT of half as many rows (at most 100,000) through a view of six
#   columns, against inserting the same records built with kavrin_record.
# Each UPDATE runs in a transaction that is rolled back, after a VACUUM, so
# that every run finds the table as the first did; each INSERT into an
# emptied table. Serial, JIT off.
#   views.sh DB ROWS RUNS   appends rows to $BENCH_ROWS; libpq env set
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
. "$here/query_timing.sh"

db=${1:?database}
rows=${2:?rows}
runs=${3:?runs}
[ "$rows" -gt 200000 ] && rows=200000
inserts=$((rows / 2))

psql -X -q -v ON_ERROR_STOP=1 -d "$db" >/dev/null <<SQL
SET client_min_messages = warning;
DROP TABLE IF EXISTS bench_view_records, bench_view_source, bench_view_inserted CASCADE;
CREATE TABLE bench_view_records (id integer PRIMARY KEY, rec text NOT NULL);
INSERT INTO bench_view_records SELECT id, rec FROM bench_records WHERE id <= $rows;
VACUUM ANALYZE bench_view_records;
SELECT kavrin_create_view('bench_view_mixed', 'bench_view_records', 'rec', 'key text 1', 'value2 text 2.1',
       'values2 text[] 2', 'born date 41', 'number41 integer 41', 'sub7 text[] 7.1');
SELECT kavrin_create_view('bench_view_texts', 'bench_view_records', 'rec', 'key text 1', 'value2 text 2.1',
       'field3 text 3', 'born date 41', 'value37 text 37.2', 'field60 text 60');

CREATE TABLE bench_view_source AS
SELECT id, kavrin_extract_text(rec, 1) AS name, kavrin_split(rec, 2) AS phones, kavrin_extract_text(rec, 3) AS city,
       kavrin_extract_date(rec, 41) AS born, make_interval(secs => id % 86400) AS secs, id % 1000 AS qty
FROM bench_records WHERE id <= $inserts;
CREATE TABLE bench_view_inserted (id integer PRIMARY KEY, rec text NOT NULL);
SELECT kavrin_create_view('bench_view_insert', 'bench_view_inserted', 'rec', 'name text 1', 'phones text[] 2',
       'city text 3', 'born date 4', 'secs interval 5', 'qty integer 6');
VACUUM ANALYZE bench_view_source;
SQL

by_hand="UPDATE bench_view_records SET rec = kavrin_replace(rec, 2, 1, 0, 'X')"
through_mixed="UPDATE bench_view_mixed SET value2 = 'X'"
through_texts="UPDATE bench_view_texts SET value2 = 'X'"
typed_by_hand="UPDATE bench_view_records SET rec = kavrin_write(rec, ARRAY['2.1'], ARRAY['value2'], ARRAY[true], 'X'::text)"
built="INSERT INTO bench_view_inserted SELECT id, kavrin_record(name, array_to_string(phones, E'\\xFD'), city,
       kavrin_date_number(born)::text, kavrin_time_number(secs)::text, qty::text) FROM bench_view_source"
through_insert="INSERT INTO bench_view_insert (id, name, phones, city, born, secs, qty) SELECT * FROM bench_view_source"

# The same records, whichever way they are written.
digest() { # table
    echo "SELECT md5(string_agg(id || ':' || rec, ',' ORDER BY id)) FROM $1"
}
same=$(psql -X -qAt -v ON_ERROR_STOP=1 -d "$db" <<SQL
BEGIN; $by_hand; $(digest bench_view_records); ROLLBACK;
BEGIN; $through_mixed; $(digest bench_view_records); ROLLBACK;
BEGIN; $through_texts; $(digest bench_view_records); ROLLBACK;
BEGIN; $typed_by_hand; $(digest bench_view_records); ROLLBACK;
TRUNCATE bench_view_inserted; $built; $(digest bench_view_inserted);
TRUNCATE bench_view_inserted; $through_insert; $(digest bench_view_inserted);
SQL
)
[ "$(echo "$same" | sort -u | grep -c .)" = 2 ] && [ "$(echo "$same" | head -4 | sort -u | grep -c .)" = 1 ] ||
    { echo "views.sh: the writes through the views differ from those by hand" >&2; exit 1; }

# Median execution times in ms of the statements, in turns, the first round
# untimed; each after what resets its table.
script="$serial_settings"$'\n'"SET client_min_messages = warning;"$'\n'
for ((r = 0; r <= runs; r++)); do
    for q in "$by_hand" "$through_mixed" "$through_texts" "$typed_by_hand"; do
        script+="VACUUM bench_view_records; BEGIN; EXPLAIN (ANALYZE, TIMING OFF, COSTS OFF) $q; ROLLBACK;"$'\n'
    done
    for q in "$built" "$through_insert"; do
        script+="TRUNCATE bench_view_inserted; EXPLAIN (ANALYZE, TIMING OFF, COSTS OFF) $q;"$'\n'
    done
done
times=$(psql -X -q -v ON_ERROR_STOP=1 -d "$db" -At -f - <<<"$script" |
    sed -n 's/^Execution Time: \([0-9.]*\) ms$/\1/p' | tail -n +7)
ms=()
for i in 0 1 2 3 4 5; do
    ms+=("$(echo "$times" | awk -v i="$i" '(NR - 1) % 6 == i' | median)")
done
psql -X -q -d "$db" -c "SET client_min_messages = warning" \
    -c "DROP TABLE bench_view_records, bench_view_source, bench_view_inserted CASCADE"

part="writing through a view (serial)"
row "$part" "UPDATE of field 2 value 1 in $rows records, kavrin_replace by hand (baseline)" "${ms[0]}" ms "1.00" "" "-"
r=$(ratio "${ms[1]}" "${ms[0]}")
row "$part" "the same through a view of 6 mixed columns (text, text[], date, integer)" "${ms[1]}" ms \
    "$r x by hand" "<= 1.5" "$(at_most "$r" 1.5)"
r=$(ratio "${ms[2]}" "${ms[0]}")
row "$part" "the same through a view of 6 text and date columns" "${ms[2]}" ms "$r x by hand" "<= 1.5" \
    "$(at_most "$r" 1.5)"
row "$part" "the same with kavrin_write by hand on the table" "${ms[3]}" ms "$(ratio "${ms[3]}" "${ms[0]}") x by hand" \
    "" "-"
row "$part" "INSERT of $inserts records built with kavrin_record (baseline)" "${ms[4]}" ms "1.00" "" "-"
r=$(ratio "${ms[5]}" "${ms[4]}")
row "$part" "the same rows through a view of 6 columns" "${ms[5]}" ms "$r x kavrin_record" "<= 2" \
    "$(at_most "$r" 2)"
