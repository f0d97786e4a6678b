#!/usr/bin/env bash
# kavrin_call across real processes: backends waiting on an application server
# that does not answer are ended promptly by statement_timeout, by a cancel and
# by termination, while waiting for the reply and while waiting to send into a
# full request queue; and backends calling on one channel at once each get
# their own reply. Runs with the test cluster's PGHOST/PGPORT/PGUSER.
set -uo pipefail
cd "$(dirname "$0")/../.."
. test/lib/suite.sh

app="${ZOROVUDI_TEST_WORK:?}/app-call-processes"
trap 'bash scripts/app_server.sh stop "$app"' EXIT

# How long an interrupted call may take to end, in seconds.
PROMPT_LIMIT=1.0


# Waits until the session named $1 is inside kavrin_call, and prints its pid.
waiting_pid() {
    for _ in $(seq 200); do
        pid=$(sql -c "SELECT pid FROM pg_stat_activity WHERE application_name = '$1'
                      AND state = 'active' AND query LIKE '%kavrin_call%'")
        [ -n "$pid" ] && { sleep 0.3; echo "$pid"; return 0; }
        sleep 0.05
    done
    return 1
}

start() { bash scripts/app_server.sh start "$app" "$@"; }
start zp_silent --reply silent
start zp_tokens --reply segment1 --delay-ms 2
# Takes one request, then sleeps: its one-message request queue fills up.
start zp_stuck --reply segment1 --max-messages 1 --delay-ms 600000

CALL_SILENT="SELECT kavrin_call('zp_silent', 'x', '', '', '', 0, 0)"

# statement_timeout ends the wait for a reply, and the session goes on.
t0=$(now)
out=$(sql -c "SET statement_timeout = '300ms'" -c "$CALL_SILENT" -c "SELECT 'alive'" 2>&1)
took=$(since "$t0")
echo "statement_timeout: $took s: $out"
grep -q 'canceling statement due to statement timeout' <<<"$out" && grep -q '^alive$' <<<"$out" \
    && below "$took" "$(awk -v l=$PROMPT_LIMIT 'BEGIN { print 0.3 + l }')"
result "statement_timeout ends a wait for the reply" $?

# A cancel or a termination of a session inside kavrin_call; $1 = what to send.
interrupt_waiting() { # name, sql to wait in, pg_cancel_backend|pg_terminate_backend, expected message
    local name=$1 query=$2 how=$3 message=$4
    local log="$app/$name.log"
    PGAPPNAME=$name psql -X -qAt -c "$query" -c "SELECT 'alive'" >"$log" 2>&1 &
    local client=$!
    local pid
    pid=$(waiting_pid "$name") || { kill $client; echo "$name never waited"; return 1; }
    local t0
    t0=$(now)
    sql -c "SELECT $how($pid)" >/dev/null
    wait $client
    local took
    took=$(since "$t0")
    echo "$name: $took s: $(tr '\n' ' ' <"$log")"
    grep -q "$message" "$log" && below "$took" "$PROMPT_LIMIT" || return 1
    if [ "$how" = pg_cancel_backend ]; then grep -q '^alive$' "$log"; else sql -c "SELECT 1" >/dev/null; fi
}

interrupt_waiting cancel_reply "$CALL_SILENT" pg_cancel_backend 'canceling statement due to user request'
result "a cancel ends a wait for the reply, and the session serves the next query" $?

interrupt_waiting terminate_reply "$CALL_SILENT" pg_terminate_backend 'terminating connection due to administrator command'
result "a termination ends a wait for the reply, and the server takes new sessions" $?

# A second call on a channel waits for the first one's lock, and a cancel ends
# that wait too; the lock shows in pg_locks as an advisory lock of class 3.
PGAPPNAME=lock_holder psql -X -qAt -c "$CALL_SILENT" >"$app/lock_holder.log" 2>&1 &
holder_client=$!
holder=$(waiting_pid lock_holder)
PGAPPNAME=lock_waiter psql -X -qAt -c "$CALL_SILENT" -c "SELECT 'alive'" >"$app/lock_waiter.log" 2>&1 &
waiter_client=$!
waiter=$(waiting_pid lock_waiter)
waits=$(sql -c "SELECT wait_event_type || '/' || wait_event FROM pg_stat_activity WHERE pid = ${waiter:-0}")
locks=$(sql -c "SELECT string_agg(DISTINCT objsubid || ':' || granted, ',') FROM pg_locks
                WHERE locktype = 'advisory' AND pid IN (${holder:-0}, ${waiter:-0})")
t0=$(now)
sql -c "SELECT pg_cancel_backend(${waiter:-0})" >/dev/null
wait $waiter_client
took=$(since "$t0")
sql -c "SELECT pg_cancel_backend(${holder:-0})" >/dev/null
wait $holder_client
echo "lock wait: $waits, locks $locks, cancelled in $took s: $(tr '\n' ' ' <"$app/lock_waiter.log")"
[ "$waits" = Lock/advisory ] && [ "$locks" = "3:false,3:true" ] && below "$took" "$PROMPT_LIMIT" \
    && grep -q 'canceling statement due to user request' "$app/lock_waiter.log" && grep -q '^alive$' "$app/lock_waiter.log"
result "a call waiting for another's lock on its channel ends on a cancel" $?

# Fill zp_stuck's request queue: the server holds the first request, the
# second waits in the queue, so the third cannot be sent.
for _ in 1 2; do
    sql -c "SET statement_timeout = '300ms'" -c "SELECT kavrin_call('zp_stuck', 'x', '', '', '', 0, 0)" >/dev/null 2>&1
done
interrupt_waiting cancel_send "SELECT kavrin_call('zp_stuck', 'x', '', '', '', 0, 0)" pg_cancel_backend \
    'canceling statement due to user request'
result "a cancel ends a wait to send into a full request queue" $?

t0=$(now)
out=$(sql -c "SET statement_timeout = '300ms'" -c "SELECT kavrin_call('zp_stuck', 'x', '', '', '', 0, 0)" \
          -c "SELECT 'alive'" 2>&1)
took=$(since "$t0")
echo "statement_timeout on send: $took s: $out"
grep -q 'canceling statement due to statement timeout' <<<"$out" && grep -q '^alive$' <<<"$out" \
    && below "$took" "$(awk -v l=$PROMPT_LIMIT 'BEGIN { print 0.3 + l }')"
result "statement_timeout ends a wait to send into a full request queue" $?

# Eight backends on one channel at once: each checks every reply against the
# token it sent.
CLIENTS=8
CALLS=25
for c in $(seq $CLIENTS); do
    sql -c "SELECT count(*) FILTER (WHERE kavrin_call('zp_tokens', t, '', '', '', $c, 0) <> t) || ' wrong of ' || count(*)
            FROM (SELECT 'client $c call ' || g AS t FROM generate_series(1, $CALLS) AS g) s" \
        >"$app/tokens-$c.log" 2>&1 &
done
wait
good=$(cat "$app"/tokens-*.log | grep -c "^0 wrong of $CALLS$")
cat "$app"/tokens-*.log | sort | uniq -c
[ "$good" -eq $CLIENTS ]
result "$CLIENTS backends calling on one channel at once each get their own replies" $?

finish
