#!/usr/bin/env bash
# Faults around kavrin_call. After each, the backend serves the next query and
# no call is given a reply that is not its own. Then a queue mutex held by a
# server that died and by one that lives, the channel list over full, empty
# and locked queues, and a cluster without the preload. Runs with the test
# cluster's PGHOST/PGPORT/PGUSER/PGDATABASE.
set -uo pipefail
cd "$(dirname "$0")/../.."
. test/lib/suite.sh
root=$(pwd)

work="${ZOROVUDI_TEST_WORK:?}/faults"
app="$work/app"
mkdir -p "$work"
chmod 755 "$work"
second="$work/second-cluster"
plain="$work/plain-cluster"
cleanup() {
    bash scripts/app_server.sh stop "$app"
    [ -d "$second" ] && bash scripts/cluster.sh stop "$second"
    [ -d "$plain" ] && bash scripts/cluster.sh stop "$plain"
    # A server that dies holding a mutex leaves its queues behind.
    for q in zf_big zf_unset zf_chan_full zf_dead_response zf_dead_request; do
        test/tools/queue_tool remove "request$q"
        test/tools/queue_tool remove "response$q"
    done
}
trap cleanup EXIT

# How long an interrupted call may take to end, in seconds.
PROMPT_LIMIT=1.0
# How long a fast shutdown with waiting calls may take.
SHUTDOWN_LIMIT=5.0

# As the cluster's user: postgres when run as root.
as_postgres() { if [ "$(id -u)" -eq 0 ]; then setpriv --reuid=postgres --regid=postgres --init-groups "$@"; else "$@"; fi; }
start() { bash scripts/app_server.sh start "$app" "$@"; }
last_server_pid() { tail -1 "$app/servers.pid"; }

