#!/usr/bin/env bash
# The lines of an association: ROWS records (at most 200,000, the first of
# the extraction benchmark's table, with a primary key) that carry an order of
# 1 to 5 lines in fields 61 to 63 (item, quantity, price), in the same session,
# in turns:
# - reading every line with kavrin_lines, against kavrin_to_record into three
#   arrays zipped by unnest ... WITH ORDINALITY: typed and summed, and as
#   text and counted;
# - an UPDATE of line 2's quantity through a child view, against the same
#   change by hand with kavrin_replace;
# - an INSERT of a line 2 into every record through the child view, against
#   three nested kavrin_insert calls.
# Each statement runs after a VACUUM, each write in a transaction that is
# rolled back, so that every run finds the table as the first did. Serial,
# JIT off.
#   child_views.sh DB ROWS RUNS   appends rows to $BENCH_ROWS; libpq env set
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
. "$here/query_timing.sh"

db=${1:?database}
rows=${2:?rows}
runs=${3:?runs}
[ "$rows" -gt 200000 ] && rows=200000

psql -X -q -v ON_ERROR_STOP=1 -d "$db" >/dev/null <<SQL
SET client_min_messages = warning;
DROP TABLE IF EXISTS bench_child_records CASCADE;
CREATE TABLE bench_child_records (id integer PRIMARY KEY, rec text NOT NULL);
INSERT INTO bench_child_records
SELECT id, rec || E'\xFE' || items || E'\xFE' || qtys || E'\xFE' || prices
FROM (SELECT b.id, b.rec,
             string_agg('item' || (b.id * 7 + i) % 1000, E'\xFD' ORDER BY i) AS items,
             string_agg(((b.id + i) % 40)::text, E'\xFD' ORDER BY i) AS qtys,
             string_agg(((b.id * i) % 900) || '.' || lpad(((b.id + i) % 100)::text, 2, '0'), E'\xFD' ORDER BY i) AS prices
      FROM bench_records b, generate_series(1, 1 + b.id % 5) AS i
      WHERE b.id <= $rows GROUP BY b.id, b.rec) AS lines;
VACUUM ANALYZE bench_child_records;
SELECT kavrin_create_child_view('bench_child_lines', 'bench_child_records', 'rec',
       'item text 61', 'qty integer 62', 'price numeric 63');
SQL

read_lines="SELECT count(*), sum(l.qty), sum(l.price) FROM bench_child_records b,
       kavrin_lines(b.rec, '61', '62', '63') AS l(line integer, item text, qty integer, price numeric)"
read_arrays="SELECT count(*), sum(l.qty), sum(l.price) FROM bench_child_records b,
       kavrin_to_record(b.rec, '61', '62', '63') AS r(items text[], qtys integer[], prices numeric[]),
       unnest(r.items, r.qtys, r.prices) WITH ORDINALITY AS l(item, qty, price, line)"
count_lines="SELECT count(*) FROM bench_child_records b,
       kavrin_lines(b.rec, '61', '62', '63') AS l(line integer, item text, qty text, price text)"
count_arrays="SELECT count(*) FROM bench_child_records b,
       kavrin_to_record(b.rec, '61', '62', '63') AS r(items text[], qtys text[], prices text[]),
       unnest(r.items, r.qtys, r.prices) WITH ORDINALITY AS l(item, qty, price, line)"
update_by_hand="UPDATE bench_child_records SET rec = kavrin_replace(rec, 62, 2, 0, '7') WHERE kavrin_count(rec, 61) >= 2"
update_through="UPDATE bench_child_lines SET qty = 7 WHERE line = 2"
insert_by_hand="UPDATE bench_child_records SET rec = kavrin_insert(kavrin_insert(kavrin_insert(rec, 61, 2, 0, 'pen'),
       62, 2, 0, '5'), 63, 2, 0, '1.20')"
insert_through="INSERT INTO bench_child_lines (id, line, item, qty, price) SELECT id, 2, 'pen', 5, 1.20 FROM bench_child_records"

