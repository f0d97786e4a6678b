#!/usr/bin/env bash
# ALTER EXTENSION zorovudi UPDATE from 1.0 gives exactly the objects that a
# new CREATE EXTENSION gives, and keeps what a database built on 1.0 works
# with: an expression index on an extracted field, a view over the
# extractors, a role granted kavrin_call. Runs with the test cluster's
# PGHOST/PGPORT/PGUSER.
set -uo pipefail
cd "$(dirname "$0")/../.."
. test/lib/suite.sh

channel=zv_upgrade
role=zv_upgrade_app
databases=(zv_upgrade_new zv_upgrade_updated zv_upgrade_used)
work=$(mktemp -d "${ZOROVUDI_TEST_WORK:-/tmp}/upgrade.XXXXXX")
chmod 755 "$work"
cleanup() {
    for db in "${databases[@]}"; do sql -d postgres -c "DROP DATABASE IF EXISTS $db" 2>/dev/null; done
    sql -d postgres -c "DROP ROLE IF EXISTS $role" 2>/dev/null
    bash scripts/app_server.sh stop "$work/app"
    rm -rf "$work"
}
trap cleanup EXIT
export PGOPTIONS="-c client_min_messages=warning"

for db in "${databases[@]}"; do
    sql -d postgres -c "DROP DATABASE IF EXISTS $db" -c "CREATE DATABASE $db TEMPLATE template0 ENCODING 'SQL_ASCII' LC_COLLATE 'C' LC_CTYPE 'C'"
done
sql -d postgres -c "DROP ROLE IF EXISTS $role" -c "CREATE ROLE $role"
bash scripts/app_server.sh start "$work/app" "$channel" --reply segment1

