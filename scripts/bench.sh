#!/usr/bin/env bash
# Runs every benchmark program and prints one table: each figure beside the
# baseline measured in the same run, their ratio, the aim and whether it is met.
#
#   scripts/bench.sh [BUILD] [RESULTS]
#
# Each program runs BENCH_REPETITIONS times, each run measuring every one of
# its benchmarks once in a random order (Google Benchmark's random
# interleaving), so that the library and its baseline of one run are
# neighbours in time and a noisy moment hits both alike; the table pairs them
# run by run and quotes medians. BENCH_REPETITIONS and BENCH_MIN_TIME trade
# time for steadiness; BENCH_ONLY (a pattern such as "codec|settings") picks
# programs; BENCH_DOCS=docs/performance.md writes the table into that page.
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
    *) args=() ;;
  esac
  printf '%-12s ' "$name"
  start=$SECONDS
  status=0
  if [ ${#args[@]} -gt 0 ] || [ "$name" = load ]; then
    timeout --kill-after=10 "$limit" "$b" "${args[@]}" >"$out/$name.txt" 2>&1 || status=$?
  else
    # One run per repetition: <name>.<run>.json, the runs' output one after
    # the other in <name>.txt.
    : >"$out/$name.txt"
    for ((run = 0; run < reps && status == 0; run++)); do
      timeout --kill-after=10 "$limit" "$b" --benchmark_repetitions=1 \
        --benchmark_enable_random_interleaving=true --benchmark_min_time="$min_time" \
        --benchmark_out="$out/$name.$run.json" --benchmark_out_format=json \
        >>"$out/$name.txt" 2>&1 || status=$?
    done
  fi
  if [ "$status" -eq 0 ]; then
    echo "done in $((SECONDS - start)) s"
  else
    echo "FAILED (exit $status; output in $out/$name.txt)"
    failed+=("$name")
  fi
done
echo
python3 "$here/bench_table.py" "$out"
python3 "$here/bench_table.py" "$out" --markdown >"$out/table.md"
# BENCH_DOCS=docs/performance.md puts the table into that page.
# Only a run of the whole suite: a table of some programs leaves the rest out.
if [ -n "${BENCH_DOCS:-}" ] && [ "$only" = . ]; then
  python3 "$here/bench_table.py" "$out" --markdown --docs "$BENCH_DOCS" >/dev/null
fi
echo
echo "results and each program's own output: $out"
[ ${#failed[@]} -eq 0 ] || { echo "failed: ${failed[*]}"; exit 1; }
