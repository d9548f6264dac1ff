#!/bin/bash
# Abuse under load: does the server keep answering ordinary requests quickly while
# it is being abused, and how much memory does that cost it?
#
# The real server binary with a throw-away data folder and one account; every
# connection goes to 127.0.0.1 (the server has no address flag: it listens on every
# interface for the run).
#   Phase A (quiet): wrk measures GET /API_v2/server-info ($CONNS connections,
#     $DURATION seconds, --latency) -> requests/s and p99.
#   Phase B (abuse): the same wrk measure while bench/abuse_client holds $IDLE idle
#     connections, $STALL clients that send half a request header and stall
#     (re-opening when cut off) and $LOGINS concurrent sign-ins with a wrong
#     password in a loop.
# In both phases the client also sends a probe request each second on a fresh
# connection. Printed side by side: requests/s and p99 quiet vs under abuse (and
# their ratio), wrk's non-2xx and socket errors, the probes answered, the server's
# peak resident memory (VmHWM) after each phase, and what the abuse client saw.
# Aims shown beside the figures: p99 under abuse below 50 ms, peak RSS below 128 MiB.
#
# Usage: bench/abuse/run.sh [BUILD_DIR]   (default BUILD_DIR: build, configured with
#        -DMIRVADO_BENCH=ON so that bench/abuse_client is built there)
# Needs wrk, curl and sqlite3: WITH_BENCH=1 scripts/install-deps.sh
# Environment: DURATION (s, default 30), CONNS (default 64), IDLE (default 2000),
#   STALL (default 200), LOGINS (default 200), PORT (default 18192), WRK_TIMEOUT
#   (s, default 2: a request waiting longer counts as a wrk timeout error, the same
#   limit as the probe's).
# Result: bench/out/abuse.txt (raw wrk and client output in bench/out/abuse/).
# The descriptor limit is raised to the hard limit (and printed). Every wait is
# bounded; the server and the client are stopped by PID on exit and the folder removed.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
. "$ROOT/bench/common.sh"
BUILD=${1:-$ROOT/build}
DURATION=${DURATION:-30}
CONNS=${CONNS:-64}
IDLE=${IDLE:-2000}
STALL=${STALL:-200}
LOGINS=${LOGINS:-200}
PORT=${PORT:-18192}
WRK_TIMEOUT=${WRK_TIMEOUT:-2}
RAW=$ROOT/bench/out/abuse
REPORT=$ROOT/bench/out/abuse.txt

need_tools wrk curl sqlite3 cmake
mirvado_binary "$BUILD"
BIN=$BUILD/mirvado-server
CLIENT=$BUILD/bench/abuse_client
if [ ! -x "$CLIENT" ]; then
  echo "== building abuse_client in $BUILD"
  cmake -S "$ROOT" -B "$BUILD" -DMIRVADO_BENCH=ON >/dev/null
  cmake --build "$BUILD" -j2 --target abuse_client >/dev/null
fi

# Every connection costs the server (and the client) a descriptor.
ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
FDS=$(ulimit -n)
NEED=$((IDLE + STALL + LOGINS + CONNS + 64))
echo "== descriptor limit: $FDS (needed about $NEED)"
[ "$FDS" = unlimited ] || [ "$FDS" -ge "$NEED" ] ||
  echo "   warning: the limit is below what the crowds need; connections will be refused" >&2

mkdir -p "$RAW"
WORK=$(mktemp -d /tmp/mirvado-abuse-bench.XXXXXX)
DATA=$WORK/data
mkdir -p "$DATA"
BENCH_CLEANUP+=("$WORK")

echo "== starting $BIN with data folder $DATA"
port_free "$PORT"
"$BIN" -data "$DATA" -port "$PORT" >"$RAW/server.out" 2>&1 &
SERVER=$!
bench_track "$SERVER"
URL=http://127.0.0.1:$PORT
wait_up "$URL/API_v2/server-info"
kill -0 "$SERVER" 2>/dev/null || { echo "the server exited:" >&2; cat "$RAW/server.out" >&2; exit 1; }
mirvado_account "$URL" "$DATA/mirvado.db" bench@example.org bench-password >/dev/null
# The client's wrong password must fail for a real account, not an unknown name.
code=$(curl -s -o /dev/null -w '%{http_code}' -X POST -H 'Content-Type: application/json' \
  -d '{"username":"bench@example.org","password":"wrong-password","device_type":"phone","device_id":"p1","device_name":"P"}' \
  "$URL/API_v2/app-login")
[ "$code" = 401 ] || { echo "a wrong password answered $code, not 401" >&2; exit 1; }

log_lines() { wc -l <"$DATA/server.log" 2>/dev/null || echo 0; }

# phase NAME IDLE STALL LOGINS: the abuse client (probe only when all are 0) and,
# once it is ready, the wrk measure.
phase() {
  local name=$1 idle=$2 stall=$3 logins=$4 client
  "$CLIENT" --port "$PORT" --idle "$idle" --stall "$stall" --logins "$logins" \
    --duration $((DURATION + 2)) --user bench@example.org --password wrong-password \
    >"$RAW/client-$name.txt" 2>&1 &
  client=$!
  bench_track "$client"
  for _ in $(seq 1 200); do  # the client is ready within 15 s by itself
    grep -q '^ready' "$RAW/client-$name.txt" && break
    kill -0 "$client" 2>/dev/null || break
    sleep 0.1
  done
  grep -q '^ready' "$RAW/client-$name.txt" || { echo "abuse client did not get ready:" >&2; cat "$RAW/client-$name.txt" >&2; exit 1; }
  # In the background and waited for, so that an interrupted run stops it too.
  wrk -t2 -c"$CONNS" -d"${DURATION}s" --timeout "${WRK_TIMEOUT}s" --latency "$URL/API_v2/server-info" >"$RAW/wrk-$name.txt" &
  local measure=$!
  bench_track "$measure"
  wait "$measure" || { echo "wrk failed" >&2; exit 1; }
  bench_untrack "$measure"
  wait "$client" || { echo "abuse client failed:" >&2; cat "$RAW/client-$name.txt" >&2; exit 1; }
  bench_untrack "$client"
}

