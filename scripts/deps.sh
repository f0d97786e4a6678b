#!/usr/bin/env bash
# Installs every package the build, the tests, the demo and the benchmarks need.
# Runs apt only when something is missing, so a prepared machine needs no network.
set -euo pipefail

packages=(
    postgresql-15 postgresql-server-dev-15 postgresql-contrib
    libboost-dev libgtest-dev libbenchmark-dev
    g++ make clang-14 libclang-rt-14-dev strace
)
# The Debian package (scripts/package.sh, test/scripts/package.sh); python3
# reads META.json in the metadata suite.
packages+=(postgresql-server-dev-all debhelper dpkg-dev fakeroot lintian python3)
# The process tests (t/*.pl) run on PostgreSQL's TAP modules.
packages+=(libipc-run-perl)
# The client-program examples (examples/, t/070_client_programs.pl), all on
# Debian's drivers: psycopg2 and psycopg 3, PgJDBC on a JDK (junixsocket takes
# it to a Unix socket), and Node.js with npm, which fetches node-postgres from
# the npm registry.
packages+=(python3-psycopg2 python3-psycopg libpostgresql-jdbc-java libjunixsocket-java default-jdk-headless nodejs npm)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# A machine may carry another build of Node.js under Debian's package name,
# with an npm of its own inside that Debian's npm cannot sit beside: it is
# replaced by the version of Debian's archive.
debian_versions() { apt-cache madison "$1" 2>/dev/null | awk -F' [|] ' '$3 ~ /debian/ { print $2 }'; }
node_version=$(dpkg-query -W -f='${Version}' nodejs 2>/dev/null || true)
foreign_node=0
if [ -n "$node_version" ] && ! debian_versions nodejs | grep -qxF "$node_version"; then
    foreign_node=1
fi
[ ${#missing[@]} -eq 0 ] && [ "$foreign_node" -eq 0 ] && exit 0

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"
$SUDO apt-get update -qq
options=()
if [ "$foreign_node" -eq 1 ]; then
    missing=("${missing[@]/#nodejs/}")
    missing+=("nodejs=$(debian_versions nodejs | head -1)")
    options+=(--allow-downgrades)
fi
echo "installing: ${missing[*]}" >&2
# shellcheck disable=SC2068 # an emptied entry must vanish
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq ${options[@]} ${missing[@]} >/dev/null
