#!/usr/bin/env bash
# Records sharded over three servers: a coordinator whose partitioned table
# has postgres_fdw foreign tables on three shards as partitions, against the
# same records in one server (a table of the coordinator). Which query forms
# run on the shards, what those that do not cost, and the ways around them.
# Prints a table of medians with their ratios to a baseline of the same run.
#   shards.sh [--smoke] [--rows N] [--runs N]   N records in all, a third on each shard
# The four clusters take the ports from $ZOROVUDI_SHARDS_PGPORT (default
# 47240) to three above it. The table is also written to bench/build/shards.md.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
. bench/lib.sh
. bench/query_timing.sh

rows=600000
runs=5
smoke=0
while [ $# -gt 0 ]; do
    case "$1" in
    --smoke) smoke=1 ;;
    --rows) rows=${2:?}; shift ;;
    --runs) runs=${2:?}; shift ;;
    *) echo "usage: shards.sh [--smoke] [--rows N] [--runs N]" >&2; exit 2 ;;
    esac
    shift
done
[ "$smoke" -eq 1 ] && { rows=3000; runs=1; }
third=$((rows / 3))
rows=$((third * 3))

load=$(cut -d' ' -f1 /proc/loadavg)
bash scripts/build.sh

work=$(mktemp -d /tmp/zorovudi-shards.XXXXXX)
chmod 755 "$work"
nodes=(coord shard1 shard2 shard3)
cleanup() {
    for n in "${nodes[@]}"; do bash scripts/cluster.sh stop "$work/$n"; done
    rm -rf "$work"
}
trap cleanup EXIT
port=${ZOROVUDI_SHARDS_PGPORT:-47240}
for i in "${!nodes[@]}"; do
    # Shards take no kavrin_call: they run without the preload.
    preload=1
    [ "$i" -gt 0 ] && preload=0
    ZOROVUDI_PGPORT=$((port + i)) ZOROVUDI_PRELOAD=$preload bash scripts/cluster.sh start "$work/${nodes[$i]}"
done
db=zorovudi_shards
# The coordinator's libpq environment; on NODE psql-arguments... runs psql on
# that node's database.
. "$work/coord/env"
on() {
    local node=$1
    shift
    (. "$work/$node/env" && psql -X -q -v ON_ERROR_STOP=1 -d "$db" "$@")
}
for n in "${nodes[@]}"; do
    (. "$work/$n/env" && psql -X -q -v ON_ERROR_STOP=1 -d postgres \
        -c "CREATE DATABASE $db TEMPLATE template0 ENCODING 'SQL_ASCII' LC_COLLATE 'C' LC_CTYPE 'C'" \
        -c "ALTER DATABASE $db SET jit = off")
    on "$n" -c "CREATE EXTENSION zorovudi"
done

echo "records: $rows, $third on each shard ..." >&2
# The benchmark's records with field 5 holding 1 to 10 phone numbers drawn
# from twice as many numbers as records, so that a number is held by a few
# records.
bash bench/generate.sh "$db" "$rows"
on coord <<SQL
CREATE TABLE bench_single (id integer PRIMARY KEY, rec text NOT NULL);
INSERT INTO bench_single
SELECT id, kavrin_replace(rec, 5, 0, 0,
           (SELECT string_agg('555-' || (hashint4(id * 20 + k) & 2147483647) % ($rows * 2), E'\xFD')
            FROM generate_series(1, 1 + (hashint4(id) & 2147483647) % 10) AS k))
FROM bench_records;
DROP TABLE bench_records, bench_templates;
CREATE EXTENSION postgres_fdw;
SQL
for k in 1 2 3; do
    on "shard$k" -c "CREATE TABLE bench_records (id integer PRIMARY KEY, rec text NOT NULL)"
    host=$(. "$work/shard$k/env" && echo "$PGHOST")
    # shardK ships the extension's functions, plainK is the same server without the option.
    on coord <<SQL
CREATE SERVER shard$k FOREIGN DATA WRAPPER postgres_fdw
    OPTIONS (host '$host', port '$((port + k))', dbname '$db', extensions 'zorovudi', async_capable 'true', batch_size '1000');
CREATE SERVER plain$k FOREIGN DATA WRAPPER postgres_fdw
    OPTIONS (host '$host', port '$((port + k))', dbname '$db', async_capable 'true', batch_size '1000');
