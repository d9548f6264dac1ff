#!/bin/bash
# Library scanner benchmark.
#
# Generates a synthetic library of N media files (a third movies, each in its own
# folder; a third episodes, in series folders with season folders; a third tagged
# music tracks in album folders), made of a few distinct small files hard-linked
# under many names. Then, for each N:
#   - first pass (every file new: ffprobe per file, frame grab + composed poster per
#     video), timed by the driver, side by side with the bare cost of the same
#     ffprobe and ffmpeg commands run once each in a plain shell loop;
#   - unchanged second pass;
#   - peak memory (maximum resident set size) of each run, from /usr/bin/time -v.
#
# With CATALOG=1 the run measures instead the first pass to a complete catalog
# (every row with its probe values, no frame grabs or posters), with the probe
# helpers and with per-file ffprobe runs, side by side on the same library, plus
# the peak memory of one helper (ffprobe runs only up to FFPROBE_MAX files,
# default 2000: at about 0.2 s a file, more takes most of an hour).
#
# With QUEUE=1 the run measures the first pass with the background queue: the
# pass to a complete catalog (probe helpers), then the time until the queue of
# frame grabs and composed posters is empty (no TMDB key), side by side with the
# bare cost of the same two ffmpeg commands per video in a plain shell loop.
#
# Usage: bench/library/run.sh BUILD_DIR [N...]       (default N: 2000 10000)
# Environment: FIRST_MAX (default 2000): largest N whose first pass is measured with
# the tools; above it the catalog is filled without tools, and only the unchanged
# pass is timed (the first pass costs what its ffmpeg runs cost: about 0.7 s per
# video file on a small machine, so 10000 files take hours).
# The driver is built with:  cmake -DMIRVADO_BENCH=ON ... && cmake --build BUILD --target scan_bench
set -euo pipefail

