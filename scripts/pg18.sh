#!/usr/bin/env bash
# PostgreSQL 18 for the tests: downloads the source package postgresql-18 of
# Debian's suite sid, builds its upstream tarball once into a cache outside
# the tree and prints the path of its pg_config; later runs find the build
# there and need no network.
#   PG_CONFIG=$(bash scripts/pg18.sh)
# The cache directory is named by the version and a hash of the configure
# options, so other options give another build. ZOROVUDI_PG_CACHE moves the
# cache (default /var/cache/zorovudi as root, ~/.cache/zorovudi otherwise).
# Progress and build logs go to standard error; only the path to standard out.
set -euo pipefail

major=18
options=(--enable-tap-tests --with-icu --with-llvm LLVM_CONFIG=/usr/bin/llvm-config-14 CLANG=/usr/bin/clang-14
         --with-lz4 --with-zstd --with-openssl)
build_packages=(build-essential bison flex pkg-config bzip2 xz-utils libreadline-dev zlib1g-dev libicu-dev
                liblz4-dev libzstd-dev libssl-dev llvm-14-dev clang-14 libipc-run-perl
                debian-archive-keyring gpgv)

if [ "$(id -u)" -eq 0 ]; then
    cache=${ZOROVUDI_PG_CACHE:-/var/cache/zorovudi}
    SUDO=""
else
    cache=${ZOROVUDI_PG_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zorovudi}
    SUDO=sudo
fi
key=$(printf '%s\n' "${options[@]}" | sha256sum | cut -c1-12)
say() { echo "pg$major: $*" >&2; }

# A finished build is a directory that was moved into place whole.
finished() {
    local d
    for d in $(ls -d "$cache/postgresql-$major".*-"$key" 2>/dev/null | sort -V -r); do
        [ -x "$d/bin/pg_config" ] && { echo "$d/bin/pg_config"; return 0; }
    done
    return 1
}
finished && exit 0

missing=()
for p in "${build_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    say "installing ${missing[*]}"
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${missing[@]}" >/dev/null
fi

mkdir -p "$cache"
chmod 755 "$cache"
# One build at a time; whoever waited finds the other's result.
exec 9>"$cache/.build.lock"
flock 9
finished && exit 0
# What a build that was killed left behind; no other build runs now.
rm -rf "$cache"/.build.*

tmp=$(mktemp -d "$cache/.build.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
log="$tmp/build.log"
fail() { say "$1; the end of its log:"; tail -40 "$log" >&2; exit 1; }

# A private apt configuration for the source index of sid, from the archive
# this machine already uses: /etc stays as it is.
archive=$(awk '/^URIs:/ { print $2; exit }' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
archive=${archive:-http://deb.debian.org/debian}
apt_dir="$tmp/apt"
mkdir -p "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$tmp/source"
echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $archive sid main" >"$apt_dir/sources.list"
apt_options=(-o Dir::Etc::SourceList="$apt_dir/sources.list" -o Dir::Etc::SourceParts=/nonexistent
             -o Dir::State::Lists="$apt_dir/lists" -o Dir::Cache="$apt_dir/cache"
             -o Dir::State::status=/var/lib/dpkg/status -o APT::Sandbox::User=root)
say "downloading the source package postgresql-$major of sid from $archive"
apt-get "${apt_options[@]}" update >>"$log" 2>&1 || fail "apt-get update failed"
(cd "$tmp/source" && apt-get "${apt_options[@]}" source --download-only "postgresql-$major/sid") >>"$log" 2>&1 \
    || fail "apt-get source failed"

tarball=$(ls "$tmp/source"/postgresql-"$major"_*.orig.tar.* 2>/dev/null | head -1)
[ -n "$tarball" ] || fail "no upstream tarball in the source package"
version=$(basename "$tarball" | sed -n "s/^postgresql-${major}_\([0-9.]*\)\.orig\.tar\..*/\1/p")
[ -n "$version" ] || fail "no version in the name $(basename "$tarball")"
prefix="$cache/postgresql-$version-$key"

say "building PostgreSQL $version into $prefix (about 7 minutes on 2 cores)"
tar -xf "$tarball" -C "$tmp"
srcdir=$(ls -d "$tmp"/postgresql-"$version" 2>/dev/null) || fail "the tarball holds no postgresql-$version"
jobs=$(nproc)
(
    cd "$srcdir"
    ./configure --prefix="$prefix" "${options[@]}"
    make -j"$jobs" world-bin
    make install-world-bin DESTDIR="$tmp/stage"
) >>"$log" 2>&1 || fail "the build failed"

# Configured for its final place, installed beside it, moved in at the end:
# a directory of that name is always a whole build.
mv "$tmp/stage$prefix" "$prefix"
chmod -R a+rX "$prefix"
say "built PostgreSQL $version"
echo "$prefix/bin/pg_config"
