#!/usr/bin/env bash
# The layers' one rule that the compiler can hold: a header of the pure C++
# layers (src/records, src/queue, src/call, src/convert) compiles on its own,
# and refuses to compile after a server header. (Their sources build without the
# server's include path at all, in the unit and fuzz builds.)
set -uo pipefail
cd "$(dirname "$0")/../.."
. test/lib/suite.sh

server_include=$("${PG_CONFIG:-pg_config}" --includedir-server)
compile() { g++ -std=c++17 -fsyntax-only -Wall -Werror -Isrc -I"$server_include" -x c++ - ; }

layered() { # header, relative to src
    printf '#include "%s"\n' "$1" | compile || { echo "$1 does not compile on its own"; return 1; }
    local out
    out=$(printf 'extern "C" {\n#include "postgres.h"\n}\n#include "%s"\n' "$1" | compile 2>&1) \
        && { echo "$1 compiled after postgres.h"; return 1; }
    grep -q 'included after a server header' <<<"$out" || { echo "$1 failed otherwise: $out"; return 1; }
}

for header in src/records/*.h src/queue/*.h src/call/*.h src/convert/*.h; do
    check "layers: ${header#src/}" layered "${header#src/}"
done
finish
