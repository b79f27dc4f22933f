#!/usr/bin/env bash
# Configures and builds btxgate (release with debug info) into build/. Arguments name the targets to build
# (default: everything). BTXGATE_WERROR=ON turns warnings into errors (the test and CI scripts set it).
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBTXGATE_WERROR="${BTXGATE_WERROR:-OFF}" >/dev/null
if [ $# -gt 0 ]; then
  cmake --build build --target "$@"
else
  cmake --build build
fi
