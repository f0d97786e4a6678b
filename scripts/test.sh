#!/usr/bin/env bash
# Runs every test suite and ends with a line "N passed, N failed" that counts
# the tests of all suites.
#
# On the server that PG_CONFIG names (default: the pg_config on PATH, Debian's
# PostgreSQL 15): the GoogleTest units, the SQL suites (pg_regress, then once
# more with every query compiled by the JIT), the process tests (t/*.pl) and
# the checks under test/scripts. Then on
# PostgreSQL 18, which scripts/pg18.sh builds once into a cache: the SQL
# suites (also under the JIT) and the process tests. ZOROVUDI_TEST_PG18=0
# leaves 18 out; ZOROVUDI_SKIP_CHECKS names checks of test/scripts to leave
# out (as "package fuzz").
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
export PG_CONFIG=${PG_CONFIG:-pg_config}

bash scripts/build.sh || { echo "build failed"; echo "0 passed, 1 failed"; exit 1; }
PATH="$("$PG_CONFIG" --bindir):$PATH"
major() { "$1" --version | sed -n 's/^PostgreSQL \([0-9]*\).*/\1/p'; }
first=$(major "$PG_CONFIG")

work=$(mktemp -d /tmp/zorovudi-test.XXXXXX)
chmod 755 "$work"
cleanup() {
    # The logs of the last run stay in log/ for reading figures and failures.
    rm -rf log && mkdir -p log && cp "$work"/*.log "$work"/*regress_log_* log/ 2>/dev/null
    bash scripts/app_server.sh stop "$work/app"
    for pg in "$work"/pg-*; do [ -d "$pg" ] && PG_CONFIG=$(cat "$pg.pg_config") bash scripts/cluster.sh stop "$pg"; done
    rm -rf "$work"
}
trap cleanup EXIT

passed=0
failed=0
count() { # suite, passed, failed
    printf '%-28s %4d passed, %d failed\n' "$1" "$2" "$3"
    passed=$((passed + $2))
    failed=$((failed + $3))
}

# A cluster of a server, started in $work/pg-LABEL; its environment is sourced.
cluster() { # label, pg_config
    echo "$2" >"$work/pg-$1.pg_config"
    PG_CONFIG=$2 bash scripts/cluster.sh start "$work/pg-$1" || return 1
    . "$work/pg-$1/env"
}

# The SQL suites of a tree against the cluster of the environment. pg_regress
# reports "test NAME ... ok" up to 15 and TAP lines "ok N - NAME" from 16.
regress() { # label, tree, pg_config, [PGOPTIONS]
    local log="$work/regress-${1// /-}.log" ok bad
    (cd "$2" && PGOPTIONS=${4:-} make -s installcheck TAP_TESTS= PG_CONFIG="$3") >"$log" 2>&1
    ok=$(grep -cE '\.\.\. ok|^ok [0-9]+ +[-+] ' "$log")
    bad=$(grep -cE '\.\.\. FAILED|\.\.\. failed|^not ok [0-9]+ +[-+] ' "$log")
    if [ "$bad" -gt 0 ] || [ "$ok" -eq 0 ]; then
        cat "$log"
        [ -f "$2/regression.diffs" ] && head -200 "$2/regression.diffs"
        [ "$ok" -eq 0 ] && bad=$((bad + 1))
    fi
    count "sql (pg_regress, $1)" "$ok" "$bad"
}

# The SQL suites once more with every query compiled, its functions inlined
# from the installed bitcode (the cost of optimizing every query would
# triple the run and adds nothing of the extension's).
jit_options="-c jit=on -c jit_above_cost=0 -c jit_inline_above_cost=0"
regress_jit() { # label, tree, pg_config
    if [ "$(psql -X -qAt -d postgres -c 'SELECT pg_jit_available()')" != t ]; then
        echo "--- the JIT is not available on this server"
        count "sql (pg_regress, $1, JIT)" 0 1
        return
    fi
    regress "$1, JIT" "$2" "$3" "$jit_options"
}

# Process tests on PostgreSQL::Test::Cluster. initdb refuses root, so as root
# they run as postgres in a copy of the tree that postgres owns; a tool that
# acts as another OS user (a squatter on a channel) is given to them setuid
# in a folder only postgres may enter.
tap() { # label, tree to copy (or a postgres-owned one, as is), pg_config
    local log="$work/tap-$1.log" tree="$work/tap-tree-$1" env=(PROVE_FLAGS="-j$(nproc)") rc all bad ok f
    if [ "$2" != "$tree" ]; then
        mkdir -p "$tree"
        (cd "$2" && tar --exclude=./.git --exclude=./log -cf - .) | tar -xf - -C "$tree"
    fi
    if [ "$(id -u)" -eq 0 ]; then
        if [ ! -x "$work/other-user/queue_tool" ]; then
            mkdir -p "$work/other-user"
            install -o nobody -m 4755 test/tools/queue_tool "$work/other-user/queue_tool"
            chown root:postgres "$work/other-user" && chmod 750 "$work/other-user"
        fi
        env+=(ZOROVUDI_OTHER_USER_TOOL="$work/other-user/queue_tool")
        chown -R postgres:postgres "$tree"
        runuser -u postgres -- env "${env[@]}" make -s -C "$tree" installcheck REGRESS= PG_CONFIG="$3" >"$log" 2>&1
    else
        env "${env[@]}" make -s -C "$tree" installcheck REGRESS= PG_CONFIG="$3" >"$log" 2>&1
    fi
    rc=$?
    # prove's summary: "Tests=N" in all; in its report, a line for each file
    # that failed, with the failed count (a file that died or broke its plan
    # without a failed test counts once).
    all=$(sed -n 's/^Files=[0-9]*, Tests=\([0-9]*\),.*/\1/p' "$log" | tail -1)
    bad=$(awk '/^t\/[^ ]+ +\(Wstat: / { if (match($0, /Failed: [0-9]+/)) { n = substr($0, RSTART + 8, RLENGTH - 8) + 0; bad += (n > 0 ? n : 1) } }
               END { print bad + 0 }' "$log")
    ok=$(( ${all:-0} > bad ? ${all:-0} - bad : 0 ))
    if [ "$rc" -ne 0 ] || [ "$bad" -gt 0 ] || [ -z "$all" ]; then
        tail -60 "$log"
        for f in "$tree"/tmp_check/log/regress_log_*; do [ -f "$f" ] && cp "$f" "$work/$1-$(basename "$f")"; done
        [ "$bad" -eq 0 ] && bad=1
    fi
    count "process (TAP, $1)" "$ok" "$bad"
}

# GoogleTest units (no server).
unit_log="$work/unit.log"
test/unit/build/unit_tests >"$unit_log" 2>&1
unit_ok=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) test.*/\1/p' "$unit_log")
unit_bad=$(sed -n 's/^\[  FAILED  \] \([0-9]*\) test.*/\1/p' "$unit_log")
[ -z "$unit_ok$unit_bad" ] && { cat "$unit_log"; unit_bad=1; }
[ -n "$unit_bad" ] && [ "$unit_bad" != 0 ] && grep -E '^\[  FAILED  \]|Failure' "$unit_log"
count "unit (GoogleTest)" "${unit_ok:-0}" "${unit_bad:-0}"

