#!/usr/bin/env bash
# Runs the extension for real: installs the packages it needs (scripts/deps.sh),
# builds the extension and installs it into the server that PG_CONFIG names
# (default: the pg_config on PATH, the system's PostgreSQL 15), starts a
# throwaway cluster of that server and the reference application server,
# creates the extension and the demo table in a SQL_ASCII database zorovudi
# (text records) and a UTF8 database zorovudi_utf8 (bytea records), shows
# example queries, runs the four client-program examples on both databases
# and opens psql; leaving psql stops everything. Without a terminal it leaves
# everything running and prints how to connect and how to stop it.
#   scripts/run.sh        start
#   scripts/run.sh stop   stop the servers, remove the demo's directory and its channels' files
# ZOROVUDI_DEMO_DIR, ZOROVUDI_DEMO_CHANNEL and ZOROVUDI_PGPORT choose its
# directory, channel names and port (default /tmp/zorovudi-demo, demo and
# demo_record, 5498; an empty ZOROVUDI_PGPORT takes a port that nothing on
# the host uses), so that two demos on one host stay apart; stop takes the
# same ZOROVUDI_DEMO_DIR.
set -euo pipefail
cd "$(dirname "$0")/.."

state=${ZOROVUDI_DEMO_DIR:-/tmp/zorovudi-demo}
port_given=${ZOROVUDI_PGPORT+yes}
export ZOROVUDI_PGPORT=${ZOROVUDI_PGPORT-5498}
channel=${ZOROVUDI_DEMO_CHANNEL:-demo}

stop() {
    [ -d "$state" ] || return 0
    # What the demo was started with, so that stop needs only its directory.
    local stop_channel=$channel stop_pg_config=${PG_CONFIG:-pg_config}
    [ -f "$state/channel" ] && stop_channel=$(cat "$state/channel")
    [ -f "$state/pg_config" ] && stop_pg_config=$(cat "$state/pg_config")
    bash scripts/app_server.sh stop "$state/app"
    PG_CONFIG=$stop_pg_config bash scripts/cluster.sh stop "$state/pg"
    # The files beside the queues that its calls made.
    rm -f "/dev/shm/zorovudi$stop_channel" "/dev/shm/zorovudi${stop_channel}_record"
    rm -rf "$state"
}

if [ "${1:-}" = "stop" ]; then
    if [ ! -d "$state" ]; then
        echo "no demo in $state: nothing to stop"
        exit 0
    fi
    stop
    echo "stopped"
    exit 0
fi

bash scripts/build.sh
bash scripts/example_packages.sh
stop
mkdir -p "$state"
chmod 755 "$state"
echo "$channel" >"$state/channel"
echo "${PG_CONFIG:-pg_config}" >"$state/pg_config"
bash scripts/cluster.sh start "$state/pg"
. "$state/pg/env"

bash scripts/app_server.sh start "$state/app" "$channel" --reply segment1
bash scripts/app_server.sh start "$state/app" "${channel}_record" --reply echo

psql -q -X -d postgres -c "CREATE DATABASE zorovudi TEMPLATE template0 ENCODING 'SQL_ASCII' LC_COLLATE 'C' LC_CTYPE 'C'" \
    -c "CREATE DATABASE zorovudi_utf8 TEMPLATE template0 ENCODING 'UTF8' LC_COLLATE 'C' LC_CTYPE 'C'"
bash scripts/demo/demo_data.sh zorovudi zorovudi_utf8
psql -q -X -d zorovudi -f scripts/demo/demo.sql
psql -q -X -d zorovudi -v channel="$channel" -v record_channel="${channel}_record" -f scripts/demo/demo_call.sql
java_classpath=/usr/share/java/postgresql.jar:/usr/share/java/junixsocket-common.jar
same_as_python() { # name, command...
    local name=$1
    shift
    if "$@" "$db" "$channel" 2>&1 | cmp -s - "$state/example.out"; then
        echo "$name: the same"
    else
        echo "$name:"
        "$@" "$db" "$channel"
    fi
}
for db in zorovudi zorovudi_utf8; do
    echo "--- the client-program examples (examples/) in $db; psycopg2:"
    /usr/bin/python3 examples/python/records.py "$db" "$channel" | tee "$state/example.out"
    same_as_python "psycopg 3" /usr/bin/python3 examples/python/records_psycopg.py
    same_as_python "node-postgres" node examples/node/records.js
    same_as_python "PgJDBC" java -cp "$java_classpath" examples/java/Records.java
done

connect="PGHOST=$PGHOST PGPORT=$PGPORT PGUSER=$PGUSER psql zorovudi"
# The settings it was started with, so that the stop command finds this demo.
settings=""
[ -n "${ZOROVUDI_DEMO_DIR:-}" ] && settings+="ZOROVUDI_DEMO_DIR=$state "
[ -n "${ZOROVUDI_DEMO_CHANNEL:-}" ] && settings+="ZOROVUDI_DEMO_CHANNEL=$channel "
[ -n "$port_given" ] && settings+="ZOROVUDI_PGPORT=$PGPORT "
if [ -t 0 ] && [ -t 1 ]; then
    echo
    echo "psql on the SQL_ASCII database zorovudi (zorovudi_utf8 is the UTF8 one); \\q stops everything."
    # On a UTF-8 terminal psql asks for UTF8, in which the server refuses to
    # send text holding a mark, loudly; kavrin_show sends it as ASCII.
    echo "Records with marks: SELECT kavrin_show(rec) FROM customer; (^ field, ] value, \\ subvalue)."
    psql -X -d zorovudi || true
    stop
else
    echo
    echo "Running. Connect with:  $connect"
    echo "Stop with:              ${settings}bash scripts/run.sh stop"
fi