# Every member of the extension with what defines it: a function's arguments
# and defaults, result, volatility, strictness, parallel safety, cost, rows,
# symbol and privileges; an aggregate's definition; a type's or a relation's
# shape; and the initial privileges that pg_dump compares grants with.
members() { # database
    sql -v ON_ERROR_STOP=1 -d "$1" <<'SQL'
WITH ext AS (SELECT oid FROM pg_extension WHERE extname = 'zorovudi'),
member AS (
    SELECT d.classid, d.objid, d.objsubid FROM pg_depend d, ext
    WHERE d.refclassid = 'pg_extension'::regclass AND d.refobjid = ext.oid AND d.deptype = 'e'
)
SELECT concat_ws(' | ', pg_describe_object(m.classid, m.objid, m.objsubid),
    CASE m.classid
    WHEN 'pg_proc'::regclass THEN (
        SELECT concat_ws(' | ', 'kind ' || p.prokind::text, 'arguments (' || pg_get_function_arguments(p.oid) || ')',
            'returns ' || pg_get_function_result(p.oid), 'volatility ' || p.provolatile::text, 'strict ' || p.proisstrict,
            'parallel ' || p.proparallel::text, 'cost ' || p.procost, 'rows ' || p.prorows,
            'security definer ' || p.prosecdef, 'leakproof ' || p.proleakproof, 'language ' || l.lanname,
            'source ' || p.prosrc, 'library ' || p.probin, 'settings ' || p.proconfig::text,
            'support ' || p.prosupport::regproc, 'acl ' || coalesce(p.proacl::text, 'default'),
            (SELECT concat_ws(' ', 'aggregate', a.aggkind, a.aggnumdirectargs, a.aggtransfn::regprocedure,
                 a.aggfinalfn::regprocedure, a.aggcombinefn::regprocedure, a.aggserialfn::regprocedure,
                 a.aggdeserialfn::regprocedure, a.aggmtransfn::regprocedure, a.aggminvtransfn::regprocedure,
                 a.aggmfinalfn::regprocedure, a.aggfinalextra, a.aggmfinalextra, a.aggfinalmodify,
                 a.aggmfinalmodify, a.aggsortop::regoperator, format_type(a.aggtranstype, NULL), a.aggtransspace,
                 format_type(a.aggmtranstype, NULL), a.aggmtransspace, 'init ' || a.agginitval,
                 'minit ' || a.aggminitval)
             FROM pg_aggregate a WHERE a.aggfnoid = p.oid))
        FROM pg_proc p JOIN pg_language l ON l.oid = p.prolang WHERE p.oid = m.objid)
    WHEN 'pg_type'::regclass THEN (
        SELECT concat_ws(' | ', 'type ' || t.typtype::text, 'length ' || t.typlen, 'input ' || t.typinput::regproc,
            'output ' || t.typoutput::regproc, 'base ' || format_type(nullif(t.typbasetype, 0), t.typtypmod),
            'default ' || t.typdefault, 'not null ' || t.typnotnull,
            'attributes ' || (SELECT string_agg(a.attname || ' ' || format_type(a.atttypid, a.atttypmod), ', ' ORDER BY a.attnum)
                              FROM pg_attribute a WHERE a.attrelid = t.typrelid AND a.attnum > 0 AND NOT a.attisdropped),
            'labels ' || (SELECT string_agg(e.enumlabel, ', ' ORDER BY e.enumsortorder) FROM pg_enum e WHERE e.enumtypid = t.oid),
            'constraints ' || (SELECT string_agg(pg_get_constraintdef(c.oid), ', ' ORDER BY c.conname)
                               FROM pg_constraint c WHERE c.contypid = t.oid),
            'acl ' || coalesce(t.typacl::text, 'default'))
        FROM pg_type t WHERE t.oid = m.objid)
    WHEN 'pg_class'::regclass THEN (
        SELECT concat_ws(' | ', 'relkind ' || c.relkind::text,
            'columns ' || (SELECT string_agg(a.attname || ' ' || format_type(a.atttypid, a.atttypmod)
                                             || CASE WHEN a.attnotnull THEN ' not null' ELSE '' END, ', ' ORDER BY a.attnum)
                           FROM pg_attribute a WHERE a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped),
            'definition ' || CASE WHEN c.relkind IN ('v', 'm') THEN pg_get_viewdef(c.oid) END,
            'acl ' || coalesce(c.relacl::text, 'default'))
        FROM pg_class c WHERE c.oid = m.objid)
    WHEN 'pg_operator'::regclass THEN (
        SELECT concat_ws(' | ', 'function ' || o.oprcode::regprocedure, 'commutator ' || o.oprcom::regoperator,
            'negator ' || o.oprnegate::regoperator, 'restrict ' || o.oprrest, 'join ' || o.oprjoin,
            'merges ' || o.oprcanmerge, 'hashes ' || o.oprcanhash)
        FROM pg_operator o WHERE o.oid = m.objid)
    WHEN 'pg_cast'::regclass THEN (
        SELECT concat_ws(' | ', 'function ' || c.castfunc::regprocedure, 'context ' || c.castcontext::text,
            'method ' || c.castmethod::text)
        FROM pg_cast c WHERE c.oid = m.objid)
    END,
    'initial privileges ' || (SELECT i.initprivs::text FROM pg_init_privs i
                              WHERE i.classoid = m.classid AND i.objoid = m.objid AND i.objsubid = m.objsubid),
    'comment ' || (SELECT s.description FROM pg_description s
                   WHERE s.classoid = m.classid AND s.objoid = m.objid AND s.objsubid = m.objsubid)) AS line
FROM member m
UNION ALL
SELECT concat_ws(' | ', 'extension ' || e.extname, 'version ' || e.extversion, 'relocatable ' || e.extrelocatable,
                 'schema ' || e.extnamespace::regnamespace, 'configuration ' || e.extconfig::regclass[]::text,
                 'conditions ' || e.extcondition::text)
FROM pg_extension e WHERE e.extname = 'zorovudi'
ORDER BY line;
SQL
}

sql -d zv_upgrade_new -c "CREATE EXTENSION zorovudi"
sql -d zv_upgrade_updated -c "CREATE EXTENSION zorovudi VERSION '1.0'"
members zv_upgrade_updated >"$work/members-1.0"
sql -d zv_upgrade_updated -c "ALTER EXTENSION zorovudi UPDATE"
members zv_upgrade_new >"$work/members-new"
members zv_upgrade_updated >"$work/members-updated"

