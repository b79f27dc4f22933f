#!/usr/bin/env bash
# Installs what is missing, builds, and starts the service (port from PORT, else the first argument, else 3000).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
bash scripts/build.sh
exec ./build/btxgate "$@"
