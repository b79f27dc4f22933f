#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing btxgate need, when any is missing, and the
# npm packages the tests read downloads with (tests/package.json, pinned by its package-lock.json), when
# tests/node_modules is missing. Runs `apt-get update` once, and only when something has to be installed.
# With the argument "fuzz" it also installs clang-16 and its libFuzzer runtime, which only the fuzzing runs
# need.
set -euo pipefail
packages=(
  g++ cmake ninja-build pkg-config python3 openssl curl ca-certificates procps
  libboost1.81-dev libcurl4-openssl-dev libsimdjson-dev libgtest-dev libsystemd-dev zlib1g-dev
  libisal-dev libhiredis-dev redis-server
  python3-prometheus-client dpkg-dev file
  # The programs the tests read the downloads back with: LibreOffice's spreadsheet (headless), pandas, unzip.
  libreoffice-calc-nogui python3-pandas unzip
)
# Node.js and npm for the npm readers, unless the machine has its own.
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)
if [ "${1:-}" = "fuzz" ]; then
  packages+=(clang-16 libclang-rt-16-dev)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  $sudo_cmd apt-get update
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y --no-install-recommends \
    -o DPkg::Lock::Timeout=600 "${missing[@]}"
fi
tests_dir="$(cd "$(dirname "$0")/../tests" && pwd)"
# Again when a package the list names is missing (the list grew since the last install).
readers_missing() {
  (cd "$tests_dir" && node -e '
    const deps = Object.keys(require("./package.json").dependencies || {});
    process.exit(deps.every((d) => require("fs").existsSync("node_modules/" + d)) ? 1 : 0);')
}
if [ ! -d "$tests_dir/node_modules" ] || readers_missing; then
  echo "installing the test readers: npm ci in tests/"
  (cd "$tests_dir" && npm ci --no-audit --no-fund)
fi
