#!/bin/bash
# App API benchmark: requests per second of two small JSON answers of the real
# server binary, side by side with nginx serving the very same response bytes
# from static files on loopback (the limit for answers of that size):
#   - server-info (open endpoint: two settings reads and the envelope);
#   - profile of a signed-in account (bearer token: a session read, an account
#     read and the envelope).
# Both with wrk, $CONNS connections (default 64) for $DURATION seconds each, over
# $ROUNDS rounds with the order alternating; the best figure of each is kept.
#
# Usage: bench/api/run.sh [BUILD_DIR]      (default BUILD_DIR: build; the target
#        mirvado-server is built there when it is missing)
# Needs nginx, wrk, curl and sqlite3: WITH_BENCH=1 scripts/install-deps.sh
# Environment: DURATION (s, default 10), CONNS (default 64), ROUNDS (default 2),
# PORT_MIRVADO / PORT_NGINX (default 18190 / 18191).
# Everything runs on 127.0.0.1 with a throw-away data folder; every wait is
# bounded; both servers are stopped and the folder removed on exit.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
. "$ROOT/bench/common.sh"
BUILD=${1:-$ROOT/build}
DURATION=${DURATION:-10}
CONNS=${CONNS:-64}
ROUNDS=${ROUNDS:-2}
PORT_M=${PORT_MIRVADO:-18190}
PORT_N=${PORT_NGINX:-18191}
OUT=$ROOT/bench/out/api

for tool in nginx wrk curl sqlite3 cmake; do
  command -v "$tool" >/dev/null || { echo "missing $tool (WITH_BENCH=1 scripts/install-deps.sh)" >&2; exit 1; }
done

BIN=$BUILD/mirvado-server
if [ ! -x "$BIN" ]; then
  echo "== building mirvado-server in $BUILD"
  [ -f "$BUILD/CMakeCache.txt" ] ||
    cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMIRVADO_TESTS=OFF >/dev/null
  cmake --build "$BUILD" -j2 --target mirvado-server >/dev/null
fi

mkdir -p "$OUT"
WORK=$(mktemp -d /tmp/mirvado-api-bench.XXXXXX)
DATA=$WORK/data
STATIC=$WORK/static
mkdir -p "$DATA" "$STATIC"

BENCH_CLEANUP+=("$WORK")

echo "== starting $BIN with data folder $DATA"
"$BIN" -data "$DATA" -port "$PORT_M" >"$OUT/server.out" 2>&1 &
bench_track $!
URL_M=http://127.0.0.1:$PORT_M
wait_up "$URL_M/API_v2/server-info"

# An account through self-registration, switched on directly in the database.
sqlite3 "$DATA/mirvado.db" \
  "INSERT INTO settings(key,value) VALUES('allow_register','1')
   ON CONFLICT(key) DO UPDATE SET value=excluded.value;"
reg=$(curl -s -X POST -H 'Content-Type: application/json' \
  -d '{"name":"Bench","email":"bench@example.org","password":"bench-password",
       "device_type":"tablet","device_id":"bench-tablet-1","device_name":"Bench"}' \
  "$URL_M/API_v2/app-register")
TOKEN=$(printf '%s' "$reg" | sed -n 's/.*"token":"\([0-9a-f]\{64\}\)".*/\1/p')
[ -n "$TOKEN" ] || { echo "registration failed: $reg" >&2; exit 1; }
AUTH="Authorization: Bearer $TOKEN"

# The exact bytes each endpoint answers, for nginx to serve.
curl -s -o "$STATIC/server-info" "$URL_M/API_v2/server-info"
curl -s -H "$AUTH" -o "$STATIC/profile" "$URL_M/API_v2/profile"
grep -q '"ok":true' "$STATIC/server-info" || { echo "server-info failed" >&2; exit 1; }
grep -q '"username":"bench@example.org"' "$STATIC/profile" || { echo "profile failed" >&2; exit 1; }

# nginx: two workers (the server runs two I/O threads), the same JSON headers.
start_nginx "$WORK" "$PORT_N" "$STATIC" 'default_type "application/json; charset=utf-8";' \
  'location / { add_header Cache-Control no-store; }'
URL_N=http://127.0.0.1:$PORT_N
wait_up "$URL_N/server-info"
cmp -s <(curl -s "$URL_N/profile") "$STATIC/profile" || { echo "nginx serves other bytes" >&2; exit 1; }

run_wrk() {  # name url [header]
  local name=$1 url=$2
  shift 2
  local args=()
  [ $# -gt 0 ] && args=(-H "$1")
  wrk -t2 -c"$CONNS" -d"${DURATION}s" --timeout 10s "${args[@]}" "$url" >"$OUT/$name.txt"
  if grep -qE "Non-2xx|Socket errors" "$OUT/$name.txt"; then
    echo "   note ($name): $(grep -E 'Non-2xx|Socket errors' "$OUT/$name.txt" | tr -s ' ')" >&2
  fi
  req_per_s <"$OUT/$name.txt"
}

IM=() IN=() PM=() PN=()
for round in $(seq 1 "$ROUNDS"); do
  echo "== round $round of $ROUNDS: $CONNS connections, ${DURATION}s per run"
  if [ $((round % 2)) = 1 ]; then order="m n"; else order="n m"; fi
  for who in $order; do
    if [ "$who" = m ]; then
      IM+=("$(run_wrk info-mirvado "$URL_M/API_v2/server-info")")
      PM+=("$(run_wrk profile-mirvado "$URL_M/API_v2/profile" "$AUTH")")
    else
      IN+=("$(run_wrk info-nginx "$URL_N/server-info")")
      PN+=("$(run_wrk profile-nginx "$URL_N/profile" "$AUTH")")
    fi
  done
  echo "   mirvado: ${IM[-1]} / ${PM[-1]} req/s;  nginx: ${IN[-1]} / ${PN[-1]} req/s"
done
im=$(echo "${IM[*]}" | best); in_=$(echo "${IN[*]}" | best)
pm=$(echo "${PM[*]}" | best); pn=$(echo "${PN[*]}" | best)

echo
echo "best of $ROUNDS rounds, requests per second"
printf "%-44s %10s %10s %8s\n" "answer ($CONNS connections)" "mirvado" "nginx" "ratio"
printf "%-44s %10s %10s %8s\n" "server-info ($(stat -c %s "$STATIC/server-info") bytes)" "$im" "$in_" "$(ratio "$im" "$in_")"
printf "%-44s %10s %10s %8s\n" "profile, signed in ($(stat -c %s "$STATIC/profile") bytes)" "$pm" "$pn" "$(ratio "$pm" "$pn")"
echo
echo "raw wrk output: $OUT/{info,profile}-{mirvado,nginx}.txt"