CREATE USER MAPPING FOR CURRENT_USER SERVER shard$k;
CREATE USER MAPPING FOR CURRENT_USER SERVER plain$k;
SQL
done
partitions() { # table server-stem remote-table columns [more table options]
    on coord -c "CREATE TABLE $1 ($4) PARTITION BY RANGE (id)"
    local k
    for k in 1 2 3; do
        on coord -c "CREATE FOREIGN TABLE ${1}_$k PARTITION OF $1 FOR VALUES FROM ($(((k - 1) * third + 1))) TO ($((k * third + 1)))
                     SERVER $2$k OPTIONS (table_name '$3'${5:+, $5})"
    done
}
partitions bench_sharded shard bench_records "id integer NOT NULL, rec text NOT NULL"
partitions bench_plain plain bench_records "id integer NOT NULL, rec text NOT NULL"

# Loading: the same INSERT into a local table and through the coordinator.
load_ms() { # target
    on coord -At -c '\timing on' -c "INSERT INTO $1 SELECT * FROM bench_single" | sed -n 's/^Time: \([0-9.]*\) ms.*/\1/p'
}
on coord -c "CREATE TABLE bench_copy (id integer PRIMARY KEY, rec text NOT NULL)"
copy_ms=$(load_ms bench_copy)
on coord -c "DROP TABLE bench_copy"
shard_load_ms=$(load_ms bench_sharded)

echo "indexes ..." >&2
indexes() { # node table [psql-arguments...]
    on "$1" -c "SET maintenance_work_mem = '256MB'" -c "CREATE INDEX $2_key ON $2 (kavrin_extract_text(rec, 1))" \
        -c "CREATE INDEX $2_phones ON $2 USING gin (kavrin_split(rec, 5))" -c "VACUUM ANALYZE $2" "${@:3}"
}
indexes coord bench_single &
pids=($!)
for k in 1 2 3; do
    indexes "shard$k" bench_records \
        -c "CREATE VIEW bench_flat AS SELECT id, kavrin_extract_text(rec, 2, 1) AS f2, kavrin_extract_text(rec, 3) AS f3,
                                              kavrin_extract_date(rec, 41) AS born FROM bench_records" &
    pids+=($!)
done
for pid in "${pids[@]}"; do wait "$pid"; done
partitions bench_flat shard bench_flat "id integer NOT NULL, f2 text, f3 text, born date"
partitions bench_flat_wide shard bench_flat "id integer NOT NULL, f2 text, f3 text, born date" "fetch_size '10000'"
on coord -c "ANALYZE bench_sharded" -c "ANALYZE bench_plain" -c "ANALYZE bench_flat" -c "ANALYZE bench_flat_wide"

export BENCH_ROWS="$work/rows.tsv"
: >"$BENCH_ROWS"
key="K$((rows / 2 + 1))"
phone=$(on coord -At -c "SELECT kavrin_extract_text(rec, 5, 1) FROM bench_single WHERE id = $((rows / 2 + 1))")
# The query with TABLE standing for the single server's table or a partitioned one.
of() { echo "${1//TABLE/$2}"; }

# The lines "Remote SQL" of a plan on the coordinator must all, or none, name
# the function; gives the first of them.
ships() { # yes|no query function
    local plan
    plan=$(on coord -At -c "EXPLAIN (VERBOSE, COSTS OFF) $2")
    local all named
    all=$(echo "$plan" | grep -c 'Remote SQL:' || true)
    named=$(echo "$plan" | grep 'Remote SQL:' | grep -c "$3" || true)
    if { [ "$1" = yes ] && { [ "$all" -eq 0 ] || [ "$named" -ne "$all" ]; }; } || { [ "$1" = no ] && [ "$named" -ne 0 ]; }; then
        echo "shards.sh: expected the plan to ship $3: $1" >&2
        echo "$plan" >&2
        exit 1
    fi
    echo "$plan" | sed -n 's/^ *Remote SQL: //p' | head -1
}
# Each shard answers the shipped SQL from the index named.
uses_index() { # remote-sql index
    local k plan
    for k in 1 2 3; do
        plan=$(on "shard$k" -At -c "EXPLAIN (COSTS OFF) $1")
        echo "$plan" | grep -q "$2" || { echo "shards.sh: shard$k does not use $2:" >&2; echo "$plan" >&2; exit 1; }
    done
}
# The single server and the shards give the same rows.
same() { # query-with-TABLE table...
    local want got t
    want=$(on coord -At -c "$(of "$1" bench_single)" | md5sum)
    for t in "${@:2}"; do
        got=$(on coord -At -c "$(of "$1" "$t")" | md5sum)
        [ "$got" = "$want" ] || { echo "shards.sh: $t disagrees with one server: $(of "$1" "$t")" >&2; exit 1; }
    done
}
# Medians in ms of queries taking turns in one coordinator session.
timed() { # rounds query...
    time_queries "$db" "$serial_settings" "$@"
}
short_runs=$((runs * 4))

