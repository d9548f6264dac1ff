#!/bin/bash
# Folder picker benchmark: the time of one admin "browse" request on a folder of
# $FOLDERS sub-folders and $FILES files (default 50 000 each: 100 000 entries),
# side by side with `ls -f` listing the same folder (the bare cost of reading the
# entries, with no JSON and no HTTP). Best of $ROUNDS rounds each.
#
# Usage: bench/admin/browse.sh [BUILD_DIR]   (default BUILD_DIR: build)
# Needs curl. Everything runs on 127.0.0.1 with a throw-away data folder; the
# server is stopped and the folder removed on exit.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
. "$ROOT/bench/common.sh"
BUILD=${1:-$ROOT/build}
FOLDERS=${FOLDERS:-50000}
FILES=${FILES:-50000}
ROUNDS=${ROUNDS:-5}
PORT=${PORT_MIRVADO:-18195}
need_tools curl
port_free "$PORT"
mirvado_binary "$BUILD"
BIN=$BUILD/mirvado-server

WORK=$(mktemp -d /tmp/mirvado-browse-bench.XXXXXX)
BENCH_CLEANUP+=("$WORK")
# The big folder lives in memory where it can: removing 100 000 entries from a disk
# can take minutes.
if [ -d /dev/shm ]; then BIG=$(mktemp -d /dev/shm/mirvado-browse-bench.XXXXXX); else BIG=$WORK/big; mkdir -p "$BIG"; fi
BENCH_CLEANUP+=("$BIG")
(cd "$BIG" && seq -f 'd%.0f' 1 "$FOLDERS" | xargs mkdir && seq -f 'f%.0f' 1 "$FILES" | xargs touch)

"$BIN" -data "$WORK/data" -port "$PORT" >"$WORK/server.out" 2>&1 &
SERVER=$!
bench_track $SERVER
# The server's own CPU time in ms (user + system), which a busy machine does not
# inflate the way it does wall time.
cpu_ms() { awk -v hz="$(getconf CLK_TCK)" '{print int(($14 + $15) * 1000 / hz)}' "/proc/$SERVER/stat"; }
URL=http://127.0.0.1:$PORT
wait_up "$URL/web/api/state"
curl -s -c "$WORK/cookies" -H 'Content-Type: application/json' \
  -d '{"username":"bench","password":"benchpass"}' "$URL/web/api/setup" >/dev/null

now() { date +%s.%N; }
best_server="" best_ls="" best_cpu=""
for _ in $(seq "$ROUNDS"); do
  c0=$(cpu_ms)
  t0=$(now); curl -s -b "$WORK/cookies" "$URL/web/api/browse?path=$BIG" >"$WORK/answer.json"; t1=$(now)
  c1=$(cpu_ms)
  best_cpu=$(echo "$best_cpu $((c1 - c0))" | tr ' ' '\n' | grep . | sort -g | head -1)
  ls -f "$BIG" >/dev/null; t2=$(now)
  s=$(echo "$t1 - $t0" | bc -l); l=$(echo "$t2 - $t1" | bc -l)
  best_server=$(echo "$best_server $s" | tr ' ' '\n' | grep . | sort -g | head -1)
  best_ls=$(echo "$best_ls $l" | tr ' ' '\n' | grep . | sort -g | head -1)
done
listed=$(grep -o '"name":' "$WORK/answer.json" | wc -l)
echo "browse of $((FOLDERS + FILES)) entries: ${best_server}s (folders listed: $listed)"
echo "server CPU for that request: ${best_cpu} ms"
echo "ls -f of the same folder:  ${best_ls}s"
echo "ratio browse / ls -f: $(echo "$best_server / $best_ls" | bc -l | cut -c1-5)"
