#!/usr/bin/env bash
# pg_dump -Fc and pg_restore of a database that uses the extension, into a new
# database: the objects of dump_objects.sql answer the queries of
# dump_queries.sql alike in both, and the expression index is used in the
# restored one. Once with text records in SQL_ASCII, once with bytea records
# in UTF8. Runs with the test cluster's PGHOST/PGPORT/PGUSER.
set -uo pipefail
cd "$(dirname "$0")/../.."
. test/lib/suite.sh

channel=zv_dump
role=zv_dump_app
databases=(zv_dump_ascii zv_dump_ascii_restored zv_dump_utf8 zv_dump_utf8_restored)
work=$(mktemp -d "${ZOROVUDI_TEST_WORK:-/tmp}/dump.XXXXXX")
chmod 755 "$work"
cleanup() {
    for db in "${databases[@]}"; do sql -d postgres -c "DROP DATABASE IF EXISTS $db"; done
    sql -d postgres -c "DROP ROLE IF EXISTS $role"
    bash scripts/app_server.sh stop "$work/app"
    rm -rf "$work"
}
trap cleanup EXIT
export PGOPTIONS="-c client_min_messages=warning"

sql -d postgres -c "DROP ROLE IF EXISTS $role" -c "CREATE ROLE $role"
bash scripts/app_server.sh start "$work/app" "$channel" --reply segment1

create_database() { # name, encoding
    sql -d postgres -c "DROP DATABASE IF EXISTS $1" \
        -c "CREATE DATABASE $1 TEMPLATE template0 ENCODING '$2' LC_COLLATE 'C' LC_CTYPE 'C'"
}
queries() { # database
    psql -X -qA -v ON_ERROR_STOP=1 -d "$1" -v role="$role" -v channel="$channel" -f test/suites/dump_queries.sql
}
# The whole of a query's output, replies included, and no error.
answered() { # file
    grep -qx 'ORDER' "$1" && grep -qx '\\x4f5244fe4552' "$1" && grep -qx '(5000 rows)' "$1" \
        && ! grep -q 'ERROR' "$1" || { tail -20 "$1"; return 1; }
}
uses_index() { # database
    sql -d "$1" -c "ANALYZE" \
        -c "EXPLAIN (COSTS OFF) SELECT id FROM customer WHERE kavrin_extract_text(rec, 2, 1) = 'K1234'" \
        >"$work/plan" 2>&1
    grep -q 'Index Scan using customer_key' "$work/plan" || { cat "$work/plan"; return 1; }
}
dump_and_restore() { # source, target, encoding
    pg_dump -Fc -f "$work/$1.dump" -d "$1" >"$work/$1.dump.log" 2>&1 \
        && create_database "$2" "$3" \
        && pg_restore --exit-on-error -d "$2" "$work/$1.dump" >"$work/$1.restore.log" 2>&1 \
        && [ ! -s "$work/$1.restore.log" ] || { cat "$work/$1.dump.log" "$work/$1.restore.log"; return 1; }
}

for setting in "zv_dump_ascii SQL_ASCII true text" "zv_dump_utf8 UTF8 false bytea"; do
    read -r db encoding text_records kind <<<"$setting"
    create_database "$db" "$encoding"
    psql -X -q -v ON_ERROR_STOP=1 -d "$db" -v text_records="$text_records" -v role="$role" \
        -f test/suites/dump_objects.sql >"$work/$db.objects.log" 2>&1 || cat "$work/$db.objects.log"
    queries "$db" >"$work/$db.out" 2>&1
    check "$kind records in $encoding: the objects answer the queries" answered "$work/$db.out"
    check "$kind records in $encoding: pg_dump -Fc and pg_restore into a new database" \
        dump_and_restore "$db" "${db}_restored" "$encoding"
    queries "${db}_restored" >"$work/${db}_restored.out" 2>&1
    check "$kind records in $encoding: the restored database answers alike" \
        diff "$work/$db.out" "$work/${db}_restored.out"
    check "$kind records in $encoding: the expression index is used in the restored database" \
        uses_index "${db}_restored"
done

finish
