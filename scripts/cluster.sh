#!/usr/bin/env bash
# A throwaway PostgreSQL 15 cluster in a temporary directory, on a Unix socket only.
#   cluster.sh start DIR   initdb and start; writes DIR/env (PGHOST, PGPORT, PGUSER)
#   cluster.sh stop DIR    fast shutdown and removal of DIR
# The server refuses to run as root, so as root it runs as the postgres user.
# The library is preloaded (kavrin_call keeps its counts of owed replies in
# shared memory); ZOROVUDI_PRELOAD=0 starts a cluster without it.
set -euo pipefail

BIN=$(pg_config --bindir 2>/dev/null || echo /usr/lib/postgresql/15/bin)
[ -x "$BIN/initdb" ] || BIN=/usr/lib/postgresql/15/bin
PORT=${ZOROVUDI_PGPORT:-5499}
PRELOAD="shared_preload_libraries = 'zorovudi'"
[ "${ZOROVUDI_PRELOAD:-1}" = 0 ] && PRELOAD=""

as_owner() {
    if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

cmd=${1:?usage: cluster.sh start|stop DIR}
dir=${2:?usage: cluster.sh start|stop DIR}

case "$cmd" in
start)
    mkdir -p "$dir/socket"
    [ "$(id -u)" -eq 0 ] && chown -R postgres:postgres "$dir"
    chmod 755 "$dir"
    as_owner "$BIN/initdb" -D "$dir/data" -A trust -U postgres --no-locale -E SQL_ASCII >"$dir/initdb.log" 2>&1 \
        || { cat "$dir/initdb.log" >&2; exit 1; }
    cat >>"$dir/data/postgresql.conf" <<CONF
listen_addresses = ''
unix_socket_directories = '$dir/socket'
port = $PORT
max_connections = 100
fsync = off
synchronous_commit = off
full_page_writes = off
$PRELOAD
CONF
    as_owner "$BIN/pg_ctl" -D "$dir/data" -l "$dir/server.log" -w -t 60 start >/dev/null \
        || { cat "$dir/server.log" >&2; exit 1; }
    cat >"$dir/env" <<ENV
export PGHOST='$dir/socket'
export PGPORT=$PORT
export PGUSER=postgres
ENV
    ;;
stop)
    if [ -f "$dir/data/postmaster.pid" ]; then
        as_owner "$BIN/pg_ctl" -D "$dir/data" -m fast -w -t 60 stop >/dev/null || true
    fi
    rm -rf "$dir"
    ;;
*)
    echo "usage: cluster.sh start|stop DIR" >&2
    exit 2
    ;;
esac
