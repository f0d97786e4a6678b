#!/usr/bin/env bash
# Installs every package the build, the tests, the demo and the benchmarks need.
# Runs apt only when something is missing, so a prepared machine needs no network.
set -euo pipefail

packages=(
    postgresql-15 postgresql-server-dev-15 postgresql-contrib
    libboost-dev libgtest-dev libbenchmark-dev
    g++ make clang-14 libclang-rt-14-dev strace
)
# The Debian package (scripts/package.sh, test/suites/package.sh); python3
# reads META.json in the metadata suite.
packages+=(postgresql-server-dev-all debhelper dpkg-dev fakeroot lintian python3)
# The process tests (t/*.pl) run on PostgreSQL's TAP modules.
packages+=(libipc-run-perl)
# The client-program example (examples/python, test/suites/python_example.sh).
packages+=(python3-psycopg2)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
echo "installing: ${missing[*]}" >&2
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
