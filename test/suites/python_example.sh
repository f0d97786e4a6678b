#!/usr/bin/env bash
# The client-program example examples/python/records.py, run with Debian's
# psycopg2 against the demo table in a SQL_ASCII database (text records) and
# a UTF8 database (bytea records), must print what it printed when it was
# written; and what the README says drivers do with marks in text holds.
set -uo pipefail
cd "$(dirname "$0")/../.."
. test/lib/suite.sh

work="${ZOROVUDI_TEST_WORK:?}/python-example"
mkdir -p "$work"
channel=zv_python_$$
python=/usr/bin/python3      # Debian's, with python3-psycopg2
cleanup() {
    bash scripts/app_server.sh stop "$work/app"
    psql -X -q -d postgres -c "DROP DATABASE IF EXISTS zv_python_ascii" -c "DROP DATABASE IF EXISTS zv_python_utf8"
}
trap cleanup EXIT

bash scripts/app_server.sh start "$work/app" "$channel" --reply segment1 || exit 1
psql -X -q -v ON_ERROR_STOP=1 -d postgres \
    -c "CREATE DATABASE zv_python_ascii TEMPLATE template0 ENCODING 'SQL_ASCII' LC_COLLATE 'C' LC_CTYPE 'C'" \
    -c "CREATE DATABASE zv_python_utf8 TEMPLATE template0 ENCODING 'UTF8' LC_COLLATE 'C' LC_CTYPE 'C'" || exit 1
bash scripts/demo_data.sh zv_python_ascii zv_python_utf8 || exit 1

for db in ascii utf8; do
    "$python" examples/python/records.py "zv_python_$db" "$channel" >"$work/$db.out" 2>&1
    diff -u "test/suites/python_example_$db.out" <(sed "s/zv_python_$db/DB/" "$work/$db.out")
    result "the example prints what it should in the $db database" $?
done

# Text holding a mark, read from a SQL_ASCII database: psycopg2's own SQL_ASCII
# decoding fails; with the client encoding LATIN1 every byte comes back, and
# a parameter holding a mark goes in as that one byte.
"$python" - <<'PY'
import psycopg2
conn = psycopg2.connect(dbname="zv_python_ascii")
cur = conn.cursor()
try:
    cur.execute("SELECT kavrin_extract_text(rec, 2) FROM customer WHERE id = 1")
    cur.fetchone()
    raise SystemExit("SQL_ASCII text with a mark was decoded without LATIN1")
except UnicodeDecodeError:
    conn.rollback()
conn.set_client_encoding("LATIN1")
cur.execute("SELECT kavrin_extract_text(rec, 2), octet_length(%s) FROM customer WHERE id = 1", ("a\xfdb",))
assert cur.fetchone() == ("555-0101\xfd555-0102", 3)
PY
result "SQL_ASCII text with marks needs a one-byte client encoding such as LATIN1" $?

# In a UTF8 database LATIN1 text is converted: a mark becomes two bytes, so
# the bytea forms are the way there.
"$python" - <<'PY'
import psycopg2
conn = psycopg2.connect(dbname="zv_python_utf8")
conn.set_client_encoding("LATIN1")
cur = conn.cursor()
cur.execute("SELECT octet_length(%s), kavrin_extract_bytea(rec, 2) FROM customer WHERE id = 1", ("a\xfdb",))
length, part = cur.fetchone()
assert length == 4 and bytes(part) == b"555-0101\xfd555-0102", (length, bytes(part))
PY
result "in a UTF8 database a LATIN1 mark is converted, and bytea carries it" $?

finish
