#!/usr/bin/env bash
# kavrin_call across real processes: backends waiting on an application server
# that does not answer are ended promptly by statement_timeout, by a cancel, by
# termination and by zorovudi.call_timeout, while waiting for the reply, while
# waiting to send into a full request queue and while waiting for the channel,
# and a second session sees the wait; a call that gives up after its send
# leaves its reply to be discarded, so the next call gets its own, also when
# the server re-creates its queues in between; and backends calling on one
# channel at once each get their own reply. Runs with the test cluster's
# PGHOST/PGPORT/PGUSER.
set -uo pipefail
cd "$(dirname "$0")/../.."
. test/lib/suite.sh

app="${ZOROVUDI_TEST_WORK:?}/app-call-processes"
trap 'bash scripts/app_server.sh stop "$app"; bash scripts/app_server.sh stop "$app-recreate"' EXIT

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
    # A queue wait shows as the extension's to another session.
    local event
    event=$(sql -c "SELECT wait_event_type || '/' || wait_event FROM pg_stat_activity WHERE pid = $pid")
    local t0
    t0=$(now)
    sql -c "SELECT $how($pid)" >/dev/null
    wait $client
    local took
    took=$(since "$t0")
    echo "$name: waiting as $event, ended in $took s: $(tr '\n' ' ' <"$log")"
    [ "$event" = Extension/Extension ] && grep -q "$message" "$log" && below "$took" "$PROMPT_LIMIT" || return 1
    if [ "$how" = pg_cancel_backend ]; then grep -q '^alive$' "$log"; else sql -c "SELECT 1" >/dev/null; fi
}

interrupt_waiting cancel_reply "$CALL_SILENT" pg_cancel_backend 'canceling statement due to user request'
result "a cancel ends a wait for the reply, seen as an Extension wait, and the session serves the next query" $?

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
result "a cancel ends a wait to send into a full request queue, seen as an Extension wait" $?

t0=$(now)
out=$(sql -c "SET statement_timeout = '300ms'" -c "SELECT kavrin_call('zp_stuck', 'x', '', '', '', 0, 0)" \
          -c "SELECT 'alive'" 2>&1)
took=$(since "$t0")
echo "statement_timeout on send: $took s: $out"
grep -q 'canceling statement due to statement timeout' <<<"$out" && grep -q '^alive$' <<<"$out" \
    && below "$took" "$(awk -v l=$PROMPT_LIMIT 'BEGIN { print 0.3 + l }')"
result "statement_timeout ends a wait to send into a full request queue" $?

# zorovudi.call_timeout ends each of a call's waits with its own SQLSTATE and
# a text that names the channel, the time and the wait, and the session goes
# on. The channel wait: another call holds zp_silent's lock meanwhile.
TIMEOUT_MS=300
timeout_ends() { # channel, what the text says it waited for (extended regex)
    local t0 out took waited
    t0=$(now)
    out=$(sql -c "SET zorovudi.call_timeout = '${TIMEOUT_MS}ms'" -c '\set VERBOSITY verbose' \
              -c "SELECT kavrin_call('$1', 'x', '', '', '', 0, 0)" -c "SELECT 'alive'" 2>&1)
    took=$(since "$t0")
    echo "call_timeout, waiting $2: $took s: $(tr '\n' ' ' <<<"$out")"
    waited=$(sed -nE "s/^ERROR:  57Z01: zorovudi kavrin_call failed\. zorovudi call on channel '$1' timed out after ([0-9]+) ms waiting ($2) \$/\1/p" <<<"$out")
    [ -n "$waited" ] && [ "$waited" -ge $TIMEOUT_MS ] && grep -q '^alive$' <<<"$out" \
        && grep -q "^DETAIL:  zorovudi.call_timeout is $TIMEOUT_MS ms.$" <<<"$out" \
        && below "$took" "$(awk -v t=$TIMEOUT_MS -v l=$PROMPT_LIMIT 'BEGIN { print t / 1000 + l }')"
}
# Earlier calls on zp_silent were cancelled once sent: this one waits for their
# replies before its own.
timeout_ends zp_silent "for the replies owed to earlier calls"
result "zorovudi.call_timeout ends a wait for the reply" $?
timeout_ends zp_stuck "to send its request"
result "zorovudi.call_timeout ends a wait to send into a full request queue" $?
PGAPPNAME=timeout_holder psql -X -qAt -c "$CALL_SILENT" >/dev/null 2>&1 &
holder_client=$!
holder=$(waiting_pid timeout_holder)
timeout_ends zp_silent "for its channel"
ok=$?
sql -c "SELECT pg_cancel_backend(${holder:-0})" >/dev/null
wait $holder_client
result "zorovudi.call_timeout ends a wait for the channel's lock, which another call holds" $ok

# A call that gives up after its request was sent leaves its reply owed: the
# next call on the channel discards it and gets its own, round after round,
# with one to three calls giving up in a row. zp_owed answers after 100 ms,
# zp_owed_slow after 400 ms (time for a second session to see the wait).
start zp_owed --reply segment1 --delay-ms 100
start zp_owed_slow --reply segment1 --delay-ms 400
ROUNDS=8

