#!/usr/bin/env bash
# Installs everything, then builds and runs every test twice: in the release build
# and under AddressSanitizer and UndefinedBehaviorSanitizer; last, a short smoke run
# of every fuzz target (FUZZ_SECONDS each, default 10).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
status=0
for kind in release asan; do
  echo "=== $kind build ==="
  scripts/build.sh "$kind" -DMIRVADO_TESTS=ON
  dir=build; [ "$kind" = asan ] && dir=build-asan
  echo "=== $kind tests ==="
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    ctest --test-dir "$dir" --output-on-failure -j2 || status=1
done
echo "=== fuzz smoke ==="
scripts/fuzz.sh "${FUZZ_SECONDS:-10}" || status=1
exit $status
