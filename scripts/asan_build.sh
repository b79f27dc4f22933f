#!/usr/bin/env bash
# Configures and builds the AddressSanitizer + UndefinedBehaviorSanitizer tree, build-asan/, with clang-16 and
# libFuzzer's coverage, so that one build serves both the sanitizer suite (scripts/sanitize.sh) and the bounded
# fuzzing runs (scripts/fuzz.sh). Arguments name the targets to build (default: everything).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh fuzz
CC=clang-16 CXX=clang++-16 cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBTXGATE_SANITIZE=address -DBTXGATE_FUZZ=ON -DBTXGATE_WERROR=ON >/dev/null
if [ $# -gt 0 ]; then
  cmake --build build-asan --target "$@"
else
  cmake --build build-asan
fi
