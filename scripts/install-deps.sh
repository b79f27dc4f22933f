#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing btxgate need, when any is missing.
# Runs `apt-get update` once, and only when something has to be installed. With the argument "fuzz" it also
# installs clang-16 and its libFuzzer runtime, which only the fuzzing runs need.
set -euo pipefail
packages=(
  g++ cmake ninja-build pkg-config python3 openssl curl ca-certificates procps
  libboost1.81-dev libcurl4-openssl-dev libsimdjson-dev libgtest-dev libsystemd-dev zlib1g-dev
  libisal-dev libhiredis-dev redis-server
  python3-prometheus-client python3-pandas dpkg-dev file
)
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
  DEBIAN_FRONTEND=noninteractive $sudo_cmd apt-get install -y --no-install-recommends "${missing[@]}"
fi