echo "lookups ..." >&2
part="lookup, $rows records (3 shards of $third)"
lookup="SELECT id FROM TABLE WHERE kavrin_extract_text(rec, 1) = '$key'"
remote=$(ships yes "$(of "$lookup" bench_sharded)" kavrin_extract_text)
uses_index "$remote" bench_records_key
ships no "$(of "$lookup" bench_plain)" kavrin_extract_text >/dev/null
same "$lookup ORDER BY id" bench_sharded bench_plain
mapfile -t ms < <(timed "$short_runs" "$(of "$lookup" bench_single)" "$(of "$lookup" bench_sharded)")
plain_ms=$(time_query "$db" "$serial_settings" "$(of "$lookup" bench_plain)" "$runs")
row "$part" "key in one server, expression index (baseline)" "${ms[0]}" ms "1.00" "" "-"
row "$part" "key through the shards, filter shipped" "${ms[1]}" ms "$(ratio "${ms[1]}" "${ms[0]}" 1) x one server" "" "-"
row "$part" "key through the shards, no extensions option" "$plain_ms" ms "$(ratio "$plain_ms" "${ms[1]}" 0) x shipped" "" "-"

gin="SELECT id FROM TABLE WHERE kavrin_split(rec, 5) @> ARRAY['$phone']"
remote=$(ships yes "$(of "$gin" bench_sharded)" kavrin_split)
uses_index "$remote" bench_records_phones
ships no "$(of "$gin" bench_plain)" kavrin_split >/dev/null
same "$gin ORDER BY id" bench_sharded bench_plain
holders=$(on coord -At -c "SELECT count(*) FROM ($(of "$gin" bench_single)) q")
mapfile -t ms < <(timed "$short_runs" "$(of "$gin" bench_single)" "$(of "$gin" bench_sharded)")
plain_ms=$(time_query "$db" "$serial_settings" "$(of "$gin" bench_plain)" "$runs")
row "$part" "phone held by $holders records in one server, GIN index (baseline)" "${ms[0]}" ms "1.00" "" "-"
row "$part" "phone through the shards, kavrin_split @> shipped" "${ms[1]}" ms "$(ratio "${ms[1]}" "${ms[0]}" 1) x one server" "" "-"
row "$part" "phone through the shards, no extensions option" "$plain_ms" ms "$(ratio "$plain_ms" "${ms[1]}" 0) x shipped" "" "-"

echo "aggregates ..." >&2
part="sum(kavrin_count(rec, 5)) of $rows records"
agg="SELECT sum(kavrin_count(rec, 5)) FROM TABLE"
union="SELECT sum(n) FROM ($(of "$agg" bench_sharded_1) UNION ALL $(of "$agg" bench_sharded_2) UNION ALL $(of "$agg" bench_sharded_3)) AS p(n)"
ships no "$(of "$agg" bench_sharded)" kavrin_count >/dev/null
ships yes "$union" kavrin_count >/dev/null
same "$agg" bench_sharded
[ "$(on coord -At -c "$union")" = "$(on coord -At -c "$(of "$agg" bench_single)")" ] \
    || { echo "shards.sh: the partitions' aggregates disagree" >&2; exit 1; }
mapfile -t ms < <(timed "$runs" "$(of "$agg" bench_single)" "$(of "$agg" bench_sharded)" "$union")
serial_union_ms=$(time_query "$db" "$serial_settings SET enable_async_append = off;" "$union" "$runs")
row "$part" "one server (baseline)" "${ms[0]}" ms "1.00" "" "-"
row "$part" "through the partitioned table: every record travels" "${ms[1]}" ms "$(ratio "${ms[1]}" "${ms[0]}") x one server" "" "-"
row "$part" "UNION ALL of the partitions' aggregates, shipped" "${ms[2]}" ms "$(ratio "${ms[2]}" "${ms[0]}") x one server; parent $(ratio "${ms[1]}" "${ms[2]}" 1) x" "" "-"
row "$part" "the same, enable_async_append off: one shard after another" "$serial_union_ms" ms "$(ratio "$serial_union_ms" "${ms[2]}") x async" "" "-"

