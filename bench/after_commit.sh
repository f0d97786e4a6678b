#!/usr/bin/env bash
# Calls after commit, in one run, against their baselines:
# - writers: a per-row trigger that queues a call after commit on a channel
#   whose server takes 5 ms a reply, 1 client against 8, and the same trigger
#   calling kavrin_call (what a writer did before), 1 client against 8;
# - the time from a commit to the send, on an idle machine: each request's
#   enqueue time (its second segment, a little before its commit) against
#   the time the recording server took it, one request at a time;
# - the worker's sending rate, requests queued in one transaction, against a
#   synchronous loop in one session on the same server (pgbench, a call a
#   statement), and against a loop inside one statement.
#   after_commit.sh DB SECONDS RUNS   appends rows to $BENCH_ROWS; libpq env
#   set; SECONDS is pgbench's run time (0: 200 transactions a client instead)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
. "$here/lib.sh"

db=${1:?database}
seconds=${2:?seconds}
runs=${3:?runs}
writers=8
latency_calls=200
queued=20000
[ "$seconds" -eq 0 ] && queued=500 latency_calls=20
prefix="bench$$_ac_"            # channels of this run only

work=$(mktemp -d /tmp/zorovudi-after-commit.XXXXXX)
chmod 755 "$work"
server_pids=()
cleanup() {
    local pid
    for pid in "${server_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${server_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    rm -f /dev/shm/zorovudi"$prefix"*
    rm -rf "$work"
}
trap cleanup EXIT

as_postgres=()
[ "$(id -u)" -eq 0 ] && as_postgres=(setpriv --reuid=postgres --regid=postgres --init-groups)
start() { # channel program [option...]
    local channel=$1 program=$2 out="$work/server-$1.out"
    shift 2
    "${as_postgres[@]}" "$program" --channel "$channel" "$@" >"$out" 2>&1 &
    server_pids+=($!)
    local i
    for ((i = 0; i < 100; i++)); do
        grep -q '^ready$' "$out" 2>/dev/null && return 0
        sleep 0.05
    done
    echo "the server of channel $channel did not start:" >&2
    cat "$out" >&2
    exit 1
}
start "${prefix}slow" "$root/server/kavrin_server" --reply segment1 --delay-ms 5
start "${prefix}echo" "$root/server/kavrin_server" --reply segment1
touch "$work/received.log"
chmod 666 "$work/received.log"
start "${prefix}timed" "$root/test/tools/call_recorder" --log "$work/received.log"

sql() { psql -X -q -v ON_ERROR_STOP=1 -d "$db" "$@"; }
sql >/dev/null <<SQL
SET client_min_messages = warning;
DROP TABLE IF EXISTS bench_ac_orders, bench_ac_orders_sync;
CREATE TABLE bench_ac_orders (id bigserial PRIMARY KEY, customer integer, amount integer);
CREATE TABLE bench_ac_orders_sync (LIKE bench_ac_orders INCLUDING ALL);
CREATE FUNCTION bench_ac_queue() RETURNS trigger LANGUAGE plpgsql AS \$\$
BEGIN
    PERFORM kavrin_call_after_commit('${prefix}slow', 'ORDER', NEW.id::text, '', '', NEW.customer, NEW.amount);
    RETURN NEW;
END \$\$;
CREATE FUNCTION bench_ac_call() RETURNS trigger LANGUAGE plpgsql AS \$\$
BEGIN
    PERFORM kavrin_call('${prefix}slow', 'ORDER', NEW.id::text, '', '', NEW.customer, NEW.amount);
    RETURN NEW;
END \$\$;
CREATE TRIGGER bench_ac_queue AFTER INSERT ON bench_ac_orders FOR EACH ROW EXECUTE FUNCTION bench_ac_queue();
CREATE TRIGGER bench_ac_call AFTER INSERT ON bench_ac_orders_sync FOR EACH ROW EXECUTE FUNCTION bench_ac_call();
SQL
printf '%s\n' '\set c random(1, 100000)' 'INSERT INTO bench_ac_orders (customer, amount) VALUES (:c, 7);' \
    >"$work/queue.sql"
printf '%s\n' '\set c random(1, 100000)' 'INSERT INTO bench_ac_orders_sync (customer, amount) VALUES (:c, 7);' \
    >"$work/call.sql"
echo "SELECT kavrin_call('${prefix}echo', 'x', '', '', '', 0, 0);" >"$work/loop.sql"
printf '%s\n' "SELECT kavrin_call_after_commit('${prefix}timed', 'timed', (extract(epoch FROM clock_timestamp()) * 1000000)::bigint::text, '', '', 0, 0);" \
    '\sleep 5 ms' >"$work/timed.sql"