BUILD=${1:?build dir}
shift || true
SIZES=("$@")
[ $# -eq 0 ] && SIZES=(2000 10000)
FIRST_MAX=${FIRST_MAX:-2000}
DRIVER=$BUILD/bench/scan_bench
[ -x "$DRIVER" ] || { echo "missing $DRIVER (build target scan_bench with -DMIRVADO_BENCH=ON)"; exit 1; }
[ -x /usr/bin/time ] || { echo "missing /usr/bin/time (apt-get install time)"; exit 1; }
WORK=${WORK:-/tmp/mirvado-scan-bench}
# KEEP=1 reuses the generated libraries of an earlier run in the same WORK folder.
[ "${KEEP:-0}" = "1" ] || rm -rf "$WORK"
mkdir -p "$WORK/src"

# --- a few distinct small media files ---
ff() { ffmpeg -nostdin -y -v error "$@"; }
[ -s "$WORK/src/cover.jpg" ] || for d in 2 4 6; do
  ff -f lavfi -i "testsrc=size=320x240:rate=10:duration=$d" -f lavfi -i "sine=frequency=440:duration=$d" \
     -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac -shortest "$WORK/src/v$d.mkv"
done
[ -s "$WORK/src/cover.jpg" ] || {
  ff -f lavfi -i "sine=frequency=330:duration=2" -c:a libmp3lame "$WORK/src/base.mp3"
  ff -f lavfi -i "color=c=orange:size=300x300" -frames:v 1 "$WORK/src/cover.jpg"
}
# Seek times the scanner uses: a quarter of the duration, "%.0f" (halves to even).
declare -A SEEK=([2]=0 [4]=1 [6]=2)

gen() {  # gen N DIR MANIFEST
  local n=$1 dir=$2 man=$3 third=$(( $1 / 3 )) i d
  if [ "${KEEP:-0}" = "1" ] && [ -s "$man" ]; then return; fi
  rm -rf "$dir"
  mkdir -p "$dir/movies" "$dir/series" "$dir/music"
  : > "$man"
  for ((i = 0; i < third; i++)); do
    d=$(( (i % 3) * 2 + 2 ))
    local f="$dir/movies/Movie Title $i ($(( 1950 + i % 70 )))/Movie.Title.$i.$(( 1950 + i % 70 )).1080p.mkv"
    mkdir -p "${f%/*}"; ln "$WORK/src/v$d.mkv" "$f"
    printf 'v\t%s\t%s\n' "$f" "${SEEK[$d]}" >> "$man"
  done
  for ((i = 0; i < third; i++)); do
    d=$(( (i % 3) * 2 + 2 ))
    local s=$(( i / 10 )) season=$(( (i % 10) / 5 + 1 )) ep=$(( i % 5 + 1 ))
    local f="$dir/series/Series $s/Season $season/Series.$s.S0${season}E0$ep.mkv"
    mkdir -p "${f%/*}"; ln "$WORK/src/v$d.mkv" "$f"
    printf 'v\t%s\t%s\n' "$f" "${SEEK[$d]}" >> "$man"
  done
  local rest=$(( n - 2 * third ))
  for ((i = 0; i < rest; i++)); do
    local a=$(( i / 10 )) t=$(( i % 10 + 1 ))
    local adir="$dir/music/Artist $(( a % 50 ))/Album $a"
    local tagged="$WORK/src/album-$a.mp3"
    if [ ! -d "$adir" ]; then
      mkdir -p "$adir"
      (( a % 2 == 0 )) && cp "$WORK/src/cover.jpg" "$adir/cover.jpg"  # half have a folder cover
    fi
    if [ ! -e "$tagged" ]; then
      if (( a % 4 == 1 )); then  # a quarter of the albums carry an embedded cover
        ff -i "$WORK/src/base.mp3" -i "$WORK/src/cover.jpg" -map 0 -map 1 -c copy -id3v2_version 3 \
           -metadata title="Song" -metadata artist="Artist $(( a % 50 ))" -metadata album="Album $a" \
           -metadata genre=Rock -metadata date=$(( 1970 + a % 50 )) -metadata:s:v comment="Cover (front)" "$tagged"
      else
        ff -i "$WORK/src/base.mp3" -c copy -metadata title="Song" -metadata artist="Artist $(( a % 50 ))" \
           -metadata album="Album $a" -metadata genre=Rock -metadata date=$(( 1970 + a % 50 )) "$tagged"
      fi
    fi
    local f="$adir/$(printf '%02d' "$t") Song.mp3"
    ln "$tagged" "$f"
    printf 'a\t%s\t-\n' "$f" >> "$man"
  done
}

bare() {  # bare MANIFEST OUTDIR [noprobe]: the same tool runs as a first pass, in a plain loop
  local man=$1 out=$2 noprobe=${3:-} k=0 kind f seek
  mkdir -p "$out"
  while IFS=$'\t' read -r kind f seek; do
    k=$((k + 1))
    [ -n "$noprobe" ] || ffprobe -v error -show_entries format=duration,format_name:stream=codec_type,codec_name -of json "$f" > /dev/null
    if [ "$kind" = v ]; then
      ffmpeg -nostdin -y -v error -ss "$seek" -i "$f" -frames:v 1 \
        -vf scale=1280:720:force_original_aspect_ratio=increase,crop=1280:720 -q:v 3 "$out/$k-backdrop.jpg"
      ffmpeg -nostdin -y -v error -i "$out/$k-backdrop.jpg" -filter_complex \
        '[0:v]split=2[a][b];[a]scale=600:900:force_original_aspect_ratio=increase,crop=600:900,boxblur=25:2,eq=brightness=-0.2[bg];[b]scale=600:-2[fg];[bg][fg]overlay=0:(H-h)/2' \
        -q:v 3 "$out/$k-poster.jpg"
    fi
  done < "$man"
}

timed() {  # timed LABEL CMD...: prints wall seconds and peak RSS (KiB)
  local label=$1; shift
  /usr/bin/time -v -o "$WORK/time.txt" "$@" > "$WORK/out.txt" 2> "$WORK/err.txt"
  local rss wall
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$WORK/time.txt")
  wall=$(grep -o 'pass_seconds=[0-9.]*' "$WORK/out.txt" | cut -d= -f2 || true)
  echo "$label pass_seconds=${wall:-n/a} max_rss_kib=$rss $(grep -o 'file_rows=[0-9]*' "$WORK/out.txt" || true)"
}

catalog() {  # catalog LABEL N LIB ARGS...: a first pass without ffmpeg on a fresh data folder
  local label=$1 n=$2 lib=$3; shift 3
  local data="$WORK/catalog-$n-$label"
  rm -rf "$data"
  /usr/bin/time -v -o "$WORK/time.txt" "$DRIVER" "$data" "$lib" --probe-only "$@" > "$WORK/out.txt" 2> "$WORK/err.txt"
  local rss wall rows probed helper
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$WORK/time.txt")
  wall=$(grep -o 'pass_seconds=[0-9.]*' "$WORK/out.txt" | cut -d= -f2 || true)
  rows=$(grep -o 'file_rows=[0-9]*' "$WORK/out.txt" | cut -d= -f2 || true)
  helper=$(grep -o 'helper_peak_rss_kib=[0-9]*' "$WORK/out.txt" | cut -d= -f2 | sort -n | tail -1 || true)
  probed=$(sqlite3 "$data/mirvado.db" "SELECT COUNT(*) FROM items WHERE kind IN ('movie','episode','track') AND container<>''")
  printf '%-8s %-30s pass_seconds=%s file_rows=%s probed_rows=%s server_max_rss_kib=%s helper_peak_rss_kib=%s\n' \
    "$n" "catalog, $label" "${wall:-n/a}" "$rows" "$probed" "$rss" "${helper:-n/a}"
}

printf '%-8s %-30s %s\n' N step result
if [ "${QUEUE:-0}" = "1" ]; then
  HELPER=$BUILD/mirvado-probe
  [ -x "$HELPER" ] || { echo "missing $HELPER (build target mirvado-probe)"; exit 1; }
  for n in "${SIZES[@]}"; do
    lib="$WORK/lib-$n"; man="$WORK/manifest-$n.tsv"; data="$WORK/queue-$n"
    gen "$n" "$lib" "$man"
    rm -rf "$data"
    /usr/bin/time -v -o "$WORK/time.txt" "$DRIVER" "$data" "$lib" --helper "$HELPER" --queue > "$WORK/out.txt" 2> "$WORK/err.txt"
    rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$WORK/time.txt")
    wall=$(grep -o 'pass_seconds=[0-9.]*' "$WORK/out.txt" | cut -d= -f2 || true)
    qs=$(grep -o 'queue_seconds=[0-9.]*' "$WORK/out.txt" | cut -d= -f2 || true)
    grabbed=$(sqlite3 "$data/mirvado.db" "SELECT COUNT(*) FROM items WHERE kind IN ('movie','episode') AND backdrop<>'' AND poster<>''")
    printf '%-8s %-30s pass_seconds=%s queue_seconds=%s videos_with_art=%s server_max_rss_kib=%s\n' \
      "$n" "first pass, queue" "${wall:-n/a}" "${qs:-n/a}" "$grabbed" "$rss"
    # The bare loop runs one ffmpeg after the other; BARE_SAMPLE (default: all)
    # limits it to the first that many files, and the total is scaled up.
    videos=$(grep -c '^v' "$man")
    sample=${BARE_SAMPLE:-$videos}; (( sample > videos )) && sample=$videos
    awk -v n="$sample" '/^v/ && c++ < n' "$man" > "$WORK/sample-$n.tsv"  # (grep | head would die of SIGPIPE under pipefail)
    s=$(date +%s.%N); bare "$WORK/sample-$n.tsv" "$WORK/bare-$n" noprobe; e=$(date +%s.%N)
    printf '%-8s %-30s bare_seconds=%.3f (%s of %s videos run: %.3f measured)\n' "$n" "bare ffmpeg grab+poster loop" \
      "$(echo "($e - $s) * $videos / $sample" | bc -l)" "$sample" "$videos" "$(echo "$e - $s" | bc)"
  done
  exit 0
fi
if [ "${CATALOG:-0}" = "1" ]; then
  FFPROBE_MAX=${FFPROBE_MAX:-2000}
  HELPER=$BUILD/mirvado-probe
  [ -x "$HELPER" ] || { echo "missing $HELPER (build target mirvado-probe)"; exit 1; }
  for n in "${SIZES[@]}"; do
    lib="$WORK/lib-$n"; man="$WORK/manifest-$n.tsv"
    gen "$n" "$lib" "$man"
    catalog helpers "$n" "$lib" --helper "$HELPER"
    if (( n <= FFPROBE_MAX )); then catalog ffprobe "$n" "$lib"; fi
  done
  exit 0
fi
for n in "${SIZES[@]}"; do
  lib="$WORK/lib-$n"; data="$WORK/data-$n"; man="$WORK/manifest-$n.tsv"
  gen "$n" "$lib" "$man"
  if (( n <= FIRST_MAX )); then
    r=$(timed first "$DRIVER" "$data" "$lib"); printf '%-8s %-30s %s\n' "$n" "first pass" "$r"
    s=$(date +%s.%N); bare "$man" "$WORK/bare-$n"; e=$(date +%s.%N)
    printf '%-8s %-30s bare_seconds=%.3f\n' "$n" "bare ffprobe+ffmpeg loop" "$(echo "$e - $s" | bc)"
  else
    r=$(timed fill "$DRIVER" "$data" "$lib" --no-tools); printf '%-8s %-30s %s\n' "$n" "fill without tools" "$r"
  fi
  r=$(timed unchanged "$DRIVER" "$data" "$lib"); printf '%-8s %-30s %s\n' "$n" "unchanged pass" "$r"
  r=$(timed unchanged "$DRIVER" "$data" "$lib"); printf '%-8s %-30s %s\n' "$n" "unchanged pass (again)" "$r"
done
