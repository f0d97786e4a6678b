#!/usr/bin/env bash
# A short run of every libFuzzer target from its seed corpus, one test per
# target; what the run finds stays in a temporary directory.
set -euo pipefail
cd "$(dirname "$0")/../.."

work=$(mktemp -d /tmp/zorovudi-fuzz.XXXXXX)
trap 'rm -rf "$work"' EXIT

status=0
bash fuzz/run.sh --seconds "${ZOROVUDI_FUZZ_SECONDS:-6}" --work "$work" || status=$?
exit "$status"