listed() {
    grep -q '^extension zorovudi | version 1.0 |' "$work/members-1.0" \
        && grep -q '^function kavrin_call(text,text,text,text,text,integer,integer) | kind f |' "$work/members-new" \
        && grep -q '^function kavrin_extract_text(text,integer,integer,integer) | kind f |' "$work/members-new" \
        || { head -5 "$work/members-1.0" "$work/members-new"; return 1; }
}
check "the members of the extension are listed with their definitions" listed
check "CREATE EXTENSION and CREATE 1.0 + ALTER EXTENSION UPDATE give the same members" \
    diff "$work/members-new" "$work/members-updated"

# A database that uses 1.0.
sql -v ON_ERROR_STOP=1 -d zv_upgrade_used -v role="$role" <<'SQL'
CREATE EXTENSION zorovudi VERSION '1.0';
CREATE TABLE customer (id integer PRIMARY KEY, rec text NOT NULL);
INSERT INTO customer
SELECT i, 'Name ' || i || E'\xFE' || 'K' || i || E'\xFD' || 'P' || (i % 7) || E'\xFE' || (15000 + i % 365)
          || E'\xFE' || (i * 61 % 86400)
FROM generate_series(1, 5000) AS i;
CREATE INDEX customer_key ON customer (kavrin_extract_text(rec, 2, 1));
ANALYZE customer;
CREATE VIEW customer_view AS
SELECT id, kavrin_extract_text(rec, 1) AS name, kavrin_extract_text(rec, 2, 2) AS branch,
       kavrin_extract_date(rec, 3) AS born, kavrin_extract_time(rec, 4) AS at, kavrin_count(rec, 2) AS keys
FROM customer;
GRANT SELECT ON customer_view TO :"role";
GRANT EXECUTE ON FUNCTION kavrin_call(text, text, text, text, text, integer, integer) TO :"role";
GRANT EXECUTE ON FUNCTION kavrin_call(text, bytea, bytea, bytea, bytea, integer, integer) TO :"role";
SQL

# What the application sees, as the granted role.
uses() {
    sql -v ON_ERROR_STOP=1 -d zv_upgrade_used -v role="$role" -v channel="$channel" <<'SQL'
SET ROLE :"role";
SELECT * FROM customer_view WHERE id % 250 = 0 ORDER BY id;
SELECT kavrin_call(:'channel', 'ORDER', '1001', '', '', 7, 0);
SELECT encode(kavrin_call(:'channel', '\x4f5244fe4552'::bytea, ''::bytea, ''::bytea, ''::bytea, 7, 0), 'hex');
RESET ROLE;
SELECT id FROM customer WHERE kavrin_extract_text(rec, 2, 1) = 'K1234';
SQL
}
uses_index() {
    sql -d zv_upgrade_used -c "EXPLAIN (COSTS OFF) SELECT id FROM customer WHERE kavrin_extract_text(rec, 2, 1) = 'K1234'" \
        | tee "$work/plan" | grep -q 'Index Scan using customer_key' || { cat "$work/plan"; return 1; }
}
answers() { grep -qx ORDER "$1" && grep -qx 4f5244fe4552 "$1" && grep -qx 1234 "$1" || { cat "$1"; return 1; }; }
uses >"$work/uses-1.0" 2>&1
check "the view, calls by the granted role and a lookup answer on 1.0" answers "$work/uses-1.0"
check "the expression index is used on 1.0" uses_index

check "ALTER EXTENSION zorovudi UPDATE in the database that uses 1.0" \
    sql -v ON_ERROR_STOP=1 -d zv_upgrade_used -c "ALTER EXTENSION zorovudi UPDATE"
want=$(sed -n "s/^default_version *= *'\(.*\)'.*/\1/p" zorovudi.control)
got=$(sql -d zv_upgrade_used -c "SELECT extversion FROM pg_extension WHERE extname = 'zorovudi'")
check "it is at version $want" test "$got" = "$want"
uses >"$work/uses-updated" 2>&1
check "they answer as before" diff "$work/uses-1.0" "$work/uses-updated"
check "the expression index is still used" uses_index

finish
