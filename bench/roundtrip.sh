#!/usr/bin/env bash
# The round trip: a raw ping-pong over a channel's queues against
# SELECT kavrin_call(...) through pgbench with the reference server echoing,
# and SELECT 1 through pgbench as the cost of a statement without the call.
# Version 1.0's round trip (bench/baseline), in the ping-pong and as a module
# of its own loaded into the database, and version 1.1's module, built from
# the tree's history, are measured in the same run: what a call adds now is
# compared with what it added then. Servers that take 1 ms and 10 ms to
# answer show how late a waiting call sees a reply.
#   roundtrip.sh DB SECONDS RUNS ITERATIONS   appends rows to $BENCH_ROWS;
#   libpq env set; SECONDS is pgbench's run time (0: 200 transactions a
#   client instead), ITERATIONS the ping-pong's round trips.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
. "$here/lib.sh"

db=${1:?database}
seconds=${2:?seconds}
runs=${3:?runs}
iterations=${4:?iterations}

cores=$(nproc)
shared_clients=4                 # several clients on one channel
[ "$shared_clients" -gt "$cores" ] && shared_clients=$cores
# The arguments of every call, in the ping-pong and in SQL alike. The echoed
# request holds zero bytes, so SQL calls the bytea form.
segments=("segment one" "segment two" "segment three" "segment four")
integers=(1 2)
prefix="bench$$_"                # channels of this run only

work=$(mktemp -d /tmp/zorovudi-roundtrip.XXXXXX)
chmod 755 "$work"
server_pids=()
cleanup() {
    local pid
    for pid in "${server_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
    for pid in "${server_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
    # The channels' files outlive the calls.
    rm -f /dev/shm/zorovudi"$prefix"*
    rm -rf "$work"
}
trap cleanup EXIT

# Servers run as postgres so that the backends may open their queues;
# setpriv execs, so $! is the server itself.
as_postgres=()
[ "$(id -u)" -eq 0 ] && as_postgres=(setpriv --reuid=postgres --regid=postgres --init-groups)

start_server() { # channel [option...]
    local out="$work/server-$1.out"
    "${as_postgres[@]}" "$root/server/kavrin_server" --channel "$@" --reply echo >"$out" 2>&1 &
    server_pids+=($!)
    local i
    for ((i = 0; i < 100; i++)); do
        grep -q '^ready$' "$out" 2>/dev/null && return 0
        sleep 0.05
    done
    echo "kavrin_server for channel $1 did not start:" >&2
    cat "$out" >&2
    exit 1
}

# The earlier versions' calls keep no count of owed replies that this one
# knows, so they call on channels of their own (old_...): the same servers,
# the same queues.
for ((c = 0; c < cores; c++)); do start_server "$prefix$c"; start_server "${prefix}old_$c"; done
# The raw ping-pong and 1.0's send outside the calls' count of owed replies:
# on a channel no call uses; the module's ping-pong, which keeps the count,
# on one of its own.
start_server "${prefix}pingpong"
start_server "${prefix}pingpong_module"
# One client rotating over this many channels, each call on another one.
rotation=40
for ((c = 0; c < rotation; c++)); do start_server "${prefix}rot$c"; done
slow_delays=(1 10)
for d in "${slow_delays[@]}"; do
    start_server "${prefix}slow$d" --delay-ms "$d"
    start_server "${prefix}old_slow$d" --delay-ms "$d"
done

# Version 1.0's kavrin_call, loaded by path from a copy the server can read;
# built afresh, since objects built for another server would not load.
make -s -C "$here/baseline" clean >/dev/null
make -s -C "$here/baseline" >/dev/null
cp "$here/baseline/zorovudi_call_1_0.so" "$work/"
chmod 755 "$work/zorovudi_call_1_0.so"
psql -X -q -v ON_ERROR_STOP=1 -d "$db" -c "CREATE OR REPLACE FUNCTION kavrin_call_1_0(text, bytea, bytea, bytea, bytea, integer, integer)
    RETURNS bytea AS '$work/zorovudi_call_1_0.so', 'kavrin_call_1_0_bytea' LANGUAGE C STRICT VOLATILE"

quote() { printf "'%s'" "${1//\'/\'\'}"; }
args="$(quote "${segments[0]}")::bytea, $(quote "${segments[1]}")::bytea, $(quote "${segments[2]}")::bytea, $(quote "${segments[3]}")::bytea, ${integers[0]}, ${integers[1]}"
echo "SELECT 1;" >"$work/select1.sql"
echo "SELECT kavrin_call('$prefix' || :client_id, $args);" >"$work/call_own_channel.sql"
echo "SELECT kavrin_call_1_0('${prefix}old_' || :client_id, $args);" >"$work/call_1_0_own_channel.sql"
echo "SELECT kavrin_call('${prefix}0', $args);" >"$work/call_one_channel.sql"
printf '%s\n' "\\set c random(0, $((rotation - 1)))" "SELECT kavrin_call('${prefix}rot' || :c, $args);" \
    >"$work/call_rotation.sql"