echo "== phase A (quiet): $CONNS connections, ${DURATION}s"
LINES0=$(log_lines)
phase quiet 0 0 0
HWM_A=$(vm_kib "$SERVER" VmHWM)
LINES1=$(log_lines)
echo "== phase B (abuse): + $IDLE idle, $STALL stalled, $LOGINS failing sign-ins"
phase abuse "$IDLE" "$STALL" "$LOGINS"
HWM_B=$(vm_kib "$SERVER" VmHWM)
RSS_B=$(vm_kib "$SERVER" VmRSS)
LINES2=$(log_lines)
kill -0 "$SERVER" 2>/dev/null || { echo "the server is gone" >&2; exit 1; }
SERVER_FDS=$(awk '/Max open files/ { print $4 }' "/proc/$SERVER/limits")

RQ=$(req_per_s <"$RAW/wrk-quiet.txt"); RA=$(req_per_s <"$RAW/wrk-abuse.txt")
done_reqs() { awk '/ requests in / { print $1 }' "$RAW/wrk-$1.txt"; }
NQ=$(done_reqs quiet); NA=$(done_reqs abuse)
# wrk's percentiles cover completed requests only: with none there is no p99.
p99_of() { if [ "$(done_reqs "$1")" -gt 0 ]; then wrk_p99 <"$RAW/wrk-$1.txt"; else echo none; fi; }
PQ=$(p99_of quiet); PA=$(p99_of abuse)
P_RATIO=n/a
[ "$PQ" = none ] || [ "$PA" = none ] || P_RATIO=$(ratio "$PA" "$PQ")
EQ=$(wrk_errors <"$RAW/wrk-quiet.txt"); EA=$(wrk_errors <"$RAW/wrk-abuse.txt")
probe() { grep '^probe ' "$RAW/client-$1.txt"; }
probe_ok() { probe "$1" | grep -o 'status_200=[0-9]*' | cut -d= -f2 || echo 0; }
probe_sent() { probe "$1" | grep -o ' sent=[0-9]*' | cut -d= -f2; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
yes_no() { if awk "BEGIN { exit !($1) }"; then echo yes; else echo NO; fi; }
clean() { [ "$1" = "non2xx=0 connect=0 read=0 write=0 timeout=0" ]; }
through=no
if clean "$EA" && [ "$NA" -gt 0 ] && [ "$(probe_ok abuse)" = "$(probe_sent abuse)" ] && [ "$(probe_sent abuse)" -gt 0 ]; then
  through=yes
fi

{
  echo "abuse under load, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, loopback"
  echo "server-info with wrk: $CONNS connections, ${DURATION}s per phase, ${WRK_TIMEOUT}s timeout; descriptor limit of the server: $SERVER_FDS"
  echo "abuse: $IDLE idle connections, $STALL stalled half headers, $LOGINS failing sign-ins in a loop"
  echo
  printf "%-34s %12s %12s %10s\n" "" "quiet" "abuse" "abuse/quiet"
  printf "%-34s %12s %12s\n" "requests completed" "$NQ" "$NA"
  printf "%-34s %12s %12s %10s\n" "requests/s" "$RQ" "$RA" "$(ratio "$RA" "$RQ")"
  printf "%-34s %12s %12s %10s\n" "p99 latency (ms)" "$PQ" "$PA" "$P_RATIO"
  printf "%-34s %12s %12s\n" "probes answered 200 / sent" "$(probe_ok quiet)/$(probe_sent quiet)" "$(probe_ok abuse)/$(probe_sent abuse)"
  printf "%-34s %12s %12s\n" "peak RSS, VmHWM after phase (MiB)" "$(mib "$HWM_A")" "$(mib "$HWM_B")"
  printf "%-34s %12s %12s\n" "log lines written in phase" "$((LINES1 - LINES0))" "$((LINES2 - LINES1))"
  echo "wrk errors quiet: $EQ"
  echo "wrk errors abuse: $EA"
  echo "RSS at the end of the abuse phase: $(mib "$RSS_B") MiB"
  echo
  if [ "$PA" = none ]; then
    echo "aim: p99 under abuse below 50 ms ............ NO (no request completed)"
  else
    echo "aim: p99 under abuse below 50 ms ............ $(yes_no "$PA < 50") ($PA ms)"
  fi
  echo "aim: peak RSS below 128 MiB ................. $(yes_no "$HWM_B < 131072") ($(mib "$HWM_B") MiB)"
  echo "answered throughout (wrk errors 0, every probe 200): $through"
  echo
  echo "abuse client (held_min/mean: connections open, sampled each second once ready):"
  grep -v '^ready' "$RAW/client-abuse.txt" | sed 's/^/  /'
  echo
  echo "raw output: $RAW/"
} | tee "$REPORT"
