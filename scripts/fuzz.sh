#!/usr/bin/env bash
# Builds every libFuzzer target with clang, AddressSanitizer and UBSan, then runs each
# for SECONDS (default 60) on a scratch corpus grown from its committed seeds. Usage:
#   scripts/fuzz.sh [SECONDS] [TARGET...]
# A crash stops the run with the target's report; the input is kept in build-fuzz/crashes/.
set -euo pipefail
cd "$(dirname "$0")/.."
secs="${1:-60}"; shift || true
dir=build-fuzz
gen=(); command -v ninja >/dev/null && gen=(-G Ninja)
if [ ! -f "$dir/CMakeCache.txt" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$dir" "${gen[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DMIRVADO_FUZZ=ON -DMIRVADO_TESTS=OFF >/dev/null
fi
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  cmake --build "$dir" -j"$(nproc)" --target fuzz_all
  for f in "$dir"/fuzz/*_fuzz; do targets+=("$(basename "$f")"); done
else
  cmake --build "$dir" -j"$(nproc)" --target "${targets[@]}"
fi
mkdir -p "$dir/crashes" "$dir/work"
for t in "${targets[@]}"; do
  work="$dir/work/$t"; mkdir -p "$work"
  seeds=(); [ -d "fuzz/corpus/$t" ] && seeds=("fuzz/corpus/$t")
  log="$dir/work/$t.log"
  echo "=== fuzz $t (${secs}s) ==="
  if ! "$dir/fuzz/$t" -max_total_time="$secs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$dir/crashes/$t-" "$work" "${seeds[@]}" >"$log" 2>&1; then
    tail -n 60 "$log" >&2
    echo "fuzz $t failed; the input is kept under $dir/crashes/" >&2
    exit 1
  fi
  grep -E '^stat::number_of_executed_units' "$log" || true
done
