#!/usr/bin/env bash
# Conversions: six typed columns of which two are converted (a decimal(2)
# numeric and a date shown as text) against the same six read unconverted,
# and kavrin_shown against to_char on the same numbers and dates. Serial
# scans, pages in the kernel's cache.
#   convert.sh DB RUNS   appends rows to $BENCH_ROWS; libpq env set
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
. "$here/query_timing.sh"

db=${1:?database}
runs=${2:?runs}

# Typed rows of the extraction benchmark's table: field 41 is a day number.
columns="a text, b text, c text, d text, price numeric, born text"
plain="SELECT r.* FROM bench_records t, kavrin_to_record(t.rec, '1', '3', '4', '5', '41', '41') AS r($columns)"
converted="SELECT r.* FROM bench_records t,
    kavrin_to_record(t.rec, '1', '3', '4', '5', '41 decimal(2)', '41 date(dd mon yyyy)') AS r($columns)"

# The same numbers and dates as the stored text kavrin_shown reads and as the
# numeric and date that to_char formats: one a row of the table's size.
psql -X -q -v ON_ERROR_STOP=1 -d "$db" <<'SQL'
SET client_min_messages = warning;
DROP TABLE IF EXISTS bench_shown;
CREATE UNLOGGED TABLE bench_shown AS
SELECT (i::bigint * 7919 % 2000001 - 1000000)::text AS amount, (i::bigint * 7919 % 2000001 - 1000000) / 100.0 AS amount_numeric,
       (i % 60000 - 30000)::text AS day, date '1967-12-31' + (i % 60000 - 30000) AS day_date
FROM generate_series(1, (SELECT count(*)::integer FROM bench_records)) AS i;
VACUUM (FREEZE, ANALYZE) bench_shown;
SQL
# Both sides give the same texts, or they would not be compared.
check="SELECT count(*) FROM bench_shown
       WHERE kavrin_shown(amount, 'decimal(2)') <> to_char(amount_numeric, 'FM9999999990.00')
          OR kavrin_shown(day, 'date(dd mon yyyy)') <> to_char(day_date, 'DD mon YYYY')"
wrong=$(psql -X -qAt -d "$db" -c "$check")
[ "$wrong" = 0 ] || { echo "convert.sh: $wrong rows where kavrin_shown and to_char differ" >&2; exit 1; }
wrong=$(psql -X -qAt -d "$db" -c "SELECT count(*) FROM bench_records t,
    kavrin_to_record(t.rec, '41 decimal(2)', '41 date(dd mon yyyy)') AS r(price numeric, born text)
    WHERE r.price IS DISTINCT FROM kavrin_shown(kavrin_extract_text(t.rec, 41), 'decimal(2)')::numeric
       OR r.born IS DISTINCT FROM to_char(kavrin_extract_date(t.rec, 41), 'DD mon YYYY')")
[ "$wrong" = 0 ] || { echo "convert.sh: $wrong converted rows read otherwise than by hand" >&2; exit 1; }

floor="SELECT count(amount), count(day) FROM bench_shown"
shown_numbers="SELECT count(kavrin_shown(amount, 'decimal(2)')) FROM bench_shown"
char_numbers="SELECT count(to_char(amount_numeric, 'FM9999999990.00')) FROM bench_shown"
shown_dates="SELECT count(kavrin_shown(day, 'date(dd mon yyyy)')) FROM bench_shown"
char_dates="SELECT count(to_char(day_date, 'DD mon YYYY')) FROM bench_shown"

mapfile -t ms < <(time_queries "$db" "$serial_settings" "$runs" \
    "$plain" "$converted" "$floor" "$shown_numbers" "$char_numbers" "$shown_dates" "$char_dates")
[ "${#ms[@]}" -eq 7 ] || { echo "convert.sh: timing failed" >&2; exit 1; }
t_plain=${ms[0]} t_converted=${ms[1]} t_floor=${ms[2]}
t_shown_numbers=${ms[3]} t_char_numbers=${ms[4]} t_shown_dates=${ms[5]} t_char_dates=${ms[6]}

part="conversions (kernel page cache, serial)"
row "$part" "kavrin_to_record, 6 columns unconverted (baseline)" "$t_plain" ms "1.00" "" "-"
r=$(ratio "$t_converted" "$t_plain")
row "$part" "the same 6, 2 converted (decimal(2), date(dd mon yyyy))" "$t_converted" ms "$r x unconverted" "<= 1.3" \
    "$(at_most "$r" 1.3)"

# The functions' own cost: each query less the scan that reads the same columns.
own() { awk -v t="$1" -v f="$t_floor" 'BEGIN { d = t - f; print (d > 0.001) ? d : 0.001 }'; }
row "$part" "scan of the numbers and dates (floor)" "$t_floor" ms "1.00" "" "-"
for kind in numbers dates; do
    if [ "$kind" = numbers ]; then
        shown=$t_shown_numbers char=$t_char_numbers what="decimal(2)" char_what="to_char(numeric, 'FM9999999990.00')"
    else
        shown=$t_shown_dates char=$t_char_dates what="date(dd mon yyyy)" char_what="to_char(date, 'DD mon YYYY')"
    fi
    row "$part" "$char_what (baseline)" "$char" ms "1.00" "" "-"
    r=$(ratio "$(own "$shown")" "$(own "$char")")
    row "$part" "kavrin_shown, $what, less the scan" "$shown" ms "$r x to_char" "<= 2" "$(at_most "$r" 2)"
done
