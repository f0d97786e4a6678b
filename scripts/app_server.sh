#!/usr/bin/env bash
# Starts and stops reference application servers for a cluster's backends.
#   app_server.sh start DIR CHANNEL [server options]   waits until its queues exist
#   app_server.sh stop DIR                              stops every server started with DIR
# The backend opens the server's queues, so as root the server runs as the
# postgres user, like the cluster (setpriv execs, so the pid is the server's).
set -euo pipefail
cd "$(dirname "$0")/.."

cmd=${1:?usage: app_server.sh start|stop DIR [CHANNEL options]}
dir=${2:?usage: app_server.sh start|stop DIR [CHANNEL options]}
mkdir -p "$dir"

case "$cmd" in
start)
    channel=${3?usage: app_server.sh start DIR CHANNEL [options]}
    shift 3
    log="$dir/server-${channel:-_}.log"
    if [ "$(id -u)" -eq 0 ]; then
        setpriv --reuid=postgres --regid=postgres --init-groups server/kavrin_server --channel "$channel" "$@" >"$log" 2>&1 &
    else
        server/kavrin_server --channel "$channel" "$@" >"$log" 2>&1 &
    fi
    echo $! >>"$dir/servers.pid"
    for _ in $(seq 200); do
        grep -q '^ready' "$log" 2>/dev/null && exit 0
        kill -0 $! 2>/dev/null || break
        sleep 0.05
    done
    echo "the application server for channel '$channel' did not start:" >&2
    cat "$log" >&2
    exit 1
    ;;
stop)
    [ -f "$dir/servers.pid" ] || exit 0
    pids=$(cat "$dir/servers.pid")
    kill $pids 2>/dev/null || true
    for _ in $(seq 100); do
        alive=0
        # A server that died is gone, also as a zombie nobody reaps.
        for p in $pids; do
            kill -0 "$p" 2>/dev/null && [ "$(ps -o stat= -p "$p" 2>/dev/null | cut -c1)" != Z ] && alive=1
        done
        [ $alive -eq 0 ] && break
        sleep 0.05
    done
    kill -9 $pids 2>/dev/null || true
    rm -f "$dir/servers.pid"
    ;;
*)
    echo "usage: app_server.sh start|stop DIR [CHANNEL options]" >&2
    exit 2
    ;;
esac
