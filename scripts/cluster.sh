#!/usr/bin/env bash
# A throwaway PostgreSQL cluster in a temporary directory, on a Unix socket only,
# of the server that PG_CONFIG names (default: the pg_config on PATH).
#   cluster.sh start DIR   initdb and start; writes DIR/env (PGHOST, PGPORT, PGUSER)
#   cluster.sh stop DIR    fast shutdown and removal of DIR
# The server refuses to run as root, so as root it runs as the postgres user.
# The library is preloaded, as a server that loads it at its start does
# (nothing of it needs the preload: kavrin_call counts owed replies in the
# channel's file in /dev/shm); ZOROVUDI_PRELOAD=0 starts a cluster without
# it. The port is ZOROVUDI_PGPORT or, when that is unset or empty, one that
# nothing on the host uses.
set -euo pipefail

BIN=$("${PG_CONFIG:-pg_config}" --bindir)
[ -x "$BIN/initdb" ] || { echo "cluster.sh: no initdb in $BIN (PG_CONFIG=${PG_CONFIG:-pg_config})" >&2; exit 1; }
PRELOAD="shared_preload_libraries = 'zorovudi'"
[ "${ZOROVUDI_PRELOAD:-1}" = 0 ] && PRELOAD=""

as_owner() {
    if [ "$(id -u)" -eq 0 ]; then runuser -u postgres -- "$@"; else "$@"; fi
}

cmd=${1:?usage: cluster.sh start|stop DIR}
dir=${2:?usage: cluster.sh start|stop DIR}

# A port with no server's socket in the usual places and no TCP listener.
free_port() {
    local port
    for _ in $(seq 200); do
        port=$((49152 + RANDOM % 16384))
        if [ -e "/tmp/.s.PGSQL.$port" ] || [ -e "/var/run/postgresql/.s.PGSQL.$port" ] \
            || (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
            continue
        fi
        echo "$port"
        return 0
    done
    echo "cluster.sh: no free port found" >&2
    return 1
}

case "$cmd" in
start)
    PORT=${ZOROVUDI_PGPORT:-$(free_port)}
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
