#!/usr/bin/env bash
# Fills the benchmark table: generate.sh DB ROWS (libpq env set).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
psql -X -q -v ON_ERROR_STOP=1 -d "${1:?database}" -v rows="${2:?rows}" -f "$here/sql/generate.sql" >/dev/null
