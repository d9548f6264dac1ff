#!/bin/bash
# Playback and catalog benchmark of the real server binary, side by side with nginx
# on loopback:
#   - /stream/ of a 1 GiB movie through its signed URL (from the play endpoint)
#     against nginx serving the same file: whole file at $STREAM_CONNS connections
#     (wrk, MiB/s), whole file over one connection (curl, median of $CURL_RUNS
#     downloads, MiB/s), random 1 MiB ranges at $STREAM_CONNS connections (req/s);
#   - home, search and details of a generated catalog of $ITEMS items at
#     $API_CONNS connections with the bearer token, against nginx serving each
#     answer's own bytes from a file (wrk --latency: req/s and p99), and the CPU
#     time each server spent per request (user + system, from /proc; unlike req/s
#     it hardly moves when other work shares the machine);
#   - the server's peak RSS (VmHWM) over all of it.
# $ROUNDS rounds, the order of the two servers alternating; the best figure of each
# is kept (requests per second, MiB/s: highest; p99: lowest).
#
# The catalog is written straight into the database with sqlite3, the way a scan
# would leave it: movies with genres, overviews and posters (a few real image
# files), series with seasons and episodes, albums with tracks. One movie's path is
# the 1 GiB file (bench/out/file-1g.bin, shared with bench/http and kept between
# runs).
#
# Usage: bench/playback/run.sh [BUILD_DIR]   (default BUILD_DIR: build; the target
#        mirvado-server is built there when it is missing)
# Needs nginx, wrk, curl, sqlite3, openssl: WITH_BENCH=1 scripts/install-deps.sh
# Environment: DURATION (s per run, default 10), ROUNDS (default 2), CURL_RUNS
# (default 3), STREAM_CONNS (default 16), API_CONNS (default 64), ITEMS (default
# 5000), PORT_MIRVADO / PORT_NGINX (default 18200 / 18201), ONLY ("stream",
# "catalog" or "" for both).
# An endpoint the server does not have yet (404 "Unknown endpoint", or 404 for the
# /stream/ tree) ends the script with a message naming it, before any measuring.
# Everything runs on 127.0.0.1 with a throw-away data folder; every wait is bounded;
# both servers are stopped and the folder removed on exit.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
. "$ROOT/bench/common.sh"
BUILD=${1:-$ROOT/build}
DURATION=${DURATION:-10}
ROUNDS=${ROUNDS:-2}
CURL_RUNS=${CURL_RUNS:-3}
STREAM_CONNS=${STREAM_CONNS:-16}
API_CONNS=${API_CONNS:-64}
ITEMS=${ITEMS:-5000}
ONLY=${ONLY:-}
PORT_M=${PORT_MIRVADO:-18200}
PORT_N=${PORT_NGINX:-18201}
OUT=$ROOT/bench/out/playback
FILE=$ROOT/bench/out/file-1g.bin
SIZE=$((1024 * 1024 * 1024))

need_tools nginx wrk curl sqlite3 openssl cmake
port_free "$PORT_M"
port_free "$PORT_N"
mirvado_binary "$BUILD"
BIN=$BUILD/mirvado-server

