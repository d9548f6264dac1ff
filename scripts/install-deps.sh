#!/usr/bin/env bash
# Installs every Debian package needed to build, test, benchmark and run the server.
# Idempotent: packages already present are skipped by apt.
set -euo pipefail

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libboost-url1.81-dev
  libsqlite3-dev sqlite3
  nlohmann-json3-dev libre2-dev libssl-dev libcrypt-dev
  libcurl4-openssl-dev libtag1-dev libfmt-dev libexpected-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  ffmpeg curl
  libavformat-dev libavcodec-dev libavutil-dev libavfilter-dev libswscale-dev
  clang libclang-rt-14-dev
  chromium nodejs
)
# npm comes with some builds of nodejs (which then conflict with Debian's npm).
command -v npm >/dev/null || PACKAGES+=(npm)
# Optional sets: a WebDriver for the browser, the reference servers and tools of bench/.
if [ "${WITH_BROWSER:-0}" = "1" ]; then PACKAGES+=(chromium-driver); fi
if [ "${WITH_BENCH:-0}" = "1" ]; then PACKAGES+=(nginx-light wrk time); fi

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
