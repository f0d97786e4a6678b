#!/usr/bin/env bash
# pgbench with many clients for a bounded time: the extractors over a table,
# kavrin_call with one channel per client, kavrin_call with every client on
# one channel, and the same with calls that give up mixed in (timeouts in
# pgbench, cancels by another session and statement timeouts beside it). Each
# run must end with no error, no wrong part or reply, and backends whose
# private resident memory stays flat. Last, a reply left by a cancelled call
# must be discarded, and a reply that nobody owes must be caught, which shows
# the reply check at work.
# Runs with the test cluster's PGHOST/PGPORT/PGUSER/PGDATABASE.
set -uo pipefail
cd "$(dirname "$0")/../.."
. test/lib/suite.sh

work="${ZOROVUDI_TEST_WORK:?}/load"
app="$work/app"
mkdir -p "$work"
trap 'bash scripts/app_server.sh stop "$app"' EXIT

CLIENTS=32
THREADS=8
ROWS=4000
# Seconds each run lasts; memory is read from EARLY seconds in and from LATE
# seconds before the end, SAMPLES times 0.1 s apart each time.
SECONDS_PER_RUN=${ZOROVUDI_LOAD_SECONDS:-10}
EARLY=2
LATE=2
SAMPLES=5
# Allowed growth of one backend's RssAnon between the two readings, in kB.
# Measured: at most about 110 kB in the extractor run (the heap settling, in
# both directions), 0 kB in the call runs. 512 kB is five times that, and at
# the rates seen here (some 450,000 extractions, 5,000 calls on a channel each
# or 700 on one channel per backend between the readings) a leak of 2 bytes
# per extraction, 100 bytes per call or 1 kB per call on one channel
# crosses it.
RSS_GROWTH_LIMIT_KB=512
# Queue names are machine-wide: the suite's pid keeps two runs at once apart.
CHANNEL="zl$$"
QUEUE_OPTIONS="--reply segment1 --max-messages 4 --request-size 4096 --reply-size 4096"


# The pids of the pgbench backends. They stay the same for a whole run, so the
# late reading needs no query, which would be slow to connect under load.
pgbench_pids() {
    sql -c "SELECT pid FROM pg_stat_activity WHERE application_name = 'pgbench' AND backend_type = 'client backend'"
}

