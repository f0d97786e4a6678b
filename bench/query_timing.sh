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