echo "SELECT kavrin_call_1_0('${prefix}old_0', $args);" >"$work/call_1_0_one_channel.sql"

# Version 1.1's kavrin_call, the same way.
v1_1=$(bash "$here/baseline/build_1_1.sh" "$work/v1_1")
chmod -R a+rX "$work/v1_1"
psql -X -q -v ON_ERROR_STOP=1 -d "$db" -c "CREATE OR REPLACE FUNCTION kavrin_call_1_1(text, bytea, bytea, bytea, bytea, integer, integer)
    RETURNS bytea AS '$v1_1', 'kavrin_call_bytea' LANGUAGE C STRICT VOLATILE"
echo "SELECT kavrin_call_1_1('${prefix}old_' || :client_id, $args);" >"$work/call_1_1_own_channel.sql"
echo "SELECT kavrin_call_1_1('${prefix}old_0', $args);" >"$work/call_1_1_one_channel.sql"
for d in "${slow_delays[@]}"; do
    echo "SELECT kavrin_call('${prefix}slow$d', $args);" >"$work/call_slow$d.sql"
    echo "SELECT kavrin_call_1_1('${prefix}old_slow$d', $args);" >"$work/call_1_1_slow$d.sql"
done

# One pgbench run; its "latency average" (µs) and "tps" are added to the
# key's lists.
declare -A latencies rates
length=(-T "$seconds")
[ "$seconds" -eq 0 ] && length=(-t 200)
bench_once() { # key script clients
    local out
    out=$(pgbench -n -M prepared -f "$work/$2" -c "$3" -j "$3" "${length[@]}" "$db" 2>&1) \
        || { echo "$out" >&2; exit 1; }
    latencies[$1]+="$(echo "$out" | sed -n 's/^latency average = \([0-9.]*\) ms$/\1/p' | awk '{ print $1 * 1000 }')"$'\n'
    rates[$1]+="$(echo "$out" | sed -n 's/^tps = \([0-9.]*\) .*/\1/p')"$'\n'
}

pingpong_once() { # mode
    local channel="${prefix}pingpong"
    [ "$1" = mqcall ] && channel="${prefix}pingpong_module"
    "${as_postgres[@]}" "$here/build/queue_pingpong" --channel "$channel" --iterations "$iterations" --mode "$1" \
        "${segments[@]}" "${integers[@]}"
}

# The measurements take turns, run after run, so that a passing load on the
# machine falls on all of them alike.
raw_runs=""
module_runs=""
module_1_0_runs=""
for ((run = 0; run < runs; run++)); do
    raw_runs+="$(pingpong_once held)"$'\n'
    module_1_0_runs+="$(pingpong_once mqcall_1_0)"$'\n'
    module_runs+="$(pingpong_once mqcall)"$'\n'
    bench_once select1_one select1.sql 1
    bench_once call_1_0_one call_1_0_own_channel.sql 1
    bench_once call_1_1_one call_1_1_own_channel.sql 1
    bench_once call_one call_own_channel.sql 1
    bench_once call_rotation call_rotation.sql 1
    bench_once select1_all select1.sql "$cores"
    bench_once call_1_0_all call_1_0_own_channel.sql "$cores"
    bench_once call_1_1_all call_1_1_own_channel.sql "$cores"
    bench_once call_all call_own_channel.sql "$cores"
    bench_once select1_shared select1.sql "$shared_clients"
    bench_once call_1_0_shared call_1_0_one_channel.sql "$shared_clients"
    bench_once call_1_1_shared call_1_1_one_channel.sql "$shared_clients"
    bench_once call_shared call_one_channel.sql "$shared_clients"
    for d in "${slow_delays[@]}"; do
        bench_once "call_1_1_slow$d" "call_1_1_slow$d.sql" 1
        bench_once "call_slow$d" "call_slow$d.sql" 1
    done
done

middle() { printf '%s' "$1" | grep -v '^$' | median; }
raw=$(middle "$raw_runs")
module_trip=$(middle "$module_runs")
module_1_0_trip=$(middle "$module_1_0_runs")
declare -A latency tps
for key in "${!latencies[@]}"; do
    latency[$key]=$(middle "${latencies[$key]}")
    tps[$key]=$(middle "${rates[$key]}")
done

