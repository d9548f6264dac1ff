#!/bin/bash
# File-serving benchmark: this server's file path (bench/http/fileserve_bench, which
# serves one file with serveContent the way the stream handler does) side by side
# with nginx serving the same file on loopback.
#
# Measures, for each server:
#   - whole-file throughput: wrk with $CONNS connections fetching the 1 GiB file for
#     $DURATION seconds (bytes received per second, partial answers included);
#   - whole-file throughput over one connection: curl, $CURL_RUNS downloads, median;
#   - random 1 MiB ranges: wrk with $CONNS connections, each request a random
#     1 MiB-aligned range (bench/http/range.lua), requests per second.
# and prints a table with both figures and the ratio (this server / nginx).
#
# Usage: bench/http/run.sh [BUILD_DIR]        (default BUILD_DIR: build-bench)
# Needs nginx and wrk: WITH_BENCH=1 scripts/install-deps.sh
# Environment: DURATION (s, default 10), CONNS (default 16), CURL_RUNS (default 3),
# ROUNDS (default 2; the servers alternate in order, the best figure of each is kept),
# PORT_MIRVADO / PORT_NGINX (default 18180 / 18181), SRC_DIR (default: this checkout).
# Everything runs on 127.0.0.1; every wait is bounded; both servers are stopped on exit.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
. "$ROOT/bench/common.sh"
SRC=${SRC_DIR:-$ROOT}
BUILD=${1:-$ROOT/build-bench}
OUT=$ROOT/bench/out
WORK=$OUT/http
DURATION=${DURATION:-10}
CONNS=${CONNS:-16}
CURL_RUNS=${CURL_RUNS:-3}
ROUNDS=${ROUNDS:-2}
PORT_M=${PORT_MIRVADO:-18180}
PORT_N=${PORT_NGINX:-18181}
FILE=$OUT/file-1g.bin
SIZE=$((1024 * 1024 * 1024))

for tool in nginx wrk curl cmake; do
  command -v "$tool" >/dev/null || { echo "missing $tool (WITH_BENCH=1 scripts/install-deps.sh)" >&2; exit 1; }
done
mkdir -p "$WORK"

echo "== building fileserve_bench in $BUILD"
cmake -S "$SRC" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMIRVADO_BENCH=ON -DMIRVADO_TESTS=OFF >/dev/null
cmake --build "$BUILD" -j2 --target fileserve_bench >/dev/null
BIN=$BUILD/bench/fileserve_bench

ensure_big_file "$FILE" "$SIZE"

# nginx: two workers (this server runs two I/O threads), sendfile.
start_nginx "$WORK" "$PORT_N" "$OUT" \
  "default_type application/octet-stream; sendfile on; tcp_nopush on;"
"$BIN" "$FILE" "$PORT_M" 2 16 >"$WORK/fileserve_bench.log" 2>&1 &
bench_track $!

URL_M=http://127.0.0.1:$PORT_M/file-1g.bin
URL_N=http://127.0.0.1:$PORT_N/file-1g.bin
for url in "$URL_M" "$URL_N"; do wait_up "$url" -r 0-0; done

# Same bytes from both, and from the file.
want=$(dd if="$FILE" bs=1M skip=777 count=1 status=none | sha256sum)
for url in "$URL_M" "$URL_N"; do
  got=$(curl -s -r $((777 * 1048576))-$((778 * 1048576 - 1)) "$url" | sha256sum)
  [ "$got" = "$want" ] || { echo "wrong range bytes from $url" >&2; exit 1; }
done

check_errors() {
  if grep -qE "Non-2xx|Socket errors" "$1"; then echo "   note: $(grep -E 'Non-2xx|Socket errors' "$1" | tr -s ' ')"; fi
}

whole_wrk() {  # url name
  wrk -t2 -c"$CONNS" -d"${DURATION}s" --timeout 60s "$1" >"$WORK/whole-$2.txt"
  check_errors "$WORK/whole-$2.txt" >&2
  wrk_mib_per_s <"$WORK/whole-$2.txt"
}
ranges_wrk() {  # url name
  FILE_SIZE=$SIZE wrk -t2 -c"$CONNS" -d"${DURATION}s" -s "$ROOT/bench/http/range.lua" "$1" >"$WORK/ranges-$2.txt"
  check_errors "$WORK/ranges-$2.txt" >&2
  req_per_s <"$WORK/ranges-$2.txt"
}

# ROUNDS rounds, the order of the two servers alternating, best figure of each kept:
# the machine may be shared, and the best run is the one least disturbed.
TM=() TN=() CM=() CN=() RM=() RN=()
for round in $(seq 1 "$ROUNDS"); do
  echo "== round $round of $ROUNDS: whole file ($CONNS conns, ${DURATION}s), whole file (1 conn, curl x$CURL_RUNS), random 1 MiB ranges ($CONNS conns, ${DURATION}s)"
  if [ $((round % 2)) = 1 ]; then order="m n"; else order="n m"; fi
  for who in $order; do
    if [ "$who" = m ]; then
      TM+=("$(whole_wrk "$URL_M" mirvado)"); CM+=("$(curl_mib_per_s "$URL_M" "$CURL_RUNS")"); RM+=("$(ranges_wrk "$URL_M" mirvado)")
    else
      TN+=("$(whole_wrk "$URL_N" nginx)"); CN+=("$(curl_mib_per_s "$URL_N" "$CURL_RUNS")"); RN+=("$(ranges_wrk "$URL_N" nginx)")
    fi
  done
  echo "   mirvado: ${TM[-1]} MiB/s, ${CM[-1]} MiB/s, ${RM[-1]} req/s;  nginx: ${TN[-1]} MiB/s, ${CN[-1]} MiB/s, ${RN[-1]} req/s"
done
tm=$(echo "${TM[*]}" | best); tn=$(echo "${TN[*]}" | best)
cm=$(echo "${CM[*]}" | best); cn=$(echo "${CN[*]}" | best)
rm_=$(echo "${RM[*]}" | best); rn=$(echo "${RN[*]}" | best)

echo
echo "best of $ROUNDS rounds"
printf "%-44s %12s %12s %8s\n" "measure" "mirvado" "nginx" "ratio"
printf "%-44s %12s %12s %8s\n" "whole 1 GiB file, $CONNS conns (MiB/s)" "$tm" "$tn" "$(ratio "$tm" "$tn")"
printf "%-44s %12s %12s %8s\n" "whole 1 GiB file, 1 conn, curl (MiB/s)" "$cm" "$cn" "$(ratio "$cm" "$cn")"
printf "%-44s %12s %12s %8s\n" "random 1 MiB ranges, $CONNS conns (req/s)" "$rm_" "$rn" "$(ratio "$rm_" "$rn")"
echo
echo "raw wrk output: $WORK/{whole,ranges}-{mirvado,nginx}.txt"
