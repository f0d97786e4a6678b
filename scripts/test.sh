#!/usr/bin/env bash
# Runs every test suite against a throwaway PostgreSQL 15 cluster and ends with
# a line "N passed, N failed" that counts the tests of all suites.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

bash scripts/build.sh || { echo "build failed"; echo "0 passed, 1 failed"; exit 1; }

work=$(mktemp -d /tmp/zorovudi-test.XXXXXX)
chmod 755 "$work"
cleanup() {
    # The logs of the last run stay in log/ for reading figures and failures.
    rm -rf log && mkdir -p log && cp "$work"/*.log "$work"/regress_log_* log/ 2>/dev/null
    bash scripts/app_server.sh stop "$work/app"
    bash scripts/cluster.sh stop "$work/pg"
    rm -rf "$work"
}
trap cleanup EXIT

passed=0
failed=0
count() { # suite, passed, failed
    printf '%-24s %4d passed, %d failed\n' "$1" "$2" "$3"
    passed=$((passed + $2))
    failed=$((failed + $3))
}

# GoogleTest units (no server).
unit_log="$work/unit.log"
test/unit/build/unit_tests >"$unit_log" 2>&1
unit_ok=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) test.*/\1/p' "$unit_log")
unit_bad=$(sed -n 's/^\[  FAILED  \] \([0-9]*\) test.*/\1/p' "$unit_log")
[ -z "$unit_ok$unit_bad" ] && { cat "$unit_log"; unit_bad=1; }
[ -n "$unit_bad" ] && [ "$unit_bad" != 0 ] && grep -E '^\[  FAILED  \]|Failure' "$unit_log"
count "unit (GoogleTest)" "${unit_ok:-0}" "${unit_bad:-0}"

# SQL through a real server.
bash scripts/cluster.sh start "$work/pg" || { echo "0 passed, 1 failed"; exit 1; }
. "$work/pg/env"
export ZOROVUDI_TEST_WORK="$work"

# The application servers that the SQL suites call.
for server in "zv_echo --reply echo" "zv_seg --reply segment1" "zv_empty --reply bytes:0" \
              "zv_full --reply bytes:262144"; do
    # shellcheck disable=SC2086
    bash scripts/app_server.sh start "$work/app" $server || { echo "0 passed, 1 failed"; exit 1; }
done

regress_log="$work/regress.log"
make -s installcheck TAP_TESTS= >"$regress_log" 2>&1
regress_ok=$(grep -cE '\.\.\. ok' "$regress_log")
regress_bad=$(grep -cE '\.\.\. FAILED|\.\.\. failed' "$regress_log")
if [ "$regress_bad" -gt 0 ] || [ "$regress_ok" -eq 0 ]; then
    cat "$regress_log"
    [ -f regression.diffs ] && head -200 regression.diffs
    [ "$regress_ok" -eq 0 ] && regress_bad=$((regress_bad + 1))
fi
count "sql (pg_regress)" "$regress_ok" "$regress_bad"

# Process tests on PostgreSQL::Test::Cluster. initdb refuses root, so as root
# they run as postgres in a copy of the tree that postgres owns; a tool that
# acts as another OS user (a squatter on a channel) is given to them setuid
# in a folder only postgres may enter.
tap_log="$work/tap.log"
tap_tree="$work/tree"
mkdir -p "$tap_tree"
tar --exclude=./.git --exclude=./log -cf - . | tar -xf - -C "$tap_tree"
tap_env=(PROVE_FLAGS="-j$(nproc)")
if [ "$(id -u)" -eq 0 ]; then
    other="$work/other-user"
    mkdir -p "$other"
    install -o nobody -m 4755 test/tools/queue_tool "$other/queue_tool"
    chown root:postgres "$other" && chmod 750 "$other"
    tap_env+=(ZOROVUDI_OTHER_USER_TOOL="$other/queue_tool")
    chown -R postgres:postgres "$tap_tree"
    runuser -u postgres -- env "${tap_env[@]}" make -s -C "$tap_tree" installcheck REGRESS= >"$tap_log" 2>&1
else
    env "${tap_env[@]}" make -s -C "$tap_tree" installcheck REGRESS= >"$tap_log" 2>&1
fi
tap_rc=$?
# prove's summary: "Tests=N" in all; in its report, a line for each file that
# failed, with the failed count (a file that died or broke its plan without a
# failed test counts once).
tap_all=$(sed -n 's/^Files=[0-9]*, Tests=\([0-9]*\),.*/\1/p' "$tap_log" | tail -1)
tap_bad=$(awk '/^t\/[^ ]+ +\(Wstat: / { if (match($0, /Failed: [0-9]+/)) { n = substr($0, RSTART + 8, RLENGTH - 8) + 0; bad += (n > 0 ? n : 1) } }
              END { print bad + 0 }' "$tap_log")
tap_ok=$(( ${tap_all:-0} > tap_bad ? ${tap_all:-0} - tap_bad : 0 ))
if [ "$tap_rc" -ne 0 ] || [ "$tap_bad" -gt 0 ] || [ -z "$tap_all" ]; then
    tail -60 "$tap_log"
    for f in "$tap_tree"/tmp_check/log/regress_log_*; do [ -f "$f" ] && cp "$f" "$work/"; done
    [ "$tap_bad" -eq 0 ] && tap_bad=1
fi
count "process (TAP)" "$tap_ok" "$tap_bad"

# Further suites: each test/suites/NAME.sh runs with the cluster's environment,
# PGDATABASE naming a SQL_ASCII database with the extension, and ends its
# output with its own "N passed, N failed" line.
psql -X -q -d postgres -c "CREATE DATABASE zorovudi_suites" \
    && psql -X -q -d zorovudi_suites -c "CREATE EXTENSION zorovudi" || { echo "0 passed, 1 failed"; exit 1; }
export PGDATABASE=zorovudi_suites
for suite in test/suites/*.sh; do
    [ -e "$suite" ] || continue
    name=$(basename "$suite" .sh)
    log="$work/suite-$name.log"
    bash "$suite" >"$log" 2>&1
    rc=$?
    line=$(grep -E '^[0-9]+ passed, [0-9]+ failed' "$log" | tail -1)
    ok=$(echo "$line" | sed -n 's/^\([0-9]*\) passed.*/\1/p')
    bad=$(echo "$line" | sed -n 's/.* \([0-9]*\) failed.*/\1/p')
    if [ -z "$line" ] || [ "$rc" -ne 0 ] || [ "${bad:-1}" -ne 0 ]; then
        echo "--- suite $name (exit $rc):"
        tail -60 "$log"
        [ -z "$line" ] || [ "$bad" -eq 0 ] && bad=$((${bad:-0} + 1))
    fi
    count "$name" "${ok:-0}" "$bad"
done

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
