#!/usr/bin/env bash
# Runs the extension for real: builds and installs it, starts a throwaway
# PostgreSQL 15 cluster and the reference application server, creates the
# extension in a SQL_ASCII and a UTF8 database, shows example queries and
# opens psql. Without a terminal it leaves everything running and prints how
# to connect; `scripts/run.sh stop` stops it.
set -euo pipefail
cd "$(dirname "$0")/.."

state=/tmp/zorovudi-demo
export ZOROVUDI_PGPORT=5498

stop() {
    if [ -d "$state" ]; then
        bash scripts/app_server.sh stop "$state/app"
        bash scripts/cluster.sh stop "$state/pg"
        rm -rf "$state"
    fi
}

if [ "${1:-}" = "stop" ]; then
    stop
    echo "stopped"
    exit 0
fi

bash scripts/build.sh
stop
mkdir -p "$state"
chmod 755 "$state"
bash scripts/cluster.sh start "$state/pg"
. "$state/pg/env"

bash scripts/app_server.sh start "$state/app" demo --reply segment1
bash scripts/app_server.sh start "$state/app" demo_record --reply echo

psql -q -X -d postgres -c "CREATE DATABASE zorovudi TEMPLATE template0 ENCODING 'SQL_ASCII' LC_COLLATE 'C' LC_CTYPE 'C'" \
    -c "CREATE DATABASE zorovudi_utf8 TEMPLATE template0 ENCODING 'UTF8' LC_COLLATE 'C' LC_CTYPE 'C'"
bash scripts/demo_data.sh zorovudi zorovudi_utf8
psql -q -X -d zorovudi -f scripts/demo.sql
psql -q -X -d zorovudi -f scripts/demo_call.sql
echo "--- the Python example (examples/python/records.py) on text records, then on bytea records"
/usr/bin/python3 examples/python/records.py zorovudi demo
/usr/bin/python3 examples/python/records.py zorovudi_utf8 demo

connect="PGHOST=$PGHOST PGPORT=$PGPORT PGUSER=$PGUSER psql zorovudi"
if [ -t 0 ] && [ -t 1 ]; then
    echo
    echo "psql on the SQL_ASCII database zorovudi (zorovudi_utf8 is the UTF8 one); \\q stops everything."
    psql -X -d zorovudi || true
    stop
else
    echo
    echo "Running. Connect with:  $connect"
    echo "Stop with:              bash scripts/run.sh stop"
fi
