#!/usr/bin/env bash
# Builds the fuzz targets with clang-16 + libFuzzer (ASan + UBSan) and runs each for a bounded time
# (FUZZ_SECONDS, default 60). New inputs that widen coverage land in a scratch copy of the corpus; a crash
# fails the run and leaves its input in fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${FUZZ_SECONDS:-60}"
bash scripts/install-deps.sh fuzz
CC=clang-16 CXX=clang++-16 cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBTXGATE_FUZZ=ON -DBTXGATE_SANITIZE=address >/dev/null
cmake --build build-fuzz --target fuzz_query fuzz_relay fuzz_reencode fuzz_numbers fuzz_window_pieces
mkdir -p fuzz/artifacts
for target in query relay reencode numbers window_pieces; do
  scratch=$(mktemp -d)
  cp -r "fuzz/corpus/$target/." "$scratch/"
  echo "fuzzing $target for ${seconds}s"
  ASAN_OPTIONS=detect_leaks=1 ./build-fuzz/fuzz_$target "$scratch" -max_total_time="$seconds" \
    -max_len=65536 -rss_limit_mb=4096 -artifact_prefix=fuzz/artifacts/$target- -print_final_stats=1 2>&1 |
    tail -n 12
  rm -rf "$scratch"
done
