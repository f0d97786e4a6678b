#!/usr/bin/env bash
# Makes the demo table customer: text records in the SQL_ASCII database
# ASCII_DB and, when UTF8_DB is given, the same records as bytea there (a
# UTF8 database cannot hold the marks in text). libpq environment set.
#   demo_data.sh ASCII_DB [UTF8_DB]
set -euo pipefail
cd "$(dirname "$0")/../.."
ascii=${1:?usage: demo_data.sh ASCII_DB [UTF8_DB]}
utf8=${2:-}

psql -X -q -v ON_ERROR_STOP=1 -d "$ascii" -f scripts/demo/demo_data.sql
[ -n "$utf8" ] || exit 0
psql -X -q -v ON_ERROR_STOP=1 -d "$utf8" <<'SQL'
SET client_min_messages = warning;
CREATE EXTENSION IF NOT EXISTS zorovudi;
DROP TABLE IF EXISTS customer CASCADE;
CREATE TABLE customer (id integer PRIMARY KEY, rec bytea);
CREATE INDEX customer_name ON customer (kavrin_extract_text(rec, 1));
SQL
# bytea travels as hex text, which any encoding carries unchanged.
psql -X -q -v ON_ERROR_STOP=1 -d "$ascii" \
    -c "COPY (SELECT id, convert_to(rec, 'SQL_ASCII') FROM customer ORDER BY id) TO STDOUT" |
    psql -X -q -v ON_ERROR_STOP=1 -d "$utf8" -c "COPY customer FROM STDIN"
psql -X -q -v ON_ERROR_STOP=1 -d "$utf8" -f scripts/demo/demo_dictionary.sql >/dev/null
