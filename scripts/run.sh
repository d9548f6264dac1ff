#!/usr/bin/env bash
# Installs what the server needs, builds it and runs it in the foreground.
# Flags are passed on: scripts/run.sh -port 8096 -data ~/media-server
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh release -DMIRVADO_TESTS=OFF
exec build/mirvado-server "$@"
