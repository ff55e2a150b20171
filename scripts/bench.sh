#!/usr/bin/env bash
# Runs every benchmark program and prints one table: each figure beside the
# baseline measured in the same run, their ratio, the aim and whether it is met.
#
#   scripts/bench.sh [BUILD] [RESULTS]
#
# Pairs are repeated and interleaved (Google Benchmark's random interleaving),
# so a noisy moment hits library and baseline alike; the table quotes medians.
# BENCH_REPETITIONS and BENCH_MIN_TIME trade time for steadiness; BENCH_ONLY
# (a pattern such as "codec|settings") picks programs.
set -uo pipefail
build=${1:-build}
out=${2:-$build/bench-results}
reps=${BENCH_REPETITIONS:-9}
min_time=${BENCH_MIN_TIME:-0.1}
only=${BENCH_ONLY:-.}
limit=${BENCH_TIMEOUT:-240}
here=$(cd "$(dirname "$0")" && pwd)

mkdir -p "$out"
# Only what an earlier run left; the folder may be one the caller keeps other things in.
rm -f "$out"/*.json "$out"/*.txt "$out"/table.md
failed=()
for b in "$build"/bench/bench_*; do
  [ -x "$b" ] && [ -f "$b" ] || continue
  name=$(basename "$b")
  name=${name#bench_}
  echo "$name" | grep -Eq "$only" || continue
  case $name in
    soak) continue ;;  # a soak test, not a pair of figures; run it on its own
    load) args=() ;;   # one long run that measures its own distribution
    attack) args=() ;; # each attack for OXBENCH_ATTACK_SECONDS (3 s; 30 s for the full figure)
    stop) args=(--benchmark_repetitions=3 --benchmark_enable_random_interleaving=true
                --benchmark_out="$out/$name.json" --benchmark_out_format=json) ;;  # fixed iterations, each a real stop
    *) args=(--benchmark_repetitions="$reps" --benchmark_enable_random_interleaving=true
             --benchmark_min_time="$min_time" --benchmark_out="$out/$name.json"
             --benchmark_out_format=json) ;;
  esac
  printf '%-12s ' "$name"
  start=$SECONDS
  if timeout --kill-after=10 "$limit" "$b" "${args[@]}" >"$out/$name.txt" 2>&1; then
    echo "done in $((SECONDS - start)) s"
  else
    echo "FAILED (exit $?; output in $out/$name.txt)"
    failed+=("$name")
  fi
done
echo
python3 "$here/bench_table.py" "$out"
python3 "$here/bench_table.py" "$out" --markdown >"$out/table.md"
echo
echo "results and each program's own output: $out"
[ ${#failed[@]} -eq 0 ] || { echo "failed: ${failed[*]}"; exit 1; }
