#!/usr/bin/env bash
# Installs the packages, builds the extension and installs it into the server
# that PG_CONFIG names (default: the pg_config on PATH), and builds the
# reference application server and the unit tests.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
jobs=$(nproc)

export PG_CONFIG=${PG_CONFIG:-pg_config}
# Objects built for another server are built again.
built_for="$("$PG_CONFIG" --version) $("$PG_CONFIG" --includedir-server)"
[ "$(cat .built-for 2>/dev/null)" = "$built_for" ] || make -s clean >/dev/null
make -s -j"$jobs" >/dev/null
echo "$built_for" >.built-for
$SUDO make -s install PG_CONFIG="$PG_CONFIG" >/dev/null
[ -f server/Makefile ] && make -s -C server -j"$jobs" >/dev/null
make -s -C test/unit -j"$jobs" >/dev/null
make -s -C test/tools >/dev/null
