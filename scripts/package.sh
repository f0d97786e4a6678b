#!/usr/bin/env bash
# Builds the Debian package postgresql-15-zorovudi into build/package/ (or DIR).
#   package.sh [DIR]
# dpkg-buildpackage writes its results beside the source tree, so this builds
# a copy of the tree's files as they stand (tracked and new, not ignored ones,
# no .git) in a temporary directory, and moves the results out.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
out=${1:-$root/build/package}

bash scripts/deps.sh
version=$(dpkg-parsechangelog -S Version)
upstream=${version%-*}

tmp=$(mktemp -d /tmp/zorovudi-package.XXXXXX)
trap 'rm -rf "$tmp"' EXIT
src="$tmp/zorovudi-$upstream"
mkdir "$src"
git ls-files -z --cached --others --exclude-standard \
    | while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done \
    | tar -c --null -T - | tar -x -C "$src"

(cd "$src" && DEB_BUILD_OPTIONS="parallel=$(nproc) ${DEB_BUILD_OPTIONS:-}" dpkg-buildpackage -us -uc -b)

mkdir -p "$out"
rm -f "$out"/*.deb "$out"/*.changes "$out"/*.buildinfo
mv "$tmp"/*.deb "$tmp"/*.changes "$tmp"/*.buildinfo "$out"/
ls "$out"/*.deb