part="round trip"
row "$part" "raw ping-pong, queues held open (baseline)" "$raw" us "1.00" "" "-"
row "$part" "ping-pong through 1.0's mqCall (the library's timed waits)" "$module_1_0_trip" us "$(ratio "$module_1_0_trip" "$raw") x raw" "" "-"
row "$part" "ping-pong through mqCall, as the module calls it" "$module_trip" us "$(ratio "$module_trip" "$raw") x raw" "" "-"
row "$part" "SELECT 1, 1 client" "${latency[select1_one]}" us "" "" "-"
row "$part" "SELECT kavrin_call(...) of 1.0, 1 client" "${latency[call_1_0_one]}" us "" "" "-"
row "$part" "SELECT kavrin_call(...), 1 client" "${latency[call_one]}" us "" "" "-"
added_1_0=$(awk -v a="${latency[call_1_0_one]}" -v b="${latency[select1_one]}" 'BEGIN { print a - b }')
row "$part" "1.0's kavrin_call added to SELECT 1" "$added_1_0" us "$(ratio "$added_1_0" "$raw") x raw" "" "-"
added_1_1=$(awk -v a="${latency[call_1_1_one]}" -v b="${latency[select1_one]}" 'BEGIN { print a - b }')
row "$part" "1.1's kavrin_call added to SELECT 1" "$added_1_1" us "$(ratio "$added_1_1" "$raw") x raw" "" "-"
added=$(awk -v a="${latency[call_one]}" -v b="${latency[select1_one]}" 'BEGIN { print a - b }')
r=$(ratio "$added" "$raw")
row "$part" "kavrin_call added to SELECT 1" "$added" us "$r x raw" "<= 1.25" "$(at_most "$r" 1.25)"
# Run by run, the call now less the call of 1.0 (SELECT 1 drops out), and the
# median of those.
more=$(paste <(printf '%s' "${latencies[call_one]}") <(printf '%s' "${latencies[call_1_0_one]}") \
       | awk 'NF == 2 { print $1 - $2 }' | median)
row "$part" "kavrin_call added to SELECT 1, less 1.0's (median of runs)" "$more" us "" "<= 2 us" "$(at_most "$more" 2)"
r=$(ratio "${latency[call_rotation]}" "${latency[call_one]}")
row "$part" "SELECT kavrin_call(...), 1 client over $rotation channels at random" "${latency[call_rotation]}" us "$r x one channel" "<= 1.3" "$(at_most "$r" 1.3)"

part="throughput"
one=${tps[call_one]}
row "$part" "kavrin_call, 1 client (baseline)" "$one" tps "1.00" "" "-"
r=$(ratio "${tps[call_all]}" "$one")
row "$part" "kavrin_call, $cores clients, a channel each" "${tps[call_all]}" tps "$r x 1 client" "> 1" "$(at_most 1.01 "$r")"
row "$part" "kavrin_call of 1.0, $cores clients, a channel each" "${tps[call_1_0_all]}" tps "$(ratio "${tps[call_1_0_all]}" "$one") x 1 client" "" "-"
row "$part" "kavrin_call of 1.1, $cores clients, a channel each (baseline)" "${tps[call_1_1_all]}" tps "1.00" "" "-"
r=$(ratio "${tps[call_all]}" "${tps[call_1_1_all]}")
row "$part" "kavrin_call, $cores clients, a channel each, against 1.1" "${tps[call_all]}" tps "$r x 1.1" ">= 0.90" "$(at_most 0.90 "$r")"
row "$part" "kavrin_call, $shared_clients clients, one channel" "${tps[call_shared]}" tps "$(ratio "${tps[call_shared]}" "$one") x 1 client" "" "-"
row "$part" "kavrin_call of 1.0, $shared_clients clients, one channel" "${tps[call_1_0_shared]}" tps "$(ratio "${tps[call_1_0_shared]}" "$one") x 1 client" "" "-"
row "$part" "kavrin_call of 1.1, $shared_clients clients, one channel" "${tps[call_1_1_shared]}" tps "$(ratio "${tps[call_1_1_shared]}" "$one") x 1 client" "" "-"
row "$part" "SELECT 1, 1 client" "${tps[select1_one]}" tps "$(ratio "${tps[select1_one]}" "$one") x 1 client" "" "-"
row "$part" "SELECT 1, $cores clients" "${tps[select1_all]}" tps "$(ratio "${tps[select1_all]}" "$one") x 1 client" "" "-"
row "$part" "SELECT 1, $shared_clients clients" "${tps[select1_shared]}" tps "$(ratio "${tps[select1_shared]}" "$one") x 1 client" "" "-"

# How late a waiting call sees the reply of a server that takes its time:
# the call's latency less the server's delay and less SELECT 1.
part="slow server"
for d in "${slow_delays[@]}"; do
    late_1_1=$(awk -v a="${latency[call_1_1_slow$d]}" -v b="${latency[select1_one]}" -v d="$d" 'BEGIN { print a - b - d * 1000 }')
    late=$(awk -v a="${latency[call_slow$d]}" -v b="${latency[select1_one]}" -v d="$d" 'BEGIN { print a - b - d * 1000 }')
    row "$part" "reply after $d ms: 1.1's kavrin_call, less the delay and SELECT 1 (baseline)" "$late_1_1" us "1.00" "" "-"
    row "$part" "reply after $d ms: kavrin_call, less the delay and SELECT 1" "$late" us "$(awk -v a="$late" -v b="$late_1_1" 'BEGIN { printf "%+.0f us", a - b }') against 1.1" "" "-"
done