mkdir -p "$OUT"
rm -f "$OUT"/*.txt
WORK=$(mktemp -d /tmp/mirvado-playback-bench.XXXXXX)
BENCH_CLEANUP+=("$WORK")
DATA=$WORK/data
WWW=$WORK/www
ART=$WORK/art
mkdir -p "$DATA" "$WWW" "$ART"

ensure_big_file "$FILE" "$SIZE"

echo "== starting $BIN with data folder $DATA"
"$BIN" -data "$DATA" -port "$PORT_M" >"$OUT/server.out" 2>&1 &
SERVER_PID=$!
bench_track "$SERVER_PID"
URL_M=http://127.0.0.1:$PORT_M
wait_up "$URL_M/API_v2/server-info"
DB=$DATA/mirvado.db
TOKEN=$(mirvado_account "$URL_M" "$DB" bench@example.org bench-password)
AUTH="Authorization: Bearer $TOKEN"

# --- the catalog ---------------------------------------------------------------
# Shares of $ITEMS: 40 % movies; 30 % series rows (each series 2 seasons of 6
# episodes: 15 rows); 30 % album rows (each album 14 tracks: 15 rows).
N_SERIES=$((ITEMS * 3 / 10 / 15))
N_ALBUMS=$((ITEMS * 3 / 10 / 15))
N_MOVIES=$((ITEMS - N_SERIES * 15 - N_ALBUMS * 15))
echo "== catalog: $N_MOVIES movies, $N_SERIES series, $N_ALBUMS albums ($ITEMS rows)"

# A handful of real poster images; every item with art names one of them.
for i in 0 1 2 3 4 5 6 7; do
  if command -v ffmpeg >/dev/null; then
    ffmpeg -v error -y -f lavfi -i "color=c=0x$(printf '%02x%02xa0' $((i * 30)) $((i * 20))):s=300x450" \
      -frames:v 1 "$ART/poster-$i.jpg"
  else
    head -c 30000 /dev/urandom >"$ART/poster-$i.jpg"
  fi
done

sqlite3 "$DB" >/dev/null <<SQL
PRAGMA busy_timeout=8000;
BEGIN;
INSERT INTO libraries(name,kind,path) VALUES('Movies','movies','$WORK/movies'),
  ('Series','series','$WORK/series'),('Music','music','$WORK/music');
CREATE TEMP TABLE words(i INTEGER PRIMARY KEY, w TEXT);
INSERT INTO words(w) VALUES('Midnight'),('River'),('Silent'),('Harbor'),('Crimson'),('Echo'),
  ('Winter'),('Garden'),('Falcon'),('Stone'),('Paper'),('Lantern'),('Orbit'),('Meadow'),
  ('Signal'),('Copper'),('Velvet'),('Summit'),('Tide'),('Ember');
CREATE TEMP TABLE genres(i INTEGER PRIMARY KEY, g TEXT);
INSERT INTO genres(g) VALUES('Drama, Crime'),('Comedy'),('Action, Adventure'),('Science Fiction'),
  ('Thriller, Mystery'),('Animation, Family'),('Documentary'),('Romance, Drama');
CREATE TEMP TABLE seq(n INTEGER PRIMARY KEY);
WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n+1 FROM c WHERE n < $ITEMS) INSERT INTO seq SELECT n FROM c;

INSERT INTO items(library_id,kind,title,sort_title,year,overview,genres,rating,runtime,duration,
                  path,size,video_codec,audio_codec,container,poster,backdrop,key,added_at)
SELECT 1,'movie',
  (SELECT w FROM words WHERE i=1+n%20) || ' ' || (SELECT w FROM words WHERE i=1+(n/20)%20) || ' ' || n,
  '', CAST(1950+n%75 AS TEXT),
  'A story of ' || (SELECT w FROM words WHERE i=1+(n*7)%20) || ' and ' ||
    (SELECT w FROM words WHERE i=1+(n*11)%20) || ', told over one long night by people who meet by chance '
    || 'and part as friends; number ' || n || ' in a long line of such tales.',
  (SELECT g FROM genres WHERE i=1+n%8), printf('%.1f', 5+(n%50)/10.0), 90+n%60, (90+n%60)*60.0,
  '$WORK/movies/movie-' || n || '.mp4', 700000000+n, 'h264','aac','mov,mp4,m4a,3gp,3g2,mj2',
  CASE WHEN n%5=0 THEN '' ELSE '$ART/poster-' || (n%8) || '.jpg' END,
  CASE WHEN n%3=0 THEN '$ART/poster-' || ((n+1)%8) || '.jpg' ELSE '' END,
  'movie-' || n, datetime('now', '-' || n || ' minutes')
FROM seq WHERE n <= $N_MOVIES;

INSERT INTO items(library_id,kind,title,year,overview,genres,rating,poster,key,added_at)
SELECT 2,'series','The ' || (SELECT w FROM words WHERE i=1+n%20) || ' Files ' || n, CAST(1990+n%35 AS TEXT),
  'Season after season the ' || (SELECT w FROM words WHERE i=1+(n*3)%20) || ' crew returns.',
  (SELECT g FROM genres WHERE i=1+n%8), printf('%.1f', 6+(n%40)/10.0), '$ART/poster-' || (n%8) || '.jpg',
  'series-' || n, datetime('now', '-' || n || ' minutes')
FROM seq WHERE n <= $N_SERIES;
INSERT INTO items(library_id,kind,parent_id,title,season,poster,key)
SELECT 2,'season',s.id,'Season ' || k.n, k.n, CASE WHEN k.n=1 THEN s.poster ELSE '' END, s.key || '/s' || k.n
FROM items s, seq k WHERE s.kind='series' AND k.n <= 2;
INSERT INTO items(library_id,kind,parent_id,title,season,episode,overview,runtime,duration,path,size,
                  video_codec,audio_codec,container,key)
SELECT 2,'episode',se.id,'Episode ' || k.n, se.season, k.n, 'In which things happen, part ' || k.n || '.',
  45, 2700.0, '$WORK/series/' || se.key || '-e' || k.n || '.mkv', 300000000, 'hevc','eac3','matroska,webm',
  se.key || '/e' || k.n
FROM items se, seq k WHERE se.kind='season' AND k.n <= 6;

INSERT INTO items(library_id,kind,title,year,genres,artist,poster,key,added_at)
SELECT 3,'album',(SELECT w FROM words WHERE i=1+n%20) || ' Sessions ' || n, CAST(1970+n%55 AS TEXT),
  'Jazz', 'The ' || (SELECT w FROM words WHERE i=1+(n*13)%20) || ' Quartet', '$ART/poster-' || (n%8) || '.jpg',
  'album-' || n, datetime('now', '-' || n || ' minutes')
FROM seq WHERE n <= $N_ALBUMS;
INSERT INTO items(library_id,kind,parent_id,title,track,artist,album,duration,path,size,audio_codec,container,key)
SELECT 3,'track',a.id,'Track ' || k.n || ' of ' || a.title, k.n, a.artist, a.title, 200.0+k.n,
  '$WORK/music/' || a.key || '-' || k.n || '.flac', 30000000, 'flac','flac', a.key || '/t' || k.n
FROM items a, seq k WHERE a.kind='album' AND k.n <= 14;

-- The one movie that streams: the 1 GiB file.
UPDATE items SET path='$FILE', size=$SIZE WHERE kind='movie' AND key='movie-1';
COMMIT;
SQL
rows=$(sqlite3 "$DB" "SELECT COUNT(*) FROM items")
[ "$rows" = "$ITEMS" ] || { echo "catalog has $rows rows, wanted $ITEMS" >&2; exit 1; }
MOVIE_ID=$(sqlite3 "$DB" "SELECT id FROM items WHERE key='movie-1'")
SERIES_ID=$(sqlite3 "$DB" "SELECT id FROM items WHERE kind='series' ORDER BY id LIMIT 1")

# --- the endpoints, checked before anything is measured ----------------------
SEARCH_Q=Harbor
API_NAMES=(home search details)
API_PATHS=("/API_v2/home" "/API_v2/search?q=$SEARCH_Q" "/API_v2/details?id=$SERIES_ID")
want_stream=1 want_catalog=1
[ "$ONLY" = catalog ] && want_stream=0
[ "$ONLY" = stream ] && want_catalog=0

missing=()
if [ "$want_catalog" = 1 ]; then
  for i in "${!API_NAMES[@]}"; do
    name=${API_NAMES[$i]}
    status=$(api_fetch "$URL_M${API_PATHS[$i]}" "$AUTH" "$WWW/$name")
    if endpoint_unknown "$status" "$WWW/$name"; then missing+=("$name"); continue; fi
    [ "$status" = 200 ] && grep -q '"ok":true' "$WWW/$name" ||
      { echo "$name answered $status: $(head -c 300 "$WWW/$name")" >&2; exit 1; }
  done
fi
STREAM_URL=""
if [ "$want_stream" = 1 ]; then
  status=$(api_fetch "$URL_M/API_v2/play?id=$MOVIE_ID" "$AUTH" "$WORK/play.json")
  if endpoint_unknown "$status" "$WORK/play.json"; then
    missing+=("play")
  else
    # The JSON writer escapes "&" as \u0026.
    STREAM_URL=$(sed -n 's/.*"video":"\([^"]*\)".*/\1/p' "$WORK/play.json" | sed 's/\\u0026/\&/g')
    [ -n "$STREAM_URL" ] || { echo "play answered $status without a video URL: $(head -c 300 "$WORK/play.json")" >&2; exit 1; }
    status=$(curl -s -o "$WORK/stream-probe" -w '%{http_code}' -r 0-15 "$STREAM_URL")
    case $status in
      206) cmp -s "$WORK/stream-probe" <(head -c 16 "$FILE") || { echo "/stream/ sends other bytes" >&2; exit 1; } ;;
      404) missing+=("/stream/ (answers 404: $(head -c 60 "$WORK/stream-probe"))") ;;
      *) echo "/stream/ answered $status to a range request: $(head -c 200 "$WORK/stream-probe")" >&2; exit 1 ;;
    esac
  fi