# The same lines and records, whichever way they are read or written.
digest="SELECT md5(string_agg(id || ':' || rec, ',' ORDER BY id)) FROM bench_child_records"
same=$(psql -X -qAt -v ON_ERROR_STOP=1 -d "$db" <<SQL
$read_lines; $read_arrays; $count_lines; $count_arrays;
BEGIN; $update_by_hand; $digest; ROLLBACK;
BEGIN; $update_through; $digest; ROLLBACK;
BEGIN; $insert_by_hand; $digest; ROLLBACK;
BEGIN; $insert_through; $digest; ROLLBACK;
SQL
)
same=$(echo "$same" | grep -v -e '^BEGIN$' -e '^ROLLBACK$' -e '^UPDATE' -e '^INSERT')
[ "$(echo "$same" | sed -n 1,2p | sort -u | grep -c .)" = 1 ] && [ "$(echo "$same" | sed -n 3,4p | sort -u | grep -c .)" = 1 ] &&
    [ "$(echo "$same" | sed -n 5,6p | sort -u | grep -c .)" = 1 ] && [ "$(echo "$same" | sed -n 7,8p | sort -u | grep -c .)" = 1 ] ||
    { echo "child_views.sh: the child view reads or writes otherwise than by hand" >&2; echo "$same" >&2; exit 1; }

# Median execution times in ms, in turns, the first round untimed.
script="$serial_settings"$'\n'"SET client_min_messages = warning;"$'\n'
for ((r = 0; r <= runs; r++)); do
    for q in "$read_lines" "$read_arrays" "$count_lines" "$count_arrays"; do
        script+="VACUUM bench_child_records; EXPLAIN (ANALYZE, TIMING OFF, COSTS OFF) $q;"$'\n'
    done
    for q in "$update_by_hand" "$update_through" "$insert_by_hand" "$insert_through"; do
        script+="VACUUM bench_child_records; BEGIN; EXPLAIN (ANALYZE, TIMING OFF, COSTS OFF) $q; ROLLBACK;"$'\n'
    done
done
times=$(psql -X -q -v ON_ERROR_STOP=1 -d "$db" -At -f - <<<"$script" |
    sed -n 's/^Execution Time: \([0-9.]*\) ms$/\1/p' | tail -n +9)
ms=()
for i in 0 1 2 3 4 5 6 7; do
    ms+=("$(echo "$times" | awk -v i="$i" '(NR - 1) % 8 == i' | median)")
done
psql -X -q -d "$db" -c "SET client_min_messages = warning" -c "DROP TABLE bench_child_records CASCADE"

part="lines of an association (serial)"
row "$part" "all lines of $rows records, kavrin_to_record into arrays and unnest WITH ORDINALITY (baseline)" \
    "${ms[1]}" ms "1.00" "" "-"
r=$(ratio "${ms[1]}" "${ms[0]}")
row "$part" "the same lines with kavrin_lines" "${ms[0]}" ms "$r x faster" ">= 2" "$(at_most 2 "$r")"
row "$part" "the lines as three text columns, counted, arrays and unnest (baseline)" "${ms[3]}" ms "1.00" "" "-"
row "$part" "the same with kavrin_lines" "${ms[2]}" ms "$(ratio "${ms[3]}" "${ms[2]}") x faster" "" "-"
row "$part" "UPDATE of line 2's quantity in each record, kavrin_replace by hand (baseline)" "${ms[4]}" ms "1.00" "" "-"
r=$(ratio "${ms[5]}" "${ms[4]}")
row "$part" "the same through a child view" "${ms[5]}" ms "$r x by hand" "<= 1.5" "$(at_most "$r" 1.5)"
row "$part" "a new line 2 in each record, three nested kavrin_insert by hand (baseline)" "${ms[6]}" ms "1.00" "" "-"
r=$(ratio "${ms[7]}" "${ms[6]}")
row "$part" "the same INSERT through a child view" "${ms[7]}" ms "$r x by hand" "<= 1.5" "$(at_most "$r" 1.5)"