# zorovudi.call_timeout, inside one statement: each give-up is counted with
# the wait it ended, which must come after the send: its reply's, or that for
# the replies of the calls that gave up before it.
out=$(sql -c "DO \$\$
DECLARE
    reply text;
    gave_up int := 0;
    after_send int := 0;
    wrong int := 0;
BEGIN
    FOR round IN 1..$ROUNDS LOOP
        FOR k IN 1..(round % 3) + 1 LOOP
            BEGIN
                PERFORM set_config('zorovudi.call_timeout', '30', true);
                PERFORM kavrin_call('zp_owed', 'gave up ' || round || '.' || k, '', '', '', 0, 0);
            EXCEPTION WHEN SQLSTATE '57Z01' THEN
                gave_up := gave_up + 1;
                IF SQLERRM LIKE '%waiting for its reply %' OR SQLERRM LIKE '%waiting for the replies owed %' THEN
                    after_send := after_send + 1;
                END IF;
            END;
        END LOOP;
        PERFORM set_config('zorovudi.call_timeout', '0', true);
        reply := kavrin_call('zp_owed', 'own ' || round, '', '', '', 0, 0);
        IF reply IS DISTINCT FROM 'own ' || round THEN
            wrong := wrong + 1;
            RAISE NOTICE 'round %: got %', round, reply;
        END IF;
    END LOOP;
    RAISE NOTICE '% gave up, % after the send, % wrong', gave_up, after_send, wrong;
END \$\$" 2>&1)
echo "owed replies after zorovudi.call_timeout, $ROUNDS rounds: $(tr '\n' ' ' <<<"$out")"
expected_give_ups=$(awk -v r=$ROUNDS 'BEGIN { for (i = 1; i <= r; i++) n += i % 3 + 1; print n }')
grep -q "NOTICE:  $expected_give_ups gave up, $expected_give_ups after the send, 0 wrong" <<<"$out"
result "after calls that zorovudi.call_timeout ended once sent, the next call gets its own reply, $ROUNDS rounds" $?

# statement_timeout, a statement a call.
script=""
for round in $(seq $ROUNDS); do
    for k in $(seq $((round % 3 + 1))); do
        script+="SET statement_timeout = '30ms';
SELECT kavrin_call('zp_owed', 'gave up $round.$k', '', '', '', 0, 0);
RESET statement_timeout;
"
    done
    script+="SELECT kavrin_call('zp_owed', 'own $round', '', '', '', 0, 0) = 'own $round';
"
done
out=$(sql <<<"$script" 2>&1)
own=$(grep -c '^t$' <<<"$out")
cancelled=$(grep -c 'canceling statement due to statement timeout' <<<"$out")
echo "owed replies after statement_timeout: $cancelled calls cancelled, $own of $ROUNDS own replies"
[ "$own" -eq $ROUNDS ] && [ "$cancelled" -eq "$expected_give_ups" ]
result "after calls that statement_timeout cancelled once sent, the next call gets its own reply, $ROUNDS rounds" $?

# pg_cancel_backend from a second session, once the call shows its queue wait
# (its request is sent at once: the queue has room).
extension_wait_pid() { # application name
    local pid
    for _ in $(seq 200); do
        pid=$(sql -c "SELECT pid FROM pg_stat_activity WHERE application_name = '$1' AND wait_event_type = 'Extension'")
        [ -n "$pid" ] && { sleep 0.05; echo "$pid"; return 0; }
        sleep 0.02
    done
    return 1
}
own=0
cancelled=0
for round in $(seq 4); do
    for k in $(seq $((round % 3 + 1))); do
        PGAPPNAME=owed_victim psql -X -qAt -c "SELECT kavrin_call('zp_owed_slow', 'cancelled $round.$k', '', '', '', 0, 0)" \
            >"$app/owed_victim.log" 2>&1 &
        victim=$!
        pid=$(extension_wait_pid owed_victim)
        sql -c "SELECT pg_cancel_backend(${pid:-0})" >/dev/null
        wait $victim
        grep -q 'canceling statement due to user request' "$app/owed_victim.log" && cancelled=$((cancelled + 1))
    done
    [ "$(sql -c "SELECT kavrin_call('zp_owed_slow', 'own $round', '', '', '', 0, 0)")" = "own $round" ] && own=$((own + 1))
done
owed=$(sql -c "SELECT replies_owed FROM kavrin_channels() WHERE channel = 'zp_owed_slow'")
echo "owed replies after pg_cancel_backend: $cancelled of 8 calls cancelled, $own of 4 own replies, $owed owed at the end"
[ $cancelled -eq 8 ] && [ $own -eq 4 ] && [ "$owed" = 0 ]
result "after calls cancelled by another session once sent, the next call gets its own reply, 4 rounds" $?

# The server re-creates its queues between a call cancelled after its send
# and the next call: nothing is owed on the new queues, so the next call
# takes its own reply at once instead of waiting for one to discard.
recreate="${app}-recreate"
bash scripts/app_server.sh start "$recreate" zp_recreate --reply segment1 --delay-ms 600000
PGAPPNAME=recreate_victim psql -X -qAt -c "SELECT kavrin_call('zp_recreate', 'lost', '', '', '', 0, 0)" >/dev/null 2>&1 &
victim=$!
pid=$(waiting_pid recreate_victim)
sql -c "SELECT pg_cancel_backend(${pid:-0})" >/dev/null
wait $victim
before=$(sql -c "SELECT replies_owed FROM kavrin_channels() WHERE channel = 'zp_recreate'")
bash scripts/app_server.sh stop "$recreate"
bash scripts/app_server.sh start "$recreate" zp_recreate --reply segment1
t0=$(now)
out=$(sql -c "SET zorovudi.call_timeout = '5s'" -c "SELECT kavrin_call('zp_recreate', 'after', '', '', '', 0, 0)" 2>&1)
took=$(since "$t0")
after=$(sql -c "SELECT replies_owed FROM kavrin_channels() WHERE channel = 'zp_recreate'")
bash scripts/app_server.sh stop "$recreate"
echo "queues re-created after a cancelled call: owed $before before, $after after; next call in $took s: $out"
[ "$before" = 1 ] && [ "$after" = 0 ] && [ "$out" = after ] && below "$took" "$PROMPT_LIMIT"
result "a server that re-creates its queues after a cancelled call answers the next call at once" $?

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