echo "columns ..." >&2
part="3 columns of all $rows records"
columns="SELECT id, kavrin_extract_text(rec, 2, 1), kavrin_extract_text(rec, 3), kavrin_extract_date(rec, 41) FROM TABLE"
to_record="SELECT c.id, r.* FROM TABLE c, kavrin_to_record(c.rec, '2.1', '3', '41') AS r(f2 text, f3 text, born date)"
view="SELECT id, f2, f3, born FROM bench_flat"
view_wide="SELECT id, f2, f3, born FROM bench_flat_wide"
ships no "$(of "$columns" bench_sharded)" kavrin_extract >/dev/null
ships yes "$view" bench_flat >/dev/null
same "$columns ORDER BY id" bench_sharded
same "$to_record ORDER BY id" bench_sharded
[ "$(on coord -At -c "$view ORDER BY id" | md5sum)" = "$(on coord -At -c "$(of "$columns ORDER BY id" bench_single)" | md5sum)" ] \
    || { echo "shards.sh: the shards' views disagree" >&2; exit 1; }
mapfile -t ms < <(timed "$runs" "$(of "$columns" bench_single)" "$(of "$columns" bench_sharded)" \
    "$(of "$to_record" bench_sharded)" "$view" "$view_wide")
row "$part" "extractors in one server (baseline)" "${ms[0]}" ms "1.00" "" "-"
row "$part" "extractors in the select list through the shards: records travel" "${ms[1]}" ms "$(ratio "${ms[1]}" "${ms[0]}") x one server" "" "-"
row "$part" "kavrin_to_record lateral through the shards: records travel" "${ms[2]}" ms "$(ratio "${ms[2]}" "${ms[0]}") x one server" "" "-"
row "$part" "views on the shards that project the columns" "${ms[3]}" ms "$(ratio "${ms[3]}" "${ms[0]}") x one server; select list $(ratio "${ms[1]}" "${ms[3]}" 1) x" "" "-"
row "$part" "the same views, fetch_size 10000 instead of 100" "${ms[4]}" ms "$(ratio "${ms[4]}" "${ms[0]}") x one server; fetch_size 100 $(ratio "${ms[3]}" "${ms[4]}" 1) x" "" "-"

echo "unnesting ..." >&2
part="kavrin_values: where a phone stands in field 5"
values="SELECT c.id, v.position FROM TABLE c, kavrin_values(c.rec, 5) AS v WHERE v.value = '$phone'"
prefiltered="SELECT c.id, v.position FROM TABLE c, kavrin_values(c.rec, 5) AS v WHERE kavrin_split(c.rec, 5) @> ARRAY['$phone'] AND v.value = '$phone'"
ships yes "$(of "$prefiltered" bench_sharded)" kavrin_split >/dev/null
same "$values ORDER BY 1, 2" bench_sharded
same "$prefiltered ORDER BY 1, 2" bench_sharded
mapfile -t ms < <(timed "$short_runs" "$(of "$prefiltered" bench_single)" "$(of "$prefiltered" bench_sharded)")
mapfile -t slow < <(timed "$runs" "$(of "$values" bench_single)" "$(of "$values" bench_sharded)")
row "$part" "one server, GIN pre-filter (baseline)" "${ms[0]}" ms "1.00" "" "-"
row "$part" "one server, kavrin_values alone" "${slow[0]}" ms "$(ratio "${slow[0]}" "${ms[0]}" 0) x pre-filter" "" "-"
row "$part" "through the shards, kavrin_values alone: records travel" "${slow[1]}" ms "$(ratio "${slow[1]}" "${ms[1]}" 0) x pre-filter" "" "-"
row "$part" "through the shards, GIN pre-filter shipped" "${ms[1]}" ms "$(ratio "${ms[1]}" "${ms[0]}" 1) x one server" "" "-"

