#!/usr/bin/env bash
# Builds and runs the whole test suite under AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/, shared
# with the fuzzing runs), then the concurrency tests under ThreadSanitizer (build-tsan/, the service alone: those
# tests start it and nothing else). Any sanitizer report fails the run (the end-to-end harness fails a test whose
# service printed one).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

start=$SECONDS
bash scripts/asan_build.sh
echo "== sanitizer build: $((SECONDS - start)) s"
start=$SECONDS
(
  cd build-asan
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  LSAN_OPTIONS=suppressions=$root/tests/sanitizers/lsan.supp \
    ctest --output-on-failure -j2 --timeout 900
)
echo "== sanitizer suite: $((SECONDS - start)) s"
start=$SECONDS

# Each file on its own here (no unity build): the one build in CI that catches a file missing an include.
cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBTXGATE_SANITIZE=thread -DBTXGATE_WERROR=ON \
  -DBTXGATE_UNITY=OFF >/dev/null
cmake --build build-tsan --target btxgate
echo "== thread-sanitizer build: $((SECONDS - start)) s"
start=$SECONDS
(
  cd build-tsan
  TSAN_OPTIONS="suppressions=$root/tests/sanitizers/tsan.supp halt_on_error=1 second_deadlock_stack=1" \
    ctest --output-on-failure -j1 --timeout 900 -L concurrency
)
echo "== thread-sanitizer tests: $((SECONDS - start)) s"
