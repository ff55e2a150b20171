#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a bounded time each, from its seed
# corpus in the repo. New inputs go to a scratch folder that is removed at the
# end; a crash leaves its input in the build folder and fails the run.
# Usage: scripts/fuzz.sh BUILD SECONDS
set -euo pipefail
build=${1:?build folder}
seconds=${2:-60}
src=$(cd "$(dirname "$0")/.." && pwd)
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
status=0
for bin in "$build"/fuzz/fuzz_*; do
  [ -x "$bin" ] || continue
  name=$(basename "$bin")
  [ "$name" = fuzz_make_corpus ] && continue
  target=${name#fuzz_}
  seeds="$src/fuzz/corpus/$target"
  mkdir -p "$scratch/$target" "$build/fuzz/crashes/$target"
  log="$build/fuzz/$target.log"
  echo "== $name (${seconds}s)"
  # -rss_limit_mb: a decode that tried to allocate more than a frame would
  # hit it; -timeout: no single input may take more than 10 s.
  if ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
     "$bin" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
       -print_final_stats=1 -artifact_prefix="$build/fuzz/crashes/$target/" \
       "$scratch/$target" "$seeds" >"$log" 2>&1; then
    grep -E '^stat::number_of_executed_units|^#[0-9]+.*DONE' "$log" | tail -n 2 || true
  else
    echo "$name FAILED; see $log" >&2
    tail -n 40 "$log" >&2
    status=1
  fi
done
exit $status