echo "ordering ..." >&2
part="ORDER BY an extracted field LIMIT 10"
by_key="SELECT id FROM TABLE ORDER BY kavrin_extract_text(rec, 1) LIMIT 10"
by_field="SELECT id FROM TABLE ORDER BY kavrin_extract_text(rec, 3), id LIMIT 10"
top() { echo "(SELECT id, kavrin_extract_text(rec, 3) AS f FROM $1 ORDER BY 2, 1 LIMIT 10)"; }
by_field_union="SELECT id FROM ($(top bench_sharded_1) UNION ALL $(top bench_sharded_2) UNION ALL $(top bench_sharded_3)) AS t ORDER BY f, id LIMIT 10"
ships yes "$by_field_union" 'LIMIT' >/dev/null
same "$by_key" bench_sharded
same "$by_field" bench_sharded
[ "$(on coord -At -c "$by_field_union")" = "$(on coord -At -c "$(of "$by_field" bench_single)")" ] \
    || { echo "shards.sh: the partitions' first rows disagree" >&2; exit 1; }
mapfile -t ms < <(timed "$runs" "$(of "$by_key" bench_single)" "$(of "$by_key" bench_sharded)" \
    "$(of "$by_field" bench_single)" "$(of "$by_field" bench_sharded)" "$by_field_union")
row "$part" "indexed key, one server (baseline)" "${ms[0]}" ms "1.00" "" "-"
row "$part" "indexed key through the shards" "${ms[1]}" ms "$(ratio "${ms[1]}" "${ms[0]}" 0) x one server" "" "-"
row "$part" "field 3, not indexed, one server (baseline)" "${ms[2]}" ms "1.00" "" "-"
row "$part" "field 3 through the shards: LIMIT stays here" "${ms[3]}" ms "$(ratio "${ms[3]}" "${ms[2]}") x one server" "" "-"
row "$part" "field 3, UNION ALL of each partition's first 10" "${ms[4]}" ms "$(ratio "${ms[4]}" "${ms[2]}") x one server" "" "-"

echo "editing ..." >&2
# The records on either side of the first two shards' border, found by their id.
edited=$((rows / 100))
part="UPDATE of $edited records on two shards with kavrin_replace"
edit="UPDATE TABLE SET rec = kavrin_replace(rec, 2, 1, 0, 'X') WHERE id BETWEEN $((third - edited / 2 + 1)) AND $((third + edited / 2))"
plan=$(on coord -At -c "EXPLAIN (VERBOSE, COSTS OFF) $(of "$edit" bench_sharded)")
[ "$(echo "$plan" | grep -c 'Remote SQL: UPDATE public.bench_records SET rec = public.kavrin_replace')" -eq 2 ] \
    || { echo "shards.sh: the edit is not a direct update:" >&2; echo "$plan" >&2; exit 1; }
# The two servers of a shard are two remote transactions, so the row by row
# edit runs in a session of its own, after the others have committed.
mapfile -t ms < <(timed "$runs" "$(of "$edit" bench_single)" "$(of "$edit" bench_sharded)")
ms+=("$(time_query "$db" "$serial_settings" "$(of "$edit" bench_plain)" "$runs")")
same "SELECT md5(string_agg(md5(rec), ',' ORDER BY id)) FROM TABLE" bench_sharded
row "$part" "one server (baseline)" "${ms[0]}" ms "1.00" "" "-"
row "$part" "through the shards, one remote UPDATE each" "${ms[1]}" ms "$(ratio "${ms[1]}" "${ms[0]}") x one server" "" "-"
row "$part" "through the shards, no extensions option: row by row" "${ms[2]}" ms "$(ratio "${ms[2]}" "${ms[1]}" 1) x direct" "" "-"

part="loading $rows records (one run)"
row "$part" "INSERT ... SELECT into a table of one server (baseline)" "$copy_ms" ms "1.00" "" "-"
row "$part" "the same through the coordinator, batch_size 1000" "$shard_load_ms" ms "$(ratio "$shard_load_ms" "$copy_ms") x one server" "" "-"

mkdir -p bench/build
table="$root/bench/build/shards.md"
{
    echo "| benchmark | case | median | unit | ratio |"
    echo "|---|---|---:|---|---|"
    awk -F'\t' '{ printf "| %s | %s | %s | %s | %s |\n", $1, $2, $3, $4, $5 }' "$BENCH_ROWS"
    echo
    echo "Medians of $runs run(s) (short lookups: $short_runs); coordinator and 3 shards on one host over Unix sockets; $(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1); $(date -u +%Y-%m-%d); load average before the run $load."
    if [ "$smoke" -eq 1 ]; then echo "Smoke run: the figures show only that every case ran."; fi
} >"$table"
cat "$table"
