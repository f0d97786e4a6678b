#!/usr/bin/env bash
# pgbench with many clients for a bounded time: the extractors over a table,
# kavrin_call with one channel per client, and kavrin_call with every client
# on one channel. Each run must end with no error, no wrong part or reply, and
# backends whose private resident memory stays flat. Last, a stale reply left
# by a cancelled call must be caught, which shows the reply check at work.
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

# A call cancelled before its reply comes leaves that reply on the response
# queue, where the next call on the channel takes it: the check must see it.
stale_caught() {
    # shellcheck disable=SC2086
    bash scripts/app_server.sh start "$app" "${CHANNEL}_stale" $QUEUE_OPTIONS --delay-ms 300 || return 1
    sql -c "SET statement_timeout = '50ms'" -c "SELECT kavrin_call('${CHANNEL}_stale', 'stale', '', '', '', 0, 0)" \
        >/dev/null 2>&1
    sleep 0.6
    local log="$work/stale.pgbench.log"
    pgbench -n -c 1 -t 1 -D channel="${CHANNEL}_stale" -D per_client=0 -f test/load/call.pgbench >"$log" 2>&1
    local rc=$?
    local got
    got=$(sql -c "SELECT got FROM load_mismatches WHERE what = '${CHANNEL}_stale'")
    echo "stale reply: pgbench exit $rc, reply taken: '$got'"
    [ "$rc" -ne 0 ] && grep -q 'division by zero' "$log" && [ "$got" = stale ]
}
stale_caught
result "a stale reply left by a cancelled call fails the run as a mismatch" $?

finish
