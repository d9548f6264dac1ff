#!/usr/bin/env bash
# Runs the browser tests: installs playwright-core from the lock file into
# tests/browser/node_modules when it is missing or stale, then node's test runner.
# Needs MIRVADO_SERVER_BIN; see lib/harness.js for the other settings.
set -euo pipefail
cd "$(dirname "$0")"
if [ ! -f node_modules/.package-lock.json ] || [ package-lock.json -nt node_modules/.package-lock.json ]; then
  npm ci --ignore-scripts --no-audit --no-fund >/dev/null
fi
exec node --test --test-concurrency=1 "$@" ./*.test.js