# The first server: everything.
cluster "$first" "$PG_CONFIG" || { echo "0 passed, 1 failed"; exit 1; }
export ZOROVUDI_TEST_WORK="$work"
regress "$first" "$root" "$PG_CONFIG"
regress_jit "$first" "$root" "$PG_CONFIG"
tap "$first" "$root" "$PG_CONFIG"

# The checks: each test/scripts/NAME.sh runs with
# the cluster's environment, PGDATABASE naming a SQL_ASCII database with the
# extension, and ends its output with its own "N passed, N failed" line.
psql -X -q -d postgres -c "CREATE DATABASE zorovudi_suites" \
    && psql -X -q -d zorovudi_suites -c "CREATE EXTENSION zorovudi" || { echo "0 passed, 1 failed"; exit 1; }
export PGDATABASE=zorovudi_suites
for suite in test/scripts/*.sh; do
    [ -e "$suite" ] || continue
    name=$(basename "$suite" .sh)
    # A contributor's run beside others may leave out a check that changes
    # the system (package installs Debian's package into Debian's server).
    case " ${ZOROVUDI_SKIP_CHECKS:-} " in *" $name "*) echo "--- check $name left out"; continue ;; esac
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
unset PGDATABASE

# PostgreSQL 18: the build in a copy of the tree, then the SQL suites and the
# process tests on a cluster of its own.
if [ "${ZOROVUDI_TEST_PG18:-1}" != 0 ] && [ "$first" != 18 ]; then
    if pg18=$(bash scripts/pg18.sh 2>"$work/pg18-build.log"); then
        tree="$work/tap-tree-18"
        mkdir -p "$tree"
        tar --exclude=./.git --exclude=./log -cf - . | tar -xf - -C "$tree"
        if (cd "$tree" && make -s clean PG_CONFIG="$pg18" && make -s -j"$(nproc)" PG_CONFIG="$pg18" \
                && make -s install PG_CONFIG="$pg18") >"$work/build-18.log" 2>&1 \
            && cluster 18 "$pg18"; then
            regress 18 "$tree" "$pg18"
            regress_jit 18 "$tree" "$pg18"
            tap 18 "$tree" "$pg18"
        else
            tail -40 "$work/build-18.log"
            count "PostgreSQL 18 build" 0 1
        fi
    else
        tail -40 "$work/pg18-build.log"
        count "PostgreSQL 18 build" 0 1
    fi
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