length=(-T "$seconds")
[ "$seconds" -eq 0 ] && length=(-t 200)
tps_of() { # script clients
    local out
    out=$(pgbench -n -M prepared -f "$work/$1" -c "$2" -j "$2" "${length[@]}" "$db" 2>&1) || { echo "$out" >&2; exit 1; }
    echo "$out" | sed -n 's/^tps = \([0-9.]*\) .*/\1/p'
}
# The queue of the writers' requests (the worker sends 200 a second of them)
# is emptied between runs, so that it does not slow the next.
empty_queue() { sql -c "TRUNCATE kavrin_after_commit_calls" >/dev/null; }

declare -A lists
for ((run = 0; run < runs; run++)); do
    lists[queue_one]+="$(tps_of queue.sql 1)"$'\n'
    empty_queue
    lists[queue_many]+="$(tps_of queue.sql "$writers")"$'\n'
    empty_queue
    lists[call_one]+="$(tps_of call.sql 1)"$'\n'
    lists[call_many]+="$(tps_of call.sql "$writers")"$'\n'

    # One request at a time, each taken before the next commits.
    : >"$work/received.log"
    pgbench -n -f "$work/timed.sql" -c 1 -t "$latency_calls" "$db" >/dev/null 2>&1
    sql -qAt -c "SELECT kavrin_call_result(max(id), '1 min') FROM kavrin_after_commit_calls" >/dev/null
    lists[latency]+="$(awk -F'\t' '$1 == "timed" { print $3 - $2 }' "$work/received.log" | median)"$'\n'

    lists[loop]+="$(tps_of loop.sql 1)"$'\n'
    lists[statement]+="$(sql -qAt <<SQL
SELECT clock_timestamp() AS started \gset
SELECT count(kavrin_call('${prefix}echo', 'x', '', '', '', 0, 0)) FROM generate_series(1, $queued) \g /dev/null
SELECT $queued / extract(epoch FROM clock_timestamp() - :'started');
SQL
)"$'\n'
    empty_queue
    # Queued in one transaction; timed from its commit to the last result.
    lists[worker]+="$(sql -qAt <<SQL
SELECT max(kavrin_call_after_commit('${prefix}echo', 'x', '', '', '', 0, 0)) AS last FROM generate_series(1, $queued) \gset
SELECT clock_timestamp() AS committed \gset
SELECT state FROM kavrin_call_result(:last, '10 min') \g /dev/null
SELECT $queued / extract(epoch FROM clock_timestamp() - :'committed');
SQL
)"$'\n'
    empty_queue
done

middle() { printf '%s' "$1" | grep -v '^$' | median; }
part="calls after commit"
call_one=$(middle "${lists[call_one]}")
call_many=$(middle "${lists[call_many]}")
queue_one=$(middle "${lists[queue_one]}")
queue_many=$(middle "${lists[queue_many]}")
row "$part" "INSERT, per-row trigger calling kavrin_call, 5 ms server, 1 client (baseline)" "$call_one" tps "1.00" "" "-"
row "$part" "the same, $writers clients" "$call_many" tps "$(ratio "$call_many" "$call_one") x 1 client" "" "-"
row "$part" "INSERT, per-row trigger queuing kavrin_call_after_commit, 5 ms server, 1 client (baseline)" "$queue_one" tps "1.00" "" "-"
r=$(ratio "$queue_many" "$queue_one")
row "$part" "the same, $writers clients" "$queue_many" tps "$r x 1 client" ">= 4" "$(at_most 4 "$r")"
latency=$(middle "${lists[latency]}")
row "$part" "commit to send, median of $latency_calls requests one at a time" "$latency" us "" "< 5000 us" \
    "$(at_most "$latency" 4999)"
loop=$(middle "${lists[loop]}")
worker=$(middle "${lists[worker]}")
statement=$(middle "${lists[statement]}")
row "$part" "kavrin_call in a loop of one session, a call a statement (baseline)" "$loop" "calls/s" "1.00" "" "-"
r=$(ratio "$worker" "$loop")
row "$part" "the worker sending $queued requests queued in one transaction" "$worker" "calls/s" "$r x the loop" ">= 0.8" \
    "$(at_most 0.8 "$r")"
row "$part" "kavrin_call in one statement over $queued rows" "$statement" "calls/s" "$(ratio "$statement" "$loop") x the loop" "" "-"
