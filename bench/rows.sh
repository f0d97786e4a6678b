#!/usr/bin/env bash
# Typed rows from one kavrin_to_record against one extraction per column,
# string_to_array with a subscript per column, and reading the rows; its cost
# against the number of columns; columns of mixed types against text ones.
# Serial scans of the extraction benchmark's table, pages in the kernel's cache.
#   rows.sh DB RUNS   appends rows to $BENCH_ROWS; libpq env set
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/lib.sh"
. "$here/query_timing.sh"

db=${1:?database}
runs=${2:?runs}

# "c1 text, c2 text, ..." for fields 1 to N.
text_columns() { seq -f "c%g text" -s ', ' 1 "$1"; }
typed_rows() { # columns, positions (quoted, comma-separated, or empty for fields 1 to N)
    echo "SELECT c.* FROM bench_records t, kavrin_to_record(t.rec${2:+, $2}) AS c($1)"
}

floor="SELECT octet_length(rec) FROM bench_records"
rows40=$(typed_rows "$(text_columns 40)")
extract40="SELECT $(seq -f 'kavrin_extract_text2(rec, %g)' -s ', ' 1 40) FROM bench_records"
split40="SELECT $(seq -f 'a[%g]' -s ', ' 1 40) FROM bench_records t, string_to_array(t.rec, E'\\xFE') AS a"
rows10=$(typed_rows "$(text_columns 10)")
rows20=$(typed_rows "$(text_columns 20)")
rows60=$(typed_rows "$(text_columns 60)")

# 10 text fields, 10 dates and 10 integers from the day number in field 41,
# 10 multivalued fields as text[]; against text columns at the same positions.
text_fields=(1 3 4 5 6 8 9 10 11 13)
list_fields=(2 7 12 17 22 27 32 37 42 47)
positions=() mixed=() texts=()
for i in $(seq 0 9); do
    positions+=("'${text_fields[$i]}'") mixed+=("t$i text") texts+=("t$i text")
done
for i in $(seq 0 9); do positions+=("'41'") mixed+=("d$i date") texts+=("d$i text"); done
for i in $(seq 0 9); do positions+=("'41'") mixed+=("n$i integer") texts+=("n$i text"); done
for i in $(seq 0 9); do
    positions+=("'${list_fields[$i]}'") mixed+=("l$i text[]") texts+=("l$i text")
done
join() { local IFS=,; echo "$*"; }
mixed40=$(typed_rows "$(join "${mixed[@]}")" "$(join "${positions[@]}")")
same40=$(typed_rows "$(join "${texts[@]}")" "$(join "${positions[@]}")")

# The same parts, whichever way they are taken.
check="SELECT count(*) FROM bench_records t, kavrin_to_record(t.rec, '37', '3.1', '41') AS c(a text, b text, d date)
       WHERE c.a IS DISTINCT FROM kavrin_extract_text2(t.rec, 37) OR c.b IS DISTINCT FROM kavrin_extract_text2(t.rec, 3, 1)
          OR c.d IS DISTINCT FROM kavrin_extract_date(t.rec, 41)"
wrong=$(psql -X -qAt -d "$db" -c "$check")
[ "$wrong" = 0 ] || { echo "rows.sh: $wrong rows disagree with the extractors" >&2; exit 1; }

mapfile -t ms < <(time_queries "$db" "$serial_settings" "$runs" \
    "$floor" "$rows40" "$extract40" "$split40" "$rows10" "$rows20" "$rows60" "$mixed40" "$same40")
[ "${#ms[@]}" -eq 9 ] || { echo "rows.sh: timing failed" >&2; exit 1; }
t_floor=${ms[0]} t_rows40=${ms[1]} t_extract40=${ms[2]} t_split40=${ms[3]}
t_rows10=${ms[4]} t_rows20=${ms[5]} t_rows60=${ms[6]} t_mixed=${ms[7]} t_same=${ms[8]}

part="typed rows (kernel page cache, serial)"
row "$part" "kavrin_to_record, 40 text columns (baseline)" "$t_rows40" ms "1.00" "" "-"
r=$(ratio "$t_extract40" "$t_rows40")
row "$part" "40 kavrin_extract_text2 columns" "$t_extract40" ms "$r x to_record" ">= 3" "$(at_most 3 "$r")"
r=$(ratio "$t_split40" "$t_rows40")
row "$part" "string_to_array with 40 subscripts" "$t_split40" ms "$r x to_record" ">= 3" "$(at_most 3 "$r")"
row "$part" "octet_length(rec) (floor)" "$t_floor" ms "to_record $(ratio "$t_rows40" "$t_floor") x" "" "-"

# A straight line through the four points by least squares; the verdict
# holds when every point lies within 10 % of it.
line=$(awk -v t10="$t_rows10" -v t20="$t_rows20" -v t40="$t_rows40" -v t60="$t_rows60" 'BEGIN {
    n[1] = 10; n[2] = 20; n[3] = 40; n[4] = 60; t[1] = t10; t[2] = t20; t[3] = t40; t[4] = t60
    for (i = 1; i <= 4; i++) { sx += n[i]; sy += t[i]; sxx += n[i] * n[i]; sxy += n[i] * t[i] }
    b = (4 * sxy - sx * sy) / (4 * sxx - sx * sx); a = (sy - b * sx) / 4
    for (i = 1; i <= 4; i++) { d = (t[i] - (a + b * n[i])) / (a + b * n[i]); if (d < 0) d = -d; if (d > worst) worst = d }
    printf "%.1f %.1f %.1f\n", a, b, 100 * worst }')
read -r intercept slope worst <<<"$line"
row "$part" "kavrin_to_record, 10 text columns" "$t_rows10" ms "$(ratio "$t_rows10" "$t_rows10") x 10 columns" "" "-"
row "$part" "kavrin_to_record, 20 text columns" "$t_rows20" ms "$(ratio "$t_rows20" "$t_rows10") x 10 columns" "" "-"
row "$part" "kavrin_to_record, 40 text columns" "$t_rows40" ms "$(ratio "$t_rows40" "$t_rows10") x 10 columns" "" "-"
row "$part" "kavrin_to_record, 60 text columns" "$t_rows60" ms "$(ratio "$t_rows60" "$t_rows10") x 10 columns" "" "-"
verdict=$(awk -v w="$worst" 'BEGIN { print (w <= 10) ? "met" : "missed" }')
row "$part" "straight line: $intercept ms + $slope ms a column" "$slope" "ms a column" \
    "farthest point ${worst} % off" "<= 10 %" "$verdict"

r=$(ratio "$t_mixed" "$t_same")
row "$part" "40 text columns at the mixed positions" "$t_same" ms "1.00" "" "-"
row "$part" "40 mixed columns (10 text, 10 date, 10 integer, 10 text[])" "$t_mixed" ms "$r x text" "<= 1.5" \
    "$(at_most "$r" 1.5)"
