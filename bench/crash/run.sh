#!/bin/bash
# Crash safety of the catalog: the server is killed with SIGKILL at a random moment
# of a scan pass, over and over, and after every kill the database must pass
# PRAGMA integrity_check and every row of a media file that never changed must
# still be there under the same id.
#
#   1. A library made with ffmpeg: $MOVIES short movies (most in their own folder,
#      some loose), a series ($EPISODES episodes in season folders) and music
#      ($TRACKS tagged tracks in album folders). Most files are hard links of a few
#      small clips and never change; $CHURN movies, one episode and one track below
#      "Churn" folders are copies whose times are changed between rounds, and one
#      movie is added (and the one of the round before removed) each round, so every
#      pass does real work.
#   2. A fresh data folder, the three libraries, one full pass (until every library
#      has logged "scan ... done in"); the rows (key -> id) are recorded.
#   3. Two calibration rounds: touch, start, let the pass finish, stop. The kills
#      are drawn from 0..N ms after a pass began, N the median length of the passes
#      seen to finish so far (these two, and every later one that ends before its kill).
#   4. $ROUNDS times: touch $TOUCH churn files, add/remove the extra movie, start
#      the server, wait for the pass to begin (3 s after start), check the server
#      answers, wait a random moment in 0..N ms, then SIGSTOP it,
#      note its ffprobe/ffmpeg children, SIGKILL it and them; read the log to tell
#      whether the kill landed mid-pass; check integrity and the rows on a copy of
#      the database and its log (the next start recovers the original itself).
#   5. A final start whose pass is allowed to finish (a clean stop), checked the same.
#
# Usage: bench/crash/run.sh [BUILD_DIR]     (default BUILD_DIR: build)
# Needs ffmpeg, sqlite3, curl: scripts/install-deps.sh
# Environment: ROUNDS (default 50), MOVIES (default 60), EPISODES (default 24),
#   TRACKS (default 30), CHURN (default 12), TOUCH (default 4), SEED (default: the
#   time; printed), PORT (default 18193).
# Result: bench/out/crash.txt (per-round lines in bench/out/crash/rounds.txt, the
# server's log in bench/out/crash/server.log).
# Time: the first pass runs ffprobe and ffmpeg for every video (seconds each on a
# small machine); each round takes about 3 s plus up to the length of a pass.
# All requests go to 127.0.0.1 (the server has no address flag: it listens on every
# interface for the run); every loop and wait is bounded; the server (and any child
# of it left at a kill) is stopped by PID, and the work folder removed on exit.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/../.." && pwd)
. "$ROOT/bench/common.sh"
BUILD=${1:-$ROOT/build}
ROUNDS=${ROUNDS:-50}
MOVIES=${MOVIES:-60}
EPISODES=${EPISODES:-24}
TRACKS=${TRACKS:-30}
CHURN=${CHURN:-12}
TOUCH=${TOUCH:-4}
SEED=${SEED:-$(date +%s)}
PORT=${PORT:-18193}
RAW=$ROOT/bench/out/crash
REPORT=$ROOT/bench/out/crash.txt
RANDOM=$SEED

need_tools ffmpeg sqlite3 curl cmake
mirvado_binary "$BUILD"
BIN=$BUILD/mirvado-server
(( CHURN <= MOVIES )) || { echo "CHURN must not exceed MOVIES" >&2; exit 2; }
(( TOUCH <= CHURN )) || { echo "TOUCH must not exceed CHURN" >&2; exit 2; }

mkdir -p "$RAW"
WORK=$(mktemp -d /tmp/mirvado-crash-bench.XXXXXX)
BENCH_CLEANUP+=("$WORK")
LIB=$WORK/lib
DATA=$WORK/data
DB=$DATA/mirvado.db
LOG=$DATA/server.log
trap 'cp -f "$LOG" "$RAW/server.log" 2>/dev/null || true; bench_exit' EXIT
mkdir -p "$WORK/src" "$LIB/movies" "$LIB/series" "$LIB/music" "$DATA"

