# Timing of queries by the server's own EXPLAIN ANALYZE; sourced, not run.

# JIT off: the figures are the functions' cost, not the compiler's.
serial_settings="SET jit = off; SET max_parallel_workers_per_gather = 0;"

# Workers of a parallel scan: one core is the leader's, and the server starts
# at most 8 background workers by default.
parallel_workers() {
    local workers=$(($(nproc) - 1))
    [ "$workers" -lt 1 ] && workers=1
    [ "$workers" -gt 7 ] && workers=7
    echo "$workers"
}

# Median execution time in ms of a query run `count` times in one session,
# after one untimed run that warms the caches and loads the module.
time_query() { # db settings query count
    local script="$2"$'\n'
    local i
    for ((i = 0; i <= $4; i++)); do
        script+="EXPLAIN (ANALYZE, TIMING OFF, COSTS OFF) $3;"$'\n'
    done
    psql -X -q -v ON_ERROR_STOP=1 -d "$1" -At -c "$script" | sed -n 's/^Execution Time: \([0-9.]*\) ms$/\1/p' |
        tail -n +2 | median
}

# Median execution times in ms of several queries, one a line in the order
# given. The queries take turns, round after round, in one session, so that a
# passing load on the machine falls on all of them alike; the first round is
# untimed and warms the caches.
time_queries() { # db settings rounds query...
    local db=$1 settings=$2 rounds=$3
    shift 3
    local count=$# script="$settings"$'\n' r q
    for ((r = 0; r <= rounds; r++)); do
        for q in "$@"; do
            script+="EXPLAIN (ANALYZE, TIMING OFF, COSTS OFF) $q;"$'\n'
        done
    done
    local times
    times=$(psql -X -q -v ON_ERROR_STOP=1 -d "$db" -At -c "$script" |
        sed -n 's/^Execution Time: \([0-9.]*\) ms$/\1/p' | tail -n +$((count + 1)))
    local i
    for ((i = 0; i < count; i++)); do
        echo "$times" | awk -v n="$count" -v i="$i" '(NR - 1) % n == i' | median
    done
}
