#!/usr/bin/env bash
# Restarts the cluster with shared buffers that hold the benchmark table and
# reads the table into them, so that scans find every page in the server's
# own cache instead of copying it from the kernel's.
#   prewarm.sh DB DATADIR LOGFILE   libpq env set; exits 3, changing nothing,
#   when the machine lacks the memory for it.
set -euo pipefail
db=${1:?database}
data=${2:?data directory}
log=${3:?server log}

sql() { psql -X -q -v ON_ERROR_STOP=1 -d "$db" -At -c "$1"; }

table_kb=$(sql "SELECT pg_total_relation_size('bench_records') / 1024")
buffers_mb=$((table_kb * 5 / 4 / 1024 + 128))     # a quarter over the table
available_mb=$(awk '/^MemAvailable:/ { print int($2 / 1024) }' /proc/meminfo)
if [ "$available_mb" -lt $((buffers_mb * 2)) ]; then
    echo "prewarm.sh: $buffers_mb MB of shared buffers need twice that available, have $available_mb MB" >&2
    exit 3
fi

sql "ALTER SYSTEM SET shared_buffers = '${buffers_mb}MB'"
BIN=$("${PG_CONFIG:-pg_config}" --bindir)
restart=("$BIN/pg_ctl" -D "$data" -l "$log" -w -t 120 restart)
if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "${restart[@]}" >/dev/null; else "${restart[@]}" >/dev/null; fi
sql "CREATE EXTENSION IF NOT EXISTS pg_prewarm"
sql "SELECT pg_prewarm('bench_records')" >/dev/null