fi
if [ ${#missing[@]} -gt 0 ]; then
  echo "the server at $URL_M lacks: ${missing[*]}" >&2
  echo "(they answer 404 NOT_FOUND \"Unknown endpoint\", or 404 outside the API; this build predates them)." >&2
  echo "ONLY=stream or ONLY=catalog checks and measures only that half." >&2
  exit 1
fi

# --- nginx: the movie and the answers' own bytes -------------------------------
ln -s "$FILE" "$WWW/movie.bin"
start_nginx "$WORK" "$PORT_N" "$WWW" \
  'default_type "application/json; charset=utf-8"; sendfile on; tcp_nopush on;' \
  'location / { add_header Cache-Control no-store; }
   location = /movie.bin { default_type video/mp4; }'
NGINX_PID=${BENCH_PIDS[${#BENCH_PIDS[@]}-1]}  # the master; its workers serve
URL_N=http://127.0.0.1:$PORT_N
wait_up "$URL_N/movie.bin" -r 0-0
if [ "$want_catalog" = 1 ]; then
  cmp -s <(curl -s "$URL_N/home") "$WWW/home" || { echo "nginx serves other bytes" >&2; exit 1; }
fi

# --- measuring -----------------------------------------------------------------
note_errors() {  # wrk-output
  if grep -qE "Non-2xx|Socket errors" "$1"; then echo "   note ($(basename "$1")): $(wrk_errors <"$1")" >&2; fi
}
whole_wrk() {  # url tag -> MiB/s
  wrk -t2 -c"$STREAM_CONNS" -d"${DURATION}s" --timeout 60s "$1" >"$OUT/whole-$2.txt"
  note_errors "$OUT/whole-$2.txt"
  wrk_mib_per_s <"$OUT/whole-$2.txt"
}
ranges_wrk() {  # url tag -> req/s
  FILE_SIZE=$SIZE wrk -t2 -c"$STREAM_CONNS" -d"${DURATION}s" --timeout 60s -s "$ROOT/bench/http/range.lua" "$1" \
    >"$OUT/ranges-$2.txt"
  note_errors "$OUT/ranges-$2.txt"
  req_per_s <"$OUT/ranges-$2.txt"
}
# CPU time (user + system, clock ticks) the processes have used so far.
cpu_ticks() {  # pid...
  local total=0 pid
  for pid in "$@"; do
    # After "pid (name) " the fields start at the state: utime is the 12th, stime the 13th.
    total=$((total + $(awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$pid/stat")))
  done
  echo "$total"
}
TICK_US=$((1000000 / $(getconf CLK_TCK)))
api_wrk() {  # url tag header pid... -> "req/s p99 cpu-us-per-request"
  local url=$1 tag=$2 header=$3 before after n
  shift 3
  before=$(cpu_ticks "$@")
  wrk -t2 -c"$API_CONNS" -d"${DURATION}s" --timeout 10s --latency -H "$header" "$url" >"$OUT/$tag.txt"
  after=$(cpu_ticks "$@")
  note_errors "$OUT/$tag.txt"
  n=$(awk '/ requests in / { print $1 }' "$OUT/$tag.txt")
  echo "$(req_per_s <"$OUT/$tag.txt") $(wrk_p99 <"$OUT/$tag.txt") $(awk -v t=$((after - before)) -v u="$TICK_US" -v n="$n" 'BEGIN { if (n > 0) printf "%.1f", t * u / n; else print "n/a" }')"
}

declare -A FIG  # FIG[measure.who] = blank-separated figures of all rounds
add_fig() { FIG[$1]="${FIG[$1]:-} $2"; }
last_fig() { echo "${FIG[$1]}" | tr -s ' ' '\n' | tail -1; }
# The catalog phase runs first, all its rounds, then the stream phase, so the peak
# RSS read after each phase belongs to that load (VmHWM only grows).
HWM_CATALOG=0 HWM_STREAM=0
phases=()
[ "$want_catalog" = 1 ] && phases+=(catalog)
[ "$want_stream" = 1 ] && phases+=(stream)
for phase in "${phases[@]}"; do
  for round in $(seq 1 "$ROUNDS"); do
    echo "== $phase, round $round of $ROUNDS (${DURATION}s per run)"
    if [ $((round % 2)) = 1 ]; then order="m n"; else order="n m"; fi
    for who in $order; do
      if [ "$phase" = catalog ]; then
        for i in "${!API_NAMES[@]}"; do
          if [ "$who" = m ]; then
            url=$URL_M${API_PATHS[$i]} pids=("$SERVER_PID")
          else
            url=$URL_N/${API_NAMES[$i]}
            # shellcheck disable=SC2207
            pids=($(cat /proc/"$NGINX_PID"/task/*/children))
          fi
          read -r rps p99 cpu <<<"$(api_wrk "$url" "${API_NAMES[$i]}-$who" "$AUTH" "${pids[@]}")"
          add_fig "${API_NAMES[$i]}.rps.$who" "$rps"
          add_fig "${API_NAMES[$i]}.p99.$who" "$p99"
          add_fig "${API_NAMES[$i]}.cpu.$who" "$cpu"
        done
      else
        if [ "$who" = m ]; then url=$STREAM_URL; else url=$URL_N/movie.bin; fi
        add_fig "whole.$who" "$(whole_wrk "$url" "$who")"
        add_fig "curl.$who" "$(curl_mib_per_s "$url" "$CURL_RUNS")"
        add_fig "ranges.$who" "$(ranges_wrk "$url" "$who")"
      fi
    done
    line="   mirvado / nginx:"
    if [ "$phase" = catalog ]; then keys="home.rps home.p99 home.cpu search.rps search.p99 search.cpu details.rps details.p99 details.cpu"; else keys="whole curl ranges"; fi
    for k in $keys; do line+="  $k $(last_fig "$k.m")/$(last_fig "$k.n")"; done
    echo "$line"
  done
  if [ "$phase" = catalog ]; then HWM_CATALOG=$(vm_kib "$SERVER_PID" VmHWM); else HWM_STREAM=$(vm_kib "$SERVER_PID" VmHWM); fi
done
low() { tr ' ' '\n' | grep . | sort -n | head -1; }

{
  echo "best of $ROUNDS rounds (${DURATION}s per run), mirvado / nginx side by side on 127.0.0.1"
  printf "%-46s %12s %12s %8s\n" "measure" "mirvado" "nginx" "ratio"
  if [ "$want_stream" = 1 ]; then
    for row in "whole|/stream/ whole 1 GiB, $STREAM_CONNS conns (MiB/s)" \
               "curl|/stream/ whole 1 GiB, 1 conn curl (MiB/s)" \
               "ranges|/stream/ 1 MiB ranges, $STREAM_CONNS conns (req/s)"; do
      k=${row%%|*}
      m=$(echo "${FIG[$k.m]}" | best); n=$(echo "${FIG[$k.n]}" | best)
      printf "%-46s %12s %12s %8s\n" "${row#*|}" "$m" "$n" "$(ratio "$m" "$n")"
    done
  fi
  if [ "$want_catalog" = 1 ]; then
    for name in "${API_NAMES[@]}"; do
      bytes=$(stat -c %s "$WWW/$name")
      m=$(echo "${FIG[$name.rps.m]}" | best); n=$(echo "${FIG[$name.rps.n]}" | best)
      printf "%-46s %12s %12s %8s\n" "$name ($bytes B), $API_CONNS conns (req/s)" "$m" "$n" "$(ratio "$m" "$n")"
      m=$(echo "${FIG[$name.p99.m]}" | low); n=$(echo "${FIG[$name.p99.n]}" | low)
      printf "%-46s %12s %12s %8s\n" "$name p99 (ms; ratio: nginx's is 1)" "$m" "$n" "$(ratio "$m" "$n")"
      m=$(echo "${FIG[$name.cpu.m]}" | low); n=$(echo "${FIG[$name.cpu.n]}" | low)
      printf "%-46s %12s %12s %8s\n" "$name server CPU per request (us; nginx's is 1)" "$m" "$n" "$(ratio "$m" "$n")"
    done
  fi
  echo
  if [ "$want_catalog" = 1 ]; then echo "peak RSS (VmHWM) of the server after the catalog runs: $HWM_CATALOG KiB"; fi
  if [ "$want_stream" = 1 ]; then echo "peak RSS (VmHWM) of the server after the stream runs too: $HWM_STREAM KiB"; fi
  echo "raw wrk output: $OUT/*.txt"
} | tee "$OUT/summary"