# --- the library ---
echo "== generating the library in $LIB"
ff() { ffmpeg -nostdin -y -v error "$@"; }
for d in 1 2; do
  ff -f lavfi -i "testsrc=size=160x120:rate=10:duration=$d" -f lavfi -i "sine=frequency=440:duration=$d" \
     -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest "$WORK/src/v$d.mkv"
done
ff -f lavfi -i "sine=frequency=330:duration=1" -c:a libmp3lame "$WORK/src/base.mp3"
fixed=$((MOVIES - CHURN))
for ((i = 0; i < MOVIES; i++)); do
  year=$((1950 + i % 70)) src=$WORK/src/v$((i % 2 + 1)).mkv
  if (( i >= fixed )); then  # copies: their times change without touching the others
    f="$LIB/movies/Churn $i ($year)/Churn.$i.$year.mkv"
    mkdir -p "${f%/*}"; cp "$src" "$f"
  elif (( i % 5 == 4 )); then  # loose in the library folder
    ln "$src" "$LIB/movies/Loose Movie $i ($year).mkv"
  else
    f="$LIB/movies/Movie Title $i ($year)/Movie.Title.$i.$year.mkv"
    mkdir -p "${f%/*}"; ln "$src" "$f"
  fi
done
for ((i = 0; i < EPISODES; i++)); do
  s=$((i / 12)) season=$(((i % 12) / 6 + 1)) ep=$((i % 6 + 1))
  f="$LIB/series/Show $s/Season $season/Show.$s.S0${season}E0$ep.mkv"
  mkdir -p "${f%/*}"; ln "$WORK/src/v1.mkv" "$f"
done
for ((i = 0; i < TRACKS; i++)); do
  a=$((i / 10)) t=$((i % 10 + 1))
  tagged=$WORK/src/album-$a.mp3
  [ -e "$tagged" ] || ff -i "$WORK/src/base.mp3" -c copy -metadata title=Song -metadata artist="Artist $a" \
    -metadata album="Album $a" -metadata date=$((1970 + a)) "$tagged"
  mkdir -p "$LIB/music/Artist $a/Album $a"
  ln "$tagged" "$LIB/music/Artist $a/Album $a/$(printf '%02d' "$t") Song.mp3"
done
# One episode and one track that change too, so the other libraries have work as well.
mkdir -p "$LIB/series/Churn Show/Season 1" "$LIB/music/Churn Artist/Churn Album"
cp "$WORK/src/v1.mkv" "$LIB/series/Churn Show/Season 1/Churn.Show.S01E01.mkv"
ff -i "$WORK/src/base.mp3" -c copy -metadata title=Song -metadata artist="Churn Artist" \
  -metadata album="Churn Album" "$LIB/music/Churn Artist/Churn Album/01 Song.mp3"
mapfile -t CHURNED < <(find "$LIB" -path '*/Churn *' -type f | sort)

