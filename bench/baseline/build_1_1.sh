#!/usr/bin/env bash
# Version 1.1 of the module, built from the tree's history into DIR, as the
# call benchmarks' baseline: loaded by path into the benchmark's database
# only, never installed. Its setting is renamed, so that it loads beside the
# preloaded module, and its symbols bind within it.
#   build_1_1.sh DIR     prints the path of the library, or fails
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dir=${1:?directory}
# The last commit of version 1.1.
commit=a98abd5
root=$(git -C "$here" rev-parse --show-toplevel)
git -C "$root" cat-file -e "$commit^{commit}" 2>/dev/null || { echo "version 1.1 ($commit) is not in this tree's history" >&2; exit 1; }
mkdir -p "$dir"
git -C "$root" archive "$commit" Makefile zorovudi.control src sql | tar -x -C "$dir"
sed -i 's/"zorovudi\.call_timeout"/"zorovudi_1_1.call_timeout"/; s/MarkGUCPrefixReserved("zorovudi")/MarkGUCPrefixReserved("zorovudi_1_1")/' \
    "$dir/src/sql_call.cpp"
make -s -C "$dir" -j"$(nproc)" MODULE_big=zorovudi_1_1 with_llvm=no LDFLAGS_SL=-Wl,-Bsymbolic >/dev/null
echo "$dir/zorovudi_1_1.so"
