#!/usr/bin/env bash
# The benchmark command's short run: passes when every benchmark ran.
set -euo pipefail
cd "$(dirname "$0")/../.."

if bash scripts/bench.sh --smoke; then
    echo "1 passed, 0 failed"
else
    echo "bench.sh --smoke failed"
    echo "0 passed, 1 failed"
fi