# --- the server ---
SERVER=""
start_server() {
  "$BIN" -data "$DATA" -port "$PORT" >>"$WORK/server.out" 2>&1 &
  SERVER=$!
  bench_track "$SERVER"
}
forget_server() {
  wait "$SERVER" 2>/dev/null || true
  bench_untrack "$SERVER"
  SERVER=""
}
stop_server() {  # SIGTERM, then SIGKILL after 15 s
  kill "$SERVER" 2>/dev/null || true
  for _ in $(seq 1 150); do kill -0 "$SERVER" 2>/dev/null || break; sleep 0.1; done
  kill -KILL "$SERVER" 2>/dev/null || true
  forget_server
}
children() {  # child PIDs of $1 (ffprobe and ffmpeg runs of the scanner)
  if compgen -G "/proc/$1/task/*/children" >/dev/null; then
    cat /proc/"$1"/task/*/children 2>/dev/null || true
  else
    pgrep -P "$1" || true
  fi
}
log_since() { tail -c +$(($1 + 1)) "$LOG" 2>/dev/null || true; }
started_in() { log_since "$1" | grep -cE '^[0-9/]+ [0-9:]+ scan ".*" \([a-z]+\): [0-9]+ files$' || true; }
done_in() { log_since "$1" | grep -cE '^[0-9/]+ [0-9:]+ scan ".*" done in ' || true; }
log_size() { stat -c %s "$LOG" 2>/dev/null || echo 0; }
now_ms() { date +%s%3N; }

# wait_log OFFSET WHAT COUNT SECONDS: until the log since OFFSET holds COUNT lines
# of WHAT (started_in / done_in); fails when the time runs out or the server is gone.
wait_log() {
  local n=$(( $4 * 20 ))
  for _ in $(seq 1 "$n"); do
    (( $("$2" "$1") >= $3 )) && return 0
    kill -0 "$SERVER" 2>/dev/null || return 1
    sleep 0.05
  done
  return 1
}

# The checks read a copy of the database file and its write-ahead log as the kill
# left them, so the recovery on the next start is the server's own.
CHECK=$WORK/check/mirvado.db
snapshot() {
  rm -rf "$WORK/check"; mkdir -p "$WORK/check"
  cp "$DB" "$CHECK"
  [ -e "$DB-wal" ] && cp "$DB-wal" "$CHECK-wal"
  return 0
}
# rows FILE: every catalog row as "library_id:key<TAB>id<TAB>kind<TAB>path", sorted.
rows() {
  sqlite3 -separator $'\t' "${2:-$DB}" \
    "SELECT library_id||':'||key, id, kind, COALESCE(path,'') FROM items ORDER BY 1" >"$1" ||
    echo "reading the rows failed (counted as lost)" >&2
}
# compare FILE: against the baseline; prints "LOST RENUMBERED OTHER_LOST OTHER_RENUMBERED"
# (rows of files that never change, then every other baseline row) and adds the
# keys of the rows concerned to affected-fixed.txt / affected-other.txt.
compare() {
  awk -F'\t' -v fixedOut="$RAW/affected-fixed.txt" -v otherOut="$RAW/affected-other.txt" '
    NR == FNR { now[$1] = $2; next }
    { fixed = ($3 == "movie" || $3 == "episode" || $3 == "track") && index($4, "/Churn ") == 0
      bad = 0
      if (!($1 in now)) { bad = 1; if (fixed) l++; else ol++ }
      else if (now[$1] != $2) { bad = 1; if (fixed) r++; else or_++ }
      if (bad) print $1 >> (fixed ? fixedOut : otherOut) }
    END { printf "%d %d %d %d\n", l, r, ol, or_ }' "$1" "$RAW/baseline.tsv"
}
distinct() { [ -s "$1" ] && sort -u "$1" | wc -l || echo 0; }
# The changed rows, for the record of a round.
describe_losses() {
  awk -F'\t' 'NR == FNR { now[$1] = $2; next }
    !($1 in now) { print "    lost: " $3 " " $1 " (id " $2 ")"; next }
    now[$1] != $2 { print "    renumbered: " $3 " " $1 " (id " $2 " -> " now[$1] ")" }' \
    "$1" "$RAW/baseline.tsv" | head -20
}

churn() {  # churn ROUND: new times on $TOUCH churn files, one movie added, one removed
  local round=$1 k idx
  for ((k = 0; k < TOUCH; k++)); do
    idx=$((RANDOM % ${#CHURNED[@]}))
    touch -d "@$(($(date +%s) - 86400 + round * 60 + k))" "${CHURNED[$idx]}"
  done
  rm -rf "$LIB/movies/Churn Added"*
  local f="$LIB/movies/Churn Added $round (2001)/Churn.Added.$round.2001.mkv"
  mkdir -p "${f%/*}"; cp "$WORK/src/v1.mkv" "$f"
}

integrity() { { sqlite3 "$CHECK" "PRAGMA integrity_check" 2>&1 || true; } | head -5 | tr '\n' ' ' | sed 's/ $//'; }

echo "== first full pass (seed $SEED)"
port_free "$PORT"
start_server
wait_up "http://127.0.0.1:$PORT/API_v2/server-info"
sqlite3 "$DB" "INSERT INTO libraries(name,kind,path) VALUES
  ('Movies','movies','$LIB/movies'),('Shows','series','$LIB/series'),('Music','music','$LIB/music');"
LIBS=3
stop_server  # the pass 3 s after start picks the libraries up
off=$(log_size)
t0=$(now_ms)
start_server
wait_log "$off" done_in "$LIBS" 1800 || { echo "the first pass did not finish" >&2; tail -5 "$LOG" >&2; exit 1; }
FIRST_S=$(awk -v a="$t0" -v b="$(now_ms)" 'BEGIN { printf "%.1f", (b - a) / 1000 }')
stop_server
rows "$RAW/baseline.tsv"
BASE_ROWS=$(wc -l <"$RAW/baseline.tsv")
FIXED_ROWS=$(awk -F'\t' '($3 == "movie" || $3 == "episode" || $3 == "track") && index($4, "/Churn ") == 0' "$RAW/baseline.tsv" | wc -l)
echo "   $BASE_ROWS rows ($FIXED_ROWS of files that never change), ${FIRST_S}s"

echo "== calibration: two passes with churn"
OBSERVED=()  # lengths (ms) of passes seen to finish; their median is the kill window
for cal in 1 2; do
  churn "-$cal"
  off=$(log_size)
  start_server
  wait_log "$off" started_in 1 60 || { echo "no pass began" >&2; exit 1; }
  t0=$(now_ms)
  wait_log "$off" done_in "$LIBS" 600 || { echo "the calibration pass did not finish" >&2; exit 1; }
  OBSERVED+=($(( $(now_ms) - t0 )))
  stop_server
  echo "   pass with $TOUCH touched files and one new movie: ${OBSERVED[-1]} ms"
done
median() { printf '%s\n' "$@" | sort -n | awk '{ v[NR] = $1 } END { m = v[int((NR + 1) / 2)]; print (m < 200 ? 200 : m) }'; }
PASS_MS=$(median "${OBSERVED[@]}")
WINDOWS=()

printf 'round  kill_ms  children  at_kill                   integrity  lost renumbered other_lost other_renumbered\n' >"$RAW/rounds.txt"
OK=0 MID=0 BEFORE=0 AFTER=0 ANSWERED=0 LOST=0 RENUM=0 OLOST=0 ORENUM=0 FAILED_START=0 DAMAGED=0
: >"$RAW/affected-fixed.txt"; : >"$RAW/affected-other.txt"
for round in $(seq 1 "$ROUNDS"); do
  churn "$round"
  off=$(log_size)
  start_server
  if ! wait_log "$off" started_in 1 60; then
    FAILED_START=$((FAILED_START + 1))
    echo "round $round: no pass began (server $(kill -0 "$SERVER" 2>/dev/null && echo running || echo gone))" | tee -a "$RAW/rounds.txt"
    stop_server
    continue
  fi
  curl -s -m 2 -o /dev/null "http://127.0.0.1:$PORT/API_v2/server-info" && ANSWERED=$((ANSWERED + 1))
  # A random moment of the pass: up to the median length of the passes seen so far
  # after it began. Waiting, the log is watched: a pass that ends first adds its length.
  t0=$(now_ms)
  wait_ms=$(( (RANDOM * 32768 + RANDOM) % PASS_MS ))
  WINDOWS+=("$PASS_MS")
  while (( $(now_ms) - t0 < wait_ms )); do
    if (( $(done_in "$off") >= LIBS )); then
      OBSERVED+=($(( $(now_ms) - t0 )))
      PASS_MS=$(median "${OBSERVED[@]}")
      break
    fi
    sleep 0.05
  done
  while (( $(now_ms) - t0 < wait_ms )); do sleep 0.05; done
  kill -STOP "$SERVER" 2>/dev/null || true
  kids=$(children "$SERVER")
  kill -KILL "$SERVER" 2>/dev/null || true
  for k in $kids; do kill -KILL "$k" 2>/dev/null || true; done
  forget_server
  s=$(started_in "$off") d=$(done_in "$off")
  if (( d >= LIBS )); then at="after the pass"; AFTER=$((AFTER + 1))
  elif (( s == 0 )); then at="before the pass"; BEFORE=$((BEFORE + 1))
  else at="mid-pass ($d/$LIBS done)"; MID=$((MID + 1)); fi
  snapshot
  integrity=$(integrity)
  [ "$integrity" = ok ] && OK=$((OK + 1))
  rows "$RAW/now.tsv" "$CHECK"
  read -r l r ol or_ < <(compare "$RAW/now.tsv")
  LOST=$((LOST + l)) RENUM=$((RENUM + r)) OLOST=$((OLOST + ol)) ORENUM=$((ORENUM + or_))
  (( l + r > 0 )) && DAMAGED=$((DAMAGED + 1))
  printf '%5d  %7d  %8d  %-24s  %-9s  %4d %10d %10d %16d\n' "$round" "$wait_ms" "$(wc -w <<<"$kids")" "$at" "$integrity" "$l" "$r" "$ol" "$or_" >>"$RAW/rounds.txt"
  (( l + r + ol + or_ > 0 )) && describe_losses "$RAW/now.tsv" >>"$RAW/rounds.txt"
  if (( round % 10 == 0 )); then
    echo "   round $round: $OK ok, $MID mid-pass, unchanged-file rows lost or renumbered: $(distinct "$RAW/affected-fixed.txt")"
  fi
done

echo "== final pass, allowed to finish"
off=$(log_size)
start_server
final_done=no
wait_log "$off" done_in "$LIBS" 600 && final_done=yes
stop_server
snapshot
FINAL_INTEGRITY=$(integrity)
rows "$RAW/now.tsv" "$CHECK"
read -r FL FR FOL FOR < <(compare "$RAW/now.tsv")
(( FL + FR + FOL + FOR > 0 )) && { echo "final pass:"; describe_losses "$RAW/now.tsv"; } >>"$RAW/rounds.txt"

{
  echo "crash safety, $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores, seed $SEED"
  echo "library: $MOVIES movies, $EPISODES episodes, $TRACKS tracks, and $CHURN movies, 1 episode, 1 track that change"
  echo "between rounds ($TOUCH of them touched per round) plus one movie added and removed"
  echo "baseline: $BASE_ROWS rows, $FIXED_ROWS of files that never change; first pass ${FIRST_S}s; kill window 0..N ms after a pass began, N the median pass seen so far: $(median "${WINDOWS[@]}") ms in the median round"
  echo
  printf '%-50s %s\n' "rounds (SIGKILL during a scan)" "$ROUNDS"
  printf '%-50s %s\n' "restarts whose pass began / answered server-info" "$((ROUNDS - FAILED_START)) / $ANSWERED"
  printf '%-50s %s\n' "kills mid-pass / before / after the pass" "$MID / $BEFORE / $AFTER"
  printf '%-50s %s\n' "integrity_check ok" "$OK of $((ROUNDS - FAILED_START))"
  printf '%-50s %s\n' "unchanged-file rows lost or renumbered (expect 0)" "$(distinct "$RAW/affected-fixed.txt") distinct rows"
  printf '%-50s %s\n' "  rounds where any of them was missing / renumbered" "$DAMAGED (row-rounds: lost $LOST, renumbered $RENUM)"
  printf '%-50s %s\n' "other rows lost or renumbered (churn, parents)" "$(distinct "$RAW/affected-other.txt") distinct (row-rounds: lost $OLOST, renumbered $ORENUM)"
  echo "(each round is compared with the first full pass: a row once lost and then"
  echo " re-added by a later pass stays counted as renumbered in every later round)"
  echo
  echo "final pass allowed to finish: finished=$final_done integrity=$FINAL_INTEGRITY" \
       "unchanged lost=$FL renumbered=$FR other lost=$FOL renumbered=$FOR"
  echo
  echo "per round: $RAW/rounds.txt"
} | tee "$REPORT"
