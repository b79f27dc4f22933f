#!/usr/bin/env bash
# Installs what is missing, builds everything (warnings are errors), and runs every test through CTest,
# the layer check included.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
BTXGATE_WERROR=ON bash scripts/build.sh
cd build
ctest --output-on-failure -j2 --timeout 600