# Starts a session that calls $2 under the application name $1, followed by
# SELECT 'alive', and sets $waiting to its backend's pid once it is inside
# kavrin_call.
waiting_call() { # name, call
    PGAPPNAME=$1 psql -X -qAt -c "$2" -c "SELECT 'alive'" >"$work/$1.log" 2>&1 &
    client=$!
    waiting=""
    for _ in $(seq 200); do
        waiting=$(sql -c "SELECT pid FROM pg_stat_activity WHERE application_name = '$1'
                          AND state = 'active' AND query LIKE '%kavrin_call%'")
        [ -n "$waiting" ] && { sleep 0.3; return 0; }
        sleep 0.05
    done
    return 1
}
# Cancels the session of the last waiting_call and checks that it ends
# promptly and serves its next query.
cancel_promptly() { # name
    local t0 took
    t0=$(now)
    sql -c "SELECT pg_cancel_backend($waiting)" >/dev/null
    wait "$client"
    took=$(since "$t0")
    echo "$1: cancelled in $took s: $(tr '\n' ' ' <"$work/$1.log")"
    grep -q 'canceling statement due to user request' "$work/$1.log" && grep -q '^alive$' "$work/$1.log" \
        && below "$took" "$PROMPT_LIMIT"
}
call() { sql -c "SET statement_timeout = '2s'" -c "SELECT kavrin_call('$1', '$2', '', '', '', 0, 0)" 2>&1; }

# 1. The application server is killed while a call waits for its reply: the
# call stays cancellable, and once a server is back calls get their own replies.
start zf_kill --reply segment1 --delay-ms 600000
waiting_call kill_wait "SELECT kavrin_call('zf_kill', 'first', '', '', '', 0, 0)"
kill -9 "$(last_server_pid)"
cancel_promptly kill_wait
ok=$?
start zf_kill --reply segment1
out=$(call zf_kill second)
echo "after restart: $out"
[ $ok -eq 0 ] && [ "$out" = second ]
result "a killed server leaves the call cancellable, and a new server answers the next call" $?

# 1b. The server re-creates its queues between two calls of one session: the
# backend keeps its queues open from call to call, and must reach the new ones.
restart_app="$work/app-restart"
bash scripts/app_server.sh start "$restart_app" zf_restart --reply segment1
out=$(sql -c "SELECT kavrin_call('zf_restart', 'before', '', '', '', 0, 0)" \
          -c "\\! bash scripts/app_server.sh stop $restart_app && bash scripts/app_server.sh start $restart_app zf_restart --reply segment1" \
          -c "SET statement_timeout = '5s'" -c "SELECT kavrin_call('zf_restart', 'after', '', '', '', 0, 0)" 2>&1)
bash scripts/app_server.sh stop "$restart_app"
echo "server restarted between two calls of a session: $(tr '\n' ' ' <<<"$out")"
[ "$out" = "$(printf 'before\nafter')" ]
result "a server that re-creates its queues between two calls of a session answers the second" $?

# 2. The queues are removed while a call waits.
start zf_removed --reply silent
waiting_call removed_wait "SELECT kavrin_call('zf_removed', 'x', '', '', '', 0, 0)"
rm -f /dev/shm/requestzf_removed /dev/shm/responsezf_removed
cancel_promptly removed_wait
ok=$?
out=$(call zf_removed again)
echo "after removal: $out"
[ $ok -eq 0 ] && grep -q "zorovudi kavrin_call failed. zorovudi failure to open message_queue 'requestzf_removed' No such file or directory" <<<"$out"
result "queues removed under a waiting call: it stays cancellable, then calls fail clearly" $?

# 3. A response queue whose maximum message size is over the reply limit: every
# receive fails and the reply stays on the queue.
as_postgres test/tools/queue_tool create requestzf_big 4 1024
as_postgres test/tools/queue_tool create responsezf_big 4 262145
as_postgres test/tools/queue_tool post responsezf_big "waiting reply"
out1=$(call zf_big one)
out2=$(sql -c "SELECT 'alive'")
left=$(test/tools/queue_tool count responsezf_big)
sent=$(test/tools/queue_tool count requestzf_big)
echo "oversized response queue: $out1 / $out2 / replies left $left / requests sent $sent"
grep -q "zorovudi kavrin_call failed. zorovudi failure to receive message_queue 'responsezf_big' boost::interprocess_exception::library_error" <<<"$out1" \
    && [ "$out2" = alive ] && [ "$left" = 1 ] && [ "$sent" = 1 ]
result "a response queue over the reply limit fails the call and keeps the reply" $?

# 4. A request larger than the request queue allows fails at once; the next
# call gets its own reply. 64 bytes hold a 36-byte segment and nothing more.
start zf_small --reply segment1 --request-size 64
t0=$(now)
out1=$(call zf_small "$(printf 'x%.0s' $(seq 37))")
took=$(since "$t0")
out2=$(call zf_small "$(printf 'y%.0s' $(seq 36))")
out3=$(call zf_small tiny)
echo "oversized request: $took s: $out1 / ${#out2} bytes back / $out3"
grep -q "zorovudi kavrin_call failed. zorovudi failure to send message_queue 'requestzf_small' boost::interprocess_exception::library_error" <<<"$out1" \
    && below "$took" "$PROMPT_LIMIT" && [ "$out2" = "$(printf 'y%.0s' $(seq 36))" ] && [ "$out3" = tiny ]
result "a request over the request queue's maximum fails without waiting; the next call is answered" $?

# 5. A queue whose creator never finished setting it up: the call waits for it
# and stays cancellable.
as_postgres sh -c 'printf "\001\000\000\000" > /dev/shm/requestzf_unset; : > /dev/shm/responsezf_unset'
waiting_call unset_wait "SELECT kavrin_call('zf_unset', 'x', '', '', '', 0, 0)"
cancel_promptly unset_wait
result "a queue left half made by its creator keeps the call cancellable" $?

# 6. A fast shutdown of the server while ten backends wait in kavrin_call.
bash scripts/cluster.sh start "$second"
(
    . "$second/env"
    psql -X -q -d postgres -c "CREATE EXTENSION zorovudi"
    start zf_shutdown --reply silent
    for i in $(seq 10); do
        PGAPPNAME=shutdown_$i psql -X -qAt -d postgres -c "SELECT kavrin_call('zf_shutdown', 'x', '', '', '', $i, 0)" \
            >"$work/shutdown-$i.log" 2>&1 &
    done
    for _ in $(seq 200); do
        n=$(psql -X -qAt -d postgres -c "SELECT count(*) FROM pg_stat_activity
                                          WHERE application_name LIKE 'shutdown_%' AND state = 'active'")
        [ "$n" = 10 ] && break
        sleep 0.05
    done
    sleep 0.3
    t0=$(now)
    as_postgres "$("${PG_CONFIG:-pg_config}" --bindir)/pg_ctl" -D "$second/data" -m fast -w -t 60 stop >/dev/null
    took=$(since "$t0")
    wait
    ended=$(grep -l 'terminating connection due to administrator command' "$work"/shutdown-*.log | wc -l)
    echo "fast shutdown with $n waiting calls: $took s, $ended sessions told"
    [ "$n" = 10 ] && [ "$ended" = 10 ] && below "$took" "$SHUTDOWN_LIMIT"
)
result "a fast shutdown with ten calls waiting completes promptly" $?

# 7. A server dies holding the mutex of the response queue while a call waits
# for its reply: that call and the next fail within a second, with SQLSTATE
# 58Z01, a text naming the queue and the dead process, and a hint; the
# session goes on. Then one dies holding the request queue's: the next send
# fails within a second.
dead_call() { # name, channel, [call_timeout]; seconds taken into $took, output into $out
    local t0
    t0=$(now)
    out=$(sql -c '\set VERBOSITY verbose' -c "SET zorovudi.call_timeout = '${3:-5s}'" \
              -c "SELECT kavrin_call('$2', '$1', '', '', '', 0, 0)" -c "SELECT 'alive'" 2>&1)
    took=$(since "$t0")
    echo "$1: $took s: $(tr '\n' ' ' <<<"$out")"
}
abandoned_text() { # queue, pid
    echo "ERROR:  58Z01: zorovudi kavrin_call failed. zorovudi failure to lock message_queue '$1' held by process $2, which no longer exists "
}
start zf_dead_response --reply segment1 --die-holding response
dead=$(last_server_pid)
ok=0
for name in waiting next; do
    dead_call "dead response holder, $name call" zf_dead_response
    grep -qxF "$(abandoned_text responsezf_dead_response "$dead")" <<<"$out" && grep -q '^HINT:  The application server died' <<<"$out" \
        && grep -q '^alive$' <<<"$out" && below "$took" 1.0 || ok=1
done
result "a server dead holding the response queue's mutex fails the waiting call and the next within a second" $ok

start zf_dead_request --reply segment1 --die-holding request
dead_request=$(last_server_pid)
dead_call "dead request holder, first call" zf_dead_request 300ms # sent; no reply will come
dead_call "dead request holder, next call" zf_dead_request
grep -qxF "$(abandoned_text requestzf_dead_request "$dead_request")" <<<"$out" && grep -q '^alive$' <<<"$out" && below "$took" 1.0
result "a server dead holding the request queue's mutex fails the next send within a second" $?

# 8. A server that lives and keeps the request queue's mutex: a call waiting
# for it shows as an Extension wait and ends on a cancel within a second. The
# first call's request was taken before the server took the mutex; it gets
# no reply and times out.
start zf_hold --reply segment1 --hold-lock request
holding=$(last_server_pid)
sql -c "SET zorovudi.call_timeout = '200ms'" -c "SELECT kavrin_call('zf_hold', 'first', '', '', '', 0, 0)" >/dev/null 2>&1
waiting_call hold_wait "SELECT kavrin_call('zf_hold', 'second', '', '', '', 0, 0)"
event=$(sql -c "SELECT wait_event_type || '/' || wait_event FROM pg_stat_activity WHERE pid = ${waiting:-0}")

# Meanwhile the channel list: a full request queue and an empty response
# queue, the held mutex with its live holder, the abandoned one with its dead
# holder; it reads them without waiting for any.
as_postgres test/tools/queue_tool create requestzf_chan_full 2 64
as_postgres test/tools/queue_tool create responsezf_chan_full 3 128
as_postgres test/tools/queue_tool post requestzf_chan_full one
as_postgres test/tools/queue_tool post requestzf_chan_full two
t0=$(now)
listed=$(sql -F ' ' -c "SELECT channel, request_messages, request_max_messages, request_max_message_size,
                               coalesce(request_locked_by, 0), response_messages, response_max_messages,
                               response_max_message_size, coalesce(response_locked_by, 0), request_owner
                        FROM kavrin_channels()
                        WHERE channel IN ('zf_chan_full', 'zf_hold', 'zf_dead_response') ORDER BY channel")
took=$(since "$t0")
# (zf_dead_response holds the request of its second call; zf_hold's server
# took the first request before it took the mutex.)
expected="zf_chan_full 2 2 64 0 0 3 128 0 postgres
zf_dead_response 1 16 262144 0 0 16 262144 $dead postgres
zf_hold 0 16 262144 $holding 0 16 262144 0 postgres"
echo "kavrin_channels in $took s:"
echo "$listed"
[ "$listed" = "$expected" ] && below "$took" 1.0
result "kavrin_channels lists full, empty, held and abandoned queues, without waiting for a mutex" $?

cancel_promptly hold_wait
ok=$?
echo "waiting on the held mutex as $event"
[ $ok -eq 0 ] && [ "$event" = Extension/Extension ]
result "a call waiting for a live holder's mutex shows an Extension wait and ends on a cancel within a second" $?

# 9. Without the library in shared_preload_libraries calls work, no count is
# kept (replies_owed is NULL), and a reply left by a cancelled call is taken
# by the next call: what the README says then holds.
ZOROVUDI_PRELOAD=0 bash scripts/cluster.sh start "$plain"
(
    . "$plain/env"
    psql -X -q -d postgres -c "CREATE EXTENSION zorovudi"
    bash scripts/app_server.sh start "$app" zf_plain --reply segment1 --delay-ms 300
    psql -X -qAt -d postgres -c "SET statement_timeout = '50ms'" \
        -c "SELECT kavrin_call('zf_plain', 'left behind', '', '', '', 0, 0)" >/dev/null 2>&1
    sleep 0.6
    got=$(psql -X -qAt -d postgres -c "SELECT kavrin_call('zf_plain', 'next', '', '', '', 0, 0)")
    kept=$(psql -X -qAt -d postgres -c "SELECT replies_owed IS NULL FROM kavrin_channels() WHERE channel = 'zf_plain'")
    preload=$(psql -X -qAt -d postgres -c "SHOW shared_preload_libraries")
    echo "without the preload ('$preload'): the next call got '$got', replies_owed NULL: $kept"
    [ -z "$preload" ] && [ "$got" = "left behind" ] && [ "$kept" = t ]
)
result "without the preload calls work as in 1.0 and keep no count" $?

finish
