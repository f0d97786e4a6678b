# What the suites under test/scripts share; sourced, not run. A suite reports
# each test with result or check and ends with finish, whose line
# "N passed, N failed" the test command sums.

passed=0
failed=0

result() { # name, status
    if [ "$2" -eq 0 ]; then passed=$((passed + 1)); echo "ok     $1"; else failed=$((failed + 1)); echo "FAILED $1"; fi
}

check() { # name, command...
    local name=$1
    shift
    "$@"
    result "$name" $?
}

finish() {
    echo "$passed passed, $failed failed"
    [ "$failed" -eq 0 ] && exit 0
    exit 1
}

now() { date +%s.%N; }
below() { awk -v a="$1" -v b="$2" 'BEGIN { exit !(a < b) }'; }
since() { awk -v s="$1" -v e="$(now)" 'BEGIN { printf "%.3f", e - s }'; }
sql() { psql -X -qAt "$@"; }
