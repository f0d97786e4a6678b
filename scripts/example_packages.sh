#!/usr/bin/env bash
# Installs what examples/node needs from the npm registry (node-postgres, at
# the versions of its package-lock.json) into examples/node/node_modules,
# unless the pinned version is there already. npm's cache goes to
# NPM_CONFIG_CACHE when set (the process tests keep theirs apart).
set -euo pipefail
cd "$(dirname "$0")/../examples/node"

pinned=$(node -p "require('./package.json').dependencies.pg")
have=$(node -p "try { require('./node_modules/pg/package.json').version } catch (e) { '' }")
[ "$have" = "$pinned" ] && exit 0
npm ci --no-audit --no-fund --loglevel=error >/dev/null
