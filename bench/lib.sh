# Helpers shared by the benchmarks; sourced, not run.
# Every benchmark appends result rows to the file named by $BENCH_ROWS, one row a
# line of tab-separated columns:
#   benchmark, case, median, unit, ratio (text), target (text), verdict (met/missed/-)

# The median of the numbers on stdin, one a line.
median() {
    sort -g | awk '{ v[NR] = $1 } END {
        if (NR == 0) { print "nan"; exit }
        if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

# a / b with the given number of decimals.
ratio() {
    awk -v a="$1" -v b="$2" -v d="${3:-2}" 'BEGIN { if (b == 0) print "inf"; else printf "%.*f\n", d, a / b }'
}

# "met" when a <= b, else "missed".
at_most() {
    awk -v a="$1" -v b="$2" 'BEGIN { print (a <= b) ? "met" : "missed" }'
}

# Rounds a figure for the table: 3 significant digits.
figure() {
    awk -v x="$1" 'BEGIN {
        if (x + 0 < 100) { printf "%.3g\n", x; exit }
        m = 1; while (x >= 1000 * m) m *= 10
        printf "%.0f\n", int(x / m + 0.5) * m }'
}

# benchmark case median unit ratio target verdict
row() {
    printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$1" "$2" "$(figure "$3")" "$4" "$5" "$6" "$7" >>"$BENCH_ROWS"
}
