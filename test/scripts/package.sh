#!/usr/bin/env bash
# The Debian package: scripts/package.sh builds it, lintian finds no error in
# it, apt-get installs it, a throwaway cluster of its own runs on its files,
# and it is removed again, leaving the package's paths as it found them.
#
# The package installs into Debian's own server of the version it is built
# for (debian/pgversions), whatever server PG_CONFIG names; its files and
# `make install`'s share their paths there. So what those paths hold is kept
# aside before and put back after the package is removed, also when a check
# fails, and clusters running meanwhile find their files again. Run under the
# machine-wide lock, like the test command.
set -uo pipefail
cd "$(dirname "$0")/../.."
. test/lib/suite.sh
root=$(pwd)

version=$(pg_buildext supported-versions 2>/dev/null | head -1)
package=postgresql-${version:-15}-zorovudi
pg_config=/usr/lib/postgresql/${version:-15}/bin/pg_config
channel=zv_package_$$
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO=sudo

work=$(mktemp -d "${ZOROVUDI_TEST_WORK:-/tmp}/package.XXXXXX")
chmod 755 "$work"
installed=1
cleanup() {
    bash scripts/app_server.sh stop "$work/app"
    [ -d "$work/pg" ] && PG_CONFIG=$pg_config bash scripts/cluster.sh stop "$work/pg"
    [ "$installed" -eq 0 ] && remove_package
    rm -f "/dev/shm/zorovudi$channel"
    rm -rf "$work"
}
trap cleanup EXIT

is_installed() { dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null | grep -qx installed; }

if is_installed; then
    echo "$package is installed already: this suite installs and removes it; remove it first"
    check "the package is not installed before the suite" false
    finish
fi

build() {
    bash scripts/package.sh "$work/deb" >"$work/build.log" 2>&1 || { tail -40 "$work/build.log"; return 1; }
}
check "scripts/package.sh builds the package" build
deb=$(ls "$work"/deb/"$package"_*.deb 2>/dev/null)
[ -n "$deb" ] || finish

lint() {
    lintian --fail-on error "$deb" >"$work/lintian.log" 2>&1
    local rc=$?
    grep -E '^[EW]:' "$work/lintian.log"
    return $rc
}
check "lintian reports no error" lint

# What the package's paths hold now: a checksum, or "absent".
package_files() { dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sed 's|^\./|/|'; }
holdings() {
    package_files | while read -r f; do
        if [ -e "$f" ]; then echo "$(sha256sum <"$f" | cut -c1-64) $f"; else echo "absent $f"; fi
    done
}
holdings >"$work/before"
# Their files as they are, to be put back.
package_files | while read -r f; do [ -e "$f" ] && echo "$f"; done >"$work/kept.list"
tar -cf "$work/kept.tar" -P -T "$work/kept.list" || { echo "cannot keep the package's paths aside"; finish; }

# Removes the package and puts back what its paths held before.
remove_package() {
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get remove -y -q --purge "$package" >"$work/remove.log" 2>&1
    local rc=$?
    $SUDO tar -xpf "$work/kept.tar" -P || rc=1
    installed=1
    return $rc
}

# Dependencies are installed already, so no network is needed.
installed=0
install_package() {
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q --no-install-recommends "$deb" >"$work/install.log" 2>&1 \
        || { tail -20 "$work/install.log"; return 1; }
}
check "apt-get installs the package" install_package
check "the installed files are the package's (dpkg --verify)" $SUDO dpkg --verify "$package"
holds_the_extension() {
    local lib share f missing=0
    lib=$("$pg_config" --pkglibdir)
    share=$("$pg_config" --sharedir)/extension
    package_files >"$work/files"
    for f in "$lib/zorovudi.so" "$share/zorovudi.control" $(for s in sql/zorovudi--*.sql; do echo "$share/${s#sql/}"; done); do
        grep -qxF "$f" "$work/files" || { echo "not in the package: $f"; missing=1; }
    done
    return $missing
}
check "the package holds the library, the control file and every script of the tree" holds_the_extension
bundled=$(package_files | grep -E 'kavrin_server|/server/' || true)
[ -z "$bundled" ] || echo "$bundled"
check "the application server is not in the package" test -z "$bundled"

# A cluster of its own on the packaged server, started like the test command's.
PG_CONFIG=$pg_config bash scripts/cluster.sh start "$work/pg" >"$work/cluster.log" 2>&1 || cat "$work/cluster.log"
bash scripts/app_server.sh start "$work/app" "$channel" --reply segment1 || true
pkg_sql() { (. "$work/pg/env" && "$(dirname "$pg_config")/psql" -X -qAt -v ON_ERROR_STOP=1 "$@"); }
pkg_sql -d postgres -c "CREATE DATABASE zv_package TEMPLATE template0 ENCODING 'SQL_ASCII' LC_COLLATE 'C' LC_CTYPE 'C'" >/dev/null

check "CREATE EXTENSION from the package's files" pkg_sql -d zv_package -c "CREATE EXTENSION zorovudi"
want_version=$(sed -n "s/^default_version *= *'\(.*\)'.*/\1/p" zorovudi.control)
got_version=$(pkg_sql -d zv_package -c "SELECT extversion FROM pg_extension WHERE extname = 'zorovudi'")
check "the extension is at version $want_version" test "$got_version" = "$want_version"

# rec = A FE B1 FD B2 FC B2b FD FE FE D
extractions=$(pkg_sql -d zv_package <<'SQL' 2>&1
WITH r AS (SELECT convert_from('\x41fe4231fd4232fc423262fdfefe44'::bytea, 'SQL_ASCII') AS rec)
SELECT kavrin_extract_text(rec, 1), kavrin_extract_text(rec, 2, 2, 2),
       encode(kavrin_extract_bytea(rec, 2, 2), 'hex'), kavrin_extract_text2(rec, 3) IS NULL,
       kavrin_extract_text(rec, 4), kavrin_extract_date('15000', 1), kavrin_extract_time('5400', 1),
       kavrin_count(rec, 2), (SELECT string_agg(position || '=' || value, ',') FROM kavrin_values(rec, 2, 2))
FROM r;
SQL
)
want='A|B2b|4232fc423262|t|D|2009-01-24|01:30:00|3|1=B2,2=B2b'
[ "$extractions" = "$want" ] || echo "extractions: '$extractions', expected '$want'"
check "extractions through the package's library" test "$extractions" = "$want"

reply=$(pkg_sql -d zv_package -c "SELECT kavrin_call('$channel', 'PING', 'x', '', '', 7, 0)" 2>&1)
[ "$reply" = PING ] || echo "reply: '$reply'"
check "a call to the reference server through the package's library" test "$reply" = PING

bash scripts/app_server.sh stop "$work/app"
PG_CONFIG=$pg_config bash scripts/cluster.sh stop "$work/pg"

check "apt-get removes the package and what its paths held comes back" remove_package
check "the package is gone" bash -c "! dpkg-query -W -f='\${db:Status-Status}' $package 2>/dev/null | grep -qx installed"
holdings >"$work/after"
check "the package's paths hold what they held before it" diff "$work/before" "$work/after"

finish
