#!/usr/bin/env bash
# Runs each fuzz target of the sanitizer build (build-asan/, built here if it is not yet) for a bounded time
# (FUZZ_SECONDS, default 60), two at a time. New inputs that widen coverage land in a scratch copy of the
# corpus; a crash fails the run and leaves its input in fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${FUZZ_SECONDS:-60}"
targets=()
for source in fuzz/fuzz_*.cpp; do
  targets+=("$(basename "$source" .cpp)")
done
bash scripts/asan_build.sh "${targets[@]}"
mkdir -p fuzz/artifacts
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

fuzz_one() {
  local target=$1 scratch
  scratch=$(mktemp -d)
  cp -r "fuzz/corpus/${target#fuzz_}/." "$scratch/"
  local status=0
  ASAN_OPTIONS=detect_leaks=1 "./build-asan/$target" "$scratch" -max_total_time="$seconds" \
    -max_len=65536 -rss_limit_mb=4096 -artifact_prefix="fuzz/artifacts/${target#fuzz_}-" \
    -print_final_stats=1 >"$logs/$target.log" 2>&1 || status=$?
  rm -rf "$scratch"
  echo "$status" >"$logs/$target.status"
}
export -f fuzz_one
export seconds logs

echo "fuzzing ${targets[*]} for ${seconds}s each, two at a time"
printf '%s\n' "${targets[@]}" | xargs -P 2 -I{} bash -c 'fuzz_one {}'
failed=0
for target in "${targets[@]}"; do
  echo "== $target"
  tail -n 12 "$logs/$target.log"
  [ "$(cat "$logs/$target.status")" = 0 ] || { echo "$target FAILED"; failed=1; }
done
exit $failed
