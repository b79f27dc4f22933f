#!/usr/bin/env bash
# Installs what is missing, builds the service alone, and starts it (port from PORT, else the first argument,
# else 3000). It prints the address it serves on once it listens.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh btxgate
exec ./build/btxgate "$@"
