#!/usr/bin/env bash
# Configures and builds btxgate (release with debug info) into build/. Arguments name the targets to build
# (default: everything). Warnings are errors unless BTXGATE_WERROR=OFF: run.sh, demo.sh and test.sh then
# configure build/ alike, so running the service and then the tests (or the other way) rebuilds nothing.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBTXGATE_WERROR="${BTXGATE_WERROR:-ON}" >/dev/null
if [ $# -gt 0 ]; then
  cmake --build build --target "$@"
else
  cmake --build build
fi