# "pid kB" of RssAnon for each pid given that is still alive: the least of
# SAMPLES readings 0.1 s apart, so that what a query in flight holds for the
# moment does not count as growth.
backend_rss() { # pids...
    local files=()
    local pid
    for pid in "$@"; do files+=("/proc/$pid/status"); done
    [ ${#files[@]} -gt 0 ] || return 0
    for _ in $(seq $SAMPLES); do
        awk '/^RssAnon:/ { split(FILENAME, p, "/"); print p[3], $2 }' "${files[@]}" 2>/dev/null
        sleep 0.1
    done | awk '!($1 in least) || $2 < least[$1] { least[$1] = $2 } END { for (p in least) print p, least[p] }'
}

# Sleeps until $2 seconds after the moment $1 (date +%s.%N).
sleep_until() { # start, seconds
    local left
    left=$(awk -v s="$1" -v d="$2" -v n="$(date +%s.%N)" 'BEGIN { l = s + d - n; printf "%.3f", (l > 0 ? l : 0) }')
    sleep "$left"
}

# Compares two backend_rss readings: prints the figures, fails unless every
# client's backend is in both and none grew by more than the limit.
rss_flat() { # early file, late file
    awk -v clients=$CLIENTS -v limit=$RSS_GROWTH_LIMIT_KB '
        NR == FNR { early[$1] = $2; next }
        $1 in early {
            n++; grow = $2 - early[$1]
            s0 += early[$1]; s1 += $2
            if (n == 1 || grow > most) { most = grow; who = $1 }
            if (n == 1 || early[$1] < lo0) lo0 = early[$1]; if (n == 1 || early[$1] > hi0) hi0 = early[$1]
            if (n == 1 || $2 < lo1) lo1 = $2; if (n == 1 || $2 > hi1) hi1 = $2
        }
        END {
            if (n == 0) { print "memory: no backend read in both readings"; exit 1 }
            printf "memory: %d backends, RssAnon early %d..%d kB (mean %d), at the end %d..%d kB (mean %d), " \
                   "most growth %d kB (pid %s), limit %d kB\n", n, lo0, hi0, s0 / n, lo1, hi1, s1 / n, most, who, limit
            exit !(n == clients && most <= limit)
        }' "$1" "$2"
}

# Runs pgbench with the script and variables for SECONDS_PER_RUN and reads the
# backends' memory during it; succeeds when the run had no error, no
# mismatch recorded under the tag and flat memory.
load_run() { # name, mismatch tag (LIKE pattern), script, pgbench -D options...
    local name=$1 tag=$2 script=$3
    shift 3
    local log="$work/$name.pgbench.log"
    sql -c "DELETE FROM load_mismatches WHERE what LIKE '$tag'"
    local start pids
    start=$(date +%s.%N)
    pgbench -n -c $CLIENTS -j $THREADS -T "$SECONDS_PER_RUN" "$@" -f "$script" >"$log" 2>&1 &
    local bench=$!
    sleep_until "$start" $EARLY
    pids=$(pgbench_pids)
    # shellcheck disable=SC2086
    backend_rss $pids >"$work/$name.rss-early"
    sleep_until "$start" $((SECONDS_PER_RUN - LATE))
    # shellcheck disable=SC2086
    backend_rss $pids >"$work/$name.rss-late"
    wait $bench
    local rc=$?
    local processed tps failures aborted wrong
    processed=$(sed -n 's/^number of transactions actually processed: \([0-9]*\).*/\1/p' "$log")
    tps=$(sed -n 's/^tps = \([0-9.]*\) .*/\1/p' "$log")
    failures=$(sed -n 's/^number of failed transactions: \([0-9]*\).*/\1/p' "$log")
    aborted=$(grep -c 'client [0-9]* script [0-9]* aborted' "$log")
    wrong=$(sql -c "SELECT count(*) FROM load_mismatches WHERE what LIKE '$tag'")
    echo "$name: $CLIENTS clients, ${SECONDS_PER_RUN} s: ${processed:-?} transactions, ${tps:-?} tps," \
         "failed ${failures:-?}, aborted clients $aborted, mismatches $wrong, pgbench exit $rc"
    grep -E 'error|ERROR' "$log" | sort | uniq -c | head -5
    sql -c "SELECT what, client, left(expected, 60), left(got, 60) FROM load_mismatches WHERE what LIKE '$tag' LIMIT 3"
    local memory=0
    rss_flat "$work/$name.rss-early" "$work/$name.rss-late" || memory=1
    [ "$rc" -eq 0 ] && [ "${failures:-1}" -eq 0 ] && [ "$aborted" -eq 0 ] && [ "${processed:-0}" -gt 0 ] \
        && [ "$wrong" -eq 0 ] && [ $memory -eq 0 ]
}

if [ "$SECONDS_PER_RUN" -lt $((EARLY + LATE + 1)) ]; then
    echo "ZOROVUDI_LOAD_SECONDS must be at least $((EARLY + LATE + 1))"
    echo "0 passed, 1 failed"
    exit 1
fi

psql -X -q -v ON_ERROR_STOP=1 -v rows=$ROWS -f test/load/records.sql \
    || { echo "the load table could not be made"; echo "0 passed, 1 failed"; exit 1; }

load_run extract 'extract %' test/load/extract.pgbench -D rows=$ROWS
result "$CLIENTS clients extracting text, text2, bytea, date, time and date-time parts from text and bytea records: no error, no wrong part, flat memory" $?

started=0
for c in $(seq 0 $((CLIENTS - 1))); do
    # shellcheck disable=SC2086
    bash scripts/app_server.sh start "$app" "${CHANNEL}_c$c" $QUEUE_OPTIONS || started=1
done
# shellcheck disable=SC2086
bash scripts/app_server.sh start "$app" "${CHANNEL}_all" $QUEUE_OPTIONS || started=1
if [ $started -eq 0 ]; then
    load_run call_per_client "${CHANNEL}_c%" test/load/call.pgbench -D channel="${CHANNEL}_c" -D per_client=1
    result "$CLIENTS clients calling on a channel each: no error, every reply its own, flat memory" $?
    load_run call_one_channel "${CHANNEL}_all" test/load/call.pgbench -D channel="${CHANNEL}_all" -D per_client=0
    result "$CLIENTS clients calling on one channel: no error, every reply its own, flat memory" $?
else
    result "the application servers for the call runs start" 1
fi

# Calls that give up on one channel while 32 clients call on it: a quarter of
# the pgbench transactions give up after 1 to 40 ms (zorovudi.call_timeout);
# beside pgbench, sessions of their own are cancelled by another session
# while they wait in a queue, and others run under a random statement_timeout.
# Every reply taken must still be its caller's own, and the channel must end
# with nothing owed once one more call has been answered.
VICTIMS=2
victims_run() { # channel, seconds; counts into $work/victims.*
    local channel=$1 seconds=$2
    local deadline
    deadline=$(awk -v s="$(date +%s.%N)" -v d="$seconds" 'BEGIN { printf "%.3f", s + d }')
    local pids=()
    for v in $(seq $VICTIMS); do
        # Cancelled while they wait: each call checks its reply.
        (
            while below "$(date +%s.%N)" "$deadline"; do
                PGAPPNAME=zl_victim psql -X -q -c "DO \$\$
DECLARE reply text; token text; n int := 0;
BEGIN
    WHILE extract(epoch FROM clock_timestamp()) < $deadline LOOP
        n := n + 1;
        token := 'v$v:' || n || ':' || random();
        BEGIN
            reply := kavrin_call('$channel', token, '', '', '', 0, 0);
            IF reply IS DISTINCT FROM token THEN
                INSERT INTO load_mismatches VALUES ('$channel', -$v, token, reply);
            END IF;
        EXCEPTION WHEN query_canceled THEN
            PERFORM nextval('load_cancelled');
        END;
    END LOOP;
END \$\$" >/dev/null 2>&1
            done
        ) &
        pids+=($!)
        # Under statement_timeout: each statement checks its reply.
        (
            n=0
            while below "$(date +%s.%N)" "$deadline"; do
                script=""
                for _ in $(seq 50); do
                    n=$((n + 1))
                    script+="SET statement_timeout = '$((RANDOM % 40 + 1))ms';
SELECT kavrin_call('$channel', 's$v:$n', '', '', '', 0, 0) = 's$v:$n';
"
                done
                psql -X -qAt <<<"$script" 2>&1
            done >"$work/victims.timeout-$v"
        ) &
        pids+=($!)
    done
    # The canceller, one session: every 5 ms, one of the victims waiting in a
    # queue, at random (the activity it reads is cached for a transaction
    # unless cleared).
    sql -c "DO \$\$
BEGIN
    WHILE extract(epoch FROM clock_timestamp()) < $deadline LOOP
        PERFORM pg_stat_clear_snapshot();
        PERFORM pg_cancel_backend(pid) FROM pg_stat_activity
        WHERE application_name = 'zl_victim' AND wait_event_type = 'Extension' ORDER BY random() LIMIT 1;
        PERFORM pg_sleep(0.005);
    END LOOP;
END \$\$" >/dev/null 2>&1 &
    pids+=($!)
    wait "${pids[@]}"
}

giving_up_run() {
    local channel="${CHANNEL}_giving_up"
    # shellcheck disable=SC2086
    bash scripts/app_server.sh start "$app" "$channel" $QUEUE_OPTIONS --delay-ms 1 || return 1
    psql -X -q -v ON_ERROR_STOP=1 -f test/load/giving_up.sql || return 1
    victims_run "$channel" "$SECONDS_PER_RUN" &
    local victims=$!
    load_run call_giving_up "$channel" test/load/call.pgbench@3 -f test/load/call_giving_up.pgbench@1 \
        -D channel="$channel" -D per_client=0
    local ok=$?
    wait $victims
    local gave_up cancelled timed_out wrong_timed
    gave_up=$(sql -c "SELECT last_value - 1 + is_called::int FROM load_gave_up")
    cancelled=$(sql -c "SELECT last_value - 1 + is_called::int FROM load_cancelled")
    timed_out=$(cat "$work"/victims.timeout-* | grep -c 'canceling statement due to statement timeout')
    wrong_timed=$(cat "$work"/victims.timeout-* | grep -c '^f$')
    local last owed
    last=$(sql -c "SELECT kavrin_call('$channel', 'last', '', '', '', 0, 0)")
    owed=$(sql -c "SELECT replies_owed FROM kavrin_channels() WHERE channel = '$channel'")
    echo "giving up: $gave_up timeouts in pgbench, $cancelled cancels and $timed_out statement timeouts beside it," \
         "$wrong_timed wrong replies under statement_timeout; then '$last', $owed owed"
    [ $ok -eq 0 ] && [ "$gave_up" -gt 0 ] && [ "$cancelled" -gt 0 ] && [ "$timed_out" -gt 0 ] \
        && [ "$wrong_timed" -eq 0 ] && [ "$last" = last ] && [ "$owed" = 0 ]
}
if [ $started -eq 0 ]; then
    giving_up_run
    result "$CLIENTS clients on one channel with timeouts, cancels and statement timeouts mixed in: no error, every reply its own, flat memory" $?
fi

# A call cancelled before its reply comes leaves that reply owed: the next
# call on the channel discards it and gets its own.
stale_discarded() {
    # shellcheck disable=SC2086
    bash scripts/app_server.sh start "$app" "${CHANNEL}_stale" $QUEUE_OPTIONS --delay-ms 300 || return 1
    sql -c "SET statement_timeout = '50ms'" -c "SELECT kavrin_call('${CHANNEL}_stale', 'stale', '', '', '', 0, 0)" \
        >/dev/null 2>&1
    sleep 0.6
    local log="$work/stale.pgbench.log"
    pgbench -n -c 1 -t 1 -D channel="${CHANNEL}_stale" -D per_client=0 -f test/load/call.pgbench >"$log" 2>&1
    local rc=$?
    local wrong
    wrong=$(sql -c "SELECT count(*) FROM load_mismatches WHERE what = '${CHANNEL}_stale'")
    echo "reply left by a cancelled call: pgbench exit $rc, mismatches $wrong"
    [ "$rc" -eq 0 ] && [ "$wrong" -eq 0 ]
}
stale_discarded
result "a reply left by a cancelled call is discarded: the next call gets its own" $?

# A reply that nobody owes, put on the response queue from outside, is taken
# by the next call as its own: the check must see it.
foreign_caught() {
    # shellcheck disable=SC2086
    bash scripts/app_server.sh start "$app" "${CHANNEL}_foreign" $QUEUE_OPTIONS || return 1
    local as_server=()
    [ "$(id -u)" -eq 0 ] && as_server=(setpriv --reuid=postgres --regid=postgres --init-groups)
    "${as_server[@]}" test/tools/queue_tool post "response${CHANNEL}_foreign" foreign || return 1
    local log="$work/foreign.pgbench.log"
    pgbench -n -c 1 -t 1 -D channel="${CHANNEL}_foreign" -D per_client=0 -f test/load/call.pgbench >"$log" 2>&1
    local rc=$?
    local got
    got=$(sql -c "SELECT got FROM load_mismatches WHERE what = '${CHANNEL}_foreign'")
    echo "foreign reply: pgbench exit $rc, reply taken: '$got'"
    [ "$rc" -ne 0 ] && grep -q 'division by zero' "$log" && [ "$got" = foreign ]
}
foreign_caught
result "a reply that nobody owes fails the run as a mismatch" $?

finish
