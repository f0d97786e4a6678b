#!/usr/bin/env bash
# Channel names never open or create anything outside the operating system's
# shared-memory namespace. test/sql/call_bad_input.sql (its outputs are checked
# by pg_regress) runs again here with its backend under strace, and the places
# where a name could land are searched before and after. Runs with the test
# cluster's PGHOST/PGPORT/PGUSER/PGDATABASE.
set -euo pipefail
cd "$(dirname "$0")/../.."
. test/lib/suite.sh

work=$(mktemp -d /tmp/zorovudi-channels.XXXXXX)
tracer=""
cleanup() {
    [ -n "$tracer" ] && kill "$tracer" 2>/dev/null
    rm -rf "$work"
}
trap cleanup EXIT

# Passes on an empty file; otherwise shows its first lines.
no_lines() {
    [ -s "$1" ] || return 0
    head -10 "$1" | cut -c1-300
    return 1
}

# Tracing another user's process, or one that is not a child, takes root.
as_tracer=""
[ "$(id -u)" -eq 0 ] || as_tracer=sudo
command -v strace >/dev/null || { echo "strace is not installed"; check "trace the backend" false; finish; }

# Every file that the channel names of the SQL file could give: all but ""
# and ".." hold "zvbad", and a queue name is "request" or "response" and the
# channel name. (Other queues may come and go meanwhile: they are not ours.)
data=$(psql -X -qAt -c 'SHOW data_directory')
places=(/dev/shm "$data" "$(dirname "$data")" /tmp)
named_files() {
    find "${places[@]}" -xdev -path "$work" -prune -o \( -name '*zvbad*' -o -name request -o -name response \
        -o -name request.. -o -name response.. \) -print 2>/dev/null | sort
}
named_files >"$work/before"

# One session: its backend's pid first, then the file under the tracer.
mkfifo "$work/commands"
psql -X -qAt <"$work/commands" >"$work/answers" 2>"$work/session.err" &
session=$!
exec {commands}>"$work/commands"
echo 'SELECT pg_backend_pid();' >&"$commands"
backend=""
for _ in $(seq 200); do
    backend=$(head -1 "$work/answers")
    [ -n "$backend" ] && break
    sleep 0.05
done
[ -n "$backend" ] || { cat "$work/session.err"; check "start a session" false; finish; }
$as_tracer strace -f -qq -s 65536 -e trace=%file,mq_open,mq_unlink -o "$work/trace" -p "$backend" 2>"$work/strace.err" {commands}>&- &
tracer=$!
attached=1
for _ in $(seq 200); do
    grep -qE "^TracerPid:[[:space:]]+$tracer\$" "/proc/$backend/status" && { attached=0; break; }
    sleep 0.05
done
printf '\\o %s\n\\i %s\n\\o\nSELECT pg_backend_pid() = %s AS same_backend;\n' \
    "$work/session.out" test/sql/call_bad_input.sql "$backend" >&"$commands"
exec {commands}>&-
wait "$session" || true
kill "$tracer" 2>/dev/null || true
wait "$tracer" 2>/dev/null || true
tracer=""
answer=$(sed -n 2p "$work/answers")
named_files >"$work/after"

[ "$attached" -eq 0 ] || cat "$work/strace.err"
check "strace attached to the backend" test "$attached" -eq 0

[ "$answer" = t ] || { echo "answer after the file: '$answer'"; tail -20 "$work/session.err"; }
check "the same backend answers after the file" test "$answer" = t

# The calls that name a channel's queue, or a channel name itself.
grep -E 'request|response|zvbad' "$work/trace" >"$work/named" || true
opens=$(grep -cE '^[0-9]+ +openat\(AT_FDCWD, "/dev/shm/request' "$work/named" || true)
echo "opens of request queues in /dev/shm seen: $opens"
check "the trace sees the queues being opened" test "$opens" -gt 0

# Directly inside /dev/shm: no "/" in the name part, so nothing elsewhere.
shm_path='^[0-9]+ +[a-z0-9_]+\((AT_FDCWD, )?"/dev/shm/(request|response)([^"/\\]|\\.)*"'
grep -vE "$shm_path" "$work/named" >"$work/outside" || true
check "every path named after a channel is a queue directly in /dev/shm" no_lines "$work/outside"

# Only opened or looked up (a stat says whether a kept handle still holds the
# queue the name denotes): no other call on such a path, nothing created or
# truncated.
grep -vE '^[0-9]+ +(open(at)?|statx|newfstatat)\(' "$work/named" >"$work/changing" || true
grep -E 'O_CREAT|O_TRUNC|O_EXCL' "$work/named" >>"$work/changing" || true
check "queues are only opened or looked up, never created, truncated or removed" no_lines "$work/changing"

diff "$work/before" "$work/after" >"$work/new" || true
check "no file named after a channel appears in /dev/shm, the data directory, its parent or /tmp" \
    no_lines "$work/new"

finish
