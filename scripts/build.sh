#!/usr/bin/env bash
# Installs the packages, builds and installs the extension, and builds the
# reference application server and the unit tests.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/deps.sh
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
jobs=$(nproc)

make -s -j"$jobs" >/dev/null
$SUDO make -s install >/dev/null
[ -f server/Makefile ] && make -s -C server -j"$jobs" >/dev/null
make -s -C test/unit -j"$jobs" >/dev/null
make -s -C test/tools >/dev/null
